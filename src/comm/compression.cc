#include "comm/compression.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "comm/compress_pool.h"
#include "comm/compression_settings.h"
#include "comm/crc32_internal.h"
#include "core/util/text.h"

namespace lorvik::comm {
namespace {

// ---- little-endian fields ------------------------------------------------

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

bool has_tag(Bytes data, const char (&tag)[kTagSize]) {
  return data.size() >= kTagSize && std::memcmp(data.data(), tag, kTagSize) == 0;
}

// ---- reader errors -------------------------------------------------------

DecompressError invalid(std::string text) { return DecompressError::invalid(std::move(text)); }

DecompressError over_limit(uint64_t declared, size_t limit) {
  return invalid(str_cat("declared length ", declared, " exceeds the limit of ", limit, " bytes"));
}

DecompressError cannot_allocate(uint64_t n) {
  return invalid(str_cat("cannot allocate ", n, " bytes"));
}

// From this size a decode target is a mapping that goes back to the kept
// reserve when freed (ByteBuffer::mapped), so the next large output is written
// into pages that are already there: into a fresh one, the page faults and
// zeroing of a 100 MB value take about as long as decoding it.
constexpr size_t kMappedOutputBytes = size_t{4} << 20;

ByteBuffer output_buffer(size_t n) {
  return n >= kMappedOutputBytes ? ByteBuffer::mapped(n, 0) : ByteBuffer::uninitialized(n);
}

// Allocates a decode target, turning an allocation failure into an error: the
// size comes from the input, so it must never end the process.
DecompressResult<ByteBuffer> allocate_output(uint64_t n, size_t max_output) {
  if (n > max_output) return over_limit(n, max_output);
  try {
    return output_buffer(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return cannot_allocate(n);
  }
}

// The first error of a parallel run; later ones are dropped.
class FirstError {
 public:
  void set(DecompressError e) {
    std::lock_guard lk(mu_);
    if (!error_) error_ = std::move(e);
  }
  std::optional<DecompressError> take() { return std::move(error_); }

 private:
  std::mutex mu_;
  std::optional<DecompressError> error_;
};

// ---- chunking ------------------------------------------------------------

// The chunk size a writer uses for `len` bytes: the setting, enlarged when the
// input would otherwise need more chunks than a reader accepts.
size_t writer_chunk_size(size_t len, uint32_t max_chunks) {
  size_t c = compression_settings().chunk_size;
  size_t needed = len / max_chunks + (len % max_chunks != 0);
  c = std::max(c, needed);
  if (c > kMaxChunkSize) {
    // Beyond ten terabytes: no container form can hold it.
    fatal(str_cat("compression input of ", len, " bytes is too large for any container"));
  }
  return c;
}

size_t chunk_count(size_t len, size_t chunk) { return len / chunk + (len % chunk != 0); }

void run_writer_chunks(size_t n, const std::function<bool(size_t)>& body) {
  if (n == 1) {
    body(0);  // one chunk gains nothing from a hand-off
    return;
  }
  Status s = run_on_compress_pool(n, body);
  if (!s.ok()) fatal(s.error().message);
}

DecompressResult<void> run_reader_chunks(size_t n, const std::function<bool(size_t)>& body) {
  if (n == 1) {
    body(0);
    return {};
  }
  Status s = run_on_compress_pool(n, body);
  if (!s.ok()) return invalid(s.error().message);
  return {};
}

using ChunkDecoder = std::function<std::optional<DecompressError>(size_t)>;

// Decodes chunks 0 to n - 1 (on the pool when there are several) and gives
// the error of the lowest-numbered chunk that fails. The pool's threads
// reach a container's bad chunks in any order, and skip the chunks not yet
// started once one fails: which error came first is a matter of timing, so
// after a failure the chunks are decoded again in order, and the same bytes
// always give the same error.
DecompressResult<void> decode_chunks(size_t n, const ChunkDecoder& decode) {
  FirstError first;
  auto status = run_reader_chunks(n, [&](size_t i) {
    std::optional<DecompressError> e = decode(i);
    if (!e) return true;
    first.set(std::move(*e));
    return false;
  });
  if (!status.ok()) return std::move(status).error();
  std::optional<DecompressError> error = first.take();
  if (!error) return {};
  for (size_t i = 0; n > 1 && i < n; ++i) {
    if (std::optional<DecompressError> e = decode(i)) return std::move(*e);
  }
  return std::move(*error);
}

// ---- LZ4 -----------------------------------------------------------------

// The most an LZ4 block of `block_len` bytes can decode to: each byte of a
// match-length extension adds at most 255 output bytes.
uint64_t lz4_max_output(size_t block_len) { return uint64_t{block_len} * 255 + 16; }

// Decodes one block into `dst` (capacity `cap`); returns the decoded length,
// or a negative value when the block is malformed.
int lz4_decode(Bytes block, uint8_t* dst, size_t cap) {
  return LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                             reinterpret_cast<char*>(dst), static_cast<int>(block.size()),
                             static_cast<int>(cap));
}

// Compresses `src` as one block into `dst` (room for LZ4_compressBound); returns its length.
size_t lz4_encode(Bytes src, uint8_t* dst) {
  int bound = LZ4_compressBound(static_cast<int>(src.size()));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(dst),
                               static_cast<int>(src.size()), bound);
  if (n <= 0) fatal("LZ4 compression failed on a block within its size limit");
  return static_cast<size_t>(n);
}

// The size `data` declares, read as one size-prepended block, when a block of
// its length can decode to that much and the caller accepts it: the bound
// on what is allocated before decoding.
std::optional<uint32_t> single_block_size(Bytes data, size_t max_output) {
  if (data.size() < 4 || data.size() - 4 > static_cast<size_t>(INT_MAX)) return std::nullopt;
  uint32_t declared = get_u32(data.data());
  if (declared > lz4_max_output(data.size() - 4) || declared > static_cast<uint32_t>(INT_MAX) ||
      declared > max_output) {
    return std::nullopt;
  }
  return declared;
}

// The whole of `data` (if it decodes to exactly its declared size) as one
// size-prepended block.
std::optional<ByteBuffer> try_single_block(Bytes data, size_t max_output) {
  const std::optional<uint32_t> size = single_block_size(data, max_output);
  if (!size) return std::nullopt;
  const uint32_t declared = *size;
  ByteBuffer out;
  try {
    out = output_buffer(declared);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // A zero-sized target still needs a valid pointer for the decoder.
  uint8_t dummy;
  int n = lz4_decode(data.subspan(4), declared ? out.data() : &dummy, declared);
  if (n < 0 || static_cast<uint32_t>(n) != declared) return std::nullopt;
  return out;
}

// A chunked container must never also read as one valid block: the reader
// tries that form first. Cheap, since the block would have to decode to the
// chunk count (at most kMaxLz4Chunks bytes).
bool reads_as_single_block(Bytes container) {
  uint32_t declared = get_u32(container.data());
  if (declared > kMaxLz4Chunks || container.size() - 4 > static_cast<size_t>(INT_MAX)) return false;
  uint8_t out[kMaxLz4Chunks + 1];
  int n = lz4_decode(container.subspan(4), out, declared);
  return n >= 0 && static_cast<uint32_t>(n) == declared;
}

// Chunked writers compress every chunk straight into its worst-case slot of one
// output buffer (so the pool threads, not the caller, touch the fresh memory),
// then slide the entries together and give the slack back:
//   slot i = [4 spare][4 chunk length][encoded chunk ...]
// Entry i goes to `off` (its u32 length, then the entry); off never passes slot
// i's start, so the move only ever goes left over bytes already consumed.
ByteBuffer compact_slots(ByteBuffer out, size_t base, size_t slot, const std::vector<size_t>& entry_lens) {
  size_t off = base + 4;
  for (size_t i = 0; i < entry_lens.size(); ++i) {
    size_t m = entry_lens[i];
    put_u32(out.data() + off, static_cast<uint32_t>(m));
    uint8_t* src = out.data() + base + 4 + i * slot + 4;
    if (src != out.data() + off + 4) std::memmove(out.data() + off + 4, src, m);
    off += 4 + m;
  }
  out.shrink(off);
  return out;
}

// What a writer compresses: consecutive pieces read as one run of bytes, so
// an encoding kept in pieces is compressed without being joined first.
class Source {
 public:
  explicit Source(std::span<const Bytes> pieces) : pieces_(pieces) {
    starts_.reserve(pieces.size());
    for (Bytes p : pieces) {
      starts_.push_back(size_);
      size_ += p.size();
    }
  }
  size_t size() const { return size_; }
  // Bytes [begin, begin + len): a view into the one piece that holds them
  // all, or else a copy gathered into `scratch`.
  Bytes range(size_t begin, size_t len, ByteBuffer& scratch) const {
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin());
    i = i == 0 ? 0 : i - 1;
    // Empty pieces share their start with the next one.
    while (i < pieces_.size() && begin - starts_[i] >= pieces_[i].size() && len != 0) ++i;
    if (i == pieces_.size() || len == 0) return {};
    if (begin - starts_[i] + len <= pieces_[i].size()) return pieces_[i].subspan(begin - starts_[i], len);
    if (scratch.size() < len) scratch = ByteBuffer::uninitialized(len);
    size_t got = 0;
    size_t at = begin - starts_[i];
    for (; got < len && i < pieces_.size(); ++i, at = 0) {
      const size_t n = std::min(pieces_[i].size() - at, len - got);
      if (n != 0) std::memcpy(scratch.data() + got, pieces_[i].data() + at, n);
      got += n;
    }
    return scratch.span().first(len);
  }

 private:
  std::span<const Bytes> pieces_;
  std::vector<size_t> starts_;
  size_t size_ = 0;
};

// The chunked LZ4 container after `prefix` reserved bytes.
ByteBuffer lz4_chunked(const Source& data, size_t chunk, size_t prefix) {
  for (;;) {
    size_t n = chunk_count(data.size(), chunk);
    size_t slot = 8 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(chunk)));
    ByteBuffer out = ByteBuffer::uninitialized(prefix + 4 + n * slot);
    put_u32(out.data() + prefix, static_cast<uint32_t>(n));
    std::vector<size_t> lens(n);
    run_writer_chunks(n, [&](size_t i) {
      // A chunk across two pieces is gathered here; one scratch per thread.
      thread_local ByteBuffer scratch;
      size_t begin = i * chunk;
      Bytes src = data.range(begin, std::min(chunk, data.size() - begin), scratch);
      uint8_t* entry = out.data() + prefix + 4 + i * slot + 4;
      put_u32(entry, static_cast<uint32_t>(src.size()));
      lens[i] = 4 + lz4_encode(src, entry + 4);
      return true;
    });
    out = compact_slots(std::move(out), prefix, slot, lens);
    if (!reads_as_single_block(out.span().subspan(prefix))) return out;
    // Vanishingly rare; one more chunk changes the count and every block.
    if (n >= kMaxLz4Chunks) fatal("cannot write an unambiguous LZ4 container");
    chunk = chunk_count(data.size(), n + 1);
  }
}

