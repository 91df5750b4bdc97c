// The worker service's counters: one block in each worker's metrics
// registry, read through it by the module's metrics functions. Relaxed
// atomic adds from any thread (the worker loop, its executor threads); two
// workers in one process share none.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "core/metrics/registry.h"

namespace lorvik::worker {

// The executors' counters and the worker loop's in lines of their own, and
// the whole in lines no other variable shares: each is added to for every
// task, and a loop that found its line taken by an executor's add would wait
// for it on every task.
struct alignas(64) WorkerCounters {
  // Executions, counted by the executor threads whatever their outcome:
  // reported as "task_execute_count", "task_execute_ms" (total / 1e6) and
  // "task_execute_us" (the mean in microseconds).
  metrics::Timer task_execute;
  // Current results whose task still wanted them, by outcome.
  alignas(64) metrics::Cell tasks_executed{0};
  metrics::Cell tasks_failed{0};
  // Reports queued for the scheduler, and scheduler messages handled.
  metrics::Cell messages_sent{0};
  metrics::Cell messages_received{0};
  // Batch sends attempted on the scheduler connection, and messages read from it.
  metrics::Cell wire_sends_to_scheduler{0};
  metrics::Cell wire_recv_from_scheduler{0};
  metrics::Cell wire_batches_recv_from_scheduler{0};

  static constexpr auto metric_fields() {
    using C = WorkerCounters;
    return std::array{
        metrics::timer("task_execute", &C::task_execute),
        metrics::counter("tasks_executed", &C::tasks_executed),
        metrics::counter("tasks_failed", &C::tasks_failed),
        metrics::counter("messages_sent", &C::messages_sent),
        metrics::counter("messages_received", &C::messages_received),
        metrics::counter("wire_sends_to_scheduler", &C::wire_sends_to_scheduler),
        metrics::counter("wire_recv_from_scheduler", &C::wire_recv_from_scheduler),
        metrics::counter("wire_batches_recv_from_scheduler", &C::wire_batches_recv_from_scheduler),
    };
  }
};

inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

}  // namespace lorvik::worker
