// Memory for the state's largest tables, in 2 MiB pages where the kernel
// grants them. A state of millions of tasks reads its records and its key
// index all over gigabytes: in 4 KiB pages every look-up also misses the
// address translation, and the page tables themselves (2 MiB per GiB) no
// longer fit the caches, so each task costs more the larger the graph.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace lorvik::scheduler {

inline constexpr size_t kHugePage = size_t{2} << 20;
// Blocks from this size on are advised; a block's first and last partial
// pages stay small, so smaller blocks would gain little.
inline constexpr size_t kHugeAdviceFrom = size_t{8} << 20;
// Off: a huge page is faulted in (zeroed, and compacted for when the kernel
// defragments on demand) whole, on the scheduler thread, so sizing the task
// index for a large expansion stalled the loop for 40-50 ms at a time, while
// the gain on a 10M-task run did not show through the noise.
inline constexpr bool kAdviseHugePages = false;

// `bytes` of storage through operator new (so allocation counters see it);
// the whole 2 MiB pages inside a large block are offered to the kernel as
// huge pages. Advice only: the kernel may decline, and then nothing changes
// but the translation cost.
inline void* huge_alloc(size_t bytes) {
  void* p = ::operator new(bytes);
  if (bytes >= kHugeAdviceFrom) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
    if (kAdviseHugePages && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  return p;
}

inline void huge_free(void* p, size_t bytes) noexcept { ::operator delete(p, bytes); }

// An allocator for containers that grow large (hash tables of every task).
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(huge_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { huge_free(p, n * sizeof(T)); }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) noexcept { return true; }
};

}  // namespace lorvik::scheduler
