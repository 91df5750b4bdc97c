/*
 * Computes when periodic ticks fall due and provides a one-off coroutine sleep. Each deadline
 * derives from the previous one, not from when the tick completed, so small delays do not add up
 * to drift.
 */
#include "runtime/interval.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/result.h"

namespace lorvik::runtime {

Interval::Interval(const boost::asio::any_io_executor& ex, Clock::duration period,
                   MissedTickBehavior behavior)
    : timer_(ex), period_(period), behavior_(behavior), next_(Clock::now()) {
  // next_after divides by the period, so zero must never get that far.
  if (period <= Clock::duration::zero()) fatal("interval period must be positive");
}

Interval::Clock::time_point Interval::next_after(Clock::time_point deadline, Clock::time_point now,
                                                 Clock::duration period, MissedTickBehavior behavior) {
  Clock::time_point next = deadline + period;
  if (behavior == MissedTickBehavior::kBurst || now < next) return next;
  // Fell behind: jump to the grid point after now, keeping the original phase.
  auto missed = (now - deadline) / period;
  // With deadline 100, period 10 and now 137, missed is 3 and the result 140.
  return deadline + period * (missed + 1);
}

boost::asio::awaitable<void> sleep_for(Interval::Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace lorvik::runtime
