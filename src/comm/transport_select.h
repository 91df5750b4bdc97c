// Choosing and building a transport from an address and its TLS options: the
// one entry the services' hosts call for every network address they are
// given. Plain "host:port" addresses get TCP, "tls://" TLS, "ws://" and
// "wss://" WebSocket (with the inner TLS layer when files are given).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "comm/comm.h"
#include "core/util/result.h"

namespace lorvik::comm {

struct TransportTlsOptions {
  std::optional<std::string> tls_cert;     // PEM path: certificate chain
  std::optional<std::string> tls_key;      // PEM path: private key
  std::optional<std::string> tls_ca_file;  // PEM path: trusted CA certificates
  // Replaces the dialled host as the name the server's certificate must carry.
  std::optional<std::string> tls_server_name_override;
  // A listening "tls://" side demands client certificates. Hosts set it for a
  // scheduler or worker given a CA file; a client never listens.
  bool require_client_cert = false;
};

// The shared transport for `address`, or the refusal's text (the host raises
// it as ValueError): every check and file load happens here, before anything
// binds or dials. Reads the PEM files (blocking).
Result<TransportPtr> build_transport(std::string_view address, const TransportTlsOptions& options);

}  // namespace lorvik::comm
