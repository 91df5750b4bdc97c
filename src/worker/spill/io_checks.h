// The I/O-check loop's shape: every request queued since the last run leads
// to one run of the spill and unspill decision, and an empty decision to no
// dispatch. Asking is cheap for the askers (the receive path asks after
// every batch); the decision scans the worker state, so bursts collapse.
#pragma once

#include <functional>
#include <utility>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "runtime/mpsc.h"
#include "worker/spill/spill_file.h"  // Task
#include "worker/state/events.h"

namespace lorvik::worker {

// Runs until the channel is closed and empty. `decide` takes the state lock
// and returns the decision's instructions; `execute` carries them out.
inline Task<void> run_io_checks(runtime::Receiver<std::monostate>& checks, std::function<Task<Instructions>()> decide,
                                std::function<Task<void>(Instructions)> execute) {
  for (;;) {
    auto check = co_await checks.async_recv(boost::asio::use_awaitable);
    if (!check) co_return;
    while (checks.try_recv()) {
    }
    // Named before the await (GCC 12 destroys a temporary of a co_await
    // expression twice).
    auto decided = decide();
    Instructions out = co_await std::move(decided);
    if (out.empty()) continue;
    auto executed = execute(std::move(out));
    co_await std::move(executed);
  }
}

}  // namespace lorvik::worker