// The LZ4 container (single block up to one chunk, chunked beyond) after `prefix` reserved bytes.
ByteBuffer lz4_container(const Source& source, size_t prefix) {
  if (source.size() <= compression_settings().chunk_size) {
    ByteBuffer scratch;
    Bytes data = source.range(0, source.size(), scratch);
    size_t bound = static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size())));
    ByteBuffer out = ByteBuffer::uninitialized(prefix + 4 + bound);
    put_u32(out.data() + prefix, static_cast<uint32_t>(data.size()));
    out.shrink(prefix + 4 + lz4_encode(data, out.data() + prefix + 4));
    return out;
  }
  return lz4_chunked(source, writer_chunk_size(source.size(), kMaxLz4Chunks), prefix);
}

ByteBuffer lz4_container(Bytes data, size_t prefix) { return lz4_container(Source({&data, 1}), prefix); }

// ---- zstd ----------------------------------------------------------------

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

DecompressError zstd_error(size_t code) {
  return invalid(str_cat("zstd: ", ZSTD_getErrorName(code)));
}

// Decodes one frame into `dst` with capacity exactly `expected`.
std::optional<DecompressError> zstd_decode_frame(Bytes frame, uint8_t* dst, size_t expected) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return invalid("zstd: Allocation error : not enough memory");
  uint8_t dummy;
  size_t r = ZSTD_decompressDCtx(dctx, expected ? dst : &dummy, expected, frame.data(), frame.size());
  if (ZSTD_isError(r)) return zstd_error(r);
  if (r != expected) return invalid("zstd chunk length mismatch");
  return std::nullopt;
}

