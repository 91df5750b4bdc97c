#include "core/util/large_alloc.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lorvik::large_alloc {
namespace {
size_t rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

#if defined(__linux__)
void* map(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t length = rounded(bytes);
  // Mapped with a huge page to spare, then trimmed to an aligned range: the
  // kernel backs only aligned 2 MiB ranges with huge pages.
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > begin) ::munmap(raw, aligned - begin);
  const uintptr_t end = begin + length + kHugePage;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // Only advice: where huge pages are off, the range is faulted in by pages.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap(void* p, size_t bytes) {
  if (p) ::munmap(p, rounded(bytes));
}
#else
void* map(size_t bytes) { return ::operator new(bytes, std::nothrow); }
void unmap(void* p, size_t) { ::operator delete(p); }
#endif

}  // namespace lorvik::large_alloc
