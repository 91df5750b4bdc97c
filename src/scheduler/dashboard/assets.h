// The web interface's files, compiled into the program at build time (see
// embed_assets.cmake) and served only from this table: no path from a
// request ever reaches the file system.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace lorvik::scheduler::dashboard {

struct Asset {
  std::string_view path;  // relative to the interface's root, "/" separators
  std::string_view bytes;
  std::array<uint8_t, 32> sha256;
  uint64_t last_modified = 0;  // seconds since the Unix epoch: the build time
  uint64_t created = 0;
};

// Every file, sorted by path in byte order. The first is the manifest
// ".lorvik-dashboard-files", listing the other paths one per line.
std::span<const Asset> all_assets();

// The entry whose path equals `path` byte for byte, after each "\" is read
// as "/"; null when there is none.
const Asset* find_asset(std::string_view path);

// The media type for a file name's extension (the part after the last "." of
// its last component, compared without case); "application/octet-stream"
// for no extension or an unknown one.
std::string_view content_type_for(std::string_view path);

}  // namespace lorvik::scheduler::dashboard
