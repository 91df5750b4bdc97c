/*
 * Collects a registry's blocks into one ServiceMetrics and measures the time with sends in
 * progress by counting guards.
 */
#include "scheduler/service/metrics.h"

#include "core/tracing/clock.h"

namespace lorvik::scheduler {

ServiceMetrics ServiceMetrics::of(metrics::Registry& registry) {
  return ServiceMetrics{registry.block<SchedulerLoopTimers>(), registry.block<TaskCountGauges>(),
                        registry.block<TickCounters>(), registry.block<WireSendCounters>(),
                        registry.block<SenderFlushClock>(), registry.block<ClusterGauges>()};
}

SenderFlushClock::Guard SenderFlushClock::start() {
  if (in_progress_++ == 0) busy_since_.store(now_ns(), std::memory_order_relaxed);
  return Guard(this);
}

void SenderFlushClock::release() {
  const uint64_t before = in_progress_;
  if (in_progress_ > 0) --in_progress_;
  const uint64_t since = busy_since_.load(std::memory_order_relaxed);
  // Only the step from one to zero ends a stretch: sends over 10-30 and 20-50 add 40 once, not 50.
  if (before != 1 || since == 0) return;
  const uint64_t now = now_ns();
  busy_since_.store(0, std::memory_order_relaxed);
  // Unsigned subtraction would wrap if now were behind since, so that case adds 0.
  busy_.add(now > since ? now - since : 0);
}

}  // namespace lorvik::scheduler
