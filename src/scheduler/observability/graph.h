// The task graph snapshot and the state changes since a cursor.
//
// The snapshot is built in two steps so that the scheduler thread does only
// the first: `collect_graph` copies compact columns of the task table (shared
// keys, states, sort values, prefix numbers and the shared dependency lists)
// in one pass under the borrow, never touching a dependency's own record;
// `arrange_graph` sorts, numbers the nodes and maps dependencies to node
// numbers, and `graph_json` writes the text, on any thread, from the columns
// alone.
//
// The transitions walk the event log from the cursor, at most
// kGraphTransitionsCap entries per reply; the reply's cursor is where the walk
// stopped, so a viewer that polls again continues from there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/observability/queries.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

// The most key/state pairs one transitions reply carries.
inline constexpr size_t kGraphTransitionsCap = 50000;
// The sort value of a task without a priority.
inline constexpr int32_t kNoPrioritySortValue = INT32_MAX;

// The task table as the snapshot reads it, in the walk's order.
struct GraphColumns {
  uint64_t generation = 0;
  uint64_t cursor = 0;
  uint64_t timestamp_ms = 0;
  std::vector<Key> keys;
  std::vector<int32_t> sort_values;
  std::vector<uint8_t> states;
  std::vector<uint32_t> prefix_ids;         // into prefix_names; out of range: split the key
  std::vector<SharedKeyList> dep_lists;      // each task's dependency list, held
  std::vector<SharedString> prefix_names;    // the prefix table's names
};

struct GraphReport {
  uint64_t generation = 0;
  uint64_t cursor = 0;
  std::vector<Key> keys;
  std::vector<SharedString> prefix_names;
  std::vector<uint32_t> prefix;
  std::vector<uint8_t> state;
  std::vector<uint32_t> dep_indptr;
  std::vector<uint32_t> dep_indices;
  uint64_t timestamp_ms = 0;
};

// The snapshot's JSON text, shared by every request one build serves.
using SharedJson = std::shared_ptr<const std::string>;

// On the scheduler thread, under the borrow: one pass over the task table.
GraphColumns collect_graph(const SchedulerState& st, uint64_t timestamp_ms);
// Anywhere: the nodes ordered by sort value then key, dependencies as node numbers.
GraphReport arrange_graph(GraphColumns columns);
// Both steps and the JSON text.
SharedJson graph_json(GraphColumns columns);

struct GraphTransitionsReport {
  uint64_t cursor = 0;
  bool dropped = false;
  std::vector<Key> keys;
  std::vector<uint8_t> states;
};

GraphTransitionsReport compute_graph_transitions(const SchedulerState& st, const GraphTransitionsQuery& query);

void write_json(JsonWriter& w, const GraphTransitionsReport& v);

}  // namespace lorvik::scheduler::observability
