// WebSocket for the comm layer: "ws://" and "wss://" addresses (with paths
// and dial targets), and the transport that carries the framed protocol
// inside binary WebSocket messages, optionally under an inner mutually
// authenticated TLS layer that runs end to end inside the WebSocket.
//
// Addresses are plain values; transports and their TLS settings are
// immutable and shared by reference count. Beast and OpenSSL stay out of this
// header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm.h"
#include "comm/tls.h"

namespace lorvik::comm {

// The server name of the inner TLS handshake; every accepting endpoint's
// certificate must carry it as a DNS name.
inline constexpr std::string_view kInnerMtlsSni = "lorvik-ws-mtls";

// The query key whose comma-separated value lists the hosts to dial instead
// of the address's own host.
inline constexpr std::string_view kDialHostKey = "__lorvik_dial_host";

struct WsAddress {
  std::string host;  // as written, never empty (brackets kept)
  // Begins with "/"; "?" and the query pairs kept (all but dial targets).
  std::string path;
  uint16_t port = 80;  // default 80 for "ws://", 443 for "wss://"
  bool tls = false;    // "wss://"
  std::vector<std::string> dial_targets;  // in order; none empty

  bool operator==(const WsAddress&) const = default;
};

// Parses "ws://" / "wss://" (or scheme-less, read as "ws://") host[:port]
// [/path][?query]. Pure. Errors are Io: "invalid port " + quoted port text +
// ": " + the integer parser's reason, or "address has empty host: " + address.
CommResult<WsAddress> parse_ws_address(std::string_view address);

// The largest payload one write sends as a single binary message:
// `LORVIK_WS_WRITE_CHUNK_BYTES` read on every call (decimal, optional "+"),
// 8 MiB when unset, unparsable or 0, and at most 16 MiB, the frame size every
// receiver accepts (a larger value is clamped, with a warning).
size_t ws_write_chunk();
inline constexpr size_t kDefaultWsWriteChunk = size_t{8} << 20;
inline constexpr size_t kWsMaxFrame = size_t{16} << 20;
inline constexpr size_t kWsMaxMessage = size_t{64} << 20;

// The inner TLS layer's configurations: a client one always, a server one
// (which always demands a client certificate chaining to the CA file) when
// the config has a chain and a key.
struct InnerTls {
  std::shared_ptr<const TlsContext> client;
  std::shared_ptr<const TlsContext> server;  // null without chain and key

  // Errors are Io: "inner TLS cert and key must be set together", "inner
  // server proto: ", "client verifier: ", "inner server cert: ", "inner client
  // proto: ", "inner client auth cert: " + the library's reason.
  static CommResult<InnerTls> build(const TlsConfig& config);
};

class WsTransport final : public Transport {
 public:
  // `path` is the path of the address the transport is made for.
  WsTransport(std::string path, std::optional<InnerTls> inner_tls)
      : path_(std::move(path)), inner_tls_(std::move(inner_tls)) {}

  // Binds a "ws://" address and serves the transport's path; refuses
  // "wss://" (TLS ends at a proxy in front). The listener reports "ws://" +
  // the bound address + the path.
  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string_view address) const override;
  // Tries the address's dial targets (or its host) in order: TCP, outer TLS
  // for "wss://", the WebSocket handshake, the inner TLS layer when set.
  // Fails with "all ws dial attempts failed: " + the last attempt's error.
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string_view address) const override;
  // "ws://127.0.0.1:0" + the path.
  std::string new_address() const override;

  const std::string& path() const { return path_; }
  const std::optional<InnerTls>& inner_tls() const { return inner_tls_; }

 private:
  std::string path_;
  std::optional<InnerTls> inner_tls_;
};

}  // namespace lorvik::comm
