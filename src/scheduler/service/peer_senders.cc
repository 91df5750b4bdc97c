#include "scheduler/service/peer_senders_internal.h"

#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/logs/log.h"
#include "core/tracing/span.h"
#include "core/util/debug_text.h"

namespace lorvik::scheduler {

namespace asio = boost::asio;

namespace {

std::optional<SpanGuard> flush_span(const char* name) {
  if (!tracing_enabled()) return std::nullopt;
  return SpanGuard::open(name, next_trace_id(), 0);
}

asio::awaitable<void> flush_client(const SharedString& peer, const comm::Comm& comm, std::vector<Message> wire,
                                   const SenderMetrics& metrics) {
  const size_t n = wire.size();
  metrics.sends->to_clients.fetch_add(1, std::memory_order_relaxed);
  auto span = flush_span("scheduler.sender.flush_client");
  CloseUnlessDone guard(comm);
  comm::CommStatus sent;
  {
    auto clock = metrics.flush_clock->start();
    sent = co_await comm.send_batch(std::move(wire));
  }
  guard.done();
  if (!sent.ok()) {
    LORVIK_LOG(LogLevel::Warn, "client", "send_batch to client ", peer.view(), " failed (lost ", n,
               " messages): ", sent.error().debug());
  }
}

// The bound on a sender's worker flushes. A timer armed and cancelled around
// every flush (with a race of two spawned branches) costs more than the
// flush itself on a fast connection, so each sender keeps one timer: armed
// when a flush begins and none is armed, it gives up the flush in progress
// once that flush's deadline has passed, re-arms for the deadline of a later
// flush still in progress, and otherwise rests. Giving up cancels the
// sender's task after marking the flush timed out, which ends its send.
class FlushWatch {
 public:
  FlushWatch(asio::any_io_executor ex, std::shared_ptr<runtime::TaskGroup::Handle> task)
      : timer_(std::move(ex)), task_(std::move(task)) {}

  // A flush bounded by `bound` starts now.
  static void begin(const std::shared_ptr<FlushWatch>& w, std::chrono::nanoseconds bound) {
    w->deadline_ = std::chrono::steady_clock::now() + bound;
    w->in_flush_ = true;
    w->timed_out_ = false;
    if (!w->armed_) arm(w);
  }
  void end() { in_flush_ = false; }
  bool timed_out() const { return timed_out_; }

