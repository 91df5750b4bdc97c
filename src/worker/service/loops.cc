// The race of the worker's loops, and the loops that feed the state machine
// from the scheduler, the executor threads and the I/O checks, and the one
// that reports to the scheduler.
//
// Every loop that changes the state takes the state lock for one call (or
// one batch of calls), releases it, and only then awaits the execution of
// the instructions it got back. Cancellation (the race ending elsewhere, or
// the host stopping the worker) arrives as operation_aborted at whatever
// wait the loop is in, and unwinds it.
#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "runtime/event_loop.h"
#include "runtime/race.h"
#include "worker/service/counters.h"
#include "worker/service/run_internal.h"
#include "worker/service/worker.h"
#include "worker/spill/io_checks.h"
#include "worker/spill/outcome_stats.h"

namespace lorvik::worker {

namespace asio = boost::asio;

namespace {

// The most executor results handled under one acquisition of the lock.
constexpr size_t kResultBatchMax = 64;
// The most scheduler messages taken from the connection at once (they are
// still handled one after the other, in order).
constexpr size_t kSchedulerRecvMax = 100;

// One state-machine call; its failure (a broken invariant of the state, such
// as an unspill that lost its file) is logged and yields no instructions.
void handle(WorkerStateData& data, WorkerEvent event, Instructions& out) {
  // A refusing arm appends nothing before it refuses.
  Status s = data.handle_event(std::move(event), out);
  if (!s.ok()) LORVIK_LOG(LogLevel::Error, "lorvik_worker::loops", "worker state refused an event: ", s.error().message);
}

// The state event a scheduler message asks for, other than a compute
// request; none for a message that is not one.
std::optional<WorkerEvent> state_event(Message& msg) {
  auto* to_worker = std::get_if<Message::ToWorker>(&msg);
  if (to_worker == nullptr) return std::nullopt;
  WorkerMessage& m = to_worker->msg;
  if (auto* cancel = std::get_if<WorkerMessage::CancelCompute>(&m)) {
    return WorkerEvent::CancelCompute{std::move(cancel->key)};
  } else if (auto* free = std::get_if<WorkerMessage::FreeKeys>(&m)) {
    return WorkerEvent::FreeKeys{std::move(free->keys)};
  } else if (auto* get = std::get_if<WorkerMessage::GetData>(&m)) {
    return WorkerEvent::GetData{std::move(get->keys), std::move(get->for_client)};
  } else if (std::holds_alternative<WorkerMessage::ClearState>(m)) {
    return WorkerEvent::ClearState{};
  } else if (auto* send = std::get_if<WorkerMessage::SendData>(&m)) {
    return WorkerEvent::SendData{std::move(send->keys), std::move(send->to_worker)};
  }
  return std::nullopt;
}

// A request to compute, alone or in a batch.
bool is_compute_request(const Message& msg) {
  auto* to_worker = std::get_if<Message::ToWorker>(&msg);
  return to_worker != nullptr && (std::holds_alternative<WorkerMessage::ComputeTask>(to_worker->msg) ||
                                  std::holds_alternative<WorkerMessage::ComputeTasks>(to_worker->msg));
}

WorkerEvent compute_event(ComputeTaskSpec spec) {
  return WorkerEvent::ComputeTask{std::move(spec.key),          spec.priority,
                                  std::move(spec.run_spec),     std::move(spec.dependencies),
                                  std::move(spec.release_on_complete), spec.trace_ctx};
}

// Some waits report their cancellation as an ordinary failure (a connection
// says "channel closed"). A loop that was cancelled must not pass that off
// as its own end, which would end the run as if that loop had finished.
Task<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

std::optional<SpanGuard> key_span(const char* name, const ExecuteResult& r) {
  if (!tracing_enabled()) return std::nullopt;
  return span_with_key(r.trace_id, r.parent_span_id, name, r.key.view());
}

// Applies one executor result to the state, under the lock held by the
// caller: stale results are dropped, current ones stored (when their task
// still wants them) and reported to the state machine.
void apply_result(WorkerStateData& data, WorkerCounters& counters, ExecuteResult r, Instructions& out) {
  const Key& key = r.key;
  const bool failed = std::holds_alternative<TaskFailure>(r.outcome);
  if (!data.is_current_execution(key, r.execution_id)) {
    LORVIK_LOG(LogLevel::Debug, "lorvik_worker::loops", failed ? "Discarding stale error for " : "Discarding stale result for ",
               key.view(), " (freed or dispatch superseded)");
    return;
  }
  auto task = data.tasks.find(key);
  // A task cancelled while it ran is still current (its slot is still
  // taken) but no longer wants its outcome.
  const bool keep = task->second.state == WorkerTaskState::Executing;
  std::optional<WorkerEvent> event;
  // Where storing ended and handling the event begins: one clock reading
  // for both spans.
  uint64_t stored_at = 0;
  if (failed) {
    auto& f = std::get<TaskFailure>(r.outcome);
    if (keep) {
      LORVIK_LOG(LogLevel::Error, "execution", "Task ", key.view(), " failed:\n", f.traceback);
      bump(counters.tasks_failed);
    }
    event.emplace(WorkerEvent::TaskErred{key, std::move(f.exception), std::move(f.traceback)});
  } else {
    auto& s = std::get<ExecuteSuccess>(r.outcome);
    if (!keep) {
      event.emplace(WorkerEvent::TaskFinished{key, s.nbytes, s.thread_id, {}});
    } else {
      bump(counters.tasks_executed);
      auto span = key_span("worker.store_data", r);
      append(out, data.store_data(key, std::move(s.value), s.nbytes));
      // The input timings this task waited on travel with its report.
      std::vector<Startstop> startstops = std::move(s.startstops);
      for (const Key& dep : task->second.dependencies) {
        if (auto t = data.transfer_startstops.find(dep); t != data.transfer_startstops.end()) {
          startstops.push_back(t->second);
          data.transfer_startstops.erase(t);
        }
        if (auto u = data.unspill_startstops.find(dep); u != data.unspill_startstops.end()) {
          startstops.push_back(u->second);
          data.unspill_startstops.erase(u);
        }
      }
      event.emplace(WorkerEvent::TaskFinished{key, s.nbytes, s.thread_id, std::move(startstops)});
      if (span) stored_at = span->close();
    }
  }
  auto span = stored_at != 0 ? SpanGuard::open_with_key_at("worker.handle_event", r.trace_id, r.parent_span_id,
                                                           r.key.view(), stored_at)
                             : key_span("worker.handle_event", r);
  handle(data, std::move(*event), out);
}

void record_outcome(WorkerStateData& state, WorkerIoMetrics& metrics, const SpillResult& r) {
  record_spill_result(state, metrics, r);
}
void record_outcome(WorkerStateData& state, WorkerIoMetrics&, const UnspillResult& r) {
  record_unspill_result(state, r);
}

}  // namespace

// ---- The race ----------------------------------------------------------------

Task<LoopId> Worker::race_loops(RunChannels& channels) {
  std::vector<Task<void>> loops;
  loops.reserve(kLoopCount);
  loops.push_back(scheduler_loop());
  loops.push_back(peer_loop(std::move(channels.listener)));
  loops.push_back(sender_loop(std::move(*channels.outbound)));
  loops.push_back(result_loop(std::move(*channels.results)));
  loops.push_back(settle_outcomes(std::move(*channels.unspill_results)));
  loops.push_back(settle_outcomes(std::move(*channels.spill_results)));
  loops.push_back(heartbeat_loop());
  loops.push_back(io_check_loop(std::move(*channels.io_checks)));
  loops.push_back(sigterm_loop());
  const size_t ended = co_await runtime::race(std::move(loops));
  co_return static_cast<LoopId>(ended);
}

// ---- Scheduler loop ------------------------------------------------------------

Task<void> Worker::scheduler_loop() {
  WorkerCounters& c = *counters_;
  for (;;) {
    auto batch = co_await scheduler_->recv_batch(kSchedulerRecvMax);
    if (!batch.ok()) {
      co_await throw_if_cancelled();
      LORVIK_LOG(LogLevel::Warn, "lifecycle", "Worker ", address_.view(),
                 " lost scheduler connection, shutting down: ", batch.error().to_string());
      co_return;
    }
    std::span<Message> msgs(*batch);
    for (size_t i = 0; i < msgs.size();) {
      // A scheduler handing out tasks as others finish sends them a request
      // at a time, and a busy connection delivers a dozen or more together.
      // Those in a row are applied together, as a ComputeTasks message is:
      // their instructions (executions, reports, spills and unspills) never
      // read the state back, so nothing sees an order other than the wire's.
      size_t run = 0;
      while (i + run < msgs.size() && is_compute_request(msgs[i + run])) ++run;
      const size_t count = std::max<size_t>(run, 1);
      bump(c.wire_recv_from_scheduler, count);
      bump(c.wire_batches_recv_from_scheduler, count);
      bump(c.messages_received, count);
      if (run > 0) {
        co_await handle_compute_run(msgs.subspan(i, run));
        i += run;
        continue;
      }
      Message& msg = msgs[i++];
      // The other requests on the state are handled here rather than in a
      // coroutine of their own: its frame, several kilobytes, was allocated
      // and freed for every message.
      if (std::optional<WorkerEvent> event = state_event(msg)) {
        Instructions out;
        {
          // A free lock is taken on the spot, as lock_state would, without
          // a coroutine frame for it: this runs for every message (and so
          // do the acquisitions for compute runs and results below).
          runtime::MutexGuard guard = state_->lock.try_lock();
          if (!guard) guard = co_await lock_state(*state_);
          handle(state_->data, std::move(*event), out);
        }
        if (!hand_over_now(out)) co_await execute_instructions(std::move(out));
        continue;
      }
      if (!co_await handle_message(std::move(msg))) {
        // Whatever came after the close is not handled.
        LORVIK_LOG(LogLevel::Info, "lifecycle", "Worker shutting down due to close message");
        co_return;
      }
    }
  }
}

Task<void> Worker::handle_compute_run(std::span<Message> run) {
  // One acquisition for the whole run: no other loop sees it half applied.
  Instructions out;
  {
    runtime::MutexGuard guard = state_->lock.try_lock();
    if (!guard) guard = co_await lock_state(*state_);
    for (Message& msg : run) {
      WorkerMessage& m = std::get<Message::ToWorker>(msg).msg;
      if (auto* one = std::get_if<WorkerMessage::ComputeTask>(&m)) {
        handle(state_->data,
               WorkerEvent::ComputeTask{std::move(one->key), one->priority, std::move(one->run_spec),
                                        std::move(one->dependencies), std::move(one->release_on_complete),
                                        one->trace_ctx},
               out);
      } else {
        for (auto& spec : std::get<WorkerMessage::ComputeTasks>(m).tasks) {
          handle(state_->data, compute_event(std::move(spec)), out);
        }
      }
    }
  }
  if (!hand_over_now(out)) co_await execute_instructions(std::move(out));
}

Task<bool> Worker::handle_message(Message msg) {
  auto* to_worker = std::get_if<Message::ToWorker>(&msg);
  if (to_worker == nullptr) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_worker::dispatch", "Worker received non-worker message");
    co_return true;
  }
  WorkerMessage& m = to_worker->msg;
  if (auto* close = std::get_if<WorkerMessage::Close>(&m)) {
    LORVIK_LOG(LogLevel::Info, "lifecycle", "Worker received close request: ", close->reason);
    co_return false;
  } else if (auto* receive = std::get_if<WorkerMessage::ReceiveData>(&m)) {
    co_await receive_data(std::move(*receive));
  } else if (auto* logs = std::get_if<WorkerMessage::QueryLogs>(&m)) {
    co_await answer_log_query(*logs);
  } else if (auto* spans = std::get_if<WorkerMessage::QuerySpans>(&m)) {
    answer_span_query(*spans);
  }
  co_return true;
}

