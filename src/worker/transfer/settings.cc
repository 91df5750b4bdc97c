#include "worker/transfer/settings.h"

#include <algorithm>

#include "core/util/debug_text.h"
#include "core/util/env.h"
#include "worker/spill/settings.h"

namespace lorvik::worker {

namespace {
constexpr uint64_t kDefaultMergeBytes = 16777216;
constexpr PeerTimeout kDefaultTimeout{30, 0};
}  // namespace

std::string debug_timeout(const PeerTimeout& t) {
  std::string out;
  append_debug_duration(out, t.secs, t.nanos);
  return out;
}

uint64_t parse_peer_merge_bytes(const std::optional<std::string>& text) {
  if (!text) return kDefaultMergeBytes;
  auto parsed = env::parse_int<uint64_t>(*text);
  return parsed.ok() ? *parsed : kDefaultMergeBytes;
}

uint64_t peer_merge_bytes() {
  static const env::Setting<uint64_t> setting(
      [] { return parse_peer_merge_bytes(env::env_get("LORVIK_PEER_MERGE_BYTES")); });
  return setting.get();
}

PeerTimeout parse_peer_send_timeout(const std::optional<std::string>& text) {
  if (!text) return kDefaultTimeout;
  auto parsed = env::parse_duration(*text);
  if (!parsed.ok()) return kDefaultTimeout;
  if (parsed->unit == env::DurationUnit::Millis) {
    return PeerTimeout{parsed->count / 1000, static_cast<uint32_t>(parsed->count % 1000 * 1'000'000)};
  }
  // A bare number counts seconds, as "s" does.
  return PeerTimeout{parsed->count, 0};
}

PeerTimeout peer_send_timeout() {
  static const env::Setting<PeerTimeout> setting(
      [] { return parse_peer_send_timeout(env::env_get("LORVIK_PEER_SEND_TIMEOUT")); });
  return setting.get();
}

size_t parse_peer_write_concurrency(const std::optional<std::string>& text) {
  if (!text) return 1;
  auto parsed = env::parse_int<uint64_t>(*text);
  if (!parsed.ok() || *parsed == 0) return 1;
  return static_cast<size_t>(std::min<uint64_t>(*parsed, kMaxWritePermits));
}

size_t peer_write_concurrency() {
  return parse_peer_write_concurrency(env::env_get("LORVIK_PEER_WRITE_CONCURRENCY"));
}

}  // namespace lorvik::worker
