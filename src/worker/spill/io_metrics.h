// WorkerIoMetrics: the one set of I/O figures a worker shares between its
// pipelines, loops and heartbeat, and CurrentBytes, the guard that carries
// bytes on one of its in-flight gauges.
//
// Every field is an atomic, updated without the worker-state lock by whatever
// thread does the work (event loop, blocking pool). Spill storage uses the
// four spill gauges and the disk bandwidth estimate; the worker service adds
// the figures of its other paths here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lorvik::worker {

// The in-flight gauges, in the order of the heartbeat's fields.
enum class Gauge : uint8_t {
  kTransferSendSerialized = 0,
  kTransferSendCompressed = 1,
  kSpillSerialized = 2,
  kSpillCompressed = 3,
  kUnspillCurrentCompressed = 4,
  kUnspillDecompressed = 5,
};
inline constexpr size_t kGaugeCount = 6;

struct WorkerIoMetrics {
  std::array<std::atomic<uint64_t>, kGaugeCount> gauges{};
  // Bytes per second; 0 until the spill loop's first measurement.
  std::atomic<double> disk_bandwidth_bps{0.0};

  uint64_t gauge(Gauge g) const { return gauges[static_cast<size_t>(g)].load(std::memory_order_relaxed); }
};

// The spill loop's update of the disk bandwidth estimate from one completed
// spill write: writes of at least 4 MiB that took time give a sample of
// bytes per second; samples above 1e11 are ignored; the estimate moves a
// quarter of the way to each sample (the first sample is taken as it is).
// Called by one task at a time (the spill loop).
void update_disk_bandwidth(WorkerIoMetrics& metrics, uint64_t compressed_bytes, uint64_t write_ns);

// Bytes held on one gauge for as long as the guard lives. A guard with a
// count of 0, or a default-constructed one, changes nothing. Move-only.
class CurrentBytes {
 public:
  CurrentBytes() = default;
  CurrentBytes(std::shared_ptr<WorkerIoMetrics> metrics, uint64_t bytes, Gauge gauge);
  CurrentBytes(CurrentBytes&& other) noexcept
      : metrics_(std::move(other.metrics_)), bytes_(other.bytes_), gauge_(other.gauge_) {
    other.bytes_ = 0;
  }
  CurrentBytes& operator=(CurrentBytes&& other) noexcept;
  CurrentBytes(const CurrentBytes&) = delete;
  CurrentBytes& operator=(const CurrentBytes&) = delete;
  ~CurrentBytes() { release(); }

  uint64_t bytes() const { return bytes_; }
  // Subtracts the bytes now; the guard is then empty.
  void release();

 private:
  std::shared_ptr<WorkerIoMetrics> metrics_;
  uint64_t bytes_ = 0;
  Gauge gauge_ = Gauge::kSpillSerialized;
};

}  // namespace lorvik::worker
