/*
 * Turns the scheduler's task groups into two reports and their JSON: a table of the largest groups
 * and a dependency graph of the groups that still hold live tasks. Both read the group tables
 * through a const SchedulerState and copy names and numbers into the report. They share one
 * measure of size, the count of tasks not forgotten, which ranks the table's rows and decides
 * which groups become graph nodes. The graph is numbered twice, first in table order, then in
 * output order, so indices must be translated before they are written.
 */
#include "scheduler/observability/groups.h"

#include <algorithm>
#include <queue>
#include <tuple>

#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

namespace {

using S = SchedulerTaskState;

uint64_t count(const std::array<uint32_t, 8>& counts, S s) { return counts[static_cast<size_t>(s)]; }

// Forgotten tasks do not count: {Released 2, Memory 3, Forgotten 4} gives 5, and a group whose
// tasks are all forgotten gives 0. The 64-bit sum of eight 32-bit counts cannot overflow.
uint64_t live_total(const TaskGroupState& g) {
  uint64_t total = 0;
  for (size_t s = 0; s < g.state_counts.size(); ++s) {
    if (s != static_cast<size_t>(S::Forgotten)) total += g.state_counts[s];
  }
  return total;
}

std::string prefix_name(const SchedulerState& st, const TaskGroupState& g) {
  const auto& prefixes = st.tables().prefixes;
  return g.prefix_id < prefixes.size() ? prefixes[g.prefix_id].name.str() : std::string();
}

std::optional<std::string> metadata_of(const TaskGroupState& g) {
  if (!g.metadata) return std::nullopt;
  return g.metadata->str();
}

}  // namespace

// The first match wins, so one erred task among a thousand in memory makes the group Erred.
// Forgotten is not looked at: a group with nothing else comes out as Released.
uint8_t group_state_code(const std::array<uint32_t, 8>& c) {
  if (count(c, S::Erred) != 0) return static_cast<uint8_t>(S::Erred);
  if (count(c, S::Processing) != 0) return static_cast<uint8_t>(S::Processing);
  if (count(c, S::Waiting) + count(c, S::Queued) + count(c, S::NoWorker) != 0) return static_cast<uint8_t>(S::Waiting);
  if (count(c, S::Memory) != 0) return static_cast<uint8_t>(S::Memory);
  return static_cast<uint8_t>(S::Released);
}

GroupsReport compute_groups(const SchedulerState& st, uint64_t timestamp_ms) {
  const auto& groups = st.tables().groups;
  GroupsReport report;
  report.timestamp_ms = timestamp_ms;
  report.total = groups.size();
  // The order is decided on indices; rows are built only for those kept.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) order.emplace_back(live_total(groups[i]), static_cast<uint32_t>(i));
  // Larger live total first, then more memory, then name: (total, bytes) of (5, 10), (5, 30) and
  // (9, 0) come out as indices 2, 1, 0. The final index comparison makes the result repeatable, as
  // partial_sort is not stable.
  auto before = [&](const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b) {
    if (a.first != b.first) return a.first > b.first;
    const TaskGroupState& ga = groups[a.second];
    const TaskGroupState& gb = groups[b.second];
    if (ga.memory_bytes != gb.memory_bytes) return ga.memory_bytes > gb.memory_bytes;
    if (ga.name.view() != gb.name.view()) return ga.name.view() < gb.name.view();
    return a.second < b.second;  // a stable order for equal keys
  };
  // Only the kept rows are put in order. With 1500 groups this gives 1000 rows while report.total
  // says 1500.
  const size_t keep = std::min(order.size(), kGroupRowLimit);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
  report.groups.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const TaskGroupState& g = groups[order[i].second];
    GroupRow& row = report.groups.emplace_back();
    row.name = g.name.str();
    row.prefix = prefix_name(st, g);
    row.example_key = g.first_key.str();
    row.released = count(g.state_counts, S::Released);
    row.waiting = count(g.state_counts, S::Waiting);
    row.queued = count(g.state_counts, S::Queued);
    row.no_worker = count(g.state_counts, S::NoWorker);
    row.processing = count(g.state_counts, S::Processing);
    row.memory = count(g.state_counts, S::Memory);
    row.erred = count(g.state_counts, S::Erred);
    row.forgotten = count(g.state_counts, S::Forgotten);
    row.total = order[i].first;
    row.memory_bytes = g.memory_bytes;
    row.cumulative_duration = g.total_duration;
    row.cumulative_bytes = g.total_nbytes;
    row.metadata = metadata_of(g);
  }
  return report;
}

