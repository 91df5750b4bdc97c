// The observability answerer: one task on the scheduler thread that takes the
// report requests in arrival order, builds each report from the state between
// two message batches and sends it on the request's reply channel.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.h"
#include "scheduler/observability/fanout.h"
#include "scheduler/observability/request.h"
#include "scheduler/observability/state_access.h"

namespace lorvik::scheduler::observability {

// Wall-clock milliseconds since the Unix epoch; 0 before it.
uint64_t timestamp_ms_now();
uint64_t timestamp_ms_of(int64_t wall_ns_since_epoch);

// The threads that finish off-thread reports.
runtime::BlockingPool& report_pool();

// Builds and sends the reply of one request. A report this build does not
// make yet is refused by dropping its reply sender. A reply nobody waits for
// any more is built all the same and dropped.
void answer_request(const SchedulerState& st, ObservabilityRequest request, uint64_t timestamp_ms);

// The answerer loop: ends when every sender of the queue is gone and the
// queue is drained, or when cancelled. An off-thread report (reports.h) has
// its columns collected here and the rest built on the report pool; the
// requests that arrive while that runs share its reply, and a request whose
// requester is already gone starts nothing. The reports that ask the workers
// go through `fanout` (none: no worker is reachable) in tasks of their own.
boost::asio::awaitable<void> run_answerer(RequestReceiver requests, StateAccess access,
                                          std::shared_ptr<WorkerFanout> fanout = nullptr);

}  // namespace lorvik::scheduler::observability
