/*
 * Turns each inbound chunk of a peer into state changes and outbound traffic. A chunk is
 * coalesced, then its messages are dispatched in order under one borrow of the state, while
 * outputs, query answers and expression submissions collect in a `ChunkWork`. Only after the
 * borrow ends are submissions and replies spawned as tasks and the collected output queued on the
 * per-peer senders. The role map, filled by accepted registrations, decides which messages a peer
 * may send, and a refused message ends the peer and drops the rest of its chunk. Log and span
 * responses bypass the state and go to the waiter registered under their query id.
 */
#include "scheduler/service/scheduler_internal.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/connection_manager.h"
#include "core/logs/log.h"
#include "core/tracing/span.h"
#include "core/util/text.h"
#include "scheduler/service/coalesce.h"
#include "scheduler/service/queries.h"
#include "scheduler/service/summary.h"

namespace lorvik::scheduler {

namespace asio = boost::asio;
using SM = SchedulerMessage;

namespace {

// A worker restarted after its predecessor left a death dump: said on the log
// and, whatever the log level, on standard error.
void report_prior_death(const SM::RegisterWorker& reg) {
  // This reference points into `reg`, so the caller must run the report before it moves the
  // message into the state.
  const std::optional<std::string>& dump = *reg.prior_death;
  if (!dump) return;
  LORVIK_LOG(LogLevel::Warn, "lifecycle", "Worker ", reg.address.view(),
             " restarted after a prior-incarnation death dump: ", *dump);
  const std::string line = str_cat("LORVIK_WORKER_PRIOR_DEATH Worker ", reg.address.view(),
                                   " restarted after a prior-incarnation death dump: ", *dump, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Room in each list of a chunk's first output for what the chunk's later
// messages are likely to add: in a busy map every message of a chunk gives
// each peer a message or two, and a list grown a push at a time was
// reallocated, its messages moved, three or four times a chunk. At most a
// sender's batch: a longer list is cut there anyway.
template <class Msgs>
void reserve_lists_for_rest(Msgs& lists, size_t messages_left) {
  for (auto& [peer, list] : lists) {
    // An empty list counts as one message per chunk message. For example, a list of 2 with 5
    // messages left asks for 2 + 2 * 5 = 12 entries, or for `kSenderBatchMax` if that is smaller.
    // The inner max keeps the request from falling below the present size.
    const size_t per_message = std::max<size_t>(list.size(), 1);
    list.reserve(std::min(list.size() + per_message * messages_left, std::max(list.size(), kSenderBatchMax)));
  }
}
void reserve_for_rest(Outbox& out, size_t messages_left) {
  if (messages_left == 0) return;
  reserve_lists_for_rest(out.clients, messages_left);
  reserve_lists_for_rest(out.workers, messages_left);
}

// One query answer written straight to the requester, within its bound.
asio::awaitable<void> reply_task(SharedString peer, comm::CommPtr comm, Message answer,
                                 std::chrono::nanoseconds bound, std::shared_ptr<SenderFlushClock> flush_clock) {
  std::optional<SpanGuard> span;
  if (tracing_enabled()) span = SpanGuard::open("scheduler.sender.flush_query", next_trace_id(), 0);
  // Armed before the first suspension, so a timeout or the destruction of a suspended task closes
  // the connection; only `done()` prevents that.
  CloseUnlessDone guard(*comm);
  std::optional<comm::CommStatus> sent;
  {
    // The inner scope ends the flush timing with the send, which leaves the logging below out of
    // the figure.
    auto clock = flush_clock->start();
    auto send = comm->send(std::move(answer));
    sent = co_await send_within(std::move(send), bound);
  }
  if (!sent) {
    // The guard closes the connection: the write may have left half a frame.
    LORVIK_LOG(LogLevel::Debug, "client", "query response send to ", peer.view(), " timed out");
    co_return;
  }
  // A send that ran to its end, even with an error, disarms the guard; only one cut short closes
  // the connection here.
  guard.done();
  if (!sent->ok()) {
    LORVIK_LOG(LogLevel::Debug, "client", "query response send to ", peer.view(), " failed: ", sent->error().debug());
  }
}

// One fanned-out query written straight to a worker, within its bound;
// `failed` runs when it does not go out.
asio::awaitable<void> query_send_task(SharedString worker, comm::CommPtr comm, Message msg,
                                      std::chrono::nanoseconds bound, std::function<void()> failed) {
  CloseUnlessDone guard(*comm);
  std::optional<comm::CommStatus> sent = co_await send_within(comm->send(std::move(msg)), bound);
  if (!sent) {
    // The guard closes the connection: the write may have left half a frame.
    LORVIK_LOG(LogLevel::Debug, "lorvik_scheduler", "query to ", worker.view(), " timed out");
    failed();
    co_return;
  }
  guard.done();
  if (!sent->ok()) failed();
}

}  // namespace

void Scheduler::refresh_cluster_gauges(const SchedulerState& st, bool force) {
  refresh_cluster_gauges_at(st, force, hooks_->monotonic_ns());
}

void Scheduler::refresh_cluster_gauges_at(const SchedulerState& st, bool force, uint64_t now_mono_ns) {
  (void)refresh_cluster_and_task_gauges(cluster_refresh_, st, *metrics_.cluster, *metrics_.tasks, now_mono_ns, force);
}

// The channel is made in the delegating call because its two ends go to different members: the
// sender to `senders_`, the receiver to `failure_rx_`.
Scheduler::Scheduler(asio::any_io_executor ex, std::unique_ptr<SchedulerState> state, ServiceSettings settings,
                     std::shared_ptr<Hooks> hooks)
    : Scheduler(ex, std::move(state), settings, std::move(hooks), runtime::unbounded_channel<SendFailure>()) {}

// Members are initialised in the order the class declares them, and several depend on it.
// `registry_metrics_` is read from `state` before `state_` takes that pointer, the metric blocks
// come from `registry_metrics_`, and `senders_` needs `tasks_` to exist. At least one expansion
// slot is kept, since with zero no submission could ever get one.
Scheduler::Scheduler(asio::any_io_executor ex, std::unique_ptr<SchedulerState> state, ServiceSettings settings,
                     std::shared_ptr<Hooks> hooks,
                     std::pair<runtime::UnboundedSender<SendFailure>, runtime::Receiver<SendFailure>> failures)
    : ex_(ex),
      settings_(settings),
      hooks_(std::move(hooks)),
      registry_metrics_(state->tables().cells.metrics),
      metrics_(ServiceMetrics::of(*registry_metrics_)),
      inbound_(registry_metrics_->block<comm::InboundCounters>()),
      state_(std::move(state)),
      tasks_(ex),
      failure_rx_(std::move(failures.second)),
      senders_(tasks_, std::move(failures.first), settings.worker_send_timeout_ns,
               SenderMetrics{metrics_.sends, metrics_.flush_clock}),
      expansion_slots_(std::max<size_t>(settings.expansion_slots, 1)) {}

void Scheduler::handle_message_batch(const SharedString& peer, std::vector<Message> chunk) {
  senders_.note_chunk();
  std::vector<Message> msgs = batch_inbound_scheduler_messages(std::move(chunk));
  ChunkWork work;
  {
    LoopTimer busy(metrics_.loop->busy);
    // The borrow lives only for this block. Nothing inside may suspend or borrow again, because a
    // second borrow aborts the process; the work that needs tasks therefore waits until after the
    // block.
    auto st = state_.borrow();
    // Counted after coalescing, so the reservation is based on the messages that will really be
    // dispatched.
    work.messages_left = msgs.size();
    work.debug_scheduling = ::lorvik::log::enabled(LogLevel::Debug, "scheduling");
    for (Message& msg : msgs) {
      // Set by `end_peer`. The remaining messages are discarded, but what the chunk has produced
      // so far, including the output of the peer's departure, is still sent below.
      if (work.drop_peer) break;
      // Lowered before the dispatch so that `apply` sees how many messages follow the current one:
      // in a chunk of 3 the first sees 2 and the last sees 0, which reserves nothing.
      --work.messages_left;
      dispatch(*st, peer, std::move(msg), work);
    }
    merge_outbox(work.out, expire_pending_transfer_leases(*st));
  }
  if (!work.submissions.empty()) spawn_submissions(peer, std::move(work.submissions));
  for (Message& answer : work.replies) spawn_reply(peer, std::move(answer));
  if (!work.out.clients.empty() || !work.out.workers.empty()) {
    LoopTimer timer(metrics_.loop->queue_outbound);
    queue_messages(std::move(work.out));
  }
}

void Scheduler::dispatch(SchedulerState& st, const SharedString& peer, Message&& msg, ChunkWork& work) {
  auto* to_scheduler = std::get_if<Message::ToScheduler>(&msg);
  if (!to_scheduler) {
    LoopTimer timer(metrics_.loop->other);
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "Scheduler received non-scheduler message from ", peer.view());
    end_peer(st, peer, "protocol error: a message not addressed to the scheduler", work);
    return;
  }
  dispatch_scheduler_message(st, peer, std::move(to_scheduler->msg), work);
}

void Scheduler::dispatch_scheduler_message(SchedulerState& st, const SharedString& peer, SchedulerMessage&& msg,
                                           ChunkWork& work) {
  // Looked up for each message, so a registration earlier in a chunk already counts for the
  // messages after it. The role is copied because later changes to the flat map can invalidate the
  // iterator.
  auto role_it = roles_.find(peer);
  const PeerRole role = role_it == roles_.end() ? PeerRole::Unregistered : role_it->second;
  // An identity violation costs the peer this one message only; unlike a refusal by the state, it
  // does not end the connection.
  if (auto why = identity_violation(peer.view(), role, msg)) {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "Dropping ", message_kind(msg), " from ", peer.view(), ": ", *why);
    return;
  }
  LoopTimerPair& timers_other = metrics_.loop->other;
  // The `get_if` pointers in this chain point into `msg`. They must be used before `msg` is moved
  // into `apply`, which is why the log lines come first.
  if (auto* g = std::get_if<SM::UpdateGraph>(&msg)) {
    LORVIK_LOG(LogLevel::Debug, "scheduling", "UpdateGraph: ", g->tasks.size(), " tasks, ", g->keys.size(),
               " keys from ", g->client.view());
    apply(st, peer, std::move(msg), work);
  } else if (auto* s = std::get_if<SM::SubmitExpression>(&msg)) {
    // Only set aside here: later messages of the same chunk are applied to the state before this
    // submission's task is even spawned.
    work.submissions.push_back(std::move(*s));
  } else if (auto* f = std::get_if<SM::TasksFinished>(&msg)) {
    if (work.debug_scheduling) {
      LORVIK_LOG(LogLevel::Debug, "scheduling", "TasksFinished: ", f->tasks.size(), " tasks from ", f->worker.view());
    }
    apply(st, peer, std::move(msg), work);
    LoopTimer timer(metrics_.loop->metrics);
    recompute_task_count_gauges(st, *metrics_.tasks);
    // The two gauges are fresh from the recount just above. Queued tasks are checked in the
    // state's own table, so all three must be empty before the run counts as complete.
    if (metrics_.tasks->waiting.load(std::memory_order_relaxed) == 0 &&
        metrics_.tasks->processing.load(std::memory_order_relaxed) == 0 && st.tables().queued.empty()) {
      // The cluster fell idle: the console prints the run's report from the
      // figures (folded, at most once a second, on its own thread).
      refresh_cluster_gauges(st, false);
      summary::request_run_complete();
    }
  } else if (auto* d = std::get_if<SM::DataForClients>(&msg)) {
    LoopTimer timer(timers_other);
    if (work.debug_scheduling) LORVIK_LOG(LogLevel::Debug, "scheduling", "DataForClients: ", d->data.size(), " items");
    apply(st, peer, std::move(msg), work);
  } else if (std::holds_alternative<SM::ClientReleasesKeys>(msg)) {
    LoopTimer timer(metrics_.loop->release);
    apply(st, peer, std::move(msg), work);
  } else if (is_state_query(msg)) {
    LoopTimer timer(metrics_.loop->query);
    // The answer is built now, so it reflects the messages before it in the chunk and none after
    // it; it is written once the borrow has ended.
    if (auto answer = answer_query(st, msg, hooks_->monotonic_ns())) work.replies.push_back(std::move(*answer));
  } else if (auto* pd = std::get_if<SM::PeerDisconnected>(&msg)) {
    // The sender and the role go before the state hears of the departure, so any later message
    // under this peer id is judged as unregistered until it registers again.
    senders_.retire(peer);
    roles_.erase(peer);
    LoopTimer timer(timers_other);
    (void)pd;
    apply(st, peer, std::move(msg), work);
    refresh_cluster_gauges(st, true);
  } else if (auto* logs = std::get_if<SM::LogsResponse>(&msg)) {
    LoopTimer timer(metrics_.loop->observability);
    route_logs(peer, std::move(*logs));
  } else if (auto* spans = std::get_if<SM::SpansResponse>(&msg)) {
    LoopTimer timer(metrics_.loop->observability);
    route_spans(peer, std::move(*spans));
  } else if (std::holds_alternative<SM::Heartbeat>(msg)) {
    LoopTimer timer(metrics_.loop->heartbeat);
    apply(st, peer, std::move(msg), work);
    // Timed by the heartbeat's own reading: a clock read of its own here,
    // on every heartbeat, cost far more than the refresh it decides on,
    // which runs on about one heartbeat in a hundred.
    refresh_cluster_gauges_at(st, false, st.tables().last_heartbeat_ns);
  } else if (std::holds_alternative<SM::ClientTelemetry>(msg)) {
    LoopTimer timer(metrics_.loop->client_telemetry);
    apply(st, peer, std::move(msg), work);
  } else if (auto* reg = std::get_if<SM::RegisterWorker>(&msg)) {
    LoopTimer timer(timers_other);
    LORVIK_LOG(LogLevel::Info, "lifecycle", "Worker ", reg->address.view(), " registered (conn: ", peer.view(), ")");
    report_prior_death(*reg);
    // The role is granted only once the state has accepted the registration. On a refusal
    // `end_peer` has already erased any role, and setting one here would bring it back.
    if (apply(st, peer, std::move(msg), work)) roles_[peer] = PeerRole::Worker;
    refresh_cluster_gauges(st, true);
  } else if (auto* client = std::get_if<SM::RegisterClient>(&msg)) {
    LoopTimer timer(timers_other);
    LORVIK_LOG(LogLevel::Info, "lifecycle", "Client ", client->client.view(), " registered (conn: ", peer.view(), ")");
    if (apply(st, peer, std::move(msg), work)) roles_[peer] = PeerRole::Client;
  } else {
    LoopTimer timer(timers_other);
    apply(st, peer, std::move(msg), work);
  }
}

bool Scheduler::apply(SchedulerState& st, const SharedString& peer, SchedulerMessage&& msg, ChunkWork& work) {
  // Taken before the move, since the refusal log and reason below need it after the message has
  // gone into the state.
  const std::string_view kind = message_kind(msg);
  auto result = st.handle(peer, std::move(msg));
  if (!result.ok()) {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "Refusing ", kind, " from ", peer.view(), ": ", result.error().message);
    end_peer(st, peer, str_cat("refused ", kind, ": ", result.error().message), work);
    return false;
  }
  // The chunk's first output is taken whole rather than merged entry by entry.
  if (work.out.clients.empty() && work.out.workers.empty()) {
    work.out = std::move(result).value();
    reserve_for_rest(work.out, work.messages_left);
  } else {
    merge_outbox(work.out, std::move(result).value());
  }
  return true;
}

