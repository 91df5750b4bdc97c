// The cluster summary (one flat object of cluster-wide counts) and the
// adaptive worker target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "scheduler/observability/json.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

struct ClusterReport {
  uint64_t timestamp_ms = 0;
  std::optional<std::string> lorvik_version;  // filled by the handler
  uint64_t tasks_total = 0;
  uint64_t tasks_released = 0;
  uint64_t tasks_waiting = 0;
  uint64_t tasks_processing = 0;
  uint64_t tasks_memory = 0;
  uint64_t tasks_erred = 0;
  uint64_t tasks_queued = 0;
  uint64_t workers_total = 0;
  uint64_t workers_idle = 0;
  uint64_t clients_total = 0;
  uint64_t total_threads = 0;
  double total_occupancy = 0.0;
  uint64_t pending_transfers = 0;
  uint64_t pending_transfer_bytes = 0;
  uint64_t transfer_failures = 0;
  uint64_t event_log_total = 0;
  uint64_t tasks_submitted = 0;
  uint64_t tasks_completed = 0;
  uint64_t tasks_failed = 0;
};

struct AdaptiveTargetReport {
  uint64_t workers = 0;
};

ClusterReport compute_cluster(const SchedulerState& st, uint64_t timestamp_ms);
// The report's JSON with the version the handler's map gives for "lorvik".
std::string cluster_json(ClusterReport report, const std::map<std::string, std::string>& versions);

void write_json(JsonWriter& w, const ClusterReport& v);
void write_json(JsonWriter& w, const AdaptiveTargetReport& v);

}  // namespace lorvik::scheduler::observability
