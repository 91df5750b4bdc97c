// Process-wide counters of the worker service, shared by every worker of the
// process and read by the module's metrics functions. Relaxed atomic adds
// from any thread; `reset` zeroes them all.
#pragma once

#include <atomic>
#include <cstdint>

namespace lorvik::worker {

// The executors' counters and the worker loop's in lines of their own, and
// the whole in lines no other variable shares: each is added to for every
// task, and a loop that found its line taken by an executor's add would wait
// for it on every task.
struct alignas(64) WorkerCounters {
  // Executions, counted by the executor threads whatever their outcome:
  // reported as "task_execute_count", "task_execute_ms" (total / 1e6) and
  // "task_execute_us" (the mean in microseconds).
  std::atomic<uint64_t> task_execute_ns{0};
  std::atomic<uint64_t> task_execute_count{0};
  // Current results whose task still wanted them, by outcome.
  alignas(64) std::atomic<uint64_t> tasks_executed{0};
  std::atomic<uint64_t> tasks_failed{0};
  // Reports queued for the scheduler, and scheduler messages handled.
  std::atomic<uint64_t> messages_sent{0};
  std::atomic<uint64_t> messages_received{0};
  // Batch sends attempted on the scheduler connection, and messages read from it.
  std::atomic<uint64_t> wire_sends_to_scheduler{0};
  std::atomic<uint64_t> wire_recv_from_scheduler{0};
  std::atomic<uint64_t> wire_batches_recv_from_scheduler{0};

  void reset();
};

WorkerCounters& counters();

inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

}  // namespace lorvik::worker
