// Periodic ticks for service loops. The first tick completes at once; later
// ticks follow the period. What happens after the loop fell behind (a tick
// completed later than one period after its deadline) is chosen per timer.
//
// An Interval belongs to one loop thread, like the steady_timer under it.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/error.h"

namespace lorvik::runtime {

enum class MissedTickBehavior {
  // Make up every missed tick, back to back: next = previous deadline + period.
  kBurst,
  // Drop missed ticks: next = first point of the original grid after now.
  kSkip,
};

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  Interval(const boost::asio::any_io_executor& ex, Clock::duration period, MissedTickBehavior behavior);
  // A pending tick refers to its Interval, which therefore stays in place.
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  // Completes with (error_code) at the next deadline; operation_aborted when
  // cancelled, in which case the deadline stays as it was.
  template <class Token>
  auto async_tick(Token&& token) {
    timer_.expires_at(next_);
    return timer_.async_wait(boost::asio::deferred([this](error_code ec) {
      if (!ec) advance(Clock::now());
      return boost::asio::deferred.values(ec);
    }))(std::forward<Token>(token));
  }

  Clock::time_point next_deadline() const { return next_; }
  Clock::duration period() const { return period_; }

  // The deadline that follows one due at `deadline` and fired at `now`.
  static Clock::time_point next_after(Clock::time_point deadline, Clock::time_point now,
                                      Clock::duration period, MissedTickBehavior behavior);

 private:
  void advance(Clock::time_point now) { next_ = next_after(next_, now, period_, behavior_); }

  boost::asio::steady_timer timer_;
  Clock::duration period_;
  MissedTickBehavior behavior_;
  Clock::time_point next_;
};

// Waits `d` on the calling coroutine's executor; cancellable like any wait.
boost::asio::awaitable<void> sleep_for(Interval::Clock::duration d);

}  // namespace lorvik::runtime
