// The root-task queue: root-ish tasks wait here until a worker has room, and
// each worker pulls up to its root-ish target.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/types/key.h"
#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;

double fmin_ignoring_nan(double a, double b) { return std::fmin(a, b); }
double fmax_ignoring_nan(double a, double b) { return std::fmax(a, b); }
}  // namespace

bool SchedulerState::is_rootish(const TaskState& ts) const {
  const auto& deps = ts.deps();
  size_t n = deps.size();
  if (n == 0) return true;
  if (n == 1) {
    const TaskState* d = find_task(deps[0]);
    if (d && d->many_dependents) return true;
  }
  return ts.dependents.size() >= 5 * n;
}

double SchedulerState::rootish_multiplier(const TaskState& ts) const {
  const auto& r = settings.rootish;
  if (ts.prefix_id >= prefixes.size()) return fmin_ignoring_nan(r.unknown_multiplier, r.multiplier);
  double d = prefixes[ts.prefix_id].duration_average;
  if (d < 0) return fmin_ignoring_nan(r.unknown_multiplier, r.multiplier);
  if (d == 0) return r.multiplier;
  return fmin_ignoring_nan(fmax_ignoring_nan(r.target_backlog_secs / d, fmin_ignoring_nan(r.min_multiplier, r.multiplier)),
                           r.multiplier);
}

double SchedulerState::headroom_factor(const SchedWorkerState& ws) const {
  if (!ws.memory_limit || *ws.memory_limit == 0) return 1.0;
  double budget = std::max(settings.rootish.gate_fraction * static_cast<double>(*ws.memory_limit), 1.0);
  return std::max(1.0 - static_cast<double>(memory_in_use(ws)) / budget, 0.0);
}

uint64_t SchedulerState::pull_slots(const SchedWorkerState& ws, double m, bool paused_cluster) const {
  double x = (ws.memory_limit && *ws.memory_limit != 0)
                 ? m * static_cast<double>(ws.nthreads) * headroom_factor(ws)
                 : fmin_ignoring_nan(m, 2.0) * static_cast<double>(ws.nthreads);
  uint64_t target = ceil_to_u64(x);
  uint64_t size = ws.processing.size();
  uint64_t runnable = sat_sub_u64(size, ws.processing_unrunnable);
  if (size <= ws.processing_unrunnable && (paused_cluster || !ws.metrics.paused)) target = std::max<uint64_t>(target, 1);
  return sat_sub_u64(target, runnable);
}

bool SchedulerState::pull_forced(const SchedWorkerState* ws) const {
  return ws && ws->metrics.paused && ws->processing.empty() && cluster_paused();
}

bool SchedulerState::cluster_paused() const {
  for (const auto& w : workers_) {
    if (!w->processing.empty() || !w->metrics.paused) return false;
  }
  return true;
}

bool QueueMembers::insert(const Key& key, Hint& hint) {
  if (!strays_.empty() && strays_.contains(key)) return false;
  TaskState* ts = hinted(key, hint);
  if (!ts) ts = record(key);
  if (!mine(ts)) {
    if (!strays_.insert(key).second) return false;
    ++count_;
    return true;
  }
  if ((ts->queue_bits & bit()) != 0) return false;
  ts->queue_bits |= bit();
  ++count_;
  hint = ts;
  return true;
}

size_t QueueMembers::erase(const Key& key) { return take_record(key, record(key)) ? 1 : 0; }

bool QueueMembers::take_record(const Key& key, TaskState* ts) {
  if (mine(ts) && (ts->queue_bits & bit()) != 0) {
    ts->queue_bits &= static_cast<uint8_t>(~bit());
    --count_;
    return true;
  }
  if (!strays_.empty() && strays_.erase(key) != 0) {
    --count_;
    return true;
  }
  return false;
}

void QueueMembers::keep_key_of(TaskState& ts) {
  if (!mine(&ts) || (ts.queue_bits & bit()) == 0) return;
  ts.queue_bits &= static_cast<uint8_t>(~bit());
  strays_.insert(ts.key);
}

