// The TLS transport on 127.0.0.1: the handshake matrix (who is accepted and
// who refused, and with which text), the errors of building, listening and
// dialling, and a stalled handshake that must not hold up other clients.
#include <gtest/gtest.h>

#include "tls_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;
using boost::asio::ip::tcp;

constexpr std::string_view kTlsLog = "lorvik_comm::tls";

// Identities shared by the matrix, made once.
struct Material {
  TempDir dir;
  Identity ip = make_identity(dir, "ip", {"127.0.0.1"});                // the server, by address
  Identity dns = make_identity(dir, "dns", {"node-1"});                  // the server, by name only
  Identity expired = make_identity(dir, "expired", {"127.0.0.1"}, "20000101000000Z", "20010101000000Z");
  Identity client = make_identity(dir, "client", {"client-1"});          // a client the server trusts
  Identity stranger = make_identity(dir, "stranger", {"127.0.0.1"});     // trusted by nobody

  const Identity& get(std::string_view name) const {
    if (name == "ip") return ip;
    if (name == "dns") return dns;
    if (name == "expired") return expired;
    if (name == "client") return client;
    return stranger;
  }
};

Material& material() {
  static Material m;
  return m;
}

struct HandshakeCase {
  const char* name;
  const char* server;         // identity the server presents
  bool server_demands_cert;   // server given a CA file (the client identity)
  const char* client;         // identity the client presents; "" for none
  const char* client_trusts;  // identity in the client's CA file
  const char* server_name;    // override; "" for none
  bool accepted;
  // For a refusal: the client's error begins so; "" when TLS 1.3 may let the
  // client finish first (the refusal then ends its connection).
  const char* client_error;
};

const HandshakeCase kHandshakes[] = {
    {"mutual_tls_accepted", "ip", true, "client", "ip", "", true, ""},
    {"server_auth_only_needs_no_client_cert", "ip", false, "", "ip", "", true, ""},
    {"ip_san_matches_dialled_ip", "ip", false, "client", "ip", "", true, ""},
    {"no_client_certificate_refused", "ip", true, "", "ip", "", false, ""},
    {"untrusted_client_certificate_refused", "ip", true, "stranger", "ip", "", false, ""},
    {"wrong_ca_refused", "ip", false, "", "stranger", "", false, "io error: TLS handshake: certificate verify failed"},
    {"host_name_mismatch_refused", "dns", false, "", "dns", "", false,
     "io error: TLS handshake: certificate verify failed: IP address mismatch"},
    {"server_name_override_accepted", "dns", true, "client", "dns", "node-1", true, ""},
    {"override_naming_another_host_refused", "dns", false, "", "dns", "node-2", false,
     "io error: TLS handshake: certificate verify failed: hostname mismatch"},
    {"expired_certificate_refused", "expired", false, "", "expired", "", false,
     "io error: TLS handshake: certificate verify failed: certificate has expired"},
};

class HandshakeMatrix : public ::testing::TestWithParam<HandshakeCase> {
 protected:
  runtime::EventLoop loop;
};

TEST_P(HandshakeMatrix, Case) {
  const HandshakeCase& c = GetParam();
  const Material& m = material();
  LogRecorder logs;
  TlsConfig server_config = load_config(m.get(c.server).cert, m.get(c.server).key,
                                        c.server_demands_cert ? m.client.cert : "");
  server_config.require_client_auth = c.server_demands_cert;
  auto server = TlsTransport::create(std::move(server_config));
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  const std::string client_cert = *c.client ? m.get(c.client).cert : "";
  const std::string client_key = *c.client ? m.get(c.client).key : "";
  TlsConfig client_config = load_config(client_cert, client_key, m.get(c.client_trusts).cert);
  if (*c.server_name) client_config.server_name = c.server_name;
  auto client = TlsTransport::create(std::move(client_config));
  ASSERT_TRUE(client.ok()) << client.error().to_string();

  auto listener = std::move(run(loop, (*server)->listen("tls://127.0.0.1:0"))).value();
  auto d = dial(loop, *listener, **client, std::string(listener->address()));
  if (c.accepted) {
    ASSERT_TRUE(d.client.ok()) << d.client.error().to_string();
    run_until(loop, [&] { return d.accepted.done(); });
    ASSERT_TRUE(d.accepted.value().ok());
    expect_round_trip(loop, **d.client, *d.accepted.value().value());
    return;
  }
  if (*c.client_error) {
    ASSERT_FALSE(d.client.ok());
    EXPECT_TRUE(d.client.error().to_string().starts_with(c.client_error)) << d.client.error().to_string();
  } else if (d.client.ok()) {
    // TLS 1.3: the client finished its side; the server's refusal ends the connection.
    auto got = run(loop, (*d.client)->recv());
    EXPECT_FALSE(got.ok());
  }
  // The server dropped the connection and logged why; accept still waits.
  run_until(loop, [&] { return logs.contains_prefix(LogLevel::Debug, kTlsLog, "TLS accept: "); });
  EXPECT_FALSE(d.accepted.done());
}

