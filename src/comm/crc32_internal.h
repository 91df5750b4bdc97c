// The CRC-32 (IEEE 802.3, zlib's crc32) behind the raw container's checksum,
// continued piece by piece like zlib's: `crc32_update(crc32_update(0, a), b)`
// is the checksum of a followed by b. Where the processor multiplies 512-bit
// carry-less products (VPCLMULQDQ with AVX-512), long inputs are folded 256
// bytes at a time; otherwise, and below 1 KiB, libdeflate computes it.
// Thread-safe. Internal to the comm library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lorvik::comm::crc_detail {

// The checksum of the bytes before `data` (`crc`, 0 for none) continued
// over `data`.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data);

// The two ways crc32_update chooses between, for tests that hold each to
// the same answers. crc32_update_wide needs wide_available().
uint32_t crc32_update_narrow(uint32_t crc, std::span<const uint8_t> data);
uint32_t crc32_update_wide(uint32_t crc, std::span<const uint8_t> data);
bool wide_available();

}  // namespace lorvik::comm::crc_detail
