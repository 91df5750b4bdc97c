// Per-prefix progress rows, shared by the progress report and every dashboard
// update, and the progress report itself: counters, one row per worker, the
// cluster totals, queued tasks and per-prefix statistics. Built on the
// scheduler thread from a read-only view of the state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "scheduler/observability/json.h"
#include "scheduler/observability/workers.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

struct PrefixProgress {
  std::string name;
  std::array<uint32_t, 8> state_counts{};  // by SchedulerTaskState
  double duration_average = -1.0;
  int64_t memory_bytes = 0;
  double cumulative_duration = 0.0;
  int64_t cumulative_bytes = 0;
  // Seconds of compute left: the average times the tasks not yet done; -1
  // without a positive average.
  double time_remaining = -1.0;
};

using CountByPrefix = boost::unordered_flat_map<std::string, uint64_t, TextHash, std::equal_to<>>;

struct PrefixStats {
  uint64_t waiting = 0;
  uint64_t queued = 0;
  uint64_t processing = 0;
  uint64_t memory = 0;
  int64_t memory_bytes = 0;
  double duration_avg = 0.0;
  double time_estimate = 0.0;
  CountByPrefix dependents;
};

struct ProgressReport {
  uint64_t timestamp_ms = 0;
  uint64_t tasks_completed = 0;
  uint64_t tasks_submitted = 0;
  uint64_t total_threads = 0;
  std::vector<WorkerProgress> workers;  // worker-table order
  WorkerProgress totals;
  CountByPrefix queued;
  std::vector<PrefixProgress> prefixes;
  boost::unordered_flat_map<std::string, PrefixStats, TextHash, std::equal_to<>> prefix_stats;
};

// Above this many tasks, prefix fan-out is not counted task by task when the
// maintained per-prefix maps are empty.
inline constexpr size_t kDependentsFallbackTaskLimit = 50000;

// One row per prefix with a task in any state but Forgotten, in creation order.
std::vector<PrefixProgress> compute_task_prefix_progress(const std::vector<TaskPrefixState>& prefixes);
ProgressReport compute_progress(const SchedulerState& st, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const PrefixProgress& v);
void write_json(JsonWriter& w, const PrefixStats& v);
void write_json(JsonWriter& w, const ProgressReport& v);

}  // namespace lorvik::scheduler::observability