TaskState* QueueMembers::record(const Key& key) const { return owner_ ? owner_->find_task(key) : nullptr; }

void SchedulerState::keep_queued_keys(TaskState& ts) {
  queued.members_mut().keep_key_of(ts);
  if (auto it = queued_by_prefix.find(ts.prefix_id); it != queued_by_prefix.end()) it->second.members_mut().keep_key_of(ts);
}

void SchedulerState::push_queued(const Key& key, Priority priority) {
  if (queued.contains(key)) return;
  queued.push(key, priority);
  if (const TaskState* ts = find_task(key)) {
    auto it = queued_by_prefix.find(ts->prefix_id);
    if (it == queued_by_prefix.end()) it = queued_by_prefix.emplace(ts->prefix_id, make_queue(ts->prefix_id)).first;
    it->second.push(key, priority);
  }
}

void SchedulerState::push_queued(TaskState& ts, Priority priority) {
  const Key& key = ts.key;
  if (queued.members().holds(key, &ts)) return;
  queued.push(key, priority, &ts);
  auto it = queued_by_prefix.find(ts.prefix_id);
  if (it == queued_by_prefix.end()) it = queued_by_prefix.emplace(ts.prefix_id, make_queue(ts.prefix_id)).first;
  it->second.push(key, priority, &ts);
}

void SchedulerState::discard_queued(const Key& key) {
  const TaskState* ts = find_task(key);
  // A task pulled from the queue comes here again as it starts: its record
  // says it is in neither queue, and with no stray keys about nothing else
  // can hold it, so there is nothing to withdraw or tidy.
  if (ts && ts->queue_bits == 0 && queued.members().strays().empty()) {
    auto it = queued_by_prefix.find(ts->prefix_id);
    if (it == queued_by_prefix.end()) return;
    if (it->second.members().strays().empty()) {
      if (it->second.empty()) queued_by_prefix.erase(it);
      return;
    }
  }
  queued.discard(key);
  // Tasks mostly leave in priority order, so their stale entries sit on top
  // of the heap: dropping them now is cheaper than sorting them out in
  // compact_queued once they have piled up.
  queued.peek();
  std::optional<uint32_t> prefix;
  // The discard looks records up but forgets none, so `ts` still holds.
  if (ts) {
    prefix = ts->prefix_id;
  } else {
    auto it = prefix_index.find(key_split(key.view()));
    if (it != prefix_index.end()) prefix = it->second;
  }
  if (prefix) {
    auto it = queued_by_prefix.find(*prefix);
    if (it != queued_by_prefix.end()) {
      it->second.discard(key);
      if (it->second.empty()) queued_by_prefix.erase(it);
    }
  }
  compact_queued();
}

void SchedulerState::discard_queued_in(TaskState& ts) {
  // The record in hand tells both queues the task is out: no key lookup.
  const Key& key = ts.key;
  queued.discard(key, &ts);
  queued.peek();  // as in discard_queued
  auto it = queued_by_prefix.find(ts.prefix_id);
  if (it != queued_by_prefix.end()) {
    it->second.discard(key, &ts);
    if (it->second.empty()) queued_by_prefix.erase(it);
  }
  compact_queued();
}

void SchedulerState::compact_queued() {
  // The root queue is only ever withdrawn from, never popped, so stale heap
  // entries below the top would pile up for ever; rebuild once they outnumber
  // the live ones. Rebuild too once the queue holds under half of its largest
  // size since the last rebuild, so that a drained queue gives its memory back.
  size_t live = queued.len();
  size_t entries = queued.heap_entries();
  queued_high_ = std::max(queued_high_, entries);
  if (queued_high_ < 64 || (entries - live <= live && live * 2 >= queued_high_)) return;
  queued_high_ = live;
  // Tasks mostly leave in priority order, and then the heap is spent only
  // at its front: moving every live entry into a new queue would be a pop
  // and a push per queued task for the memory that dropping the front frees.
  if (queued.trim_if_clean()) return;
  QueueSet fresh = make_queue(std::nullopt);
  std::vector<std::pair<Key, Priority>> items;
  items.reserve(live);
  while (auto top = queued.pop()) items.push_back(std::move(*top));
  for (auto& [k, p] : items) fresh.push(std::move(k), p);
  queued = std::move(fresh);
}

