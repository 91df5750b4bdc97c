// The service's one way into the scheduler state machine: one scheduler
// message from an identified peer in, the messages for workers and clients
// out. Everything the service asks of the state's message handling goes
// through here, so the state machine's own entry point can replace the body
// without touching the service.
#pragma once

#include "core/messages/message.h"
#include "scheduler/state/state.h"
#include "core/util/result.h"

namespace lorvik::scheduler {

// Applies `msg`, sent by the connection registered as `from`, to `st`. An
// error names a message the state refuses (a worker registering with no
// threads); the state is then unchanged.
Result<Outbox> apply_to_state(SchedulerState& st, const SharedString& from, SchedulerMessage msg);

}  // namespace lorvik::scheduler
