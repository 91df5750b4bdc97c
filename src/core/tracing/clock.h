// The process clock: wall-clock epoch nanoseconds until tracing is first
// enabled, then the wall time of that moment plus monotonic time since.
#pragma once

#include <cstdint>

namespace lorvik {

uint64_t now_ns();

}  // namespace lorvik
