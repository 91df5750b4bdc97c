// TLS configurations built with OpenSSL, and the "tls://" transport over
// the TLS byte stream of tls_stream.cc.
#include <arpa/inet.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "comm/layered_stream_internal.h"
#include "comm/tcp_internal.h"
#include "comm/tls_internal.h"
#include "comm/tls_stream_internal.h"
#include "core/logs/log.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace lorvik::comm {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTlsLog = "lorvik_comm::tls";

// Forward-secret key exchange with AEAD ciphers only. AES-128-GCM leads: with
// hardware AES it is the fastest of them, and its strength is ample.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// OpenSSL configures TLS 1.2 and TLS 1.3 suites through separate calls, hence two lists. These
// names also fix the certificate type: an ECDHE-ECDSA suite needs an EC key, an ECDHE-RSA suite an
// RSA key, so both families are listed.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Null when the bytes do not decode, with the reason left in OpenSSL's error queue. The decoder
// advances the pointer it is given, so it works on the local `p`.
X509Ptr parse_cert(const Der& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

PkeyPtr parse_key(const PrivateKeyDer& key) {
  const unsigned char* p = key.der.data();
  const long len = static_cast<long>(key.der.size());
  switch (key.encoding) {
    case PrivateKeyDer::Encoding::Pkcs1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    case PrivateKeyDer::Encoding::Sec1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    // PKCS#8 names the key's algorithm inside its wrapper, so no key type is passed: the wrapper
    // is decoded first, then the key is taken out of it. `info` frees only the wrapper; the
    // returned key stands by itself.
    case PrivateKeyDer::Encoding::Pkcs8: {
      Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      return info ? PkeyPtr(EVP_PKCS82PKEY(info.get())) : nullptr;
    }
  }
  // Reached only by an encoding value outside the three enumerators.
  return nullptr;
}

// A context of either side limited to TLS 1.2 and 1.3 with our suites;
// nullopt (and the OpenSSL error queued) when refused.
std::optional<ssl::context> new_context(ssl::context::method method) {
  // Asio's context constructor throws when OpenSSL cannot create one; the catch turns that into
  // the same nullopt as a refused setting, so callers have one failure path.
  try {
    ssl::context ctx(method);
    SSL_CTX* raw = ctx.native_handle();
    // Each setter returns 1 on success, and the chain stops at the first refusal, so the queued
    // error belongs to the setting that failed.
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 || SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1 ||
        SSL_CTX_set1_groups_list(raw, kGroups) != 1) {
      return std::nullopt;
    }
    // Connections are long-lived and never resumed.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    return ctx;
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
}

// Trust anchors from `roots` and nothing else. Any anchor ends a chain, also
// one that is not self-signed (an intermediate given as CA).
bool install_roots(SSL_CTX* ctx, const RootStore& roots) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  SSL_CTX_set_cert_store(ctx, store);  // owns it from here
  for (const Der& der : roots.certs()) {
    // The store takes its own reference, so `cert` may be released at the end of each turn. One
    // bad anchor fails the whole call; the context is then half configured and must be discarded,
    // as build_tls_contexts does.
    X509Ptr cert = parse_cert(der);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) return false;
  }
  return X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN) == 1;
}

// The chain and key as this side's identity; false (error queued) when refused.
bool install_identity(SSL_CTX* ctx, const std::vector<Der>& chain, const PrivateKeyDer& key) {
  // There is no leaf to present. This return queues no OpenSSL error of its own, unlike the
  // failures below.
  if (chain.empty()) return false;
  X509Ptr leaf = parse_cert(chain.front());
  // The leaf goes in first because OpenSSL attaches added chain certificates to the context's
  // current certificate, which this call selects.
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
  // For a chain of leaf, intermediate and root, this adds entries 1 and 2 in file order. The add1
  // call takes its own reference, so `extra` can go out of scope.
  for (size_t i = 1; i < chain.size(); ++i) {
    X509Ptr extra = parse_cert(chain[i]);
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) return false;
  }
  PkeyPtr pkey = parse_key(key);
  // The key is checked against the leaf installed above, so a mismatched pair is refused while
  // building instead of at the first handshake.
  return pkey && SSL_CTX_use_PrivateKey(ctx, pkey.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

// Call it straight after the failing OpenSSL call, on the same thread: the error queue is per
// thread, and reading the text empties it.
CommError library_error(std::string_view prefix) { return CommError::io(str_cat(prefix, openssl_error_text())); }

// Checks the name label by label after dropping one trailing dot. "db-1.local." passes; "a..b"
// fails on its empty label, and "host.7" fails because its last label is all digits.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = false;
  size_t start = 0;
  // `<=` lets a name that still ends in a dot reach its empty last label: "a.." is cut to "a.",
  // whose second turn starts at 2, the size, and is refused. After a normal last label `start` is
  // size + 1, which ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Reset for each label, so after the loop it describes the last one only: "1.a" is still a
    // name.
    last_all_digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !alpha && c != '-' && c != '_') return false;
      last_all_digits = last_all_digits && digit;
    }
    start = end + 1;
  }
  // "1.2.3.4" is an address, not a name.
  return !last_all_digits;
}

