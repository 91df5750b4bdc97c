// The CRC-32 (IEEE 802.3, zlib's crc32) behind the raw container's checksum,
// continued piece by piece like zlib's: `crc32_update(crc32_update(0, a), b)`
// is the checksum of a followed by b. Thread-safe. Internal to the comm library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lorvik::comm::crc_detail {

// The checksum of the bytes before `data` (`crc`, 0 for none) continued
// over `data`.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data);

}  // namespace lorvik::comm::crc_detail
