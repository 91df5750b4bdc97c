#include "runtime/interval.h"

#include <vector>

#include <gtest/gtest.h>

#include "support/loop.h"

namespace lorvik::runtime {
namespace {

using namespace testing;
using Clock = Interval::Clock;
using std::chrono::milliseconds;

struct NextCase {
  int now_ms;  // when the tick due at 0 fired
  MissedTickBehavior behavior;
  int next_ms;
};

class IntervalNextTest : public ::testing::TestWithParam<NextCase> {};

// Period 100 ms, tick due at 0: on time both behaviours keep the grid; late,
// Burst makes up every missed point while Skip jumps past now.
TEST_P(IntervalNextTest, NextDeadline) {
  const auto& c = GetParam();
  Clock::time_point origin{};
  auto next = Interval::next_after(origin, origin + milliseconds(c.now_ms), milliseconds(100), c.behavior);
  EXPECT_EQ(next - origin, milliseconds(c.next_ms));
}

INSTANTIATE_TEST_SUITE_P(Cases, IntervalNextTest,
                         ::testing::Values(NextCase{0, MissedTickBehavior::kSkip, 100},
                                           NextCase{0, MissedTickBehavior::kBurst, 100},
                                           NextCase{99, MissedTickBehavior::kSkip, 100},
                                           NextCase{100, MissedTickBehavior::kSkip, 200},
                                           NextCase{100, MissedTickBehavior::kBurst, 100},
                                           NextCase{350, MissedTickBehavior::kSkip, 400},
                                           NextCase{350, MissedTickBehavior::kBurst, 100},
                                           NextCase{3500, MissedTickBehavior::kSkip, 3600}));

// The first tick completes at once; the next not before its deadline.
TEST(IntervalTest, FirstTickAtOnceThenOnePeriodLater) {
  EventLoop loop;
  run(loop, []() -> asio::awaitable<void> {
    Interval iv(co_await asio::this_coro::executor, 20ms, MissedTickBehavior::kBurst);
    auto created = iv.next_deadline();
    co_await iv.async_tick(asio::use_awaitable);
    EXPECT_EQ(iv.next_deadline(), created + 20ms);
    co_await iv.async_tick(asio::use_awaitable);
    EXPECT_GE(Clock::now(), created + 20ms);
    EXPECT_EQ(iv.next_deadline(), created + 40ms);
  }());
}

// A loop blocked for 3.5 periods: Burst fires the missed ticks back to back
// on the original grid; Skip fires once and moves to the next grid point
// after now.
TEST(IntervalTest, BlockedLoopBurstsOrSkips) {
  EventLoop loop;
  for (auto behavior : {MissedTickBehavior::kBurst, MissedTickBehavior::kSkip}) {
    run(loop, [](MissedTickBehavior b) -> asio::awaitable<void> {
      constexpr auto period = 20ms;
      Interval iv(co_await asio::this_coro::executor, period, b);
      auto origin = iv.next_deadline();
      co_await iv.async_tick(asio::use_awaitable);
      std::this_thread::sleep_for(period * 7 / 2);  // the loop is blocked
      co_await iv.async_tick(asio::use_awaitable);  // due at 1 period, fires late
      auto fired = Clock::now();
      if (b == MissedTickBehavior::kBurst) {
        EXPECT_EQ(iv.next_deadline(), origin + 2 * period);
        co_await iv.async_tick(asio::use_awaitable);
        EXPECT_EQ(iv.next_deadline(), origin + 3 * period);
      } else {
        auto next = iv.next_deadline();
        EXPECT_GT(next, fired);
        EXPECT_LE(next, fired + period);
        EXPECT_EQ((next - origin) % period, Clock::duration::zero());
        EXPECT_GE(next - origin, 4 * period);
      }
    }(behavior));
  }
}

TEST(IntervalTest, CancelledTickKeepsItsDeadline) {
  EventLoop loop;
  auto ec = run(loop, []() -> asio::awaitable<error_code> {
    Interval iv(co_await asio::this_coro::executor, std::chrono::hours(1), MissedTickBehavior::kSkip);
    co_await iv.async_tick(asio::use_awaitable);
    auto due = iv.next_deadline();
    asio::cancellation_signal cancel;
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    auto [e] = co_await iv.async_tick(asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    EXPECT_EQ(iv.next_deadline(), due);
    co_return e;
  }());
  EXPECT_EQ(ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace lorvik::runtime
