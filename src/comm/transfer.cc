// The data-transfer frame (type 1): task values pushed between workers, each
// buffer in its own compression container, compressed before the write lock
// is taken and opened off the event loop. All integers big-endian:
//
//   u8 1 | u32 t, target[t] | u32 s, source[s] | u64 send_start_ns
//   | u64 write_start_ns | u32 K | K x key record
//   key record: u32 k, key[k] | u32 h, header[h] | i64 nbytes | u32 B
//               | B x (u64 m, container[m])
#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/codec_choice.h"
#include "comm/compression.h"
#include "comm/lock_internal.h"
#include "comm/stream_io_internal.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace lorvik::comm {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Room reserved for a declared count before its records have arrived.
constexpr uint32_t kMaxReserve = 1024;

uint64_t positive_nbytes(const CompressedReceiveData& data) {
  // A frame the reader accepted declares at most INT64_MAX in all; the cap
  // only keeps a record built elsewhere from wrapping.
  uint64_t sum = 0;
  for (const KeyData& k : data.keys) {
    if (k.nbytes > 0) sum = std::min<uint64_t>(sum + static_cast<uint64_t>(k.nbytes), INT64_MAX);
  }
  return sum;
}

// The received containers of one key, kept whole for the value that
// borrows from them, and the buffers decoded from the compressed ones.
struct ReceivedContainers final : BufferOwner {
  std::vector<ByteBuffer> containers;
};

bool lendable(const ByteBuffer& container) {
  return container.size() >= kLendRawMin && container_codec(container.span()) == 0 &&
         reinterpret_cast<uintptr_t>(container.data() + kRawHeaderSize) % 16 == 0;
}

// The CRC-32 of buffer `b`'s data taken as it was read, when there is one.
std::optional<uint32_t> data_crc(const KeyData& k, size_t b) {
  return b < k.data_crcs.size() ? k.data_crcs[b] : std::nullopt;
}

// Every buffer of one key as a borrowed one: raw containers in place (their
// CRC checked), the others decoded into buffers the same owner keeps.
DecompressResult<std::vector<ZeroCopyBuffer>> lend_buffers(KeyData& k) {
  auto& containers = k.buffers;
  auto owner = std::make_shared<ReceivedContainers>();
  owner->containers.reserve(containers.size());
  std::vector<ZeroCopyBuffer> out;
  out.reserve(containers.size());
  for (size_t b = 0; b < containers.size(); ++b) {
    ByteBuffer& container = containers[b];
    if (container.empty()) {
      out.push_back(ZeroCopyBuffer{owner, nullptr, 0});
      continue;
    }
    auto opened = comm::decompress(container.span(), max_frame_length(), data_crc(k, b));
    if (!opened.ok()) return std::move(opened).error();
    if (opened->is_view()) {
      // A moved ByteBuffer keeps its bytes where they are.
      const Bytes bytes = opened->bytes();
      owner->containers.push_back(std::move(container));
      out.push_back(ZeroCopyBuffer{owner, bytes.data(), bytes.size()});
    } else {
      owner->containers.push_back(std::move(*opened).into_owned());
      const ByteBuffer& decoded = owner->containers.back();
      out.push_back(ZeroCopyBuffer{owner, decoded.data(), decoded.size()});
    }
  }
  return out;
}

ReceiveDataDecompressError frame_error(const CompressedReceiveData& frame, const DecompressError& error) {
  ReceiveDataDecompressError err;
  err.keys.reserve(frame.keys.size());
  for (const KeyData& each : frame.keys) err.keys.push_back(each.key);
  err.message = str_cat("LZ4 decompress: ", error.to_string());
  err.target = frame.target;
  err.source = frame.source;
  err.nbytes = positive_nbytes(frame);
  return err;
}

std::vector<std::string> key_texts(const std::vector<KeyData>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const KeyData& k : keys) out.push_back(k.key.str());
  return out;
}

}  // namespace

