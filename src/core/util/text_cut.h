// Cutting outside text down to what the system keeps of it.
#pragma once

#include <cstddef>
#include <string_view>

namespace lorvik::text_cut {

// `s` cut to at most `max` bytes without splitting a UTF-8 character.
inline std::string_view cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Whether `s` holds an ASCII control character (DEL included).
inline bool has_control(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace lorvik::text_cut
