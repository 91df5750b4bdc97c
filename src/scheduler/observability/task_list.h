// The task list: the tasks that pass the state, prefix and worker filters,
// the first `limit` of them as rows, and the count of all that passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/observability/queries.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

inline constexpr uint64_t kTaskListDefaultLimit = 20;
inline constexpr uint64_t kTaskListMaxLimit = 100;

struct TaskListRow {
  std::string key;
  std::string prefix;
  std::string state;
  int64_t nbytes = 0;
  std::optional<std::string> worker;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  double duration_avg = -1.0;
};

struct TasksReport {
  uint64_t timestamp_ms = 0;
  std::vector<TaskListRow> tasks;
  uint64_t total_matching = 0;
};

// A comma-separated list of state names, read once: each piece trimmed of
// white space and compared without letter case to the lower-cased variant
// names ("noworker", not "no-worker"). A piece naming no state (the empty
// one included) matches nothing.
class StateFilter {
 public:
  static StateFilter parse(std::string_view list);
  bool matches(SchedulerTaskState s) const { return (bits_ >> static_cast<unsigned>(s)) & 1u; }

 private:
  uint32_t bits_ = 0;
};

// The worker a row names: the one processing the task, else its first
// holder, else none.
std::optional<std::string> current_worker(const TaskState& ts);
// The prefix's average duration, or -1 when it has none or the index is
// out of the list.
double prefix_duration_average(const SchedulerState& st, const TaskState& ts);

TasksReport compute_tasks(const SchedulerState& st, const TasksQuery& query, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const TaskListRow& v);
void write_json(JsonWriter& w, const TasksReport& v);

}  // namespace lorvik::scheduler::observability
