// State shared by the message-frame and data-transfer halves of a stream
// connection, and the labelled exact-read and write steps they are built
// from. Internal to the comm library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "comm/byte_buffer.h"
#include "comm/stream_internal.h"
#include "runtime/blocking_pool.h"
#include "runtime/semaphore.h"

namespace lorvik::comm {
class RawCrcOnArrival;
}  // namespace lorvik::comm

namespace lorvik::comm::stream_io {

// Bytes taken off the stream, not yet handed to a frame reader.
struct BufferedReader {
  ByteBuffer buf = ByteBuffer::uninitialized(kReadBufferSize);
  size_t pos = 0;
  size_t fill = 0;
  // The last read went straight into a body: the next fill is kept short
  // (see read_exact).
  bool after_direct = false;
  size_t buffered() const { return fill - pos; }
};

// One connection. The reader lock orders whole receive operations, the writer
// lock whole send operations; the close task takes the reader lock first,
// then the writer lock, and no other path holds both.
struct StreamState {
  explicit StreamState(std::unique_ptr<ByteStream> s) : stream(std::move(s)) {}

  std::unique_ptr<ByteStream> stream;
  runtime::AsyncMutex reader_lock;
  runtime::AsyncMutex writer_lock;
  BufferedReader reader;                   // guarded by reader_lock
  bool reader_present = true;              // guarded by reader_lock
  std::optional<CommError> pending_error;  // guarded by reader_lock; see recv_batch
  bool writer_present = true;              // guarded by writer_lock
  std::atomic<bool> closed{false};
  // The data-transfer frame the last receive lost; taken by its caller
  // without the reader lock.
  std::mutex cut_mu;
  std::optional<CutTransfer> cut;  // guarded by cut_mu
};

// ---- Reading (caller holds the reader lock) ---------------------------------

// Fills `dst` from the buffer alone when it holds enough; no wait.
bool take_buffered(StreamState& s, std::span<uint8_t> dst);
// The bytes already buffered, to be looked at before they are taken.
std::span<const uint8_t> buffered_bytes(const StreamState& s);
// Takes `n` of the buffered bytes (at most buffered_bytes().size()), counted
// as read.
void skip_buffered(StreamState& s, size_t n);
// Fills `dst` or fails: ChannelClosed once closed, Io "early eof" when the
// stream ends first, Io with the stream's text on a read error. `watch`, when
// given, is handed the bytes of `dst` in order as each read lands them.
Task<CommStatus> read_exact(StreamState& s, std::span<uint8_t> dst, RawCrcOnArrival* watch = nullptr);
Task<CommResult<uint32_t>> read_u32(StreamState& s);
Task<CommResult<uint64_t>> read_u64(StreamState& s);
// `n` bytes into one uninitialised allocation; a declaration beyond
// max_frame_length() is refused before allocating.
// `lead`: see ByteBuffer::uninitialized_led. `watch`: as for read_exact,
// over the whole body.
Task<CommResult<ByteBuffer>> read_body(StreamState& s, uint64_t n, std::string_view what, size_t lead = 0,
                                       RawCrcOnArrival* watch = nullptr);
// The same for a text that must be UTF-8.
Task<CommResult<SharedString>> read_text(StreamState& s, std::string_view what);

CommError length_limit_error(std::string_view what, uint64_t declared);

// ---- Writing (caller holds the writer lock) ---------------------------------

// One labelled piece of a gathered write.
struct Segment {
  const void* data;
  size_t size;
  std::string_view label;
};

// Writes every segment with one gathered write. A failure names the segment
// it happened in: Io "writing " + label + ": " + text. The written-bytes
// counter takes each segment that went out whole, or with `as_one` (pieces
// of one buffer) nothing unless all of them did.
Task<CommStatus> write_segments(StreamState& s, std::span<const Segment> segments, bool as_one = false);

// Pieces shorter than this are copied together into one buffer rather than
// written from where they are, each as one more piece of a gathered write.
inline constexpr size_t kJoinBelowBytes = 16 * 1024;

// Writes `buffers` (`total` bytes) in order, as write_segments does, without
// counting or naming anything: the stream's error (none when all went out)
// and how many bytes were written.
Task<std::pair<error_code, size_t>> write_gathered(StreamState& s, std::span<const boost::asio::const_buffer> buffers,
                                                   size_t total);
// The error of a write that failed inside the piece labelled `label` (no
// stream error: the stream took no byte), with the ENOBUFS warning.
CommError write_error(const error_code& ec, std::string_view label);
// Adds to the written-bytes counter.
void count_written(uint64_t bytes);
Task<CommStatus> flush_or_fail(StreamState& s, std::string_view label);

// ---- The incoming-transfer gauge --------------------------------------------

// Adds `nbytes` (0 or more) to incoming_transfer_bytes unless that would take
// the gauge past INT64_MAX; then adds nothing and returns false. (stream.cc)
bool try_charge_incoming_transfer(int64_t nbytes);

// A frame's share of incoming_transfer_bytes while it is read: given back on
// every path that does not hand the frame on (errors, cancellation).
class GaugeHold {
 public:
  GaugeHold() = default;
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold();
  // Charges one key's declared nbytes when it is 1 or more. Declarations a
  // peer adds up past INT64_MAX, in the frame or in the gauge, make the frame
  // malformed: Serialization, and nothing of this key is charged.
  CommStatus add(int64_t nbytes);
  // The same without the error: false (and nothing charged) where add fails.
  bool try_add(int64_t nbytes);
  // The frame is handed on with its share; its consumer gives it back.
  void keep() { sum_ = 0; }

 private:
  int64_t sum_ = 0;
};

// A ReceiveData may also arrive in a message frame (send_batch writes it
// so). It charges the gauge like a data-transfer frame, so every ReceiveData a
// stream connection yields holds its share; other messages pass untouched.
CommStatus hold_decoded_transfer(const Message& msg);

// ---- Data-transfer frame (transfer.cc) --------------------------------------

using InPlaceTails = std::vector<std::vector<std::span<const uint8_t>>>;

Task<CommResult<CompressedReceiveData>> read_receive_data_compressed(StreamState& s);
Task<CommResult<Message>> read_receive_data(StreamState& s);
Task<CommResult<WriteTimes>> write_receive_data_precompressed(StreamState& s, const SharedString& target,
                                                              const std::vector<TransferEntry>& keys,
                                                              const SharedString& from_worker,
                                                              const std::vector<std::vector<ByteBuffer>>& buffers,
                                                              uint64_t send_start_ns, uint64_t write_start_ns,
                                                              const InPlaceTails* in_place = nullptr);
// The send path of a ReceiveData message: compress off the loop, write the frame.
Task<CommStatus> send_receive_data(StreamState& s, const Message::ToWorker& msg);
Task<CommResult<WriteTimes>> send_precompressed(StreamState& s, const SharedString& target,
                                                const std::vector<TransferEntry>& keys,
                                                const SharedString& from_worker, uint64_t send_start_ns,
                                                const PreCompressedReceiveData& payload);
// Decompresses a frame read in compressed form on the blocking pool.
Task<CommResult<Message>> decompress_off_loop(CompressedReceiveData data);

// The blocking-task pool that compresses and decompresses transfers.
runtime::BlockingPool& transfer_pool();

}  // namespace lorvik::comm::stream_io
