// State validation: the full consistency check of the scheduler state,
// reporting the first broken invariant with its fixed text.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "core/types/key.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;

template <class Set>
std::string set_text(const Set& s) {
  std::string out = "{";
  bool first = true;
  for (const auto& v : s) {
    if (!first) out += ", ";
    append_debug_str(out, std::string_view(v));
    first = false;
  }
  out += '}';
  return out;
}

template <class Map>
std::string map_text(const Map& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    append_debug_str(out, std::string_view(k));
    out += ": ";
    append_debug_str(out, std::string_view(v));
    first = false;
  }
  out += '}';
  return out;
}

// A task's processing_on as an optional address reads.
std::string opt_addr(const SchedWorkerState* ws) {
  if (!ws) return "None";
  return "Some(" + debug_str(ws->address.view()) + ")";
}

// The record a link names when it is a live task of `s`; null for a link
// left to a record that is not (only a state broken from outside has one).
const TaskState* live_link(const SchedulerState& s, TaskLink link) {
  const TaskState* t = s.task(link->key);
  return t == link.get() ? t : nullptr;
}

// Whether `keys` holds `k`. The keys of waiting sets and dependency lists
// are nearly always the very key objects of their tasks: a first pass over a
// short one comparing storage settles those without reading key bytes, and
// only a key not found that way is compared by text.
constexpr size_t kStoragePass = 16;
template <class Keys>
bool holds_key(const Keys& keys, const Key& k) {
  if (keys.size() <= kStoragePass) {
    for (const Key& m : keys) {
      if (m.same_storage(k)) return true;
    }
  }
  if constexpr (requires { keys.contains(k); }) {
    return keys.contains(k);
  } else {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  }
}

// Whether `q` holds the task of `ts`, a record of the task table as the walk
// in storage order hands them out: its membership bit answers without finding
// the record again by its key.
bool walked_in_queue(const QueueSet& q, const TaskState& ts) { return q.members().holds(ts.key, &ts); }

ValidationError err(std::string_view message, const Key& key, std::vector<std::string> details = {}) {
  return ValidationError{std::string(message), key, std::move(details)};
}
ValidationError err_nokey(std::string_view message, std::vector<std::string> details) {
  return ValidationError{std::string(message), std::nullopt, std::move(details)};
}

// The client in desires_result without a pending request, if any.
std::optional<ValidationError> check_desires(const TaskState& ts, std::string_view message) {
  for (const ClientId& c : ts.desires_result) {
    if (!ts.pending_data_requests.contains(c)) {
      return err(message, ts.key,
                 {str_cat("client ", c.view(), " in desires_result but not in pending_data_requests"),
                  str_cat("desires_result: ", set_text(ts.desires_result)),
                  str_cat("pending_data_requests: ", map_text(ts.pending_data_requests))});
    }
  }
  return std::nullopt;
}
}  // namespace

