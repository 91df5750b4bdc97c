// The stream connection: message frames, batching, the labelled reads and
// writes, and close. The data-transfer frame lives in transfer.cc.
#include "comm/stream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "comm/codec_choice.h"
#include "comm/compression.h"
#include "comm/lock_internal.h"
#include "comm/stream_io_internal.h"
#include "core/logs/log.h"
#include "core/messages/encoding.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/settings/settings.h"
#include "core/util/text.h"
#include "core/util/utf8.h"
#include "runtime/event_loop.h"

namespace lorvik::comm {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kDirectWriteLimit = 256 * 1024;
// write_segments joins runs of pieces under kJoinBelowBytes (stream_io) once
// a write has more than kJoinAbovePieces pieces (the most one gathered system
// call takes).
constexpr size_t kJoinAbovePieces = 64;
// A read of this many bytes or more, with nothing buffered, goes straight to
// its destination (a large body), and what the same read takes past it lands
// in the read buffer: no large body is copied out of the read buffer whole.
constexpr size_t kDirectReadBytes = 64 * 1024;
// How much such a read takes past its destination, and the most the fill
// after it takes: room for the next key's lengths, key and header, while of
// a large body behind them little goes through the read buffer (a full fill
// there copied up to a quarter of a 1 MiB value).
constexpr size_t kReadAheadBytes = 4 * 1024;

std::atomic<uint64_t> g_bytes_written{0};
std::atomic<uint64_t> g_bytes_read{0};
std::atomic<int64_t> g_incoming_transfer{0};
std::atomic<uint64_t> g_max_frame_length{kDefaultMaxFrameLength};

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

CommError decode_error(DecodeError e) { return CommError::serialization(std::move(e.message)); }

}  // namespace

uint64_t stream_bytes_written() { return g_bytes_written.load(); }
uint64_t stream_bytes_read() { return g_bytes_read.load(); }
int64_t incoming_transfer_bytes() { return g_incoming_transfer.load(); }
void add_incoming_transfer_bytes(int64_t delta) { g_incoming_transfer.fetch_add(delta); }
uint64_t max_frame_length() { return g_max_frame_length.load(std::memory_order_relaxed); }
void set_max_frame_length(uint64_t bytes) { g_max_frame_length.store(bytes, std::memory_order_relaxed); }

int tcp_compression_policy() {
  return settings::kNoCompress.read() || settings::kTcpNoCompress.read() ? 1 : 0;
}

bool is_no_buffer_space(int os_code, std::string_view text) {
  if (os_code == 55 || os_code == 105) return true;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("no buffer space available") != std::string::npos || lower.find("enobufs") != std::string::npos;
}

std::string stream_error_text(const error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return str_cat(std::strerror(ec.value()), " (os error ", ec.value(), ")");
  }
  return ec.message();
}

std::string ByteStream::error_text(const error_code& ec) const { return stream_error_text(ec); }

Task<std::pair<error_code, size_t>> ByteStream::read_some_then(std::span<uint8_t> dst, std::span<uint8_t>) {
  co_return co_await read_some(dst);
}

namespace {

// Byte strings of at least this many bytes are compressed from where they
// are instead of being copied into a message's encoding first.
constexpr size_t kInPlacePieceBytes = 64 * 1024;

// The body of one message frame: the encoding up to 4095 bytes (type 0),
// its compression container from 4096 (type 2).
struct FrameBody {
  uint8_t type = kFrameMessage;
  EncodedPieces encoding;
  ByteBuffer container;
  std::span<const uint8_t> bytes() const {
    return type == kFrameMessage ? std::span<const uint8_t>(encoding.written) : container.span();
  }
};

FrameBody frame_body(const Message& msg) {
  FrameBody f;
  f.encoding = encode_message_pieces(msg, kInPlacePieceBytes);
  if (f.encoding.size < kCompressThreshold) return f;
  f.type = kFrameCompressedMessage;
  const std::span<const uint8_t> whole = f.encoding.written;
  const std::span<const std::span<const uint8_t>> pieces =
      f.encoding.pieces.empty() ? std::span<const std::span<const uint8_t>>(&whole, 1) : f.encoding.pieces;
  f.container = compress_cold_pieces(pieces, tcp_compression_policy() == 1);
  f.encoding = {};
  return f;
}

void put_frame_head(uint8_t* head, const FrameBody& f) {
  head[0] = f.type;
  store_be32(head + 1, static_cast<uint32_t>(f.bytes().size()));
}

}  // namespace

