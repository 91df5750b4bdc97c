/*
 * Turns one scheduler message into calls on the scheduler state and hands back the outbox of
 * worker and client messages those calls produce. The variant is visited once: simple messages
 * forward their fields to a single state method, while those needing several state calls or a
 * direct edit of the state's fields go through a helper. Only a worker registration can be
 * refused; the refusal travels beside the outbox in a Status and replaces the result at the end.
 * Nothing here takes a lock, so the caller must not apply two messages to one state at the same
 * time.
 */
#include "scheduler/service/state_port.h"

#include <cstring>

#include "core/logs/log.h"
#include "core/tracing/span.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace lorvik::scheduler {

namespace {

using SM = SchedulerMessage;

// The warning comes before the registration because afterwards the lookup could no longer tell a
// repeat from a first arrival. A message with zero threads skips it: that registration is refused,
// so no earlier state is discarded.
Outbox on_register_worker(SchedulerState& st, const SM::RegisterWorker& msg, Status& refused) {
  if (msg.nthreads > 0 && st.worker(msg.address)) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_core::scheduler::transitions", "Worker ", msg.address.view(),
               " re-registered; discarding its previous state");
  }
  auto out = st.register_worker(msg);
  if (!out.ok()) {
    // The empty outbox returned with a refusal is only a filler; the caller looks at `refused`
    // first and drops it.
    refused = std::move(out).error();
    return {};
  }
  return std::move(out).value();
}

// Takes the data and spill counts from the worker's message but zeroes the byte figures here,
// without waiting for a heartbeat. An unknown worker skips the reset, yet restarts are still
// checked against its address.
Outbox on_state_cleared(SchedulerState& st, const SM::StateCleared& msg) {
  if (SchedWorkerState* ws = st.worker(msg.worker)) {
    ws->metrics.data_count = msg.data_count;
    ws->metrics.spilled_count = msg.spilled_count;
    ws->metrics.spilled_bytes = 0;
    ws->metrics.memory_bytes = 0;
    ws->metrics.managed_memory_bytes = 0;
    ws->nbytes = 0;
  }
  Outbox out;
  out.clients = st.complete_restarts_no_longer_waiting_on(msg.worker);
  return out;
}

Outbox on_restart(SchedulerState& st, const SM::Restart& msg) {
  LORVIK_LOG(LogLevel::Info, "lifecycle", "Client ", msg.client.view(), " requested restart");
  Outbox out = st.handle_restart(msg.client, msg.request_id);
  // The other clients learn of the restart by broadcast. The requester is left out, since it gets
  // its own completion carrying its request id.
  for (const auto& [client, record] : st.clients) {
    if (client != msg.client) out.clients[client].push_back(ClientMessage::ClusterRestarted{});
  }
  // With no workers registered nobody will report a cleared state, so the restart is complete as
  // soon as it is handled.
  if (st.worker_count() == 0) out.clients[msg.client].push_back(ClientMessage::RestartComplete{msg.request_id});
  return out;
}

// The id may belong to a worker, to a client or to neither, and it is looked up in that order. A
// worker match returns early and never touches the client tables.
Outbox on_peer_disconnected(SchedulerState& st, const SM::PeerDisconnected& msg) {
  const SharedString peer(msg.peer_id);
  if (st.worker(peer)) {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "Worker ", msg.peer_id, " disconnected unexpectedly: ", msg.reason);
    Outbox out = st.remove_worker(peer);
    // A restart may still be waiting for this worker to report its cleared state, which can no
    // longer happen, so any completion this allows goes out with the messages of the removal.
    merge_client_msgs(out.clients, st.complete_restarts_no_longer_waiting_on(peer));
    return out;
  }
  // Done before the client lookup, so a phase goes away even when the peer has no client record.
  st.active_client_phases.erase(peer);
  auto it = st.clients.find(peer);
  if (it == st.clients.end()) {
    LORVIK_LOG(LogLevel::Debug, "lifecycle", "Client ", msg.peer_id, " disconnected (", msg.reason, ")");
    return {};
  }
  // The keys are copied out so that the release works on a list of its own. The client record is
  // erased only after that call, so it still exists while its keys are being released.
  std::vector<Key> wanted(it->second.wants_what.begin(), it->second.wants_what.end());
  LORVIK_LOG(LogLevel::Warn, "lifecycle", "Client ", msg.peer_id, " disconnected (", msg.reason, "); releasing ",
             wanted.size(), " keys");
  Outbox out = st.handle_client_releases_keys(std::move(wanted), peer);
  st.clients.erase(peer);
  return out;
}

