#include "core/util/large_alloc.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lorvik {
namespace {

// Grown from small blocks past the mapped size and back: every value kept
// through each move, mapped blocks aligned to the huge page.
TEST(LargeAlloc, VectorsKeepTheirValuesAcrossTheMappedSize) {
  std::vector<uint64_t, LargeAllocator<uint64_t>> v;
  const size_t n = 3 * large_alloc::kHugePage / sizeof(uint64_t) + 7;
  for (size_t i = 0; i < n; ++i) v.push_back(i * 2654435761u);
  ASSERT_EQ(v.size(), n);
  if (large_alloc::kMaps) EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % large_alloc::kHugePage, 0u);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], i * 2654435761u) << i;
  v.resize(10);
  v.shrink_to_fit();
  EXPECT_EQ(v.back(), uint64_t{9} * 2654435761u);

  std::basic_string<char, std::char_traits<char>, LargeAllocator<char>> text;
  text.reserve(large_alloc::kHugePage + 1);
  for (int i = 0; i < 100000; ++i) text.append("('x', ").append(std::to_string(i)).append(")");
  EXPECT_EQ(text.substr(0, 14), "('x', 0)('x', ");
  EXPECT_EQ(text.substr(text.size() - 12), "('x', 99999)");
}

}  // namespace
}  // namespace lorvik
