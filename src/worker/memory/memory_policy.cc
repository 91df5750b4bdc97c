/*
 * Weighs the worker's state against process memory figures, once per call, to choose a collection,
 * a trim, both or neither. read_pressure reduces the task tables and pause flag to a few values,
 * and decide combines these with the allocator's figures. Between calls only three optional
 * timestamps persist: the last collection, the last trim and the start of the current idle
 * stretch.
 */
#include "worker/memory/memory_policy.h"

#include "core/settings/settings.h"

namespace lorvik::worker {

// Saturation keeps a huge setting long: from 18'446'744'074 seconds the product no longer fits,
// and a wrapped value could become a short interval.
uint64_t seconds_to_ns(uint64_t secs) {
  uint64_t ns;
  return __builtin_mul_overflow(secs, uint64_t{1'000'000'000}, &ns) ? UINT64_MAX : ns;
}

MemoryPolicySettings read_memory_policy_settings() {
  MemoryPolicySettings s;
  s.trim_on_spill = settings::kMallocTrimOnSpill.read();
  s.trim_auto = settings::kMallocTrimAuto.read();
  s.gc_on_pressure = settings::kPythonGcOnPressure.read();
  s.interval_ns = seconds_to_ns(settings::kMallocTrimIntervalSecs.read());
  s.idle_ns = seconds_to_ns(settings::kMallocTrimIdleSecs.read());
  s.min_rss_excess_bytes = settings::kMallocTrimMinRssExcessBytes.read();
  s.min_free_bytes = settings::kMallocTrimMinFreeBytes.read();
  return s;
}

std::string_view trim_reason_name(TrimReason reason) {
  return reason == TrimReason::kPressure ? "pressure" : "idle";
}

PressureReading read_pressure(const WorkerStateData& state) {
  PressureReading r;
  r.pressure = state.memory_test() || state.paused;
  r.no_work = state.ready.empty() && state.executing.empty() && state.waiting.empty() &&
              state.waiting_on_disk.empty();
  r.io_busy = !state.spilling.empty() || !state.unspilling.empty() || !state.receiving_to_disk.empty();
  r.managed_bytes = state.managed_bytes;
  return r;
}

// A true result also stamps `last`, so ask only when the job will really start. An empty `last`
// passes at once.
bool MemoryPolicy::spaced(std::optional<uint64_t>& last, uint64_t now_ns) const {
  // A clock that went back counts as no time passed.
  if (last && (now_ns < *last || now_ns - *last < settings_.interval_ns)) return false;
  last = now_ns;
  return true;
}

uint64_t MemoryPolicy::idle_for_ns(uint64_t now_ns) const {
  if (!idle_since_ns_ || now_ns < *idle_since_ns_) return 0;
  return now_ns - *idle_since_ns_;
}

PolicyDecision MemoryPolicy::decide(const PolicyInputs& in, uint64_t now_ns) {
  PolicyDecision d;
  const bool pressure = in.reading.pressure;
  if (pressure && settings_.gc_on_pressure) d.collect = spaced(last_gc_ns_, now_ns);

  // Data still arriving for any worker of the process keeps this one busy.
  const bool idle = in.reading.no_work && !in.reading.io_busy && in.inbound_in_flight_bytes == 0;
  // Tracked on every call, even with trimming off or pressure on. Idle first seen at 5 s with a 10
  // s idle_ns becomes due at 15 s; one busy heartbeat starts the count over.
  if (!idle) {
    idle_since_ns_.reset();
  } else if (!idle_since_ns_) {
    idle_since_ns_ = now_ns;
  }

  std::optional<TrimReason> reason;
  // This branch skips the free-memory and excess thresholds, which apply only to automatic trims.
  if (pressure && settings_.trim_on_spill) {
    reason = TrimReason::kPressure;
  } else if (settings_.trim_auto && in.free_bytes >= settings_.min_free_bytes) {
    uint64_t accounted;
    if (__builtin_add_overflow(in.allocated_bytes, in.mmap_bytes, &accounted)) accounted = UINT64_MAX;
    // Resident memory beyond what allocations use. With 1000 MiB resident, 500 allocated and 200
    // mmapped, the excess is 300 MiB, above the default 256. Unsigned subtraction would wrap,
    // hence the floor at 0.
    const uint64_t excess = in.rss_bytes > accounted ? in.rss_bytes - accounted : 0;
    if (excess >= settings_.min_rss_excess_bytes) {
      if (pressure) {
        reason = TrimReason::kPressure;
      } else if (idle && idle_for_ns(now_ns) >= settings_.idle_ns) {
        reason = TrimReason::kIdle;
      }
    }
  }
  // Tested last, so a heartbeat without a reason leaves the trim clock untouched.
  if (reason && spaced(last_trim_ns_, now_ns)) d.trim = reason;
  return d;
}

}  // namespace lorvik::worker
