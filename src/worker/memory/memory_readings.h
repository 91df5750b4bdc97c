// What the worker can read about its own memory, where the platform offers
// it: the resident set size, the control group's memory figures and the C
// library allocator's statistics. The heartbeat samples them once a second,
// the trim and collection jobs before and after their work, the SIGTERM
// dump once.
//
// Each reading is a few small file reads or one allocator call: blocking,
// but cheap. Thread-safe; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvik::worker {

// The allocator's own account of its memory (glibc mallinfo2).
struct AllocatorStats {
  uint64_t arena_bytes = 0;           // obtained other than by mmap
  uint64_t mmap_regions = 0;          // separately mmapped blocks
  uint64_t mmap_bytes = 0;            // bytes in those blocks
  uint64_t allocated_bytes = 0;       // in use by allocations
  uint64_t free_bytes = 0;            // free, held by the allocator
  uint64_t releasable_top_bytes = 0;  // free at the top of the heap
  bool operator==(const AllocatorStats&) const = default;
};

// The memory controller of the process's control group. `max` is absent when
// the group has no limit ("max", or cgroup v1's "unlimited" value).
struct CgroupReading {
  std::optional<uint64_t> max;
  uint64_t current_bytes = 0;
  // Usage the kernel cannot simply drop: usage minus the inactive file cache.
  uint64_t nonreclaimable_bytes = 0;
  bool operator==(const CgroupReading&) const = default;
};

// One look at all three; absent parts were not available.
struct MemorySnapshot {
  uint64_t rss_bytes = 0;  // 0 when it could not be read
  std::optional<CgroupReading> cgroup;
  std::optional<AllocatorStats> allocator;
};

// Resident set size of this process, from /proc/self/statm; 0 when unreadable.
uint64_t read_rss_bytes();

// The allocator's statistics; none where the allocator is not glibc's.
std::optional<AllocatorStats> read_allocator_stats();

// This process's control-group memory reading; none outside a memory
// controller (or in the root group, which has no limit files).
std::optional<CgroupReading> read_cgroup();
// The same with the two roots given: `self_cgroup` is the text of
// /proc/self/cgroup, `sys_root` the cgroup mount ("/sys/fs/cgroup").
std::optional<CgroupReading> read_cgroup_at(std::string_view self_cgroup, const std::string& sys_root);

MemorySnapshot read_memory_snapshot();

}  // namespace lorvik::worker
