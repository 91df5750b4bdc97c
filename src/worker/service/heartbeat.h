// The heartbeat's figures: what one WorkerMetrics record takes from the
// worker state (under its lock) and from the worker's shared I/O figures
// (lock-free), and the memory jobs the heartbeat starts.
//
// The loop itself is Worker::heartbeat_loop (heartbeat.cc): once a second it
// samples the process and the host, updates the state's memory figures and
// pause state, applies the memory-release policy and queues a Heartbeat.
#pragma once

#include <cstdint>
#include <functional>

#include "core/messages/records.h"
#include "worker/memory/heartbeat_rates.h"
#include "worker/memory/memory_policy.h"
#include "worker/spill/io_metrics.h"
#include "worker/state/state.h"

namespace lorvik::runtime {
class BlockingPool;
class EventLoop;
}  // namespace lorvik::runtime

namespace lorvik::worker {

// The state's fields of the record: memory, counts, spill, unspill and
// receive counters, paused and I/O flags, cgroup figures, error-log size
// and a copy of the spill-prefix table. Only reads `state`.
void read_state_metrics(const WorkerStateData& state, WorkerMetrics& m);

// The I/O figures' fields: serialization and send counters, the six gauges
// with the inbound in-flight bytes (`inbound`, negative read as 0) and
// their sum, and a copy of the transfer-prefix table (under its mutex).
void read_io_metrics(const WorkerIoMetrics& io, int64_t inbound, WorkerMetrics& m);

// The logical totals whose rates the heartbeat reports.
LogicalTotals logical_totals(const WorkerStateData& state, const WorkerIoMetrics& io);

// The two memory-release jobs as the heartbeat starts them: each must
// return at once (the work runs elsewhere). Empty members get the
// defaults, which run collect_python_gc_and_log and maybe_trim on the
// worker's blocking-task pool, detached.
struct MemoryJobs {
  std::function<void(uint64_t managed_bytes)> collect;
  std::function<void(TrimReason reason, uint64_t managed_bytes)> trim;
};
// `jobs` with its empty members filled by the defaults: jobs on `pool`,
// awaited by a detached task on `loop`.
MemoryJobs with_default_jobs(runtime::EventLoop& loop, runtime::BlockingPool& pool, MemoryJobs jobs);

}  // namespace lorvik::worker
