/*
 * Ties each peer-transfer setting to its row of the settings table. The parse functions run given
 * text through the row's rules, while the getters take the process's own value, by once or, for
 * the write concurrency, by read.
 */
#include "worker/transfer/settings.h"

#include "core/util/debug_text.h"

namespace lorvik::worker {

namespace {
// The view borrows the caller's string and must not outlive it. An absent text stays nullopt,
// distinct from an empty one.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}
}  // namespace

std::string debug_timeout(const PeerTimeout& t) {
  std::string out;
  append_debug_duration(out, t.secs, t.nanos);
  return out;
}

uint64_t parse_peer_merge_bytes(const std::optional<std::string>& text) {
  return settings::kPeerMergeBytes.parse(view_of(text));
}

uint64_t peer_merge_bytes() { return settings::once<settings::kPeerMergeBytes>(); }

PeerTimeout parse_peer_send_timeout(const std::optional<std::string>& text) {
  return settings::kPeerSendTimeout.parse(view_of(text));
}

PeerTimeout peer_send_timeout() { return settings::once<settings::kPeerSendTimeout>(); }

size_t parse_peer_write_concurrency(const std::optional<std::string>& text) {
  return static_cast<size_t>(settings::kPeerWriteConcurrency.parse(view_of(text)));
}

size_t peer_write_concurrency() { return static_cast<size_t>(settings::kPeerWriteConcurrency.read()); }

std::optional<double> net_bandwidth_override() { return settings::once<settings::kNetBandwidthGbps>(); }

}  // namespace lorvik::worker