namespace {

// A batch's frames as they go out: the frame heads and small bodies copied
// together, a large compressed body left in its own container. Appended to
// one buffer, an incompressible 100 MB value's container was copied once
// more, into a buffer that grew for it page by page.
struct FramedBatch {
  std::vector<uint8_t> joined;
  std::vector<ByteBuffer> containers;
  std::vector<size_t> offsets;  // container i goes after offsets[i] bytes of `joined`

  static constexpr size_t kOwnContainerBytes = 64 * 1024;

  explicit FramedBatch(const std::vector<Message>& msgs) {
    joined.reserve(64 * msgs.size());
    for (const Message& msg : msgs) {
      // A body under the compression threshold is a type-0 frame holding the
      // plain encoding, with no byte string large enough to leave in place:
      // it is written straight into the batch, not built apart and copied.
      if (const size_t n = encoded_size(msg); n < kCompressThreshold) {
        const size_t start = joined.size();
        joined.resize(start + 5);
        joined[start] = kFrameMessage;
        store_be32(&joined[start + 1], static_cast<uint32_t>(n));
        append_message(joined, msg, n);
        continue;
      }
      FrameBody f = frame_body(msg);
      const size_t start = joined.size();
      joined.resize(start + 5);
      put_frame_head(&joined[start], f);
      if (f.type == kFrameCompressedMessage && f.container.size() >= kOwnContainerBytes) {
        offsets.push_back(joined.size());
        containers.push_back(std::move(f.container));
        continue;
      }
      const std::span<const uint8_t> body = f.bytes();
      joined.insert(joined.end(), body.begin(), body.end());
    }
  }

  // The frames in order, as segments of one gathered write.
  std::vector<stream_io::Segment> segments(std::string_view label) const {
    std::vector<stream_io::Segment> out;
    out.reserve(2 * containers.size() + 1);
    size_t at = 0;
    for (size_t i = 0; i < containers.size(); ++i) {
      if (offsets[i] > at) out.push_back({joined.data() + at, offsets[i] - at, label});
      out.push_back({containers[i].data(), containers[i].size(), label});
      at = offsets[i];
    }
    if (joined.size() > at) out.push_back({joined.data() + at, joined.size() - at, label});
    return out;
  }
};

}  // namespace

CommStatus frame_batch(const std::vector<Message>& msgs, std::vector<uint8_t>& out) {
  const FramedBatch framed(msgs);
  for (const stream_io::Segment& seg : framed.segments("message batch")) {
    const auto* bytes = static_cast<const uint8_t*>(seg.data);
    out.insert(out.end(), bytes, bytes + seg.size);
  }
  return CommStatus();
}

