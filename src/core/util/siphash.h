// SipHash-1-3 (one compression round, three finalization rounds) over a byte
// string with a 128-bit key given as two 64-bit halves. Used where a stable
// 64-bit digest of a small value is part of what peers see, such as the
// executing-thread identifier of a task result.
#pragma once

#include <cstdint>
#include <span>

namespace lorvik {

uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);

}  // namespace lorvik
