// The settings of the peer send pipelines, each read in one function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvik::worker {

// A per-write time-out as written: whole seconds and the nanoseconds beyond
// them (a setting may name more seconds than a clock can count).
struct PeerTimeout {
  uint64_t secs = 30;
  uint32_t nanos = 0;
  bool operator==(const PeerTimeout&) const = default;
};

// "30s", "250ms", "0ns": the duration's debug form.
std::string debug_timeout(const PeerTimeout& t);

// LORVIK_PEER_MERGE_BYTES: the logical bytes up to which the writer merges
// waiting transfers into one frame; 0 turns merging off. Default 16 MiB.
// Read once per process.
uint64_t peer_merge_bytes();
uint64_t parse_peer_merge_bytes(const std::optional<std::string>& text);

// LORVIK_PEER_SEND_TIMEOUT: the per-write time-out. Default 30 s. Read once
// per process.
PeerTimeout peer_send_timeout();
PeerTimeout parse_peer_send_timeout(const std::optional<std::string>& text);

// LORVIK_PEER_WRITE_CONCURRENCY: permits of a worker's write limiter, 0 and
// anything invalid giving 1; at most kMaxWritePermits. Read whenever a send
// pipeline manager is built.
inline constexpr size_t kMaxWritePermits = (size_t{1} << 61) - 1;
size_t peer_write_concurrency();
size_t parse_peer_write_concurrency(const std::optional<std::string>& text);

}  // namespace lorvik::worker