namespace {
// The per-task checks. Without the dependent side, the checks that look up a
// task's dependents (the dependent link, and a Memory task still awaited by a
// dependent) are left to the caller, which settles them from the dependency
// side of the same links.
// `on_dependency` sees each dependency that has a task, once its link back
// to this task is confirmed.
struct NoVisit {
  void operator()(const Key&, const TaskState&) const {}
};
// `recs[i]` is the record of the task's i-th dependency, or null when it has
// none, so each link is looked up once by whoever walks.
// `look` finds tasks and workers (`task`, `worker`), as the state's own
// lookups or, for a walk split over threads, without filling their caches.
template <bool kDependentSide, class Look, class Visit = NoVisit>
std::optional<ValidationError> task_checks(const SchedulerState& s, const Look& look, const Key& key,
                                           const TaskState& ts, const TaskState* const* recs,
                                           Visit&& on_dependency = {}) {
  // The state's name is only wanted in a message, so it is named there.
  auto nonempty = [&](const auto& set, std::string_view what, std::string_view field) -> std::optional<ValidationError> {
    if (set.empty()) return std::nullopt;
    return err(str_cat(to_string(ts.state), " task has ", what), key, {str_cat(field, ": ", set_text(set))});
  };
  auto po_set = [&]() -> std::optional<ValidationError> {
    if (!ts.processing_on) return std::nullopt;
    return err(str_cat(to_string(ts.state), " task has processing_on"), key,
               {str_cat("processing_on: ", opt_addr(ts.processing_on))});
  };
  const auto& deps = ts.deps();
  switch (ts.state) {
    case S::Released:
      if (auto e = nonempty(ts.waiters, "waiters", "waiters")) return e;
      if (auto e = nonempty(ts.waiting_on, "waiting_on", "waiting_on")) return e;
      if (auto e = nonempty(ts.who_has, "who_has", "who_has")) return e;
      if (auto e = po_set()) return e;
      break;
    case S::Waiting:
      if (auto e = nonempty(ts.who_has, "who_has", "who_has")) return e;
      if (auto e = po_set()) return e;
      for (size_t i = 0; i < deps.size(); ++i) {
        const Key& d = deps[i];
        const TaskState* dt = recs[i];
        if (!dt) continue;
        bool in_wait = holds_key(ts.waiting_on, d);
        if (!dt->who_has.empty() && in_wait) {
          return err("Waiting task has dep both in memory and waiting_on", key,
                     {str_cat("dep ", d.view(), " is in memory but also in waiting_on")});
        }
        if (dt->who_has.empty() && !in_wait) {
          return err("Waiting task has dep neither in memory nor waiting_on", key,
                     {str_cat("dep ", d.view(), " state=", to_string(dt->state), ", who_has=", set_text(dt->who_has))});
        }
        if (!dt->waiters.contains(link_to(ts))) {
          return err("Waiting task not in dependency's waiters", key,
                     {str_cat("dep ", d.view(), " waiters: ", set_text(dt->waiters))});
        }
      }
      break;
    case S::Queued:
      if (auto e = nonempty(ts.waiting_on, "waiting_on", "waiting_on")) return e;
      if (auto e = nonempty(ts.who_has, "who_has", "who_has")) return e;
      if (auto e = po_set()) return e;
      // The walk in storage order (no dependent side) hands out the table's own records.
      if (!(kDependentSide ? s.tables().queued.contains(key) : walked_in_queue(s.tables().queued, ts))) {
        return err("Queued task not in queued set", key);
      }
      for (size_t i = 0; i < deps.size(); ++i) {
        const Key& d = deps[i];
        const TaskState* dt = recs[i];
        if (dt && dt->who_has.empty()) {
          return err("Queued task has dep not in memory", key, {str_cat("dep ", d.view(), " state=", to_string(dt->state))});
        }
      }
      break;
    case S::NoWorker:
      if (auto e = nonempty(ts.waiting_on, "waiting_on", "waiting_on")) return e;
      if (auto e = po_set()) return e;
      if (auto e = nonempty(ts.who_has, "who_has", "who_has")) return e;
      for (size_t i = 0; i < deps.size(); ++i) {
        const Key& d = deps[i];
        const TaskState* dt = recs[i];
        if (dt && dt->who_has.empty()) {
          return err("NoWorker task has dep not in memory", key,
                     {str_cat("dep ", d.view(), " state=", to_string(dt->state))});
        }
      }
      break;
    case S::Processing: {
      if (auto e = nonempty(ts.who_has, "who_has", "who_has")) return e;
      if (!ts.processing_on) return err("Processing task has no processing_on", key);
      const SchedWorkerState* ws = ts.processing_on;
      const Address& w = ws->address;
      // Only a record outside the worker table (a state broken from outside)
      // is not the registered worker of its address.
      if (look.worker(w) != ws) {
        return err("Processing task assigned to unknown worker", key, {str_cat("worker_id: ", w.view())});
      }
      if (!ws->processing.contains(link_to(ts))) {
        return err("Processing task not in worker's processing set", key,
                   {str_cat("worker ", w.view(), " processing: ", set_text(ws->processing))});
      }
      for (const Key& k : ts.waiting_on) {
        const TaskState* kt = look.task(k);
        if (!kt) return err("Processing task waiting on unknown task", key, {str_cat("waiting_on contains unknown key ", k.view())});
        if (kt->state != S::Processing) {
          return err("Processing task waiting on non-Processing dep", key,
                     {str_cat("waiting on ", k.view(), " which is ", to_string(kt->state))});
        }
        if (kt->processing_on != ws) {
          return err("Processing task waiting on dep on different worker", key,
                     {str_cat("waiting on ", k.view(), " which is on ", opt_addr(kt->processing_on),
                              ", but this task is on ", w.view())});
        }
      }
      for (size_t i = 0; i < deps.size(); ++i) {
        const Key& d = deps[i];
        const TaskState* dt = recs[i];
        if (!dt) continue;
        // An input still being computed elsewhere reaches the worker by the
        // push its producer makes on completion (push_on_complete).
        bool deliverable = dt->who_has.contains(ws) || s.tables().pending_transfers.contains({d, w}) ||
                           (dt->state == S::Processing && dt->processing_on &&
                            (dt->processing_on == ws || dt->push_on_complete.contains(w)));
        if (!deliverable) {
          return err("Processing task has dep not deliverable to its worker", key,
                     {str_cat("dep ", d.view(), " state=", to_string(dt->state), ", who_has=", set_text(dt->who_has),
                              " \u2014 not resident on ", w.view(), ", no transfer to it, not Processing there")});
        }
        if (!dt->waiters.contains(link_to(ts))) {
          return err("Processing task not in dependency's waiters", key,
                     {str_cat("dep ", d.view(), " waiters: ", set_text(dt->waiters))});
        }
      }
      if (auto e = check_desires(ts, "Processing task has client wanting result but no pending_data_request")) return e;
      break;
    }
    case S::Memory:
      if (ts.who_has.empty()) return err("Memory task has empty who_has", key);
      if (auto e = po_set()) return e;
      if (auto e = nonempty(ts.waiting_on, "waiting_on", "waiting_on")) return e;
      for (WorkerLink link : ts.who_has) {
        const Address& h = link->address;
        // Only a record outside the worker table (a state broken from
        // outside) is not the registered worker of its address.
        if (look.worker(h) != link.get()) {
          return err("Memory task has unknown worker in who_has", key, {str_cat("worker_id: ", h.view())});
        }
        if (!link->has_what.contains(link_to(ts))) {
          return err("Memory task not in worker's has_what", key,
                     {str_cat("worker ", h.view(), " has_what: ", set_text(link->has_what))});
        }
      }
      for (TaskLink link : ts.dependents) {
        if (!kDependentSide) break;
        const TaskState* dt = live_link(s, link);
        if (dt && holds_key(dt->waiting_on, key)) {
          return err("Memory task still in dependent's waiting_on", key,
                     {str_cat("dependent ", dt->key.view(), " waiting_on: ", set_text(dt->waiting_on))});
        }
      }
      if (auto e = check_desires(ts, "Memory task has client wanting result but no pending_data_request")) return e;
      break;
    case S::Erred:
      if (auto e = nonempty(ts.who_has, "who_has", "who_has")) return e;
      break;
    case S::Forgotten:
      break;
  }

  for (const Key& k : ts.waiting_on) {
    if (!holds_key(deps, k)) {
      return err("waiting_on contains non-dependency", key, {str_cat(k.view(), " not in dependencies ", debug_key_list(deps))});
    }
  }
  for (TaskLink k : ts.waiters) {
    if (!ts.dependents.contains(k)) {
      return err("waiters contains non-dependent", key, {str_cat(k->key.view(), " not in dependents ", set_text(ts.dependents))});
    }
  }
  for (size_t i = 0; i < deps.size(); ++i) {
    const Key& d = deps[i];
    const TaskState* dt = recs[i];
    if (!dt) continue;
    if (!dt->dependents.contains(link_to(ts))) {
      return err("dependency link not bidirectional", key, {str_cat("depends on ", d.view(), " but not in its dependents")});
    }
    on_dependency(d, *dt);
  }
  for (TaskLink link : ts.dependents) {
    if (!kDependentSide) break;
    const TaskState* dt = live_link(s, link);
    if (!dt) continue;
    const auto& dd = dt->deps();
    if (std::find(dd.begin(), dd.end(), key) == dd.end()) {
      return err("dependent link not bidirectional", key,
                 {str_cat(dt->key.view(), " is dependent but doesn't have ", key.view(), " in dependencies")});
    }
  }
  return std::nullopt;
}

// The state's own lookups, which remember what they find: for one thread.
struct StateLook {
  const SchedulerState& s;
  const TaskState* task(const Key& k) const { return s.task(k); }
  const SchedWorkerState* worker(const Address& a) const { return s.worker(a); }
};

}  // namespace