Result<Message, ReceiveDataDecompressError> CompressedReceiveData::decompress(RawBytes raw) && {
  const uint64_t start = now_ns();
  uint64_t uncompressed = 0;
  uint64_t wire = 0;
  worker_message::ReceiveData out;
  out.keys.reserve(keys.size());
  for (KeyData& k : keys) {
    SerializedValue value;
    uncompressed += k.header.size();
    wire += k.header.size();
    if (!k.opened.empty()) {
      wire += k.opened_wire;
      value.buffers.reserve(k.opened.size());
      for (std::vector<uint8_t>& data : k.opened) {
        uncompressed += data.size();
        value.buffers.push_back(std::move(data));
      }
      k.opened.clear();
      value.header = std::move(k.header);
      out.keys.emplace_back(k.key, std::move(value), k.nbytes);
      continue;
    }
    if (raw == RawBytes::kLend && std::any_of(k.buffers.begin(), k.buffers.end(), lendable)) {
      for (const ByteBuffer& container : k.buffers) wire += container.size();
      auto lent = lend_buffers(k);
      if (!lent.ok()) return frame_error(*this, lent.error());
      value.zero_copy_buffers = std::move(lent).value();
      for (const ZeroCopyBuffer& b : value.zero_copy_buffers) uncompressed += b.len;
      k.buffers.clear();
      value.header = std::move(k.header);
      out.keys.emplace_back(k.key, std::move(value), k.nbytes);
      continue;
    }
    value.buffers.reserve(k.buffers.size());
    for (size_t b = 0; b < k.buffers.size(); ++b) {
      ByteBuffer& container = k.buffers[b];
      wire += container.size();
      if (container.empty()) {
        value.buffers.emplace_back();
        continue;
      }
      // Decoded straight into the value's buffer; raw containers are one
      // copy of the received bytes into it.
      std::vector<uint8_t>& decoded = value.buffers.emplace_back();
      auto opened = comm::decompress_into(container.span(), decoded, max_frame_length(), data_crc(k, b));
      if (!opened.ok()) return frame_error(*this, opened.error());
      uncompressed += decoded.size();
      container = ByteBuffer();
    }
    value.header = std::move(k.header);
    // The key is shared, not moved: a later key's failure and the spans
    // below still name every key of the frame.
    out.keys.emplace_back(k.key, std::move(value), k.nbytes);
  }
  const uint64_t end = now_ns();
  if (tracing_enabled() && uncompressed != 0) {
    if (received_ns != 0 && received_ns < start) {
      record_timing_span("tcp.recv.queue", received_ns, start, key_texts(keys), uncompressed,
                         byte_metadata(uncompressed, wire));
    }
    record_timing_span("tcp.recv.decompress", start, end, key_texts(keys), uncompressed,
                       byte_metadata(uncompressed, wire));
  }
  out.from_worker = std::move(source);
  out.send_start_ns = send_start_ns;
  out.write_start_ns = write_start_ns;
  return Message(Message::ToWorker{std::move(target), WorkerMessage(std::move(out))});
}

