// The heartbeat's rates: how fast the host's network and disks, this
// process's stream transports and the worker's own logical, spill and
// unspill byte counters moved since the previous heartbeat, and the share of
// time the executor threads waited for the interpreter lock.
//
// A rate is the increase of a cumulative total since the previous sample,
// clamped at zero, over the seconds between the two samples; 0 when that
// time is not positive (a clock that went back). Pure: times come in as
// arguments. Owned by one heartbeat loop.
#pragma once

#include <cstdint>
#include <optional>

#include "core/messages/records.h"
#include "worker/memory/host_readings.h"

namespace lorvik::worker {

// The process-wide totals of the Python host's execution timers: time spent
// acquiring the interpreter lock and inside task calls, in nanoseconds. The
// host installs the reader when the module is imported; without one both
// read 0.
struct ExecutionTotals {
  uint64_t gil_wait_ns = 0;
  uint64_t call_ns = 0;
};
using ExecutionTotalsFn = ExecutionTotals (*)();
void set_execution_totals_source(ExecutionTotalsFn source);
ExecutionTotals read_execution_totals();

// The totals of one sample taken outside the worker-state lock.
struct HostTotals {
  NetworkTotals network;      // all interfaces
  uint64_t disk_written = 0;  // sum_device_io
  uint64_t disk_read = 0;
  uint64_t stream_written = 0;  // this process's stream transports
  uint64_t stream_read = 0;
  uint64_t gil_wait_ns = 0;
};

// The worker's own cumulative byte counters, read under the lock.
struct LogicalTotals {
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t spill_bytes = 0;
  uint64_t unspill_bytes = 0;
};

class HeartbeatRates {
 public:
  // The baselines, taken when the loop starts at monotonic `now_ns`. The
  // logical totals start at zero, so the first heartbeat counts everything
  // since the worker started.
  HeartbeatRates(const HostTotals& baseline, uint64_t now_ns) : host_(baseline), sampled_at_ns_(now_ns) {}

  // One sample at `now_ns`: fills send/recv, external send/recv and device
  // write/read bandwidths and `gil_wait_pct` (over `nthreads` executor
  // threads) in `m`, then keeps the totals as the next baselines. `fresh`
  // carries the network and disk totals of the blocking sampler, none when
  // it failed: the previous ones count again, so the host rates are 0.
  void sample_host(const HostTotals& totals, bool fresh, uint64_t now_ns, uint64_t nthreads, WorkerMetrics& m);

  // Fills the logical send/recv, spill and unspill bandwidths over the same
  // elapsed time, and keeps `totals` for next time.
  void sample_logical(const LogicalTotals& totals, WorkerMetrics& m);

  // Seconds between the last two samples (0 when not positive).
  double elapsed_seconds() const { return elapsed_s_; }

 private:
  double per_second(uint64_t bytes) const;
  double rate(uint64_t now, uint64_t before) const;

  HostTotals host_;
  LogicalTotals logical_;
  uint64_t sampled_at_ns_;
  double elapsed_s_ = 0.0;
};

}  // namespace lorvik::worker
