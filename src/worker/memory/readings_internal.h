// Small helpers shared by the memory and host readings: whole kernel files
// and the numbers in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvik::worker::readings {

// Reads a small kernel file (at most 1 MiB of it) into `out`, reusing its
// storage; false when it cannot be opened.
bool read_small_file(const std::string& path, std::string& out);
std::optional<std::string> read_small_file(const std::string& path);

// The leading decimal number of `text` after blanks; none when there is none.
std::optional<uint64_t> leading_u64(std::string_view text);

// Calls `fn(line)` for each line of `text` (without its newline).
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace lorvik::worker::readings