void SchedulerState::pull_for_worker(const Address& w, bool paused_cluster, Recommendations& recs) {
  const SchedWorkerState* ws = find_worker(w);
  if (!ws) return;
  const uint64_t limit = std::max<uint64_t>(ws->nthreads, 1);
  uint64_t taken = 0;
  // Scratch kept across calls: emptied here, so their tables are reused.
  boost::unordered_flat_set<uint32_t>& skip = pull_skip_;
  boost::unordered_flat_map<uint32_t, uint64_t>& per_prefix = pull_per_prefix_;
  if (!skip.empty()) skip.clear();
  if (!per_prefix.empty()) per_prefix.clear();
  std::vector<uint32_t>& ids = pull_ids_;
  std::vector<uint32_t>& empty_ids = pull_empty_ids_;
  do {
    ids.clear();
    for (const auto& [id, hs] : queued_by_prefix) {
      if (!skip.contains(id)) ids.push_back(id);
    }
    TaskState* best = nullptr;
    Priority best_prio;
    Priority best_queued_prio;  // the priority its queue entries carry
    empty_ids.clear();
    for (uint32_t id : ids) {
      auto it = queued_by_prefix.find(id);
      if (it == queued_by_prefix.end()) continue;
      const auto* top = it->second.peek();
      if (!top) {
        empty_ids.push_back(id);
        continue;
      }
      // The head's push found its record; that spares a lookup per queue.
      TaskState* ts = QueueMembers::hinted(top->item, top->hint);
      if (!ts) ts = find_task(top->item);
      if (!ts || ts->state != S::Queued) {
        Key head = top->item;
        discard_queued(head);
        continue;
      }
      Priority p = ts->priority.value_or(Priority{});
      if (!best || p < best_prio) {
        best = ts;
        best_prio = p;
        best_queued_prio = top->key;
      }
    }
    for (uint32_t id : empty_ids) queued_by_prefix.erase(id);
    if (!best) return;
    // Queue changes below never forget a task, so `best` stays valid.
    const Key& key = best->key;
    if (recs.contains(key)) {
      discard_queued_in(*best);
      continue;
    }
    if (!is_rootish(*best)) {
      discard_queued_in(*best);
      recs.set(*best, S::Processing);
      ++taken;
      continue;
    }
    uint64_t slots = pull_slots(*ws, rootish_multiplier(*best), paused_cluster);
    uint64_t& c = per_prefix[best->prefix_id];
    if (c < slots) {
      ++c;
      discard_queued_in(*best);
      pulled_for[key] = w;
      recs.set(*best, S::Processing);
      ++taken;
    } else {
      skip.insert(best->prefix_id);
      // Withdrawing the task and queueing it again at the priority it is
      // already queued with would leave it where it stands; only a priority
      // changed since it was queued moves it.
      if (best_queued_prio != best_prio) {
        Key requeue = key;
        discard_queued(requeue);
        push_queued(requeue, best_prio);
      }
    }
  } while (taken < limit);
}

void SchedulerState::maybe_release_queued(Recommendations& recs) {
  if (queued.empty()) return;
  bool paused = cluster_paused();
  std::vector<Address> addrs;
  addrs.reserve(workers_.size());
  for (const auto& w : workers_) addrs.push_back(w->address);
  for (const Address& a : addrs) {
    if (queued.empty()) return;
    pull_for_worker(a, paused, recs);
  }
}

}  // namespace lorvik::scheduler
