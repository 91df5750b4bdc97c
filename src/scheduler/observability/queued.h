// The tasks not yet running and why: the root-task queue by priority, and
// the waiting tasks with the most missing dependencies first, each with one
// dependency it waits for. Both keep only the rows they return while they
// walk: the order's first `limit` entries are selected, never the whole set
// sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

struct QueuedTaskRow {
  std::string key;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  std::optional<std::pair<int64_t, int32_t>> priority;  // left out when absent
};

struct QueuedReport {
  uint64_t timestamp_ms = 0;
  uint64_t total = 0;
  uint64_t returned = 0;
  std::vector<QueuedTaskRow> tasks;
};

struct BlockedTaskRow {
  std::string key;
  uint64_t n_waiting_on = 0;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  std::optional<std::string> blocking_example_key;    // left out when absent
  std::optional<std::string> blocking_example_state;  // left out when absent
};

struct BlockedReport {
  uint64_t timestamp_ms = 0;
  uint64_t total = 0;
  uint64_t returned = 0;
  std::vector<BlockedTaskRow> tasks;
};

QueuedReport compute_queued(const SchedulerState& st, uint64_t limit, uint64_t timestamp_ms);
BlockedReport compute_blocked(const SchedulerState& st, uint64_t limit, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const QueuedTaskRow& v);
void write_json(JsonWriter& w, const QueuedReport& v);
void write_json(JsonWriter& w, const BlockedTaskRow& v);
void write_json(JsonWriter& w, const BlockedReport& v);

}  // namespace lorvik::scheduler::observability
