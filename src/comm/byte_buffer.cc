// The reserve of freed large-buffer mappings behind ByteBuffer::mapped.
#include "comm/byte_buffer.h"

#include <mutex>
#include <vector>

namespace lorvik::comm::detail {

namespace {

// Enough for what a steady stream of received values has in flight (a
// connection reads up to 8 frames ahead, a frame merges many values) plus a
// couple of the largest bodies read at once (a frame's eager allocation is at
// most 64 MiB), so a stream of received values reuses its pages; a process
// keeps at most this much memory it no longer uses, less when a worker's
// memory limit asks for less (limit_kept_mapping_bytes). It also holds two
// blocks of 100 MB at once: a task's run_spec is still held while the
// client copies that task's result of the same size out of the worker's
// array in the same process, and with room for only one of them the other
// was unmapped on every round and faulted in afresh on the next.
constexpr size_t kKeptBytes = size_t{256} << 20;
// Only the bytes bound the reserve: a body gets a mapping of its own from
// 256 KiB, so this many is what the bytes allow at the smallest. Kept fewer,
// a round of received values that replace held ones found the reserve empty
// and took a fresh mapping, and a page fault every 4 KiB, for each value in
// flight before the first replaced one was freed.
constexpr size_t kKeptMappings = kKeptBytes / (size_t{256} << 10);

struct Kept {
  uint8_t* base;
  size_t len;
};

struct Reserve {
  std::mutex mutex;
  std::vector<Kept> kept;  // oldest first; guarded by mutex
  size_t bytes = 0;        // guarded by mutex
  size_t cap = kKeptBytes;  // guarded by mutex
};

// Takes the oldest kept mappings out until the reserve is within its bounds;
// the caller unmaps them outside the lock (or here, when there is no room to
// list them).
void evict_over_bounds(Reserve& r, std::vector<Kept>& drop) noexcept {
  size_t evict = 0;
  while (evict < r.kept.size() && (r.bytes > r.cap || r.kept.size() - evict > kKeptMappings)) {
    r.bytes -= r.kept[evict].len;
    ++evict;
  }
  if (evict == 0) return;
  try {
    drop.insert(drop.end(), r.kept.begin(), r.kept.begin() + static_cast<ptrdiff_t>(evict));
  } catch (...) {
    for (size_t i = 0; i < evict; ++i) ::munmap(r.kept[i].base, r.kept[i].len);
  }
  r.kept.erase(r.kept.begin(), r.kept.begin() + static_cast<ptrdiff_t>(evict));
}

Reserve& reserve() {
  // Never destroyed: buffers may still be freed during process exit.
  static Reserve* r = new Reserve();
  return *r;
}

}  // namespace

uint8_t* take_mapping(size_t len) {
  Reserve& r = reserve();
  Kept grown{nullptr, 0};
  {
    std::lock_guard lock(r.mutex);
    // The smallest kept mapping that is large enough. Up to twice the size
    // it is taken whole, its excess pages unmapped; larger, the body takes
    // its first pages and the rest stays kept. A fresh mapping instead would
    // take a page fault and a zeroed page every 4 KiB, while a worker that
    // freed large values holds their pages: 1 MiB values received after
    // 64 MiB ones found a reserve of 192 MiB and faulted in every page.
    size_t best = r.kept.size();
    // Failing that, the largest kept mapping at least half the size, grown
    // (below): a 400 KiB compressed frame that took the first pages of the
    // 100 MB mapping a client's run_spec had just freed leaves the body
    // decompressed from that frame the rest of it, and 400 KiB to fault in
    // instead of 100 MB.
    size_t below = r.kept.size();
    for (size_t i = 0; i < r.kept.size(); ++i) {
      const size_t have = r.kept[i].len;
      if (have >= len) {
        if (best == r.kept.size() || have < r.kept[best].len) best = i;
      } else if (have >= len - len / 2 && (below == r.kept.size() || have > r.kept[below].len)) {
        below = i;
      }
    }
    if (best != r.kept.size()) {
      Kept& k = r.kept[best];
      uint8_t* base = k.base;
      if (k.len - len > len) {
        k.base += len;
        k.len -= len;
        r.bytes -= len;
        return base;
      }
      const size_t excess = k.len - len;
      r.bytes -= k.len;
      r.kept.erase(r.kept.begin() + static_cast<ptrdiff_t>(best));
      if (excess != 0) ::munmap(base + len, excess);
      return base;
    }
    if (below != r.kept.size()) {
      grown = r.kept[below];
      r.kept.erase(r.kept.begin() + static_cast<ptrdiff_t>(below));
      r.bytes -= grown.len;
    }
  }
  if (grown.base != nullptr) {
    // The new pages come as the bytes arrive, as in a fresh mapping.
    void* p = ::mremap(grown.base, grown.len, len, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) return static_cast<uint8_t*>(p);
    ::munmap(grown.base, grown.len);
  }
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void give_back_mapping(uint8_t* base, size_t len) noexcept {
  std::vector<Kept> drop;
  {
    Reserve& r = reserve();
    std::lock_guard lock(r.mutex);
    if (len <= r.cap) {
      try {
        r.kept.push_back(Kept{base, len});
        r.bytes += len;
        base = nullptr;
      } catch (...) {
        // No room to note it: unmapped below.
      }
    }
    evict_over_bounds(r, drop);
  }
  for (const Kept& k : drop) ::munmap(k.base, k.len);
  if (base != nullptr) ::munmap(base, len);
}

size_t drop_kept_mappings() noexcept {
  std::vector<Kept> drop;
  size_t bytes = 0;
  {
    Reserve& r = reserve();
    std::lock_guard lock(r.mutex);
    drop.swap(r.kept);
    bytes = r.bytes;
    r.bytes = 0;
  }
  for (const Kept& k : drop) ::munmap(k.base, k.len);
  return bytes;
}

void limit_kept_mapping_bytes(size_t bytes) noexcept {
  std::vector<Kept> drop;
  {
    Reserve& r = reserve();
    std::lock_guard lock(r.mutex);
    if (bytes >= r.cap) return;
    r.cap = bytes;
    evict_over_bounds(r, drop);
  }
  for (const Kept& k : drop) ::munmap(k.base, k.len);
}

void reset_kept_mapping_bound() noexcept {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  r.cap = kKeptBytes;
}

size_t kept_mapping_bytes() noexcept {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  return r.bytes;
}

}  // namespace lorvik::comm::detail