INSTANTIATE_TEST_SUITE_P(Tls, HandshakeMatrix, ::testing::ValuesIn(kHandshakes),
                         [](const auto& p) { return std::string(p.param.name); });

class TlsTransportTest : public ::testing::Test {
 protected:
  runtime::EventLoop loop;
  const Material& m = material();

  std::shared_ptr<TlsTransport> transport(const std::string& cert, const std::string& key, const std::string& ca,
                                          bool demand = false) {
    TlsConfig config = load_config(cert, key, ca);
    config.require_client_auth = demand;
    auto t = TlsTransport::create(std::move(config));
    if (!t.ok()) throw std::runtime_error(t.error().to_string());
    return std::move(t).value();
  }
};

TEST_F(TlsTransportTest, CreateErrors) {
  struct Case {
    const char* name;
    std::string cert, key, ca;
    bool demand;
    std::string error;
  };
  const Case cases[] = {
      {"cert_without_key", m.ip.cert, "", "", false, "io error: TlsConfig.cert and .key must be set together"},
      {"key_without_cert", "", m.ip.key, "", false, "io error: TlsConfig.cert and .key must be set together"},
      {"demand_without_anchors", m.ip.cert, m.ip.key, "", true,
       "io error: client verifier: no root trust anchors were provided"},
      {"key_not_matching_cert", m.ip.cert, m.dns.key, "", false, "io error: server config: "},
  };
  for (const Case& c : cases) {
    TlsConfig config = load_config(c.cert, c.key, c.ca);
    config.require_client_auth = c.demand;
    auto t = TlsTransport::create(std::move(config));
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_TRUE(t.error().to_string().starts_with(c.error)) << c.name << ": " << t.error().to_string();
  }
  // A CA file holding no certificate leaves the anchors empty, as no CA file does.
  TlsConfig empty_ca = load_config(m.ip.cert, m.ip.key, material().dir.write("empty-ca.pem", "no pem here\n"));
  empty_ca.require_client_auth = true;
  EXPECT_EQ(TlsTransport::create(std::move(empty_ca)).error().to_string(),
            "io error: client verifier: no root trust anchors were provided");
}

TEST_F(TlsTransportTest, AddressesAndDialErrors) {
  auto server = transport(m.ip.cert, m.ip.key, "");
  EXPECT_EQ(server->new_address(), "tls://127.0.0.1:0");
  auto listener = std::move(run(loop, server->listen(server->new_address()))).value();
  const std::string address(listener->address());
  ASSERT_TRUE(address.starts_with("tls://127.0.0.1:")) << address;
  EXPECT_NE(address, "tls://127.0.0.1:0");

  auto client_only = transport("", "", m.ip.cert);
  EXPECT_FALSE(client_only->can_listen());
  auto refused = run(loop, client_only->listen("tls://127.0.0.1:0"));
  EXPECT_EQ(refused.error().to_string(), "io error: TlsTransport is client-only (no cert/key)");

  // The prefix is optional when dialling.
  auto accepted = start(loop, listener->accept());
  auto plain = run(loop, client_only->connect(address.substr(6)));
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();

  struct Case {
    const char* address;
    std::string error;
  };
  const Case cases[] = {
      {"tls://node-1", "io error: address missing port: node-1"},
      // No name to verify: refused before any connection is attempted.
      {"tls://[::1]:1", "io error: invalid server name \"[::1]\": invalid dns name"},
      {"tls://bad name:1", "io error: invalid server name \"bad name\": invalid dns name"},
      {"tls://no-such-host.invalid:1", "io error: could not resolve to any address"},
  };
  for (const Case& c : cases) {
    auto r = run(loop, client_only->connect(c.address));
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().to_string(), c.error) << c.address;
  }

  // Nothing listens at a closed port: the system's refusal.
  std::string gone;
  {
    auto l = std::move(run(loop, server->listen("127.0.0.1:0"))).value();
    gone = l->address();
  }
  auto r = run(loop, client_only->connect(gone));
  EXPECT_TRUE(r.error().to_string().starts_with("io error: Connection refused")) << r.error().to_string();
}

TEST_F(TlsTransportTest, WithoutCaFileEveryServerIsUntrusted) {
  auto server = transport(m.ip.cert, m.ip.key, "");
  auto bare_client = transport(m.client.cert, m.client.key, "");
  auto listener = std::move(run(loop, server->listen("tls://127.0.0.1:0"))).value();
  auto d = dial(loop, *listener, *bare_client, std::string(listener->address()));
  ASSERT_FALSE(d.client.ok());
  EXPECT_TRUE(d.client.error().to_string().starts_with("io error: TLS handshake: ")) << d.client.error().to_string();
}

