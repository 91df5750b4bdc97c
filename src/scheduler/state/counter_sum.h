// Field-by-field sums of the per-prefix counter records that workers report
// in their heartbeats. The sum walks the records' own wire field lists, so a
// counter added to a record is summed without a second list to keep in step;
// a field of a kind this file does not know stops the build.
//
// Integer counters add saturating at the largest 64-bit value: a cumulative
// total that overflowed would otherwise wrap to a small, plausible-looking
// figure. Float counters add as floats. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

namespace lorvik::scheduler {

namespace counter_sum_detail {

template <class T>
concept HasWireFields = requires { T::wire_fields(); };

template <class>
inline constexpr bool kUnknownField = false;

template <class>
inline constexpr bool kCounterArray = false;
template <size_t N>
inline constexpr bool kCounterArray<std::array<uint64_t, N>> = true;

inline uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

template <class M>
void add_value(M& into, const M& from) {
  if constexpr (std::is_same_v<M, double>) {
    into += from;
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    into = sat_add_u64(into, from);
  } else if constexpr (kCounterArray<M>) {
    for (size_t i = 0; i < into.size(); ++i) into[i] = sat_add_u64(into[i], from[i]);
  } else if constexpr (HasWireFields<M>) {
    std::apply([&](const auto&... f) { (add_value(into.*(f.member), from.*(f.member)), ...); }, M::wire_fields());
  } else {
    static_assert(kUnknownField<M>, "no summing rule for this counter field");
  }
}

}  // namespace counter_sum_detail

// Adds every counter of `from` into `into`, nested records included.
template <class T>
  requires counter_sum_detail::HasWireFields<T>
void add_counters(T& into, const T& from) {
  counter_sum_detail::add_value(into, from);
}

}  // namespace lorvik::scheduler
