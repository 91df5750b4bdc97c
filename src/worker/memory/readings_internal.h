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

// Before any statistics, trim or tuning call into the C library's allocator.
// glibc sets its allocator up on the first such call when nothing has gone
// through its malloc yet (another allocator preloaded in front of it, a
// sanitizer's), and that setup is not thread-safe: two workers of one process
// reading their memory at once could read a half-made arena. The setup is
// made here, once, alone.
void allocator_ready();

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
