// The WebSocket byte stream: an established Beast WebSocket connection seen
// as an Asio byte stream, so the framed protocol (or the inner TLS layer)
// runs over it unchanged. Every write becomes one binary message; reads hand
// out the bytes of binary messages in order, never two messages' bytes in one
// read. Includes Beast; internal to the comm library.
//
// One read and one write may be in flight at once (Beast's rule); ping
// answers and the close reply are Beast's, sent with the next read.
#pragma once

#include <algorithm>
#include <string>
#include <system_error>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "comm/layered_stream_internal.h"
#include "comm/ws.h"
#include "runtime/event_loop.h"
#include "core/util/text.h"

namespace lorvik::comm {

// The byte stream's own read errors.
enum class WsStreamErrc {
  text_frame = 1,  // "ws text frame on binary-only transport"
  closed = 2,      // "ws closed", or with the peer's code and reason (see close_text)
};
const boost::system::error_category& ws_stream_category();
inline error_code make_ws_error(WsStreamErrc e) { return error_code(static_cast<int>(e), ws_stream_category()); }

// Limits and options every WebSocket connection of the system uses: 64 MiB
// per message, single-frame binary messages, a 128 KiB buffer for masking,
// and no product headers (User-Agent, Server).
template <class Next>
void configure_ws(boost::beast::websocket::stream<Next>& ws);

template <class Next>
class WsConn {
 public:
  using WsStream = boost::beast::websocket::stream<Next>;
  using executor_type = typename WsStream::executor_type;
  using lowest_layer_type = TcpLowest;

  // `args` build the inner stream (a TCP socket, or TLS over one).
  template <class... Args>
  explicit WsConn(Args&&... args) : ws_(std::forward<Args>(args)...) {
    configure_ws(ws_);
  }
  WsConn(WsConn&&) noexcept = default;

  WsStream& ws() { return ws_; }
  executor_type get_executor() { return ws_.get_executor(); }
  lowest_layer_type& lowest_layer() { return boost::beast::get_lowest_layer(ws_); }
  // "ws closed: code=N reason=R" after a close frame that carried a code.
  const std::string& close_text() const { return close_text_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, size_t)>(
        ReadOp{this, boost::asio::buffer_sequence_begin(buffers) == boost::asio::buffer_sequence_end(buffers)
                         ? boost::asio::mutable_buffer()
                         : *boost::asio::buffer_sequence_begin(buffers)},
        token, ws_);
  }

  // Sends at most ws_write_chunk() bytes of `buffers` as one binary message.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const size_t n = std::min(boost::asio::buffer_size(buffers), ws_write_chunk());
    return boost::asio::async_compose<Token, void(error_code, size_t)>(
        WriteOp<boost::beast::buffers_prefix_view<ConstBuffers>>{this, boost::beast::buffers_prefix(n, buffers), n},
        token, ws_);
  }

 private:
  struct ReadOp {
    WsConn* self_;
    boost::asio::mutable_buffer dst;
    enum class Phase : uint8_t { start, reading, finishing } phase = Phase::start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      WsConn& c = *self_;
      switch (phase) {
        case Phase::start:
          if (c.ended_) return finish_later(self, boost::asio::error::eof);
          if (dst.size() == 0) return finish_later(self, error_code());
          phase = Phase::reading;
          return c.ws_.async_read_some(dst, std::move(self));
        case Phase::finishing:
          return self.complete(ec, 0);
        case Phase::reading:
          break;
      }
      if (ec == boost::beast::websocket::error::closed) {
        // Reported once; every later read sees the end of the stream.
        c.ended_ = true;
        const auto& reason = c.ws_.reason();
        c.close_text_ = reason.code == boost::beast::websocket::close_code::none
                            ? std::string()
                            : str_cat("ws closed: code=", reason.code, " reason=", std::string_view(reason.reason.data(), reason.reason.size()));
        return self.complete(make_ws_error(WsStreamErrc::closed), 0);
      }
      if (ec) {
        c.ended_ = true;
        return self.complete(ec, 0);
      }
      if (c.ws_.got_text()) return self.complete(make_ws_error(WsStreamErrc::text_frame), 0);
      // An empty message (or the empty end of one) carries nothing: read on.
      if (n == 0) return c.ws_.async_read_some(dst, std::move(self));
      self.complete(error_code(), n);
    }

    // Completes from the loop, never inside the initiating call.
    template <class Self>
    void finish_later(Self& self, error_code ec) {
      phase = Phase::finishing;
      auto ex = self.get_io_executor();
      boost::asio::post(ex, boost::asio::append(std::move(self), ec, size_t{0}));
    }
  };

  template <class Buffers>
  struct WriteOp {
    WsConn* self_;
    Buffers buffers;
    size_t n;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t /*written*/ = 0) {
      if (!started) {
        started = true;
        if (n == 0) {
          auto ex = self.get_io_executor();
          return boost::asio::post(ex, boost::asio::append(std::move(self), error_code(), size_t{0}));
        }
        return self_->ws_.async_write(buffers, std::move(self));
      }
      self.complete(ec, ec ? 0 : n);
    }
  };

  WsStream ws_;
  bool ended_ = false;
  std::string close_text_;
};

