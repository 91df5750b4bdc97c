// The scheduler's background tasks beside the batch handler: the handler of
// failed worker sends, and the one-second tick that expires transfer leases
// while no messages arrive. Also the lease scan both share and the stall
// diagnostic it refreshes.
#include "scheduler/service/tick.h"

#include <charconv>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/connection_manager.h"
#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/util/text.h"
#include "runtime/interval.h"
#include "scheduler/service/scheduler_internal.h"

namespace lorvik::scheduler {

namespace asio = boost::asio;

// ---- process-wide cells ---------------------------------------------------------

namespace {

// Two coroutines drive this code: one drains failed sends and removes their workers, the other
// wakes at each tick period and runs the lease scan. Both hold the scheduler weakly and lock it
// only after a wait, borrow its state in a short scope, and queue resulting messages once the
// borrow has ended. The scan may also rebuild the stall diagnostic, which passes through a
// mutex-guarded slot to readers on other threads. That slot and its refresh stamp are shared by
// every scheduler in the process, while the tick counters are held through a shared pointer.
struct StallSlot {
  std::mutex mu;
  StallDiagnostic value;  // guarded by mu
};

StallSlot& stall_slot() {
  // Initialised on first use, which the language makes thread-safe; a later store by another
  // scheduler replaces the whole value.
  static StallSlot slot;
  return slot;
}

// Counts a tick task that began as ended, however it ends.
struct TickTaskLife {
  explicit TickTaskLife(TickCounters& c) : counters(c) {
    counters.tick_tasks_started.fetch_add(1, std::memory_order_relaxed);
  }
  // Runs when the coroutine frame unwinds, so each co_return and an escaping exception are
  // covered. Started minus ended is therefore the number of tick tasks still alive.
  ~TickTaskLife() { counters.tick_tasks_ended.fetch_add(1, std::memory_order_relaxed); }
  TickCounters& counters;
};

}  // namespace

StallDiagnostic stall_diagnostic() {
  StallSlot& slot = stall_slot();
  std::lock_guard lock(slot.mu);
  // The copy is made before the lock is released, so the caller owns its text and a later store
  // cannot change it.
  return slot.value;
}

void store_stall_diagnostic(StallDiagnostic diagnostic) {
  StallSlot& slot = stall_slot();
  std::lock_guard lock(slot.mu);
  slot.value = std::move(diagnostic);
}

// Wall time of the last claimed refresh, for the whole process; zero means none has happened yet.
std::atomic<uint64_t>& stall_refresh_stamp() {
  static std::atomic<uint64_t> stamp{0};
  return stamp;
}

// Cheap table checks come first and the walk over workers last. With 10 tasks, 6 in Memory and 3
// in Erred, finished is 9, and the one remaining task already counts as work.
bool has_work(const SchedulerState& st) {
  const Tables& t = st.tables();
  // A result a client still holds (Memory) or an error it has not read
  // (Erred) is work done: an idle session keeping its futures is not stalled.
  uint64_t finished = 0;
  for (const TaskPrefixState& prefix : t.prefixes) {
    finished += prefix.state_counts[static_cast<size_t>(SchedulerTaskState::Memory)];
    finished += prefix.state_counts[static_cast<size_t>(SchedulerTaskState::Erred)];
  }
  if (st.task_count() > finished || !t.queued.empty() || !t.pending_transfers.empty() ||
      t.pending_transfer_bytes > 0) {
    return true;
  }
  for (const auto& ws : st.workers()) {
    if (!ws->processing.empty() || ws->incoming_bytes > 0 || ws->incoming_count != 0 || !ws->outbound.entries.empty()) {
      return true;
    }
  }
  return false;
}

// Zero is reserved for an event that has not happened, and a stamp later than now reads as
// "0.000s" instead of wrapping round. A stamp of 1'000'000'000 seen at 3'250'000'000 gives 2 whole
// seconds plus 0.25, printed as "2.250s".
std::string stamp_age(uint64_t stamp_ns, uint64_t now_ns) {
  if (stamp_ns == 0) return "never";
  const uint64_t age = now_ns > stamp_ns ? now_ns - stamp_ns : 0;
  const double secs = static_cast<double>(age / 1'000'000'000) + static_cast<double>(age % 1'000'000'000) / 1e9;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed, 3);
  (void)ec;  // 64 bytes hold any u64 count of seconds with three decimals
  return str_cat(std::string_view(buf, static_cast<size_t>(end - buf)), "s");
}