namespace stream_io {

GaugeHold::~GaugeHold() {
  if (sum_ != 0) add_incoming_transfer_bytes(-sum_);
}

bool GaugeHold::try_add(int64_t nbytes) {
  if (nbytes < 1) return true;
  int64_t total = 0;
  if (__builtin_add_overflow(sum_, nbytes, &total) || !try_charge_incoming_transfer(nbytes)) return false;
  sum_ = total;
  return true;
}

CommStatus GaugeHold::add(int64_t nbytes) {
  if (nbytes < 1) return CommStatus();
  int64_t total = 0;
  if (__builtin_add_overflow(sum_, nbytes, &total)) {
    return CommError::serialization(str_cat("ReceiveData nbytes add up past ", INT64_MAX, ": ", sum_, " + ", nbytes));
  }
  if (!try_charge_incoming_transfer(nbytes)) {
    return CommError::serialization(
        str_cat("ReceiveData nbytes ", nbytes, " would take incoming_transfer_bytes past ", INT64_MAX));
  }
  sum_ = total;
  return CommStatus();
}

namespace {

uint64_t load_be(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Plain ASCII, as keys mostly are: valid UTF-8 without a closer look.
bool ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// A small container that is raw and passes its checksum: its data copied
// into `out`. An empty container is an empty buffer. False for any other.
bool open_small_raw(std::span<const uint8_t> container, std::vector<uint8_t>& out) {
  if (container.empty()) return true;
  if (container_codec(container) != 0) return false;
  auto opened = comm::decompress(container, max_frame_length());
  if (!opened.ok() || !opened->is_view()) return false;
  const Bytes data = opened->bytes();
  out.assign(data.begin(), data.end());
  return true;
}

// One key record taken whole from the read buffer, without a coroutine per
// field: a frame of small values is mostly records the last read already
// brought in. Only the plain case is taken here: a record not all
// buffered, any length past the frame limit or large enough for the
// in-place path (alignment, checksum on arrival), a key that is not UTF-8
// or a declared size the gauge refuses leaves the buffer untouched, and the
// field-by-field reader takes the record and says what is wrong with it.
bool take_buffered_record(StreamState& s, KeyData& k, GaugeHold& hold, uint64_t& wire_bytes) {
  const std::span<const uint8_t> in = buffered_bytes(s);
  const uint64_t limit = max_frame_length();
  size_t at = 0;
  // The next `width`-byte integer, or nothing when it is not all buffered.
  auto next_int = [&](int width) -> std::optional<uint64_t> {
    if (in.size() - at < static_cast<size_t>(width)) return std::nullopt;
    const uint64_t v = load_be(in.data() + at, width);
    at += static_cast<size_t>(width);
    return v;
  };
  // A length and the bytes it announces, or nothing.
  auto next_bytes = [&](int width, uint64_t below) -> std::optional<std::span<const uint8_t>> {
    const std::optional<uint64_t> n = next_int(width);
    if (!n || *n > limit || *n >= below || in.size() - at < *n) return std::nullopt;
    const std::span<const uint8_t> bytes = in.subspan(at, static_cast<size_t>(*n));
    at += static_cast<size_t>(*n);
    return bytes;
  };
  const auto key = next_bytes(4, UINT64_MAX);
  if (!key) return false;
  const auto header = next_bytes(4, UINT64_MAX);
  if (!header) return false;
  const std::optional<uint64_t> nbytes = next_int(8);
  const std::optional<uint64_t> count = next_int(4);
  if (!nbytes || !count) return false;
  const size_t first_buffer = at;
  for (uint64_t b = 0; b < *count; ++b) {
    if (!next_bytes(8, kLendRawMin)) return false;
  }
  const std::string_view key_text(reinterpret_cast<const char*>(key->data()), key->size());
  if (!ascii(key_text) && !utf8::is_valid(key_text)) return false;
  if (!hold.try_add(static_cast<int64_t>(*nbytes))) return false;
  k.key = SharedString(key_text);
  k.header.assign(header->begin(), header->end());
  k.nbytes = static_cast<int64_t>(*nbytes);
  // Small raw containers are opened here, while their bytes are in cache:
  // checked against their checksums and copied once, straight into the
  // value's buffers. A record with any other container (compressed, or one
  // that fails its check) keeps its containers for the opening later, which
  // reports what is wrong with them. No checksum is kept: data_crcs stays
  // empty.
  uint64_t wire = 0;
  bool opened = true;
  at = first_buffer;
  for (uint64_t b = 0; b < *count; ++b) {
    const std::span<const uint8_t> bytes = *next_bytes(8, kLendRawMin);
    wire += bytes.size();
    if (opened && !open_small_raw(bytes, k.opened.emplace_back())) opened = false;
  }
  if (opened) {
    k.opened_wire = wire;
  } else {
    k.opened.clear();
    k.buffers.reserve(static_cast<size_t>(*count));
    at = first_buffer;
    for (uint64_t b = 0; b < *count; ++b) {
      const std::span<const uint8_t> bytes = *next_bytes(8, kLendRawMin);
      ByteBuffer buffer = ByteBuffer::uninitialized_led(bytes.size(), 0);
      if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
      k.buffers.push_back(std::move(buffer));
    }
  }
  wire_bytes += header->size() + wire;
  skip_buffered(s, at);
  return true;
}

}  // namespace

runtime::BlockingPool& transfer_pool() {
  // Never destroyed: connections may still be finishing at process exit.
  static runtime::BlockingPool* pool = new runtime::BlockingPool();
  return *pool;
}

namespace {

// The frame being read, left with the connection for its receiver when the
// read ends before the frame does (whatever ends it, cancellation included).
class CutWatch {
 public:
  explicit CutWatch(StreamState& s) : s_(s) {}
  CutWatch(const CutWatch&) = delete;
  CutWatch& operator=(const CutWatch&) = delete;
  ~CutWatch() {
    if (done_ || cut_.keys.empty()) return;
    std::lock_guard lock(s_.cut_mu);
    s_.cut = std::move(cut_);
  }
  void addressed(SharedString target, SharedString source) {
    cut_.target = std::move(target);
    cut_.source = std::move(source);
  }
  void key(const Key& k) { cut_.keys.push_back(k); }
  void done() { done_ = true; }