namespace stream_io {

bool try_charge_incoming_transfer(int64_t nbytes) {
  int64_t now = g_incoming_transfer.load();
  do {
    if (now > INT64_MAX - nbytes) return false;
  } while (!g_incoming_transfer.compare_exchange_weak(now, now + nbytes));
  return true;
}

CommError length_limit_error(std::string_view what, uint64_t declared) {
  return CommError::serialization(
      str_cat(what, " length ", declared, " exceeds the frame length limit of ", max_frame_length()));
}

bool take_buffered(StreamState& s, std::span<uint8_t> dst) {
  BufferedReader& r = s.reader;
  if (r.buffered() < dst.size()) return false;
  if (!dst.empty()) std::memcpy(dst.data(), r.buf.data() + r.pos, dst.size());
  r.pos += dst.size();
  g_bytes_read.fetch_add(dst.size(), std::memory_order_relaxed);
  return true;
}

std::span<const uint8_t> buffered_bytes(const StreamState& s) {
  return std::span<const uint8_t>(s.reader.buf.data() + s.reader.pos, s.reader.buffered());
}

void skip_buffered(StreamState& s, size_t n) {
  s.reader.pos += n;
  g_bytes_read.fetch_add(n, std::memory_order_relaxed);
}

Task<CommStatus> read_exact(StreamState& s, std::span<uint8_t> dst, RawCrcOnArrival* watch) {
  if (s.closed.load(std::memory_order_acquire)) co_return CommError::channel_closed();
  const size_t total = dst.size();
  BufferedReader& r = s.reader;
  // Reads straight into `dst` may have the stream prepare its memory ahead
  // of them: that ends with this read, however it ends, before the caller
  // may free or move `dst`.
  struct BodyEnd {
    ByteStream* stream;
    ~BodyEnd() {
      if (stream != nullptr) stream->end_body();
    }
  } body_end{dst.size() >= kDirectReadBytes ? s.stream.get() : nullptr};
  while (!dst.empty()) {
    if (r.pos < r.fill) {
      const size_t n = std::min(dst.size(), r.buffered());
      std::memcpy(dst.data(), r.buf.data() + r.pos, n);
      if (watch != nullptr) watch->arrived(dst.first(n));
      r.pos += n;
      dst = dst.subspan(n);
      continue;
    }
    r.pos = r.fill = 0;
    const bool direct = dst.size() >= kDirectReadBytes;
    std::pair<error_code, size_t> got;
    if (direct) {
      got = co_await s.stream->read_some_then(dst, r.buf.span().first(kReadAheadBytes));
    } else {
      got = co_await s.stream->read_some(r.buf.span().first(r.after_direct ? kReadAheadBytes : r.buf.size()));
    }
    const auto [ec, n] = got;
    if (s.closed.load(std::memory_order_acquire)) co_return CommError::channel_closed();
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return CommError::channel_closed();
      co_return CommError::io(s.stream->error_text(ec));
    }
    if (n == 0) co_return CommError::io("early eof");
    r.after_direct = direct;
    if (direct) {
      const size_t body = std::min(n, dst.size());
      if (watch != nullptr) watch->arrived(dst.first(body));
      dst = dst.subspan(body);
      r.fill = std::min(n - body, kReadAheadBytes);
    } else {
      r.fill = n;
    }
  }
  g_bytes_read.fetch_add(total, std::memory_order_relaxed);
  co_return CommStatus();
}

Task<CommResult<uint32_t>> read_u32(StreamState& s) {
  uint8_t b[4];
  if (!take_buffered(s, b)) {
    auto st = co_await read_exact(s, b);
    if (!st.ok()) co_return std::move(st).error();
  }
  co_return load_be32(b);
}

Task<CommResult<uint64_t>> read_u64(StreamState& s) {
  uint8_t b[8];
  if (!take_buffered(s, b)) {
    auto st = co_await read_exact(s, b);
    if (!st.ok()) co_return std::move(st).error();
  }
  co_return (uint64_t{load_be32(b)} << 32) | load_be32(b + 4);
}

// A declared length is only the peer's claim. Up to this size the body is
// allocated at once; beyond it the buffer grows (doubling, by realloc) as the
// bytes actually arrive, so a header that lies cannot make us reserve gigabytes.
constexpr uint64_t kEagerBodyBytes = uint64_t{64} << 20;
// From this size a body gets a mapping that is kept for the next large body
// once freed (see ByteBuffer::mapped): a fresh one takes a page fault and a
// zeroed page every 4 KiB inside the socket read, most of the read's cost.
constexpr uint64_t kMappedBodyBytes = uint64_t{256} << 10;