// Each counter is loaded separately while tasks may be advancing them, so the figures in one line
// need not belong to the same instant.
std::string liveness_line(const TickCounters& c, uint64_t now_ns) {
  return str_cat("scheduler_liveness: tick_tasks_started=", c.tick_tasks_started.load(),
                 " tick_tasks_ended=", c.tick_tasks_ended.load(), " ticks=", c.ticks.load(),
                 " tick_weak_exits=", c.tick_weak_exits.load(),
                 " last_tick_age=", stamp_age(c.last_tick_ns.load(), now_ns), "\n");
}

// The two reader_tx fields are literal zeros in the text, not readings of a counter.
std::string inbound_line(const comm::InboundCounters& c, uint64_t now_ns) {
  return str_cat("scheduler_inbound: active_connections=", c.active_connections.load(),
                 " reader_tasks_started=", c.reader_tasks_started.load(),
                 " reader_tasks_ended=", c.reader_tasks_ended.load(), " recv_calls=", c.recv_calls.load(),
                 " recv_msgs=", c.recv_msgs.load(), " reader_forwarded=", c.reader_forwarded.load(),
                 " reader_tx_full=0 reader_tx_wait_ms=0 handler_batches=", c.handler_batches.load(),
                 " handler_chunks=", c.handler_chunks.load(), " handler_msgs=", c.handler_msgs.load(),
                 " last_reader_recv_age=", stamp_age(c.last_reader_recv_ns.load(), now_ns),
                 " last_reader_forward_age=", stamp_age(c.last_reader_forward_ns.load(), now_ns),
                 " last_handler_start_age=", stamp_age(c.last_handler_start_ns.load(), now_ns),
                 " last_handler_finish_age=", stamp_age(c.last_handler_finish_ns.load(), now_ns), "\n");
}

// ---- lease expiry ----------------------------------------------------------------

Outbox Scheduler::expire_pending_transfer_leases(SchedulerState& st) {
  // Leases are stamped on the hooks' wall clock; time passes on the same one.
  Outbox out = st.tick(hooks_->wall_ns());
  // Refreshed after the scan, so the snapshot shows the state with this tick's expiries applied.
  if (settings_.stall_diagnostic) refresh_stall_diagnostic(st);
  return out;
}

void Scheduler::refresh_stall_diagnostic(const SchedulerState& st) {
  const uint64_t wall = hooks_->wall_ns();
  std::atomic<uint64_t>& stamp = stall_refresh_stamp();
  uint64_t last = stamp.load(std::memory_order_relaxed);
  const uint64_t elapsed = wall > last ? wall - last : 0;
  // The zero test lets the first refresh through whatever the clock reads. Otherwise a call inside
  // the interval returns before the costly snapshot is built.
  if (elapsed < kStallRefreshIntervalNs && last != 0) return;
  // Two schedulers in one process refresh the slot at most once per interval.
  if (!stamp.compare_exchange_strong(last, wall)) return;
  StallDiagnostic d;
  d.has_work = has_work(st);
  d.text = st.stall_snapshot();
  // Keeps the liveness line from running on from the snapshot's last line. The empty test must
  // come first, since back() on an empty string is undefined.
  if (d.text.empty() || d.text.back() != '\n') d.text += '\n';
  // The tick stamp is written from now_ns(), so ages are measured on that clock and not on the
  // hooks' wall clock used for the interval.
  const uint64_t now = now_ns();
  d.text += liveness_line(*metrics_.tick, now);
  d.text += inbound_line(*inbound_, now);
  d.refreshed_wall_ns = wall;
  store_stall_diagnostic(std::move(d));
}

