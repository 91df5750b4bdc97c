// libFuzzer entry for the stream frame readers: the input is what a peer
// sent, after one byte that picks the receive path (bit 0 set: recv_raw and
// recv_batch in turn; clear: recv_batch alone). Whatever the bytes, the
// readers must fail cleanly, never allocate beyond the frame length limit,
// and leave the transfer gauge as they found it once the frames they returned
// are released.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include <boost/asio/error.hpp>

#include "comm/stream.h"
#include "comm/stream_internal.h"
#include "runtime/event_loop.h"

namespace {

using namespace lorvik;
using namespace lorvik::comm;

// Hands out the input in pieces of varying size, then ends.
class InputStream final : public ByteStream {
 public:
  InputStream(std::span<const uint8_t> data, boost::asio::any_io_executor ex) : data_(data), ex_(std::move(ex)) {}

  Task<std::pair<error_code, size_t>> read_some(std::span<uint8_t> dst) override {
    co_return co_await read_some_then(dst, {});
  }
  // As a socket's scattered read: `ahead` gets bytes once `dst` is full.
  Task<std::pair<error_code, size_t>> read_some_then(std::span<uint8_t> dst, std::span<uint8_t> ahead) override {
    if (data_.empty()) co_return std::pair{error_code(boost::asio::error::eof), size_t{0}};
    // Odd piece sizes exercise frames split across reads; every fourth read
    // takes all it can, so reads past a large body happen too.
    const size_t piece = step_ % 4 == 3 ? SIZE_MAX : 1 + (step_ * 7919) % 977;
    ++step_;
    size_t n = take(dst, piece);
    if (n == dst.size()) n += take(ahead, piece - n);
    co_return std::pair{error_code(), n};
  }
  Task<std::pair<error_code, size_t>> write_all(std::span<const boost::asio::const_buffer> buffers) override {
    size_t n = 0;
    for (const auto& b : buffers) n += b.size();
    co_return std::pair{error_code(), n};
  }
  void interrupt_reads() override { data_ = {}; }
  void shutdown() override {}
  boost::asio::any_io_executor executor() const override { return ex_; }

 private:
  size_t take(std::span<uint8_t> dst, size_t most) {
    const size_t n = std::min({dst.size(), data_.size(), most});
    if (n != 0) std::memcpy(dst.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

  std::span<const uint8_t> data_;
  boost::asio::any_io_executor ex_;
  size_t step_ = 0;
};

// What the consumer gives back: the sum of the positive declared nbytes. The
// readers refuse a frame whose sum does not fit in the gauge's type, so a sum
// that overflows here is a fault.
int64_t released(int64_t sum, int64_t nbytes) {
  if (nbytes > 0 && __builtin_add_overflow(sum, nbytes, &sum)) {
    std::fprintf(stderr, "frame_reader_fuzz: a frame whose nbytes overflow was accepted\n");
    std::abort();
  }
  return sum;
}

// Every ReceiveData a stream yields holds its share of the gauge, whether it
// came in a data-transfer frame or in a message frame.
int64_t released_nbytes(const Message& m) {
  const auto* tw = std::get_if<Message::ToWorker>(&m);
  if (!tw) return 0;
  const auto* rd = std::get_if<WorkerMessage::ReceiveData>(&tw->msg);
  if (!rd) return 0;
  int64_t sum = 0;
  for (const auto& entry : rd->keys) sum = released(sum, std::get<2>(entry));
  return sum;
}

Task<void> drain(const Comm& comm, bool raw_first) {
  for (int i = 0; i < 1000; ++i) {
    if (raw_first && i % 2 == 0) {
      auto raw = co_await comm.recv_raw();
      if (!raw.ok()) co_return;
      if (raw->is_decoded()) {
        add_incoming_transfer_bytes(-released_nbytes(raw->decoded()));
        continue;
      }
      auto& data = raw->compressed();
      int64_t held = 0;
      for (const auto& k : data.keys) held = released(held, k.nbytes);
      auto opened = std::move(data).decompress();
      add_incoming_transfer_bytes(-held);
      continue;
    }
    auto batch = co_await comm.recv_batch(100);
    if (!batch.ok()) co_return;
    for (const auto& m : *batch) add_incoming_transfer_bytes(-released_nbytes(m));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = [] {
    set_max_frame_length(1 << 20);
    return true;
  }();
  (void)limited;
  if (size == 0) return 0;
  const bool raw_first = data[0] & 1;
  runtime::EventLoop loop;
  const int64_t gauge = incoming_transfer_bytes();
  {
    auto comm = make_stream_comm(std::make_unique<InputStream>(std::span(data + 1, size - 1), loop.executor()));
    loop.block_on(drain(*comm, raw_first));
  }
  if (incoming_transfer_bytes() != gauge) {
    std::fprintf(stderr, "frame_reader_fuzz: incoming_transfer_bytes %lld after the input, %lld before\n",
                 static_cast<long long>(incoming_transfer_bytes()), static_cast<long long>(gauge));
    std::abort();
  }
  return 0;
}
