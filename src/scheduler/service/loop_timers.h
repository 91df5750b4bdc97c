// Process-wide timing counters of the scheduler thread, per handling
// category, and the task-count gauges the batch handler refreshes. Written
// on scheduler threads, read by summaries, the dashboard and the metrics
// functions on other threads: every cell is a relaxed atomic.
//
// Graph ingestion, finished-task handling, transitions and placement are
// timed by the state machine's own counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lorvik::scheduler {

// Total nanoseconds and count of one category.
struct LoopTimerPair {
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> count{0};

  void add(uint64_t ns) {
    total_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  void reset() {
    total_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
  }
};

struct SchedulerLoopTimers {
  LoopTimerPair busy;              // one chunk under the state borrow, lease expiry included
  LoopTimerPair sender_busy;       // time with at least one send in progress
  LoopTimerPair metrics;           // task-count gauges after a TasksFinished
  LoopTimerPair heartbeat;         // one Heartbeat
  LoopTimerPair client_telemetry;  // one ClientTelemetry
  LoopTimerPair release;           // one ClientReleasesKeys
  LoopTimerPair query;             // one of the four queries
  LoopTimerPair observability;     // routing one LogsResponse or SpansResponse
  LoopTimerPair other;             // every other message
  LoopTimerPair queue_outbound;    // handing one chunk's outbound maps to the senders

  void reset();
};
SchedulerLoopTimers& loop_timers();

// Tasks in Waiting, Processing, Memory and Erred, summed over the prefixes
// after every TasksFinished.
struct TaskCountGauges {
  std::atomic<uint64_t> waiting{0};
  std::atomic<uint64_t> processing{0};
  std::atomic<uint64_t> memory{0};
  std::atomic<uint64_t> erred{0};

  void reset();
};
TaskCountGauges& task_count_gauges();

// Adds the monotonic time since construction to one pair when it ends.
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
