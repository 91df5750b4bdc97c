// One task's reports: its detail (its row, what it still waits on, and two
// small breadth-first trees over its dependents and its dependencies), and
// the rows of its dependencies and of its dependents. The trees keep the 3
// largest children of each node, chosen in one pass over the children
// without copying or sorting them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

inline constexpr size_t kDetailWaitingOnRows = 20;
inline constexpr size_t kTreeNodeLimit = 20;
inline constexpr size_t kTreeChildren = 3;

struct TaskInfo {
  std::string key;
  std::string prefix;
  std::optional<std::string> group;           // left out when absent
  std::optional<std::string> group_metadata;  // left out when absent
  std::string state;
  int64_t nbytes = 0;
  std::optional<std::string> worker;  // null when none
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  double duration_avg = -1.0;
  std::optional<std::string> exception_text;  // left out when absent; capped
};

struct TaskTreeNode {
  TaskInfo task;
  uint64_t depth = 0;
  std::optional<std::string> parent_key;  // null at depth 0
  bool has_more_deps = false;
};

struct TaskDetailReport {
  uint64_t timestamp_ms = 0;
  TaskInfo task;
  std::vector<TaskInfo> waiting_on;
  std::vector<TaskTreeNode> dependents_tree;
  std::vector<TaskTreeNode> dependency_tree;
};

struct TaskRelationReport {
  uint64_t timestamp_ms = 0;
  std::string key;
  uint64_t total = 0;
  uint64_t returned = 0;
  std::vector<TaskInfo> tasks;
};

// The row of `key`; the "Unknown" row for a key the table does not hold.
// The worker is the one processing the task, else its first holder.
TaskInfo make_task_info(const SchedulerState& st, const Key& key);
// As make_task_info, and when neither names a worker, the worker of the
// newest placed, task_completed or task_erred event naming the key.
TaskInfo detail_task_info(const SchedulerState& st, const Key& key);

std::optional<TaskDetailReport> compute_task_detail(const SchedulerState& st, std::string_view key,
                                                    uint64_t timestamp_ms);
std::optional<TaskRelationReport> compute_task_dependencies(const SchedulerState& st, std::string_view key,
                                                            uint64_t limit, uint64_t timestamp_ms);
std::optional<TaskRelationReport> compute_task_dependents(const SchedulerState& st, std::string_view key,
                                                          uint64_t limit, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const TaskInfo& v);
void write_json(JsonWriter& w, const TaskTreeNode& v);
void write_json(JsonWriter& w, const TaskDetailReport& v);
void write_json(JsonWriter& w, const TaskRelationReport& v);

}  // namespace lorvik::scheduler::observability
