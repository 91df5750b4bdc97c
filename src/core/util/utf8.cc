/*
 * Decodes UTF-8 one sequence at a time and builds the checking, lossy and counting functions on
 * that one step. `next` classifies the bytes at a position as good, bad or cut off by the end of
 * input, and the callers advance by the length it gives. That length is at least 1, so their loops
 * end on any input.
 */
#include "core/util/utf8.h"

#include "core/util/text.h"

namespace lorvik::utf8 {

namespace {

constexpr bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Step next(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + pos;
  const size_t avail = s.size() - pos;
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true, false};

  // Sequence length and the range the second byte must fall in; the lead
  // bytes C0, C1 and F5..FF start nothing (overlong or beyond U+10FFFF).
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {0, 1, false, false};
  }
  for (size_t i = 1; i < need; ++i) {
    // The end of input counts only after the bytes present have fitted: E2 82 at the end is
    // incomplete with length 2, while E2 41 is invalid with length 1, so the 41 is decoded again
    // as a character of its own.
    if (i >= avail) return {0, static_cast<uint8_t>(i), false, true};
    const uint8_t b = p[i];
    const bool good = i == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!good) return {0, static_cast<uint8_t>(i), false, false};
    // E2 82 AC starts with cp = 2, becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<uint8_t>(need), true, false};
}

std::optional<std::string> utf8_error(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Step st = next(s, i);
    if (st.ok) {
      i += st.length;
    } else if (st.incomplete) {
      return str_cat("incomplete utf-8 byte sequence from index ", i);
    } else {
      return str_cat("invalid utf-8 sequence of ", static_cast<unsigned>(st.length),
                     " bytes from index ", i);
    }
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Step st = next(s, i);
    if (st.ok) {
      out.append(s.substr(i, st.length));
      i += st.length;
    } else if (st.incomplete) {
      out += "\xEF\xBF\xBD";
      // An incomplete sequence reaches the end of the input, so nothing is left to decode.
      break;
    } else {
      out += "\xEF\xBF\xBD";
      i += st.length;
    }
  }
  return out;
}

size_t code_point_count(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    Step st = next(s, i);
    ++n;
    if (st.incomplete) break;
    i += st.length;
  }
  return n;
}

// The reverse of the shifts in `next`: U+20AC is below 0x10000 and gives E2 82 AC. Surrogates are
// not checked for here.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace lorvik::utf8
