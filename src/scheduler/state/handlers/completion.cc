// Task completion and result delivery: finished reports move tasks to
// Memory, wake their dependents and tell the clients that want them.
#include <algorithm>
#include <utility>

#include "core/logs/log.h"
#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;

size_t count_messages(const Outbox& out, size_t& clients) {
  size_t workers = 0;
  for (const auto& [a, l] : out.workers) workers += l.size();
  clients = 0;
  for (const auto& [c, l] : out.clients) clients += l.size();
  return workers;
}
}  // namespace

Outbox SchedulerState::handle_tasks_finished(const Address& worker_address, std::vector<TaskFinishedSpec> reports) {
  // A caller may pass an address kept in a record this call changes.
  const Address w = worker_address;
  Outbox out;
  if (reports.empty()) return out;
  ScopedSpan span(*hooks_, "scheduler.tasks_finished", reports.size());
  auto& counters = *cells.counters;
  const uint64_t t0 = hooks_->monotonic_ns();
  const uint64_t ts_us = elapsed_us();
  // Every event of the call carries the one stamp, the transitions' and
  // placements' included.
  StampEvents stamp(*this, ts_us);
  const size_t n_reports = reports.size();
  const size_t outer_room = std::exchange(client_list_room_, std::min(n_reports, kClientListRoomMax));
  Recommendations recs = fresh_recommendations();
  SchedWorkerState* reporter = find_worker(w);
  for (TaskFinishedSpec& r : reports) {
    TaskState* ts = find_task(r.key);
    if (!ts || ts->state != S::Processing || !ts->processing_on || ts->processing_on != reporter ||
        reporter->drop_unacked(r.key)) {
      log(LogLevel::Debug, "scheduling", "Ignoring stale TaskFinished for ", r.key.view(), " from ", w.view());
      // The worker ran the task all the same and dropped the inputs its
      // message let it drop. That is true of its memory whatever became of
      // the task; ignoring it would leave the scheduler sending work and
      // requests to copies that are gone.
      for (const Key& rk : r.released_keys) process_speculative_release(rk, w, recs, out.clients, out.workers);
      continue;
    }
    const Key key = ts->key;  // the table's own text: later lookups compare by identity
    counters.tasks_completed.fetch_add(1, std::memory_order_relaxed);
    uint64_t len_ns = 0;
    for (const auto& ss : r.startstops) {
      if (ss.action == StartstopAction::Compute) {
        len_ns = ss.stop_ns > ss.start_ns ? ss.stop_ns - ss.start_ns : 0;
        break;
      }
    }
    const double secs = static_cast<double>(len_ns) / 1e9;
    events.emplace(event::TaskCompleted{key, w, len_ns / 1000, static_cast<uint64_t>(r.nbytes)}, ts_us);
    ++event_log_total;
    if (!r.startstops.empty()) {
      TaskStreamEvent e{key, w, r.thread_id, std::move(r.startstops), false, std::nullopt};
      // The prefix record's name is the key's prefix text.
      if (ts->prefix_id < prefixes.size()) {
        task_stream.record(std::move(e), prefixes[ts->prefix_id].name);
      } else {
        task_stream.record(std::move(e));
      }
    }
    if (ts->prefix_id < prefixes.size()) {
      auto& p = prefixes[ts->prefix_id];
      if (secs > 0) {
        p.duration_average = p.duration_average < 0 ? secs : 0.1 * secs + 0.9 * p.duration_average;
        p.total_duration += secs;
      }
      p.total_nbytes = sat_add_i64(p.total_nbytes, r.nbytes);
    }
    if (ts->group_id && *ts->group_id < groups.size()) {
      auto& g = groups[*ts->group_id];
      if (secs > 0) g.total_duration += secs;
      g.total_nbytes = sat_add_i64(g.total_nbytes, r.nbytes);
    }
    ts->nbytes = r.nbytes;
    transition_into(key, *ts, S::Memory, recs, out.clients, out.workers);
    for (const Key& rk : r.released_keys) process_speculative_release(rk, w, recs, out.clients, out.workers);
  }
  transitions(std::move(recs), out);
  if (!queued.empty()) {
    Recommendations pulled = fresh_recommendations();
    pull_for_worker(w, pull_forced(find_worker(w)), pulled);
    if (!pulled.empty()) transitions(std::move(pulled), out);
  }
  client_list_room_ = outer_room;
  size_t cmsgs = 0;
  size_t wmsgs = count_messages(out, cmsgs);
  counters.messages_sent_to_workers.fetch_add(wmsgs, std::memory_order_relaxed);
  counters.messages_sent_to_clients.fetch_add(cmsgs, std::memory_order_relaxed);
  const uint64_t t1 = hooks_->monotonic_ns();
  counters.task_finished.add(t1 > t0 ? t1 - t0 : 0, n_reports);
  return out;
}

