// The cluster-wide log query: the scheduler's own log ring and every asked
// worker's, each filtered at its source (level, time, target, message), then
// merged and cut to the newest `limit` entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/logs/log_entry.h"
#include "scheduler/observability/fanout.h"
#include "scheduler/observability/json.h"
#include "scheduler/observability/queries.h"
#include "scheduler/observability/state_access.h"

namespace lorvik::scheduler::observability {

// `limit` absent gives 50; a larger one than 10000 gives 10000, which also
// bounds what each worker returns.
inline constexpr uint64_t kLogsDefaultLimit = 50;
inline constexpr uint64_t kLogsMaxLimit = 10000;

struct LogsReport {
  uint64_t timestamp_ms = 0;
  std::vector<LogEntry> logs;  // oldest first
  uint64_t total_in_buffer = 0;
  uint64_t workers_queried = 0;
  uint64_t workers_responded = 0;
};

uint64_t logs_limit_of(const LogsQuery& q);

// The merge, on any thread: the scheduler's rows, then the workers' in
// arrival order; rows outside the source selection (`worker`, when it names
// an address) or without `message_contains` dropped, the newest `limit`
// kept, oldest first.
std::vector<LogEntry> merge_logs(std::vector<LogEntry> own, std::vector<LogAnswer> answers,
                                 const std::optional<std::string>& worker,
                                 const std::optional<std::string>& message_contains, size_t limit);

// The report: reads the scheduler's ring, asks the selected workers through
// `fanout` and merges on its pool. On the scheduler thread.
boost::asio::awaitable<LogsReport> compute_logs_report_with_workers(LogsQuery q, StateAccess access,
                                                                    std::shared_ptr<WorkerFanout> fanout);

void write_json(JsonWriter& w, const LogsReport& v);

}  // namespace lorvik::scheduler::observability
