#include "scheduler/observability/text_cap.h"

#include "core/util/text.h"

namespace lorvik::scheduler::observability {

std::string capped_text(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  // Back off continuation bytes so that the kept part ends on a boundary.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return str_cat(s.substr(0, cut), "\n... [", s.size() - cut, " more bytes]");
}

}  // namespace lorvik::scheduler::observability
