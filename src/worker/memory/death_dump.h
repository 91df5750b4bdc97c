// The death dump's document: what a worker records about itself when its
// process receives SIGTERM. build_locked_dump reads the worker state (its
// lock held by the caller); build_minimal_dump is the reduced document for a
// worker whose state stayed locked, made of figures read without the lock.
//
// The scans whose cost grows with the number of keys (the two top lists, the
// protected set and the spillable estimate) share a 20 ms budget; every list
// is capped (20 entries, 50 keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/memory/dump_json.h"
#include "worker/memory/memory_readings.h"
#include "worker/spill/io_metrics.h"
#include "worker/state/state.h"

namespace lorvik::worker {

inline constexpr uint64_t kDumpLockTimeoutMs = 50;
inline constexpr uint64_t kDumpScanBudgetNs = 20'000'000;
inline constexpr size_t kDumpTopEntries = 20;
inline constexpr size_t kDumpSampleKeys = 50;

// Figures read the moment SIGTERM is seen, before the state lock is tried.
struct DumpSnapshot {
  std::optional<AllocatorStats> allocator;
  std::optional<CgroupReading> cgroup;
  uint64_t timestamp_ns = 0;           // wall clock, Unix nanoseconds
  uint64_t fresh_rss_bytes = 0;        // 0 when not read
  int64_t inbound_in_flight_bytes = 0; // the process-wide gauge, negative read as 0
  uint32_t pid = 0;
};

// Wall clock and pid, the inbound gauge and the memory readings, now.
DumpSnapshot take_dump_snapshot();

// The worker's shared send and receive counters and byte gauges, copied
// without a lock (each is one atomic load).
struct DumpCounters {
  uint64_t send_serialize_ns = 0;
  uint64_t send_bytes = 0;
  uint64_t counter_bytes_received = 0;
  uint64_t send_count = 0;
  uint64_t send_ns = 0;
  uint64_t transfer_send_serialized_bytes = 0;
  uint64_t transfer_send_compressed_bytes = 0;
  uint64_t spill_serialized_bytes = 0;
  uint64_t spill_compressed_bytes = 0;
  uint64_t unspill_current_compressed_bytes = 0;
  uint64_t unspill_decompressed_bytes = 0;
  uint64_t transient_bytes = 0;  // the six gauges' sum
};
DumpCounters copy_dump_counters(const WorkerIoMetrics& metrics);

// A monotonic clock in nanoseconds; tests pass one that jumps.
using DumpClock = uint64_t (*)();
uint64_t dump_mono_ns();

// The full document. Only reads `state`; the caller holds its lock.
Json build_locked_dump(const WorkerStateData& state, const DumpSnapshot& snapshot, const DumpCounters& counters,
                       uint64_t wait_ns, DumpClock clock = dump_mono_ns);

// The reduced document of a worker whose state lock was not obtained.
Json build_minimal_dump(std::string_view worker, const DumpSnapshot& snapshot, const DumpCounters& counters,
                        uint64_t wait_ns);

// The first 50 keys of records in `state` met in the table's order, sorted.
std::vector<std::string> sorted_sample(const WorkerStateData& worker, WorkerTaskState state);

// The `allocator` member: the statistics, or null.
Json allocator_json(const DumpSnapshot& snapshot);

}  // namespace lorvik::worker
