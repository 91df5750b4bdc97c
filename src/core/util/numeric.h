// Checked numeric conversions. A float turned into an integer truncates toward
// zero and saturates at the target's limits, with NaN giving 0; a bare cast of
// an out-of-range double is undefined behaviour, so every such conversion in
// the system goes through these helpers. Pure functions, thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace lorvik {

// Truncation toward zero, saturating; NaN -> 0.
constexpr int64_t f64_to_i64(double x) {
  if (x != x) return 0;
  if (x >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (x < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// Truncation toward zero, saturating; NaN and negatives -> 0.
constexpr uint64_t f64_to_u64(double x) {
  if (x != x || x <= 0) return 0;
  if (x >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// ceil(x) as an unsigned count: negative and NaN give 0, huge values saturate.
inline uint64_t ceil_to_u64(double x) { return f64_to_u64(std::ceil(x)); }

// Saturating arithmetic for byte totals and counters.
constexpr int64_t sat_add_i64(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
constexpr int64_t sat_sub_i64(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
constexpr int64_t sat_mul_i64(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}
// a + b, capped at the largest value (byte totals never wrap).
constexpr uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
// a - b, floored at 0 (a counter never goes below zero).
constexpr uint64_t sat_sub_u64(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// a - b for a signed total that never goes below zero.
constexpr int64_t sub_floor0_i64(int64_t a, int64_t b) {
  int64_t r = sat_sub_i64(a, b);
  return r < 0 ? 0 : r;
}
// An unsigned report value limited to the largest signed 64-bit value.
constexpr int64_t u64_to_i64_sat(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(v);
}

}  // namespace lorvik