// One peer opens a TCP connection and says nothing. The next client is still
// accepted at once, and the silent one is dropped when its time is up.
TEST_F(TlsTransportTest, StalledHandshakeBlocksNobody) {
  set_handshake_timeout(std::chrono::milliseconds(300));
  struct Restore {
    ~Restore() { set_handshake_timeout(std::chrono::seconds(10)); }
  } restore;
  LogRecorder logs;
  auto server = transport(m.ip.cert, m.ip.key, m.client.cert, true);
  auto client = transport(m.client.cert, m.client.key, m.ip.cert);
  auto listener = std::move(run(loop, server->listen("tls://127.0.0.1:0"))).value();
  auto accepted = start(loop, listener->accept());

  tcp::socket silent = silent_peer(loop, listener->address());
  settle(loop);

  auto dialled = run(loop, client->connect(listener->address()));
  ASSERT_TRUE(dialled.ok()) << dialled.error().to_string();
  run_until(loop, [&] { return accepted.done(); });
  ASSERT_TRUE(accepted.value().ok());
  expect_round_trip(loop, **dialled, *accepted.value().value());

  // The silent peer sees its connection closed.
  EXPECT_EQ(wait_closed(loop, silent), boost::asio::error::eof);
  EXPECT_TRUE(logs.contains_prefix(LogLevel::Debug, kTlsLog, "TLS accept: handshake not finished within 300ms"));
}

// Dropping the listener closes connections still in their handshakes.
TEST_F(TlsTransportTest, DroppingTheListenerEndsPendingHandshakes) {
  auto server = transport(m.ip.cert, m.ip.key, "");
  auto listener = std::move(run(loop, server->listen("tls://127.0.0.1:0"))).value();
  auto accepted = start(loop, listener->accept());
  tcp::socket silent = silent_peer(loop, listener->address());
  settle(loop);
  listener.reset();
  const error_code closed = wait_closed(loop, silent);
  EXPECT_TRUE(closed == boost::asio::error::eof || closed == boost::asio::error::connection_reset) << closed.message();
}

// Both ends send frames of sizes on either side of a TLS record (16 KiB),
// of the first sealing step and of the read buffer, and large ones sealed on
// the transfer pool in several steps, all at once in both directions: every
// frame arrives whole and in order, and a peer that goes ends the other's
// wait for the next frame with an error.
TEST_F(TlsTransportTest, FramesOfEverySizeCrossBothWaysAtOnce) {
  auto server = transport(m.ip.cert, m.ip.key, m.client.cert, true);
  auto client = transport(m.client.cert, m.client.key, m.ip.cert);
  auto listener = std::move(run(loop, server->listen("tls://127.0.0.1:0"))).value();
  auto d = dial(loop, *listener, *client, std::string(listener->address()));
  ASSERT_TRUE(d.client.ok()) << d.client.error().to_string();
  run_until(loop, [&] { return d.accepted.done(); });
  ASSERT_TRUE(d.accepted.value().ok());
  std::shared_ptr<Comm> a(std::move(d.client).value());
  std::shared_ptr<Comm> b(std::move(d.accepted.value()).value());

  const std::vector<size_t> sizes{0,           1,           16383,           16384,       16385,
                                  128 << 10,   (128 << 10) + 1, 256 << 10,   (1 << 20) + 3, (3 << 20) + 5};
  auto payload = [](size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<uint8_t>(x);
    }
    return out;
  };
  auto sender = [&](std::shared_ptr<Comm> c, uint32_t seed) -> Task<bool> {
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<TransferEntry> keys;
      keys.emplace_back(SharedString("k" + std::to_string(i)), SerializedValue{}, 0);
      PreCompressedReceiveData data;
      data.buffers.resize(1);
      data.buffers[0].push_back(raw(payload(sizes[i], seed + static_cast<uint32_t>(i))));
      auto sent = co_await c->send_precompressed("to", std::move(keys), "from", 0, std::move(data));
      if (!sent.ok()) co_return false;
    }
    co_return true;
  };
  auto receiver = [&](std::shared_ptr<Comm> c, uint32_t seed) -> Task<size_t> {
    size_t whole = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto got = co_await c->recv_raw();
      if (!got.ok() || got->is_decoded()) co_return whole;
      const KeyData& k = got->compressed().keys.at(0);
      const std::vector<uint8_t> want = payload(sizes[i], seed + static_cast<uint32_t>(i));
      // A small raw container found whole in the read buffer comes opened.
      if (k.buffers.size() == 1 && k.buffers[0] == raw(want)) {
        ++whole;
      } else if (k.opened.size() == 1 && k.opened[0] == want && container_bytes(k) == kRawHeaderSize + want.size()) {
        ++whole;
      }
    }
    co_return whole;
  };
  auto a_sends = start(loop, sender(a, 1));
  auto b_sends = start(loop, sender(b, 100));
  auto a_gets = start(loop, receiver(a, 100));
  auto b_gets = start(loop, receiver(b, 1));
  run_until(loop, [&] { return a_sends.done() && b_sends.done() && a_gets.done() && b_gets.done(); });
  EXPECT_TRUE(a_sends.value());
  EXPECT_TRUE(b_sends.value());
  EXPECT_EQ(a_gets.value(), sizes.size());
  EXPECT_EQ(b_gets.value(), sizes.size());

  auto cut = start(loop, b->recv_raw());
  settle(loop);
  a->close();
  a.reset();
  run_until(loop, [&] { return cut.done(); });
  EXPECT_FALSE(cut.value().ok());
}

}  // namespace
}  // namespace lorvik::comm