// The error of a frame that cannot decode to its expected length (it declares
// more than its blocks can hold, or its blocks do not parse). Decoding it into
// a buffer no larger than its blocks allow gives the error an unbounded one would.
DecompressError zstd_bad_frame_error(Bytes frame, size_t expected, uint64_t bound, size_t max_output) {
  constexpr size_t kScratch = 256 * 1024;
  size_t cap = bound == ZSTD_CONTENTSIZE_ERROR ? std::min(expected, kScratch)
                                               : static_cast<size_t>(std::min<uint64_t>(expected, bound));
  if (cap > max_output) return over_limit(cap, max_output);
  ByteBuffer scratch;
  try {
    scratch = ByteBuffer::uninitialized(std::max<size_t>(cap, 1));
  } catch (const std::bad_alloc&) {
    return cannot_allocate(cap);
  }
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return invalid("zstd: Allocation error : not enough memory");
  size_t r = ZSTD_decompressDCtx(dctx, scratch.data(), cap, frame.data(), frame.size());
  if (ZSTD_isError(r)) return zstd_error(r);
  return invalid("zstd chunk length mismatch");
}

}  // namespace

// ---- public --------------------------------------------------------------

ByteBuffer Decompressed::into_owned() && {
  if (is_view_) return ByteBuffer::copy_of(view_);
  view_ = {};
  return std::move(owned_);
}

