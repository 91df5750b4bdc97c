/*
 * Reports the erred tasks in two ways: as rows for single tasks, and as groups that share the last
 * line of their traceback. One walk collects the erred tasks, and one pass over the event log
 * finds the worker each key failed on. Both parts then work from that list and that map. The map
 * also decides which tasks count as root failures. Tasks without a traceback join no group and are
 * only counted.
 */
#include "scheduler/observability/erred.h"

#include <algorithm>
#include <tuple>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/util/env.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/text_cap.h"

namespace lorvik::scheduler::observability {

namespace {

using S = SchedulerTaskState;

// Running totals for one signature. The names and the sample point into the scheduler state, so a
// group must not outlive the call that builds it.
struct Group {
  uint64_t count = 0;
  uint64_t n_root = 0;
  // Prefix name -> count, in first-seen order.
  std::vector<std::pair<std::string_view, uint64_t>> prefixes;
  // Set when the group is created, so it is not null for any group in the list.
  const TaskState* sample = nullptr;
  bool sample_is_root = false;
};

void add_prefix(Group& g, std::string_view name) {
  // A linear search that keeps the names in first-seen order, which later settles ties between
  // equal counts.
  for (auto& [n, c] : g.prefixes) {
    if (n == name) {
      ++c;
      return;
    }
  }
  g.prefixes.emplace_back(name, 1);
}

}  // namespace

// Walks the lines from the end and cuts off each blank one. For "ValueError: x\r\n\n" two empty
// lines are dropped, then the "\r" goes and "ValueError: x" is returned. The result is a view into
// the argument, or a literal, so the caller must keep the text alive.
std::string_view error_signature(std::string_view traceback) {
  while (!traceback.empty()) {
    const size_t nl = traceback.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? traceback : traceback.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = env::trim(line);
    if (!line.empty()) return line;
    // The line just tested was the first one, so there is nothing left to cut.
    if (nl == std::string_view::npos) break;
    traceback = traceback.substr(0, nl);
  }
  return "<no message>";
}

ErredReport compute_erred(const SchedulerState& st, uint64_t limit, uint64_t timestamp_ms) {
  ErredReport report;
  report.timestamp_ms = timestamp_ms;
  std::vector<const TaskState*> erred;
  st.for_each_task([&](const Key&, const TaskState& ts) {
    if (ts.state == S::Erred) erred.push_back(&ts);
  });
  report.total = erred.size();
  if (erred.empty()) return report;

  // Newest "task_erred" event per key.
  boost::unordered_flat_map<std::string_view, std::string_view, TextHash, std::equal_to<>> erred_on;
  const EventLog& events = st.tables().events;
  for (size_t i = 0; i < events.size(); ++i) {
    // The log runs from oldest to newest, so a later event for the same key overwrites the earlier
    // one. A key without such an event in the log gets no worker and does not count as root.
    if (const auto* e = std::get_if<event::TaskErred>(&events.at(i).data)) erred_on[e->key.view()] = e->worker.view();
  }
  auto worker_of = [&](std::string_view key) -> std::optional<std::string> {
    auto it = erred_on.find(key);
    if (it == erred_on.end()) return std::nullopt;
    return std::string(it->second);
  };

  const size_t rows = static_cast<size_t>(std::min<uint64_t>(limit, erred.size()));
  report.tasks.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    const TaskState& ts = *erred[i];
    ErredTaskInfo& row = report.tasks.emplace_back();
    row.key = ts.key.str();
    row.worker = worker_of(ts.key.view());
    row.n_dependents = ts.dependents.size();
    for (const TaskLink& d : ts.dependents) {
      const TaskState* dep = st.task(d);
      // A dependent that is no longer found, or is already in memory, is not blocked. With four
      // dependents, one in memory and one not found, n_dependents is 4 and n_dependents_blocked is
      // 2.
      if (dep && dep->state != S::Memory) ++row.n_dependents_blocked;
    }
    if (const auto& tb = ts.traceback()) row.exception_text = capped_text(tb->view(), kRowTextCap);
  }
  std::stable_sort(report.tasks.begin(), report.tasks.end(), [](const ErredTaskInfo& a, const ErredTaskInfo& b) {
    return a.n_dependents_blocked > b.n_dependents_blocked;
  });
  report.returned = report.tasks.size();

