// The settings of the peer send pipelines, each read in one function over its
// row of the settings table (core/settings/settings.h), where the rules live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/settings.h"

namespace lorvik::worker {

// A per-write time-out as written: whole seconds and the nanoseconds beyond
// them (a setting may name more seconds than a clock can count).
using PeerTimeout = settings::SecsNanos;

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
inline constexpr size_t kMaxWritePermits = settings::kMaxWritePermits;
size_t peer_write_concurrency();
size_t parse_peer_write_concurrency(const std::optional<std::string>& text);

// LORVIK_NET_BANDWIDTH_GBPS: a decimal number of GB/s above 0, as bytes per
// second, for the send pipelines' compression decision; anything else is no
// override. Read once per process.
std::optional<double> net_bandwidth_override();

}  // namespace lorvik::worker