void Scheduler::end_peer(SchedulerState& st, const SharedString& peer, const std::string& reason, ChunkWork& work) {
  if (registry_) {
    if (comm::CommPtr comm = registry_->connection(peer)) registry_->remove_if_current(peer, comm);
  }
  senders_.retire(peer);
  roles_.erase(peer);
  work.drop_peer = reason;
  // Goes to the state directly rather than through `apply`, whose refusal path calls back into
  // this method and could recurse. The output, meant for the peers that remain, joins the chunk's.
  auto gone = st.handle(peer, SchedulerMessage(SM::PeerDisconnected{peer.str(), reason}));
  if (gone.ok()) merge_outbox(work.out, std::move(gone).value());
}

void Scheduler::route_logs(const SharedString& peer, SM::LogsResponse msg) {
  LORVIK_LOG(LogLevel::Debug, "lorvik_scheduler", "Received LogsResponse from ", msg.worker.view(), " with ",
             msg.logs.size(), " logs");
  auto it = pending_log_queries_.find(msg.query_id);
  // An answer that arrives after its query was unregistered, or after a stop cleared the map, is
  // dropped. The same holds for spans.
  if (it == pending_log_queries_.end()) return;
  (void)it->second.send(LogResponseItem{msg.query_id, peer, std::move(msg.logs), msg.total_in_buffer, false});
}

