// Saturating counter arithmetic shared by the send and receive sides.
#pragma once

#include <cstdint>
#include <limits>

namespace lorvik::worker::transfer_arith {

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// later - earlier, or 0 when the clock readings are out of order.
inline uint64_t diff(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// share x nanoseconds, truncated; shares are fractions, so this never overflows.
inline uint64_t scaled(double share, uint64_t ns) {
  const double v = share * static_cast<double>(ns);
  if (!(v > 0)) return 0;
  if (v >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace lorvik::worker::transfer_arith
