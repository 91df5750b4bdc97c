/*
 * Hands out the process-wide timing pairs and task-count gauges, each set a function-local static
 * built on first call, and zeroes them cell by cell.
 */
#include "scheduler/service/loop_timers.h"

namespace lorvik::scheduler {

void SchedulerLoopTimers::reset() {
  // A pair left out of this list would keep its totals across a reset.
  for (LoopTimerPair* pair : {&busy, &sender_busy, &metrics, &heartbeat, &client_telemetry, &release, &query,
                              &observability, &other, &queue_outbound}) {
    pair->reset();
  }
}

SchedulerLoopTimers& loop_timers() {
  static SchedulerLoopTimers timers;
  return timers;
}

void TaskCountGauges::reset() {
  for (auto* gauge : {&waiting, &processing, &memory, &erred}) gauge->store(0, std::memory_order_relaxed);
}

TaskCountGauges& task_count_gauges() {
  static TaskCountGauges gauges;
  return gauges;
}

}  // namespace lorvik::scheduler
