// How the scheduler thread's observability tasks reach the scheduler state:
// a function that runs the given callback with the state borrowed for the
// duration of the call. The scheduler service supplies it over its state
// cell; tests and benchmarks pass a state they own. The callback never
// suspends, so no borrow outlives one step of the scheduler thread.
#pragma once

#include <functional>

#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

using StateAccess = std::function<void(const std::function<void(SchedulerState&)>&)>;

// Access to a state that outlives every task given it.
inline StateAccess direct_access(SchedulerState& st) {
  return [&st](const std::function<void(SchedulerState&)>& f) { f(st); };
}

}  // namespace lorvik::scheduler::observability
