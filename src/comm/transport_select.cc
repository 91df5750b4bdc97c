/*
 * Picks a transport by the address's scheme prefix and builds it from the TLS options. Certificate
 * files or a server name override that the chosen branch cannot use end in an error. A failure
 * from a lower layer comes back as text, with a prefix naming the step that failed.
 */
#include "comm/transport_select.h"

#include "comm/tcp.h"
#include "comm/tls.h"
#include "comm/ws.h"
#include "core/util/text.h"

namespace lorvik::comm {

namespace {

Error refused(std::string_view prefix, const CommError& e) { return Error(str_cat(prefix, e.to_string())); }

}  // namespace

Result<TransportPtr> build_transport(std::string_view address, const TransportTlsOptions& options) {
  const bool any_file = options.tls_cert || options.tls_key || options.tls_ca_file;
  if (address.starts_with("tls://")) {
    if (!any_file) {
      return Error("tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)");
    }
    auto config = TlsConfig::from_files(options.tls_cert, options.tls_key, options.tls_ca_file);
    if (!config.ok()) return refused("TLS config: ", config.error());
    // Set after loading, since from_files takes only the paths, and before create, which consumes
    // the config.
    config->server_name = options.tls_server_name_override;
    config->require_client_auth = options.require_client_cert;
    auto transport = TlsTransport::create(std::move(config).value());
    if (!transport.ok()) return refused("TlsTransport: ", transport.error());
    return TransportPtr(std::move(transport).value());
  }
  // Covers WebSocket too: its inner handshake checks the fixed name kInnerMtlsSni.
  if (options.tls_server_name_override) return Error("tls_server_name_override requires a tls:// address");
  if (address.starts_with("ws://") || address.starts_with("wss://")) {
    auto parsed = parse_ws_address(address);
    if (!parsed.ok()) return refused("ws address: ", parsed.error());
    // Only the path is kept; listen and connect parse their own address. No files means no inner
    // TLS layer.
    if (!any_file) return TransportPtr(std::make_shared<WsTransport>(std::move(parsed->path), std::nullopt));
    auto config = TlsConfig::from_files(options.tls_cert, options.tls_key, options.tls_ca_file);
    if (!config.ok()) return refused("inner TLS: ", config.error());
    auto inner = InnerTls::build(*config);
    if (!inner.ok()) return refused("ws mTLS: ", inner.error());
    return TransportPtr(std::make_shared<WsTransport>(std::move(parsed->path), std::move(inner).value()));
  }
  // Falling through to TCP would leave the files silently unused.
  if (any_file) return Error("tls_cert/tls_key/tls_ca_file passed with a non-tls:// address");
  return TransportPtr(std::make_shared<TcpTransport>());
}

}  // namespace lorvik::comm