 private:
  StreamState& s_;
  CutTransfer cut_;
  bool done_ = false;
};

}  // namespace

Task<CommResult<CompressedReceiveData>> read_receive_data_compressed(StreamState& s) {
  const uint64_t read_start = now_ns();
  GaugeHold hold;
  CompressedReceiveData data;
  CutWatch watch(s);
  {
    auto target = co_await read_text(s, "ReceiveData target");
    if (!target.ok()) co_return std::move(target).error();
    data.target = std::move(target).value();
    auto source = co_await read_text(s, "ReceiveData source");
    if (!source.ok()) co_return std::move(source).error();
    data.source = std::move(source).value();
    watch.addressed(data.target, data.source);
  }
  auto send_start = co_await read_u64(s);
  if (!send_start.ok()) co_return std::move(send_start).error();
  auto write_start = co_await read_u64(s);
  if (!write_start.ok()) co_return std::move(write_start).error();
  auto count = co_await read_u32(s);
  if (!count.ok()) co_return std::move(count).error();
  data.send_start_ns = *send_start;
  data.write_start_ns = *write_start;
  data.keys.reserve(std::min(*count, kMaxReserve));
  uint64_t wire_bytes = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    // Built where it stays; a record the buffer does not hold whole is read
    // field by field into the same place.
    KeyData& k = data.keys.emplace_back();
    if (take_buffered_record(s, k, hold, wire_bytes)) {
      watch.key(k.key);
      continue;
    }
    auto key = co_await read_text(s, "ReceiveData key");
    if (!key.ok()) co_return std::move(key).error();
    k.key = std::move(key).value();
    watch.key(k.key);
    auto header_len = co_await read_u32(s);
    if (!header_len.ok()) co_return std::move(header_len).error();
    auto header = co_await read_body(s, *header_len, "ReceiveData header");
    if (!header.ok()) co_return std::move(header).error();
    k.header.assign(header->data(), header->data() + header->size());
    wire_bytes += header->size();
    auto nbytes = co_await read_u64(s);
    if (!nbytes.ok()) co_return std::move(nbytes).error();
    k.nbytes = static_cast<int64_t>(*nbytes);
    if (auto held = hold.add(k.nbytes); !held.ok()) co_return std::move(held).error();
    auto buffer_count = co_await read_u32(s);
    if (!buffer_count.ok()) co_return std::move(buffer_count).error();
    k.buffers.reserve(std::min(*buffer_count, kMaxReserve));
    for (uint32_t b = 0; b < *buffer_count; ++b) {
      auto len = co_await read_u64(s);
      if (!len.ok()) co_return std::move(len).error();
      // Large enough to be lent in place, a raw container's data should
      // start aligned: it does, behind its 28-byte header, with this lead.
      // Its checksum is taken as it arrives: read again later, once other
      // bodies have pushed it out of cache, it cost a third of the CPU a
      // transfer of 1 MiB values took. A body large enough to have its
      // checksum split over the pool's threads keeps that: on the reading
      // loop alone it would set the pace of the whole connection.
      const bool large = *len >= kLendRawMin;
      const bool crc_on_arrival = large && *len < kParallelCrcMin;
      const size_t lead = large ? (16 - kRawHeaderSize % 16) % 16 : 0;
      RawCrcOnArrival crc;
      auto buffer = co_await read_body(s, *len, "ReceiveData buffer", lead, crc_on_arrival ? &crc : nullptr);
      if (!buffer.ok()) co_return std::move(buffer).error();
      wire_bytes += buffer->size();
      // Only a buffer with a checksum grows data_crcs, to its own index:
      // a record of small buffers allocates nothing for it.
      if (crc_on_arrival && crc.seen() == buffer->size()) {
        if (std::optional<uint32_t> taken = crc.data_crc()) {
          k.data_crcs.resize(k.buffers.size());
          k.data_crcs.push_back(taken);
        }
      }
      k.buffers.push_back(std::move(buffer).value());
    }
  }
  data.received_ns = now_ns();
  if (tracing_enabled()) {
    record_timing_span("tcp.recv.read", read_start, data.received_ns, key_texts(data.keys), std::nullopt,
                       {{"compressed_bytes", str_cat(wire_bytes)}});
  }
  hold.keep();
  watch.done();
  co_return data;
}

Task<CommResult<Message>> read_receive_data(StreamState& s) {
  auto data = co_await read_receive_data_compressed(s);
  if (!data.ok()) co_return std::move(data).error();
  auto msg = std::move(data).value().decompress();
  if (!msg.ok()) {
    // Nobody will ever consume this frame: give its share of the gauge back.
    add_incoming_transfer_bytes(-static_cast<int64_t>(msg.error().nbytes));
    co_return CommError::serialization(msg.error().message);
  }
  co_return std::move(msg).value();
}

CommStatus hold_decoded_transfer(const Message& msg) {
  const auto* to_worker = std::get_if<Message::ToWorker>(&msg);
  if (!to_worker) return CommStatus();
  const auto* rd = std::get_if<WorkerMessage::ReceiveData>(&to_worker->msg);
  if (!rd) return CommStatus();
  GaugeHold hold;
  for (const auto& entry : rd->keys) {
    if (auto held = hold.add(std::get<2>(entry)); !held.ok()) return held;
  }
  hold.keep();
  return CommStatus();
}

Task<CommResult<Message>> decompress_off_loop(CompressedReceiveData data) {
  const int64_t held = static_cast<int64_t>(positive_nbytes(data));
  // A named job: GCC 12 mishandles move-only temporaries inside co_await.
  auto job = [d = std::move(data)]() mutable { return std::move(d).decompress(); };
  auto [ec, result] = co_await transfer_pool().async_run(std::move(job), use_tuple);
  if (ec) {
    add_incoming_transfer_bytes(-held);
    co_return CommError::channel_closed();
  }
  if (!result.ok()) {
    add_incoming_transfer_bytes(-held);
    co_return CommError::io(str_cat("spawn_blocking failed: ", result.error().message));
  }
  auto msg = std::move(result).value();
  if (!msg.ok()) {
    add_incoming_transfer_bytes(-static_cast<int64_t>(msg.error().nbytes));
    co_return CommError::serialization(msg.error().message);
  }
  co_return std::move(msg).value();
}

namespace {

// Every field of one data-transfer frame, in wire order, with the label its
// write goes under: `each(f)` calls f(data, size, label) once per field.
struct FrameFields {
  const SharedString& target;
  const std::vector<TransferEntry>& keys;
  const SharedString& from_worker;
  const std::vector<std::vector<ByteBuffer>>& buffers;
  uint64_t send_start_ns;
  uint64_t write_start_ns;
  const InPlaceTails* in_place;