namespace {

// From kParallelCrcMin (compression.h), pieces of at least kCrcPieceMin go
// to the pool's threads and their checksums are combined.
constexpr size_t kCrcPieceMin = size_t{1} << 20;

// The CRC-32 of `data`; copies `data` to `copy_to` on the way when given.
uint32_t crc32_and_copy(Bytes data, uint8_t* copy_to) {
  auto serial = [&] {
    if (copy_to != nullptr && !data.empty()) std::memcpy(copy_to, data.data(), data.size());
    return crc_detail::crc32_update(0, data);
  };
  const size_t most = std::min(get_compress_threads(), data.size() / kCrcPieceMin);
  if (data.size() < kParallelCrcMin || most < 2 || on_compress_pool_thread()) return serial();
  const size_t piece = (data.size() + most - 1) / most;
  const size_t pieces = (data.size() + piece - 1) / piece;
  std::vector<uLong> crcs(pieces);
  const std::function<bool(size_t)> body = [&](size_t i) {
    const size_t at = i * piece;
    const size_t n = std::min(piece, data.size() - at);
    if (copy_to != nullptr) std::memcpy(copy_to + at, data.data() + at, n);
    crcs[i] = crc_detail::crc32_update(0, data.subspan(at, n));
    return true;
  };
  if (!run_on_compress_pool(pieces, body).ok()) return serial();
  uLong crc = crcs[0];
  for (size_t i = 1; i < pieces; ++i) {
    const size_t n = std::min(piece, data.size() - i * piece);
    crc = ::crc32_combine(crc, crcs[i], static_cast<z_off_t>(n));
  }
  return static_cast<uint32_t>(crc);
}

void put_raw_header(uint8_t* out, uint64_t size, uint32_t crc) {
  std::memcpy(out, kRawTag, kTagSize);
  put_u64(out + 16, size);
  put_u32(out + 24, crc);
}

}  // namespace

uint32_t crc32(Bytes data) { return crc32_and_copy(data, nullptr); }

ByteBuffer raw_header(Bytes data) {
  ByteBuffer out = ByteBuffer::uninitialized(kRawHeaderSize);
  put_raw_header(out.data(), data.size(), crc32(data));
  return out;
}

ByteBuffer raw(Bytes data) {
  ByteBuffer out = ByteBuffer::uninitialized(kRawHeaderSize + data.size());
  put_raw_header(out.data(), data.size(), crc32_and_copy(data, out.data() + kRawHeaderSize));
  return out;
}

ByteBuffer compress_parallel(Bytes data) { return lz4_container(data, 0); }

ByteBuffer compress_parallel_pieces(std::span<const Bytes> pieces) { return lz4_container(Source(pieces), 0); }

