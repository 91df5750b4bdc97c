// The stream connection over any ordered, reliable byte stream: the
// `ByteStream` a transport supplies, and `make_stream_comm`, which turns one
// into a `Comm`. Includes Asio; only transports and tests include it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "comm/stream.h"

namespace lorvik::comm {

using boost::system::error_code;

// A connected byte stream. One read and one write may be in flight at once
// (the connection serialises each side); `interrupt_reads` and `shutdown` may
// be called from any thread.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `dst`; (eof, 0) once the peer has finished.
  virtual Task<std::pair<error_code, size_t>> read_some(std::span<uint8_t> dst) = 0;
  // Reads at least one byte into `dst` and, in the same read, what follows
  // into `ahead` once `dst` is full; the count is of both. A stream that
  // cannot read into two places at once fills `dst` alone.
  virtual Task<std::pair<error_code, size_t>> read_some_then(std::span<uint8_t> dst, std::span<uint8_t> ahead);
  // The read of a body into memory handed to read_some_then is over (whole,
  // failed or abandoned): nothing the stream started may touch that memory
  // once this returns.
  virtual void end_body() {}
  // Writes every byte of `buffers`, in order; the count written so far on error.
  virtual Task<std::pair<error_code, size_t>> write_all(std::span<const boost::asio::const_buffer> buffers) = 0;
  // Writes what the stream takes without waiting and returns the count;
  // `ec` is would_block when the rest has to wait for write_all.
  virtual size_t write_now(std::span<const boost::asio::const_buffer> /*buffers*/, error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  // Streams that hold written bytes back (TLS, WebSocket) flush them here;
  // a plain socket has nothing to flush and says so.
  virtual bool buffers_writes() const { return false; }
  virtual Task<error_code> flush() { co_return error_code(); }
  // The text a read error shows; layers with texts of their own override it.
  virtual std::string error_text(const error_code& ec) const;
  // Makes a pending read, and every later one, end at once.
  virtual void interrupt_reads() = 0;
  // Releases the stream; called once no operation holds either side.
  virtual void shutdown() = 0;
  // Where the connection's own background work runs.
  virtual boost::asio::any_io_executor executor() const = 0;
};

std::unique_ptr<Comm> make_stream_comm(std::unique_ptr<ByteStream> stream);

// The text a stream error shows: the OS text and " (os error N)" for system
// errors, "early eof" for an end of stream inside a frame.
std::string stream_error_text(const error_code& ec);

}  // namespace lorvik::comm
