// A task's priority: (signed 64-bit, signed 32-bit), compared in order;
// smaller runs first. A task without a priority sorts after every other.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

namespace lorvik {

struct Priority {
  int64_t first = 0;
  int32_t second = 0;

  friend constexpr auto operator<=>(const Priority&, const Priority&) = default;
  friend constexpr bool operator==(const Priority&, const Priority&) = default;

  // Where an absent priority takes part in an order it counts as the largest pair.
  static constexpr Priority absent() {
    return {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()};
  }
};

constexpr Priority effective_priority(const std::optional<Priority>& p) { return p ? *p : Priority::absent(); }

}  // namespace lorvik
