// Compression containers: the self-describing byte layouts every compressed
// buffer travels or rests in, their writers, and `decompress`, the one reader
// that recognises and opens any of them. All integers inside a container are
// little-endian.
//
//   raw      "LORVIK_RAW_V3\0\0\0"  u64 n  u32 crc32(data)  data[n]
//   LZ4      single:  u32 size  lz4-block
//            chunked: u32 count  { u32 m  (u32 size  lz4-block)[m] } x count
//   zstd     "LORVIK_ZSTD_V1\0\0"  body
//            body:    u32 count  { u32 m  u32 size  zstd-frame[m - 4] } x count
//   shuffled "LORVIK_SHUF_V1\0\0"  u8 inner (1 zstd body, else LZ4)  u8 itemsize  payload
//
// The writers hold no policy (codec_choice.h decides); the reader accepts every
// form whatever the current settings are. Every length read from a container is
// checked against the bytes that remain and against what those bytes could
// decode to before anything is allocated. Thread-safe; chunked work runs on the
// compression pool (compress_pool.h) while the caller blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "comm/byte_buffer.h"
#include "core/util/result.h"

namespace lorvik::comm {

using Bytes = std::span<const uint8_t>;

// Codec numbers; per-codec counters are indexed by them.
enum class CodecNumber : uint8_t { Raw = 0, Lz4 = 1, ShuffledLz4 = 2, Zstd = 3, ShuffledZstd = 4 };

inline constexpr size_t kTagSize = 16;
inline constexpr char kRawTag[kTagSize] = {'L', 'O', 'R', 'V', 'I', 'K', '_', 'R', 'A', 'W', '_', 'V', '3', 0, 0, 0};
inline constexpr char kZstdTag[kTagSize] = {'L', 'O', 'R', 'V', 'I', 'K', '_', 'Z', 'S', 'T', 'D', '_', 'V', '1', 0, 0};
inline constexpr char kShufTag[kTagSize] = {'L', 'O', 'R', 'V', 'I', 'K', '_', 'S', 'H', 'U', 'F', '_', 'V', '1', 0, 0};
inline constexpr size_t kRawHeaderSize = 28;

// Reader limits.
inline constexpr uint32_t kMaxLz4Chunks = 10000;
inline constexpr uint32_t kMaxZstdChunks = 100000;

// The reader's error: what the block decoder said (`Lz4`) or what this layer
// found itself (`InvalidData`). `what()` reads "LZ4 decompression failed: "
// or "invalid compressed data: ", then `text`; `to_error()` is the same in
// the project's one shape, for callers outside the reader.
struct DecompressError {
  enum class Kind : uint8_t { Lz4, InvalidData };
  Kind kind = Kind::InvalidData;
  std::string text;

  static DecompressError lz4(std::string t) { return {Kind::Lz4, std::move(t)}; }
  static DecompressError invalid(std::string t) { return {Kind::InvalidData, std::move(t)}; }
  std::string what() const { return to_error().what(); }
  std::string to_string() const { return what(); }
  Error to_error() const {
    return Error(kind, kind == Kind::Lz4 ? "LZ4 decompression failed" : "invalid compressed data", text);
  }
  bool operator==(const DecompressError&) const = default;
};

// What a container holds: for a raw container a view into the container's own
// bytes (valid while they are), otherwise an owned buffer.
class Decompressed {
 public:
  explicit Decompressed(ByteBuffer owned) : owned_(std::move(owned)), view_(owned_.span()) {}
  static Decompressed view_of(Bytes bytes) {
    Decompressed d{ByteBuffer()};
    d.view_ = bytes;
    d.is_view_ = true;
    return d;
  }
  Decompressed(Decompressed&& o) noexcept
      : owned_(std::move(o.owned_)), view_(o.view_), is_view_(o.is_view_) {}
  Decompressed& operator=(Decompressed&& o) noexcept {
    owned_ = std::move(o.owned_);
    view_ = o.view_;
    is_view_ = o.is_view_;
    return *this;
  }

  Bytes bytes() const noexcept { return view_; }
  size_t size() const noexcept { return view_.size(); }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(view_.data()), view_.size()};
  }
  bool is_view() const noexcept { return is_view_; }
  // The bytes as an owned buffer: moved out when owned, copied when a view.
  ByteBuffer into_owned() &&;

 private:
  ByteBuffer owned_;
  Bytes view_;
  bool is_view_ = false;
};

