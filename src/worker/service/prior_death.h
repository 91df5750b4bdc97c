// The read-back of a recent death dump at worker start: a worker killed by
// SIGTERM leaves a JSON dump, and the next worker to start on the machine
// within 300 seconds hands it to the scheduler with its registration, then
// deletes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvik::worker {

// How old a dump may be and still be reported: 300 s, the bound included.
inline constexpr uint64_t kPriorDeathWindowNs = 300'000'000'000;

// Looks in `dir` for files named "lorvik-worker-sigterm-*.json" holding a JSON
// object with a non-negative integer "timestamp_ns" no later than `now_ns`
// and at most 300 s before it. Prefers the newest dump whose "worker" is
// `address`; failing that, the oldest recent dump of any worker. Deletes the
// chosen file and returns its text unchanged. Anything unreadable or
// malformed is passed over and left in place.
//
// The directory may be shared: only regular files owned by the current user
// and reached without a symbolic link are read, and none larger than
// kMaxDumpBytes.
std::optional<std::string> take_prior_death(const std::string& dir, std::string_view address, uint64_t now_ns);

inline constexpr uint64_t kMaxDumpBytes = 64ull << 20;

}  // namespace lorvik::worker
