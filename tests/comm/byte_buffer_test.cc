// Large received bodies live in mappings that are kept, bounded, for the next
// large body once freed: their bytes survive growing and shrinking, a freed
// mapping is handed out again, and the reserve never holds more than its bound.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "comm/byte_buffer.h"

namespace lorvik::comm {
namespace {

void fill(ByteBuffer& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
}

bool holds_pattern(const ByteBuffer& b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<uint8_t>(i * 131 + 7)) return false;
  }
  return true;
}

// Lead 4 is the one a raw container is read with: its data must stay 16-byte
// aligned behind the 28-byte header, as with malloc.
TEST(MappedByteBuffer, KeepsItsBytesThroughGrowAndShrink) {
  const size_t n = (size_t{3} << 20) + 12345;
  ByteBuffer b = ByteBuffer::mapped(n, 4);
  ASSERT_EQ(b.size(), n);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data() + 28) % 16, 0u);
  fill(b, 0, n);
  b.grow(n * 3);
  ASSERT_EQ(b.size(), n * 3);
  EXPECT_TRUE(holds_pattern(b, n));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data() + 28) % 16, 0u);
  fill(b, n, n * 3);
  b.shrink(5000);
  ASSERT_EQ(b.size(), 5000u);
  EXPECT_TRUE(holds_pattern(b, 5000));
  b.grow(n);
  EXPECT_TRUE(holds_pattern(b, 5000));
  ByteBuffer moved = std::move(b);
  EXPECT_TRUE(holds_pattern(moved, 5000));
  EXPECT_TRUE(ByteBuffer::mapped(0, 4).empty());
}

TEST(MappedByteBuffer, AFreedMappingIsHandedOutAgain) {
  // A size no other test uses, so the reserve's best fit is this one.
  const size_t n = (size_t{5} << 20) + 777;
  const uint8_t* first = nullptr;
  size_t kept_before = 0;
  {
    ByteBuffer b = ByteBuffer::mapped(n, 0);
    fill(b, 0, n);
    first = b.data();
    kept_before = detail::kept_mapping_bytes();
  }
  EXPECT_GT(detail::kept_mapping_bytes(), kept_before);
  ByteBuffer again = ByteBuffer::mapped(n, 0);
  EXPECT_EQ(again.data(), first);
  // A smaller body takes a larger kept mapping, trimmed to its own size.
  again = ByteBuffer();
  ByteBuffer smaller = ByteBuffer::mapped(n * 9 / 10, 0);
  EXPECT_EQ(smaller.data(), first);
  fill(smaller, 0, n * 9 / 10);
  EXPECT_TRUE(holds_pattern(smaller, n * 9 / 10));
}

TEST(MappedByteBuffer, TheReserveStaysWithinItsBound) {
  {
    std::vector<ByteBuffer> many;
    for (int i = 0; i < 40; ++i) many.push_back(ByteBuffer::mapped(size_t{8} << 20, 0));
  }
  EXPECT_LE(detail::kept_mapping_bytes(), size_t{256} << 20);
  const size_t kept = detail::kept_mapping_bytes();
  { ByteBuffer huge = ByteBuffer::mapped(size_t{512} << 20, 0); }  // never touched: no memory behind it
  EXPECT_EQ(detail::kept_mapping_bytes(), kept) << "a mapping larger than the bound is unmapped, not kept";
  // Memory pressure gives every kept mapping back.
  EXPECT_EQ(detail::drop_kept_mappings(), kept);
  EXPECT_EQ(detail::kept_mapping_bytes(), 0u);
  ByteBuffer fresh = ByteBuffer::mapped(size_t{1} << 20, 0);
  EXPECT_NE(fresh.data(), nullptr);
}

// In one process a task's 100 MB run_spec is still held when the client
// copies out that task's 100 MB result: both blocks must be there for the
// next round, or one of them faults in 100 MB of fresh pages every round.
TEST(MappedByteBuffer, TwoBlocksOfAHundredMegabytesAreBothKept) {
  (void)detail::drop_kept_mappings();
  const size_t n = 100'000'000;  // never touched: no memory behind them
  const uint8_t* spec = nullptr;
  const uint8_t* result = nullptr;
  {
    ByteBuffer a = ByteBuffer::mapped(n, 0);
    ByteBuffer b = ByteBuffer::mapped(n, 0);
    spec = a.data();
    result = b.data();
  }
  EXPECT_EQ(detail::kept_mapping_bytes(), 2 * detail::page_round(n));
  ByteBuffer a = ByteBuffer::mapped(n, 0);
  ByteBuffer b = ByteBuffer::mapped(n, 0);
  EXPECT_EQ((std::set<const uint8_t*>{a.data(), b.data()}), (std::set<const uint8_t*>{spec, result}));
}