void Scheduler::route_spans(const SharedString& peer, SM::SpansResponse msg) {
  LORVIK_LOG(LogLevel::Debug, "lorvik_scheduler", "Received SpansResponse from ", msg.worker.view(), " with ",
             msg.spans.size(), " spans");
  auto it = pending_span_queries_.find(msg.query_id);
  if (it == pending_span_queries_.end()) return;
  (void)it->second.send(SpanResponseItem{msg.query_id, peer, std::move(msg.spans), msg.total_in_buffer, false});
}

void Scheduler::register_log_query(uint64_t query_id, runtime::UnboundedSender<LogResponseItem> answers) {
  // A second registration under the same id replaces the first waiter, so ids must be unique among
  // live queries.
  pending_log_queries_.insert_or_assign(query_id, std::move(answers));
}

void Scheduler::register_span_query(uint64_t query_id, runtime::UnboundedSender<SpanResponseItem> answers) {
  pending_span_queries_.insert_or_assign(query_id, std::move(answers));
}

void Scheduler::unregister_query(uint64_t query_id) {
  // The caller gives only the id, so both maps are cleared of it; erasing an absent id does
  // nothing. A live log query and a live span query must therefore not share an id.
  pending_log_queries_.erase(query_id);
  pending_span_queries_.erase(query_id);
}

