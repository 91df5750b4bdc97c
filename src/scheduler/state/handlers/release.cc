// Taking work back: failures and their spread to waiters, releases of tasks
// nobody needs, forgetting unreferenced tasks, and client releases.
#include <algorithm>
#include <utility>

#include "core/logs/log.h"
#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;

bool releasable(S s) { return s == S::Waiting || s == S::Queued || s == S::Processing || s == S::Memory; }

Bytes to_bytes(const std::optional<SharedBytes>& b) {
  if (!b) return {};
  return Bytes(b->data(), b->data() + b->size());
}
}  // namespace

void SchedulerState::processing_bookkeeping(SchedWorkerState& ws, const TaskState& ts, bool had_waiting_on,
                                            double duration, int64_t memory) {
  ws.processing.erase(link_to(ts));
  if (had_waiting_on) ws.processing_unrunnable = sat_sub_u64(ws.processing_unrunnable, 1);
  ws.occupancy = std::max(ws.occupancy - duration, 0.0);
  total_occupancy = std::max(total_occupancy - duration, 0.0);
  ws.memory_estimate = sub_floor0_i64(ws.memory_estimate, memory);
  refresh_idle(ws);
}

void SchedulerState::processing_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs,
                                         WorkerMsgs& wmsgs) {
  TaskState* ts = find_task(key);
  double duration = ts ? ts->duration_estimate : 0.0;
  int64_t memory = ts ? ts->memory_estimate : 0;
  SchedWorkerState* ws = nullptr;
  bool had_waiting_on = false;
  if (ts) {
    ws = std::exchange(ts->processing_on, nullptr);
    had_waiting_on = !ts->waiting_on.empty();
  }
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  if (!ws) {
    propagate_error(key, recs, cmsgs);
    return;
  }
  processing_bookkeeping(*ws, *ts, had_waiting_on, duration, memory);
  order_cancel(ws->address, key, wmsgs);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::processing_to_released(const Key& key, Recommendations& recs, WorkerMsgs& wmsgs) {
  TaskState* ts = find_task(key);
  if (!ts) return;
  for (TaskLink link : ts->dependents) {
    TaskState* dt = link.get();
    if (dt->state == S::Processing && dt->waiting_on.contains(key)) recs.set(*dt, S::Released);
  }
  const double duration = ts->duration_estimate;
  const int64_t memory = ts->memory_estimate;
  ts->pending_data_requests.take_all();
  SchedWorkerState* const ws = std::exchange(ts->processing_on, nullptr);
  std::vector<Key> waiting = ts->waiting_on.to_vector();
  const bool had_waiting_on = !waiting.empty();
  if (ws) {
    const Address& w = ws->address;
    for (const Key& k : waiting) {
      drop_pending_transfer(k, w, wmsgs);
      if (TaskState* kt = find_task(k)) kt->push_on_complete.remove(w);
    }
    detach_from_dependencies(key, recs);
    set_task_state(key, S::Released);
    processing_bookkeeping(*ws, *ts, had_waiting_on, duration, memory);
    order_cancel(w, key, wmsgs);
  } else {
    detach_from_dependencies(key, recs);
    set_task_state(key, S::Released);
  }
  ts = find_task(key);
  if (!ts->who_wants.empty() || !ts->desires_result.empty() || !ts->waiters.empty()) recs.set(*ts, S::Waiting);
}

void SchedulerState::memory_to_released(const Key& key, TaskState& rec, Recommendations& recs, WorkerMsgs& wmsgs) {
  TaskState* ts = &rec;
  const int64_t nbytes = ts->nbytes;
  // Moved out whole: one holder, the common case, costs no allocation.
  WorkerLinks holders(std::move(ts->who_has));
  set_task_state(*ts, S::Released);
  for (WorkerLink h : holders) {
    h->has_what.erase(link_to(*ts));
    h->nbytes = sub_floor0_i64(h->nbytes, nbytes);
  }
  for (const Address& h : holders) {
    append_event(event::DataFreed{key, h});
    order_free(h, {key}, wmsgs);
  }
  drop_pending_transfers_of(key, wmsgs);
  ts = find_task(key);
  // Only the dependents' own records change here, never this set.
  for (TaskLink link : ts->dependents) {
    TaskState* dt = link.get();
    if (dt->state == S::Waiting) {
      dt->waiting_on.insert(key);
      recs.set(*dt, S::Waiting);
    } else if (dt->state == S::Queued) {
      recs.set(*dt, S::Waiting);
    } else if (dt->state == S::Processing) {
      recs.set(*dt, S::Released);
    }
  }
  ts = find_task(key);
  if (!ts->who_wants.empty() || !ts->desires_result.empty() || !ts->waiters.empty()) {
    recs.set(*ts, S::Waiting);
  } else if (ts->dependents.empty()) {
    forget_task(key, recs, wmsgs);
  }
}

void SchedulerState::memory_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs, WorkerMsgs& wmsgs) {
  TaskState* ts = find_task(key);
  if (!ts) return;
  const int64_t nbytes = ts->nbytes;
  // Moved out whole: one holder, the common case, costs no allocation.
  WorkerLinks holders(std::move(ts->who_has));
  set_task_state(key, S::Erred);
  for (WorkerLink h : holders) {
    h->has_what.erase(link_to(*ts));
    h->nbytes = sub_floor0_i64(h->nbytes, nbytes);
    append_event(event::DataFreed{key, h});
    order_free(h, {key}, wmsgs);
  }
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::erred_to_released(const Key& key, Recommendations& recs, WorkerMsgs& wmsgs) {
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
  TaskState* ts = find_task(key);
  if (!ts) return;
  ts->set_exception(std::nullopt);
  ts->set_traceback(std::nullopt);
  if (ts->unreferenced()) forget_task(key, recs, wmsgs);
}

void SchedulerState::detach_from_dependencies(const Key& key, Recommendations& recs) {
  TaskState* ts = find_task(key);
  if (!ts) return;
  const bool unneeded = ts->state == S::Erred || (ts->who_wants.empty() && ts->waiters.empty());
  ts->waiting_on.clear();
  SharedKeyList deps = ts->dependencies;
  if (!deps) return;
  for (size_t i = 0; i < deps->size(); ++i) {
    TaskState* dt = dep_record(*ts, i);
    if (!dt) continue;
    dt->waiters.erase(ts);
    if (unneeded && dt->who_wants.empty() && dt->waiters.empty() && dt->desires_result.empty() &&
        releasable(dt->state)) {
      recs.set(*dt, S::Released);
    }
  }
}

void SchedulerState::propagate_error(const Key& key, Recommendations& recs, ClientMsgs& cmsgs) {
  TaskState* ts = find_task(key);
  if (!ts) return;
  std::optional<SharedBytes> exception = ts->exception();
  std::optional<SharedBytes> traceback = ts->traceback();
  boost::unordered_flat_set<ClientId, KeyHash> tell(ts->who_wants.begin(), ts->who_wants.end());
  for (const ClientId& c : ts->desires_result.take_all()) tell.insert(c);
  ts->pending_data_requests.take_all();
  for (const ClientId& c : tell) cmsgs[c].push_back(ClientMessage::TaskErred{key, to_bytes(exception)});
  for (TaskLink link : ts->waiters.to_vector()) {
    TaskState* wt = link.get();
    const Key wk = wt->key;
    if (!wt->exception()) wt->set_exception(exception);
    if (!wt->traceback()) wt->set_traceback(traceback);
    append_event(event::DepsErred{wk, key});
    recs.set(*wt, S::Erred);
  }
}

// Forgetting a task can leave its Released dependencies unreferenced, and
// they are forgotten at once, depth first, dependencies in list order. A
// chain of a million released steps must not take a million native frames, so
// the descent keeps its own stack of (dependency list, next index) frames and
// visits tasks in exactly the order a recursive walk would.
void SchedulerState::forget_task(const Key& key, Recommendations& recs, WorkerMsgs& wmsgs) {
  struct Frame {
    SharedKeyList deps;
    size_t next = 0;
  };
  Frame cur{forget_one(key, wmsgs)};
  if (!cur.deps) return;
  // Frames of the tasks above `cur`; allocated only when a descent happens.
  std::vector<Frame> above;
  for (;;) {
    while (cur.next < cur.deps->size()) {
      const Key k = (*cur.deps)[cur.next++];
      TaskState* dt = find_task(k);
      if (!dt || !dt->who_wants.empty() || !dt->dependents.empty()) continue;
      if (dt->state == S::Memory || dt->state == S::Erred) {
        recs.set(*dt, S::Released);
      } else if (dt->state == S::Released) {
        if (SharedKeyList deps = forget_one(k, wmsgs)) {
          // A finished frame needs no return: a plain chain runs in constant space.
          if (cur.next < cur.deps->size()) above.push_back(std::move(cur));
          cur = Frame{std::move(deps)};
        }
      }
    }
    if (above.empty()) return;
    cur = std::move(above.back());
    above.pop_back();
  }
}

SharedKeyList SchedulerState::forget_one(const Key& key, WorkerMsgs& wmsgs) {
  // Most releases come with no pulled task outstanding at all.
  if (!pulled_for.empty()) pulled_for.erase(key);
  auto idx = task_index_.find(key);
  if (idx == task_index_.end()) {
    drop_pending_transfers_of(key, wmsgs);
    return nullptr;
  }
  const uint32_t slot = idx->second;
  // The arena never moves a record, so one reference serves the whole call.
  TaskState& rec = task_slots_[slot];
  {
    TaskState& ts = rec;
    auto forget_count = [&](std::array<uint32_t, 8>& counts) {
      auto& c = counts[static_cast<size_t>(ts.state)];
      if (c > 0) --c;
      ++counts[static_cast<size_t>(S::Forgotten)];
    };
    if (ts.prefix_id < prefixes.size()) forget_count(prefixes[ts.prefix_id].state_counts);
    if (ts.group_id && *ts.group_id < groups.size()) forget_count(groups[*ts.group_id].state_counts);
    const size_t n_deps = ts.deps().size();
    for (size_t i = 0; i < n_deps; ++i) {
      TaskState* dt = dep_record(ts, i);
      if (!dt) continue;
      // A forgotten task is nobody's waiter already; a link left behind
      // would name a record that is about to be reused.
      if (!dt->waiters.empty()) dt->waiters.erase(&ts);
      if (dt->dependents.erase(&ts) && dt->prefix_id != ts.prefix_id && dt->prefix_id < prefixes.size() &&
          ts.prefix_id < prefixes.size()) {
        auto& m = prefixes[dt->prefix_id].dependents;
        auto it = m.find(prefixes[ts.prefix_id].name);
        if (it != m.end()) {
          if (it->second <= 1) {
            m.erase(it);
          } else {
            --it->second;
          }
        }
      }
    }
  }
  drop_pending_transfers_of(key, wmsgs);
  // The memory of sets and shared values goes now; the slot is reused.
  // `key` may be the record's own key, so the index goes before the record.
  // Nothing above changed the index (lookups only), so `idx` still points
  // at this task's entry and spares hashing the key again.
  task_index_.erase(idx);
  // A cache entry left on the emptied slot would still be read, and miss,
  // on every later lookup hashing there.
  TaskState*& cached = task_cache_[rec.key.hash() & (kTaskCacheSize - 1)];
  if (cached == &rec) cached = nullptr;
  if (!data_request_keys_.empty()) data_request_keys_.erase(rec.key);
  if (rec.queue_bits != 0) keep_queued_keys(rec);
  SharedKeyList deps = std::move(rec.dependencies);
  drop_dep_links(rec);
  const uint32_t generation = rec.generation;
  rec = TaskState{};
  rec.generation = generation + 1;
  // The free list never outgrows the arena. Grown by doubling, each step of
  // a million-task release is one large allocation, and glibc merges every
  // small free chunk before serving one: reserving the arena's size at once
  // takes a single step.
  if (free_slots_.size() == free_slots_.capacity()) free_slots_.reserve(task_slots_.size());
  free_slots_.push_back(slot);
  cells.n_tasks->fetch_sub(1, std::memory_order_relaxed);
  if (deps && deps->empty()) return nullptr;
  return deps;
}

Outbox SchedulerState::handle_client_releases_keys(std::vector<Key> keys, const ClientId& client) {
  // The key list's text is built only when the line is wanted: a release can name a million keys.
  if (hooks_->log_enabled(LogLevel::Debug, "scheduling")) {
    log(LogLevel::Debug, "scheduling", "Client ", client.view(), " releases keys: ", debug_key_list(keys));
  }
  Recommendations recs;
  Outbox out;
  auto cit = clients.find(client);
  // A release of a large graph names its keys far apart in memory.
  walk_keys_ahead(
      keys.size(), [&](size_t i) -> const Key& { return keys[i]; },
      [&](size_t i) {
        TaskState* ts = find_task(keys[i]);
        if (!ts) return;
        const Key key = ts->key;
        ts->who_wants.remove(client);
        ts->desires_result.remove(client);
        ts->pending_data_requests.remove(client);
        if (cit != clients.end()) cit->second.wants_what.erase(key);
        if (ts->who_wants.empty() && ts->desires_result.empty() && ts->waiters.empty()) {
          switch (ts->state) {
            case S::Waiting:
            case S::Queued:
            case S::Processing:
            case S::Memory:
            case S::Erred:
              recs.set(*ts, S::Released);
              break;
            case S::Released:
              if (ts->dependents.empty()) forget_task(key, recs, out.workers);
              break;
            default:
              break;
          }
        }
        // Let go of the listed key while its count is in cache: the whole
        // list going at the end would fetch every one of them again.
        keys[i] = Key();
      });
  transitions(std::move(recs), out);
  return out;
}

// A report sent before the worker read one of these orders can reach the
// scheduler after the key was placed or copied there again, and would pass
// for news of the new copy. Until the worker acknowledges the order, its
// reports about the key are stale.
void SchedulerState::order_free(const Address& w, KeyList keys, WorkerMsgs& wmsgs) {
  if (SchedWorkerState* ws = find_worker(w)) {
    for (const Key& k : keys) ws->unacked_drops.note(k);
  }
  worker_list(wmsgs, w, kOrderListRoom).push_back(WorkerMessage::FreeKeys{std::move(keys)});
}

void SchedulerState::order_cancel(const Address& w, const Key& key, WorkerMsgs& wmsgs) {
  if (SchedWorkerState* ws = find_worker(w)) ws->unacked_drops.note(key);
  worker_list(wmsgs, w, kOrderListRoom).push_back(WorkerMessage::CancelCompute{key});
}

void SchedulerState::handle_keys_freed(const KeyList& keys, const Address& w) {
  SchedWorkerState* ws = find_worker(w);
  if (!ws) return;
  for (const Key& k : keys) {
    if (!ws->unacked_drops.acknowledge(k)) {
      log(LogLevel::Debug, "transfers", "KeysFreed for ", k.view(), " from ", w.view(), " without an order");
    }
  }
}

}  // namespace lorvik::scheduler