GroupGraphReport compute_group_graph(const SchedulerState& st, uint64_t timestamp_ms) {
  const auto& groups = st.tables().groups;
  const auto& index = st.tables().group_index;
  GroupGraphReport report;
  report.timestamp_ms = timestamp_ms;

  constexpr uint32_t kNoNode = UINT32_MAX;
  // Node numbers are dense and skip groups without live tasks: live totals 3, 0, 2 give node_of
  // {0, kNoNode, 1} and group_of {0, 2}.
  std::vector<uint32_t> node_of(groups.size(), kNoNode);
  std::vector<uint32_t> group_of;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (live_total(groups[i]) == 0) continue;
    node_of[i] = static_cast<uint32_t>(group_of.size());
    group_of.push_back(static_cast<uint32_t>(i));
  }
  const size_t n = group_of.size();
  std::vector<std::vector<uint32_t>> deps(n);
  std::vector<std::vector<uint32_t>> dependents(n);
  for (uint32_t u = 0; u < n; ++u) {
    for (const SharedString& name : groups[group_of[u]].related_groups) {
      // A name that is not in the index, or whose group has no node, yields no edge. A
      // self-reference is dropped too: the node would wait for itself and never become ready
      // below.
      auto it = index.find(name);
      if (it == index.end() || it->second >= groups.size()) continue;
      const uint32_t v = node_of[it->second];
      if (v == kNoNode || v == u) continue;
      deps[u].push_back(v);
    }
    // Sorting brings repeats together for unique, so each edge is listed once here and in
    // dependents.
    std::sort(deps[u].begin(), deps[u].end());
    deps[u].erase(std::unique(deps[u].begin(), deps[u].end()), deps[u].end());
    for (uint32_t v : deps[u]) dependents[v].push_back(u);
  }

  auto name_of = [&](uint32_t u) { return groups[group_of[u]].name.view(); };
  auto later = [&](uint32_t a, uint32_t b) {  // the queue's "greater": smallest (name, node) first
    if (name_of(a) != name_of(b)) return name_of(a) > name_of(b);
    return a > b;
  };
  std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(later)> ready(later);
  std::vector<size_t> remaining(n);
  for (uint32_t u = 0; u < n; ++u) {
    remaining[u] = deps[u].size();
    if (remaining[u] == 0) ready.push(u);
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  std::vector<char> placed(n, 0);
  // Places a node once all its dependencies are placed. Nodes in a cycle, and those that depend on
  // one, never count down to zero and stay unplaced.
  while (!ready.empty()) {
    const uint32_t u = ready.top();
    ready.pop();
    order.push_back(u);
    placed[u] = 1;
    for (uint32_t d : dependents[u]) {
      if (--remaining[d] == 0) ready.push(d);
    }
  }
  // The unplaced nodes follow by name, so the report still holds every live group. For them a
  // dependency may stand at a later position.
  if (order.size() < n) {
    std::vector<uint32_t> rest;
    for (uint32_t u = 0; u < n; ++u) {
      if (!placed[u]) rest.push_back(u);
    }
    std::stable_sort(rest.begin(), rest.end(), [&](uint32_t a, uint32_t b) { return name_of(a) < name_of(b); });
    order.insert(order.end(), rest.begin(), rest.end());
  }

  // Inverts order, since deps holds node numbers but the report needs positions: order {2, 0, 1}
  // gives position {1, 2, 0}.
  std::vector<uint32_t> position(n);
  for (uint32_t p = 0; p < n; ++p) position[order[p]] = p;
  report.names.reserve(n);
  for (uint32_t u : order) {
    const TaskGroupState& g = groups[group_of[u]];
    report.names.push_back(g.name.str());
    report.prefixes.push_back(prefix_name(st, g));
    report.state.push_back(group_state_code(g.state_counts));
    report.total.push_back(live_total(g));
    report.metadata.push_back(metadata_of(g));
    // dep_indptr starts with a 0, so row p spans dep_indptr[p] to dep_indptr[p + 1]. If only the
    // third of three groups has dependencies, on the first two, the arrays are {0, 0, 0, 2} and
    // {0, 1}. Translating to positions can break the ascending order, hence the second sort.
    const size_t start = report.dep_indices.size();
    for (uint32_t v : deps[u]) report.dep_indices.push_back(position[v]);
    std::sort(report.dep_indices.begin() + static_cast<std::ptrdiff_t>(start), report.dep_indices.end());
    report.dep_indptr.push_back(static_cast<uint32_t>(report.dep_indices.size()));
  }
  return report;
}

void write_json(JsonWriter& w, const GroupRow& v) {
  using T = GroupRow;
  write_fields(
      w, v,
      std::tuple{json_field("name", &T::name), json_field("prefix", &T::prefix),
                 json_field("example_key", &T::example_key), json_field("released", &T::released),
                 json_field("waiting", &T::waiting), json_field("queued", &T::queued),
                 json_field("no_worker", &T::no_worker), json_field("processing", &T::processing),
                 json_field("memory", &T::memory), json_field("erred", &T::erred),
                 json_field("forgotten", &T::forgotten), json_field("total", &T::total),
                 json_field("memory_bytes", &T::memory_bytes),
                 json_field("cumulative_duration", &T::cumulative_duration),
                 json_field("cumulative_bytes", &T::cumulative_bytes),
                 json_field_omitted_when_absent("metadata", &T::metadata)});
}

void write_json(JsonWriter& w, const GroupsReport& v) {
  using T = GroupsReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("groups", &T::groups),
                          json_field("total", &T::total)});
}

// Absent metadata becomes null here instead of being left out, which keeps the arrays parallel to
// names.
void write_json(JsonWriter& w, const GroupGraphReport& v) {
  using T = GroupGraphReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("names", &T::names),
                          json_field("prefixes", &T::prefixes), json_field("state", &T::state),
                          json_field("total", &T::total), json_field("metadata", &T::metadata),
                          json_field("dep_indptr", &T::dep_indptr), json_field("dep_indices", &T::dep_indices)});
}

}  // namespace lorvik::scheduler::observability
