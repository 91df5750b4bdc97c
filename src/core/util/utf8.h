// UTF-8 checking and decoding with the exact error texts the system reports,
// and the lossy form that replaces each bad sequence with U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvik::utf8 {

// One step of decoding at a byte position.
struct Step {
  char32_t code_point = 0;  // valid only when `ok`
  uint8_t length = 0;       // bytes consumed: the sequence, or the bad bytes when !ok
  bool ok = false;
  bool incomplete = false;  // the input ends inside a sequence that was valid so far
};

// Decodes the sequence starting at `pos` (< s.size()). A bad sequence covers
// the bytes up to (not including) the first byte that made it bad, at least one.
Step next(std::string_view s, size_t pos);

// Nullopt when `s` is valid UTF-8, else the error text:
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view s);
inline bool is_valid(std::string_view s) { return !utf8_error(s).has_value(); }

// `s` with every bad sequence (and a cut-off tail) replaced by one U+FFFD.
std::string decode_lossy(std::string_view s);

// Number of code points in valid UTF-8 text; each bad sequence counts as one.
size_t code_point_count(std::string_view s);

// Appends the UTF-8 encoding of `c` (a scalar value).
void append_code_point(std::string& out, char32_t c);

}  // namespace lorvik::utf8
