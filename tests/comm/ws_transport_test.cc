// The WebSocket transport on 127.0.0.1: served paths and the 404 for others,
// requests that are not upgrades, dial targets and the request they send,
// "wss://" through a TLS-terminating proxy, the inner mutual-TLS layer, and
// a stalled handshake that must not hold up other clients.
#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "comm/transport_select.h"
#include "comm/ws.h"
#include "tls_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kWsLog = "lorvik_comm::ws";

// Throws instead of using ASSERT, which works only in functions returning void; gtest reports the
// exception as a failure of the running test. `listen` below does the same.
TransportPtr transport(const std::string& address, const TransportTlsOptions& options = {}) {
  auto t = build_transport(address, options);
  if (!t.ok()) throw std::runtime_error(t.error().message);
  return std::move(t).value();
}

// Sends `request` on a fresh connection and returns everything the server
// wrote before it closed.
std::string raw_exchange(runtime::EventLoop& loop, const tcp::endpoint& to, const std::string& request) {
  // Endpoint and request are taken by value, so the coroutine frame owns them across its
  // suspensions. The lambda captures nothing for the same reason.
  auto exchange = [](tcp::endpoint ep, std::string req) -> Task<std::string> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(ep, asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    std::string out;
    char buf[4096];
    for (;;) {
      // With use_tuple a failed read is a value, not an exception, so the end of the stream simply
      // leaves the loop. The bytes are appended before the error is looked at, so none that arrive
      // with it are lost. An empty result therefore means that the server closed without writing
      // anything.
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      out.append(buf, n);
      if (ec) break;
    }
    co_return out;
  };
  return run(loop, exchange(to, request));
}

// `target` goes into the request line as it stands, so a test can send characters that a
// well-behaved client would have escaped.
std::string upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: h:1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

class WsTransportTest : public ::testing::Test {
 protected:
  runtime::EventLoop loop;

  // Tests pass port 0 and read the port the system chose from the listener's address afterwards,
  // so they do not compete for fixed ports.
  std::unique_ptr<Listener> listen(const Transport& t, const std::string& address) {
    auto l = run(loop, t.listen(address));
    if (!l.ok()) throw std::runtime_error(l.error().to_string());
    return std::move(l).value();
  }
  // Dials `address` and expects `listener` to hand out the other end.
  void expect_connects(Listener& listener, const Transport& client, const std::string& address) {
    auto d = dial(loop, listener, client, address);
    ASSERT_TRUE(d.client.ok()) << d.client.error().to_string();
    // The client's connect can finish before the listener has handed out its end, so the loop must
    // go on running until the accept is done.
    run_until(loop, [&] { return d.accepted.done(); });
    ASSERT_TRUE(d.accepted.value().ok());
    expect_round_trip(loop, **d.client, *d.accepted.value().value());
  }
  std::string port_of(const Listener& l) { return std::to_string(endpoint_of(l.address()).port()); }
};

TEST_F(WsTransportTest, ServesTheTransportsPath) {
  // Only the path of the transport's own address matters here: host h and port 9000 do not appear
  // in the new address, which is loopback with port 0.
  auto server = transport("ws://h:9000/cluster");
  EXPECT_EQ(server->new_address(), "ws://127.0.0.1:0/cluster");
  // The listen address's own path is not what is served.
  auto listener = listen(*server, "ws://127.0.0.1:0/other");
  const std::string address(listener->address());
  EXPECT_EQ(address, "ws://127.0.0.1:" + port_of(*listener) + "/cluster");
  // A query after the served path does not matter.
  expect_connects(*listener, *transport("ws://x/"), address + "?k=v");

  // A listen address without a path still reports "/", the path served by the transport, and the
  // wildcard host is reported as it was given.
  auto wildcard = listen(*transport("ws://h/"), "ws://0.0.0.0:0");
  EXPECT_EQ(std::string(wildcard->address()), "ws://0.0.0.0:" + port_of(*wildcard) + "/");
}

// A transport made for an address with a query serves its path: clients
// dialling the address the listener reports are accepted.
TEST_F(WsTransportTest, ServedPathWithQueryAcceptsItsOwnAddress) {
  // The query survives in new_address, and "wss" becomes "ws" because a listener takes plain
  // connections only. Were the query counted as part of the served path, the path of an incoming
  // request, "/p", would not match.
  auto server = transport("wss://h/p?a=1");
  EXPECT_EQ(server->new_address(), "ws://127.0.0.1:0/p?a=1");
  auto listener = listen(*server, server->new_address());
  expect_connects(*listener, *transport("ws://x/"), std::string(listener->address()));
}

