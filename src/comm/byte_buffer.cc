// The reserve of freed large-buffer mappings behind ByteBuffer::mapped.
#include "comm/byte_buffer.h"

#include <mutex>
#include <vector>

namespace lorvik::comm::detail {

namespace {

// Enough for a couple of the largest bodies read at once (a frame's eager
// allocation is at most 64 MiB) and a handful of smaller ones, so a steady
// stream of received values reuses its pages; a worker keeps at most this
// much memory it no longer uses.
constexpr size_t kKeptBytes = size_t{160} << 20;
constexpr size_t kKeptMappings = 16;

struct Kept {
  uint8_t* base;
  size_t len;
};

struct Reserve {
  std::mutex mutex;
  std::vector<Kept> kept;  // oldest first; guarded by mutex
  size_t bytes = 0;        // guarded by mutex
};

Reserve& reserve() {
  // Never destroyed: buffers may still be freed during process exit.
  static Reserve* r = new Reserve();
  return *r;
}

}  // namespace

uint8_t* take_mapping(size_t len) {
  Reserve& r = reserve();
  {
    std::lock_guard lock(r.mutex);
    // The smallest kept mapping that is large enough; its excess pages go.
    size_t best = r.kept.size();
    for (size_t i = 0; i < r.kept.size(); ++i) {
      if (r.kept[i].len >= len && (best == r.kept.size() || r.kept[i].len < r.kept[best].len)) best = i;
    }
    if (best != r.kept.size()) {
      const Kept k = r.kept[best];
      r.kept.erase(r.kept.begin() + static_cast<ptrdiff_t>(best));
      r.bytes -= k.len;
      if (k.len > len) ::munmap(k.base + len, k.len - len);
      return k.base;
    }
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
    if (len <= kKeptBytes) {
      try {
        r.kept.push_back(Kept{base, len});
        r.bytes += len;
        base = nullptr;
      } catch (...) {
        // No room to note it: unmapped below.
      }
    }
    // The oldest go first; the unmapping happens outside the lock.
    size_t evict = 0;
    while (evict < r.kept.size() && (r.bytes > kKeptBytes || r.kept.size() - evict > kKeptMappings)) {
      r.bytes -= r.kept[evict].len;
      ++evict;
    }
    if (evict != 0) {
      try {
        drop.assign(r.kept.begin(), r.kept.begin() + static_cast<ptrdiff_t>(evict));
      } catch (...) {
        for (size_t i = 0; i < evict; ++i) ::munmap(r.kept[i].base, r.kept[i].len);
      }
      r.kept.erase(r.kept.begin(), r.kept.begin() + static_cast<ptrdiff_t>(evict));
    }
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

size_t kept_mapping_bytes() noexcept {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  return r.bytes;
}

}  // namespace lorvik::comm::detail