Task<void> Worker::answer_log_query(const WorkerMessage::QueryLogs& q) {
  LogQuery query;
  // Levels above error filter as error; no level, no filter.
  if (q.min_level) query.min_level = static_cast<LogLevel>(std::min<uint8_t>(*q.min_level, 4));
  query.target_contains = q.target_contains;
  query.message_contains = *q.message_contains;
  query.since_ns = q.since_ns;
  query.limit = static_cast<size_t>(q.limit);
  SchedulerMessage::LogsResponse reply;
  {
    auto guard = co_await lock_state(*state_);
    const LogBuffer& ring = state_->data.log_buffer;
    reply.logs = ring.query(query);
    reply.total_in_buffer = ring.total();
    LORVIK_LOG(LogLevel::Trace, "lorvik_worker::dispatch", "QueryLogs: returning ", reply.logs.size(),
               " entries from buffer of ", ring.size());
  }
  reply.query_id = q.query_id;
  reply.worker = address_;
  (void)outbound_tx_.send(OutboundMessage{SchedulerMessage(std::move(reply))});
}

void Worker::answer_span_query(const WorkerMessage::QuerySpans& q) {
  SpanQueryResult found = query_spans(*q.filter);
  LORVIK_LOG(LogLevel::Trace, "lorvik_worker::dispatch", "QuerySpans: returning ", found.events.size(),
             " spans from buffer of ", found.total);
  SchedulerMessage::SpansResponse reply;
  reply.query_id = q.query_id;
  reply.worker = address_;
  reply.spans.reserve(found.events.size());
  for (const auto& e : found.events) reply.spans.push_back(SpanEventWire::from_event(e));
  reply.total_in_buffer = found.total;
  (void)outbound_tx_.send(OutboundMessage{SchedulerMessage(std::move(reply))});
}