// Sends the WebSocket close frame (no code, no reason) and waits up to a
// second for the peer's, then closes the socket; `owner` keeps `conn` alive.
template <class Owner, class Next>
Task<void> close_gracefully(std::shared_ptr<Owner> owner, WsConn<Next>& conn) {
  boost::asio::steady_timer limit(conn.get_executor(), std::chrono::seconds(1));
  limit.async_wait([owner, &conn](error_code ec) {
    error_code ignored;
    if (!ec) conn.lowest_layer().close(ignored);
  });
  (void)co_await conn.ws().async_close(boost::beast::websocket::close_reason(),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  limit.cancel();
  error_code ignored;
  conn.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  conn.lowest_layer().close(ignored);
}

template <class Next>
void layer_shutdown(const std::shared_ptr<WsConn<Next>>& conn) {
  runtime::spawn_detached(conn->get_executor(), close_gracefully(conn, *conn), "ws close");
}

// With the inner TLS layer, the WebSocket under it closes the same way.
template <class Next>
void layer_shutdown(const std::shared_ptr<boost::asio::ssl::stream<WsConn<Next>>>& tls) {
  runtime::spawn_detached(tls->get_executor(), close_gracefully(tls, tls->next_layer()), "ws close");
}

template <class Next>
std::string layer_error_text(const WsConn<Next>& conn, const error_code& ec) {
  if (ec == make_ws_error(WsStreamErrc::closed) && !conn.close_text().empty()) return conn.close_text();
  return stream_error_text(ec);
}

template <class Next>
std::string layer_error_text(const boost::asio::ssl::stream<WsConn<Next>>& tls, const error_code& ec) {
  return layer_error_text(tls.next_layer(), ec);
}

// Beast keeps one decorator for both directions.
struct WsDecorator {
  // The upgrade request's fields in the order peers of this system send them.
  void operator()(boost::beast::websocket::request_type& req) const {
    namespace http = boost::beast::http;
    const std::string key(req[http::field::sec_websocket_key]);
    const std::string host(req[http::field::host]);
    req.clear();
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
  }
  void operator()(boost::beast::websocket::response_type& res) const { res.erase(boost::beast::http::field::server); }
};

template <class Next>
void configure_ws(boost::beast::websocket::stream<Next>& ws) {
  namespace websocket = boost::beast::websocket;
  ws.read_message_max(kWsMaxMessage);
  ws.auto_fragment(false);
  ws.binary(true);
  ws.write_buffer_bytes(128 * 1024);
  ws.set_option(websocket::stream_base::decorator(WsDecorator{}));
}

}  // namespace lorvik::comm