// Exact match against the fixed table of span names. Telemetry is filtered through it before a
// client's name reaches `intern_span_name`.
bool known_span_name(std::string_view name) {
  for (const char* known : kKnownSpanNames) {
    if (name == known) return true;
  }
  return false;
}

// Works in three passes: record the acceptable spans, apply the events, then let the spans close
// the client's active phase. Events come before the closing pass so that a span meets the phase as
// this message's own events left it.
Outbox on_client_telemetry(SchedulerState& st, SM::ClientTelemetry msg) {
  std::vector<std::pair<std::string, uint64_t>> accepted;  // name, trace id
  for (SpanEventWire& span : msg.spans) {
    if (!known_span_name(span.name)) {
      LORVIK_LOG(LogLevel::Warn, "lifecycle", "Dropped client span with unknown name: ", debug_str(span.name));
      continue;
    }
    if (span.name.rfind("client.", 0) != 0) {
      LORVIK_LOG(LogLevel::Warn, "lifecycle", "Dropped client-pushed span with non-client name: ",
                 debug_str(span.name));
      continue;
    }
    accepted.emplace_back(span.name, span.trace_id);
    SpanEvent event;
    event.trace_id = span.trace_id;
    // The span gets a fresh id from this process, while the trace and parent ids stay the
    // client's, which keeps its place in the client's trace.
    event.span_id = next_span_id();
    event.parent_span_id = span.parent_span_id;
    event.name = intern_span_name(span.name);
    event.start_ns = span.start_ns;
    event.end_ns = span.end_ns;
    event.count = span.count;
    event.keys = std::move(span.keys);
    event.metadata = std::move(span.metadata);
    record_span(std::move(event));
  }
  for (ClientEventWire& e : msg.events) {
    // Must run before the next statement, which moves kind, metadata and key out of the event.
    st.update_active_client_phase(msg.client, e.kind, e.key, e.metadata);
    st.append_event(event::ClientEvent{msg.client, std::move(e.kind), std::move(e.metadata), std::move(e.key)});
  }
  for (const auto& [name, trace_id] : accepted) {
    auto it = st.active_client_phases.find(msg.client);
    // A client has at most one entry in this map, so once it is missing no later span can close
    // anything.
    if (it == st.active_client_phases.end()) break;
    const std::string_view phase = std::string_view(name).substr(std::strlen("client."));
    // A trace id of 0 matches whichever trace the phase has. With a phase of trace 7, a matching
    // name closes it for span traces 7 and 0 but not for 8.
    if (it->second.name == phase && (trace_id == 0 || trace_id == it->second.trace_id)) {
      st.active_client_phases.erase(it);
    }
  }
  return {};
}

}  // namespace

