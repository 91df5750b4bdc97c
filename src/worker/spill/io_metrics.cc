/*
 * Updates the shared I/O figures from three sides: the smoothed disk bandwidth, the in-flight
 * gauges behind CurrentBytes, and the per-prefix receive table. The atomics use relaxed order
 * because each figure stands alone and publishes no other data. Only the prefix table needs its
 * mutex, held for a whole batch.
 */
#include "worker/spill/io_metrics.h"

#include <algorithm>
#include <utility>

#include "core/types/key.h"

namespace lorvik::worker {

void update_disk_bandwidth(WorkerIoMetrics& metrics, uint64_t compressed_bytes, uint64_t write_ns) {
  if (compressed_bytes < 4194304 || write_ns == 0) return;
  const double sample = static_cast<double>(compressed_bytes) * 1e9 / static_cast<double>(write_ns);
  if (sample > 1e11) return;
  const double old = metrics.disk_bandwidth_bps.load(std::memory_order_relaxed);
  // The load and the store are separate steps, so two concurrent callers could lose a sample. With
  // an old estimate of 100 and a sample of 200 the result is 125.
  metrics.disk_bandwidth_bps.store(old > 0.0 ? 0.25 * sample + 0.75 * old : sample,
                                   std::memory_order_relaxed);
}

// Without metrics the count is forced to 0, so a nonzero bytes_ implies a non-null metrics_, which
// release() relies on.
CurrentBytes::CurrentBytes(std::shared_ptr<WorkerIoMetrics> metrics, uint64_t bytes, Gauge gauge)
    : metrics_(std::move(metrics)), bytes_(metrics_ ? bytes : 0), gauge_(gauge) {
  if (bytes_ != 0) metrics_->gauges[static_cast<size_t>(gauge_)].fetch_add(bytes_, std::memory_order_relaxed);
}

CurrentBytes& CurrentBytes::operator=(CurrentBytes&& other) noexcept {
  if (this != &other) {
    // Gives back this guard's own bytes first; overwriting them would leave its gauge too high for
    // good.
    release();
    metrics_ = std::move(other.metrics_);
    bytes_ = other.bytes_;
    gauge_ = other.gauge_;
    other.bytes_ = 0;
  }
  return *this;
}

void CurrentBytes::release() {
  if (bytes_ != 0) metrics_->gauges[static_cast<size_t>(gauge_)].fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
  metrics_.reset();
}

void record_recv_prefixes(WorkerIoMetrics& metrics, const std::vector<std::pair<Key, uint64_t>>& keys,
                          uint64_t total_bytes, const RecvBatchTimes& times) {
  if (keys.empty()) return;
  auto share = [](uint64_t ns, double weight) { return static_cast<uint64_t>(static_cast<double>(ns) * weight); };
  std::lock_guard lock(metrics.transfer_prefixes_mutex);
  LastPrefix<TransferPrefixMetrics> prefixes(metrics.transfer_prefixes);
  const double even = 1.0 / static_cast<double>(std::max<size_t>(keys.size(), 1));
  for (const auto& [key, bytes] : keys) {
    // A key with 300 of the batch's 400 bytes weighs 0.75, so it books 0.75 of a message but still
    // one whole key.
    const double weight =
        total_bytes != 0 ? static_cast<double>(bytes) / static_cast<double>(total_bytes) : even;
    TransferPrefixMetrics& m = prefixes.entry(key_split(key.view()));
    m.recv_msgs += weight;
    m.recv_keys += 1;
    m.recv_logical_bytes += bytes;
    m.recv_wire_ns += share(times.wire_ns, weight);
    m.recv_queue_ns += share(times.queue_ns, weight);
    m.recv_decompress_ns += share(times.decompress_ns, weight);
    m.recv_deserialize_ns += share(times.deserialize_ns, weight);
  }
}

}  // namespace lorvik::worker