  template <class F>
  void each(F&& f) const {
    uint8_t ints[8];
    auto put_int = [&](uint64_t v, int width, std::string_view label) {
      for (int i = 0; i < width; ++i) ints[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
      f(ints, static_cast<size_t>(width), label);
    };
    const uint8_t type = kFrameTransfer;
    f(&type, 1, "ReceiveData type");
    put_int(target.size(), 4, "ReceiveData target length");
    f(target.data(), target.size(), "ReceiveData target");
    put_int(from_worker.size(), 4, "ReceiveData source length");
    f(from_worker.data(), from_worker.size(), "ReceiveData source");
    put_int(send_start_ns, 8, "ReceiveData send_start_ns");
    put_int(write_start_ns, 8, "ReceiveData write_start_ns");
    put_int(keys.size(), 4, "ReceiveData key count");
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto& [key, value, nbytes] = keys[i];
      put_int(key.size(), 4, "ReceiveData key length");
      f(key.data(), key.size(), "ReceiveData key");
      put_int(value.header.size(), 4, "ReceiveData header length");
      f(value.header.data(), value.header.size(), "ReceiveData header");
      put_int(static_cast<uint64_t>(nbytes), 8, "ReceiveData nbytes");
      put_int(buffers[i].size(), 4, "ReceiveData buffer count");
      for (size_t b = 0; b < buffers[i].size(); ++b) {
        const ByteBuffer& container = buffers[i][b];
        // The bytes that follow the container on the wire, written from
        // where they are.
        std::span<const uint8_t> rest;
        if (in_place != nullptr && b < (*in_place)[i].size()) rest = (*in_place)[i][b];
        put_int(container.size() + rest.size(), 8, "ReceiveData buffer length");
        f(container.data(), container.size(), "ReceiveData buffer");
        if (!rest.empty()) f(rest.data(), rest.size(), "ReceiveData buffer");
      }
    }
  }
};

}  // namespace

Task<CommResult<WriteTimes>> write_receive_data_precompressed(StreamState& s, const SharedString& target,
                                                              const std::vector<TransferEntry>& keys,
                                                              const SharedString& from_worker,
                                                              const std::vector<std::vector<ByteBuffer>>& buffers,
                                                              uint64_t send_start_ns, uint64_t write_start_ns,
                                                              const InPlaceTails* in_place) {
  if (keys.size() != buffers.size()) {
    co_return CommError::serialization(
        str_cat("precompressed key count mismatch: keys=", keys.size(), " compressed=", buffers.size()));
  }
  if (in_place != nullptr && in_place->empty()) in_place = nullptr;
  if (in_place != nullptr && in_place->size() != buffers.size()) {
    co_return CommError::serialization(
        str_cat("precompressed in-place count mismatch: keys=", keys.size(), " in place=", in_place->size()));
  }
  // Lengths and counts travel as u32: refuse what would not fit instead of
  // writing a frame the peer would misread.
  auto too_long = [](std::string_view what, size_t n) {
    return CommError::serialization(str_cat(what, " length ", n, " does not fit in a u32 field"));
  };
  if (target.size() > UINT32_MAX) co_return too_long("ReceiveData target", target.size());
  if (from_worker.size() > UINT32_MAX) co_return too_long("ReceiveData source", from_worker.size());
  if (keys.size() > UINT32_MAX) co_return too_long("ReceiveData key count", keys.size());

  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& [key, value, nbytes] = keys[i];
    if (key.size() > UINT32_MAX) co_return too_long("ReceiveData key", key.size());
    if (value.header.size() > UINT32_MAX) co_return too_long("ReceiveData header", value.header.size());
    if (buffers[i].size() > UINT32_MAX) co_return too_long("ReceiveData buffer count", buffers[i].size());
  }
  const FrameFields fields{target, keys, from_worker, buffers, send_start_ns, write_start_ns, in_place};

