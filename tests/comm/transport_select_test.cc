// Building a transport from an address and TLS options: which transport each
// address gets, and every refusal with its text. Then the framed protocol
// with the connection manager over each transport kind, unchanged.
#include <gtest/gtest.h>

#include "comm/connection_manager.h"
#include "comm/tcp.h"
#include "comm/transport_select.h"
#include "comm/ws.h"
#include "tls_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;

// Members initialise in declaration order, so dir must come first: the others create or name files
// through it. The path in missing is only named, never written here, while empty exists but holds
// no bytes, which separates "cannot open" from "no trust anchors".
struct Files {
  TempDir dir;
  Identity id = make_identity(dir, "node", {"127.0.0.1", std::string(kInnerMtlsSni)});
  std::string missing = dir.file("missing.pem");
  std::string empty = dir.write("empty.pem", "");
};

// Built on the first call and then shared by both suites, so the identity is made once per process
// and the directory lasts until exit.
Files& files() {
  static Files f;
  return f;
}

enum class Kind { Tcp, Tls, Ws };

struct SelectCase {
  const char* name;
  const char* address;
  // "c" cert, "k" key, "a" CA, "m" a missing file as cert, "e" an empty CA file, "o" a server-name override.
  const char* options;
  bool require_client_cert;
  std::optional<Kind> kind;  // nullopt: refused
  const char* error;         // the refusal's text, or its beginning when it ends with a library reason
};

const SelectCase kSelect[] = {
    {"plain", "127.0.0.1:0", "", false, Kind::Tcp, ""},
    {"inproc_is_plain", "inproc://1", "", false, Kind::Tcp, ""},
    {"tls_server_and_client", "tls://127.0.0.1:0", "cka", true, Kind::Tls, ""},
    {"tls_client_only", "tls://h:1", "a", false, Kind::Tls, ""},
    {"tls_with_override", "tls://h:1", "ao", false, Kind::Tls, ""},
    {"ws_plain", "ws://h:1/p", "", false, Kind::Ws, ""},
    {"wss_plain", "wss://h/p", "", false, Kind::Ws, ""},
    {"ws_inner_tls", "ws://h:1/p", "cka", false, Kind::Ws, ""},
    {"tls_without_files", "tls://h:1", "", false, std::nullopt,
     "tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)"},
    {"tls_missing_file", "tls://h:1", "m", false, std::nullopt, "TLS config: io error: open \""},
    {"tls_cert_without_key", "tls://h:1", "ca", false, std::nullopt,
     "TlsTransport: io error: TlsConfig.cert and .key must be set together"},
    {"tls_demand_with_empty_ca", "tls://h:1", "cke", true, std::nullopt,
     "TlsTransport: io error: client verifier: no root trust anchors were provided"},
    {"override_with_ws", "ws://h:bad", "o", false, std::nullopt, "tls_server_name_override requires a tls:// address"},
    {"override_with_plain", "h:1", "o", false, std::nullopt, "tls_server_name_override requires a tls:// address"},
    {"ws_bad_address", "ws://h:bad", "", false, std::nullopt,
     "ws address: io error: invalid port \"bad\": invalid digit found in string"},
    {"ws_missing_file", "ws://h:1", "m", false, std::nullopt, "inner TLS: io error: open \""},
    {"ws_cert_without_key", "ws://h:1", "ca", false, std::nullopt,
     "ws mTLS: io error: inner TLS cert and key must be set together"},
    {"ws_server_without_ca", "ws://h:1", "ck", false, std::nullopt,
     "ws mTLS: io error: client verifier: no root trust anchors were provided"},
    {"files_with_plain", "h:1", "a", false, std::nullopt,
     "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"},
    {"upper_case_scheme_is_plain", "TLS://h:1", "c", false, std::nullopt,
     "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"},
};

class TransportSelect : public ::testing::TestWithParam<SelectCase> {};

