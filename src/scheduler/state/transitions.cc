// The transition engine: recommendations applied in ascending task priority,
// pass after pass, through the (from, to) dispatch table. Only
// set_task_state changes a task's state byte.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;

using Entry = PassEntry;

// By priority; equal priorities keep the order of their first recommendation
// (the pass is built in list order, so its place decides).
void sort_entries(std::vector<Entry>& v) {
  auto less = [](const Entry& a, const Entry& b) { return a.prio < b.prio || (a.prio == b.prio && a.at < b.at); };
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      Entry e = std::move(v[i]);
      size_t j = i;
      while (j > 0 && less(e, v[j - 1])) {
        v[j] = std::move(v[j - 1]);
        --j;
      }
      v[j] = std::move(e);
    }
  } else if (!std::is_sorted(v.begin(), v.end(), less)) {
    // One submission without priorities ties throughout and is in order already.
    std::sort(v.begin(), v.end(), less);
  }
}

// How far ahead of the entry being applied its successors are fetched.
constexpr size_t kApplyAhead = 4;
// The record an entry found and the shared bytes of its key (whose count and
// slot hint the transition reads first).
void fetch_entry(const Entry& e) {
  e.key->prefetch_storage_hint();
  if (e.found) {
    __builtin_prefetch(e.found);
    __builtin_prefetch(reinterpret_cast<const char*>(e.found) + 64);
  }
}

// Times a handler call into `pair` only when detailed metrics are on.
template <class F>
void timed(Hooks& hooks, bool on, metrics::Timer& pair, F&& f) {
  if (!on) {
    f();
    return;
  }
  uint64_t t0 = hooks.monotonic_ns();
  f();
  uint64_t t1 = hooks.monotonic_ns();
  pair.add(t1 > t0 ? t1 - t0 : 0, 1);
}

// Whether two entries of a pass are one key: a record belongs to one key, so
// the records decide where there are any.
bool same_key(const Entry& a, const Entry& b) { return a.found || b.found ? a.found == b.found : *a.key == *b.key; }

// The first entries of the keys of a long run of equal priority, by their
// places in the pass; hashed by record, or by key where there is none, so
// no key's bytes are read again.
struct FirstHash {
  const std::vector<Entry>* pass;
  size_t operator()(uint32_t i) const noexcept {
    const Entry& e = (*pass)[i];
    return e.found ? std::hash<const void*>{}(e.found) : e.key->hash();
  }
};
struct FirstEq {
  const std::vector<Entry>* pass;
  bool operator()(uint32_t a, uint32_t b) const noexcept { return same_key((*pass)[a], (*pass)[b]); }
};
using FirstEntries = boost::unordered_flat_set<uint32_t, FirstHash, FirstEq>;

// Marks the records of a long run of equal priority, in order, until an
// entry has none or finds its record marked already: true when the run names
// each key once. Every record it marked stays marked for the apply loop.
bool mark_run(std::vector<Entry>& pass, size_t begin, size_t end) {
  constexpr size_t kAhead = 8;
  auto fetch = [&](size_t i) {
    if (pass[i].found) __builtin_prefetch(pass[i].found, 1);
  };
  for (size_t i = begin; i < std::min(end, begin + kAhead); ++i) fetch(i);
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) fetch(i + kAhead);
    TaskState* ts = pass[i].found;
    if (!ts || ts->in_pass) return false;
    ts->in_pass = true;
  }
  return true;
}

