/*
 * Chooses the unit from the magnitude of the count, then divides the signed value by it.
 */
#include "worker/spill/format_bytes.h"

#include "core/util/float_text.h"
#include "core/util/text.h"

namespace lorvik::worker {

std::string format_bytes(int64_t n) {
  // Negating in unsigned arithmetic stays defined for INT64_MIN, whose magnitude 2^63 does not fit
  // in int64_t.
  const uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const double v = static_cast<double>(n);
  if (m >= (uint64_t{1} << 30)) return str_cat(f64_fixed(v / 1073741824.0, 1), " GB");
  if (m >= (uint64_t{1} << 20)) return str_cat(f64_fixed(v / 1048576.0, 1), " MB");
  if (m >= (uint64_t{1} << 10)) return str_cat(f64_fixed(v / 1024.0, 1), " KB");
  return str_cat(n, " B");
}

}  // namespace lorvik::worker
