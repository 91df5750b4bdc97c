// A real scheduler service for the worker's end-to-end tests, behind a
// header that does not pull the scheduler's state machine into the test's
// translation unit (its names would meet the worker state machine's).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "comm/comm.h"
#include "scheduler/expand/expansion.h"

namespace lorvik::worker::testing {

class SchedulerHost {
 public:
  // Starts the service listening on `address`; aborts the test run (by
  // exception) when it cannot bind.
  SchedulerHost(comm::TransportPtr transport, std::string address);
  // With an expression expander, and at most `expansions_per_client`
  // submissions of one client in flight.
  SchedulerHost(comm::TransportPtr transport, std::string address, std::shared_ptr<const expand::Expander> expander,
                size_t expansions_per_client = 64);
  ~SchedulerHost();

  const std::string& address() const;
  size_t workers() const;  // registered workers
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvik::worker::testing