template <class T>
using DecompressResult = Result<T, DecompressError>;

// No limit beyond what the input itself can decode to.
inline constexpr size_t kNoOutputLimit = std::numeric_limits<size_t>::max();

// Writers. Each returns a complete container that `decompress` accepts.
ByteBuffer raw(Bytes data);
// The first kRawHeaderSize bytes of raw(data) (tag, length, CRC-32): the raw
// container is this header followed by `data` itself, for writers that can
// send the two pieces without joining them.
ByteBuffer raw_header(Bytes data);
ByteBuffer compress_parallel(Bytes data);
// The container compress_parallel writes for the pieces joined, byte for byte,
// without joining them (only a chunk that spans pieces is gathered).
ByteBuffer compress_parallel_pieces(std::span<const Bytes> pieces);
// The zstd body, or nothing (an empty optional) when zstd fails on any chunk.
std::optional<ByteBuffer> zstd_chunked(Bytes data);
ByteBuffer compress_zstd(Bytes data);
ByteBuffer compress_shuffled(Bytes data, uint8_t itemsize, bool use_zstd);

// Byte shuffle with item size s (never 0): plane k holds byte k of every whole
// item; trailing bytes of a partial item are copied unchanged.
ByteBuffer shuffle(Bytes data, uint8_t itemsize);
ByteBuffer unshuffle(Bytes data, uint8_t itemsize);

// Opens any container. `max_output` bounds the decoded size a caller accepts;
// declared lengths beyond it fail before any allocation. `data_crc`, when
// given, is the CRC-32 of the container's bytes past kRawHeaderSize, taken
// as they arrived (RawCrcOnArrival): a raw container is then checked against
// it instead of reading its data again; other containers ignore it.
DecompressResult<Decompressed> decompress(Bytes container, size_t max_output = kNoOutputLimit,
                                          std::optional<uint32_t> data_crc = std::nullopt);
// decompress into `out` (replacing what it held), for a caller that keeps
// the bytes in a vector of its own: the same outcome and errors.
DecompressResult<void> decompress_into(Bytes container, std::vector<uint8_t>& out, size_t max_output = kNoOutputLimit,
                                       std::optional<uint32_t> data_crc = std::nullopt);
// Checks a raw container (tag, length, CRC-32) and returns a view of its data,
// for callers that open raw containers in place. `data_crc` as for decompress.
DecompressResult<Bytes> open_raw(Bytes container, std::optional<uint32_t> data_crc = std::nullopt);

// Below this a checksum (and copy) is quicker on the calling thread than
// handed out to the compression pool's threads.
inline constexpr size_t kParallelCrcMin = size_t{4} << 20;

// The CRC-32 a raw container's header is checked against, taken while the
// container's bytes arrive in order, a piece at a time: each piece is read
// again right after it landed, while it is still in cache, instead of the
// whole container once it is cold. Bytes of any other container are only
// counted. Not thread-safe.
class RawCrcOnArrival {
 public:
  // The next `bytes` of the container.
  void arrived(Bytes bytes);
  // How many bytes arrived so far.
  uint64_t seen() const { return seen_; }
  // For a container that began with the raw tag: the CRC-32 of every byte
  // past kRawHeaderSize that arrived so far (the one decompress takes once
  // the whole container has). Otherwise nothing.
  std::optional<uint32_t> data_crc() const;

 private:
  bool raw() const;

  uint8_t tag_[kTagSize] = {};
  uint64_t seen_ = 0;
  uint32_t crc_ = 0;
};
// The LZ4 container reader and the zstd body reader.
DecompressResult<ByteBuffer> decompress_compressed(Bytes data, size_t max_output = kNoOutputLimit);
DecompressResult<ByteBuffer> decompress_zstd_chunked(Bytes data, size_t max_output = kNoOutputLimit);

// The codec number of a container, from its first bytes, without decoding it.
uint8_t container_codec(Bytes container);

// CRC-32 (IEEE 802.3, zlib's crc32).
uint32_t crc32(Bytes data);

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace lorvik::comm