std::optional<ValidationError> SchedulerState::validate_task(const Key& key, const TaskState& ts) const {
  std::vector<const TaskState*> recs;
  const size_t n = ts.deps().size();
  recs.reserve(n);
  for (size_t i = 0; i < n; ++i) recs.push_back(dep_record(ts, i));
  return task_checks<true>(*this, StateLook{*this}, key, ts, recs.data());
}

std::optional<ValidationError> SchedulerState::validate_queued_prefix_index() const {
  // `ts`: the record of `k`, or null when it has none.
  auto queued_member = [&](const Key& k, const TaskState* ts) -> std::optional<ValidationError> {
    if (!ts) return std::nullopt;
    if (ts->state != S::Queued) return err("Queued set task is not in Queued state", k, {str_cat("state=", to_string(ts->state))});
    auto it = queued_by_prefix.find(ts->prefix_id);
    if (it == queued_by_prefix.end() || !it->second.contains(k)) {
      return err("Queued task missing from prefix queue", k, {str_cat("prefix_id=", ts->prefix_id)});
    }
    return std::nullopt;
  };
  auto prefix_member = [&](uint32_t id, const Key& k, const TaskState* ts) -> std::optional<ValidationError> {
    if (!queued.contains(k)) return err("Prefix queue task missing from queued set", k, {str_cat("prefix_id=", id)});
    if (!ts || ts->prefix_id != id) {
      std::string actual = ts ? str_cat("Some(", ts->prefix_id, ")") : std::string("None");
      return err("Prefix queue task has wrong prefix", k,
                 {str_cat("indexed_prefix_id=", id, " actual_prefix_id=", actual)});
    }
    if (ts->state != S::Queued) {
      return err("Prefix queue task is not in Queued state", k,
                 {str_cat("prefix_id=", id, " state=Some(", to_string(ts->state), ")")});
    }
    return std::nullopt;
  };
  // Members with a record carry a bit on it; only a queue with such members
  // needs the walk over every task, and one walk serves both kinds of queue.
  // The first error of each kind is kept: `queued`'s come first, strays
  // before records within the prefix queues.
  size_t recorded = queued.len() - queued.members().strays().size();
  for (const auto& [id, hs] : queued_by_prefix) recorded += hs.len() - hs.members().strays().size();
  std::optional<ValidationError> in_queued;
  std::optional<ValidationError> in_prefix;
  if (recorded != 0) {
    for_each_task([&](const Key& k, const TaskState& ts) {
      if (ts.queue_bits == 0) return;
      if (!in_queued && (ts.queue_bits & QueueMembers::kInQueued) != 0) in_queued = queued_member(k, &ts);
      if (!in_prefix && (ts.queue_bits & QueueMembers::kInPrefixQueue) != 0 && queued_by_prefix.contains(ts.prefix_id)) {
        in_prefix = prefix_member(ts.prefix_id, k, &ts);
      }
    });
  }
  if (in_queued) return in_queued;
  for (const Key& k : queued.members().strays()) {
    if (auto e = queued_member(k, task(k))) return e;
  }
  for (const auto& [id, hs] : queued_by_prefix) {
    for (const Key& k : hs.members().strays()) {
      if (auto e = prefix_member(id, k, task(k))) return e;
    }
  }
  return in_prefix;
}