// ---- Sender loop ---------------------------------------------------------------

Task<void> Worker::sender_loop(OutboundReceiver outbound) {
  std::vector<OutboundMessage> batch;
  batch.reserve(kOutboundBatchMax);
  // Received but left for the next batch: they go before anything queued.
  std::vector<OutboundMessage> carry;
  for (;;) {
    if (carry.empty()) {
      std::optional<OutboundMessage> first = co_await outbound.async_recv(asio::use_awaitable);
      if (!first) co_return;
      batch.push_back(std::move(*first));
    } else {
      batch.swap(carry);
    }
    size_t places = 0;
    for (const auto& m : batch) places += m.places();
    // A batch with room left lets the loop's other ready work (results and
    // requests already woken) queue its reports first: every send wakes the
    // scheduler's thread, a system call on this one, and sends of a few
    // reports each cost this loop more in those than in the rest of its work.
    const bool room = carry.empty() && places < kOutboundBatchMax;
    if (room) {
      co_await asio::post(asio::use_awaitable);
      // The run may have been cancelled meanwhile; the turn itself cannot
      // be, so the batch is not sent after the fact.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    // The rest of the batch with one acquisition of the queue's lock; each
    // item takes at least one place, a run may take more than are left.
    if (room) outbound.try_recv_many(batch, kOutboundBatchMax - places);
    cut_batch(batch, carry);
    auto sent = co_await send_batch(merge_outbound(batch, address_));
    if (!sent.ok()) {
      co_await throw_if_cancelled();
      LORVIK_LOG(LogLevel::Warn, "lifecycle", "worker ", address_.view(),
                 " failed to send scheduler messages; closing scheduler connection: ", sent.error().debug());
      scheduler_->close();
      co_return;
    }
  }
}

Task<comm::CommStatus> Worker::send_batch(std::vector<Message> wire) {
  std::optional<SpanGuard> span;
  if (tracing_enabled() && std::any_of(wire.begin(), wire.end(), [](const Message& m) {
        auto* to = std::get_if<Message::ToScheduler>(&m);
        return to != nullptr && std::holds_alternative<SchedulerMessage::DataForClients>(to->msg);
      })) {
    span = SpanGuard::open("worker.send_data_to_scheduler", 0, 0);
  }
  bump(counters_->wire_sends_to_scheduler);
  co_return co_await scheduler_->send_batch(std::move(wire));
}

// ---- Result loop ---------------------------------------------------------------

Task<void> Worker::result_loop(runtime::Receiver<ExecuteResult> results) {
  std::vector<ExecuteResult> batch;
  for (;;) {
    std::optional<ExecuteResult> first = co_await results.async_recv(asio::use_awaitable);
    if (!first) co_return;
    // Executor threads finish close together: take what has arrived in one
    // go (one acquisition of the channel's lock, which they send through),
    // one state-lock acquisition and one instruction list for all of it.
    batch.clear();
    batch.push_back(std::move(*first));
    results.try_recv_many(batch, kResultBatchMax - 1);
    Instructions out;
    // Each result most often yields its report and the next task's start.
    out.reserve(2 * batch.size());
    {
      runtime::MutexGuard guard = state_->lock.try_lock();
      if (!guard) guard = co_await lock_state(*state_);
      for (auto& r : batch) apply_result(state_->data, *counters_, std::move(r), out);
    }
    // Dropped outcomes (stale or unwanted values) go here, without the lock.
    batch.clear();
    if (!hand_over_now(out)) co_await execute_instructions(std::move(out));
  }
}

// ---- I/O checks, and the loops this worker leaves idle --------------------------

Task<void> Worker::io_check_loop(runtime::Receiver<std::monostate> checks) {
  auto decide = [this]() -> Task<Instructions> {
    auto guard = co_await lock_state(*state_);
    co_return state_->data.maybe_do_io();
  };
  auto execute = [this](Instructions out) { return execute_instructions(std::move(out)); };
  auto runs = run_io_checks(checks, decide, execute);
  co_await std::move(runs);
}

// Spill and unspill outcomes: each one settles its key in the state.
template <class Outcome>
Task<void> Worker::settle_outcomes(runtime::Receiver<Outcome> outcomes) {
  for (;;) {
    std::optional<Outcome> r = co_await outcomes.async_recv(asio::use_awaitable);
    if (!r) co_return;
    Instructions out;
    {
      auto guard = co_await lock_state(*state_);
      record_outcome(state_->data, *io_metrics_, *r);
      handle(state_->data, std::move(*r).into_event(), out);
    }
    // What the outcome still holds (an unspilled value's bytes on their
    // gauge) goes once the state has the value.
    r.reset();
    co_await execute_instructions(std::move(out));
  }
}

// ---- Peer listener -------------------------------------------------------------

Task<void> Worker::peer_loop(std::unique_ptr<comm::Listener> listener) {
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted.ok()) {
      co_await throw_if_cancelled();
      LORVIK_LOG(LogLevel::Debug, "lorvik_worker::loops", "Peer listener closed: ", accepted.error().debug());
      co_return;
    }
    // Not awaited: each connection is served on its own, in the group the
    // run cancels and waits for when it ends.
    ReceiveHandles h = receive_handles();
    h.tasks = &peer_tasks_;
    peer_tasks_.spawn("peer connection", serve_peer_connection(comm::CommPtr(std::move(accepted).value()), std::move(h)));
  }
}

}  // namespace lorvik::worker