// On a sorted pass: the repeats of a key (all of one priority, so in one run)
// become its first entry with the latest target. True when a long run had its
// records marked; the apply loop clears them.
bool merge_repeats(std::vector<Entry>& pass, FirstEntries& firsts) {
  constexpr size_t kScan = 16;
  const size_t n = pass.size();
  size_t out = 0;
  bool marked = false;
  // Entries move down only once a key has repeated; most passes repeat none.
  auto keep = [&](size_t i) {
    if (out != i) pass[out] = pass[i];
    ++out;
  };
  for (size_t begin = 0; begin < n;) {
    size_t end = begin + 1;
    while (end < n && pass[end].prio == pass[begin].prio) ++end;
    const size_t run = out;
    if (end - begin <= kScan) {
      for (size_t i = begin; i < end; ++i) {
        size_t j = run;
        while (j < out && !same_key(pass[j], pass[i])) ++j;
        if (j < out) {
          pass[j].target = pass[i].target;
        } else {
          keep(i);
        }
      }
    } else {
      marked = true;
      if (mark_run(pass, begin, end)) {
        // A large submission's passes tie throughout and name each task
        // once: no set of a million entries to learn that.
        for (size_t i = begin; i < end; ++i) keep(i);
        begin = end;
        continue;
      }
      firsts.clear();
      firsts.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) {
        // Placed where it would stay, then looked up: out <= i, so nothing
        // still to be read is overwritten.
        if (out != i) pass[out] = pass[i];
        auto [first, fresh] = firsts.insert(static_cast<uint32_t>(out));
        if (fresh) {
          ++out;
        } else {
          pass[*first].target = pass[out].target;
        }
      }
    }
    begin = end;
  }
  pass.resize(out);
  return marked;
}
}  // namespace

bool Recommendations::contains(const Key& key) const {
  constexpr size_t kScan = 32;
  if (items_.size() <= kScan && indexed_ == 0) {
    for (const Item& it : items_) {
      const Key* k = key_of(it);
      if (k && *k == key) return true;
    }
    return false;
  }
  for (; indexed_ < items_.size(); ++indexed_) {
    if (const Key* k = key_of(items_[indexed_])) index_.insert(*k);
  }
  return index_.contains(key);
}

std::optional<SchedulerTaskState> Recommendations::target(const Key& key) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    const Key* k = key_of(*it);
    if (k && *k == key) return it->target;
  }
  return std::nullopt;
}

size_t Recommendations::size() const {
  KeyHashSet keys;
  for (const Item& it : items_) {
    if (const Key* k = key_of(it)) keys.insert(*k);
  }
  return keys.size();
}

void Recommendations::swap(Recommendations& o) noexcept {
  items_.swap(o.items_);
  index_.swap(o.index_);
  std::swap(indexed_, o.indexed_);
}

// Lookups of a large pass run behind loads started for the entries ahead.
// An entry that names its record reads only the record's priority: its
// key's shared bytes, far from the record, are left for the apply.
template <class Entry>
void SchedulerState::find_pass_records(std::vector<Entry>& pass) const {
  static const Key kNamed;
  walk_keys_ahead(
      pass.size(),
      [&](size_t i) -> const Key& {
        const Entry& e = pass[i];
        if (!e.found) return *e.key;
        __builtin_prefetch(&e.found->priority);
        return kNamed;
      },
      [&](size_t i) {
        Entry& e = pass[i];
        if (!e.found) {
          e.found = find_task(*e.key);
          if (e.found) e.gen = e.found->generation;
        }
        e.prio = e.found ? effective_priority(e.found->priority) : Priority::absent();
      });
}

void SchedulerState::stamp_progress() {
  if (!progress) return;
  progress = false;
  uint64_t now = hooks_->wall_ns();
  Counters& counters = *cells.counters;
  counters.last_progress_ns.store(now, std::memory_order_relaxed);
  uint64_t expected = 0;
  counters.first_progress_ns.compare_exchange_strong(expected, now, std::memory_order_relaxed);
}

