// The records that carry a data-transfer frame in compressed form: as read off
// a stream (receiving side), as compressed ahead of sending, and the failure
// of opening a received one. Plain values; movable between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "comm/byte_buffer.h"
#include "comm/codec_choice.h"
#include "core/messages/message.h"
#include "core/types/shared.h"
#include "core/util/result.h"

namespace lorvik::comm {

// One key record as read: its buffers are still compression containers.
struct KeyData {
  std::vector<uint8_t> header;
  // Most values travel as one container: kept inline, a frame of small
  // values costs no allocation per key for the list.
  boost::container::small_vector<ByteBuffer, 1> buffers;
  // A record of small raw containers taken whole from the read buffer comes
  // already opened: each container's data, checked against its checksum
  // while the bytes were still in cache, in place of `buffers` (then empty),
  // so a small value costs one allocation and one copy on arrival instead of
  // two of each. `opened_wire` is the bytes those containers took.
  boost::container::small_vector<std::vector<uint8_t>, 1> opened;
  uint64_t opened_wire = 0;
  // Beside buffers[i], up to the last buffer that has one (empty when none
  // has): the CRC-32 of a large raw container's data, taken as it was read
  // (RawCrcOnArrival), that opening it checks the header against instead of
  // reading the data again.
  std::vector<std::optional<uint32_t>> data_crcs;
  SharedString key;
  int64_t nbytes = 0;
};

// The bytes of one record's containers as they came off the wire.
inline uint64_t container_bytes(const KeyData& k) {
  uint64_t sum = k.opened_wire;
  for (const ByteBuffer& b : k.buffers) sum += b.size();
  return sum;
}

// Why a received frame could not be opened: the text (`what()`) and, for the
// report to the scheduler, every key of the frame in frame order. `nbytes` is
// what the frame's reader added to `incoming_transfer_bytes`.
struct ReceiveDataDecompressError : Error {
  std::vector<SharedString> keys;
  SharedString target;
  SharedString source;
  uint64_t nbytes = 0;

  // The same as `what()`.
  std::string to_string() const { return what(); }
};

// Raw containers at least this long are read so that their data is 16-byte
// aligned, and lent in place when asked.
inline constexpr size_t kLendRawMin = size_t{64} << 10;

// A whole data-transfer frame as read. Holds its share of
// `incoming_transfer_bytes` until the consumer gives it back.
struct CompressedReceiveData {
  std::vector<KeyData> keys;
  SharedString target;
  SharedString source;
  uint64_t send_start_ns = 0;
  uint64_t write_start_ns = 0;
  uint64_t received_ns = 0;  // when the last byte of the frame had been read

  // What becomes of a raw container's bytes: copied into the value's owned
  // buffers, or lent to it in place (the value then carries every buffer of
  // its key as a borrowed one, owned by the received containers), for a
  // receiver that keeps the value in this process.
  enum class RawBytes : uint8_t { kCopy, kLend };

  // Opens every container (raw ones without decoding) and builds the
  // `Message::ToWorker` holding the `ReceiveData`. Blocking work: run it on a
  // blocking-task pool. Leaves the gauge alone either way.
  Result<Message, ReceiveDataDecompressError> decompress(RawBytes raw = RawBytes::kCopy) &&;
};

// Per-key counters indexed by codec number (0 raw .. 4 shuffled zstd).
struct CodecStats {
  std::array<uint64_t, 5> uncompressed_bytes{};
  std::array<uint64_t, 5> container_bytes{};
  std::array<uint64_t, 5> buffers{};
  bool operator==(const CodecStats&) const = default;
};

// A payload compressed before sending; every per-key list has one item per
// entry, in entry order.
struct PreCompressedReceiveData {
  std::vector<std::vector<ByteBuffer>> buffers;
  // Raw containers written in place: empty, or one list per entry parallel
  // to `buffers`. A non-empty span at [i][b] makes that container
  // buffers[i][b] (its raw header) followed by these bytes, which belong to
  // the entry's value and are written from where they are. Whoever sends
  // the payload keeps the entries alive until the write is over.
  std::vector<std::vector<std::span<const uint8_t>>> in_place;
  std::vector<uint64_t> raw_sizes;         // header + uncompressed buffer lengths
  std::vector<uint64_t> compressed_sizes;  // header + container lengths
  std::vector<CodecStats> codec_stats;
  std::vector<std::optional<RatioEstimates>> estimates;
  uint64_t total_raw_bytes = 0;
  uint64_t pipeline_value = 0;  // the sender's pipeline's own; never read here
  uint64_t compress_start_ns = 0;
  uint64_t compress_end_ns = 0;
};


}  // namespace lorvik::comm
