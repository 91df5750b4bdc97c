// The heartbeat's rates over a fake clock: increases over elapsed seconds,
// external traffic floored at zero, a failed host sample, a clock gone
// back, the interpreter-lock share, and logical totals counted from zero.
#include <gtest/gtest.h>

#include "worker/memory/heartbeat_rates.h"

namespace lorvik::worker {
namespace {

constexpr uint64_t kSec = 1'000'000'000;

HostTotals totals(uint64_t sent, uint64_t received, uint64_t written, uint64_t read, uint64_t own_written,
                  uint64_t own_read, uint64_t gil) {
  HostTotals t;
  t.network = {sent, received};
  t.disk_written = written;
  t.disk_read = read;
  t.stream_written = own_written;
  t.stream_read = own_read;
  t.gil_wait_ns = gil;
  return t;
}

TEST(HeartbeatRates, HostRatesAreIncreasesOverElapsedSeconds) {
  HeartbeatRates rates(totals(1000, 2000, 0, 0, 100, 100, 0), 10 * kSec);
  WorkerMetrics m;
  // Two seconds later; this process wrote 600 of the host's 4000 sent bytes,
  // and read more than the host received (loopback counted once), so the
  // external receive rate is 0, not negative.
  rates.sample_host(totals(5000, 3000, 8192, 4096, 700, 5100, 2 * kSec), true, 12 * kSec, 4, m);
  EXPECT_DOUBLE_EQ(m.send_bandwidth, 2000.0);
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 500.0);
  EXPECT_DOUBLE_EQ(m.external_send_bandwidth, (4000.0 - 600.0) / 2);
  EXPECT_DOUBLE_EQ(m.external_recv_bandwidth, 0.0);
  EXPECT_DOUBLE_EQ(m.device_write_bandwidth, 4096.0);
  EXPECT_DOUBLE_EQ(m.device_read_bandwidth, 2048.0);
  // 2 s waited out of 2 s x 4 threads.
  EXPECT_DOUBLE_EQ(m.gil_wait_pct, 25.0);
  EXPECT_DOUBLE_EQ(rates.elapsed_seconds(), 2.0);
}

TEST(HeartbeatRates, NoTimeOrNoThreadsOrAFailedSampleGiveZeros) {
  struct Case {
    const char* what;
    uint64_t now_ns;
    uint64_t nthreads;
    bool fresh;
    bool host_rates_zero, gil_zero;
  };
  const Case cases[] = {
      {"clock went back", 5 * kSec, 2, true, true, true},
      {"same instant", 10 * kSec, 2, true, true, true},
      {"no executor threads", 11 * kSec, 0, true, false, true},
      {"sampler failed", 11 * kSec, 2, false, true, false},
  };
  for (const Case& c : cases) {
    HeartbeatRates rates(totals(0, 0, 0, 0, 0, 0, 0), 10 * kSec);
    WorkerMetrics m;
    rates.sample_host(totals(1000, 1000, 1000, 1000, 0, 0, kSec / 2), c.fresh, c.now_ns, c.nthreads, m);
    for (double r : {m.send_bandwidth, m.recv_bandwidth, m.external_send_bandwidth, m.external_recv_bandwidth,
                     m.device_write_bandwidth, m.device_read_bandwidth}) {
      EXPECT_EQ(r == 0.0, c.host_rates_zero) << c.what;
    }
    EXPECT_EQ(m.gil_wait_pct == 0.0, c.gil_zero) << c.what;
  }
}

TEST(HeartbeatRates, AFailedSampleKeepsThePreviousHostBaseline) {
  HeartbeatRates rates(totals(0, 0, 0, 0, 0, 0, 0), 0);
  WorkerMetrics m;
  rates.sample_host(totals(999, 999, 999, 999, 0, 0, 0), false, 1 * kSec, 1, m);
  EXPECT_EQ(m.send_bandwidth, 0.0);
  // The next good sample measures from the old baseline over its own second.
  rates.sample_host(totals(1000, 0, 0, 0, 0, 0, 0), true, 2 * kSec, 1, m);
  EXPECT_DOUBLE_EQ(m.send_bandwidth, 1000.0);
}

TEST(HeartbeatRates, LogicalTotalsCountFromZeroThenFromTheLastSample) {
  HeartbeatRates rates(HostTotals{}, 0);
  WorkerMetrics m;
  rates.sample_host(HostTotals{}, true, kSec / 2, 1, m);
  rates.sample_logical({100, 200, 300, 400}, m);
  EXPECT_DOUBLE_EQ(m.logical_send_bandwidth, 200.0);
  EXPECT_DOUBLE_EQ(m.logical_recv_bandwidth, 400.0);
  EXPECT_DOUBLE_EQ(m.spill_bandwidth, 600.0);
  EXPECT_DOUBLE_EQ(m.unspill_bandwidth, 800.0);
  rates.sample_host(HostTotals{}, true, kSec, 1, m);
  // Counters that went back (a reset of the state) give 0, not a negative.
  rates.sample_logical({150, 100, 300, 400}, m);
  EXPECT_DOUBLE_EQ(m.logical_send_bandwidth, 100.0);
  EXPECT_DOUBLE_EQ(m.logical_recv_bandwidth, 0.0);
  EXPECT_DOUBLE_EQ(m.spill_bandwidth, 0.0);
}

TEST(ExecutionTotals, ReadZeroWithoutAHostThenFromTheInstalledSource) {
  EXPECT_EQ(read_execution_totals().call_ns, 0u);
  set_execution_totals_source([] { return ExecutionTotals{7, 9}; });
  EXPECT_EQ(read_execution_totals().gil_wait_ns, 7u);
  EXPECT_EQ(read_execution_totals().call_ns, 9u);
  set_execution_totals_source(nullptr);
}

}  // namespace
}  // namespace lorvik::worker
