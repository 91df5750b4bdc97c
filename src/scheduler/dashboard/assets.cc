/*
 * Answers two independent questions: which entry of the build's table has a given path, and which
 * media type a file name calls for. The lookup is a binary search, so it relies on the table being
 * sorted by path in byte order. The media type comes from a scan of a small constant list and
 * needs no entry to exist.
 */
#include "scheduler/dashboard/assets.h"

#include <algorithm>
#include <string>

#include "scheduler/dashboard/assets_table_internal.h"

namespace lorvik::scheduler::dashboard {

namespace {

// Extensions are written in lower case without the dot, because content_type_for lowers the name's
// extension before comparing.
struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// The usual table's first type for each extension the interface could use.
constexpr MediaType kMediaTypes[] = {
    {"css", "text/css"},          {"gif", "image/gif"},           {"htm", "text/html"},
    {"html", "text/html"},        {"ico", "image/x-icon"},        {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},        {"js", "text/javascript"},      {"json", "application/json"},
    {"map", "application/json"},  {"mjs", "text/javascript"},     {"png", "image/png"},
    {"svg", "image/svg+xml"},     {"txt", "text/plain"},          {"wasm", "application/wasm"},
    {"webp", "image/webp"},       {"woff", "application/font-woff"}, {"woff2", "font/woff2"},
};

}  // namespace

std::span<const Asset> all_assets() { return {detail::kAssets, detail::kAssetCount}; }

const Asset* find_asset(std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  const auto assets = all_assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), wanted,
                             [](const Asset& a, const std::string& p) { return a.path < std::string_view(p); });
  // The search gives the first path not less than `wanted`, so "a.j" may land on "a.js"; only
  // equality makes it a hit.
  if (it == assets.end() || it->path != wanted) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  // Directories are cut off first, so the dot in "v1.2/readme" does not count as an extension.
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // "name" and ".name" (a leading dot that is the only one) have no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const MediaType& m : kMediaTypes) {
    if (m.extension == ext) return m.type;
  }
  return "application/octet-stream";
}

}  // namespace lorvik::scheduler::dashboard
