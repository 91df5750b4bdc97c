// The answers to the four state queries of clients, built from one consistent
// state on the scheduler thread: one task's state, all task states, a text
// dump of the state, and the structured scheduler-state report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/messages/message.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

// Whether `msg` is one of the four queries.
bool is_state_query(const SchedulerMessage& msg);

// The answer to a query (a `Message::QueryResponse`), or nothing for any
// other message. `now_mono_ns` dates the workers' last heartbeats.
std::optional<Message> answer_query(const SchedulerState& st, const SchedulerMessage& msg, uint64_t now_mono_ns);

// The text of `QueryDumpState`: validation failure first, counts, workers
// sorted by address, then the Processing, Waiting, Erred and Memory tasks.
std::string dump_state_text(const SchedulerState& st);

// One worker as the scheduler-state report shows it.
WorkerStateInfo worker_state_info(const SchedWorkerState& ws, uint64_t now_mono_ns);

}  // namespace lorvik::scheduler
