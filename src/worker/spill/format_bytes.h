// Human-readable byte sizes for log lines.
#pragma once

#include <cstdint>
#include <string>

namespace lorvik::worker {

// Below 1024 the count and " B"; otherwise the size in units of 1024 with one
// decimal and " KB", " MB" or " GB" (powers of two despite the labels).
// Negative counts keep their sign: -2048 gives "-2.0 KB".
std::string format_bytes(int64_t n);

}  // namespace lorvik::worker
