// The task groups as a table (every group's counts, memory and compute
// time) and as a graph of the groups that still hold tasks, with the data
// flow between them in compressed-sparse-row form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

// Groups stay for the scheduler's life: the table returns the first rows of
// its order and says how many there are.
inline constexpr size_t kGroupRowLimit = 1000;

struct GroupRow {
  std::string name;
  std::string prefix;
  std::string example_key;
  uint64_t released = 0;
  uint64_t waiting = 0;
  uint64_t queued = 0;
  uint64_t no_worker = 0;
  uint64_t processing = 0;
  uint64_t memory = 0;
  uint64_t erred = 0;
  uint64_t forgotten = 0;
  uint64_t total = 0;
  int64_t memory_bytes = 0;
  double cumulative_duration = 0.0;
  int64_t cumulative_bytes = 0;
  std::optional<std::string> metadata;  // left out when absent
};

struct GroupsReport {
  uint64_t timestamp_ms = 0;
  std::vector<GroupRow> groups;
  uint64_t total = 0;  // every group, also those past the rows
};

struct GroupGraphReport {
  uint64_t timestamp_ms = 0;
  std::vector<std::string> names;
  std::vector<std::string> prefixes;
  std::vector<uint8_t> state;
  std::vector<uint64_t> total;
  std::vector<std::optional<std::string>> metadata;
  std::vector<uint32_t> dep_indptr{0};
  std::vector<uint32_t> dep_indices;
};

// The one state code of a group: Erred, Processing, Waiting (for any of
// Waiting, Queued, NoWorker), Memory, else Released.
uint8_t group_state_code(const std::array<uint32_t, 8>& counts);

GroupsReport compute_groups(const SchedulerState& st, uint64_t timestamp_ms);
GroupGraphReport compute_group_graph(const SchedulerState& st, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const GroupRow& v);
void write_json(JsonWriter& w, const GroupsReport& v);
void write_json(JsonWriter& w, const GroupGraphReport& v);

}  // namespace lorvik::scheduler::observability
