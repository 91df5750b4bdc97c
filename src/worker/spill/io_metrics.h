// WorkerIoMetrics: the one set of I/O figures a worker shares between its
// pipelines, loops and heartbeat, and CurrentBytes, the guard that carries
// bytes on one of its in-flight gauges.
//
// Every counter is an atomic, updated without the worker-state lock by
// whatever thread does the work (event loop, blocking pool); the two
// per-prefix tables have a mutex each, never held together with the other
// or with the worker-state lock. Spill storage uses the four spill gauges and
// the disk bandwidth estimate; the peer transfers (worker/transfer) the send
// counters, the transfer gauges, the network estimate and both tables.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/messages/records.h"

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

// Measured compressed / uncompressed ratios of one task prefix's values, per
// codec; absent until a first observation.
struct PrefixRatios {
  std::optional<double> lz4;
  std::optional<double> zstd;
  std::optional<double> shuffle_lz4;
  std::optional<double> shuffle_zstd;
  bool operator==(const PrefixRatios&) const = default;
};

// A table keyed by task prefix holds at most this many named prefixes; later
// prefixes share kOtherPrefix.
inline constexpr size_t kMaxPrefixes = 512;
inline constexpr std::string_view kOtherPrefix = "(other)";

struct WorkerIoMetrics {
  std::array<std::atomic<uint64_t>, kGaugeCount> gauges{};
  // Bytes per second; 0 until the spill loop's first measurement.
  std::atomic<double> disk_bandwidth_bps{0.0};
  // Bytes per second of received data-transfer frames; 0 or less until the
  // receive path's first measurement.
  std::atomic<double> net_bandwidth_bps{0.0};

  // The send path: time serializing values for peers, then the writer's
  // counters of successful writes.
  std::atomic<uint64_t> send_serialize_ns{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> send_count{0};
  std::atomic<uint64_t> send_ns{0};
  std::atomic<uint64_t> keys_sent{0};
  std::atomic<uint64_t> wire_bytes_sent{0};
  std::atomic<uint64_t> send_queue_ns{0};
  std::atomic<uint64_t> send_write_queue_ns{0};
  std::atomic<uint64_t> compress_ns{0};
  std::atomic<uint64_t> compress_sample_bytes{0};
  // Logical bytes of every received batch, added before it is processed.
  std::atomic<uint64_t> received_bytes{0};

  std::mutex transfer_mutex;
  std::unordered_map<std::string, TransferPrefixMetrics> transfer_prefixes;  // guarded by transfer_mutex
  std::mutex ratio_mutex;
  std::unordered_map<std::string, PrefixRatios> ratio_estimates;  // guarded by ratio_mutex

  uint64_t gauge(Gauge g) const { return gauges[static_cast<size_t>(g)].load(std::memory_order_relaxed); }
};

// The record of `prefix` in a per-prefix table, created empty; once the table
// holds kMaxPrefixes prefixes, a new one is counted under kOtherPrefix. The
// caller holds the table's mutex.
template <class Map>
typename Map::mapped_type& prefix_entry(Map& table, std::string_view prefix) {
  if (auto it = table.find(std::string(prefix)); it != table.end()) return it->second;
  if (table.size() >= kMaxPrefixes) return table[std::string(kOtherPrefix)];
  return table[std::string(prefix)];
}

inline TransferPrefixMetrics& transfer_prefix_entry(WorkerIoMetrics& metrics, std::string_view prefix) {
  return prefix_entry(metrics.transfer_prefixes, prefix);
}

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
