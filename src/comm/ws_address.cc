// WebSocket addresses and the write chunk setting: plain text work, no I/O.
#include <atomic>

#include "comm/ws.h"
#include "core/logs/log.h"
#include "core/settings/settings.h"
#include "core/util/debug_text.h"
#include "core/util/env.h"
#include "core/util/text.h"

namespace lorvik::comm {

CommResult<WsAddress> parse_ws_address(std::string_view address) {
  WsAddress out;
  std::string_view rest = address;
  if (rest.starts_with("wss://")) {
    out.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  }
  const size_t slash = rest.find('/');
  const std::string_view host_port = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  const std::string_view path_part = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  // The port comes first, so an address with both faults reports the port.
  const size_t colon = host_port.rfind(':');
  // The last colon is the separator, so "[::1]:8080" splits into host "[::1]" and port 8080.
  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    auto port = env::parse_int<uint16_t>(port_text);
    if (!port.ok()) return CommError::io(str_cat("invalid port ", debug_str(port_text), ": ", port.error().message));
    out.host = std::string(host_port.substr(0, colon));
    out.port = *port;
  } else {
    out.host = std::string(host_port);
    out.port = out.tls ? 443 : 80;
  }
  // Catches ":80" as well as an address with nothing before the slash.
  if (out.host.empty()) return CommError::io(str_cat("address has empty host: ", address));

  const size_t question = path_part.find('?');
  if (question == std::string_view::npos) {
    out.path = std::string(path_part);
    return out;
  }
  out.path = std::string(path_part.substr(0, question));
  std::string_view query = path_part.substr(question + 1);
  // The separator follows the pairs kept, not their position: when a dial host pair comes first,
  // the next kept pair still gets "?".
  bool first_kept = true;
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // The key must match exactly. A repeated key adds its targets after the earlier ones; the key
    // without "=" adds none and is dropped from the path.
    if (eq != std::string_view::npos && pair.substr(0, eq) == kDialHostKey) {
      std::string_view targets = pair.substr(eq + 1);
      for (;;) {
        const size_t comma = targets.find(',');
        const std::string_view target = targets.substr(0, comma);
        if (!target.empty()) out.dial_targets.emplace_back(target);
        if (comma == std::string_view::npos) break;
        targets.remove_prefix(comma + 1);
      }
    } else if (!pair.empty() && pair != kDialHostKey) {
      str_append(out.path, first_kept ? "?" : "&", pair);
      first_kept = false;
    }
    // Must come before the removal: npos + 1 wraps to 0, so the last pair would be parsed forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

size_t ws_write_chunk() {
  // Breaks the build if the setting's default and the header's constant drift apart.
  static_assert(settings::kWsWriteChunkBytes.fallback == kDefaultWsWriteChunk);
  const uint64_t value = settings::kWsWriteChunkBytes.read();
  if (value <= kWsMaxFrame) return static_cast<size_t>(value);
  // Receivers refuse frames above 16 MiB, so a larger chunk would break every
  // connection; warn once per value, not on every write.
  static std::atomic<size_t> warned{0};
  // The exchange stores the value and returns the previous one in a single step, so of several
  // threads reading the same new value one logs. Switching from 32 MiB to 64 MiB and back warns
  // three times.
  if (warned.exchange(static_cast<size_t>(value)) != value) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_comm::ws", "LORVIK_WS_WRITE_CHUNK_BYTES=", value,
               " exceeds the 16 MiB frame limit of WebSocket receivers; using ", kWsMaxFrame);
  }
  return kWsMaxFrame;
}

}  // namespace lorvik::comm