namespace {
// Live cross-prefix edge counts per prefix: dependent prefix name -> edges.
using LiveEdges = std::vector<boost::unordered_flat_map<std::string_view, uint64_t>>;

std::optional<ValidationError> dependents_drift(const SchedulerState& s, const LiveEdges& live) {
  for (size_t p = 0; p < s.tables().prefixes.size(); ++p) {
    const auto& stored = s.tables().prefixes[p].dependents;
    for (const auto& [name, count] : live[p]) {
      auto it = stored.find(SharedString(name));
      uint64_t stored_n = it == stored.end() ? 0 : it->second;
      if (stored_n != count) {
        return err_nokey("prefix dependents drifted from live task scan",
                         {str_cat("prefix=", debug_str(s.tables().prefixes[p].name.view()), " dependent_prefix=", debug_str(name),
                                  " counted=", stored_n, " actual=", count)});
      }
    }
    for (const auto& [name, count] : stored) {
      if (!live[p].contains(name.view())) {
        return err_nokey("prefix dependents drifted from live task scan",
                         {str_cat("prefix=", debug_str(s.tables().prefixes[p].name.view()), " dependent_prefix=",
                                  debug_str(name.view()), " counted=", count, " actual=0")});
      }
    }
  }
  return std::nullopt;
}

// Every check in its order, stopping at the first broken invariant.
}  // namespace

