// The SIGTERM dump loop, one of the loops a worker races: it waits for
// SIGTERM, writes this worker's death dump and ends the process by SIGTERM.
// Every worker of a process runs its own, so each leaves its own dump (the
// first to finish ends the process).
//
// Runs on the worker's event loop. The dump is built in ordinary task
// context, never inside the signal handler; while it waits for the
// worker-state lock it sleeps asynchronously, so the holder can finish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "worker/memory/death_dump.h"
#include "worker/memory/dump_files.h"
#include "worker/spill/io_metrics.h"

namespace lorvik::worker {

// How long the dump tries for the state lock, and how often.
inline constexpr uint64_t kDumpLockRetryNs = 1'000'000;

struct DumpSources {
  std::string worker;  // the worker's address
  std::shared_ptr<WorkerIoMetrics> metrics;
  DumpLocation location;
  // One try of the worker-state lock without waiting: when it is free, the
  // full document built while holding it (build_locked_dump); none when
  // someone else holds it.
  std::function<std::optional<Json>(const DumpSnapshot&, const DumpCounters&, uint64_t wait_ns)> try_locked_dump;
};

// The full document when the state lock comes free within 50 ms (tried
// every millisecond), else the reduced one.
boost::asio::awaitable<Json> build_best_effort_dump(const DumpSources& sources, const DumpSnapshot& snapshot,
                                                    const DumpCounters& counters);

// Never returns normally: after a SIGTERM it writes the dump and re-raises
// the signal. When SIGTERM cannot be subscribed to, it logs a warning
// (target "lifecycle") and waits until cancelled; SIGTERM keeps its effect.
boost::asio::awaitable<void> sigterm_dump_loop(DumpSources sources);

}  // namespace lorvik::worker