  // The frame is built as one run of bytes: every field, copied, except the
  // large pieces, which are written from where they are. A frame of small
  // values is then one copy of its bytes and one gathered write.
  size_t small = 0;
  size_t large_count = 0;
  fields.each([&](const void*, size_t n, std::string_view) {
    if (n < kJoinBelowBytes) {
      small += n;
    } else {
      ++large_count;
    }
  });
  ByteBuffer head = ByteBuffer::uninitialized(small);
  struct Large {
    size_t after;  // how much of `head` goes before it
    const void* data;
    size_t size;
  };
  std::vector<Large> large;
  large.reserve(large_count);
  size_t at = 0;
  fields.each([&](const void* p, size_t n, std::string_view) {
    if (n >= kJoinBelowBytes) {
      large.push_back({at, p, n});
    } else if (n != 0) {
      std::memcpy(head.data() + at, p, n);
      at += n;
    }
  });
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(2 * large.size() + 1);
  size_t from = 0;
  for (const Large& l : large) {
    if (l.after > from) pieces.emplace_back(head.data() + from, l.after - from);
    pieces.emplace_back(l.data, l.size);
    from = l.after;
  }
  if (head.size() > from) pieces.emplace_back(head.data() + from, head.size() - from);
  size_t total = head.size();
  for (const Large& l : large) total += l.size;