namespace {

// The zstd body after `prefix` reserved bytes, or nothing when zstd fails on a chunk.
std::optional<ByteBuffer> zstd_body(Bytes data, size_t prefix) {
  int level = compression_settings().zstd_level;
  size_t chunk = writer_chunk_size(data.size(), kMaxZstdChunks);
  size_t n = chunk_count(data.size(), chunk);
  size_t slot = 8 + ZSTD_compressBound(std::min(chunk, data.size()));
  ByteBuffer out = ByteBuffer::uninitialized(prefix + 4 + n * slot);
  put_u32(out.data() + prefix, static_cast<uint32_t>(n));
  std::vector<size_t> lens(n);
  std::atomic<bool> failed{false};
  run_writer_chunks(n, [&](size_t i) {
    size_t begin = i * chunk;
    Bytes src = data.subspan(begin, std::min(chunk, data.size() - begin));
    ZSTD_CCtx* cctx = thread_cctx();
    if (cctx == nullptr) {
      failed = true;
      return false;
    }
    uint8_t* entry = out.data() + prefix + 4 + i * slot + 4;
    put_u32(entry, static_cast<uint32_t>(src.size()));
    size_t r = ZSTD_compressCCtx(cctx, entry + 4, slot - 8, src.data(), src.size(), level);
    if (ZSTD_isError(r)) {
      failed = true;
      return false;
    }
    lens[i] = 4 + r;
    return true;
  });
  if (failed) return std::nullopt;
  return compact_slots(std::move(out), prefix, slot, lens);
}

}  // namespace

std::optional<ByteBuffer> zstd_chunked(Bytes data) { return zstd_body(data, 0); }

ByteBuffer compress_zstd(Bytes data) {
  std::optional<ByteBuffer> out = zstd_body(data, kTagSize);
  if (!out) return lz4_container(data, 0);
  std::memcpy(out->data(), kZstdTag, kTagSize);
  return std::move(*out);
}

ByteBuffer compress_shuffled(Bytes data, uint8_t itemsize, bool use_zstd) {
  // The reader refuses a payload that is not whole items, so anything else is
  // written unshuffled (item size 1) rather than as a container it would refuse.
  if (itemsize < 2 || data.size() % itemsize != 0) itemsize = 1;
  ByteBuffer shuffled;
  Bytes plain = data;
  if (itemsize >= 2) {
    shuffled = shuffle(data, itemsize);
    plain = shuffled.span();
  }
  constexpr size_t kHeader = kTagSize + 2;
  uint8_t inner = 0;
  std::optional<ByteBuffer> out;
  if (use_zstd) {
    out = zstd_body(plain, kHeader);
    if (out) inner = 1;
  }
  if (!out) out = lz4_container(plain, kHeader);
  std::memcpy(out->data(), kShufTag, kTagSize);
  (*out)[16] = inner;
  (*out)[17] = itemsize;
  return std::move(*out);
}

DecompressResult<ByteBuffer> decompress_compressed(Bytes data, size_t max_output) {
  if (std::optional<ByteBuffer> single = try_single_block(data, max_output)) return std::move(*single);
  if (data.size() < 4) return invalid("data too short");
  uint32_t count = get_u32(data.data());
  if (count == 0 || count > kMaxLz4Chunks) {
    if (count > kMaxLz4Chunks && count > max_output && count <= lz4_max_output(data.size() - 4)) {
      // Likely a single block larger than the caller accepts.
      return over_limit(count, max_output);
    }
    return invalid(str_cat("invalid chunk count: ", count));
  }

  struct Entry {
    Bytes block;  // size prefix and block
    uint32_t size;
    uint64_t offset;
  };
  std::vector<Entry> entries;
  entries.reserve(count);  // count <= kMaxLz4Chunks
  size_t off = 4;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (data.size() - off < 4) return invalid("unexpected end of data");
    uint32_t m = get_u32(data.data() + off);
    off += 4;
    if (m > data.size() - off) return invalid("chunk extends past end");
    if (m < 4) return invalid("chunk missing size header");
    Bytes block = data.subspan(off, m);
    uint32_t size = get_u32(block.data());
    entries.push_back({block, size, total});
    total += size;
    off += m;
  }
  for (const Entry& e : entries) {
    if (e.size > lz4_max_output(e.block.size() - 4) || e.size > static_cast<uint32_t>(INT_MAX)) {
      return DecompressError::lz4(
          str_cat("declared size ", e.size, " exceeds what a block of ", e.block.size() - 4,
                  " bytes can hold"));
    }
  }
  LORVIK_ASSIGN_OR_RETURN(ByteBuffer out, allocate_output(total, max_output));
  auto decoded = decode_chunks(entries.size(), [&](size_t i) -> std::optional<DecompressError> {
    const Entry& e = entries[i];
    uint8_t dummy;
    int n = lz4_decode(e.block.subspan(4), e.size ? out.data() + e.offset : &dummy, e.size);
    if (n < 0) return DecompressError::lz4("malformed block");
    if (static_cast<uint32_t>(n) != e.size) return invalid("lz4 chunk length mismatch");
    return std::nullopt;
  });
  if (!decoded.ok()) return std::move(decoded).error();
  return out;
}