Task<CommResult<ByteBuffer>> read_body(StreamState& s, uint64_t n, std::string_view what, size_t lead,
                                       RawCrcOnArrival* watch) {
  if (n > max_frame_length()) co_return length_limit_error(what, n);
  ByteBuffer body;
  try {
    const size_t eager = static_cast<size_t>(std::min(n, kEagerBodyBytes));
    body = n >= kMappedBodyBytes ? ByteBuffer::mapped(eager, lead) : ByteBuffer::uninitialized_led(eager, lead);
  } catch (const std::bad_alloc&) {
    co_return CommError::io(str_cat("cannot allocate ", n, " bytes for ", what));
  }
  if (body.size() == n && take_buffered(s, body.span())) {
    if (watch != nullptr) watch->arrived(body.span());
    co_return body;
  }
  size_t got = 0;
  for (;;) {
    auto st = co_await read_exact(s, body.span().subspan(got), watch);
    if (!st.ok()) co_return std::move(st).error();
    got = body.size();
    if (got == n) break;
    try {
      body.grow(static_cast<size_t>(std::min<uint64_t>(n, uint64_t{got} * 2)));
    } catch (const std::bad_alloc&) {
      co_return CommError::io(str_cat("cannot allocate ", n, " bytes for ", what));
    }
  }
  co_return body;
}

Task<CommResult<SharedString>> read_text(StreamState& s, std::string_view what) {
  auto len = co_await read_u32(s);
  if (!len.ok()) co_return std::move(len).error();
  auto body = co_await read_body(s, *len, what);
  if (!body.ok()) co_return std::move(body).error();
  if (auto bad = utf8::utf8_error(body->view())) co_return CommError::serialization(std::move(*bad));
  co_return SharedString(body->view());
}

Task<std::pair<error_code, size_t>> write_gathered(StreamState& s, std::span<const asio::const_buffer> buffers,
                                                   size_t total) {
  // Small writes go straight to the stream and wait only for what it would
  // not take, which spares a trip through the loop per frame. Larger ones go
  // through the reactor in steps: written at once they fill the socket buffer
  // in one burst and stall the reader behind it (about a third of the bulk
  // throughput on loopback).
  error_code ec;
  size_t written = 0;
  if (total <= kDirectWriteLimit) {
    written = s.stream->write_now(buffers, ec);
  } else {
    ec = asio::error::would_block;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    boost::container::small_vector<asio::const_buffer, 8> rest;
    size_t skip = written;
    for (const auto& b : buffers) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.push_back(b + skip);
      skip = 0;
    }
    auto [async_ec, n] = co_await s.stream->write_all(std::span<const asio::const_buffer>(rest.data(), rest.size()));
    ec = async_ec;
    written += n;
  }
  co_return std::pair{ec, written};
}

CommError write_error(const error_code& ec, std::string_view label) {
  const std::string text = ec ? stream_error_text(ec) : std::string("write zero");
  if (ec && is_no_buffer_space(ec.value(), text)) {
    LORVIK_LOG(LogLevel::Warn, "transfers", "ENOBUFS while writing ", label,
               "; tearing the connection down (the transfer is re-issued, never resumed mid-stream)");
  }
  return CommError::io(str_cat("writing ", label, ": ", text));
}

void count_written(uint64_t bytes) { g_bytes_written.fetch_add(bytes, std::memory_order_relaxed); }

Task<CommStatus> write_segments(StreamState& s, std::span<const Segment> segments, bool as_one) {
  boost::container::small_vector<asio::const_buffer, 8> buffers;
  // A write of many small pieces goes out with its runs of small pieces
  // copied together: one system call carries at most 64 pieces. Large
  // pieces are still written from where they are.
  std::vector<uint8_t> joined;
  size_t total = 0;
  if (segments.size() > kJoinAbovePieces) {
    size_t small = 0;
    for (const Segment& seg : segments) {
      if (seg.size < kJoinBelowBytes) small += seg.size;
    }
    // Sized once: the buffers point into it.
    joined.reserve(small);
    bool in_run = false;
    for (const Segment& seg : segments) {
      total += seg.size;
      if (seg.size >= kJoinBelowBytes) {
        buffers.emplace_back(seg.data, seg.size);
        in_run = false;
        continue;
      }
      const size_t at = joined.size();
      const auto* bytes = static_cast<const uint8_t*>(seg.data);
      joined.insert(joined.end(), bytes, bytes + seg.size);
      if (in_run) {
        buffers.back() = asio::const_buffer(buffers.back().data(), buffers.back().size() + seg.size);
      } else {
        buffers.emplace_back(joined.data() + at, seg.size);
        in_run = true;
      }
    }
  } else {
    buffers.reserve(segments.size());
    for (const Segment& seg : segments) {
      buffers.emplace_back(seg.data, seg.size);
      total += seg.size;
    }
  }
  auto [ec, written] =
      co_await write_gathered(s, std::span<const asio::const_buffer>(buffers.data(), buffers.size()), total);
  if (!ec && written == total) {
    count_written(total);
    co_return CommStatus();
  }
  // Count the segments that went out whole and name the one that failed.
  size_t offset = 0;
  std::string_view label = segments.empty() ? std::string_view() : segments.back().label;
  for (const Segment& seg : segments) {
    if (offset + seg.size > written) {
      label = seg.label;
      break;
    }
    offset += seg.size;
    if (!as_one) count_written(seg.size);
  }
  co_return write_error(ec, label);
}