TEST_P(TransportSelect, Case) {
  const SelectCase& c = GetParam();
  const Files& f = files();
  TransportTlsOptions o;
  const std::string_view opts = c.options;
  // Letters may come in any order, but c and m both write tls_cert, and a and e both write
  // tls_ca_file, so a row with both letters of a pair keeps the later assignment.
  if (opts.find('c') != std::string_view::npos) o.tls_cert = f.id.cert;
  if (opts.find('m') != std::string_view::npos) o.tls_cert = f.missing;
  if (opts.find('k') != std::string_view::npos) o.tls_key = f.id.key;
  // The identity's own certificate doubles as the CA file, so it is the trust anchor for peers
  // presenting that same certificate.
  if (opts.find('a') != std::string_view::npos) o.tls_ca_file = f.id.cert;
  if (opts.find('e') != std::string_view::npos) o.tls_ca_file = f.empty;
  if (opts.find('o') != std::string_view::npos) o.tls_server_name_override = "node-1";
  o.require_client_cert = c.require_client_cert;
  auto t = build_transport(c.address, o);
  if (!c.kind) {
    ASSERT_FALSE(t.ok());
    // A prefix match lets the trailing system or library reason vary. An empty expected text would
    // match any message, so every refused row needs a non-empty one.
    EXPECT_TRUE(t.error().message.starts_with(c.error)) << t.error().message;
    return;
  }
  ASSERT_TRUE(t.ok()) << t.error().message;
  switch (*c.kind) {
    case Kind::Tcp:
      EXPECT_NE(dynamic_cast<const TcpTransport*>(t->get()), nullptr);
      break;
    case Kind::Tls: {
      const auto* tls = dynamic_cast<const TlsTransport*>(t->get());
      ASSERT_NE(tls, nullptr);
      // Only a key gives the server role: "cka" can listen, while "a" and "ao" can only dial.
      // Testing for k is enough because a certificate without a key is refused earlier.
      EXPECT_EQ(tls->can_listen(), opts.find('k') != std::string_view::npos);
      break;
    }
    case Kind::Ws: {
      const auto* ws = dynamic_cast<const WsTransport*>(t->get());
      ASSERT_NE(ws, nullptr);
      // Every accepted WebSocket row must use the path /p, since it is fixed here and not in the
      // table.
      EXPECT_EQ(ws->path(), "/p");
      EXPECT_EQ(ws->inner_tls().has_value(), !opts.empty());
      break;
    }
  }
}

// The row name becomes the test name suffix, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Comm, TransportSelect, ::testing::ValuesIn(kSelect),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The framed protocol over every transport --------------------------------

struct WireCase {
  const char* name;
  // Port 0 lets the system choose a free port, so the address to dial has to be read back from the
  // manager after binding.
  const char* listen;       // address the manager binds
  bool secure;              // both sides get certificate, key and CA
  bool via_proxy;           // dial "wss://" through a TLS-terminating proxy
  const char* chunk_bytes;  // LORVIK_WS_WRITE_CHUNK_BYTES, or nullptr
};

const WireCase kWires[] = {
    {"tcp", "127.0.0.1:0", false, false, nullptr},
    {"tls_mutual", "tls://127.0.0.1:0", true, false, nullptr},
    {"ws", "ws://127.0.0.1:0/cluster", false, false, nullptr},
    // Frames cut into many small messages join up again at the reader.
    {"ws_small_messages", "ws://127.0.0.1:0/cluster", false, false, "1000"},
    {"ws_inner_mutual_tls", "ws://127.0.0.1:0/", true, false, nullptr},
    {"wss_through_proxy", "ws://127.0.0.1:0/", false, true, nullptr},
};

class FramedOverTransport : public ::testing::TestWithParam<WireCase> {
 protected:
  // A fixture member, so it outlives the manager, proxy and client, which are locals of the test
  // body.
  runtime::EventLoop loop;
};

