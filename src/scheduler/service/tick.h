// What the tick and the lease scan leave for the console's stall report: the
// latest stall diagnostic (process-wide) and the lines that show one
// scheduler's tick and inbound counters. Written on scheduler threads, read on
// the stall detector's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "scheduler/service/metrics.h"
#include "scheduler/state/state.h"

namespace lorvik::comm {
struct InboundCounters;
}

namespace lorvik::scheduler {

struct StallDiagnostic {
  std::string text;
  uint64_t refreshed_wall_ns = 0;
  bool has_work = false;
};
// A copy of the latest diagnostic (empty before the first refresh).
StallDiagnostic stall_diagnostic();
void store_stall_diagnostic(StallDiagnostic diagnostic);
// Wall-clock nanoseconds of the last refresh, taken by compare-and-swap.
std::atomic<uint64_t>& stall_refresh_stamp();
// The diagnostic is refreshed at most this often.
inline constexpr uint64_t kStallRefreshIntervalNs = 5'000'000'000;

// Whether the cluster has anything left to do: tasks not yet finished (a
// task in memory or erred is done), queued work, pending transfers, or a
// worker that is computing, receiving or has sends queued.
bool has_work(const SchedulerState& st);

// "scheduler_liveness: tick_tasks_started=.. last_tick_age=..\n" at Time `now_ns`.
std::string liveness_line(const TickCounters& c, uint64_t now_ns);
// "scheduler_inbound: active_connections=.. last_handler_finish_age=..\n".
std::string inbound_line(const comm::InboundCounters& c, uint64_t now_ns);
// An age for those lines: seconds with three decimals and "s", or "never".
std::string stamp_age(uint64_t stamp_ns, uint64_t now_ns);

}  // namespace lorvik::scheduler
