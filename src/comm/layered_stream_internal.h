// What the TLS and WebSocket transports share: a ByteStream over any layered
// Asio stream whose lowest layer is a TCP socket, a deadline that closes a
// connection whose handshakes overrun, and a listener that runs every
// accepted connection's handshakes on a task of its own. Includes Asio;
// internal to the comm library.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "comm/stream_internal.h"

namespace lorvik::comm {

using TcpLowest = boost::asio::ip::tcp::socket::lowest_layer_type;

template <class S>
struct IsSslStream : std::false_type {};
template <class Next>
struct IsSslStream<boost::asio::ssl::stream<Next>> : std::true_type {};

// The text a stream's read error shows. A layer with texts of its own (a
// WebSocket close reason) overloads this for its type.
template <class S>
std::string layer_error_text(const S& /*stream*/, const error_code& ec) {
  return stream_error_text(ec);
}

// Releases a stream no operation holds any more. A layer with a closing
// handshake of its own (WebSocket) overloads this for its type.
template <class S>
void layer_shutdown(const std::shared_ptr<S>& stream) {
  error_code ignored;
  stream->lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  stream->lowest_layer().close(ignored);
}

// A ByteStream over `S` (a TLS stream, a WebSocket connection, TLS inside
// one). One read and one write may run at once, as Asio's TLS stream and
// Beast's WebSocket stream both allow.
template <class S>
class LayeredByteStream final : public ByteStream {
 public:
  explicit LayeredByteStream(std::unique_ptr<S> stream) : s_(std::move(stream)) {}

  Task<std::pair<error_code, size_t>> read_some(std::span<uint8_t> dst) override {
    auto [ec, n] = co_await s_->async_read_some(boost::asio::buffer(dst.data(), dst.size()),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    // A peer that closes without TLS's close_notify ends the stream as a
    // plain TCP peer does; the framing above tells a cut frame from a clean end.
    if (ec == boost::asio::ssl::error::stream_truncated) ec = boost::asio::error::eof;
    co_return std::pair{ec, n};
  }

  Task<std::pair<error_code, size_t>> write_all(std::span<const boost::asio::const_buffer> buffers) override {
    if constexpr (IsSslStream<S>::value) {
      // The TLS stream seals only the first buffer of a sequence per record:
      // runs of small pieces (frame headers) are joined so they share one.
      std::vector<boost::asio::const_buffer> joined = join_small(buffers);
      auto [ec, n] = co_await boost::asio::async_write(*s_, joined, boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return std::pair{ec, n};
    } else {
      auto [ec, n] = co_await boost::asio::async_write(*s_, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return std::pair{ec, n};
    }
  }

  std::string error_text(const error_code& ec) const override { return layer_error_text(*s_, ec); }

  void interrupt_reads() override {
    // As for TCP: shutting the receive side wakes a blocked read with
    // end-of-stream and lets a write in progress finish.
    boost::asio::post(executor(), [s = s_] {
      error_code ignored;
      s->lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
    });
  }

  void shutdown() override { layer_shutdown(s_); }

  boost::asio::any_io_executor executor() const override { return s_->lowest_layer().get_executor(); }

 private:
  static constexpr size_t kSmall = 16384;

  std::vector<boost::asio::const_buffer> join_small(std::span<const boost::asio::const_buffer> buffers) {
    size_t small_total = 0;
    for (const auto& b : buffers) {
      if (b.size() < kSmall) small_total += b.size();
    }
    scratch_.clear();
    scratch_.reserve(small_total);  // no reallocation below: the views stay valid
    std::vector<boost::asio::const_buffer> out;
    bool last_in_scratch = false;
    for (const auto& b : buffers) {
      if (b.size() == 0) continue;
      if (b.size() >= kSmall) {
        out.push_back(b);
        last_in_scratch = false;
        continue;
      }
      const size_t start = scratch_.size();
      const auto* p = static_cast<const uint8_t*>(b.data());
      scratch_.insert(scratch_.end(), p, p + b.size());
      if (last_in_scratch) {
        out.back() = boost::asio::const_buffer(out.back().data(), out.back().size() + b.size());
      } else {
        out.emplace_back(scratch_.data() + start, b.size());
      }
      last_in_scratch = true;
    }
    return out;
  }

  std::shared_ptr<S> s_;
  std::vector<uint8_t> scratch_;  // used by the one write in flight
};

// Closes the watched socket when the handshakes of one connection overrun.
// Lives on the handshake's task; disarmed when it goes, so a late timer never
// touches a socket that has moved on.
class HandshakeDeadline {
 public:
  explicit HandshakeDeadline(boost::asio::any_io_executor ex);
  ~HandshakeDeadline() { disarm(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  // Starts the clock (handshake_timeout()) on `socket`, which must stay put
  // until disarm.
  void watch(TcpLowest& socket);
  void disarm();
  // Closes the socket now (the listener is going away).
  void expire();
  bool expired() const { return state_->expired; }

 private:
  struct State {
    TcpLowest* socket = nullptr;
    bool expired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  boost::asio::steady_timer timer_;
};

// The per-connection handshakes of a listener: they own the socket and give
// back a connection, or null after logging why the peer was dropped.
using Handshake = std::function<Task<std::unique_ptr<Comm>>(boost::asio::ip::tcp::socket, HandshakeDeadline&)>;

// A listener that takes TCP connections in the background (from its first
// `accept` on, on that caller's loop) and runs each one's handshakes on a task
// of its own under a HandshakeDeadline. `accept` hands out connections in the
// order their handshakes finish; it fails only when the TCP accept does. Must
// be dropped on its loop; dropping it closes the socket and every connection
// still in its handshakes.
std::unique_ptr<Listener> make_handshake_listener(boost::asio::ip::tcp::acceptor acceptor, std::string address,
                                                  Handshake handshake, std::string name);

}  // namespace lorvik::comm
