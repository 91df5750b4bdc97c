/*
 * Builds quoted strings, durations and padded text at the end of a caller's string. The append
 * functions do the work, and the returning forms start from an empty string and delegate to them.
 * Quoting walks the input one UTF-8 step at a time and passes bytes that don't decode, and code
 * points that should not show as they are, to two escape helpers.
 */
#include "core/util/debug_text.h"

#include <charconv>

#include "core/util/unicode_tables.h"
#include "core/util/utf8.h"

namespace lorvik {

namespace {

void append_hex_escape(std::string& out, char32_t c) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

void append_byte_escape(std::string& out, uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    utf8::Step st = utf8::next(s, i);
    if (!st.ok) {
      // An incomplete step takes all the remaining bytes, otherwise just the malformed length. n
      // must be at least 1 here, or the loop would never advance.
      const size_t n = st.incomplete ? s.size() - i : st.length;
      for (size_t k = 0; k < n; ++k) append_byte_escape(out, static_cast<uint8_t>(s[i + k]));
      i += n;
      continue;
    }
    const char32_t c = st.code_point;
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        // Copied raw, a combining mark would attach to the quote or character before it.
        if (unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
          append_hex_escape(out, c);
        } else {
          out.append(s.substr(i, st.length));
        }
    }
    i += st.length;
  }
  out += '"';
}

std::string debug_str(std::string_view s) {
  std::string out;
  append_debug_str(out, s);
  return out;
}

void append_debug_duration(std::string& out, uint64_t secs, uint32_t nanos) {
  uint64_t whole;
  uint32_t rem;
  int digits;  // width of the remainder in this unit
  const char* unit;
  // nanos must be below 1'000'000'000: the fraction has nine places and nothing carries into the
  // seconds.
  if (secs > 0) {
    whole = secs;
    rem = nanos;
    digits = 9;
    unit = "s";
  } else if (nanos >= 1'000'000) {
    whole = nanos / 1'000'000;
    rem = nanos % 1'000'000;
    digits = 6;
    unit = "ms";
  } else if (nanos >= 1'000) {
    whole = nanos / 1'000;
    rem = nanos % 1'000;
    digits = 3;
    unit = "\xC2\xB5s";  // MICRO SIGN
  } else {
    whole = nanos;
    rem = 0;
    digits = 0;
    unit = "ns";
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, whole);
  out.append(buf, r.ptr);
  if (rem != 0) {
    char frac[9];
    // Filled from the right so that leading zeros survive: 1'000'001 ns leaves rem 1 with 6
    // digits, hence "000001" and "1.000001ms".
    for (int k = digits - 1; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + rem % 10);
      rem /= 10;
    }
    int len = digits;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  out += unit;
}

void append_debug_duration(std::string& out, std::chrono::nanoseconds d) {
  // Without the clamp, a negative count would turn into a huge unsigned number of seconds.
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  append_debug_duration(out, static_cast<uint64_t>(ns / 1'000'000'000),
                        static_cast<uint32_t>(ns % 1'000'000'000));
}

std::string debug_duration(std::chrono::nanoseconds d) {
  std::string out;
  append_debug_duration(out, d);
  return out;
}

void append_padded(std::string& out, std::string_view s, size_t width, Align align, char fill) {
  const size_t n = utf8::code_point_count(s);
  const size_t pad = n < width ? width - n : 0;
  size_t before = 0;
  if (align == Align::Right) before = pad;
  // Four code points centred in a width of 9 give pad 5: 2 before, 3 after.
  if (align == Align::Center) before = pad / 2;
  out.append(before, fill);
  out += s;
  out.append(pad - before, fill);
}

}  // namespace lorvik
