// Interoperability with another TLS implementation: the openssl tool's
// s_server and s_client, in both directions, mutually authenticated, over
// TLS 1.3 and 1.2. Frames cross as raw bytes on the tool's side.
#include <gtest/gtest.h>

#include "tls_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;

// Each test pairs one side of our transport with the openssl tool as a child process and passes
// one frame each way, the tool's side reading and writing the encoded bytes on its standard
// streams. The event loop drives both our connection and the waits on the tool's output. Each side
// presents its own certificate and trusts the other's directly or through its CA. Without the tool
// the tests are skipped, though the identities are already made by then, since members are built
// before SetUp runs.
class OpensslInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = openssl_tool();
    if (tool.empty()) GTEST_SKIP() << "the openssl tool is not installed (scripts/setup.sh installs it)";
  }

  runtime::EventLoop loop;
  std::string tool;
  // Declared ahead of the two identities, which are written into it while the members initialise
  // in order.
  TempDir dir;
  Identity server = make_identity(dir, "server", {"127.0.0.1"});
  Identity client = make_identity(dir, "client", {"client-1"});

  // Throws on failure because gtest's ASSERT macros need a void function; gtest reports the
  // exception as a failure of the running test.
  std::shared_ptr<TlsTransport> transport(const std::string& cert, const std::string& key, const std::string& ca,
                                          bool demand) {
    TlsConfig config = load_config(cert, key, ca);
    config.require_client_auth = demand;
    auto t = TlsTransport::create(std::move(config));
    if (!t.ok()) throw std::runtime_error(t.error().to_string());
    return std::move(t).value();
  }
};

TEST_F(OpensslInterop, OurClientToSServer) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    // s_server demands a client certificate that chains to ours.
    Subprocess s_server({tool, "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", version, "-cert", server.cert,
                         "-key", server.key, "-CAfile", client.cert, "-Verify", "1", "-verify_return_error"});
    // It prints the port it chose once it listens.
    run_until(loop, [&] {
      // Output can arrive in pieces, so the newline after the port is awaited too; otherwise a
      // port of 40123 might be read as 40.
      const std::string& o = s_server.output();
      const size_t at = o.find("ACCEPT 127.0.0.1:");
      return at != std::string::npos && o.find('\n', at) != std::string::npos;
    });
    const std::string& out = s_server.output();
    // 17 is the length of the searched text. With that text at offset 0 and port 40123, the
    // newline sits at 22 and substr(17, 5) gives the port.
    const size_t at = out.find("ACCEPT 127.0.0.1:") + 17;
    const std::string port = out.substr(at, out.find('\n', at) - at);

    auto c = run(loop, transport(client.cert, client.key, server.cert, false)->connect("tls://127.0.0.1:" + port));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    ASSERT_TRUE(run(loop, (*c)->send(client_closed("hello-from-lorvik"))).ok());
    s_server.wait_for_output(loop, frame(client_closed("hello-from-lorvik")));
    s_server.write(frame(client_closed("hello-from-openssl")));
    auto got = run(loop, (*c)->recv());
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(encoded(*got), encoded(client_closed("hello-from-openssl")));
  }
}

TEST_F(OpensslInterop, SClientToOurListener) {
  // An RSA chain made by the tool itself: a CA and a leaf it signed, the key
  // in PKCS#1 form, the chain file holding leaf then CA.
  const std::string ca_key = dir.file("ca.key"), ca = dir.file("ca.crt"), leaf_key = dir.file("leaf.key");
  const std::string csr = dir.file("leaf.csr"), leaf = dir.file("leaf.crt");
  // The extension is handed to the signing step because x509 -req does not copy it from the
  // request by default; s_client's -verify_ip needs this address in the leaf.
  const std::string ext = dir.write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  ASSERT_EQ(run_command({tool, "genrsa", "-traditional", "-out", ca_key, "2048"}), 0);
  ASSERT_EQ(run_command({tool, "req", "-x509", "-new", "-key", ca_key, "-subj", "/CN=test-ca", "-days", "2", "-out", ca}), 0);
  ASSERT_EQ(run_command({tool, "genrsa", "-traditional", "-out", leaf_key, "2048"}), 0);
  ASSERT_EQ(run_command({tool, "req", "-new", "-key", leaf_key, "-subj", "/CN=leaf", "-out", csr}), 0);
  ASSERT_EQ(run_command({tool, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                         "-extfile", ext, "-out", leaf}),
            0);
  TlsConfig rsa_config = load_config(dir.write("chain.pem", load_file(leaf) + load_file(ca)), leaf_key, client.cert);
  ASSERT_EQ(rsa_config.cert->size(), 2u);
  ASSERT_EQ(rsa_config.key->encoding, PrivateKeyDer::Encoding::Pkcs1);

  struct Case {
    const char* version;
    std::shared_ptr<TlsTransport> server;
    std::string trusts;
  };
  // This config goes straight to TlsTransport::create, not through the fixture's helper, so the
  // demand for a client certificate is set here.
  rsa_config.require_client_auth = true;
  // The trust anchor differs by row: the first server's certificate is trusted itself, while the
  // RSA leaf is reached through its CA.
  const Case cases[] = {
      {"-tls1_3", transport(server.cert, server.key, client.cert, true), server.cert},
      {"-tls1_2", std::move(TlsTransport::create(std::move(rsa_config))).value(), ca},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto listener = std::move(run(loop, c.server->listen("tls://127.0.0.1:0"))).value();
    auto accepted = start(loop, listener->accept());
    const std::string address = std::string(listener->address()).substr(6);
    // With -quiet the session details stay out of the output, and -nocommands keeps frame bytes
    // from being taken as interactive commands.
    Subprocess s_client({tool, "s_client", "-connect", address, c.version, "-CAfile", c.trusts, "-verify_return_error",
                         "-verify_ip", "127.0.0.1", "-cert", client.cert, "-key", client.key, "-quiet", "-nocommands"});
    run_until(loop, [&] { return accepted.done(); });
    ASSERT_TRUE(accepted.value().ok());
    auto& comm = *accepted.value().value();
    s_client.write(frame(client_closed("hello-from-openssl")));
    auto got = run(loop, comm.recv());
    ASSERT_TRUE(got.ok()) << got.error().to_string() << "; s_client said: " << s_client.output();
    EXPECT_EQ(encoded(*got), encoded(client_closed("hello-from-openssl")));
    ASSERT_TRUE(run(loop, comm.send(client_closed("hello-from-lorvik"))).ok());
    s_client.wait_for_output(loop, frame(client_closed("hello-from-lorvik")));
  }
}

}  // namespace
}  // namespace lorvik::comm
