// Built TLS configurations and the per-connection steps the TLS and
// WebSocket transports share: server-name rules, peer checks and error texts.
// Includes Asio's SSL layer (OpenSSL); internal to the comm library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "comm/tls.h"

namespace lorvik::comm {

// Owners of OpenSSL objects.
template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;

// One OpenSSL context, never changed after it is built. Asio's stream
// constructor wants a mutable reference; nothing else touches it.
class TlsContext {
 public:
  explicit TlsContext(boost::asio::ssl::context ctx) : ctx_(std::move(ctx)) {}
  boost::asio::ssl::context& get() const { return ctx_; }

 private:
  mutable boost::asio::ssl::context ctx_;
};

using TlsContextPtr = std::shared_ptr<const TlsContext>;

// The error prefixes of one family of configurations ("tls://" or the inner
// layer of WebSocket connections).
struct TlsContextTexts {
  std::string_view unpaired;        // exactly one of chain and key
  std::string_view server_versions;
  std::string_view server_cert;
  std::string_view client_versions;
  std::string_view client_cert;
};
inline constexpr TlsContextTexts kTlsTexts{"TlsConfig.cert and .key must be set together",
                                           "server protocol versions: ", "server config: ",
                                           "client protocol versions: ", "client auth cert: "};
inline constexpr TlsContextTexts kInnerTlsTexts{"inner TLS cert and key must be set together",
                                                "inner server proto: ", "inner server cert: ",
                                                "inner client proto: ", "inner client auth cert: "};

// A client and, when the config has a chain and a key, a server configuration:
// TLS 1.2 and 1.3 only, trust anchors from `roots` alone, the chain and key as
// the server identity and as the client certificate. The server demands a
// client certificate when `require_client_auth`.
struct TlsContexts {
  TlsContextPtr client;
  TlsContextPtr server;  // null without chain and key
};
CommResult<TlsContexts> build_tls_contexts(const TlsConfig& config, bool require_client_auth,
                                           const TlsContextTexts& texts);

// The name a client verifies the server's certificate for.
struct ServerName {
  enum class Kind : uint8_t { Dns, Ip };
  Kind kind;
  std::string text;
};
// A DNS name when it is one (ASCII labels of letters, digits, '-' and '_',
// at most 253 bytes, not ending in a numeric label), else an IPv4 or IPv6
// literal (no brackets); nullopt otherwise.
std::optional<ServerName> classify_server_name(std::string_view name);
// "invalid server name " + quoted name + ": invalid dns name".
CommError invalid_server_name(std::string_view name);

// Makes the connection check the server's certificate for `name` (subject
// alternative names only; no partial wildcards) and, for a DNS name, send it
// as SNI. False when OpenSSL refuses.
bool expect_peer_name(SSL* ssl, const ServerName& name);

// The handshake error's text, with OpenSSL's verification verdict when the
// peer's certificate was the reason ("certificate verify failed (hostname mismatch)").
std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl);

// The reason of the oldest queued OpenSSL error ("key values mismatch"), or
// "unknown error"; empties the thread's error queue.
std::string openssl_error_text();

// generate_self_signed_pems with a chosen validity, as ASN.1 time texts
// ("YYYYMMDDHHMMSSZ"); tests make expired certificates with it.
CommResult<std::pair<std::string, std::string>> generate_pems_with_validity(std::vector<std::string> names,
                                                                            const std::string& not_before,
                                                                            const std::string& not_after);

}  // namespace lorvik::comm
