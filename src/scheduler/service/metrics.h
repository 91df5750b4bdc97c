// The scheduler service's own metrics, one block each in the scheduler's
// registry (the state machine's counters are the state's block): timing per
// handling category, the task-count gauges the batch handler refreshes, the
// tick's liveness counters, the senders' flushes and the sender-busy clock.
// Written on the scheduler thread, read on other threads through the
// registry: every cell is a relaxed atomic. Graph ingestion, finished-task
// handling, transitions and placement are timed by the state machine.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/metrics/registry.h"
#include "scheduler/service/cluster_gauges.h"

namespace lorvik::scheduler {

using LoopTimerPair = metrics::Timer;

struct SchedulerLoopTimers {
  LoopTimerPair busy;              // one chunk under the state borrow, lease expiry included
  LoopTimerPair metrics;           // task-count gauges after a TasksFinished
  LoopTimerPair heartbeat;         // one Heartbeat
  LoopTimerPair client_telemetry;  // one ClientTelemetry
  LoopTimerPair release;           // one ClientReleasesKeys
  LoopTimerPair query;             // one of the four queries
  LoopTimerPair observability;     // routing one LogsResponse or SpansResponse
  LoopTimerPair other;             // every other message
  LoopTimerPair queue_outbound;    // handing one chunk's outbound maps to the senders

  static constexpr auto metric_fields() {
    using T = SchedulerLoopTimers;
    return std::array{
        metrics::timer("loop_busy", &T::busy),
        metrics::timer("loop_metrics", &T::metrics),
        metrics::timer("loop_heartbeat", &T::heartbeat),
        metrics::timer("loop_client_telemetry", &T::client_telemetry),
        metrics::timer("loop_release", &T::release),
        metrics::timer("loop_query", &T::query),
        metrics::timer("loop_observability", &T::observability),
        metrics::timer("loop_other", &T::other),
        metrics::timer("loop_queue_outbound", &T::queue_outbound),
    };
  }
};

// Tasks in Waiting, Processing, Memory and Erred, summed over the prefixes
// after every TasksFinished.
struct TaskCountGauges {
  metrics::Cell waiting{0};
  metrics::Cell processing{0};
  metrics::Cell memory{0};
  metrics::Cell erred{0};

  static constexpr auto metric_fields() {
    using G = TaskCountGauges;
    return std::array{
        metrics::reset_gauge("tasks_waiting", &G::waiting),
        metrics::reset_gauge("tasks_processing", &G::processing),
        metrics::reset_gauge("tasks_memory", &G::memory),
        metrics::reset_gauge("tasks_erred", &G::erred),
    };
  }
};

// What the tick leaves for the stall report. Started and ended tick tasks
// are read as a pair, so a reset leaves them (and the stamp) alone.
struct TickCounters {
  metrics::Cell tick_tasks_started{0};
  metrics::Cell tick_tasks_ended{0};
  metrics::Cell ticks{0};
  metrics::Cell tick_weak_exits{0};
  metrics::Cell last_tick_ns{0};  // shared Time of the latest tick, 0 before the first

  static constexpr auto metric_fields() {
    using C = TickCounters;
    return std::array{
        metrics::gauge("tick_tasks_started", &C::tick_tasks_started),
        metrics::gauge("tick_tasks_ended", &C::tick_tasks_ended),
        metrics::counter("ticks", &C::ticks),
        metrics::counter("tick_weak_exits", &C::tick_weak_exits),
        metrics::gauge("last_tick_ns", &C::last_tick_ns),
    };
  }
};

// Flushes with at least one message.
struct WireSendCounters {
  metrics::Cell to_workers{0};
  metrics::Cell to_clients{0};

  static constexpr auto metric_fields() {
    using C = WireSendCounters;
    return std::array{
        metrics::counter("wire_sends_to_workers", &C::to_workers),
        metrics::counter("wire_sends_to_clients", &C::to_clients),
    };
  }
};

// Time during which at least one of the scheduler's sends is in progress,
// counted once for overlapping sends. Sends start and end on the scheduler
// thread only; the busy timer and the start of the stretch in progress are
// cells any thread reads.
class SenderFlushClock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : clock_(std::exchange(other.clock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (clock_) clock_->release();
    }

   private:
    friend class SenderFlushClock;
    explicit Guard(SenderFlushClock* clock) : clock_(clock) {}
    SenderFlushClock* clock_;
  };

  // Starts one measured send; the guard's end ends it.
  Guard start();
  // The shared Time at which the number of sends in progress last left
  // zero, or 0 while none is in progress.
  uint64_t busy_since_ns() const { return busy_since_.load(std::memory_order_relaxed); }
  // The busy stretches that have ended.
  const metrics::Timer& busy() const { return busy_; }

  static constexpr auto metric_fields() {
    using C = SenderFlushClock;
    return std::array{
        metrics::timer("loop_sender_busy", &C::busy_),
        metrics::gauge("sender_busy_since_ns", &C::busy_since_),
    };
  }

 private:
  void release();

  uint64_t in_progress_ = 0;  // the scheduler thread's
  metrics::Cell busy_since_{0};
  metrics::Timer busy_;
};

// The service's blocks of one scheduler's registry, made on first ask.
struct ServiceMetrics {
  std::shared_ptr<SchedulerLoopTimers> loop;
  std::shared_ptr<TaskCountGauges> tasks;
  std::shared_ptr<TickCounters> tick;
  std::shared_ptr<WireSendCounters> sends;
  std::shared_ptr<SenderFlushClock> flush_clock;
  std::shared_ptr<ClusterGauges> cluster;

  static ServiceMetrics of(metrics::Registry& registry);
};

// Adds the monotonic time since construction to one timer when it ends.
class LoopTimer {
 public:
  explicit LoopTimer(LoopTimerPair& pair) : pair_(pair), start_(std::chrono::steady_clock::now()) {}
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;
  ~LoopTimer() {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    pair_.add(elapsed.count() > 0 ? static_cast<uint64_t>(
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())
                                  : 0);
  }

 private:
  LoopTimerPair& pair_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace lorvik::scheduler