// A connection reads several frames of many values ahead, so a round of
// received values that replace held ones has that many bodies in flight
// before the first replaced value is freed; every one of them must find its
// pages in the reserve the next round, or it takes a fresh mapping and a
// page fault every 4 KiB inside the socket read.
TEST(MappedByteBuffer, EveryBodyInFlightIsKeptForTheNextRound) {
  (void)detail::drop_kept_mappings();
  constexpr size_t kInFlight = 8 * 16;
  const size_t n = size_t{1} << 20;
  std::set<const uint8_t*> first;
  {
    std::vector<ByteBuffer> round;
    for (size_t i = 0; i < kInFlight; ++i) {
      round.push_back(ByteBuffer::mapped(n, 4));
      first.insert(round.back().data());
    }
  }
  EXPECT_EQ(detail::kept_mapping_bytes(), kInFlight * detail::page_round(n + 4));
  std::vector<ByteBuffer> again;
  size_t reused = 0;
  for (size_t i = 0; i < kInFlight; ++i) {
    again.push_back(ByteBuffer::mapped(n, 4));
    reused += first.count(again.back().data());
  }
  EXPECT_EQ(reused, kInFlight);
  EXPECT_EQ(detail::kept_mapping_bytes(), 0u);
}

struct FitCase {
  const char* name;
  size_t kept_pages;
  size_t wanted_pages;
  bool reused;
  friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
};

class KeptMappingFit : public ::testing::TestWithParam<FitCase> {};

// A kept mapping serves a body up to twice smaller, trimmed to it; a smaller
// body takes a fresh mapping and leaves the kept one whole for a body its size.
TEST_P(KeptMappingFit, ABodyTakesAKeptMappingAtMostTwiceItsSize) {
  const FitCase& c = GetParam();
  (void)detail::drop_kept_mappings();
  const size_t kept = c.kept_pages * detail::kPageBytes;
  const uint8_t* first = nullptr;
  {
    ByteBuffer b = ByteBuffer::mapped(kept, 0);
    fill(b, 0, kept);
    first = b.data();
  }
  const size_t wanted = c.wanted_pages * detail::kPageBytes;
  ByteBuffer taken = ByteBuffer::mapped(wanted, 0);
  EXPECT_EQ(taken.data() == first, c.reused);
  EXPECT_EQ(detail::kept_mapping_bytes(), c.reused ? 0u : kept);
  fill(taken, 0, wanted);
  EXPECT_TRUE(holds_pattern(taken, wanted));
  if (!c.reused) {
    ByteBuffer again = ByteBuffer::mapped(kept, 0);
    EXPECT_EQ(again.data(), first) << "the kept mapping stays whole for a body its size";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KeptMappingFit,
    ::testing::Values(FitCase{"SameSize", 2048, 2048, true}, FitCase{"Smaller", 2048, 1500, true},
                      FitCase{"ExactlyHalf", 2048, 1024, true}, FitCase{"JustUnderHalf", 2048, 1023, false},
                      // A 400 KiB frame beside a 100 MB kept mapping.
                      FitCase{"FarSmaller", 24415, 100, false}, FitCase{"Larger", 1024, 1025, false}),
    [](const auto& info) { return info.param.name; });

// The bound it lowers is the process's: it puts the default back at the end.
TEST(MappedByteBuffer, AMemoryLimitLowersTheBoundAndNeverRaisesIt) {
  (void)detail::drop_kept_mappings();
  const size_t n = size_t{1} << 20;
  const size_t len = detail::page_round(n);
  {
    std::vector<ByteBuffer> held;
    for (int i = 0; i < 32; ++i) held.push_back(ByteBuffer::mapped(n, 0));
  }
  ASSERT_EQ(detail::kept_mapping_bytes(), 32 * len);
  // The oldest go; what is kept fits the new bound.
  detail::limit_kept_mapping_bytes(8 * len + len / 2);
  EXPECT_EQ(detail::kept_mapping_bytes(), 8 * len);
  detail::limit_kept_mapping_bytes(size_t{1} << 30);
  {
    std::vector<ByteBuffer> held;
    for (int i = 0; i < 32; ++i) held.push_back(ByteBuffer::mapped(n, 0));
  }
  EXPECT_EQ(detail::kept_mapping_bytes(), 8 * len) << "a larger limit must not raise the bound";
  // A body larger than the bound is unmapped, not kept.
  { ByteBuffer big = ByteBuffer::mapped(9 * len, 0); }
  EXPECT_EQ(detail::kept_mapping_bytes(), 8 * len);
  EXPECT_EQ(detail::drop_kept_mappings(), 8 * len);
  detail::reset_kept_mapping_bound();
}

}  // namespace
}  // namespace lorvik::comm
