// Graph ingestion and scattered data: submissions become task records that
// start moving towards execution.
#include <algorithm>
#include <utility>

#include "core/logs/log.h"
#include "core/types/key.h"
#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;
constexpr size_t kMaxGroupMetadata = 16384;
// An index past this many keys is taken to be a large scheduler's and given
// room for kLargeIndexRoom keys at once.
constexpr size_t kLargeIndex = 32767;
constexpr size_t kLargeIndexRoom = 2097152;

// The list without repeated keys, first occurrences kept in order.
std::vector<Key> dedup(std::vector<Key> deps) {
  if (deps.size() <= 1) return deps;
  if (deps.size() <= 16) {
    // Kept keys are packed to the front of the list itself: no second list.
    auto kept = deps.begin() + 1;
    for (auto it = kept; it != deps.end(); ++it) {
      if (std::find(deps.begin(), kept, *it) != kept) continue;
      if (it != kept) *kept = std::move(*it);
      ++kept;
    }
    deps.erase(kept, deps.end());
    return deps;
  }
  std::vector<Key> out;
  out.reserve(deps.size());
  KeyHashSet seen;
  seen.reserve(deps.size());
  for (auto& d : deps) {
    if (seen.insert(d).second) out.push_back(std::move(d));
  }
  return out;
}

// Room for a large batch of new entries on top of `held`; small batches
// leave the table to grow as usual.
template <class Table>
void reserve_for_batch(Table& table, size_t held, size_t batch) {
  if (batch > 32767 && table.max_load() < held + batch) table.reserve(held + batch);
}

std::string list_text(const std::vector<Key>& keys) { return debug_key_list(keys); }

// Most tasks of a large graph have no inputs; they all share one empty list.
SharedKeyList key_list(std::vector<Key> deps) {
  static const SharedKeyList empty = make_shared_key_list({});
  return deps.empty() ? empty : make_shared_key_list(std::move(deps));
}
}  // namespace

Outbox SchedulerState::ingest_graph(std::vector<TaskSpec> tasks, std::vector<Key> keys, const ClientId& client,
                                    std::optional<SharedString> group, std::optional<SharedString> group_metadata) {
  if (!group) group_metadata.reset();
  return ingest_common(
      std::move(tasks), std::move(keys), client,
      [&](size_t, const Key& key) -> std::optional<SharedString> {
        if (group) return group;
        if (auto g = group_name_from_key(key.view())) return SharedString(*g);
        return std::nullopt;
      },
      [&](const SharedString&) { return group_metadata; }, [](const SharedString&) { return std::vector<SharedString>{}; });
}

Outbox SchedulerState::ingest_graph_groups(
    std::vector<TaskSpec> tasks, std::vector<Key> keys, const ClientId& client,
    std::vector<std::optional<SharedString>> task_groups,
    boost::unordered_flat_map<SharedString, SharedString, KeyHash> group_metadata,
    boost::unordered_flat_map<SharedString, std::vector<SharedString>, KeyHash> relations) {
  return ingest_common(
      std::move(tasks), std::move(keys), client,
      [&](size_t i, const Key& key) -> std::optional<SharedString> {
        if (i < task_groups.size() && task_groups[i]) return task_groups[i];
        if (auto g = group_name_from_key(key.view())) return SharedString(*g);
        return std::nullopt;
      },
      [&](const SharedString& name) -> std::optional<SharedString> {
        auto it = group_metadata.find(name);
        if (it == group_metadata.end()) return std::nullopt;
        return it->second;
      },
      [&](const SharedString& name) {
        auto it = relations.find(name);
        return it == relations.end() ? std::vector<SharedString>{} : it->second;
      });
}

void SchedulerState::reserve_for_expansion(const ClientId& client, size_t tasks, size_t keys) {
  // What ingest_common would reserve once the index passes its first 32k
  // keys, together with the whole expansion.
  if (tasks > kLargeIndex) {
    const size_t want = std::max(kLargeIndexRoom, task_index_.size() + tasks);
    if (task_index_.max_load() < want) task_index_.reserve(want);
  }
  if (auto it = clients.find(client); it != clients.end()) {
    auto& wants = it->second.wants_what;
    reserve_for_batch(wants, wants.size(), keys);
  }
}