void SchedulerState::transitions(Recommendations recs, Outbox& out) {
  // The caller's messages are left as they are: packing reaches only what
  // this call adds. Taken out of the member so that no call can share it.
  ListStarts starts = std::move(split_starts_);
  starts.clear();
  for (const auto& [addr, list] : out.workers) {
    if (!list.empty()) starts.emplace_back(addr, list.size());
  }
  if (!recs.empty()) {
    std::lock_guard<std::mutex> lock(*cells.last_active_mu);
    *cells.last_active = hooks_->monotonic_ns();
  }
  uint64_t start = hooks_->monotonic_ns();
  uint64_t applied = 0;
  std::vector<Entry> pass = std::move(spare_pass_);
  // The pass being applied; what it recommends goes into `recs` for the next.
  Recommendations current = fresh_recommendations();
  FirstEntries firsts(0, FirstHash{&pass}, FirstEq{&pass});
  while (!recs.empty()) {
    current.swap(recs);
    current.forget_index();
    auto& items = current.items_;
    pass.clear();
    pass.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const auto at = static_cast<uint32_t>(i);
      const auto& it = items[i];
      if (!it.rec) {
        pass.push_back(Entry{Priority::absent(), &it.key, nullptr, at, 0, it.target});
      } else if (it.rec->generation == it.gen) {
        pass.push_back(Entry{Priority::absent(), &it.rec->key, it.rec, at, it.gen, it.target});
      }
      // A record left by its task since: no task of that key exists (none
      // is made while recommendations are pending), so there is nothing to
      // apply.
    }
    find_pass_records(pass);
    sort_entries(pass);
    const bool marked = merge_repeats(pass, firsts);
    const size_t n = pass.size();
    for (size_t i = 0; i < n; ++i) {
      // Priority order scatters a large pass over the list and the records:
      // the entries a few places on are fetched while this one runs.
      if (i + kApplyAhead < n) fetch_entry(pass[i + kApplyAhead]);
      if (i + 2 * kApplyAhead < n) __builtin_prefetch(pass[i + 2 * kApplyAhead].key);
      const Entry& e = pass[i];
      ++applied;
      // A key without a task then has none now: tasks are only made outside
      // a transitions call.
      if (!e.found) continue;
      // Records never move or go away; one forgotten since was reset, and
      // one holding another task by now was found by no entry of this pass,
      // so clearing its mark is right either way.
      if (marked) e.found->in_pass = false;
      // An earlier entry may have forgotten the task (and its slot gone to
      // another).
      if (e.found->generation != e.gen) continue;
      // A large pass has pushed its first records out of the lookup cache.
      remember_task(e.found->key, e.found);
      // An item naming the record hands over the record's own key: a
      // handler forgets its task only as its last step (forget_one allows
      // for its key being the record's), and a step via Released holds a
      // copy.
      Key& listed = items[e.at].key;
      transition_into(items[e.at].rec ? e.found->key : listed, *e.found, e.target, recs, out.clients, out.workers);
      // Let go of the key while its count is still in cache; left for the
      // pass's end, a million of them would each wait on memory again.
      if (!items[e.at].rec) listed = Key();
    }
    items.clear();
  }
  keep_spare(current);
  keep_spare(recs);
  if (pass.capacity() <= kSpareRecsMax) {
    pass.clear();
    spare_pass_ = std::move(pass);
  }
  if (applied > 0) {
    uint64_t end = hooks_->monotonic_ns();
    cells.counters->transitions.add(end > start ? end - start : 0, applied);
  }
  stamp_progress();
  if (cells.validate->load(std::memory_order_relaxed) || process_validation()) validate_state();
  split_send_data(out.workers, starts);
  starts.clear();
  split_starts_ = std::move(starts);
}

void SchedulerState::transition_into(const Key& key, S target, Recommendations& recs, ClientMsgs& cmsgs,
                                     WorkerMsgs& wmsgs) {
  if (TaskState* ts = find_task(key)) transition_into(key, *ts, target, recs, cmsgs, wmsgs);
}

