// TLS for the comm layer: certificate material loaded from PEM files or
// generated, and the "tls://" transport that runs the framed protocol over
// TLS over TCP (mutually authenticated when the listening side demands
// client certificates).
//
// Material and transports are immutable once built and shared by reference
// count; any thread may use them. OpenSSL stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm.h"

namespace lorvik::comm {

using Der = std::vector<uint8_t>;

// A private key as it stood in its PEM section.
struct PrivateKeyDer {
  enum class Encoding : uint8_t { Pkcs1 = 0, Sec1 = 1, Pkcs8 = 2 };
  Encoding encoding = Encoding::Pkcs8;
  Der der;
};

// Trust anchors: one per CA certificate, kept as DER and checked when added.
class RootStore {
 public:
  // Io "add CA cert: " + the TLS library's reason when `cert` cannot anchor trust.
  CommStatus add(Der cert);
  const std::vector<Der>& certs() const { return certs_; }
  bool empty() const { return certs_.empty(); }
  size_t size() const { return certs_.size(); }

 private:
  std::vector<Der> certs_;
};

// Certificate, key and trust anchors for one endpoint.
struct TlsConfig {
  // The chain in file order; absent without a certificate file, empty when
  // the file holds no certificate.
  std::optional<std::vector<Der>> cert;
  // Replaces the dialled host as the name the server's certificate must carry.
  std::optional<std::string> server_name;
  // Always present; empty without a CA file.
  std::shared_ptr<const RootStore> roots = std::make_shared<RootStore>();
  std::shared_ptr<const PrivateKeyDer> key;  // null when absent
  // A listening side refuses clients without a certificate chaining to `roots`.
  bool require_client_auth = false;

  // Loads whichever of the three PEM files are given (blocking file I/O).
  // Errors are Io: "open " + quoted path + ": " + the system's text, "parse
  // cert PEM: ...", "parse key PEM: ...", "no private key in PEM", "add CA cert: ...".
  static CommResult<TlsConfig> from_files(const std::optional<std::string>& cert_path,
                                          const std::optional<std::string>& key_path,
                                          const std::optional<std::string>& ca_path);
};

// Every certificate of one PEM file, in file order; other sections skipped.
CommResult<std::vector<Der>> load_cert_pem(const std::string& path);

// A fresh ECDSA P-256 key and a self-signed certificate whose subject
// alternative names are `names` in order (an IP entry for a name that is an
// IPv4 or IPv6 literal, a DNS entry otherwise). Returns (certificate PEM,
// PKCS#8 private-key PEM). A non-ASCII DNS name is an error.
CommResult<std::pair<std::string, std::string>> generate_self_signed_pems(std::vector<std::string> names);

// Writes `text` to `path` readable by the owner only (0600, also when the
// file already existed); for private keys. Io "write " + quoted path + ": "
// + the system's text on failure.
CommStatus write_private_file(const std::string& path, std::string_view text);

// How long one accepted connection may take to finish its handshakes before
// the listener drops it; listeners handshake concurrently, so a stalled peer
// delays nobody else. Default 10 s; tests shorten it.
std::chrono::milliseconds handshake_timeout();
void set_handshake_timeout(std::chrono::milliseconds timeout);

class TlsContext;  // a built TLS client or server configuration (tls_internal.h)

// The transport of "tls://host:port" addresses (the prefix is optional).
class TlsTransport final : public Transport {
 public:
  // Builds the client configuration (always) and the server configuration
  // (when the config has both a chain and a key). Errors are Io:
  // "TlsConfig.cert and .key must be set together", "server protocol
  // versions: ", "client verifier: ", "server config: ", "client protocol
  // versions: ", "client auth cert: " + the library's reason.
  static CommResult<std::shared_ptr<TlsTransport>> create(TlsConfig config);

  // Fails with "TlsTransport is client-only (no cert/key)" without a server
  // configuration; the listener reports "tls://" + the bound address.
  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string_view address) const override;
  // Verifies the server's certificate for the override name, else for the
  // dialled host (a DNS name, or an IP literal checked against IP entries).
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string_view address) const override;
  std::string new_address() const override { return "tls://127.0.0.1:0"; }

  bool can_listen() const { return server_ != nullptr; }

  TlsTransport(std::optional<std::string> server_name, std::shared_ptr<const TlsContext> client,
               std::shared_ptr<const TlsContext> server)
      : server_name_(std::move(server_name)), client_(std::move(client)), server_(std::move(server)) {}

 private:
  std::optional<std::string> server_name_;
  std::shared_ptr<const TlsContext> client_;
  std::shared_ptr<const TlsContext> server_;  // null: client-only
};

}  // namespace lorvik::comm
