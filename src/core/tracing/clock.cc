#include "core/tracing/clock.h"

#include <chrono>

namespace lorvik {

// Placeholder until the anchored clock lands with the span ring.
uint64_t now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace lorvik
