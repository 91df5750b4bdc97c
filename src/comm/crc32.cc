#include "comm/crc32_internal.h"

#include <isa-l/crc.h>

namespace lorvik::comm::crc_detail {

// ISA-L picks its widest carry-less multiply at first use (512-bit folds
// where the processor has VPCLMULQDQ with AVX-512): on a hot 128 KiB read
// step that is two to three times libdeflate's rate, which the arrival
// checksum on the receiving loop feels directly.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
  if (data.empty()) return crc;
  return ::crc32_gzip_refl(crc, data.data(), data.size());
}

}  // namespace lorvik::comm::crc_detail
