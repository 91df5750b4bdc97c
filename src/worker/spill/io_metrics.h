// WorkerIoMetrics: the one set of I/O figures a worker shares between its
// pipelines, loops, peer tasks and heartbeat; CurrentBytes, the guard that
// carries bytes on one of its in-flight gauges; and the per-prefix tables
// with their size cap.
//
// Every counter, gauge and estimate is an atomic, updated without the
// worker-state lock by whatever thread does the work (event loop, blocking
// pool). The two per-prefix tables of the peer transfers have a mutex each,
// never held together with the other or with the worker-state lock.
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
#include <utility>
#include <vector>

#include "core/messages/records.h"
#include "core/types/shared.h"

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

struct WorkerIoMetrics {
  std::array<std::atomic<uint64_t>, kGaugeCount> gauges{};
  // Bytes per second; 0 until the spill loop's first measurement.
  std::atomic<double> disk_bandwidth_bps{0.0};
  // Bytes per second of received data; 0 or less: no estimate yet.
  std::atomic<double> recv_bandwidth_bps{0.0};

  // Nanoseconds the transfer send path spent serializing values for peers.
  std::atomic<uint64_t> serialize_ns{0};
  // What the transfer send pipelines sent: logical bytes, sends, send time,
  // keys, wire bytes, and the time items waited for the send queue, for the
  // write queue and in compression.
  std::atomic<uint64_t> send_bytes{0};
  std::atomic<uint64_t> send_count{0};
  std::atomic<uint64_t> send_ns{0};
  std::atomic<uint64_t> send_keys{0};
  std::atomic<uint64_t> send_wire_bytes{0};
  std::atomic<uint64_t> send_queue_ns{0};
  std::atomic<uint64_t> send_write_queue_ns{0};
  std::atomic<uint64_t> send_compress_ns{0};
  // Bytes the send pipelines spent on trial compression.
  std::atomic<uint64_t> compress_sample_bytes{0};
  // Logical bytes of every received batch, added before it is processed,
  // and of every value read back from disk.
  std::atomic<uint64_t> recv_bytes{0};

  // Transfer statistics per task prefix (capped, see prefix_entry).
  mutable std::mutex transfer_prefixes_mutex;
  std::unordered_map<std::string, TransferPrefixMetrics> transfer_prefixes;  // guarded by transfer_prefixes_mutex
  // The send pipelines' compression-ratio estimates per task prefix.
  std::mutex ratio_mutex;
  std::unordered_map<std::string, PrefixRatios> ratio_estimates;  // guarded by ratio_mutex

  uint64_t gauge(Gauge g) const { return gauges[static_cast<size_t>(g)].load(std::memory_order_relaxed); }
};

// A per-prefix table holds at most this many named prefixes; further new
// ones are counted under kOtherPrefix, so a table has at most 513 entries.
inline constexpr size_t kMaxPrefixes = kPrefixTableLimit;

// The record of `prefix` in `table` (a map from prefix text to a record),
// created all-zero when missing; a new prefix in a full table gets the
// "(other)" record instead. The caller holds the table's lock.
template <class Table>
typename Table::mapped_type& prefix_entry(Table& table, std::string_view prefix) {
  if (auto it = table.find(std::string(prefix)); it != table.end()) return it->second;
  if (table.size() >= kMaxPrefixes) return table[std::string(kOtherPrefix)];
  return table[std::string(prefix)];
}

// A per-prefix table's record for runs of keys of one prefix, looked up
// once per run (a batch's keys mostly share their prefix). The records of
// these tables stay where they are when others are added.
template <class Record>
class LastPrefix {
 public:
  explicit LastPrefix(std::unordered_map<std::string, Record>& table) : table_(table) {}
  Record& entry(std::string_view prefix) {
    if (record_ == nullptr || prefix != prefix_) {
      record_ = &prefix_entry(table_, prefix);
      prefix_.assign(prefix);
    }
    return *record_;
  }

 private:
  std::unordered_map<std::string, Record>& table_;
  std::string prefix_;
  Record* record_ = nullptr;
};

inline TransferPrefixMetrics& transfer_prefix_entry(WorkerIoMetrics& metrics, std::string_view prefix) {
  return prefix_entry(metrics.transfer_prefixes, prefix);
}

// One received batch, attributed to the prefixes of its keys: each key gets
// a share of the batch (its bytes over the batch's, or an equal share when
// the batch counts no bytes) of one message and of each of the four batch
// times. An empty batch changes nothing.
struct RecvBatchTimes {
  uint64_t wire_ns = 0;
  uint64_t queue_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
};
void record_recv_prefixes(WorkerIoMetrics& metrics, const std::vector<std::pair<Key, uint64_t>>& keys,
                          uint64_t total_bytes, const RecvBatchTimes& times);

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