  // Named, not a structured binding: the lambda below reads `written`, which
  // clang before 16 does not allow of a binding.
  const std::pair<error_code, size_t> result = co_await write_gathered(s, pieces, total);
  const error_code ec = result.first;
  const size_t written = result.second;
  if (!ec && written == total) {
    count_written(total);
    co_return WriteTimes{write_start_ns, now_ns()};
  }
  // The fields that went out whole are counted; the error names the one the
  // write stopped in.
  size_t offset = 0;
  std::string_view failed;
  fields.each([&](const void*, size_t n, std::string_view label) {
    if (!failed.empty()) return;
    if (offset + n > written) {
      failed = label;
      return;
    }
    offset += n;
    count_written(n);
  });
  co_return write_error(ec, failed.empty() ? std::string_view("ReceiveData buffer") : failed);
}

namespace {

PreCompressedReceiveData compress_payload(const std::vector<std::vector<std::vector<uint8_t>>>& buffers,
                                          const std::vector<size_t>& header_lengths) {
  PreCompressedReceiveData out;
  out.compress_start_ns = now_ns();
  const bool store_raw = tcp_compression_policy() == 1;
  const RatioEstimates cold = cold_estimates();
  for (size_t i = 0; i < buffers.size(); ++i) {
    uint64_t raw_size = header_lengths[i];
    uint64_t compressed_size = header_lengths[i];
    CodecStats stats;
    std::vector<ByteBuffer> containers;
    containers.reserve(buffers[i].size());
    for (const auto& buffer : buffers[i]) {
      ByteBuffer container = compress_buffer(buffer, store_raw, 1, cold, 0.0).container;
      const uint8_t codec = std::min<uint8_t>(container_codec(container.span()), 4);
      stats.uncompressed_bytes[codec] += buffer.size();
      stats.container_bytes[codec] += container.size();
      stats.buffers[codec] += 1;
      raw_size += buffer.size();
      compressed_size += container.size();
      containers.push_back(std::move(container));
    }
    out.buffers.push_back(std::move(containers));
    out.raw_sizes.push_back(raw_size);
    out.compressed_sizes.push_back(compressed_size);
    out.codec_stats.push_back(stats);
    out.estimates.emplace_back();
    out.total_raw_bytes += raw_size;
  }
  out.compress_end_ns = now_ns();
  return out;
}

}  // namespace