 private:
  static void arm(const std::shared_ptr<FlushWatch>& w) {
    w->armed_ = true;
    w->timer_.expires_at(w->deadline_);
    // Held weakly: the sender's frame owns the watch, and the timer's
    // destruction with it completes this wait as aborted.
    w->timer_.async_wait([weak = std::weak_ptr<FlushWatch>(w)](boost::system::error_code ec) {
      auto live = weak.lock();
      if (!live) return;
      live->armed_ = false;
      if (ec || !live->in_flush_) return;
      if (std::chrono::steady_clock::now() < live->deadline_) {
        arm(live);
        return;
      }
      live->timed_out_ = true;
      live->task_->cancel();
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<runtime::TaskGroup::Handle> task_;
  std::chrono::steady_clock::time_point deadline_{};
  bool in_flush_ = false;
  bool armed_ = false;
  bool timed_out_ = false;
};

// False when the flush failed or timed out.
asio::awaitable<bool> flush_worker(const SharedString& peer, const comm::Comm& comm, SenderWire& wire,
                                   const std::shared_ptr<FlushWatch>& watch, std::chrono::nanoseconds bound,
                                   const SenderMetrics& metrics) {
  const size_t n = wire.worker.size();
  metrics.sends->to_workers.fetch_add(1, std::memory_order_relaxed);
  auto span = flush_span("scheduler.sender.flush_worker");
  CloseUnlessDone guard(comm);
  std::optional<comm::CommStatus> sent;
  {
    auto clock = metrics.flush_clock->start();
    FlushWatch::begin(watch, bound);
    struct EndFlush {
      FlushWatch& w;
      ~EndFlush() { w.end(); }
    } end_flush{*watch};
    try {
      auto send = comm.send_batch(std::move(wire.worker));
      comm::CommStatus status = co_await std::move(send);
      if (!watch->timed_out()) sent = std::move(status);
    } catch (const boost::system::system_error&) {
      // The watch's cancellation ends the send like any other; a cancellation
      // from elsewhere (the sender retired) ends the task.
      if (!watch->timed_out()) throw;
    }
  }
  if (sent && sent->ok()) {
    guard.done();
    co_return true;
  }
  if (!sent) {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "send_batch to worker ", peer.view(), " timed out after ",
               debug_duration(bound), " (lost ", n, " messages, compute_tasks=", compute_key_text(wire.compute_keys),
               ")");
  } else {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "send_batch to worker ", peer.view(), " failed (lost ", n,
               " messages, compute_tasks=", compute_key_text(wire.compute_keys), "): ", sent->error().debug());
  }
  co_return false;
}

}  // namespace

asio::awaitable<std::optional<comm::CommStatus>> send_within(asio::awaitable<comm::CommStatus> send,
                                                             std::chrono::nanoseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(bound);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto either = std::move(send) || std::move(expiry);
  auto first = co_await std::move(either);
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // The timer ends early only when this task is cancelled: not a time-out.
  if (auto [ec] = std::get<1>(first); ec) throw boost::system::system_error(ec);
  co_return std::nullopt;
}

std::chrono::nanoseconds send_bound(uint64_t timeout_ns) {
  // A steady_timer deadline must not overflow; a century is "never".
  constexpr uint64_t kCap = uint64_t{100} * 365 * 24 * 3600 * 1'000'000'000;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(timeout_ns, kCap)));
}

asio::awaitable<void> peer_sender_loop(SharedString peer, runtime::Receiver<OutboundList> queue, comm::CommPtr comm,
                                       runtime::UnboundedSender<SendFailure> failures, uint64_t worker_send_timeout_ns,
                                       std::shared_ptr<runtime::TaskGroup::Handle> self,
                                       std::shared_ptr<const InboundPace> pace, SenderMetrics metrics) {
  const std::chrono::nanoseconds bound = send_bound(worker_send_timeout_ns);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<FlushWatch>(ex, std::move(self));
  // The lists the batch has taken to their end (room for a batch of
  // one-message lists: the runs point into it, so it must not grow), the
  // batch's runs and how many messages they hold.
  std::vector<OutboundList> taken;
  taken.reserve(kSenderBatchMax);
  std::vector<OutboundRun> batch;
  batch.reserve(kSenderBatchMax);
  size_t count = 0;
  // A list taken from the queue whose messages from `next` on are not in a
  // batch yet.
  std::optional<OutboundList> list;
  size_t next = 0;
  // Adds a run of what the batch has room for from `list`. A list whose
  // rest fits moves to `taken`, out of the way of the next one; one that
  // does not stays, and the next batch goes on from where this one stopped.
  auto take = [&] {
    const size_t rest = outbound_size(*list) - next;
    const size_t n = std::min(kSenderBatchMax - count, rest);
    if (n == rest) {
      taken.push_back(std::move(*list));
      list.reset();
      batch.push_back(OutboundRun{&taken.back(), next, n});
      next = 0;
    } else {
      batch.push_back(OutboundRun{&*list, next, n});
      next += n;
    }
    count += n;
  };
  SenderWire wire;
  for (;;) {
    if (!list) {
      auto [ec, first] = co_await queue.async_recv(asio::as_tuple(asio::use_awaitable));
      if (ec || !first) co_return;
      if (outbound_size(*first) == 0) continue;
      list = std::move(*first);
      next = 0;
    }
    if (is_client_list(*list)) {
      // Messages stay queued meanwhile, in order; a chunk handled in a turn
      // adds its notices behind them.
      for (int turn = 0; turn < kClientHoldTurnsMax; ++turn) {
        const uint64_t seen = pace->chunks;
        co_await asio::post(ex, asio::use_awaitable);
        if (pace->chunks == seen) break;
      }
    }
    take();
    // The rest of the batch from the lists already queued, without waiting.
    while (count < kSenderBatchMax && !list) {
      std::optional<OutboundList> more = queue.try_recv();
      if (!more) break;
      if (outbound_size(*more) == 0) continue;
      list = std::move(*more);
      next = 0;
      take();
    }
    build_sender_wire(peer, batch, wire);
    batch.clear();
    taken.clear();
    count = 0;
    if (!wire.client.empty()) co_await flush_client(peer, *comm, std::move(wire.client), metrics);
    if (wire.worker.empty()) continue;
    const bool ok = co_await flush_worker(peer, *comm, wire, watch, bound, metrics);
    if (!ok) {
      (void)failures.send(SendFailure{peer, comm});
      co_return;
    }
  }
}

// ---- PeerSenderTable ---------------------------------------------------------

void PeerSenderTable::queue_messages(const PeerRegistry& registry, Outbox out) {
  // Each peer's list goes in as one queue item (at most one wake of its
  // sender), in the list's order.
  for (auto& [client, list] : out.clients) {
    Entry* entry = entry_for(registry, client);
    push(client, entry, OutboundList(std::in_place_index<1>, client_queue_order(std::move(list))));
  }
  for (auto& [worker, list] : out.workers) {
    Entry* entry = entry_for(registry, worker);
    push(worker, entry, OutboundList(std::in_place_index<0>, std::move(list)));
  }
}

void PeerSenderTable::push(const SharedString& peer, Entry* entry, OutboundList msgs) {
  const size_t n = outbound_size(msgs);
  // Nothing runs between entry_for and here, so a queue found open stays
  // open: a failed push is the peer without a connection.
  if (n == 0 || (entry && entry->queue.send(std::move(msgs)))) return;
  for (size_t i = 0; i < n; ++i) {
    LORVIK_LOG(LogLevel::Debug, "lifecycle", "Dropping outbound message for departed peer ", peer.view());
  }
}

PeerSenderTable::Entry* PeerSenderTable::entry_for(const PeerRegistry& registry, const SharedString& peer) {
  comm::CommPtr current = registry.connection(peer);
  if (auto it = entries_.find(peer); it != entries_.end()) {
    // The same connection and a sender still reading its queue: keep it.
    // A sender that ended (after a failed flush) is replaced on the same
    // connection; one on an older connection goes with its queue.
    if (current && it->second.comm == current && !it->second.queue.is_closed()) return &it->second;
    retire(peer);
  }
  if (!current) return nullptr;
  return &start_sender(peer, std::move(current));
}

PeerSenderTable::Entry& PeerSenderTable::start_sender(const SharedString& peer, comm::CommPtr comm) {
  auto [tx, rx] = runtime::unbounded_channel<OutboundList>();
  auto self = std::make_shared<runtime::TaskGroup::Handle>();
  auto task = tasks_.spawn(str_cat("peer sender ", peer.view()),
                           peer_sender_loop(peer, std::move(rx), comm, failures_, worker_send_timeout_ns_, self, pace_,
                                            metrics_));
  *self = task;
  auto [it, inserted] = entries_.insert_or_assign(peer, Entry{std::move(tx), std::move(task), std::move(comm)});
  return it->second;
}

bool PeerSenderTable::retire(const SharedString& peer, const comm::CommPtr* only_on) {
  auto it = entries_.find(peer);
  if (it == entries_.end()) return false;
  if (only_on && it->second.comm != *only_on) return false;
  it->second.task.cancel();
  entries_.erase(it);
  return true;
}

void PeerSenderTable::retire_all() {
  for (auto& [peer, entry] : entries_) entry.task.cancel();
  entries_.clear();
}

const PeerSenderTable::Entry* PeerSenderTable::entry(const SharedString& peer) const {
  auto it = entries_.find(peer);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace lorvik::scheduler
