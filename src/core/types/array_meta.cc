#include "core/types/array_meta.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "core/util/text.h"
#include "core/util/utf8.h"

namespace lorvik {

namespace {

constexpr size_t kFixedHeaderBytes = 16;  // magic, itemsize, D and N
constexpr uint64_t kMaxByteCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Writes `v` little-endian at `p` and returns the position after it.
template <class T>
uint8_t* put_le(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) *p++ = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return p;
}

template <class T>
T get_le(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

// itemsize x product(extents), or nothing when it overflows a signed 64-bit
// byte offset. A zero extent makes the count 0 however large the others are.
std::optional<uint64_t> checked_byte_count(uint64_t itemsize, const std::vector<uint64_t>& shape) {
  for (uint64_t extent : shape) {
    if (extent == 0) return 0;
  }
  uint64_t count = itemsize;
  for (uint64_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  }
  if (count > kMaxByteCount) return std::nullopt;
  return count;
}

// Whether a view with these strides is already laid out in C order. Extents
// of 1 are skipped: their stride never matters.
bool is_c_order(const ArrayMeta& a) {
  uint64_t expected = a.itemsize;
  for (size_t d = a.shape.size(); d-- > 0;) {
    if (a.shape[d] == 1) continue;
    if (a.strides[d] != static_cast<int64_t>(expected)) return false;
    expected *= a.shape[d];  // bounded by the byte count, checked by the caller
  }
  return true;
}

// Whether every element the strides can reach lies at an offset that fits a
// signed 64-bit integer, so that the gather's offset sums cannot overflow.
bool offsets_fit(const ArrayMeta& a) {
  int64_t low = 0, high = 0;
  for (size_t d = 0; d < a.shape.size(); ++d) {
    int64_t span;
    if (__builtin_mul_overflow(static_cast<int64_t>(a.shape[d] - 1), a.strides[d], &span)) return false;
    int64_t& side = span < 0 ? low : high;
    if (__builtin_add_overflow(side, span, &side)) return false;
  }
  return true;
}

// Copies a strided view into `out` in C order. The counter runs over every
// dimension but the last; each step copies one row of the last dimension.
void gather(const ArrayMeta& a, const uint8_t* base, uint8_t* out) {
  const size_t nd = a.shape.size();
  const size_t itemsize = a.itemsize;
  const uint64_t last_extent = a.shape[nd - 1];
  const int64_t last_stride = a.strides[nd - 1];
  const bool contiguous_rows = last_stride == static_cast<int64_t>(itemsize);
  std::vector<uint64_t> index(nd - 1, 0);
  int64_t offset = 0;
  while (true) {
    const uint8_t* row = base + offset;
    if (contiguous_rows) {
      std::memcpy(out, row, itemsize * last_extent);
      out += itemsize * last_extent;
    } else {
      for (uint64_t j = 0; j < last_extent; ++j) {
        std::memcpy(out, row + static_cast<int64_t>(j) * last_stride, itemsize);
        out += itemsize;
      }
    }
    size_t d = nd - 1;
    while (d-- > 0) {
      if (++index[d] < a.shape[d]) {
        offset += a.strides[d];
        break;
      }
      offset -= a.strides[d] * static_cast<int64_t>(a.shape[d] - 1);
      index[d] = 0;
    }
    if (d == static_cast<size_t>(-1)) return;
  }
}

// Keeps a shared block alive for the buffers that borrow from it.
class SharedBytesOwner final : public BufferOwner {
 public:
  explicit SharedBytesOwner(SharedBytes bytes) : bytes_(std::move(bytes)) {}

 private:
  SharedBytes bytes_;
};

}  // namespace

std::optional<uint64_t> ArrayMeta::byte_count() const { return checked_byte_count(itemsize, shape); }

Result<SerializedValue> ArrayMeta::to_serialized() const {
  // The header stores 16- and 32-bit counts; a value that does not fit would
  // describe a different array than the bytes beside it, so it is refused.
  if (dtype.size() > std::numeric_limits<uint16_t>::max()) {
    return Error(str_cat("array dtype name of ", dtype.size(), " bytes is longer than 65535 bytes"));
  }
  if (shape.size() > std::numeric_limits<uint16_t>::max()) {
    return Error(str_cat("array of ", shape.size(), " dimensions has more than 65535"));
  }
  if (itemsize > std::numeric_limits<uint32_t>::max()) {
    return Error(str_cat("array itemsize ", itemsize, " does not fit 32 bits"));
  }
  std::optional<uint64_t> count = byte_count();
  if (!count) return Error("array byte count (itemsize times the product of the shape) overflows");

  SerializedValue out;
  out.header.resize(kFixedHeaderBytes + dtype.size() + 8 * shape.size());
  uint8_t* p = out.header.data();
  p = std::copy(kArrayHeaderMagic.begin(), kArrayHeaderMagic.end(), p);
  p = put_le<uint32_t>(p, static_cast<uint32_t>(itemsize));
  p = put_le<uint16_t>(p, static_cast<uint16_t>(dtype.size()));
  p = std::copy(dtype.begin(), dtype.end(), p);
  p = put_le<uint16_t>(p, static_cast<uint16_t>(shape.size()));
  for (uint64_t extent : shape) p = put_le<uint64_t>(p, extent);

  out.buffer_itemsizes.push_back(static_cast<uint8_t>(itemsize == 0 ? 1 : itemsize >= 255 ? 255 : itemsize));

  const uint64_t bytes = *count;
  if (bytes == 0) return out;

  if (const SharedBytes* shared = std::get_if<SharedBytes>(&data)) {
    if (shared->size() < bytes) {
      return Error(str_cat("array data holds ", shared->size(), " bytes, fewer than the ", bytes,
                           " its shape and itemsize need"));
    }
    // Borrowed, not copied: the block is immutable and shared by count.
    out.zero_copy_buffers.push_back(
        ZeroCopyBuffer{std::make_shared<SharedBytesOwner>(*shared), shared->data(), static_cast<size_t>(bytes)});
    return out;
  }

  const HeldView& view = std::get<HeldView>(data);
  if (view.address == nullptr) return Error("array view has no data address");
  if (strides.size() != shape.size()) {
    return Error(str_cat("array has ", strides.size(), " strides for ", shape.size(), " dimensions"));
  }
  if (is_c_order(*this)) {
    out.zero_copy_buffers.push_back(ZeroCopyBuffer{view.owner, view.address, static_cast<size_t>(bytes)});
    return out;
  }
  if (!offsets_fit(*this)) return Error("array strides reach beyond any addressable offset");
  Bytes gathered(bytes);
  gather(*this, view.address, gathered.data());
  out.buffers.push_back(std::move(gathered));
  return out;
}

namespace {

// The layout a value's header describes and the bytes that hold it (the
// value's first buffer, at least as long as the byte count), or nothing when
// the value is not an array payload.
std::optional<std::pair<ArrayMeta, std::span<const uint8_t>>> parse_serialized(const SerializedValue& value) {
  const Bytes& h = value.header;
  if (h.size() < 14 || std::memcmp(h.data(), kArrayHeaderMagic.data(), kArrayHeaderMagic.size()) != 0) {
    return std::nullopt;
  }
  const size_t dtype_len = get_le<uint16_t>(&h[12]);
  if (h.size() < kFixedHeaderBytes + dtype_len) return std::nullopt;
  std::string_view dtype(reinterpret_cast<const char*>(&h[14]), dtype_len);
  if (!utf8::is_valid(dtype)) return std::nullopt;
  const size_t ndim = get_le<uint16_t>(&h[14 + dtype_len]);
  if (h.size() < kFixedHeaderBytes + dtype_len + 8 * ndim) return std::nullopt;

  ArrayMeta meta;
  meta.dtype = std::string(dtype);
  meta.itemsize = get_le<uint32_t>(&h[8]);
  meta.shape.reserve(ndim);
  for (size_t i = 0; i < ndim; ++i) meta.shape.push_back(get_le<uint64_t>(&h[16 + dtype_len + 8 * i]));

  // The count is checked against the bytes before anything trusts it: a
  // header can claim more than the value carries.
  std::optional<uint64_t> count = meta.byte_count();
  if (!count) return std::nullopt;

  // C-order strides. Extents right of a zero extent are not bounded by the
  // (zero) byte count, so their products can overflow: such a header
  // describes no array that could exist.
  meta.strides.assign(ndim, 0);
  uint64_t stride = meta.itemsize;
  for (size_t d = ndim; d-- > 0;) {
    meta.strides[d] = static_cast<int64_t>(stride);
    if (d > 0 && (__builtin_mul_overflow(stride, meta.shape[d], &stride) || stride > kMaxByteCount)) {
      return std::nullopt;
    }
  }

  std::span<const uint8_t> bytes;
  if (!value.zero_copy_buffers.empty()) {
    bytes = value.zero_copy_buffers.front().bytes();
  } else if (!value.buffers.empty()) {
    bytes = value.buffers.front();
  }
  if (bytes.size() < *count) return std::nullopt;
  return std::pair(std::move(meta), bytes);
}

}  // namespace

std::optional<ArrayMeta> ArrayMeta::from_serialized(const SerializedValue& value) {
  auto parsed = parse_serialized(value);
  if (!parsed) return std::nullopt;
  auto& [meta, bytes] = *parsed;
  meta.data = SharedBytes(bytes.data(), bytes.size());
  return std::move(meta);
}

std::optional<ArrayMeta> ArrayMeta::view_serialized(const SerializedValue& value, BufferOwnerRef owner) {
  auto parsed = parse_serialized(value);
  if (!parsed) return std::nullopt;
  auto& [meta, bytes] = *parsed;
  meta.data = HeldView{std::move(owner), bytes.data()};
  return std::move(meta);
}

}  // namespace lorvik