Task<CommStatus> flush_or_fail(StreamState& s, std::string_view label) {
  error_code ec = co_await s.stream->flush();
  if (!ec) co_return CommStatus();
  const std::string text = stream_error_text(ec);
  if (is_no_buffer_space(ec.value(), text)) {
    LORVIK_LOG(LogLevel::Warn, "transfers", "ENOBUFS while flushing ", label, "; tearing the connection down");
  }
  co_return CommError::io(str_cat("flushing ", label, ": ", text));
}

}  // namespace stream_io

namespace {

using stream_io::StreamState;

bool is_receive_data(const Message& msg) {
  const auto* to_worker = std::get_if<Message::ToWorker>(&msg);
  return to_worker && std::holds_alternative<WorkerMessage::ReceiveData>(to_worker->msg);
}

// One message frame's body, decoded. A ReceiveData charges the transfer
// gauge here, as a data-transfer frame does while it is read.
CommResult<Message> decode_frame_body(std::span<const uint8_t> body) {
  auto msg = decode_message(body);
  if (!msg.ok()) return decode_error(std::move(msg).error());
  if (auto held = stream_io::hold_decoded_transfer(*msg); !held.ok()) return std::move(held).error();
  return std::move(msg).value();
}

// A frame body that values decoded from it borrow their buffers from.
struct BodyOwner final : BufferOwner {
  explicit BodyOwner(ByteBuffer b) : frame(std::move(b)) {}
  ByteBuffer frame;
  std::optional<Decompressed> opened;  // a view into `frame` for a raw container
};

// A value this large, and at least a quarter of its frame's encoding, keeps
// its buffers where they were decoded instead of copying them; so does a run
// specification (which then holds the whole body for as long as its task
// record keeps it). A small value never keeps a large body alive.
constexpr size_t kAdoptValueBytes = 64 * 1024;

CommResult<Message> decode_owned_body(std::shared_ptr<BodyOwner> owner) {
  std::span<const uint8_t> bytes = owner->opened ? owner->opened->bytes() : owner->frame.span();
  const BufferOwnerRef ref = owner;
  owner.reset();
  auto msg = decode_message_adopting(bytes, ref, std::max(kAdoptValueBytes, bytes.size() / 4));
  if (!msg.ok()) return decode_error(std::move(msg).error());
  if (auto held = stream_io::hold_decoded_transfer(*msg); !held.ok()) return std::move(held).error();
  return std::move(msg).value();
}

Task<CommResult<Message>> decode_body(ByteBuffer body, bool compressed) {
  auto owner = std::make_shared<BodyOwner>(std::move(body));
  if (compressed) {
    auto opened = decompress(owner->frame.span(), max_frame_length());
    if (!opened.ok()) co_return CommError::serialization(str_cat("LZ4 decompress: ", opened.error().to_string()));
    owner->opened.emplace(std::move(opened).value());
  }
  co_return decode_owned_body(std::move(owner));
}

// A whole type-0 frame body already in the read buffer is decoded on the
// spot, without a coroutine per step; nullopt when it is not all there.
std::optional<CommResult<Message>> take_buffered_message(StreamState& s) {
  stream_io::BufferedReader& r = s.reader;
  if (r.buffered() < 4) return std::nullopt;
  const uint32_t n = load_be32(r.buf.data() + r.pos);
  if (n > max_frame_length() || r.buffered() - 4 < n) return std::nullopt;
  std::span<const uint8_t> body(r.buf.data() + r.pos + 4, n);
  r.pos += 4 + size_t{n};
  g_bytes_read.fetch_add(4 + size_t{n}, std::memory_order_relaxed);
  return decode_frame_body(body);
}

// A whole type-0 frame, type byte included, already in the read buffer is
// taken and decoded here: a batch of small messages read in one go costs no
// coroutine per message. Nullopt, with nothing taken, otherwise.
std::optional<CommResult<Message>> take_buffered_frame(StreamState& s) {
  stream_io::BufferedReader& r = s.reader;
  if (r.buffered() < 5 || r.buf.data()[r.pos] != kFrameMessage) return std::nullopt;
  r.pos += 1;
  std::optional<CommResult<Message>> taken = take_buffered_message(s);
  if (!taken) {
    r.pos -= 1;  // the body is not all there: the type byte is read again with it
    return std::nullopt;
  }
  g_bytes_read.fetch_add(1, std::memory_order_relaxed);
  return taken;
}

// The rest of a type-0 or type-2 frame after its type byte.
Task<CommResult<Message>> read_message_body(StreamState& s, bool compressed) {
  if (!compressed) {
    if (auto done = take_buffered_message(s)) co_return std::move(*done);
  }
  auto len = co_await stream_io::read_u32(s);
  if (!len.ok()) co_return std::move(len).error();
  auto body = co_await stream_io::read_body(s, *len, "message body");
  if (!body.ok()) co_return std::move(body).error();
  co_return co_await decode_body(std::move(body).value(), compressed);
}

CommError unknown_type(uint8_t type) {
  return CommError::serialization(str_cat("unknown message type: ", static_cast<unsigned>(type)));
}

// One whole frame of any type (the reader of recv_batch).
Task<CommResult<Message>> read_message(StreamState& s) {
  uint8_t type = 0;
  if (!stream_io::take_buffered(s, {&type, 1})) {
    auto st = co_await stream_io::read_exact(s, {&type, 1});
    if (!st.ok()) co_return std::move(st).error();
  }
  switch (type) {
    case kFrameMessage:
      co_return co_await read_message_body(s, false);
    case kFrameCompressedMessage:
      co_return co_await read_message_body(s, true);
    case kFrameTransfer:
      co_return co_await stream_io::read_receive_data(s);
    default:
      co_return unknown_type(type);
  }
}

// Runs `op` on `home` and resumes the caller on its own executor.
template <class T>
Task<T> run_on(asio::any_io_executor home, Task<T> op) {
  // co_spawn wants a default-constructible result.
  auto wrapped = [](Task<T> o) -> Task<std::optional<T>> { co_return co_await std::move(o); }(std::move(op));
  auto out = co_await asio::co_spawn(home, std::move(wrapped), asio::use_awaitable);
  co_return std::move(*out);
}

// Every operation runs on the stream's own executor: a caller on another
// event loop has the operation spawned there and awaits its completion, so
// the stream is only ever touched from its own loop.
class StreamComm final : public Comm {
 public:
  explicit StreamComm(std::unique_ptr<ByteStream> stream)
      : s_(std::make_shared<StreamState>(std::move(stream))) {}

