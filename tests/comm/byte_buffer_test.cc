// Large received bodies live in mappings that are kept, bounded, for the next
// large body once freed: their bytes survive growing and shrinking, a freed
// mapping is handed out again, and the reserve never holds more than its bound.
#include <gtest/gtest.h>

#include <cstring>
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

// How a body is served by the one kept mapping there is.
enum class Fit {
  kWhole,   // the kept mapping itself, trimmed to the body
  kCarved,  // the kept mapping's first pages; the rest stays kept
  kGrown,   // the kept mapping, grown to the body
  kFresh,   // a new mapping; the kept one stays whole
};

struct FitCase {
  const char* name;
  size_t kept_pages;
  size_t wanted_pages;
  Fit fit;
  friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
};

uint8_t pattern_at(size_t i) { return static_cast<uint8_t>(i * 131 + 7); }

// Whether `b` holds, from its start, `n` bytes of the pattern from offset `from`.
bool holds_pattern_from(const ByteBuffer& b, size_t from, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != pattern_at(from + i)) return false;
  }
  return true;
}

class KeptMappingFit : public ::testing::TestWithParam<FitCase> {};

// A body reuses the pages of a kept mapping when there is one large enough
// or at least half its size; a body's pages never overlap what stays kept.
// Reused pages still hold the freed buffer's bytes, fresh ones zeroes.
TEST_P(KeptMappingFit, ABodyTakesTheKeptPagesItCanUse) {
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
  ASSERT_EQ(taken.size(), wanted);
  switch (c.fit) {
    case Fit::kWhole:
    case Fit::kCarved:
      EXPECT_EQ(taken.data(), first);
      EXPECT_TRUE(holds_pattern(taken, wanted));
      EXPECT_EQ(detail::kept_mapping_bytes(), c.fit == Fit::kCarved ? kept - wanted : 0u);
      break;
    case Fit::kGrown:
      EXPECT_TRUE(holds_pattern(taken, kept));
      EXPECT_EQ(taken[wanted - 1], 0) << "the pages it grew by are fresh";
      EXPECT_EQ(detail::kept_mapping_bytes(), 0u);
      break;
    case Fit::kFresh:
      EXPECT_NE(taken.data(), first);
      EXPECT_EQ(taken[0], 0);
      EXPECT_EQ(detail::kept_mapping_bytes(), kept);
      break;
  }
  // The body's bytes are its own: writing all of them leaves what stays
  // kept as it was.
  for (size_t i = 0; i < wanted; ++i) taken[i] = 0xA5;
  ByteBuffer again = ByteBuffer::mapped(kept, 0);
  if (c.fit == Fit::kFresh) {
    EXPECT_EQ(again.data(), first) << "the kept mapping stays whole for a body its size";
    EXPECT_TRUE(holds_pattern(again, kept));
  } else if (c.fit == Fit::kCarved) {
    // The rest of the carved mapping, grown back to the whole size (a 100 MB
    // body after a 400 KiB frame took the first pages of its mapping).
    EXPECT_TRUE(holds_pattern_from(again, wanted, kept - wanted));
  }
  EXPECT_EQ(detail::kept_mapping_bytes(), 0u);
  for (size_t i = 0; i < wanted; ++i) {
    if (taken[i] != 0xA5) {
      ADD_FAILURE() << "byte " << i << " of the body changed";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KeptMappingFit,
    ::testing::Values(FitCase{"SameSize", 2048, 2048, Fit::kWhole}, FitCase{"Smaller", 2048, 1500, Fit::kWhole},
                      FitCase{"ExactlyHalf", 2048, 1024, Fit::kWhole},
                      FitCase{"JustUnderHalf", 2048, 1023, Fit::kCarved},
                      // A 400 KiB frame beside a 100 MB kept mapping.
                      FitCase{"FarSmaller", 24415, 100, Fit::kCarved},
                      // 1 MiB bodies after a 64 MiB one was freed.
                      FitCase{"OneOfSixtyFour", 16385, 257, Fit::kCarved},
                      FitCase{"Larger", 1024, 1025, Fit::kGrown}, FitCase{"TwiceLarger", 1024, 2048, Fit::kGrown},
                      FitCase{"MoreThanTwiceLarger", 1024, 2049, Fit::kFresh}),
    [](const auto& info) { return info.param.name; });

// A kept mapping far larger than the bodies serves one body after another
// until too little of it is left, each body in pages of its own.
TEST(MappedByteBuffer, ALargeKeptMappingServesManySmallerBodies) {
  (void)detail::drop_kept_mappings();
  const size_t large = size_t{16} << 20;
  const size_t body = detail::page_round((size_t{1} << 20) + 4);
  const uint8_t* first = nullptr;
  {
    ByteBuffer b = ByteBuffer::mapped(large, 0);
    fill(b, 0, large);
    first = b.data();
  }
  std::vector<ByteBuffer> bodies;
  // Carved while more than twice a body is left, then taken whole.
  const size_t served = large / body;
  for (size_t i = 0; i < served; ++i) {
    bodies.push_back(ByteBuffer::mapped((size_t{1} << 20), 4));
    EXPECT_EQ(bodies.back().data() - 4, first + i * body) << "body " << i;
  }
  EXPECT_EQ(detail::kept_mapping_bytes(), 0u);
  for (size_t i = 0; i < bodies.size(); ++i) std::memset(bodies[i].data(), static_cast<int>(i), bodies[i].size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    const ByteBuffer& b = bodies[i];
    EXPECT_TRUE(b[0] == static_cast<uint8_t>(i) && b[b.size() - 1] == static_cast<uint8_t>(i)) << "body " << i;
  }
  // Freed, each goes back on its own and serves a body its size again.
  const uint8_t* third = bodies[2].data();
  bodies.erase(bodies.begin() + 2);
  EXPECT_EQ(detail::kept_mapping_bytes(), body);
  EXPECT_EQ(ByteBuffer::mapped((size_t{1} << 20), 4).data(), third);
}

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
