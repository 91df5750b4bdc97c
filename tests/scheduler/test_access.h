// What the scheduler tests, simulators and benchmarks use to reach the state
// machine: a manual clock for its hooks, `drive(st)` to send it the messages
// of the old per-kind calls through `handle`, and `access(st)` for white-box
// tests (the operations behind `handle`, the transition engine, the handlers
// and writable tables). Single-threaded, like the state machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

// Hooks whose clocks read what the test last set; spans and logs go to the
// defaults (dropped, and the process's logging facility).
class ManualClock : public Hooks {
 public:
  uint64_t monotonic_ns() override { return mono; }
  uint64_t wall_ns() override { return wall; }
  void advance(uint64_t ns) {
    mono += ns;
    wall += ns;
  }
  uint64_t mono = 1'000'000'000;
  uint64_t wall = 1'700'000'000'000'000'000;
};

// Whether a worker of this address is among the task's holders, compared by
// address: a record outside the worker table counts too.
inline bool holds(const TaskState& ts, const Address& address) {
  return std::any_of(ts.who_has.begin(), ts.who_has.end(), [&](WorkerLink h) { return h->address == address; });
}
// Whether the worker's set of held or processing tasks lists `key`; a key
// without a task is listed by no set.
inline bool lists(const TaskLinkSet& set, const Key& key) {
  return std::any_of(set.begin(), set.end(), [&](TaskLink t) { return t->key == key; });
}

// Whether the cluster sums and pending-transfer bytes the state keeps equal
// a walk over its workers and transfers.
inline bool cluster_sums_kept(const SchedulerState& st) {
  const auto& pending = st.tables().pending_transfers;
  return st.tables().cluster_sums == st.walk_cluster_sums() && pending.byte_total() == pending.walk_byte_total();
}

// The outbox of a message the state machine must accept.
inline Outbox must(Result<Outbox> r) {
  if (!r.ok()) fatal("the scheduler refused a test message: " + r.error().message);
  return std::move(r).value();
}

// The per-kind calls of the scheduler service, each sent as the message of
// its kind from the peer that sends it.
class Driver {
 public:
  explicit Driver(SchedulerState& s) : s_(s) {}

  Result<Outbox> register_worker(const SchedulerMessage::RegisterWorker& msg) const {
    return s_.handle(msg.address, msg);
  }
  Outbox handle_heartbeat(const Address& worker, WorkerMetrics metrics) const {
    return send(worker, SchedulerMessage::Heartbeat{worker, std::move(metrics)});
  }
  Outbox handle_task_erred(const Key& key, const Address& worker, const Bytes& exception,
                           std::string_view traceback) const {
    return send(worker, SchedulerMessage::TaskErred{key, worker, exception, std::string(traceback)});
  }
  Outbox handle_client_desires(std::vector<Key> keys, const ClientId& client) const {
    return send(client, SchedulerMessage::ClientDesires{std::move(keys), client});
  }
  Outbox handle_data_received(std::vector<Key> keys, const Address& from_worker, const Address& worker) const {
    return send(worker, SchedulerMessage::DataReceived{std::move(keys), from_worker, worker});
  }
  Outbox handle_restart(const ClientId& client, uint64_t request_id) const {
    return send(client, SchedulerMessage::Restart{client, request_id});
  }
  Outbox ingest_graph(std::vector<TaskSpec> tasks, std::vector<Key> keys, const ClientId& client,
                      std::optional<SharedString> group = std::nullopt,
                      std::optional<SharedString> group_metadata = std::nullopt) const {
    return send(client, SchedulerMessage::UpdateGraph{std::move(tasks), std::move(keys), client, std::move(group),
                                                      std::move(group_metadata)});
  }
  Outbox handle_scatter_data(std::vector<ScatterDataSpec> items, const ClientId& client,
                             std::optional<std::vector<Address>> workers) const {
    std::optional<std::vector<SharedString>> targets;
    if (workers) targets.emplace(workers->begin(), workers->end());
    return send(client, SchedulerMessage::ScatterData{std::move(items), client, std::move(targets)});
  }
  Outbox handle_tasks_finished(const Address& worker, std::vector<TaskFinishedSpec> reports) const {
    return send(worker, SchedulerMessage::TasksFinished{worker, std::move(reports)});
  }
  // Sent by the worker that held the value; the state machine does not ask which.
  Outbox handle_data_for_client(const Key& key, SerializedValue value, const ClientId& client) const {
    return send(SharedString(), SchedulerMessage::DataForClient{key, std::move(value), client});
  }
  ClientMsgs complete_restarts_no_longer_waiting_on(const Address& worker) const {
    return send(worker, SchedulerMessage::StateCleared{worker, 0, 0}).clients;
  }
  ClientMsgs handle_state_cleared(const Address& worker, uint64_t data_count, uint64_t spilled_count) const {
    return send(worker, SchedulerMessage::StateCleared{worker, data_count, spilled_count}).clients;
  }
  // The worker carried out FreeKeys or CancelCompute orders for `keys`.
  Outbox handle_keys_freed(KeyList keys, const Address& worker) const {
    return send(worker, SchedulerMessage::KeysFreed{std::move(keys), worker});
  }
  Outbox handle_client_releases_keys(std::vector<Key> keys, const ClientId& client) const {
    return send(client, SchedulerMessage::ClientReleasesKeys{std::move(keys), client});
  }
  // The worker's connection ended.
  Outbox remove_worker(const Address& address) const {
    return send(address, SchedulerMessage::PeerDisconnected{address.str(), "connection closed"});
  }
  // Reported by the source of the send.
  Outbox handle_transfer_failed(std::vector<Key> keys, const Address& from, const Address& to,
                                std::string_view reason) const {
    return send(from, SchedulerMessage::TransferFailed{std::move(keys), from, to, std::string(reason)});
  }