// Each case fails for one reason: a scheme the listener does not take, a port that is not a
// number, and TLS options that name a CA but no certificate and key of the server's own.
TEST_F(WsTransportTest, ListenRefusals) {
  TempDir dir;
  Identity id = make_identity(dir, "n", {std::string(kInnerMtlsSni)});
  struct Case {
    TransportPtr transport;
    const char* address;
    std::string error;
  };
  const Case cases[] = {
      {transport("ws://h/"), "wss://127.0.0.1:0/",
       "io error: wss:// listener not supported \u2014 TLS termination belongs at the proxy"},
      {transport("ws://h/"), "ws://127.0.0.1:x/", "io error: invalid port \"x\": invalid digit found in string"},
      {transport("ws://h/", tls_files("", "", id.cert)), "ws://127.0.0.1:0/",
       "io error: WS listener with inner mTLS requires server cert+key in TlsConfig"},
  };
  for (const Case& c : cases) {
    auto l = run(loop, c.transport->listen(c.address));
    ASSERT_FALSE(l.ok()) << c.address;
    EXPECT_EQ(l.error().to_string(), c.error);
  }
}

TEST_F(WsTransportTest, OtherPathsGetA404AndAcceptGoesOn) {
  LogRecorder logs;
  auto listener = listen(*transport("ws://h/cluster"), "ws://127.0.0.1:0");
  // One accept stays pending through both refused requests below, so the test can tell a refused
  // handshake from one that ends the accept.
  auto accepted = start(loop, listener->accept());
  const tcp::endpoint ep = endpoint_of(listener->address());

  // The requested path comes back bounded and escaped, as plain text.
  const std::string reply = raw_exchange(loop, ep, upgrade_request("/other<b>%" + std::string(5000, 'a')));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
  EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << reply;
  const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  // The limit applies to the raw path, before escaping. "/other<b>%" is 10 characters, so 190 of
  // the 5000 'a's fit within 200; the three escapes then make the shown text longer than the
  // limit.
  EXPECT_EQ(body, "path /other%3Cb%3E%25" + std::string(200 - 10, 'a') + "... not served");

  auto refused = run(loop, transport("ws://x/")->connect("ws://127.0.0.1:" + port_of(*listener) + "/other"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().to_string().starts_with("io error: all ws dial attempts failed: ws handshake via "
                                                      "127.0.0.1: "))
      << refused.error().to_string();
  EXPECT_TRUE(logs.contains_prefix(LogLevel::Debug, kWsLog, "ws handshake rejected: path /other not served"));

  // Checked before the good client dials: the two refusals must not have completed the accept,
  // neither with a connection nor with an error.
  EXPECT_FALSE(accepted.done());
  auto client = run(loop, transport("ws://x/")->connect(std::string(listener->address())));
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  run_until(loop, [&] { return accepted.done(); });
  ASSERT_TRUE(accepted.value().ok());
}

TEST_F(WsTransportTest, PlainHttpRequestGetsNoAnswer) {
  LogRecorder logs;
  auto listener = listen(*transport("ws://h/"), "ws://127.0.0.1:0");
  auto accepted = start(loop, listener->accept());
  // The empty string is the whole check: raw_exchange returns only once the connection has ended,
  // so the server closed it without sending any HTTP response.
  EXPECT_EQ(raw_exchange(loop, endpoint_of(listener->address()), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  EXPECT_TRUE(logs.contains_prefix(LogLevel::Debug, kWsLog, "ws handshake rejected: not a WebSocket upgrade request"));
  auto client = run(loop, transport("ws://x/")->connect(std::string(listener->address())));
  ASSERT_TRUE(client.ok());
  run_until(loop, [&] { return accepted.done(); });
}

// A hand-driven server that records the upgrade request it receives.
TEST_F(WsTransportTest, DialTargetsInOrderWithTheAddressesHostInTheRequest) {
  tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  // The acceptor is passed by reference and must outlive the coroutine, as the local above does.
  // The lambda itself is a temporary, which is harmless because it has no captures for the
  // coroutine to reach back to.
  auto serving = start(loop, [](tcp::acceptor& a) -> Task<http::request<http::empty_body>> {
    websocket::stream<tcp::socket> ws(co_await a.async_accept(asio::use_awaitable));
    boost::beast::flat_buffer buf;
    http::request<http::empty_body> req;
    // The request is read by hand so that it can be returned for inspection. It is then passed to
    // async_accept, which would otherwise wait for a request that has already been taken off the
    // wire.
    co_await http::async_read(ws.next_layer(), buf, req, asio::use_awaitable);
    co_await ws.async_accept(req, asio::use_awaitable);
    co_return req;
  }(acceptor));
  // 127.0.0.3 refuses (nothing listens there), then 127.0.0.1 answers.
  auto c = run(loop, transport("ws://x/")->connect("ws://svc.invalid:" + port +
                                                   "/p?x=1&__lorvik_dial_host=127.0.0.3,127.0.0.1"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  run_until(loop, [&] { return serving.done(); });
  const auto& req = serving.value();
  // The dial key and its hosts are used for connecting only; the server sees the rest of the
  // query, and the Host field keeps the address's own name and port.
  EXPECT_EQ(req.target(), "/p?x=1");
  std::vector<std::string> fields;
  for (const auto& f : req) fields.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  // Beast iterates fields in the order they arrived, so the indexes below check the order as well
  // as the content, and the count shows that no further field is sent.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "Host: svc.invalid:" + port);
  EXPECT_EQ(fields[1], "Connection: Upgrade");
  EXPECT_EQ(fields[2], "Upgrade: websocket");
  EXPECT_EQ(fields[3], "Sec-WebSocket-Version: 13");
  EXPECT_TRUE(fields[4].starts_with("Sec-WebSocket-Key: ")) << fields[4];
  // A WebSocket key is 16 random bytes in base64, which takes 24 characters: 16 bytes fill six
  // groups of four with padding.
  EXPECT_EQ(fields[4].size(), std::string("Sec-WebSocket-Key: ").size() + 24);
}

TEST_F(WsTransportTest, ConnectFailures) {
  auto listener = listen(*transport("ws://h/"), "ws://127.0.0.1:0");
  const std::string live = port_of(*listener);
  std::string closed;
  {
    // The inner listener exists only to obtain a port number. It is destroyed at the end of the
    // block, and the first case counts on that port then refusing connections.
    auto l = listen(*transport("ws://h/"), "ws://127.0.0.1:0");
    closed = port_of(*l);
  }
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      // Only the last attempt's error is kept.
      {"ws://svc:" + closed + "/p?__lorvik_dial_host=no-such-host.invalid,127.0.0.1",
       "io error: all ws dial attempts failed: TCP connect to 127.0.0.1:" + closed +
           ": Connection refused (os error 111)"},
      {"ws://no-such-host.invalid:" + closed + "/",
       "io error: all ws dial attempts failed: TCP connect to no-such-host.invalid:" + closed +
           ": could not resolve to any address"},
      // A bad address fails alone, before any connection.
      {"ws://h:x/", "io error: invalid port \"x\": invalid digit found in string"},
      // A request that cannot be built ends the connect once a connection stands,
      // whatever targets remain.
      {"ws://127.0.0.1:" + live + "/a b?__lorvik_dial_host=127.0.0.1,127.0.0.2",
       "io error: build ws request: invalid uri character \" \""},
  };
  for (const Case& c : cases) {
    auto r = run(loop, transport("ws://x/")->connect(c.address));
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().to_string(), c.error) << c.address;
  }
}

class WssTest : public WsTransportTest {
 protected:
  TempDir dir;
  const Identity& trusted = public_ca();
  // Members are initialised after the base class, so `loop` already exists when `listen` runs
  // here.
  std::unique_ptr<Listener> backend = listen(*transport("ws://h/"), "ws://127.0.0.1:0");
};

TEST_F(WssTest, ThroughATlsTerminatingProxy) {
  TlsProxy proxy(loop, trusted, endpoint_of(backend->address()));
  const std::string port = std::to_string(proxy.port());
  // The client gets no TLS options, so its trust in the proxy's certificate does not come from
  // TransportTlsOptions. The backend speaks plain ws; the proxy ends the TLS layer in between.
  auto client = transport("wss://x/");
  // By name, and by address (the certificate carries both).
  expect_connects(*backend, *client, "wss://localhost:" + port + "/");
  expect_connects(*backend, *client, "wss://127.0.0.1:" + port + "/");
  // A bracketed host is no server name, even when a dial target reaches it.
  auto bracketed = run(loop, client->connect("wss://[::1]:" + port + "/?__lorvik_dial_host=127.0.0.1"));
  // The error lacks the "all ws dial attempts failed" prefix: an unusable server name ends the
  // connect and is not recorded as one failed attempt.
  EXPECT_EQ(bracketed.error().to_string(), "io error: invalid server name \"[::1]\": invalid dns name");
}

TEST_F(WssTest, UntrustedProxyCertificateIsRefused) {
  // The certificate names "localhost" correctly, so the only thing left to refuse is its unknown
  // issuer.
  Identity stranger = make_identity(dir, "stranger", {"localhost"});
  TlsProxy proxy(loop, stranger, endpoint_of(backend->address()));
  auto r = run(loop, transport("wss://x/")->connect("wss://localhost:" + std::to_string(proxy.port()) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with(
      "io error: all ws dial attempts failed: TLS handshake via localhost: certificate verify failed"))
      << r.error().to_string();
}

class InnerTlsTest : public WsTransportTest {
 protected:
  TempDir dir;
  Identity node = make_identity(dir, "node", {std::string(kInnerMtlsSni)});
  // The node's certificate serves both as its identity and as the CA, so two transports with these
  // options accept each other.
  TransportTlsOptions mutual = tls_files(node.cert, node.key, node.cert);
};

TEST_F(InnerTlsTest, MutualTlsInsideTheWebSocket) {
  auto listener = listen(*transport("ws://h/", mutual), "ws://127.0.0.1:0");
  expect_connects(*listener, *transport("ws://x/", mutual), std::string(listener->address()));
}

TEST_F(InnerTlsTest, ServerCertificateWithoutTheInnerNameIsRefused) {
  Identity by_ip = make_identity(dir, "ip", {"127.0.0.1"});
  auto listener =
      listen(*transport("ws://h/", tls_files(by_ip.cert, by_ip.key, node.cert)), "ws://127.0.0.1:0");
  auto accepted = start(loop, listener->accept());
  auto r = run(loop, transport("ws://x/", tls_files(node.cert, node.key, by_ip.cert))
                         ->connect(std::string(listener->address())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "io error: all ws dial attempts failed: inner mTLS handshake via 127.0.0.1: certificate verify failed: "
            "hostname mismatch");
}

TEST_F(InnerTlsTest, ClientWithoutCertificateIsDroppedAndAcceptGoesOn) {
  LogRecorder logs;
  auto listener = listen(*transport("ws://h/", mutual), "ws://127.0.0.1:0");
  auto accepted = start(loop, listener->accept());
  auto anonymous = run(loop, transport("ws://x/", tls_files("", "", node.cert))->connect(std::string(listener->address())));
  if (anonymous.ok()) {
    // TLS 1.3: the client finished its side; the refusal ends the connection.
    EXPECT_FALSE(run(loop, (*anonymous)->recv()).ok());
  }
  // The warning marks the moment the server has refused the client. Checking the pending accept
  // earlier would pass even if the refusal were about to end it.
  run_until(loop, [&] { return logs.contains_prefix(LogLevel::Warn, kWsLog, "inner mTLS handshake rejected: "); });
  EXPECT_FALSE(accepted.done());
  auto good = run(loop, transport("ws://x/", mutual)->connect(std::string(listener->address())));
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  run_until(loop, [&] { return accepted.done(); });
  ASSERT_TRUE(accepted.value().ok());
  expect_round_trip(loop, **good, *accepted.value().value());
}

TEST_F(WsTransportTest, StalledHandshakeBlocksNobody) {
  set_handshake_timeout(std::chrono::milliseconds(300));
  struct Restore {
    // Runs on every way out, including the early return of a failed ASSERT, so the short timeout
    // does not leak into later tests.
    ~Restore() { set_handshake_timeout(std::chrono::seconds(10)); }
  } restore;
  auto listener = listen(*transport("ws://h/"), "ws://127.0.0.1:0");
  auto accepted = start(loop, listener->accept());
  // The silent peer connects before the real client, so a listener that finished handshakes one
  // after another would be stuck on it when the client dials.
  tcp::socket silent = silent_peer(loop, listener->address());
  settle(loop);
  auto client = run(loop, transport("ws://x/")->connect(std::string(listener->address())));
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  run_until(loop, [&] { return accepted.done(); });
  ASSERT_TRUE(accepted.value().ok());
  // After the timeout the server drops the silent connection; the peer sees an orderly end of
  // stream, not a reset.
  EXPECT_EQ(wait_closed(loop, silent), asio::error::eof);
}

}  // namespace
}  // namespace lorvik::comm