void SchedulerState::transition_into(const Key& key, TaskState& rec, S target, Recommendations& recs,
                                     ClientMsgs& cmsgs, WorkerMsgs& wmsgs) {
  TaskState* ts = &rec;
  const uint32_t generation = ts->generation;
  S from = ts->state;
  if (from == target) return;
  log(transition_log_, key.view(), ": ", to_string(from), " \u2192 ", to_string(target));
  auto& counters = *cells.counters;
  bool detailed = settings.detailed_metrics;
  bool forget_check = false;
  switch (from) {
    case S::Released:
      if (target == S::Waiting) {
        timed(*hooks_, detailed, counters.released_waiting, [&] { released_to_waiting(key, *ts, recs); });
      } else if (target == S::Processing) {
        released_to_waiting(key, *ts, recs);
      } else if (target == S::Erred) {
        released_to_erred(key, recs, cmsgs);
      } else {
        log(LogLevel::Error, transition_log_.target, "no transition path Released \u2192 ", to_string(target),
            " for ", key.view());
      }
      break;
    case S::Waiting:
      if (target == S::Released) {
        detach_from_dependencies(key, recs);
        set_task_state(key, S::Released);
        rewait_if_needed(key, recs);
        forget_check = true;
      } else if (target == S::Processing) {
        timed(*hooks_, detailed, counters.waiting_processing, [&] { waiting_to_processing(key, *ts, recs, wmsgs); });
        progress = true;
      } else if (target == S::Memory) {
        waiting_to_memory(key, recs, cmsgs, wmsgs);
      } else if (target == S::Erred) {
        waiting_to_erred(key, recs, cmsgs);
      } else {
        goto via_released;
      }
      break;
    case S::Queued:
      if (target == S::Released) {
        queued_to_released(key, recs);
        forget_check = true;
      } else if (target == S::Processing) {
        discard_queued(key);
        waiting_to_processing(key, *ts, recs, wmsgs);
        progress = true;
      } else if (target == S::Erred) {
        queued_to_erred(key, recs, cmsgs);
      } else {
        goto via_released;
      }
      break;
    case S::NoWorker:
    case S::Forgotten:
      if (target == S::Released) {
        set_task_state(key, S::Released);
        forget_check = true;
      } else {
        goto via_released;
      }
      break;
    case S::Processing:
      if (target == S::Released) {
        processing_to_released(key, recs, wmsgs);
        forget_check = true;
      } else if (target == S::Memory) {
        timed(*hooks_, detailed, counters.processing_memory, [&] { processing_to_memory(key, *ts, recs, cmsgs, wmsgs); });
        progress = true;
      } else if (target == S::Erred) {
        processing_to_erred(key, recs, cmsgs, wmsgs);
      } else {
        goto via_released;
      }
      break;
    case S::Memory:
      if (target == S::Released) {
        memory_to_released(key, *ts, recs, wmsgs);
        forget_check = true;
      } else if (target == S::Erred) {
        memory_to_erred(key, recs, cmsgs, wmsgs);
      } else {
        goto via_released;
      }
      break;
    case S::Erred:
      if (target == S::Released) {
        erred_to_released(key, recs, wmsgs);
        forget_check = true;
      } else {
        goto via_released;
      }
      break;
  }
  // The record still holds the task unless the handler forgot it (no task
  // is made meanwhile, so the key cannot have another record).
  if (forget_check && ts->generation == generation && ts->state == S::Released && ts->unreferenced()) {
    forget_task(key, recs, wmsgs);
  }
  return;

via_released: {
  // `key` may be the record's own, which goes if the first step forgets the task.
  const Key stable = key;
  transition_into(stable, S::Released, recs, cmsgs, wmsgs);
  transition_into(stable, target, recs, cmsgs, wmsgs);
}
}

void SchedulerState::set_task_state(const Key& key, S state) {
  if (TaskState* ts = find_task(key)) set_task_state(*ts, state);
}

void SchedulerState::set_task_state(TaskState& rec, S state) {
  TaskState* ts = &rec;
  if (ts->state == state) return;
  S old = ts->state;
  auto move_counts = [&](std::array<uint32_t, 8>& counts, int64_t& memory_bytes) {
    auto& o = counts[static_cast<size_t>(old)];
    if (o > 0) --o;
    ++counts[static_cast<size_t>(state)];
    if (old == S::Memory) memory_bytes = sat_sub_i64(memory_bytes, ts->nbytes);
    if (state == S::Memory) memory_bytes = sat_add_i64(memory_bytes, ts->nbytes);
  };
  if (ts->prefix_id < prefixes.size()) {
    auto& p = prefixes[ts->prefix_id];
    move_counts(p.state_counts, p.memory_bytes);
  }
  if (ts->group_id && *ts->group_id < groups.size()) {
    auto& g = groups[*ts->group_id];
    move_counts(g.state_counts, g.memory_bytes);
  }
  ts->state = state;
  append_event(event::Transition{ts->key, old, state});
}