// The first broken invariant, in the order the checks are listed.
std::optional<ValidationError> first_validation_error(const SchedulerState& s) {
  std::optional<ValidationError> found;
  s.for_each_task([&](const Key& key, const TaskState& ts) {
    if (!found) found = s.validate_task(key, ts);
  });
  if (found) return found;
  for (const auto& wp : s.workers()) {
    const SchedWorkerState& ws = *wp;
    for (TaskLink link : ws.has_what) {
      const Key& k = link->key;
      const TaskState* ts = live_link(s, link);
      if (!ts) return err_nokey("Worker has_what contains unknown task", {str_cat("worker ", ws.address.view(), " has unknown task ", k.view())});
      if (!ts->who_has.contains(&ws)) {
        return err_nokey("Worker has_what not reflected in task who_has",
                         {str_cat("worker ", ws.address.view(), " has ", k.view(), ", but task who_has: ", set_text(ts->who_has))});
      }
    }
    uint64_t unrunnable = 0;
    for (TaskLink link : ws.processing) {
      const Key& k = link->key;
      const TaskState* ts = live_link(s, link);
      if (!ts) {
        return err_nokey("Worker processing contains unknown task",
                         {str_cat("worker ", ws.address.view(), " processing unknown task ", k.view())});
      }
      if (ts->processing_on != &ws) {
        return err_nokey("Worker processing not reflected in task processing_on",
                         {str_cat("worker ", ws.address.view(), " processing ", k.view(), ", but task processing_on: ",
                                  opt_addr(ts->processing_on))});
      }
    }
    for (TaskLink link : ws.processing) {
      if (!link->waiting_on.empty()) ++unrunnable;
    }
    if (unrunnable != ws.processing_unrunnable) {
      return err_nokey("Worker processing_unrunnable count drifted from task scan",
                       {str_cat("worker ", ws.address.view(), " counter ", ws.processing_unrunnable, " but ", unrunnable,
                                " processing tasks have non-empty waiting_on")});
    }
  }
  for (const auto& [id, cs] : s.tables().clients) {
    for (const Key& k : cs.wants_what) {
      const TaskState* ts = s.task(k);
      if (!ts) return err_nokey("Client wants_what contains unknown task", {str_cat("client ", id.view(), " wants unknown task ", k.view())});
      if (!ts->who_wants.contains(id)) {
        return err_nokey("Client wants_what not reflected in task who_wants",
                         {str_cat("client ", id.view(), " wants ", k.view(), ", but task who_wants: ", set_text(ts->who_wants))});
      }
    }
  }
  std::vector<std::array<uint32_t, 8>> pcounts(s.tables().prefixes.size());
  std::vector<std::array<uint32_t, 8>> gcounts(s.tables().groups.size());
  s.for_each_task([&](const Key&, const TaskState& ts) {
    if (ts.prefix_id < s.tables().prefixes.size()) ++pcounts[ts.prefix_id][static_cast<size_t>(ts.state)];
    if (ts.group_id && *ts.group_id < s.tables().groups.size()) ++gcounts[*ts.group_id][static_cast<size_t>(ts.state)];
  });
  for (size_t p = 0; p < s.tables().prefixes.size(); ++p) {
    for (size_t i = 0; i < 7; ++i) {
      if (s.tables().prefixes[p].state_counts[i] != pcounts[p][i]) {
        return err_nokey("prefix state_counts drifted from live task scan",
                         {str_cat("prefix=", debug_str(s.tables().prefixes[p].name.view()), " state_index=", i, " counted=",
                                  s.tables().prefixes[p].state_counts[i], " actual=", pcounts[p][i])});
      }
    }
  }
  for (size_t g = 0; g < s.tables().groups.size(); ++g) {
    for (size_t i = 0; i < 7; ++i) {
      if (s.tables().groups[g].state_counts[i] != gcounts[g][i]) {
        return err_nokey("group state_counts drifted from live task scan",
                         {str_cat("group=", debug_str(s.tables().groups[g].name.view()), " state_index=", i, " counted=",
                                  s.tables().groups[g].state_counts[i], " actual=", gcounts[g][i])});
      }
    }
  }
  // Live cross-prefix edges, from every task's dependents.
  LiveEdges live(s.tables().prefixes.size());
  s.for_each_task([&](const Key&, const TaskState& ts) {
    if (ts.prefix_id >= s.tables().prefixes.size()) return;
    std::string_view own = s.tables().prefixes[ts.prefix_id].name.view();
    for (TaskLink d : ts.dependents) {
      std::string_view dp = key_split(d->key.view());
      if (dp != own) ++live[ts.prefix_id][dp];
    }
  });
  if (auto e = dependents_drift(s, live)) return e;
  return s.validate_queued_prefix_index();
}

namespace {

// Asks memory for what the checks of `ts` read beyond its record: its
// waiting set's array and the link sets of the records its dependency links
// name (only a hint: each is checked where used). The record's own checks
// then run while those lines arrive, instead of each miss waiting for the
// one before it. A few links suffice; nearly every task has one or two.
void ask_for_links(const TaskState& ts) {
  constexpr uint32_t kLinksAsked = 4;
  if (ts.waiting_on.size() > 1) __builtin_prefetch(ts.waiting_on.begin());
  for (uint32_t i = 0; i < ts.dep_link_count && i < kLinksAsked; ++i) {
    if (const TaskState* d = ts.dep_links[i]) {
      __builtin_prefetch(&d->waiters);
      __builtin_prefetch(&d->dependents);
    }
  }
}

// What the walk counts over one slice of the tasks. The checks that compare
// counts need every slice's, so they run once the slices are added up.
struct SliceTally {
  explicit SliceTally(const SchedulerState& s)
      : pcounts(s.tables().prefixes.size()), gcounts(s.tables().groups.size()), live(s.tables().prefixes.size()) {}

  // Adds `o`'s counts to these; the counts are sums, so slices add up in any order.
  void add(const SliceTally& o) {
    clear = clear && o.clear;
    dependents_total += o.dependents_total;
    dependency_links += o.dependency_links;
    holder_pairs += o.holder_pairs;
    processing_tasks += o.processing_tasks;
    queued_tasks += o.queued_tasks;
    for (const auto& [w, n] : o.unrunnable) unrunnable[w] += n;
    for (size_t p = 0; p < pcounts.size(); ++p) {
      for (size_t i = 0; i < pcounts[p].size(); ++i) pcounts[p][i] += o.pcounts[p][i];
    }
    for (size_t g = 0; g < gcounts.size(); ++g) {
      for (size_t i = 0; i < gcounts[g].size(); ++i) gcounts[g][i] += o.gcounts[g][i];
    }
    for (size_t p = 0; p < live.size(); ++p) {
      for (const auto& [name, n] : o.live[p]) live[p][name] += n;
    }
    for (const auto& [ids, n] : o.live_ids) live_ids[ids] += n;
  }

