// ArrayMeta: one numeric array in memory with its layout, and its travelling
// form inside a SerializedValue (a small binary header plus the raw bytes).
//
// Array header, all integers little-endian (D = dtype length, N = ndim):
//   offset 0       8 bytes   magic "LRVKNPY1"
//   offset 8       4 bytes   itemsize (u32)
//   offset 12      2 bytes   D (u16)
//   offset 14      D bytes   dtype name, UTF-8, no terminator
//   offset 14+D    2 bytes   N (u16)
//   offset 16+D    8N bytes  shape extents (u64 each), first dimension first
// No strides and no data length travel: a received array is always C order,
// and its byte count is itemsize x product(shape).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/messages/serialized_value.h"
#include "core/types/shared.h"
#include "core/util/result.h"

namespace lorvik {

inline constexpr std::string_view kArrayHeaderMagic = "LRVKNPY1";

// Array bytes inside memory owned by a live Python object: `address` is the
// first element; the bytes may be laid out with any strides.
struct HeldView {
  BufferOwnerRef owner;
  const uint8_t* address = nullptr;
};

struct ArrayMeta {
  // Either a view into an owner's memory, or immutable shared bytes that
  // always hold the array in C order with the strides from_serialized gives.
  std::variant<HeldView, SharedBytes> data;
  std::string dtype;  // the producing library's element type name, carried unchanged
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;  // bytes between elements, one per dimension
  size_t itemsize = 0;

  // itemsize x product(shape) (1 for no dimensions, 0 with a zero extent), or
  // nothing when that count does not fit a signed 64-bit byte offset.
  std::optional<uint64_t> byte_count() const;

  // The header, the array bytes (borrowed without a copy from shared bytes
  // and from a view already in C order, gathered into one owned C-order
  // buffer otherwise) and one buffer item size. Refuses a record the header cannot describe exactly
  // (dtype over 65535 bytes, over 65535 dimensions, itemsize over 32 bits, a
  // byte count that overflows) or whose data cannot hold the array.
  Result<SerializedValue> to_serialized() const;

  // The array a value carries, or nothing when the value is not an array
  // payload: malformed or truncated header, a byte count that overflows, or
  // bytes fewer than the header describes. Copies the bytes once.
  static std::optional<ArrayMeta> from_serialized(const SerializedValue& value);
  // The same array laid over the value's own bytes without a copy: `data` is
  // a view (in C order, with the strides above) whose owner is `owner`, which
  // the caller picks so that it keeps those bytes alive and unchanged.
  static std::optional<ArrayMeta> view_serialized(const SerializedValue& value, BufferOwnerRef owner);
};

}  // namespace lorvik
