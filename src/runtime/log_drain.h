// The log drain of a service thread: every 10 ms (the first tick at once,
// missed ticks made up back to back) it moves what the thread's log-capture
// layer queued into the service's log ring, so capturing an event costs the
// logging code one queue push and never touches the service's state.
//
// Runs on the service's own loop until cancelled; a queue whose layer is gone
// just stays empty.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/logs/capture.h"
#include "core/logs/log_buffer.h"
#include "runtime/semaphore.h"

namespace lorvik::runtime {

inline constexpr std::chrono::milliseconds kLogDrainPeriod{10};

// One tick's work: take what the receiver holds into a ring.
using LogDrainPass = std::function<boost::asio::awaitable<void>(LogReceiver&)>;

boost::asio::awaitable<void> run_log_drain(LogReceiver logs, LogDrainPass pass,
                                           std::chrono::steady_clock::duration period = kLogDrainPeriod);

// A worker's pass: every waiting entry moved into `buffer` under one hold of
// `lock` (the worker-state lock guarding it).
LogDrainPass drain_under_lock(AsyncMutex& lock, LogBuffer& buffer);

}  // namespace lorvik::runtime