  bool clear = true;
  uint64_t dependents_total = 0;  // members of every dependents set
  uint64_t dependency_links = 0;  // present dependencies, each listing its dependent
  uint64_t holder_pairs = 0;      // (Memory task, holder), each in the holder's has_what
  uint64_t processing_tasks = 0;  // Processing tasks, each in its worker's processing
  uint64_t queued_tasks = 0;      // Queued tasks, each in the queued set and its prefix queue
  boost::unordered_flat_map<const SchedWorkerState*, uint64_t> unrunnable;
  std::vector<std::array<uint32_t, 8>> pcounts;
  std::vector<std::array<uint32_t, 8>> gcounts;
  LiveEdges live;
  // Cross-prefix edges of tasks whose key splits to their own prefix's name,
  // by (dependency prefix << 32 | dependent prefix), named once at the end.
  boost::unordered_flat_map<uint64_t, uint64_t> live_ids;
};

// The per-task part of all_clear over the tasks `walk` hands out, into `t`.
// `failed` is shared by every slice: the first slice to meet a failing check
// sets it, and the others give up at their next task.
template <class Look, class Walk>
void walk_slice(const SchedulerState& s, const Look& look, const Walk& walk, const TaskDepsVisit& visit,
                SliceTally& t, std::atomic<bool>& failed) {
  const auto& prefixes = s.tables().prefixes;
  // Neighbouring records mostly share their pair of prefixes: the edges of a
  // run of one pair are added up here and counted in `live_ids` as one.
  uint64_t run_ids = 0;
  uint64_t run_edges = 0;
  auto count_edges = [&](uint64_t ids) {
    if (ids != run_ids) {
      if (run_edges != 0) t.live_ids[run_ids] += run_edges;
      run_ids = ids;
      run_edges = 0;
    }
    ++run_edges;
  };
  // The last pair of distinct prefix ids whose names were compared, and
  // whether those names differ (no pair has equal ids, so ~0 is none).
  uint64_t named_pair = ~uint64_t{0};
  bool named_pair_crosses = false;
  // The prefix queue of the last Queued task's prefix: queued tasks come in
  // runs of one prefix. Null when that prefix has no queue.
  uint32_t queue_prefix = 0;
  const QueueSet* prefix_queue = nullptr;
  bool queue_known = false;
  boost::unordered_flat_set<const TaskState*> seen;
  std::vector<const TaskState*> recs;
  bool& clear = t.clear;
  auto check = [&](const Key& key, const TaskState& ts) {
    ask_for_links(ts);
    const auto& deps = ts.deps();
    recs.clear();
    for (size_t i = 0; i < deps.size(); ++i) recs.push_back(look.dep(ts, i));
    std::optional<std::string_view> own_prefix;
    bool own_is_named = false;
    auto on_dependency = [&](const Key& d, const TaskState& dt) {
      ++t.dependency_links;
      if (dt.state == S::Memory && holds_key(ts.waiting_on, d)) clear = false;
      if (dt.prefix_id < prefixes.size()) {
        if (!own_prefix) {
          own_prefix = key_split(key.view());
          own_is_named = ts.prefix_id < prefixes.size() && prefixes[ts.prefix_id].name.view() == *own_prefix;
        }
        if (own_is_named) {
          // The key splits to its own prefix's name, so the names of the two
          // prefixes tell the edge's kind, and a run of one pair asks once.
          if (dt.prefix_id != ts.prefix_id) {
            const uint64_t ids = (uint64_t{dt.prefix_id} << 32) | ts.prefix_id;
            if (ids != named_pair) {
              named_pair = ids;
              named_pair_crosses = prefixes[ts.prefix_id].name.view() != prefixes[dt.prefix_id].name.view();
            }
            if (named_pair_crosses) count_edges(ids);
          }
        } else if (*own_prefix != prefixes[dt.prefix_id].name.view()) {
          ++t.live[dt.prefix_id][*own_prefix];
        }
      }
    };
    if (task_checks<false>(s, look, key, ts, recs.data(), on_dependency)) {
      clear = false;
      return;
    }
    if (ts.prefix_id < prefixes.size()) ++t.pcounts[ts.prefix_id][static_cast<size_t>(ts.state)];
    if (ts.group_id && *ts.group_id < s.tables().groups.size()) ++t.gcounts[*ts.group_id][static_cast<size_t>(ts.state)];
    t.dependents_total += ts.dependents.size();
    // Counting links assumes each dependency with a task is listed once.
    // A key has one record, so two entries name one key exactly when they
    // found one record: the records are compared, never the keys' bytes.
    if (deps.size() > 16) {
      seen.clear();
      for (const TaskState* r : recs) clear = clear && (!r || seen.insert(r).second);
    } else {
      for (size_t i = 1; i < deps.size() && clear; ++i) {
        if (!recs[i]) continue;
        for (size_t j = 0; j < i; ++j) clear = clear && recs[i] != recs[j];
      }
    }
    switch (ts.state) {
      case S::Memory:
        t.holder_pairs += ts.who_has.size();
        break;
      case S::Processing:
        ++t.processing_tasks;
        if (!ts.waiting_on.empty()) ++t.unrunnable[ts.processing_on];
        break;
      case S::Queued: {
        ++t.queued_tasks;
        if (!queue_known || queue_prefix != ts.prefix_id) {
          auto it = s.tables().queued_by_prefix.find(ts.prefix_id);
          prefix_queue = it == s.tables().queued_by_prefix.end() ? nullptr : &it->second;
          queue_prefix = ts.prefix_id;
          queue_known = true;
        }
        if (!prefix_queue || !walked_in_queue(*prefix_queue, ts)) clear = false;
        break;
      }
      default:
        break;
    }
    // Holders of tasks in other states are unchecked only when Forgotten.
    if (ts.state != S::Memory && !ts.who_has.empty()) clear = false;
    if (clear && visit) visit(key, ts, recs.data());
  };
  walk([&](const Key& key, const TaskState& ts) {
    if (!clear) return;
    if (failed.load(std::memory_order_relaxed)) {
      clear = false;
      return;
    }
    check(key, ts);
    if (!clear) failed.store(true, std::memory_order_relaxed);
  });
  if (run_edges != 0) t.live_ids[run_ids] += run_edges;
}

// How the walk is cut: `slices` pieces of the task records in storage order,
// each with its own visit, taken in turn by `threads` threads.
struct WalkShape {
  size_t slices = 1;
  size_t threads = 1;
};

// Runs `work(slice, thread)` for every slice, each taken by whichever thread
// comes free first, so a thread the machine holds back leaves the rest to
// the others: the calling thread is thread 0, and the others are started
// here and joined before this returns, so no thread outlives the call. A
// thread that cannot be started leaves its share to those that were; no
// slice is taken once `stop()` holds; an exception from a slice is
// rethrown here.
template <class Work, class Stop>
void run_slices(WalkShape shape, const Work& work, const Stop& stop) {
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors(shape.threads);
  auto take = [&](size_t t) {
    try {
      for (size_t i; !stop() && (i = next.fetch_add(1, std::memory_order_relaxed)) < shape.slices;) work(i, t);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  if (shape.threads > 1) {
    threads.reserve(shape.threads - 1);
    try {
      for (size_t t = 1; t < shape.threads; ++t) threads.emplace_back(take, t);
    } catch (const std::system_error&) {
      // Out of threads: those started take the slices left.
    }
  }
  take(0);
  for (std::thread& th : threads) th.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Settles every check of first_validation_error in one walk over the tasks, looking each
// link up from the dependency side only, once: a link's other side, a worker's sets
// and the queue index are settled by counting, since each is the mirror of
// pairs already checked one by one. True only when first_validation_error would find
// nothing; whatever it cannot settle this way makes it answer false, and the
// ordered walk then names the first broken invariant.
// `walk(i, f)` hands slice i's tasks to `f`, the slices in order making up
// the walk in storage order. The counts are kept per thread, not per slice:
// they are sums, and a thread's come to the same whichever slices it took.
template <class Look, class Walk>
bool all_clear(const SchedulerState& s, const Look& look, WalkShape shape, const TaskDepsVisitMaker& make_visit,
               const Walk& walk) {
  std::vector<TaskDepsVisit> visits(shape.slices);
  if (make_visit) {
    for (TaskDepsVisit& v : visits) v = make_visit();
  }
  std::vector<SliceTally> tallies(shape.threads, SliceTally(s));
  std::atomic<bool> failed{false};
  run_slices(
      shape,
      [&](size_t i, size_t thread) {
        walk_slice(s, look, [&](const auto& f) { walk(i, f); }, visits[i], tallies[thread], failed);
      },
      [&] { return failed.load(std::memory_order_relaxed); });
  if (failed.load()) return false;
  SliceTally& t = tallies[0];
  for (size_t i = 1; i < tallies.size(); ++i) t.add(tallies[i]);
  const auto& prefixes = s.tables().prefixes;
  for (const auto& [ids, count] : t.live_ids) t.live[ids >> 32][prefixes[ids & 0xffffffffu].name.view()] += count;
  if (!t.clear || t.dependents_total != t.dependency_links) return false;

  uint64_t has_what_total = 0;
  uint64_t processing_total = 0;
  for (const auto& ws : s.workers()) {
    has_what_total += ws->has_what.size();
    processing_total += ws->processing.size();
    auto it = t.unrunnable.find(ws.get());
    if ((it == t.unrunnable.end() ? 0 : it->second) != ws->processing_unrunnable) return false;
  }
  if (has_what_total != t.holder_pairs || processing_total != t.processing_tasks) return false;

  for (const auto& [id, cs] : s.tables().clients) {
    for (const Key& k : cs.wants_what) {
      const TaskState* ts = s.task(k);
      if (!ts || !ts->who_wants.contains(id)) return false;
    }
  }
  for (size_t p = 0; p < s.tables().prefixes.size(); ++p) {
    for (size_t i = 0; i < 7; ++i) {
      if (s.tables().prefixes[p].state_counts[i] != t.pcounts[p][i]) return false;
    }
  }
  for (size_t g = 0; g < s.tables().groups.size(); ++g) {
    for (size_t i = 0; i < 7; ++i) {
      if (s.tables().groups[g].state_counts[i] != t.gcounts[g][i]) return false;
    }
  }
  if (dependents_drift(s, t.live)) return false;

  if (s.tables().queued.len() != t.queued_tasks) return false;
  uint64_t indexed = 0;
  for (const auto& [id, hs] : s.tables().queued_by_prefix) indexed += hs.len();
  return indexed == t.queued_tasks;
}

// Below this many tasks per thread, starting the thread costs more than it
// saves; the walk takes about 0.1 us per task.
constexpr size_t kMinThreadTasks = size_t{1} << 15;
// The walk is bound by memory reads: past a few threads the memory system,
// not the processors, sets the pace.
constexpr size_t kMaxThreads = 4;
// Slices per thread: enough that a thread held back by other work on the
// machine leaves most of its share to the others.
constexpr size_t kSlicesPerThread = 4;

// `wanted`: the settings' slice count, 0 to pick by the number of tasks.
WalkShape walk_shape(size_t wanted, size_t tasks) {
  static const size_t processors = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  const size_t most = std::min(kMaxThreads, processors);
  if (wanted != 0) return {wanted, std::min(wanted, most)};
  const size_t threads = std::clamp<size_t>(tasks / kMinThreadTasks, 1, most);
  return {threads == 1 ? 1 : threads * kSlicesPerThread, threads};
}

}  // namespace

bool SchedulerState::validation_clear(const TaskDepsVisitMaker& make_visit) const {
  // The state's lookups without their caches, which other threads would
  // race to fill: the link hint left on the key's bytes, then the index.
  struct QuietLook {
    const SchedulerState& s;
    const TaskState* task(const Key& k) const {
      if (const TaskState* hinted = s.hinted_task(k)) return hinted;
      auto it = s.task_index_.find(k);
      return it == s.task_index_.end() ? nullptr : &s.task_slots_[it->second];
    }
    const SchedWorkerState* worker(const Address& a) const {
      auto it = s.worker_index_.find(a);
      return it == s.worker_index_.end() ? nullptr : s.workers_[it->second].get();
    }
    // As dep_record: the link while its record still holds the listed key.
    const TaskState* dep(const TaskState& ts, size_t i) const {
      if (const TaskState* p = s.linked_dep(ts, i)) return p;
      return task((*ts.dependencies)[i]);
    }
  };
  const QuietLook look{*this};
  const size_t live = task_index_.size();
  const size_t slots = task_slots_.size();
  if (slots > 2 * live + 64) {
    // Mostly free slots: for_each_task walks the index instead, in one slice.
    return all_clear(*this, look, WalkShape{}, make_visit, [&](size_t, const auto& f) { for_each_task(f); });
  }
  // A free slot holds an empty key; so does the task of the empty key, if any.
  // An empty key holds no bytes, so a key is told empty by its pointer alone,
  // without reading its bytes' block: a task without inputs never needs them.
  const Key none;
  size_t empty_key_slot = SIZE_MAX;
  if (auto it = task_index_.find(none); it != task_index_.end()) empty_key_slot = it->second;
  const WalkShape shape = walk_shape(settings.validation_slices, live);
  const size_t n = shape.slices;
  return all_clear(*this, look, shape, make_visit, [&](size_t i, const auto& f) {
    const size_t end = slots * (i + 1) / n;
    for (size_t j = slots * i / n; j < end; ++j) {
      const TaskState& ts = task_slots_[j];
      if (!ts.key.same_storage(none) || j == empty_key_slot) f(ts.key, ts);
    }
  });
}

std::optional<ValidationError> SchedulerState::try_validate_state() const {
  if (validation_clear({})) return std::nullopt;
  return first_validation_error(*this);
}

Status SchedulerState::try_validate() const {
  if (auto e = try_validate_state()) return Error(e->display());
  return {};
}

void SchedulerState::validate_state() const {
  if (auto e = try_validate_state()) fatal("Scheduler state validation failed: " + e->display());
}

}  // namespace lorvik::scheduler