  // Wakes readers still blocked on the stream; the stream itself is released
  // with the last operation that holds it.
  ~StreamComm() override {
    // Only an operation still in flight holds the state too; with none, there
    // is no reader to wake (and nothing is posted to a loop that may be going
    // away with this connection).
    if (!s_->closed.exchange(true) && s_.use_count() > 1) s_->stream->interrupt_reads();
  }

  Task<CommStatus> send(Message msg) const override {
    if ((co_await asio::this_coro::executor) != s_->stream->executor()) {
      auto op = send(std::move(msg));
      co_return co_await run_on(s_->stream->executor(), std::move(op));
    }
    auto s = s_;
    if (s->closed.load(std::memory_order_acquire)) co_return CommError::channel_closed();
    if (is_receive_data(msg)) co_return co_await stream_io::send_receive_data(*s, std::get<Message::ToWorker>(msg));
    runtime::MutexGuard guard = s->writer_lock.try_lock();
    if (!guard) guard = co_await acquire(s->writer_lock);
    if (!guard || !s->writer_present) co_return CommError::channel_closed();
    if (auto delay = comm_latency()) co_await sleep_for(*delay);
    // The frame holds all it writes, so the message goes before the write:
    // its large buffers (a lent run_spec, a forwarded value's decompressed
    // body) are back in the kept reserve when a peer in this same process
    // decompresses the frame, and it takes their pages instead of fresh ones.
    const FrameBody f = [m = std::move(msg)] { return frame_body(m); }();
    const std::span<const uint8_t> body = f.bytes();
    uint8_t header[5];
    put_frame_head(header, f);
    // The three parts of one frame leave in one gathered write.
    const stream_io::Segment segments[] = {{header, 1, "message type"},
                                           {header + 1, 4, "message length"},
                                           {body.data(), body.size(), "message body"}};
    auto written = co_await stream_io::write_segments(*s, segments);
    if (!written.ok()) co_return written;
    if (!s->stream->buffers_writes()) co_return CommStatus();
    co_return co_await stream_io::flush_or_fail(*s, "message");
  }

