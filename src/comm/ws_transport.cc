// The WebSocket transport: inner TLS settings, the listener (WebSocket server
// handshake on one served path, then the optional inner TLS handshake) and
// connect (dial targets in order; outer TLS for "wss://"; inner TLS).
#include <mutex>

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "comm/tcp_internal.h"
#include "comm/tls_internal.h"
#include "comm/ws_stream_internal.h"
#include "core/logs/log.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace lorvik::comm {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kWsLog = "lorvik_comm::ws";

// Boost's category base has a protected, non-virtual destructor by design;
// categories are never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class WsStreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "lorvik.ws"; }
  std::string message(int ev) const override {
    switch (static_cast<WsStreamErrc>(ev)) {
      case WsStreamErrc::text_frame:
        return "ws text frame on binary-only transport";
      case WsStreamErrc::closed:
        return "ws closed";
    }
    return "ws error";
  }
};
#pragma GCC diagnostic pop

using TcpWs = WsConn<tcp::socket>;
using TlsWs = WsConn<ssl::stream<tcp::socket>>;

template <class S>
std::unique_ptr<Comm> wrap(std::unique_ptr<S> stream) {
  return make_stream_comm(std::make_unique<LayeredByteStream<S>>(std::move(stream)));
}

std::string beast_error_text(const error_code& ec) {
  // Beast's own texts; the OS's for socket errors.
  return ec.category() == boost::system::system_category() ? stream_error_text(ec) : ec.message();
}

// The path a request or a served path names, without its query.
std::string_view path_component(std::string_view target) { return target.substr(0, target.find('?')); }

// A requested path as the 404 body may repeat it: printable ASCII only, with
// other bytes, '%' and the characters markup gives meaning percent-encoded,
// and at most 200 bytes of it.
std::string shown_path(std::string_view path) {
  constexpr size_t kShown = 200;
  std::string out;
  for (size_t i = 0; i < path.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c > 0x20 && c < 0x7f && std::string_view("%<>&\"'").find(static_cast<char>(c)) == std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (path.size() > kShown) out += "...";
  return out;
}

void reject(std::string_view why) { LORVIK_LOG(LogLevel::Debug, kWsLog, "ws handshake rejected: ", why); }

// The listener's per-connection handshakes. The request is read by hand so
// its path can be checked before Beast answers with 101.
Task<std::unique_ptr<Comm>> server_handshake(std::shared_ptr<const std::string> path, TlsContextPtr inner,
                                             tcp::socket socket, HandshakeDeadline& deadline) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_unique<TcpWs>(std::move(socket));
  deadline.watch(conn->lowest_layer());
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_ec, read_n] = co_await http::async_read(conn->ws().next_layer(), buffer, parser, use_tuple);
  (void)read_n;
  if (read_ec) {
    reject(deadline.expired() ? std::string("handshake timed out") : beast_error_text(read_ec));
    co_return nullptr;
  }
  http::request<http::empty_body> req = parser.release();
  if (!websocket::is_upgrade(req)) {
    // Not a WebSocket client: no answer at all.
    reject("not a WebSocket upgrade request");
    co_return nullptr;
  }
  const std::string_view requested = path_component(std::string_view(req.target().data(), req.target().size()));
  if (requested != path_component(*path)) {
    http::response<http::string_body> res(http::status::not_found, req.version());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = str_cat("path ", shown_path(requested), " not served");
    res.keep_alive(false);
    res.prepare_payload();
    (void)co_await http::async_write(conn->ws().next_layer(), res, use_tuple);
    reject(str_cat("path ", shown_path(requested), " not served"));
    co_return nullptr;
  }
  auto [accept_ec] = co_await conn->ws().async_accept(req, use_tuple);
  if (accept_ec) {
    reject(deadline.expired() ? std::string("handshake timed out") : beast_error_text(accept_ec));
    co_return nullptr;
  }
  if (!inner) {
    deadline.disarm();
    co_return wrap(std::move(conn));
  }
  auto tls = std::make_unique<ssl::stream<TcpWs>>(std::move(*conn), inner->get());
  SSL_clear_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  auto [tls_ec] = co_await tls->async_handshake(ssl::stream_base::server, use_tuple);
  if (tls_ec) {
    LORVIK_LOG(LogLevel::Warn, kWsLog, "inner mTLS handshake rejected: ",
               deadline.expired() ? std::string("handshake timed out")
                                  : handshake_error_text(tls_ec, tls->native_handle()));
    co_return nullptr;
  }
  deadline.disarm();
  co_return wrap(std::move(tls));
}