Result<Outbox> apply_to_state(SchedulerState& st, const SharedString& from, SchedulerMessage msg) {
  (void)from;  // identity is checked by the service before a message gets here
  Status refused;
  // The visitor takes the alternative by mutable reference so that branches can move payloads out
  // of `msg`. Types without a branch land in the final else and yield an empty outbox, so a newly
  // added message compiles but does nothing until it gets a branch.
  Outbox out = std::visit(
      [&](auto& m) -> Outbox {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SM::UpdateGraph>) {
          return st.ingest_graph(std::move(m.tasks), std::move(m.keys), m.client, std::move(m.group),
                                 std::move(m.group_metadata));
        } else if constexpr (std::is_same_v<T, SM::SubmitExpression>) {
          LORVIK_LOG(LogLevel::Error, "scheduling",
                     "SubmitExpression reached handle_scheduler_message; should be intercepted in "
                     "handle_message_batch");
          return {};
        } else if constexpr (std::is_same_v<T, SM::ScatterData>) {
          // An absent worker list stays absent, distinct from a list that is present but empty.
          std::optional<std::vector<Address>> workers;
          if (m.workers) workers.emplace(m.workers->begin(), m.workers->end());
          return st.handle_scatter_data(std::move(m.data), m.client, std::move(workers));
        } else if constexpr (std::is_same_v<T, SM::Restart>) {
          return on_restart(st, m);
        } else if constexpr (std::is_same_v<T, SM::StateCleared>) {
          return on_state_cleared(st, m);
        } else if constexpr (std::is_same_v<T, SM::TaskFinished>) {
          // A single completion becomes a batch of one, so both message forms take the same path
          // through the state.
          std::vector<TaskFinishedSpec> one;
          one.push_back(TaskFinishedSpec{std::move(m.key), m.nbytes, m.trace_ctx, m.thread_id, std::move(m.startstops),
                                         std::move(m.released_keys)});
          return st.handle_tasks_finished(m.worker, std::move(one));
        } else if constexpr (std::is_same_v<T, SM::TasksFinished>) {
          return st.handle_tasks_finished(m.worker, std::move(m.tasks));
        } else if constexpr (std::is_same_v<T, SM::ClientDesires>) {
          return st.handle_client_desires(m.keys, m.client);
        } else if constexpr (std::is_same_v<T, SM::DataForClient>) {
          return st.handle_data_for_client(m.key, std::move(m.value), m.client);
        } else if constexpr (std::is_same_v<T, SM::DataForClients>) {
          Outbox all;
          for (auto& item : m.data) merge_outbox(all, st.handle_data_for_client(item.key, std::move(item.value), item.client));
          return all;
        } else if constexpr (std::is_same_v<T, SM::TaskErred>) {
          return st.handle_task_erred(m.key, m.worker, m.exception, m.traceback);
        } else if constexpr (std::is_same_v<T, SM::RegisterWorker>) {
          return on_register_worker(st, m, refused);
        } else if constexpr (std::is_same_v<T, SM::RegisterClient>) {
          st.add_client(m.client);
          return {};
        } else if constexpr (std::is_same_v<T, SM::ClientReleasesKeys>) {
          return st.handle_client_releases_keys(std::move(m.keys), m.client);
        } else if constexpr (std::is_same_v<T, SM::CloseWorker>) {
          LORVIK_LOG(LogLevel::Info, "lifecycle", "Closing worker ", m.worker.view(), " (reason: ", m.reason, ")");
          Outbox close;
          // Only queues the close message; the worker stays registered when this returns.
          close.workers[m.worker].push_back(WorkerMessage::Close{std::move(m.reason)});
          return close;
        } else if constexpr (std::is_same_v<T, SM::PeerDisconnected>) {
          return on_peer_disconnected(st, m);
        } else if constexpr (std::is_same_v<T, SM::DataReceived>) {
          return st.handle_data_received(m.keys, m.from_worker, m.worker);
        } else if constexpr (std::is_same_v<T, SM::TransferFailed>) {
          return st.handle_transfer_failed(m.keys, m.from_worker, m.to_worker, m.reason);
        } else if constexpr (std::is_same_v<T, SM::Heartbeat>) {
          return st.handle_heartbeat(m.worker, std::move(m.metrics));
        } else if constexpr (std::is_same_v<T, SM::ClientTelemetry>) {
          return on_client_telemetry(st, std::move(m));
        } else {
          // Queries, ClientClosed, and log and span responses change nothing here.
          return {};
        }
      },
      msg);
  if (!refused.ok()) return std::move(refused).error();
  return out;
}

}  // namespace lorvik::scheduler
