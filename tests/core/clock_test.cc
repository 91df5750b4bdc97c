#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/tracing/clock.h"
#include "core/tracing/span.h"

namespace lorvik {
namespace {

// A hand-driven wall and monotonic clock. AnchoredClock takes plain function
// pointers, so the readings live in statics reset by the fixture.
int64_t g_wall = 0;
int64_t g_mono = 0;
int64_t fake_wall() { return g_wall; }
int64_t fake_mono() { return g_mono; }

class AnchoredClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wall = 1'700'000'000'000'000'000;
    g_mono = 5'000;
  }
  AnchoredClock clock_{&fake_wall, &fake_mono};
};

TEST_F(AnchoredClockTest, UnanchoredFollowsTheWallClockEvenBackwards) {
  EXPECT_FALSE(clock_.anchored());
  EXPECT_EQ(clock_.now_ns(), 1'700'000'000'000'000'000u);
  g_wall -= 1'000;
  g_mono += 10;
  EXPECT_EQ(clock_.now_ns(), 1'699'999'999'999'999'000u);
}

TEST_F(AnchoredClockTest, AnchoredIgnoresWallClockChangesAndAddsMonotonicTime) {
  ASSERT_TRUE(clock_.anchor());
  const uint64_t anchor = 1'700'000'000'000'000'000;
  EXPECT_EQ(clock_.now_ns(), anchor);
  // The wall clock is set back an hour while 250 ns pass.
  g_wall -= 3'600'000'000'000;
  g_mono += 250;
  EXPECT_EQ(clock_.now_ns(), anchor + 250);
  // And forward a day: still only monotonic time counts.
  g_wall += 86'400'000'000'000;
  g_mono += 750;
  EXPECT_EQ(clock_.now_ns(), anchor + 1'000);
}

TEST_F(AnchoredClockTest, AnchorIsTakenOnlyOnce) {
  ASSERT_TRUE(clock_.anchor());
  g_wall += 1'000'000;
  g_mono += 10;
  EXPECT_FALSE(clock_.anchor());
  EXPECT_TRUE(clock_.anchored());
  EXPECT_EQ(clock_.now_ns(), 1'700'000'000'000'000'010u);
}

TEST_F(AnchoredClockTest, MonotonicReadingBehindTheBaseGivesTheAnchor) {
  ASSERT_TRUE(clock_.anchor());
  g_mono -= 100;
  EXPECT_EQ(clock_.now_ns(), 1'700'000'000'000'000'000u);
}

// A reading the caller took converts as now_ns() converts the monotonic
// clock, without reading either clock once anchored; unanchored it is the wall
// clock's time, as now_ns() gives.
TEST_F(AnchoredClockTest, AtConvertsACallersReadingLikeNow) {
  EXPECT_EQ(clock_.at(g_mono + 40), 1'700'000'000'000'000'000u);
  ASSERT_TRUE(clock_.anchor());
  const uint64_t anchor = 1'700'000'000'000'000'000;
  g_wall -= 3'600'000'000'000;  // ignored from now on
  EXPECT_EQ(clock_.at(5'000), anchor);
  EXPECT_EQ(clock_.at(5'250), anchor + 250);
  EXPECT_EQ(clock_.at(4'000), anchor);  // taken before the anchor
  g_mono = 9'999;  // the clock's own source plays no part
  EXPECT_EQ(clock_.at(6'000), anchor + 1'000);
  EXPECT_EQ(clock_.at(g_mono), clock_.now_ns());
}

// The process clock's conversion of a steady-clock reading falls between
// now_ns() read just before and just after it.
TEST(ProcessClockTest, SteadyReadingConvertsBetweenNeighbouringReads) {
  enable_tracing(10);  // anchors the process clock
  const uint64_t before = now_ns();
  const auto reading = std::chrono::steady_clock::now();
  const uint64_t after = now_ns();
  const uint64_t at = now_ns_at(reading);
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);
  disable_tracing();
}

TEST_F(AnchoredClockTest, WallClockBeforeTheEpochReadsZero) {
  g_wall = -42;
  EXPECT_EQ(clock_.now_ns(), 0u);
  // Anchoring at such a moment anchors at 0 and counts up from there.
  ASSERT_TRUE(clock_.anchor());
  g_mono += 7;
  EXPECT_EQ(clock_.now_ns(), 7u);
}

TEST_F(AnchoredClockTest, ElapsedTimeSaturatesInsteadOfWrapping) {
  g_wall = INT64_MAX;
  g_mono = INT64_MIN;
  ASSERT_TRUE(clock_.anchor());
  g_mono = INT64_MAX;  // elapsed ~ 2^64 ns: the sum no longer fits
  EXPECT_EQ(clock_.now_ns(), UINT64_MAX);
}

TEST_F(AnchoredClockTest, ConcurrentAnchoringSetsItExactlyOnce) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (clock_.anchor()) winners.fetch_add(1);
      (void)clock_.now_ns();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// The real process clock: once tracing has anchored it, readings from any
// thread never go backwards and stay close to the wall clock.
TEST(ProcessClock, AnchoredByTracingAndMonotoneAcrossThreads) {
  enable_tracing(16);
  ASSERT_TRUE(process_clock().anchored());
  auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Within a minute of the wall clock (nothing here sets it).
  EXPECT_LT(std::llabs(static_cast<long long>(now_ns()) - static_cast<long long>(wall)),
            60'000'000'000LL);
  std::atomic<bool> backwards{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint64_t prev = now_ns();
      for (int i = 0; i < 100'000; ++i) {
        uint64_t now = now_ns();
        if (now < prev) backwards = true;
        prev = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(backwards.load());
  disable_tracing();
  (void)take_spans();
}

}  // namespace
}  // namespace lorvik