Outbox SchedulerState::ingest_common(
    std::vector<TaskSpec> tasks, std::vector<Key> keys, const ClientId& client,
    const std::function<std::optional<SharedString>(size_t, const Key&)>& group_of,
    const std::function<std::optional<SharedString>(const SharedString&)>& metadata_of,
    const std::function<std::vector<SharedString>(const SharedString&)>& relations_of) {
  ScopedSpan span(*hooks_, "scheduler.handle_update_graph", tasks.size());
  // The steps of the submission, one span each, one after the other.
  std::optional<ScopedSpan> step;
  step.emplace(*hooks_, "scheduler.ingest.add_tasks");
  auto& counters = *cells.counters;
  const uint64_t t0 = hooks_->monotonic_ns();
  counters.tasks_submitted.fetch_add(tasks.size(), std::memory_order_relaxed);
  ++graphs_ingested;
  add_client(client);

  if (task_index_.size() > kLargeIndex && task_index_.max_load() < kLargeIndexRoom) task_index_.reserve(kLargeIndexRoom);
  // A large submission sizes the index for all its keys at once: grown a
  // doubling at a time, every key already in it would be rehashed again,
  // each a fetch of its cold shared bytes for the hash.
  reserve_for_batch(task_index_, task_index_.size(), tasks.size());

  // New dependency lists, applied once every task of the submission exists,
  // so that each listed key can share the text of its task's own key.
  std::vector<std::pair<TaskState*, std::vector<Key>>> lists;
  lists.reserve(tasks.size());
  // A task defined twice in one submission is rare: each record carries a
  // mark instead, and the index of its list is looked up only for a repeat,
  // from a table built at the first one.
  boost::unordered_flat_map<TaskState*, size_t> list_of;
  bool list_of_built = false;
  for (size_t i = 0; i < tasks.size(); ++i) {
    TaskSpec& spec = tasks[i];
    const uint32_t prefix_id = get_or_create_prefix(spec.key.view());
    std::optional<SharedString> group_name = group_of(i, spec.key);
    TaskState* ts = find_task(spec.key);
    bool fresh = false;
    if (!ts) {
      fresh = true;
      std::optional<uint32_t> group_id;
      if (group_name) {
        auto git = group_index.find(*group_name);
        if (git != group_index.end()) {
          group_id = git->second;
        } else {
          group_id = static_cast<uint32_t>(groups.size());
          TaskGroupState g;
          g.name = *group_name;
          g.first_key = spec.key;
          g.prefix_id = prefix_id;
          if (auto md = metadata_of(*group_name); md && md->size() <= kMaxGroupMetadata) g.metadata = std::move(md);
          g.related_groups = relations_of(*group_name);
          groups.push_back(std::move(g));
          group_index.emplace(*group_name, *group_id);
        }
      }
      // The submission's key becomes the record's: nothing reads it after
      // this, and its count is not touched again when the list goes.
      ts = &create_task(std::move(spec.key));
      ts->prefix_id = prefix_id;
      ts->group_id = group_id;
      ++prefixes[prefix_id].state_counts[static_cast<size_t>(S::Released)];
      if (group_id) ++groups[*group_id].state_counts[static_cast<size_t>(S::Released)];
    }
    ts->run_spec = std::move(spec.run_spec);
    ts->priority = spec.priority;
    ts->set_worker_restrictions(
        spec.worker_restrictions ? std::make_unique<std::vector<Address>>(std::move(*spec.worker_restrictions)) : nullptr);
    ts->trace_ctx = spec.trace_ctx;
    std::vector<Key> deps = dedup(std::move(spec.dependencies));
    if (!fresh && ts->state != S::Released) {
      // An active task keeps the dependency list it runs with: its waiting
      // and holder bookkeeping is built on it. Links to new inputs would
      // contradict that bookkeeping, so none are added.
      continue;
    }
    if (!fresh) {
      // A Released task takes the new list; links to inputs it no longer
      // lists are undone so that dependency links stay two-way.
      for (const Key& old : ts->deps()) {
        if (std::find(deps.begin(), deps.end(), old) != deps.end()) continue;
        TaskState* ot = find_task(old);
        if (!ot) continue;
        ot->waiters.erase(ts);
        if (ot->dependents.erase(ts) && ot->prefix_id != ts->prefix_id && ot->prefix_id < prefixes.size()) {
          auto& m = prefixes[ot->prefix_id].dependents;
          auto it = m.find(prefixes[ts->prefix_id].name);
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
    if (!ts->in_submission) {
      ts->in_submission = true;
      if (list_of_built) list_of.emplace(ts, lists.size());
      lists.emplace_back(ts, std::move(deps));
      continue;
    }
    if (!list_of_built) {
      list_of.reserve(lists.size());
      for (size_t j = 0; j < lists.size(); ++j) list_of.emplace(lists[j].first, j);
      list_of_built = true;
    }
    lists[list_of.at(ts)].second = std::move(deps);  // the later definition wins
  }
  for (auto& entry : lists) entry.first->in_submission = false;

  step.emplace(*hooks_, "scheduler.ingest.reverse_deps");
  std::vector<TaskState*> found;
  for (auto& [ts, deps] : lists) {
    found.clear();
    for (Key& d : deps) {
      TaskState* dt = find_task(d);
      if (dt) d = dt->key;
      found.push_back(dt);
    }
    ts->dependencies = key_list(std::move(deps));
    set_dep_links(*ts, found.data(), found.size());
    for (TaskState* dt : found) {
      if (!dt) continue;
      bool inserted = dt->dependents.insert(ts);
      if (dt->dependents.size() > 19) dt->many_dependents = true;
      if (inserted && ts->prefix_id != dt->prefix_id) {
        prefixes[dt->prefix_id].dependents[prefixes[ts->prefix_id].name] += 1;
      }
    }
  }

  step.emplace(*hooks_, "scheduler.ingest.mark_keys");
  Recommendations recs;
  recs.reserve(keys.size());
  std::vector<ClientMessage> direct;
  auto& wants = clients[client].wants_what;
  reserve_for_batch(wants, wants.size(), keys.size());
  walk_keys_ahead(
      keys.size(), [&](size_t i) -> const Key& { return keys[i]; },
      [&](size_t i) {
        TaskState* ts = find_task(keys[i]);
        if (!ts) {
          // A key without a task is not recorded: it would name nothing, and a
          // task created later under it does not learn of the client either.
          return;
        }
        const Key& k = ts->key;
        ts->who_wants.insert(client);
        wants.insert(k);
        switch (ts->state) {
          case S::Released: recs.set(*ts, S::Waiting); break;
          case S::Memory: direct.push_back(ClientMessage::KeyInMemory{k}); break;
          case S::Erred: {
            Bytes exc;
            if (const auto& e = ts->exception()) exc.assign(e->data(), e->data() + e->size());
            direct.push_back(ClientMessage::TaskErred{k, std::move(exc)});
            break;
          }
          default: break;
        }
        // Let go of the listed key while its count is in cache: the whole
        // list going at the end would fetch every one of them again.
        keys[i] = Key();
      });

  step.emplace(*hooks_, "scheduler.ingest.transitions");
  Outbox out;
  transitions(std::move(recs), out);
  if (!direct.empty()) {
    auto& list = out.clients[client];
    for (auto& m : direct) list.push_back(std::move(m));
  }
  step.emplace(*hooks_, "scheduler.ingest.release");
  Recommendations more;
  maybe_release_queued(more);
  if (!more.empty()) transitions(std::move(more), out);
  step.reset();

  size_t nw = 0, nc = 0;
  for (const auto& [a, l] : out.workers) nw += l.size();
  for (const auto& [c, l] : out.clients) nc += l.size();
  counters.messages_sent_to_workers.fetch_add(nw, std::memory_order_relaxed);
  counters.messages_sent_to_clients.fetch_add(nc, std::memory_order_relaxed);
  const uint64_t t1 = hooks_->monotonic_ns();
  counters.update_graph.add(t1 > t0 ? t1 - t0 : 0, 1);
  return out;
}

Outbox SchedulerState::handle_scatter_data(std::vector<ScatterDataSpec> items, const ClientId& client,
                                           std::optional<std::vector<Address>> targets) {
  Outbox out;
  if (items.empty()) return out;
  add_client(client);

  auto refuse = [&](const std::string& text) {
    Bytes exc(text.begin(), text.end());
    auto& list = out.clients[client];
    for (const auto& it : items) list.push_back(ClientMessage::TaskErred{it.key, exc});
    return std::move(out);
  };
  {
    KeyHashSet seen;
    std::vector<Key> repeated;
    for (const auto& it : items) {
      if (!seen.insert(it.key).second) repeated.push_back(it.key);
    }
    if (!repeated.empty()) return refuse("Cannot scatter duplicate keys: " + list_text(repeated));
  }
  {
    std::vector<Key> existing;
    for (const auto& it : items) {
      if (has_task(it.key)) existing.push_back(it.key);
    }
    if (!existing.empty()) return refuse("Cannot scatter to existing keys: " + list_text(existing));
  }
  std::vector<Address> list;
  if (targets) {
    std::vector<Key> unknown;
    for (const Address& a : *targets) {
      if (!find_worker(a)) unknown.push_back(a);
    }
    if (!unknown.empty()) return refuse("Unknown scatter workers: " + list_text(unknown));
    list = *targets;
  } else {
    for (const auto& w : workers_) list.push_back(w->address);
  }
  if (list.empty()) {
    log(LogLevel::Warn, "lorvik_core::scheduler::transitions", "scatter from ", client.view(),
               " dropped because no target workers are registered");
    return refuse("No workers available for scatter");
  }
  std::sort(list.begin(), list.end());
  const uint64_t now = hooks_->wall_ns();
  auto& wants = clients[client].wants_what;
  for (size_t i = 0; i < items.size(); ++i) {
    ScatterDataSpec& item = items[i];
    const Address& w = list[i % list.size()];
    SchedWorkerState* const ws = find_worker(w);
    const uint32_t prefix_id = get_or_create_prefix(item.key.view());
    ++prefixes[prefix_id].state_counts[static_cast<size_t>(S::Released)];
    TaskState& ts = create_task(item.key);
    ts.prefix_id = prefix_id;
    ts.set_worker_restrictions(std::make_unique<std::vector<Address>>(std::vector<Address>{w}));
    ts.who_wants.insert(client);
    ts.processing_on = ws;
    ts.nbytes = item.nbytes;
    ts.dependencies = key_list({});
    wants.insert(item.key);
    set_task_state(item.key, S::Processing);
    ws->processing.insert(link_to(ts));
    refresh_idle(*ws);
    WorkerMessage::ReceiveData rd;
    rd.keys.emplace_back(item.key, std::move(item.value), item.nbytes);
    rd.from_worker = SharedString("client:" + client.str());
    rd.send_start_ns = now;
    rd.write_start_ns = now;
    out.workers[w].push_back(std::move(rd));
  }
  return out;
}

}  // namespace lorvik::scheduler