namespace {

// The zstd body reader, decoding into the memory `target(total)` gives once
// every frame has been checked against what its blocks can hold: a buffer
// of the reader's own, or the vector a caller keeps the bytes in.
template <class Target>
DecompressResult<void> decode_zstd_body(Bytes data, size_t max_output, Target&& target) {
  if (data.size() < 4) return invalid("zstd data too short");
  uint32_t count = get_u32(data.data());
  if (count == 0) {
    LORVIK_RETURN_IF_ERROR(target(0));
    return {};
  }
  if (count > kMaxZstdChunks) return invalid(str_cat("invalid zstd chunk count: ", count));

  struct Entry {
    Bytes frame;
    uint32_t expected;
    uint64_t offset;
  };
  // A small value's body is one frame: its entry stays on the stack.
  boost::container::small_vector<Entry, 4> entries;
  entries.reserve(count);  // count <= kMaxZstdChunks
  size_t off = 4;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (data.size() - off < 4) return invalid("unexpected end of zstd data");
    uint32_t m = get_u32(data.data() + off);
    off += 4;
    if (m < 4 || m > data.size() - off) return invalid("zstd chunk extends past end");
    uint32_t expected = get_u32(data.data() + off);
    entries.push_back({data.subspan(off + 4, m - 4), expected, total});
    total += expected;
    off += m;
  }
  // Before allocating: every frame must be able to produce its expected
  // length, which its block headers bound without decoding anything.
  for (const Entry& e : entries) {
    uint64_t bound = ZSTD_decompressBound(e.frame.data(), e.frame.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR || e.expected > bound) {
      return zstd_bad_frame_error(e.frame, e.expected, bound, max_output);
    }
  }
  LORVIK_ASSIGN_OR_RETURN(uint8_t * out, target(total));
  return decode_chunks(entries.size(), [&](size_t i) {
    const Entry& e = entries[i];
    return zstd_decode_frame(e.frame, out + e.offset, e.expected);
  });
}

}  // namespace

DecompressResult<ByteBuffer> decompress_zstd_chunked(Bytes data, size_t max_output) {
  ByteBuffer out;
  auto decoded = decode_zstd_body(data, max_output, [&](uint64_t n) -> DecompressResult<uint8_t*> {
    LORVIK_ASSIGN_OR_RETURN(out, allocate_output(n, max_output));
    return out.data();
  });
  if (!decoded.ok()) return std::move(decoded).error();
  return out;
}

DecompressResult<Bytes> open_raw(Bytes data, std::optional<uint32_t> data_crc) {
  if (data.size() < kRawHeaderSize) return invalid("raw data too short");
  uint64_t n = get_u64(data.data() + 16);
  if (n != data.size() - kRawHeaderSize) return invalid("raw data truncated");
  Bytes body = data.subspan(kRawHeaderSize);
  if (get_u32(data.data() + 24) != (data_crc ? *data_crc : crc32(body))) return invalid("raw checksum mismatch");
  return body;
}

void RawCrcOnArrival::arrived(Bytes bytes) {
  if (bytes.empty()) return;
  const uint64_t start = seen_;
  seen_ += bytes.size();
  if (start < kTagSize) {
    const size_t n = std::min<size_t>(kTagSize - static_cast<size_t>(start), bytes.size());
    std::memcpy(tag_ + start, bytes.data(), n);
  }
  if (seen_ > kRawHeaderSize && raw()) {
    const size_t skip = start < kRawHeaderSize ? static_cast<size_t>(kRawHeaderSize - start) : 0;
    crc_ = crc_detail::crc32_update(crc_, bytes.subspan(skip));
  }
}

bool RawCrcOnArrival::raw() const {
  return seen_ >= kTagSize && std::memcmp(tag_, kRawTag, kTagSize) == 0;
}

std::optional<uint32_t> RawCrcOnArrival::data_crc() const {
  if (!raw()) return std::nullopt;
  return crc_;
}

