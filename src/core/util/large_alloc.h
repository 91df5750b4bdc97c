// An allocator for large arrays filled once and soon freed (a decoded blob's
// tables): blocks of 2 MiB and more are mapped on their own and offered to
// the kernel as huge pages, so filling them takes one page fault per 2 MiB
// instead of one per 4 KiB, and freeing them unmaps a few pages instead of
// hundreds. Smaller blocks come from the ordinary allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace lorvik {

namespace large_alloc {
inline constexpr size_t kHugePage = size_t{2} << 20;
// Under the address sanitizer every block comes from the ordinary allocator,
// which it checks: a mapped block is readable past its end up to the page,
// and the fuzzers' allocation limit sees only the ordinary allocator.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMaps = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMaps = false;
#else
inline constexpr bool kMaps = true;
#endif
#else
inline constexpr bool kMaps = true;
#endif
// A mapping of at least `bytes` bytes, aligned to kHugePage, or null.
void* map(size_t bytes);
void unmap(void* p, size_t bytes);
}  // namespace large_alloc

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() noexcept = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (large_alloc::kMaps && bytes >= large_alloc::kHugePage) {
      if (void* p = large_alloc::map(bytes)) return static_cast<T*>(p);
      throw std::bad_alloc();
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (large_alloc::kMaps && bytes >= large_alloc::kHugePage) {
      large_alloc::unmap(p, bytes);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace lorvik
