// Coalescing of one inbound chunk before it reaches the scheduler state:
// runs of finished-task reports become one `TasksFinished` per worker, runs
// of results for clients one `DataForClients`, and consecutive data-received
// reports of one (source, receiver) pair one `DataReceived`. Pure; used by the
// batch handler on the scheduler thread.
#pragma once

#include <vector>

#include "core/messages/message.h"

namespace lorvik::scheduler {

// Rewrites `chunk` in one pass. Every kind of group flushes the other two, so
// the kinds keep their order of arrival; only the order of the per-worker
// `TasksFinished` of one run is not that of arrival (it is first-seen order).
// A `DataForClient` gets a fresh trace id and span id, taken in that order.
std::vector<Message> batch_inbound_scheduler_messages(std::vector<Message> chunk);

}  // namespace lorvik::scheduler
