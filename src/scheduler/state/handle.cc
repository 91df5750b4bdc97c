// The one way into the state machine: a message from a peer, dispatched to the
// operation of its kind, and the tick that expires transfer leases. The
// sender is the identity its connection registered; a message field that
// names the sender again is not read, so a peer can only speak for itself.
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {

// Includes the dot: cutting this prefix off a span name leaves the phase name, so `client.x` ends
// the phase `x`.
constexpr std::string_view kClientSpanPrefix = "client.";

// A client span is recorded only under a known name of the client's own.
const char* known_client_span_name(std::string_view name) {
  for (const char* known : kKnownSpanNames) {
    // Returns the table's own pointer, not the peer's text, so the name outlives the message. A
    // name that is known but lacks the client prefix gives null, just as an unknown one does.
    if (name == known) return name.starts_with(kClientSpanPrefix) ? known : nullptr;
  }
  return nullptr;
}

// Tells apart the two reasons known_client_span_name returns null, so that the log can say which
// it was.
bool is_known_span_name(std::string_view name) {
  for (const char* known : kKnownSpanNames) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

Result<Outbox> SchedulerState::handle(const SharedString& from, SchedulerMessage msg) {
  namespace m = scheduler_message;
  HoldLogChecks hold(*this);
  // `body` refers into `msg`, which this call owns, so the branches may move fields out of it. The
  // explicit return type lets a branch return either an Outbox or an Error.
  return std::visit(
      [&](auto& body) -> Result<Outbox> {
        using M = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<M, m::UpdateGraph>) {
          return ingest_graph(std::move(body.tasks), std::move(body.keys), from, std::move(body.group),
                              std::move(body.group_metadata));
        } else if constexpr (std::is_same_v<M, m::ScatterData>) {
          std::optional<std::vector<Address>> targets;
          // A missing worker list stays nullopt, while a list that is present but empty becomes an
          // empty vector; the handler can tell the two apart.
          if (body.workers) targets.emplace(body.workers->begin(), body.workers->end());
          return handle_scatter_data(std::move(body.data), from, std::move(targets));
        } else if constexpr (std::is_same_v<M, m::Restart>) {
          return handle_restart(from, body.request_id);
        } else if constexpr (std::is_same_v<M, m::StateCleared>) {
          return Outbox{handle_state_cleared(from, body.data_count, body.spilled_count), {}};
        } else if constexpr (std::is_same_v<M, m::KeysFreed>) {
          handle_keys_freed(body.keys, from);
          return Outbox{};
        } else if constexpr (std::is_same_v<M, m::TaskFinished>) {
          // A single report becomes a list of one, so both message kinds take the same path. A
          // field not copied here would keep its default in the spec.
          std::vector<TaskFinishedSpec> one(1);
          TaskFinishedSpec& spec = one.front();
          spec.key = std::move(body.key);
          spec.nbytes = body.nbytes;
          spec.trace_ctx = body.trace_ctx;
          spec.thread_id = body.thread_id;
          spec.startstops = std::move(body.startstops);
          spec.released_keys = std::move(body.released_keys);
          return handle_tasks_finished(from, std::move(one));
        } else if constexpr (std::is_same_v<M, m::TasksFinished>) {
          return handle_tasks_finished(from, std::move(body.tasks));
        } else if constexpr (std::is_same_v<M, m::ClientDesires>) {
          return handle_client_desires(body.keys, from);
        } else if constexpr (std::is_same_v<M, m::DataForClient>) {
          return handle_data_for_client(body.key, std::move(body.value.get()), body.client);
        } else if constexpr (std::is_same_v<M, m::DataForClients>) {
          Outbox out;
          for (auto& item : body.data) {
            // Each item yields its own outbox, addressed to the client the item names; merging
            // them sends the whole batch as one result.
            merge_outbox(out, handle_data_for_client(item.key, std::move(item.value), item.client));
          }
          return out;
        } else if constexpr (std::is_same_v<M, m::TaskErred>) {
          return handle_task_erred(body.key, from, body.exception, body.traceback);
        } else if constexpr (std::is_same_v<M, m::RegisterWorker>) {
          // Compared before register_worker runs, so a mismatch returns an Error with nothing
          // registered.
          if (body.address != from) {
            return Error(str_cat("RegisterWorker for ", body.address.view(), " arrived from peer ", from.view(),
                                 "; a worker registers under its own address"));
          }
          return register_worker(body);
        } else if constexpr (std::is_same_v<M, m::RegisterClient>) {
          add_client(from);
          return Outbox{};
        } else if constexpr (std::is_same_v<M, m::ClientClosed>) {
          // Nothing is released here: the client's keys and records go in remove_client, when
          // PeerDisconnected arrives.
          return Outbox{};
        } else if constexpr (std::is_same_v<M, m::ClientReleasesKeys>) {
          return handle_client_releases_keys(std::move(body.keys), from);
        } else if constexpr (std::is_same_v<M, m::CloseWorker>) {
          // The worker leaves when its connection ends, not here.
          log(LogLevel::Info, "lifecycle", "Closing worker ", body.worker.view(), " (reason: ", body.reason, ")");
          Outbox out;
          // The order goes to the worker named in the message, which need not be the sender. The
          // reason is moved only now, after the log line has read it.
          out.workers[body.worker].push_back(WorkerMessage::Close{std::move(body.reason)});
          return out;
        } else if constexpr (std::is_same_v<M, m::PeerDisconnected>) {
          if (find_worker(from)) {
            log(LogLevel::Warn, "lifecycle", "Worker ", from.view(), " disconnected unexpectedly: ", body.reason);
            Outbox out = remove_worker(from);
            // A departed worker will not report its state cleared, so it is struck from each
            // pending restart. A restart waiting on this worker alone completes now and its client
            // is told; one waiting on others as well stays pending.
            merge_client_msgs(out.clients, complete_restarts_no_longer_waiting_on(from));
            return out;
          }
          // The record is looked up before remove_client erases it, as the log line needs its key
          // count. An identity that is neither worker nor client still goes through remove_client,
          // which then drops just its telemetry.
          if (auto it = clients.find(from); it != clients.end()) {
            log(LogLevel::Warn, "lifecycle", "Client ", from.view(), " disconnected (", body.reason, "); releasing ",
                it->second.wants_what.size(), " keys");
          } else {
            log(LogLevel::Debug, "lifecycle", "Client ", from.view(), " disconnected (", body.reason, ")");
          }
          return remove_client(from);
        } else if constexpr (std::is_same_v<M, m::DataReceived>) {
          // The sender is the receiving end of the transfer, and `from_worker` is the source it
          // got the data from.
          return handle_data_received(body.keys, body.from_worker, from);
        } else if constexpr (std::is_same_v<M, m::TransferFailed>) {
          // Either end of a send reports its failure: the source when it
          // cannot send, the destination when it cannot take the data in.
          if (from != body.from_worker && from != body.to_worker) {
            return Error(str_cat("TransferFailed from ", from.view(), " names a transfer from ",
                                 body.from_worker.view(), " to ", body.to_worker.view(),
                                 "; only its source or destination reports it"));
          }
          return handle_transfer_failed(body.keys, body.from_worker, body.to_worker, body.reason);
        } else if constexpr (std::is_same_v<M, m::Heartbeat>) {
          return handle_heartbeat(from, std::move(body.metrics.get()));
        } else if constexpr (std::is_same_v<M, m::ClientTelemetry>) {
          handle_client_telemetry(from, std::move(body));
          return Outbox{};
        } else {
          // SubmitExpression (expanded first), the queries and the answers to
          // the scheduler's own queries.
          return Error(str_cat(M::wire_name, " is answered by the scheduler service, not the state machine"));
        }
      },
      static_cast<SchedulerMessage::WireVariant&>(msg));
}

Outbox SchedulerState::tick(uint64_t now_ns) {
  // A tick that comes too early leaves the stamp alone, so the interval runs from the last scan
  // made, not from the last tick.
  if (!lease_scan_due(last_lease_scan_ns_, now_ns)) return {};
  HoldLogChecks hold(*this);
  last_lease_scan_ns_ = now_ns;
  return expire_transfer_leases(now_ns, settings.transfer_timeout_ns);
}

Outbox SchedulerState::remove_client(const ClientId& client) {
  // Telemetry goes before the lookup because handle_client_telemetry stores it without asking
  // whether the client is registered; returning first would leave it behind.
  client_metrics.erase(client);
  active_client_phases.erase(client);
  auto it = clients.find(client);
  if (it == clients.end()) return {};
  // The release gets its own copy of the keys, so it does not depend on the client's set while
  // wants are being dropped.
  std::vector<Key> wanted(it->second.wants_what.begin(), it->second.wants_what.end());
  Outbox out = handle_client_releases_keys(std::move(wanted), client);
  // Erased by key and after the release, so the client's record is there while its keys are
  // released and `it` is not relied on across that call.
  clients.erase(client);
  return out;
}

void SchedulerState::handle_client_telemetry(const ClientId& client, SchedulerMessage::ClientTelemetry msg) {
  // A client sends at most 200 spans and 200 events a flush and one sample
  // per 100 ms: more is not a client of ours, and is not kept.
  constexpr size_t kMaxSpans = 200, kMaxEvents = 200, kMaxSamples = 100;
  if (msg.spans.size() > kMaxSpans) msg.spans.resize(kMaxSpans);
  if (msg.events.size() > kMaxEvents) msg.events.resize(kMaxEvents);
  // Samples are kept newest first: a client that fell behind sends its
  // backlog, and the newest of it is what a viewer wants.
  if (msg.metrics.size() > kMaxSamples) {
    // The front of the list is cut and the last 100 stay: of 130 samples the first 30 go. Spans
    // and events over their limit are cut at the end instead.
    msg.metrics.erase(msg.metrics.begin(), msg.metrics.end() - static_cast<std::ptrdiff_t>(kMaxSamples));
  }
  std::vector<std::pair<std::string_view, uint64_t>> ended;  // phase name, trace id
  for (const SpanEventWire& span : msg.spans) {
    const char* name = known_client_span_name(span.name);
    if (!name) {
      if (is_known_span_name(span.name)) {
        log(LogLevel::Warn, "lifecycle", "Dropped client-pushed span with non-client name: ", debug_str(span.name));
      } else {
        log(LogLevel::Warn, "lifecycle", "Dropped client span with unknown name: ", debug_str(span.name));
      }
      continue;
    }
    // Noted before the tracing check, so a span ends its phase even when tracing is off. The view
    // points into the table of known names and stays valid after the message is gone.
    ended.emplace_back(std::string_view(name).substr(kClientSpanPrefix.size()), span.trace_id);
    if (!hooks_->tracing_enabled()) continue;
    SpanEvent ev;
    ev.trace_id = span.trace_id;
    // The span id comes from the scheduler's hooks, while the trace id, parent id and times are
    // taken as the client sent them.
    ev.span_id = hooks_->next_span_id();
    ev.parent_span_id = span.parent_span_id;
    ev.name = name;
    ev.start_ns = span.start_ns;
    ev.end_ns = span.end_ns;
    ev.count = span.count;
    ev.keys = span.keys;
    ev.metadata = span.metadata;
    hooks_->record_span(std::move(ev));
  }
  for (ClientEventWire& e : msg.events) {
    // Must run before the append below, which moves the kind, metadata and key out of the event.
    update_active_client_phase(client, e.kind, e.key, e.metadata);
    append_event(event::ClientEvent{client, std::move(e.kind), std::move(e.metadata), std::move(e.key)});
  }
  // Runs after the events, so a phase that an event of this same flush makes active is also
  // cleared by its span; the other order would leave it showing as active.
  for (const auto& [phase, trace_id] : ended) {
    auto it = active_client_phases.find(client);
    if (it != active_client_phases.end() && it->second.name == phase &&
        (trace_id == 0 || trace_id == it->second.trace_id)) {
      active_client_phases.erase(it);
    }
  }
  // Without this return, a flush with no samples would create an empty history for the client.
  if (msg.metrics.empty()) return;
  auto [history, fresh] = client_metrics.try_emplace(client);
  // Capacity is set once, when the history is created; later flushes append to it in the order the
  // samples were sent.
  if (fresh) history->second.set_capacity(kClientMetricsHistory);
  for (const ClientMetricsPoint& point : msg.metrics) history->second.push_back(point);
}

}  // namespace lorvik::scheduler