TEST_P(FramedOverTransport, ConnectionManagerRoundTrip) {
  const WireCase& c = GetParam();
  const Files& f = files();
  // Set before either transport is built and held until the test ends. The conditional is needed
  // because a std::string cannot be constructed from nullptr.
  ScopedEnv chunk_setting("LORVIK_WS_WRITE_CHUNK_BYTES",
                          c.chunk_bytes ? std::optional<std::string>(c.chunk_bytes) : std::nullopt);
  TransportTlsOptions options;
  if (c.secure) options = tls_files(f.id.cert, f.id.key, f.id.cert);
  TransportTlsOptions server_options = options;
  // Only the server's copy demands a client certificate; the client keeps the options without that
  // flag.
  server_options.require_client_cert = c.secure;
  auto server = build_transport(c.listen, server_options);
  ASSERT_TRUE(server.ok()) << server.error().message;

  struct Seen {
    std::string peer;
    std::vector<std::string> messages;
  };
  // Shared between the test body and the handler's capture, so it stays valid as long as either
  // still holds it.
  auto seen = std::make_shared<Seen>();
  BatchHandler handler = [seen](SharedString peer, std::vector<Message> chunk,
                                std::shared_ptr<ConnectionManager>) -> Task<void> {
    seen->peer = peer.str();
    for (const Message& m : chunk) {
      const auto* to_worker = std::get_if<Message::ToWorker>(&m);
      // The first lookup yields null for other message kinds, so the second is guarded. Anything
      // that is not a data transfer is recorded in encoded form, and a transfer as the raw bytes
      // of its first buffer, matching how expected is built below.
      const auto* rd = to_worker ? std::get_if<WorkerMessage::ReceiveData>(&to_worker->msg) : nullptr;
      if (rd == nullptr) {
        seen->messages.push_back(encoded(m));
        continue;
      }
      const auto& bytes = std::get<1>(rd->keys.at(0)).buffers.at(0);
      seen->messages.push_back(std::string(bytes.begin(), bytes.end()));
    }
    co_return;
  };
  auto bound = run(loop, ConnectionManager::bind(*server, c.listen, handler));
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  auto manager = std::move(bound).value();

  std::string dial_address = manager->address().str();
  // Declared outside the branch so that the proxy keeps running for the rest of the test.
  std::optional<TlsProxy> proxy;
  if (c.via_proxy) {
    proxy.emplace(loop, public_ca(), endpoint_of(dial_address));
    dial_address = "wss://localhost:" + std::to_string(proxy->port()) + "/";
  }
  auto client_transport = build_transport(dial_address, options);
  ASSERT_TRUE(client_transport.ok()) << client_transport.error().message;
  auto client = run(loop, (*client_transport)->connect(dial_address));
  ASSERT_TRUE(client.ok()) << client.error().to_string();

  // Registration, a batch, and a transfer frame several read buffers long.
  std::string payload(3 * kReadBufferSize + 17, '\0');
  // Multiplication binds before the shift, and the cast keeps the low eight bits: i = 0 gives 0,
  // and i = 1 gives 324027, whose low byte is 187. Varied bytes make lost or reordered pieces show
  // up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 13);
  // Registration goes first because it gives the connection the peer name that the later checks
  // and the reply depend on.
  std::vector<Message> sent{register_worker("tcp://w:1"), heartbeat("tcp://w:1"), sized_message(50000)};
  SerializedValue v;
  v.buffers.emplace_back(payload.begin(), payload.end());
  WorkerMessage::ReceiveData rd;
  rd.keys.emplace_back("k", std::move(v), 0);
  rd.from_worker = "a";
  sent.push_back(Message::ToWorker{"b", WorkerMessage(std::move(rd))});
  std::vector<std::string> expected;
  // Expected values are taken before sent[3] is moved away. The first three are compared as
  // encodings, the fourth as the payload, which is still intact because the buffer was filled with
  // a copy.
  for (size_t i = 0; i < 3; ++i) expected.push_back(encoded(sent[i]));
  expected.push_back(payload);
  auto batch = std::vector<Message>(sent.begin(), sent.begin() + 3);
  ASSERT_TRUE(run(loop, (*client)->send_batch(std::move(batch))).ok());
  ASSERT_TRUE(run(loop, (*client)->send(std::move(sent[3]))).ok());
  // A finished send does not mean the handler has run, so the loop is driven until four messages
  // have arrived, in however many chunks.
  run_until(loop, [&] { return seen->messages.size() >= expected.size(); });
  EXPECT_EQ(seen->peer, "tcp://w:1");
  EXPECT_TRUE(seen->messages == expected);

  // The reply is addressed by the registered name and travels back over the client's existing
  // connection, so it must follow the wait above.
  ASSERT_TRUE(run(loop, manager->send("tcp://w:1", client_closed("reply"))).ok());
  auto reply = run(loop, (*client)->recv());
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(encoded(*reply), encoded(client_closed("reply")));
}

INSTANTIATE_TEST_SUITE_P(Comm, FramedOverTransport, ::testing::ValuesIn(kWires),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lorvik::comm