void Scheduler::send_to_worker(const SharedString& worker, WorkerMessage msg, std::chrono::nanoseconds bound,
                               std::function<void()> failed) {
  comm::CommPtr comm = registry_ ? registry_->connection(worker) : nullptr;
  if (!comm || tasks_.closed()) {
    // Here `failed` runs before this method returns, not later from a task, so callers must be
    // ready for it during the call.
    failed();
    return;
  }
  tasks_.spawn(str_cat("query to ", worker.view()),
               query_send_task(worker, std::move(comm), Message(Message::ToWorker{worker, std::move(msg)}), bound,
                               std::move(failed)));
}

void Scheduler::spawn_reply(const SharedString& peer, Message answer) {
  comm::CommPtr comm = registry_ ? registry_->connection(peer) : nullptr;
  // The requester has already gone, so its answer is dropped. Otherwise the reply is written
  // straight to the connection, not through the per-peer sender, and has no fixed order against
  // messages queued there.
  if (!comm) return;
  tasks_.spawn(str_cat("query reply to ", peer.view()),
               reply_task(peer, std::move(comm), std::move(answer), settings_.reply_timeout, metrics_.flush_clock));
}

void Scheduler::queue_messages(Outbox out) {
  if (!registry_) return;
  senders_.queue_messages(*registry_, std::move(out));
}

asio::awaitable<bool> Scheduler::stop(std::chrono::nanoseconds bound) {
  // Senders are retired and the query waiters released first, then the task group is stopped and
  // awaited. This coroutine uses members after it suspends, so the caller must keep the scheduler
  // alive until it finishes.
  senders_.retire_all();
  pending_log_queries_.clear();
  pending_span_queries_.clear();
  co_return co_await tasks_.stop(bound, "Scheduler");
}

}  // namespace lorvik::scheduler
