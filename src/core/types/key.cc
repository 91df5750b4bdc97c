#include "core/types/key.h"

namespace lorvik {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view key_split(std::string_view key) {
  // Every character the rule looks at is ASCII, and UTF-8 never reuses ASCII
  // bytes inside a multi-byte sequence, so scanning bytes is exact.
  size_t start = key.find_first_not_of("\"'(");
  if (start == std::string_view::npos) return key.substr(key.size());
  std::string_view rest = key.substr(start);

  size_t hyphen = rest.find('-');
  if (hyphen == std::string_view::npos || hyphen == 0) return rest;

  size_t end = hyphen;  // the first piece
  while (end < rest.size()) {
    // rest[end] is a hyphen; the next piece runs to the following hyphen or the end.
    size_t piece_start = end + 1;
    size_t piece_end = rest.find('-', piece_start);
    if (piece_end == std::string_view::npos) piece_end = rest.size();
    if (piece_end == piece_start) break;
    for (size_t i = piece_start; i < piece_end; ++i) {
      if (!is_ascii_letter(rest[i])) return rest.substr(0, end);
    }
    end = piece_end;
  }
  return rest.substr(0, end);
}

}  // namespace lorvik