void SchedulerState::released_to_waiting(const Key& key, TaskState& rec, Recommendations& recs) {
  TaskState* ts = &rec;
  if (!ts->run_spec) {
    // Scattered data has nothing to run: once its value is gone it cannot
    // come back, so it errs and whatever still needs it hears why instead of
    // waiting forever.
    if (!ts->exception()) fail_lost_scattered(*ts, "after worker receipt");
    recs.set(*ts, S::Erred);
    return;
  }
  SharedKeyList deps = ts->dependencies;  // shared: the list outlives changes to the task
  const std::vector<Key>& dl = ts->deps();
  // Nothing here forgets a task, so the input records found once serve
  // every pass below.
  std::vector<TaskState*>& inputs = input_scratch_;
  inputs.clear();
  KeySet waiting;
  for (size_t i = 0; i < dl.size(); ++i) {
    const Key& d = dl[i];
    TaskState* dt = dep_record(*ts, i);
    inputs.push_back(dt);
    if (dt) {
      if (dt->state != S::Memory) waiting.insert(d);
    } else {
      log(LogLevel::Warn, "lorvik_core::scheduler::handlers::released", "Dependency ", d.view(),
                 " not found in task map for task ", key.view());
      waiting.insert(d);
    }
  }
  set_task_state(*ts, S::Waiting);
  bool nothing_missing = waiting.empty();
  ts->waiting_on = std::move(waiting);
  for (TaskState* dt : inputs) {
    if (dt) dt->waiters.insert(ts);
  }
  for (size_t i = 0; i < dl.size(); ++i) {
    TaskState* dt = inputs[i];
    if (dt && dt->state == S::Erred) {
      if (!ts->exception()) {
        ts->set_exception(dt->exception());
        ts->set_traceback(dt->traceback());
      }
      append_event(event::DepsErred{key, dl[i]});
      recs.set(*ts, S::Erred);
      return;
    }
  }
  for (size_t i = 0; i < dl.size(); ++i) {
    TaskState* dt = inputs[i];
    if (dt && dt->state == S::Released) recs.set(*dt, S::Waiting);
  }
  if (nothing_missing) recs.set(*ts, S::Processing);
}

void SchedulerState::released_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs) {
  set_task_state(key, S::Erred);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::waiting_to_memory(const Key& key, Recommendations& recs, ClientMsgs& cmsgs, WorkerMsgs& wmsgs) {
  set_task_state(key, S::Memory);
  notify_dependents_and_clients(key, recs, cmsgs, wmsgs);
}

void SchedulerState::waiting_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs) {
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::queued_to_released(const Key& key, Recommendations& recs) {
  discard_queued(key);
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
  rewait_if_needed(key, recs);
}

// A release recommended earlier in a batch can be applied after a later step
// gave the task a new waiter or client (a task submitted again waits on it):
// it goes back to waiting rather than leave them waiting on a released task.
void SchedulerState::rewait_if_needed(const Key& key, Recommendations& recs) {
  TaskState* ts = find_task(key);
  if (ts && (!ts->who_wants.empty() || !ts->desires_result.empty() || !ts->waiters.empty())) recs.set(*ts, S::Waiting);
}

void SchedulerState::queued_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs) {
  discard_queued(key);
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  propagate_error(key, recs, cmsgs);
}