// Characters a request URL may not hold (RFC 3986), nor therefore the Host value.
std::optional<std::string> bad_request_text(const WsAddress& a) {
  for (std::string_view part : {std::string_view(a.host), std::string_view(a.path)}) {
    for (char ch : part) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
        return str_cat("invalid uri character ", debug_str(std::string_view(&ch, 1)));
      }
    }
  }
  return std::nullopt;
}

// The process's one TLS client configuration for "wss://": the system's
// public trust anchors (OpenSSL's default paths), TLS 1.2 and 1.3.
struct OuterClient {
  TlsContextPtr ctx;
  std::string error;  // why there is none
};

const OuterClient& outer_client() {
  static const OuterClient built = [] {
    OuterClient out;
    try {
      ssl::context ctx(ssl::context::tls_client);
      SSL_CTX* raw = ctx.native_handle();
      if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 || SSL_CTX_set_default_verify_paths(raw) != 1) {
        out.error = openssl_error_text();
        return out;
      }
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
      out.ctx = std::make_shared<const TlsContext>(std::move(ctx));
    } catch (const boost::system::system_error& e) {
      out.error = e.code().message();
    }
    return out;
  }();
  return built;
}

// One attempt's end: either a connection or the text that replaces the last error.
struct Attempt {
  std::unique_ptr<Comm> comm;
  std::string error;
};

// The WebSocket handshake over an attempt's connection, then the inner TLS
// layer when set. `scheme` names the handshake in errors ("ws" or "wss").
template <class Next>
Task<Attempt> upgrade(std::unique_ptr<WsConn<Next>> conn, const WsAddress& a, const std::optional<InnerTls>& inner,
                      const std::string& target, std::string_view scheme) {
  // The Host field always names the address's host and port, whatever was dialled.
  const std::string host_field = str_cat(a.host, ":", a.port);
  auto [ws_ec] = co_await conn->ws().async_handshake(host_field, a.path, use_tuple);
  if (ws_ec) co_return Attempt{nullptr, str_cat(scheme, " handshake via ", target, ": ", beast_error_text(ws_ec))};
  if (!inner) co_return Attempt{wrap(std::move(conn)), {}};
  auto tls = std::make_unique<ssl::stream<WsConn<Next>>>(std::move(*conn), inner->client->get());
  SSL_clear_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  if (!expect_peer_name(tls->native_handle(), ServerName{ServerName::Kind::Dns, std::string(kInnerMtlsSni)})) {
    co_return Attempt{nullptr, str_cat("inner mTLS handshake via ", target, ": ", openssl_error_text())};
  }
  auto [ec] = co_await tls->async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) {
    co_return Attempt{nullptr, str_cat("inner mTLS handshake via ", target, ": ",
                                       handshake_error_text(ec, tls->native_handle()))};
  }
  co_return Attempt{wrap(std::move(tls)), {}};
}

}  // namespace

const boost::system::error_category& ws_stream_category() {
  static const WsStreamCategory category;
  return category;
}

CommResult<InnerTls> InnerTls::build(const TlsConfig& config) {
  auto contexts = build_tls_contexts(config, /*require_client_auth=*/true, kInnerTlsTexts);
  if (!contexts.ok()) return std::move(contexts).error();
  return InnerTls{std::move(contexts->client), std::move(contexts->server)};
}

std::string WsTransport::new_address() const { return str_cat("ws://127.0.0.1:0", path_); }