// Returns null after logging when the handshake fails. `ctx` is held by value so the configuration
// outlives the suspended coroutine; `deadline` is a reference and must outlive it too.
Task<std::unique_ptr<Comm>> server_handshake(TlsContextPtr ctx, tcp::socket socket, HandshakeDeadline& deadline) {
  auto stream = make_tls_byte_stream(std::move(socket), ctx->get().native_handle(), /*server=*/true);
  if (!stream) {
    LORVIK_LOG(LogLevel::Debug, kTlsLog, "TLS accept: ", openssl_error_text());
    co_return nullptr;
  }
  // The socket now lives inside the stream, so the deadline is given that one, not the moved-from
  // parameter.
  deadline.watch(stream->socket());
  auto handshake = stream->handshake();
  const error_code ec = co_await std::move(handshake);
  if (ec) {
    // An expired deadline is named as the cause, in place of whatever error the handshake ended
    // with.
    LORVIK_LOG(LogLevel::Debug, kTlsLog, "TLS accept: ",
               deadline.expired() ? str_cat("handshake not finished within ", debug_duration(handshake_timeout()))
                                  : handshake_error_text(ec, stream->ssl()));
    co_return nullptr;
  }
  // Disarmed before the stream is handed on, since the limit covers the handshake and not the
  // connection's later life.
  deadline.disarm();
  co_return make_stream_comm(std::move(stream));
}

}  // namespace

// ---- Configurations ---------------------------------------------------------

CommResult<TlsContexts> build_tls_contexts(const TlsConfig& config, bool require_client_auth,
                                           const TlsContextTexts& texts) {
  // True when exactly one of the two is set; both or neither passes.
  if (config.cert.has_value() != (config.key != nullptr)) return CommError::io(std::string(texts.unpaired));
  const bool identity = config.cert.has_value();
  TlsContexts out;
  if (identity) {
    auto ctx = new_context(ssl::context::tls_server);
    if (!ctx) return library_error(texts.server_versions);
    SSL_CTX* raw = ctx->native_handle();
    if (require_client_auth) {
      // Without anchors no client certificate could verify, so this is refused while building.
      if (config.roots->empty()) return CommError::io("client verifier: no root trust anchors were provided");
      if (!install_roots(raw, *config.roots)) return library_error("client verifier: ");
      // SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second
      // flag refuses it.
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
      SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    }
    if (!install_identity(raw, *config.cert, *config.key)) return library_error(texts.server_cert);
    // No session tickets: nothing resumes, and they cost a write per connection.
    SSL_CTX_set_num_tickets(raw, 0);
    out.server = std::make_shared<const TlsContext>(std::move(*ctx));
  }
  auto ctx = new_context(ssl::context::tls_client);
  if (!ctx) return library_error(texts.client_versions);
  SSL_CTX* raw = ctx->native_handle();
  // Empty roots are accepted here, unlike for the client verifier: the store stays empty and
  // server certificates then fail at the handshake. A bad anchor is reported with the same prefix
  // as a version failure.
  if (!install_roots(raw, *config.roots)) return library_error(texts.client_versions);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (identity && !install_identity(raw, *config.cert, *config.key)) return library_error(texts.client_cert);
  out.client = std::make_shared<const TlsContext>(std::move(*ctx));
  return out;
}

std::optional<ServerName> classify_server_name(std::string_view name) {
  if (is_dns_name(name)) return ServerName{ServerName::Kind::Dns, std::string(name)};
  const std::string text(name);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return ServerName{ServerName::Kind::Ip, text};
  }
  return std::nullopt;
}

CommError invalid_server_name(std::string_view name) {
  return CommError::io(str_cat("invalid server name ", debug_str(name), ": invalid dns name"));
}