Task<CommStatus> send_receive_data(StreamState& s, const Message::ToWorker& msg) {
  const auto& data = std::get<WorkerMessage::ReceiveData>(msg.msg);
  // The job owns its copies, so an abandoned send never leaves the pool
  // reading freed memory.
  auto copies = std::make_shared<std::vector<std::vector<std::vector<uint8_t>>>>();
  auto header_lengths = std::make_shared<std::vector<size_t>>();
  copies->reserve(data.keys.size());
  for (const auto& [key, value, nbytes] : data.keys) {
    copies->push_back(value.buffers);
    header_lengths->push_back(value.header.size());
  }
  auto job = [copies, header_lengths] { return compress_payload(*copies, *header_lengths); };
  auto [ec, compressed] = co_await transfer_pool().async_run(std::move(job), use_tuple);
  if (ec) co_return CommError::channel_closed();
  if (!compressed.ok()) co_return CommError::io(str_cat("spawn_blocking compress failed: ", compressed.error().message));
  copies.reset();
  PreCompressedReceiveData& payload = compressed.value();

  runtime::MutexGuard guard = s.writer_lock.try_lock();
  if (!guard) guard = co_await acquire(s.writer_lock);
  if (!guard || !s.writer_present) co_return CommError::channel_closed();
  if (auto delay = comm_latency()) co_await sleep_for(*delay);
  const uint64_t write_start_ns = now_ns();
  auto times = co_await write_receive_data_precompressed(s, msg.worker, data.keys, data.from_worker, payload.buffers,
                                                         data.send_start_ns, write_start_ns);
  if (!times.ok()) co_return std::move(times).error();
  if (tracing_enabled() && payload.total_raw_bytes != 0) {
    uint64_t compressed_total = 0;
    for (uint64_t n : payload.compressed_sizes) compressed_total += n;
    std::vector<std::string> keys;
    for (const auto& entry : data.keys) keys.push_back(std::get<0>(entry).str());
    record_timing_span("tcp.send.compress", payload.compress_start_ns, payload.compress_end_ns, keys,
                       payload.total_raw_bytes, byte_metadata(payload.total_raw_bytes, compressed_total));
    record_timing_span("tcp.send.write", times->first, times->second, std::move(keys), payload.total_raw_bytes,
                       byte_metadata(payload.total_raw_bytes, compressed_total));
  }
  if (!s.stream->buffers_writes()) co_return CommStatus();
  co_return co_await flush_or_fail(s, "message");
}

Task<CommResult<WriteTimes>> send_precompressed(StreamState& s, const SharedString& target,
                                                const std::vector<TransferEntry>& keys,
                                                const SharedString& from_worker, uint64_t send_start_ns,
                                                const PreCompressedReceiveData& payload) {
  if (s.closed.load(std::memory_order_acquire)) co_return CommError::channel_closed();
  runtime::MutexGuard guard = s.writer_lock.try_lock();
  if (!guard) guard = co_await acquire(s.writer_lock);
  if (!guard || !s.writer_present) co_return CommError::channel_closed();
  const uint64_t write_start_ns = now_ns();
  if (auto delay = comm_latency()) co_await sleep_for(*delay);
  if (auto delay = peer_latency()) co_await sleep_for(*delay);
  auto times = co_await write_receive_data_precompressed(s, target, keys, from_worker, payload.buffers, send_start_ns,
                                                         write_start_ns, &payload.in_place);
  if (!times.ok()) co_return std::move(times).error();
  if (s.stream->buffers_writes()) {
    auto flushed = co_await flush_or_fail(s, "precompressed ReceiveData");
    if (!flushed.ok()) co_return std::move(flushed).error();
  }
  co_return times;
}

}  // namespace stream_io

}  // namespace lorvik::comm