DecompressResult<Decompressed> decompress(Bytes data, size_t max_output, std::optional<uint32_t> data_crc) {
  if (data.empty()) return Decompressed(ByteBuffer());
  if (has_tag(data, kShufTag)) {
    if (data.size() < 18) return invalid("shuffled data too short");
    uint8_t inner = data[16];
    uint8_t itemsize = data[17];
    Bytes payload = data.subspan(18);
    auto decoded = inner == 1 ? decompress_zstd_chunked(payload, max_output)
                              : decompress_compressed(payload, max_output);
    if (!decoded.ok()) return std::move(decoded).error();
    if (itemsize >= 2) {
      if (decoded->size() % itemsize != 0) return invalid("shuffled payload not a multiple of itemsize");
      return Decompressed(unshuffle(decoded->span(), itemsize));
    }
    return Decompressed(std::move(decoded).value());
  }
  if (has_tag(data, kZstdTag)) {
    auto decoded = decompress_zstd_chunked(data.subspan(kTagSize), max_output);
    if (!decoded.ok()) return std::move(decoded).error();
    return Decompressed(std::move(decoded).value());
  }
  if (has_tag(data, kRawTag)) {
    LORVIK_ASSIGN_OR_RETURN(Bytes body, open_raw(data, data_crc));
    if (body.size() > max_output) return over_limit(body.size(), max_output);
    return Decompressed::view_of(body);
  }
  auto decoded = decompress_compressed(data, max_output);
  if (decoded.ok()) return Decompressed(std::move(decoded).value());
  // Old uncompressed frames: a u32 length and the bytes. Only when the peer
  // was told not to compress, and only when the length accounts for every
  // byte, so a damaged LZ4 container is never read as data.
  if (settings::kNoCompress.read() && data.size() >= 4 &&
      get_u32(data.data()) == data.size() - 4 && data.size() - 4 <= max_output) {
    return Decompressed::view_of(data.subspan(4));
  }
  return std::move(decoded).error();
}

DecompressResult<void> decompress_into(Bytes data, std::vector<uint8_t>& out, size_t max_output,
                                       std::optional<uint32_t> data_crc) {
  // The usual container of a small value is one size-prepended LZ4 block:
  // decoded where the caller keeps it, not into a buffer of its own first.
  // Everything else, and a block that does not decode, takes the one reader.
  // Every tag starts with the same seven bytes, so a buffer that does goes
  // to the reader at once, which tells the tags apart.
  constexpr size_t kTagStem = 7;
  static_assert(std::string_view(kRawTag, kTagStem) == std::string_view(kZstdTag, kTagStem) &&
                std::string_view(kRawTag, kTagStem) == std::string_view(kShufTag, kTagStem));
  const bool tagged = data.size() >= kTagSize && std::memcmp(data.data(), kRawTag, kTagStem) == 0;
  const std::optional<uint32_t> declared = tagged ? std::nullopt : single_block_size(data, max_output);
  if (declared && *declared != 0) {
    try {
      out.resize(*declared);
      const int n = lz4_decode(data.subspan(4), out.data(), *declared);
      if (n >= 0 && static_cast<uint32_t>(n) == *declared) return {};
    } catch (const std::bad_alloc&) {
      // The reader below says what could not be allocated.
    }
  }
  if (tagged && has_tag(data, kZstdTag)) {
    // Decoded where the caller keeps it too, with the reader's checks and
    // errors: not into a buffer of the reader's own and then copied.
    return decode_zstd_body(data.subspan(kTagSize), max_output, [&](uint64_t n) -> DecompressResult<uint8_t*> {
      if (n > max_output) return over_limit(n, max_output);
      try {
        out.resize(static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
        return cannot_allocate(n);
      }
      return out.data();
    });
  }
  auto opened = decompress(data, max_output, data_crc);
  if (!opened.ok()) return std::move(opened).error();
  const Bytes bytes = opened->bytes();
  out.assign(bytes.begin(), bytes.end());
  return {};
}

uint8_t container_codec(Bytes data) {
  if (data.size() < kTagSize) return 1;
  if (has_tag(data, kShufTag)) {
    if (data.size() == kTagSize) return 2;
    return data[16] == 1 ? 4 : 2;
  }
  if (has_tag(data, kZstdTag)) return 3;
  if (has_tag(data, kRawTag)) return 0;
  return 1;
}

}  // namespace lorvik::comm