  const auto& prefix_table = st.tables().prefixes;
  boost::unordered_flat_map<std::string_view, size_t, TextHash, std::equal_to<>> group_index;
  std::vector<std::pair<std::string_view, Group>> groups;
  for (const TaskState* ts : erred) {
    const auto& tb = ts->traceback();
    // These tasks are in no group, so the counts of all the groups, before the list is cut, add up
    // to total minus n_secondary.
    if (!tb) {
      ++report.n_secondary;
      continue;
    }
    const std::string_view signature = error_signature(tb->view());
    // A prefix id outside the table gives an empty name, and such tasks are counted together under
    // it.
    const std::string_view prefix = ts->prefix_id < prefix_table.size() ? prefix_table[ts->prefix_id].name.view()
                                                                        : std::string_view();
    const bool root = erred_on.contains(ts->key.view());
    // The index holds positions and not pointers, because the vector may move its groups as it
    // grows. The reference to the group is taken after the insertion for the same reason.
    auto [it, fresh] = group_index.try_emplace(signature, groups.size());
    if (fresh) groups.emplace_back(signature, Group{0, 0, {}, ts, root});
    Group& g = groups[it->second].second;
    ++g.count;
    g.n_root += root ? 1u : 0u;
    add_prefix(g, prefix);
    // The first task seen is the sample until a root one turns up, and the first root one then
    // stays. If A is not root but B and C are, the sample goes from A to B.
    if (root && !g.sample_is_root) {
      g.sample = ts;
      g.sample_is_root = true;
    }
  }
  // Set before the cut, so with 25 signatures it says 25 while 20 groups are listed.
  report.n_groups = groups.size();
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  if (groups.size() > kErredGroupLimit) groups.resize(kErredGroupLimit);
  for (auto& [signature, g] : groups) {
    ErredGroupInfo& info = report.groups.emplace_back();
    info.signature = capped_text(signature, kRowTextCap);
    info.count = g.count;
    info.n_root = g.n_root;
    std::stable_sort(g.prefixes.begin(), g.prefixes.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, count] : g.prefixes) info.prefixes.push_back({std::string(name), count});
    info.sample_key = g.sample->key.str();
    info.sample_worker = worker_of(g.sample->key.view());
    // The sample has a traceback, since tasks without one were skipped before grouping. This text
    // has a cap of its own, apart from the one for row texts.
    info.traceback = capped_text(g.sample->traceback()->view(), kSampleTextCap);
  }
  return report;
}

void write_json(JsonWriter& w, const ErredTaskInfo& v) {
  using T = ErredTaskInfo;
  write_fields(w, v,
               std::tuple{json_field("key", &T::key), json_field_omitted_when_absent("worker", &T::worker),
                          json_field("n_dependents", &T::n_dependents),
                          json_field("n_dependents_blocked", &T::n_dependents_blocked),
                          json_field_omitted_when_absent("exception_text", &T::exception_text)});
}

void write_json(JsonWriter& w, const ErredPrefixCount& v) {
  using T = ErredPrefixCount;
  write_fields(w, v, std::tuple{json_field("name", &T::name), json_field("count", &T::count)});
}

void write_json(JsonWriter& w, const ErredGroupInfo& v) {
  using T = ErredGroupInfo;
  write_fields(w, v,
               std::tuple{json_field("signature", &T::signature), json_field("count", &T::count),
                          json_field("n_root", &T::n_root), json_field("prefixes", &T::prefixes),
                          json_field("sample_key", &T::sample_key),
                          json_field_omitted_when_absent("sample_worker", &T::sample_worker),
                          json_field("traceback", &T::traceback)});
}

void write_json(JsonWriter& w, const ErredReport& v) {
  using T = ErredReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("total", &T::total),
                          json_field("returned", &T::returned), json_field("tasks", &T::tasks),
                          json_field("n_groups", &T::n_groups), json_field("groups", &T::groups),
                          json_field("n_secondary", &T::n_secondary)});
}

}  // namespace lorvik::scheduler::observability
