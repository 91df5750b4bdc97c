#include "comm/crc32_internal.h"

#include <isa-l/crc.h>
#include <libdeflate.h>

namespace lorvik::comm::crc_detail {

namespace {

// ISA-L folds with 512-bit carry-less multiplies where the processor has
// them: two to three times libdeflate's rate on a hot 128 KiB read step,
// which the arrival checksum on the receiving loop feels directly. Short
// checksums stay with libdeflate's 128-bit folds: values of a few KiB are
// checksummed one by one between other work, and sporadic 512-bit bursts
// cost more than they save there (1 KiB transfers measured ~10 % slower).
constexpr size_t kWideMin = size_t{64} << 10;

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
  if (data.empty()) return crc;
  if (data.size() < kWideMin) return static_cast<uint32_t>(::libdeflate_crc32(crc, data.data(), data.size()));
  return ::crc32_gzip_refl(crc, data.data(), data.size());
}

}  // namespace lorvik::comm::crc_detail
