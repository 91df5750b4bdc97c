// The cluster-wide span query: the scheduler process's own spans and those
// every worker holds, fetched at the time of the request, merged, deduplicated
// and cut to the newest `limit` by start time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/tracing/span.h"
#include "scheduler/observability/fanout.h"
#include "scheduler/observability/json.h"
#include "scheduler/observability/queries.h"
#include "scheduler/observability/state_access.h"

namespace lorvik::scheduler::observability {

// `limit` absent gives 1000; a larger one than 5000 (what the web interface
// asks) gives 5000, which also bounds what each worker returns.
inline constexpr uint64_t kSpansDefaultLimit = 1000;
inline constexpr uint64_t kSpansMaxLimit = 5000;

struct SpanInfo {
  SpanEventWire span;
  SharedString worker;  // "scheduler" or the answering worker's address
};

struct SpansReport {
  uint64_t timestamp_ms = 0;
  std::vector<SpanInfo> spans;
  uint64_t total_in_buffer = 0;
  uint64_t workers_queried = 0;
  uint64_t workers_responded = 0;
};

// The filter every source applies: the query's tests, `min_duration_ms` in
// nanoseconds (saturated), and the resolved limit.
SpanFilter span_filter_of(const SpansQuery& q);

// The merge, on any thread: the scheduler process's own matches first (when
// `include_scheduler`), then the workers' rows in arrival order; the first
// of each (span_id, start_ns) kept, ordered by start, the newest `limit`
// kept. `total_in_buffer` adds the process ring's length to `worker_total`.
struct SpanMerge {
  std::vector<SpanInfo> spans;
  uint64_t total_in_buffer = 0;
};
SpanMerge merge_spans(const SpanFilter& filter, bool include_scheduler, std::vector<SpanAnswer> answers,
                      uint64_t worker_total);

// The report: asks the selected workers through `fanout` and merges on its
// pool. On the scheduler thread.
boost::asio::awaitable<SpansReport> compute_spans_report_with_workers(SpansQuery q, StateAccess access,
                                                                      std::shared_ptr<WorkerFanout> fanout);

void write_json(JsonWriter& w, const SpanInfo& v);
void write_json(JsonWriter& w, const SpansReport& v);

}  // namespace lorvik::scheduler::observability