// ---- background tasks --------------------------------------------------------------

void Scheduler::start() {
  // The scheduler must already be owned by a shared_ptr; otherwise this pointer is empty and both
  // tasks end at their first lock. Call once, because the failure receiver is moved into its task.
  std::weak_ptr<Scheduler> weak = weak_from_this();
  tasks_.spawn("send-failure handler", send_failure_handler(weak, std::move(failure_rx_)));
  tasks_.spawn("scheduler tick", tick_loop(weak, settings_.tick_period, metrics_.tick));
}

asio::awaitable<void> Scheduler::send_failure_handler(std::weak_ptr<Scheduler> weak,
                                                      runtime::Receiver<SendFailure> failures) {
  for (;;) {
    // as_tuple delivers errors, cancellation among them, as a value, so a stop ends the loop by
    // co_return and not by an exception.
    auto [ec, failure] = co_await failures.async_recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !failure) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->on_send_failure(std::move(*failure));
  }
}

void Scheduler::on_send_failure(SendFailure failure) {
  const SharedString& worker = failure.worker;
  // Succeeds only if the failed connection is still the registered one. A late failure from an old
  // connection thus leaves the roles and state of a worker that has since reconnected untouched;
  // having no registry is treated the same way.
  const bool current = registry_ && registry_->remove_if_current(worker, failure.comm);
  if (!current) {
    senders_.retire(worker, &failure.comm);
    LORVIK_LOG(LogLevel::Debug, "lifecycle", "Ignoring stale outbound send failure for ", worker.view());
    return;
  }
  senders_.retire(worker);
  roles_.erase(worker);
  Outbox out;
  {
    auto st = state_.borrow();
    if (!st->worker(worker)) return;
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "Removing worker ", worker.view(), " after scheduler outbound send failure");
    // As its connection's end: the worker leaves, and a restart waiting for
    // its answer completes without it.
    auto gone = st->handle(worker, SchedulerMessage(SchedulerMessage::PeerDisconnected{
                                       worker.str(), "scheduler outbound send failure"}));
    // On an error the outbox stays empty, so nothing is queued below.
    if (gone.ok()) out = std::move(gone).value();
  }
  if (!out.clients.empty() || !out.workers.empty()) queue_messages(std::move(out));
}

asio::awaitable<void> Scheduler::tick_loop(std::weak_ptr<Scheduler> weak, std::chrono::nanoseconds period,
                                           std::shared_ptr<TickCounters> tick) {
  // The reference stays valid after the scheduler is gone, because the coroutine's own shared
  // pointer parameter outlives its locals.
  TickCounters& counters = *tick;
  TickTaskLife life(counters);
  runtime::Interval interval(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<runtime::Interval::Clock::duration>(period),
                             runtime::MissedTickBehavior::kSkip);
  for (;;) {
    auto [ec] = co_await interval.async_tick(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted before the lock, so the final tick that finds the scheduler gone appears in both
    // ticks and tick_weak_exits.
    counters.ticks.fetch_add(1, std::memory_order_relaxed);
    counters.last_tick_ns.store(now_ns(), std::memory_order_relaxed);
    auto self = weak.lock();
    if (!self) {
      counters.tick_weak_exits.fetch_add(1, std::memory_order_relaxed);
      LORVIK_LOG(LogLevel::Warn, "lifecycle", "scheduler tick exiting: scheduler state was dropped");
      co_return;
    }
    Outbox out;
    {
      // The borrow ends with this block, before the messages are queued; the outbox is declared
      // outside so that it survives it.
      auto st = self->state_.borrow();
      out = self->expire_pending_transfer_leases(*st);
    }
    if (!out.clients.empty() || !out.workers.empty()) self->queue_messages(std::move(out));
  }
}

}  // namespace lorvik::scheduler