bool expect_peer_name(SSL* ssl, const ServerName& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Subject alternative names only, as the names' owners intend; never the
  // common name, never a wildcard inside a label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // Addresses return here without SNI, which carries host names only.
  if (name.kind == ServerName::Kind::Ip) return X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str()) == 1;
  // Two separate effects: the first sets the name the certificate must match, the second the name
  // sent to the server. Both must be set before the handshake starts.
  return SSL_set1_host(ssl, name.text.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.text.c_str()) == 1;
}

std::string handshake_error_text(const error_code& ec, SSL* ssl) {
  std::string text;
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    text = reason != nullptr ? reason : ec.message();
  } else {
    text = stream_error_text(ec);
  }
  // The verdict stays X509_V_OK unless certificate verification failed, so other errors gain no
  // suffix. A wrong name gives the reason, then ": ", then the verdict's text. A null `ssl` skips
  // this step.
  const long verdict = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verdict != X509_V_OK) str_append(text, ": ", X509_verify_cert_error_string(verdict));
  return text;
}

// ---- Transport --------------------------------------------------------------

namespace {

std::string_view strip_scheme(std::string_view address) {
  if (address.starts_with("tls://")) address.remove_prefix(6);
  return address;
}

}  // namespace

CommResult<std::shared_ptr<TlsTransport>> TlsTransport::create(TlsConfig config) {
  auto contexts = build_tls_contexts(config, config.require_client_auth, kTlsTexts);
  if (!contexts.ok()) return std::move(contexts).error();
  return std::make_shared<TlsTransport>(std::move(config.server_name), std::move(contexts->client),
                                        std::move(contexts->server));
}

Task<CommResult<std::unique_ptr<Listener>>> TlsTransport::listen(std::string_view address) const {
  if (!server_) co_return CommError::io("TlsTransport is client-only (no cert/key)");
  auto endpoints = co_await tcp_detail::resolve(strip_scheme(address));
  if (!endpoints.ok()) co_return std::move(endpoints).error();
  auto bound = co_await tcp_detail::bind_first(*endpoints);
  if (!bound.ok()) co_return std::move(bound).error();
  // The listener keeps its own reference to the configuration, so it can outlive the transport.
  // The lambda passes that reference by value into server_handshake, so a running handshake does
  // not depend on the lambda's captures.
  Handshake handshake = [ctx = server_](tcp::socket socket, HandshakeDeadline& deadline) {
    return server_handshake(ctx, std::move(socket), deadline);
  };
  co_return make_handshake_listener(std::move(bound->acceptor), str_cat("tls://", bound->address),
                                    std::move(handshake), "tls listener");
}

Task<CommResult<std::unique_ptr<Comm>>> TlsTransport::connect(std::string_view address) const {
  const std::string_view rest = strip_scheme(address);
  // For "db.local:7000" the last colon is at 8, so the host is the first 8 characters.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) co_return CommError::io(str_cat("address missing port: ", rest));
  // The override changes only the name verified and sent; `rest` is still what gets resolved and
  // dialled. A name that cannot be classified fails before any network work.
  const std::string_view name = server_name_ ? std::string_view(*server_name_) : rest.substr(0, colon);
  auto server_name = classify_server_name(name);
  if (!server_name) co_return invalid_server_name(name);
  // Kept alive by this call: the transport may be dropped while it runs.
  TlsContextPtr ctx = client_;
  auto endpoints = co_await tcp_detail::resolve(rest);
  if (!endpoints.ok()) co_return std::move(endpoints).error();
  auto socket = co_await tcp_detail::connect_first(*endpoints);
  if (!socket.ok()) co_return std::move(socket).error();
  auto stream = make_tls_byte_stream(std::move(socket).value(), ctx->get().native_handle(), /*server=*/false);
  // The expected name must be set before the handshake; otherwise any certificate chaining to the
  // roots would pass, whatever host it names. A null stream short-circuits the call that would
  // dereference it.
  if (!stream || !expect_peer_name(stream->ssl(), *server_name)) {
    co_return CommError::io(str_cat("TLS handshake: ", openssl_error_text()));
  }
  auto handshake = stream->handshake();
  const error_code ec = co_await std::move(handshake);
  if (ec) co_return CommError::io(str_cat("TLS handshake: ", handshake_error_text(ec, stream->ssl())));
  co_return make_stream_comm(std::move(stream));
}

}  // namespace lorvik::comm