void SchedulerState::processing_to_memory(const Key& key, TaskState& rec, Recommendations& recs, ClientMsgs& cmsgs,
                                          WorkerMsgs& wmsgs) {
  TaskState* ts = &rec;
  SharedKeyList deps = ts->dependencies;
  auto push_to = ts->push_on_complete.take_all();
  SchedWorkerState* const ws = std::exchange(ts->processing_on, nullptr);
  if (ws) ts->who_has.insert(ws);
  const double duration = ts->duration_estimate;
  const int64_t mem = ts->memory_estimate;
  const int64_t nbytes = ts->nbytes;
  const bool had_waiting_on = !ts->waiting_on.empty();
  const bool computed = ts->run_spec.has_value();
  // A task sent ahead of its inputs can finish before they are reported: a
  // copy of an input still being computed here can land from an earlier
  // send. Its result exists, so it waits on nothing any more.
  if (had_waiting_on) ts->waiting_on = KeySet();
  set_task_state(*ts, S::Memory);
  if (ws) {
    ws->processing.erase(link_to(*ts));
    if (had_waiting_on) ws->processing_unrunnable = sat_sub_u64(ws->processing_unrunnable, 1);
    ws->has_what.insert(link_to(*ts));
    ws->occupancy = std::max(ws->occupancy - duration, 0.0);
    total_occupancy = std::max(total_occupancy - duration, 0.0);
    ws->memory_estimate = sub_floor0_i64(ws->memory_estimate, mem);
    ws->nbytes = sat_add_i64(ws->nbytes, nbytes);
    if (computed) {
      ws->bytes_produced = sat_add_i64(ws->bytes_produced, nbytes);
    } else {
      raise_bytes_received(*ws, nbytes);
    }
    refresh_idle(*ws);
    for (const Address& d : push_to) issue_or_defer_send(ws->address, key, nbytes, d, std::nullopt, wmsgs);
  }
  notify_dependents_and_clients(key, recs, cmsgs, wmsgs);
  ts = find_task(key);
  if (deps) {
    const bool linked = ts && ts->dependencies == deps;
    for (size_t i = 0; i < deps->size(); ++i) {
      const Key& k = (*deps)[i];
      TaskState* dt = linked ? dep_record(*ts, i) : find_task(k);
      if (!dt) continue;
      if (ts) dt->waiters.erase(ts);
      if (dt->who_wants.empty() && dt->waiters.empty() && dt->desires_result.empty() &&
          (dt->state == S::Waiting || dt->state == S::Queued || dt->state == S::Processing || dt->state == S::Memory)) {
        recs.set(*dt, S::Released);
      }
    }
  }
  if (ts && ts->who_wants.empty() && ts->desires_result.empty() && ts->waiters.empty()) recs.set(*ts, S::Released);
}

void SchedulerState::notify_dependents_and_clients(const Key& key, Recommendations& recs, ClientMsgs& cmsgs,
                                                   WorkerMsgs& wmsgs) {
  TaskState* ts = find_task(key);
  if (!ts) return;
  for (const ClientId& c : ts->who_wants) client_list(cmsgs, c).push_back(ClientMessage::KeyInMemory{key});
  std::vector<std::pair<Key, SchedWorkerState*>> ahead;
  // Only the dependents' own records change here, never this set.
  for (TaskLink link : ts->dependents) {
    TaskState* dt = link.get();
    const Key& d = dt->key;
    dt->waiting_on.erase(key);
    if (!dt->waiting_on.empty()) continue;
    if (dt->state == S::Processing && dt->processing_on) {
      ahead.emplace_back(d, dt->processing_on);
    } else if (dt->state == S::Waiting) {
      recs.set(*dt, S::Processing);
    }
  }
  for (const auto& [d, ws] : ahead) {
    ws->processing_unrunnable = sat_sub_u64(ws->processing_unrunnable, 1);
    refresh_idle(*ws);
    maybe_speculate_dependent(d, ws->address, wmsgs);
  }
}

KeyList SchedulerState::compute_release_on_complete(const TaskState& tt, const SchedWorkerState& ws) const {
  KeyList out;
  const std::vector<Key>& deps = tt.deps();
  for (size_t i = 0; i < deps.size(); ++i) {
    const TaskState* dt = dep_record(tt, i);
    if (dt && dt->waiters.size() == 1 && dt->waiters.contains(link_to(tt)) && dt->who_wants.empty() &&
        dt->state == S::Memory && dt->who_has.contains(&ws)) {
      // Most inputs of a task that qualifies qualify too: one allocation,
      // and none for a single input, held in place.
      if (out.empty()) out.reserve(deps.size() - i);
      out.push_back(deps[i]);
    }
  }
  return out;
}

Outbox SchedulerState::handle_data_for_client(const Key& key, SerializedValue value, const ClientId& client) {
  size_t size = value.header.size();
  for (const auto& b : value.buffers) size += b.size();
  for (const auto& b : value.zero_copy_buffers) size += b.len;
  log(LogLevel::Info, "client", "Forwarding TaskResult for key ", key.view(), " to client ", client.view(), " (",
             size, " bytes)");
  Outbox out;
  out.clients[client].push_back(ClientMessage::TaskResult{key, std::move(value)});
  if (TaskState* ts = find_task(key)) {
    ts->desires_result.remove(client);
    ts->pending_data_requests.remove(client);
    if (ts->pending_data_requests.empty() && !data_request_keys_.empty()) data_request_keys_.erase(ts->key);
  }
  return out;
}

ClientMsgs SchedulerState::complete_restarts_no_longer_waiting_on(const Address& w) {
  ClientMsgs out;
  if (pending_restarts.empty()) return out;
  for (auto& pr : pending_restarts) pr.workers.erase(w);
  std::vector<PendingRestart> kept;
  for (auto& pr : pending_restarts) {
    if (pr.workers.empty()) {
      out[pr.client].push_back(ClientMessage::RestartComplete{pr.request_id});
    } else {
      kept.push_back(std::move(pr));
    }
  }
  pending_restarts = std::move(kept);
  return out;
}

}  // namespace lorvik::scheduler