// Packs each run of consecutive SendData to one destination into batches
// bounded by the key and byte caps.
int64_t SchedulerState::send_size(const Key& k, const Address& to) const {
  int64_t size = 0;
  auto it = pending_transfers.find(transfer_ref(k, to));
  if (it != pending_transfers.end()) {
    size = it->second.nbytes;
  } else if (const TaskState* ts = find_task(k)) {
    size = ts->nbytes;
  }
  return size < 0 ? 0 : size;
}

bool SchedulerState::send_runs_packed(const std::vector<WorkerMessage>& list, size_t from) const {
  const uint64_t max_keys = settings.senddata_max_keys;
  const int64_t max_bytes = settings.senddata_max_bytes;
  // Packing leaves a run alone when it would cut the run exactly where its
  // messages already end: an empty message would be dropped, one that
  // overflows a cap split, and one that fits after its predecessor joined.
  const Address* run_to = nullptr;
  uint64_t batch_keys = 0;
  int64_t batch_bytes = 0;
  for (size_t i = from; i < list.size(); ++i) {
    const auto* sd = std::get_if<WorkerMessage::SendData>(&list[i]);
    if (!sd) {
      run_to = nullptr;
      continue;
    }
    if (sd->keys.empty()) return false;
    const bool same_run = run_to && *run_to == sd->to_worker;
    for (size_t j = 0; j < sd->keys.size(); ++j) {
      const int64_t size = send_size(sd->keys[j], sd->to_worker);
      const bool cut =
          (j > 0 || same_run) && (batch_keys >= max_keys || sat_add_i64(batch_bytes, size) > max_bytes);
      // A cut inside a message splits it; none at a message's start joins it
      // to the one before.
      if (j > 0 ? cut : (same_run && !cut)) return false;
      if (j == 0) {
        batch_keys = 0;
        batch_bytes = 0;
      }
      ++batch_keys;
      batch_bytes = sat_add_i64(batch_bytes, size);
    }
    run_to = &sd->to_worker;
  }
  return true;
}

void SchedulerState::split_send_data(WorkerMsgs& wmsgs, const ListStarts& starts) const {
  const uint64_t max_keys = settings.senddata_max_keys;
  const int64_t max_bytes = settings.senddata_max_bytes;
  for (auto& [addr, list] : wmsgs) {
    size_t from = 0;
    for (const auto& [a, n] : starts) {
      if (a == addr) {
        from = n;
        break;
      }
    }
    bool any = false;
    for (size_t i = from; i < list.size(); ++i) {
      if (std::holds_alternative<WorkerMessage::SendData>(list[i])) {
        any = true;
        break;
      }
    }
    // Most batches send one key at a time to each destination: nothing to
    // pack, and no list to build again.
    if (!any || send_runs_packed(list, from)) continue;
    std::vector<WorkerMessage> rebuilt;
    rebuilt.reserve(list.size() - from);
    size_t i = from;
    while (i < list.size()) {
      auto* sd = std::get_if<WorkerMessage::SendData>(&list[i]);
      if (!sd) {
        rebuilt.push_back(std::move(list[i]));
        ++i;
        continue;
      }
      Address to = sd->to_worker;
      KeyList batch;
      int64_t batch_bytes = 0;
      auto emit = [&] {
        if (!batch.empty()) rebuilt.push_back(WorkerMessage::SendData{std::move(batch), to});
        batch = {};
        batch_bytes = 0;
      };
      while (i < list.size()) {
        auto* cur = std::get_if<WorkerMessage::SendData>(&list[i]);
        if (!cur || cur->to_worker != to) break;
        for (Key& k : cur->keys) {
          const int64_t size = send_size(k, to);
          if (!batch.empty() && (batch.size() >= max_keys || sat_add_i64(batch_bytes, size) > max_bytes)) emit();
          batch.push_back(std::move(k));
          batch_bytes = sat_add_i64(batch_bytes, size);
        }
        ++i;
      }
      emit();
    }
    if (from == 0) {
      list = std::move(rebuilt);
    } else {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
      for (auto& m : rebuilt) list.push_back(std::move(m));
    }
  }
}

}  // namespace lorvik::scheduler
