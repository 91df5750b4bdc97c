// The part of instruction dispatch that needs no Worker: what the heartbeat
// uses for the execute instructions it gets when a paused worker resumes.
#pragma once

#include "worker/service/counters.h"
#include "worker/service/executor.h"
#include "worker/service/outbound.h"
#include "worker/state/events.h"

namespace lorvik::runtime {
class BlockingPool;
class EventLoop;
}  // namespace lorvik::runtime

namespace lorvik::worker {

// Where the common instructions go. Every pointer is non-null and outlives
// the call; the loop and the pool also outlive the spill-file deletions it
// starts.
struct DispatchTargets {
  ExecutorSender* executor;
  OutboundSender* outbound;
  runtime::EventLoop* loop;
  runtime::BlockingPool* pool;
  WorkerCounters* counters;
};

// Carries out an execute (to the executor queue), a send-to-scheduler (to
// the outbound queue, a finished task as a finished-task item) or a
// delete-spill-file instruction (removed on the blocking pool, a failure
// logged). Any other kind needs the Worker: it is logged and dropped. A
// closed queue drops its item silently.
void execute_common_instruction(const DispatchTargets& targets, WorkerInstruction instruction);

// The outbound item of a send-to-scheduler instruction (a finished task as a
// finished-task item), counted as a message sent.
OutboundMessage outbound_report(WorkerInstruction::SendToScheduler& report, WorkerCounters& counters);

}  // namespace lorvik::worker