  Task<CommStatus> send_batch(std::vector<Message> msgs) const override {
    if ((co_await asio::this_coro::executor) != s_->stream->executor()) {
      auto op = send_batch(std::move(msgs));
      co_return co_await run_on(s_->stream->executor(), std::move(op));
    }
    auto s = s_;
    if (s->closed.load(std::memory_order_acquire)) co_return CommError::channel_closed();
    if (msgs.empty()) co_return CommStatus();
    const FramedBatch framed(msgs);
    // As in send: the messages' buffers go back before the write.
    std::vector<Message>().swap(msgs);
    runtime::MutexGuard guard = s->writer_lock.try_lock();
    if (!guard) guard = co_await acquire(s->writer_lock);
    if (!guard || !s->writer_present) co_return CommError::channel_closed();
    if (auto delay = comm_latency()) co_await sleep_for(*delay);
    const std::vector<stream_io::Segment> segments = framed.segments("message batch");
    auto written = co_await stream_io::write_segments(*s, segments, true);
    if (!written.ok()) co_return written;
    if (!s->stream->buffers_writes()) co_return CommStatus();
    co_return co_await stream_io::flush_or_fail(*s, "message batch");
  }

  Task<CommResult<Message>> recv() const override {
    if ((co_await asio::this_coro::executor) != s_->stream->executor()) {
      auto op = recv();
      co_return co_await run_on(s_->stream->executor(), std::move(op));
    }
    auto raw = co_await recv_frame();
    if (!raw.ok()) co_return std::move(raw).error();
    if (raw->is_decoded()) co_return std::move(raw->decoded());
    // Decompression runs after the reader lock is released.
    co_return co_await stream_io::decompress_off_loop(std::move(raw->compressed()));
  }

  std::optional<CutTransfer> take_cut_transfer() const override {
    std::lock_guard lock(s_->cut_mu);
    std::optional<CutTransfer> cut = std::move(s_->cut);
    s_->cut.reset();
    return cut;
  }

  Task<CommResult<RawMessage>> recv_raw() const override {
    if ((co_await asio::this_coro::executor) != s_->stream->executor()) {
      auto op = recv_raw();
      co_return co_await run_on(s_->stream->executor(), std::move(op));
    }
    co_return co_await recv_frame();
  }