 private:
  Outbox send(const SharedString& from, SchedulerMessage msg) const { return must(s_.handle(from, std::move(msg))); }
  SchedulerState& s_;
};
inline Driver drive(SchedulerState& s) { return Driver(s); }

// White-box access: the state machine's private operations, forwarded, and
// its tables, writable.
struct SchedulerStateTestAccess {
  using DependencyCost = SchedulerState::DependencyCost;
  using DependencyAggregate = SchedulerState::DependencyAggregate;
  using Cost = SchedulerState::Cost;
  using TakeOutcome = SchedulerState::TakeOutcome;
  using ListStarts = SchedulerState::ListStarts;

  SchedulerState& s;

  Tables& tables() const { return s; }
  TaskState* task(const Key& key) const { return s.find_task(key); }
  SchedWorkerState* worker(const Address& address) const { return s.find_worker(address); }
  // Benchmarks only: whether heartbeats keep the cluster sums (wrong once off).
  void heartbeats_keep_cluster_sums(bool keep) const { s.heartbeats_keep_cluster_sums_ = keep; }

#define LORVIK_TEST_FORWARD(name)                                 \
  template <class... Args>                                         \
  decltype(auto) name(Args&&... args) const {                      \
    return s.name(std::forward<Args>(args)...);                    \
  }
  LORVIK_TEST_FORWARD(create_task)
  LORVIK_TEST_FORWARD(note_data_request)
  LORVIK_TEST_FORWARD(for_each_task_mut)
  LORVIK_TEST_FORWARD(add_client)
  LORVIK_TEST_FORWARD(get_or_create_prefix)
  LORVIK_TEST_FORWARD(append_event)
  LORVIK_TEST_FORWARD(refresh_idle)
  LORVIK_TEST_FORWARD(ingest_graph)
  LORVIK_TEST_FORWARD(ingest_graph_groups)
  LORVIK_TEST_FORWARD(register_worker)
  LORVIK_TEST_FORWARD(remove_worker)
  LORVIK_TEST_FORWARD(handle_transfer_failed)
  LORVIK_TEST_FORWARD(take_current_pending_transfer)
  LORVIK_TEST_FORWARD(transition_into)
  LORVIK_TEST_FORWARD(set_task_state)
  LORVIK_TEST_FORWARD(push_queued)
  LORVIK_TEST_FORWARD(discard_queued)
  LORVIK_TEST_FORWARD(pull_for_worker)
  LORVIK_TEST_FORWARD(maybe_release_queued)
  LORVIK_TEST_FORWARD(is_rootish)
  LORVIK_TEST_FORWARD(rootish_multiplier)
  LORVIK_TEST_FORWARD(headroom_factor)
  LORVIK_TEST_FORWARD(pull_slots)
  LORVIK_TEST_FORWARD(memory_in_use)
  LORVIK_TEST_FORWARD(spill_threshold)
  LORVIK_TEST_FORWARD(recv_bandwidth)
  LORVIK_TEST_FORWARD(unspill_bandwidth)
  LORVIK_TEST_FORWARD(spill_bandwidth)
  LORVIK_TEST_FORWARD(worker_objective_aggregate)
  LORVIK_TEST_FORWARD(issue_or_defer_send)
  LORVIK_TEST_FORWARD(drain_outbound)
  LORVIK_TEST_FORWARD(overdue_transfer_leases)
  LORVIK_TEST_FORWARD(expire_transfer_leases)
  LORVIK_TEST_FORWARD(forget_task)
  LORVIK_TEST_FORWARD(process_speculative_release)
  LORVIK_TEST_FORWARD(validate_task)
  LORVIK_TEST_FORWARD(validate_state)
#undef LORVIK_TEST_FORWARD
  // Applies `recs` into a fresh outbox, as a handler with nothing to send yet.
  Outbox transitions(Recommendations recs) const {
    Outbox out;
    s.transitions(std::move(recs), out);
    return out;
  }
  void transitions(Recommendations recs, Outbox& out) const { s.transitions(std::move(recs), out); }
  // Packs `wmsgs` from each list's entry in `starts` on; whole lists without one.
  void split_send_data(WorkerMsgs& wmsgs, const ListStarts& starts = {}) const {
    s.split_send_data(wmsgs, starts);
  }
  // Spelled out where tests pass braced lists.
  Cost worker_objective(const SchedWorkerState& ws, const std::vector<DependencyCost>& deps,
                        int64_t average_output_bytes, int64_t freed_bytes) const {
    return s.worker_objective(ws, deps, average_output_bytes, freed_bytes);
  }
  bool validation_clear(const TaskDepsVisitMaker& make_visit) const { return s.validation_clear(make_visit); }
  void update_active_client_phase(const ClientId& client, std::string_view kind, std::optional<Key> key,
                                  const std::vector<std::pair<std::string, std::string>>& metadata) const {
    s.update_active_client_phase(client, kind, std::move(key), metadata);
  }
};
inline SchedulerStateTestAccess access(SchedulerState& s) { return SchedulerStateTestAccess{s}; }

}  // namespace lorvik::scheduler
