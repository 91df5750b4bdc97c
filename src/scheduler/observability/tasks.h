// The observability tasks of the scheduler thread besides the answerer: the
// dashboard-update publisher and the scheduler's log drain. The scheduler
// service starts them once its dashboard is up and ends them by dropping its
// task set.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/logs/capture.h"
#include "core/process/process_sampler.h"
#include "runtime/broadcast.h"
#include "scheduler/observability/state_access.h"
#include "scheduler/observability/update.h"

namespace lorvik::scheduler::observability {

inline constexpr std::chrono::milliseconds kDashboardUpdatePeriod{100};
// Updates the broadcast channel holds for a slow browser before it skips.
inline constexpr size_t kUpdateChannelCapacity = 64;

using UpdateSender = runtime::BroadcastSender<SharedUpdate>;
using UpdateReceiver = runtime::BroadcastReceiver<SharedUpdate>;
using UpdateSubscriber = runtime::BroadcastSubscriber<SharedUpdate>;

inline std::pair<UpdateSender, UpdateReceiver> update_channel() {
  return runtime::broadcast_channel<SharedUpdate>(kUpdateChannelCapacity);
}

struct PublisherSources {
  // What the cloud detection found, moved into the updates once.
  std::shared_ptr<CloudCell> cloud;
  // Where the updates' process readings come from, read by whichever thread
  // refreshes it (the dashboard thread, as it takes each update); null reads
  // /proc on the scheduler thread at each build.
  std::shared_ptr<HandedOffProcessSample> process;
};

// Every period (the first tick at once, missed ticks skipped): while a
// browser is subscribed, builds one update under one borrow of the state and
// publishes it without waiting for anyone. With nobody subscribed it builds
// nothing and moves no cursor. Runs until cancelled; the sender goes with it.
//
// An update's processor and memory figures are the process reading handed
// over since the previous update, when one was and it is at most two periods
// old; otherwise (the first update, after a gap, or with nobody refreshing)
// one read at the build. Its time is the build's.
boost::asio::awaitable<void> run_dashboard_updates(UpdateSender updates, StateAccess access,
                                                   PublisherSources sources,
                                                   std::chrono::steady_clock::duration period = kDashboardUpdatePeriod);

// The scheduler's log drain: every 10 ms, each waiting entry is pushed into
// the state's log ring under a borrow of its own.
boost::asio::awaitable<void> run_scheduler_log_drain(LogReceiver logs, StateAccess access);

}  // namespace lorvik::scheduler::observability