  Task<CommResult<std::vector<Message>>> recv_batch(size_t max) const override {
    if ((co_await asio::this_coro::executor) != s_->stream->executor()) {
      auto op = recv_batch(max);
      co_return co_await run_on(s_->stream->executor(), std::move(op));
    }
    auto s = s_;
    if (s->closed.load(std::memory_order_acquire)) co_return CommError::channel_closed();
    runtime::MutexGuard guard = s->reader_lock.try_lock();
    if (!guard) guard = co_await acquire(s->reader_lock);
    if (!guard || !s->reader_present) co_return CommError::channel_closed();
    if (s->pending_error) co_return take_pending(*s);
    auto span = SpanGuard::open("comm.recv", 0, 0);
    std::vector<Message> out;
    out.reserve(std::clamp<size_t>(max, 1, 128));
    for (;;) {
      std::optional<CommResult<Message>> taken = take_buffered_frame(*s);
      if (!taken) {
        auto read = co_await read_message(*s);
        taken.emplace(std::move(read));
      }
      CommResult<Message>& msg = *taken;
      if (!msg.ok()) {
        if (out.empty()) co_return std::move(msg).error();
        // The messages read before a bad frame are delivered; the error
        // waits for the next receive.
        s->pending_error = std::move(msg).error();
        break;
      }
      out.push_back(std::move(msg).value());
      if (out.size() >= max || s->reader.buffered() < 4) break;
    }
    if (span) span->set_count(out.size());
    co_return out;
  }

  Task<CommResult<WriteTimes>> send_precompressed(SharedString target, std::vector<TransferEntry> keys,
                                                  SharedString from_worker, uint64_t send_start_ns,
                                                  PreCompressedReceiveData payload) const override {
    if ((co_await asio::this_coro::executor) != s_->stream->executor()) {
      auto op = send_precompressed(std::move(target), std::move(keys), std::move(from_worker), send_start_ns, std::move(payload));
      co_return co_await run_on(s_->stream->executor(), std::move(op));
    }
    auto s = s_;
    co_return co_await stream_io::send_precompressed(*s, target, keys, from_worker, send_start_ns, payload);
  }

  void close() const override {
    if (s_->closed.exchange(true)) return;
    s_->stream->interrupt_reads();
    // Drop both halves once no operation holds them; a write in progress
    // finishes first.
    auto s = s_;
    asio::co_spawn(
        s->stream->executor(),
        [s]() -> Task<void> {
          runtime::MutexGuard reader = s->reader_lock.try_lock();
          if (!reader) reader = co_await acquire(s->reader_lock);
          runtime::MutexGuard writer = s->writer_lock.try_lock();
          if (!writer) writer = co_await acquire(s->writer_lock);
          s->reader_present = false;
          s->writer_present = false;
          s->stream->shutdown();
        },
        [](std::exception_ptr e) {
          if (e) runtime::report_detached_exception("stream close", e);
        });
  }

 private:
  static CommError take_pending(StreamState& s) {
    CommError e = std::move(*s.pending_error);
    s.pending_error.reset();
    return e;
  }

  Task<CommResult<RawMessage>> recv_frame() const {
    auto s = s_;
    if (s->closed.load(std::memory_order_acquire)) co_return CommError::channel_closed();
    runtime::MutexGuard guard = s->reader_lock.try_lock();
    if (!guard) guard = co_await acquire(s->reader_lock);
    if (!guard || !s->reader_present) co_return CommError::channel_closed();
    if (s->pending_error) co_return take_pending(*s);
    uint8_t type = 0;
    if (!stream_io::take_buffered(*s, {&type, 1})) {
      auto st = co_await stream_io::read_exact(*s, {&type, 1});
      if (!st.ok()) co_return std::move(st).error();
    }
    switch (type) {
      case kFrameMessage:
      case kFrameCompressedMessage: {
        auto msg = co_await read_message_body(*s, type == kFrameCompressedMessage);
        if (!msg.ok()) co_return std::move(msg).error();
        co_return RawMessage{std::make_unique<Message>(std::move(msg).value())};
      }
      case kFrameTransfer: {
        auto data = co_await stream_io::read_receive_data_compressed(*s);
        if (!data.ok()) co_return std::move(data).error();
        co_return RawMessage{std::move(data).value()};
      }
      default:
        co_return unknown_type(type);
    }
  }

  std::shared_ptr<StreamState> s_;
};

}  // namespace

std::unique_ptr<Comm> make_stream_comm(std::unique_ptr<ByteStream> stream) {
  return std::make_unique<StreamComm>(std::move(stream));
}

}  // namespace lorvik::comm
