// Writes records blobs byte by byte for tests, so a blob can lie in any field.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace lorvik::expand::test {

// Appends fields to one growing byte vector in the layout the records decoder reads, with integers
// little-endian whatever the host's byte order. Each writer returns the object, so a chained
// expression spells a blob from front to back.
struct BlobWriter {
  std::vector<uint8_t> bytes;

  BlobWriter& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  BlobWriter& u32(uint32_t v) { return le(v, 4); }
  BlobWriter& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  BlobWriter& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return le(bits, 8);
  }
  BlobWriter& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  BlobWriter& raw_str(std::initializer_list<uint8_t> b) {
    u32(static_cast<uint32_t>(b.size()));
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  BlobWriter& coord(std::initializer_list<uint32_t> values) {
    // The count is a single byte, so a coordinate holds at most 255 values; {3} becomes the bytes
    // 01 03 00 00 00.
    u8(static_cast<uint8_t>(values.size()));
    for (uint32_t v : values) u32(v);
    return *this;
  }

 private:
  BlobWriter& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

}  // namespace lorvik::expand::test
