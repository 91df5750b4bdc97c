/*
 * Checks the seconds a caller gives as a time limit, turns them into a clock duration, and works
 * out how long a wait may sleep next.
 */
#include "client/wait.h"

#include <algorithm>
#include <cmath>

namespace lorvik::client {

ClientResult<Timeout> Timeout::from_seconds(double seconds) {
  constexpr double kMostSeconds = 1e12;
  // NaN compares false with everything, so it needs its own test; infinity is caught by the upper
  // bound.
  if (std::isnan(seconds) || seconds > kMostSeconds) {
    return ClientError(ClientErrorCode::Invalid,
                       "cannot convert float seconds to Duration: value is either too big or NaN");
  }
  if (seconds < 0) return ClientError(ClientErrorCode::Invalid, "cannot convert float seconds to Duration: value is negative");
  // A steady-clock duration counts nanoseconds in 64 bits (about 292
  // years), and a deadline adds it to now: a longer limit is no limit.
  constexpr double kCountedSeconds = 100.0 * 365 * 24 * 3600;
  // Capped before the cast, which could overflow otherwise: 1e11 seconds gives a limit of
  // 3,153,600,000 while `seconds` keeps 1e11.
  const double counted = std::min(seconds, kCountedSeconds);
  return Timeout{seconds, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(counted))};
}

ClientResult<std::optional<Timeout>> Timeout::from_optional(std::optional<double> seconds) {
  if (!seconds) return std::optional<Timeout>();
  auto timeout = from_seconds(*seconds);
  if (!timeout.ok()) return std::move(timeout).error();
  return std::optional<Timeout>(*timeout);
}

Waiter& Waiter::plain() {
  static Waiter waiter;
  return waiter;
}

std::chrono::nanoseconds Deadline::slice() const {
  std::chrono::nanoseconds slice = kSlice;
  if (timeout_) {
    const auto left = timeout_->limit - (Clock::now() - start_);
    // With a 250 ms limit, 180 ms in leaves 70 ms to sleep; at 260 ms the remainder is -10 and
    // becomes 0.
    if (left < slice) slice = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  return slice;
}

}  // namespace lorvik::client
