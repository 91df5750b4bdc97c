// The scheduler's dashboard as the service runs it: the server on its own
// thread, and on the scheduler thread the update publisher, the report
// answerer and the log drain, started only once the server listens.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/logs/capture.h"
#include "scheduler/dashboard/dashboard.h"
#include "scheduler/service/service.h"

namespace lorvik::scheduler {

class Scheduler;

struct DashboardRun {
  DashboardOptions options;
  std::vector<dashboard::SocketAddress> candidates;
  dashboard::DashboardAddress address;
  // Written on the scheduler thread once the server listens; dropped after
  // that thread has ended, which stops the server and joins its thread.
  std::unique_ptr<dashboard::DashboardServer> server;
  // The drain's end of the scheduler thread's log capture.
  LogReceiver logs;
};

// The addresses to try, or the error that fails the service's start. A
// disabled dashboard has none and its address is set to none at once.
Status prepare_dashboard(DashboardRun& run);

// On the scheduler thread: the capture layer beside a console sink for
// errors, as the thread's log subscriber while the guard lives.
std::unique_ptr<log::ScopedDefault> capture_scheduler_logs(DashboardRun& run);

// Spawns the start of the dashboard in the scheduler's task set; nothing when
// it is disabled.
void start_scheduler_dashboard(const std::shared_ptr<Scheduler>& scheduler, const SharedCells& cells,
                               std::shared_ptr<DashboardRun> run);

}  // namespace lorvik::scheduler
