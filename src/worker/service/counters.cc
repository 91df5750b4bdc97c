/*
 * Hands out one process-wide counter block, built on first use, and zeroes a block's counters in
 * place.
 */
#include "worker/service/counters.h"

namespace lorvik::worker {

WorkerCounters& counters() {
  static WorkerCounters c;
  return c;
}

void WorkerCounters::reset() {
  for (auto* a : {&task_execute_ns, &task_execute_count, &tasks_executed, &tasks_failed, &messages_sent,
                  &messages_received, &wire_sends_to_scheduler, &wire_recv_from_scheduler,
                  &wire_batches_recv_from_scheduler}) {
    // Each store stands alone, so adds racing with a reset may survive in one counter and vanish
    // in another.
    a->store(0, std::memory_order_relaxed);
  }
}

}  // namespace lorvik::worker