Task<CommResult<std::unique_ptr<Listener>>> WsTransport::listen(std::string_view address) const {
  auto parsed = parse_ws_address(address);
  if (!parsed.ok()) co_return std::move(parsed).error();
  if (parsed->tls) co_return CommError::io("wss:// listener not supported \u2014 TLS termination belongs at the proxy");
  // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
  auto lookup = tcp_detail::resolve(parsed->host, parsed->port);
  auto endpoints = co_await std::move(lookup);
  if (!endpoints.ok()) co_return std::move(endpoints).error();
  auto bound = co_await tcp_detail::bind_first(*endpoints);
  if (!bound.ok()) co_return std::move(bound).error();
  TlsContextPtr inner;
  if (inner_tls_) {
    // Dropping the acceptor closes the socket bound above.
    if (!inner_tls_->server) co_return CommError::io("WS listener with inner mTLS requires server cert+key in TlsConfig");
    inner = inner_tls_->server;
  }
  Handshake handshake = [path = std::make_shared<const std::string>(path_), inner](tcp::socket socket,
                                                                                  HandshakeDeadline& deadline) {
    return server_handshake(path, inner, std::move(socket), deadline);
  };
  co_return make_handshake_listener(std::move(bound->acceptor), str_cat("ws://", bound->address, path_),
                                    std::move(handshake), "ws listener");
}

Task<CommResult<std::unique_ptr<Comm>>> WsTransport::connect(std::string_view address) const {
  auto parsed = parse_ws_address(address);
  if (!parsed.ok()) co_return std::move(parsed).error();
  const WsAddress a = std::move(parsed).value();
  // Kept for the whole call: the transport may be dropped while it runs.
  const std::optional<InnerTls> inner = inner_tls_;
  const std::vector<std::string> targets = a.dial_targets.empty() ? std::vector<std::string>{a.host} : a.dial_targets;
  std::string last_error;
  for (const std::string& target : targets) {
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto lookup = tcp_detail::resolve(target, a.port);
    auto endpoints = co_await std::move(lookup);
    if (!endpoints.ok()) {
      last_error = str_cat("TCP connect to ", target, ":", a.port, ": ", endpoints.error().detail.value_or(""));
      continue;
    }
    auto socket = co_await tcp_detail::connect_first(*endpoints);
    if (!socket.ok()) {
      last_error = str_cat("TCP connect to ", target, ":", a.port, ": ", socket.error().detail.value_or(""));
      continue;
    }
    error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    // These two depend on the address alone and end the whole connect.
    if (auto bad = bad_request_text(a)) co_return CommError::io(str_cat("build ws request: ", *bad));
    if (!a.tls) {
      auto done = upgrade(std::make_unique<TcpWs>(std::move(socket).value()), a, inner, target, "ws");
      Attempt attempt = co_await std::move(done);
      if (attempt.comm) co_return std::move(attempt.comm);
      last_error = std::move(attempt.error);
      continue;
    }
    auto name = classify_server_name(a.host);
    if (!name) co_return invalid_server_name(a.host);
    const OuterClient& outer = outer_client();
    if (!outer.ctx) {
      last_error = str_cat("TLS handshake via ", target, ": ", outer.error);
      continue;
    }
    auto conn = std::make_unique<TlsWs>(std::move(socket).value(), outer.ctx->get());
    auto& tls = conn->ws().next_layer();
    SSL_clear_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (!expect_peer_name(tls.native_handle(), *name)) {
      last_error = str_cat("TLS handshake via ", target, ": ", openssl_error_text());
      continue;
    }
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) {
      last_error = str_cat("TLS handshake via ", target, ": ", handshake_error_text(tls_ec, tls.native_handle()));
      continue;
    }
    auto done = upgrade(std::move(conn), a, inner, target, "wss");
    Attempt attempt = co_await std::move(done);
    if (attempt.comm) co_return std::move(attempt.comm);
    last_error = std::move(attempt.error);
  }
  co_return CommError::io(str_cat("all ws dial attempts failed: ", last_error));
}

}  // namespace lorvik::comm
