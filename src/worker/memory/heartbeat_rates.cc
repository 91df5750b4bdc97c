/*
 * Turns cumulative counters into per-second rates by subtracting the previous sample's totals and
 * dividing by the time between samples. In each heartbeat sample_host has to run before
 * sample_logical, because it alone updates the elapsed time both divide by. Each then stores its
 * totals as the next baseline.
 */
#include "worker/memory/heartbeat_rates.h"

#include <atomic>

namespace lorvik::worker {

namespace {

std::atomic<ExecutionTotalsFn> g_execution_totals{nullptr};

// Unsigned subtraction would wrap if a counter was reset: now 5 and before 8 give 0, not a number
// near 2^64.
uint64_t increase(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

void set_execution_totals_source(ExecutionTotalsFn source) { g_execution_totals.store(source); }

ExecutionTotals read_execution_totals() {
  // Loaded once, so the null test and the call see the same pointer even if another thread
  // replaces it in between.
  ExecutionTotalsFn source = g_execution_totals.load();
  return source ? source() : ExecutionTotals{};
}

double HeartbeatRates::per_second(uint64_t bytes) const {
  return elapsed_s_ > 0.0 ? static_cast<double>(bytes) / elapsed_s_ : 0.0;
}

double HeartbeatRates::rate(uint64_t now, uint64_t before) const { return per_second(increase(now, before)); }

void HeartbeatRates::sample_host(const HostTotals& totals, bool fresh, uint64_t now_ns, uint64_t nthreads,
                                 WorkerMetrics& m) {
  const uint64_t elapsed_ns = increase(now_ns, sampled_at_ns_);
  elapsed_s_ = static_cast<double>(elapsed_ns) / 1e9;
  HostTotals now = totals;
  if (!fresh) {
    // Reusing the old baselines makes these increases 0, while the stream and lock-wait totals
    // still advance.
    now.network = host_.network;
    now.disk_written = host_.disk_written;
    now.disk_read = host_.disk_read;
  }
  m.send_bandwidth = rate(now.network.sent_bytes, host_.network.sent_bytes);
  m.recv_bandwidth = rate(now.network.received_bytes, host_.network.received_bytes);
  // What the host moved beyond this process's own stream traffic.
  const uint64_t host_sent = increase(now.network.sent_bytes, host_.network.sent_bytes);
  const uint64_t host_received = increase(now.network.received_bytes, host_.network.received_bytes);
  const uint64_t own_sent = increase(now.stream_written, host_.stream_written);
  const uint64_t own_received = increase(now.stream_read, host_.stream_read);
  // If the host sent 1000 bytes and this process 400 over 2 s, the result is 300 bytes/s; more own
  // than host traffic clamps to 0.
  m.external_send_bandwidth = per_second(increase(host_sent, own_sent));
  m.external_recv_bandwidth = per_second(increase(host_received, own_received));
  m.device_write_bandwidth = rate(now.disk_written, host_.disk_written);
  m.device_read_bandwidth = rate(now.disk_read, host_.disk_read);
  // Thread-time available: 10 s with 4 threads is 40 s, so 2 s of waiting gives 5 percent. Zero
  // threads or no elapsed time gives 0.
  const double capacity = static_cast<double>(elapsed_ns) * static_cast<double>(nthreads);
  m.gil_wait_pct =
      capacity > 0.0 ? static_cast<double>(increase(now.gil_wait_ns, host_.gil_wait_ns)) / capacity * 100.0 : 0.0;
  // Replaced only after every rate above has been computed against the old totals.
  host_ = now;
  sampled_at_ns_ = now_ns;
}

void HeartbeatRates::sample_logical(const LogicalTotals& totals, WorkerMetrics& m) {
  m.logical_send_bandwidth = rate(totals.bytes_sent, logical_.bytes_sent);
  m.logical_recv_bandwidth = rate(totals.bytes_received, logical_.bytes_received);
  m.spill_bandwidth = rate(totals.spill_bytes, logical_.spill_bytes);
  m.unspill_bandwidth = rate(totals.unspill_bytes, logical_.unspill_bytes);
  logical_ = totals;
}

}  // namespace lorvik::worker
