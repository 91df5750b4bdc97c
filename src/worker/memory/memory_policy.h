// The memory-release policy a worker's heartbeat applies once a second:
// whether memory pressure asks for an I/O check (spilling), a collection by
// the Python garbage collector, or a trim that hands the allocator's free
// memory back to the operating system. Collections and trims are
// rate-limited, each on its own clock of the same interval.
//
// Pure: time comes in as an argument (monotonic nanoseconds), so tests drive
// the rate limits with a fake clock. A MemoryPolicy belongs to one heartbeat
// loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "worker/state/state.h"

namespace lorvik::worker {

// The settings, from their rows in the settings table (core/settings).
struct MemoryPolicySettings {
  bool trim_on_spill = false;              // LORVIK_MALLOC_TRIM_ON_SPILL
  bool trim_auto = true;                   // LORVIK_MALLOC_TRIM_AUTO
  bool gc_on_pressure = false;             // LORVIK_PYTHON_GC_ON_PRESSURE
  uint64_t interval_ns = 10'000'000'000;   // LORVIK_MALLOC_TRIM_INTERVAL_SECS
  uint64_t idle_ns = 10'000'000'000;       // LORVIK_MALLOC_TRIM_IDLE_SECS
  uint64_t min_rss_excess_bytes = 268435456;  // LORVIK_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES
  uint64_t min_free_bytes = 536870912;        // LORVIK_MALLOC_TRIM_MIN_FREE_BYTES
};

// Whole seconds as nanoseconds, saturating.
uint64_t seconds_to_ns(uint64_t secs);

// Reads the seven variables now. Called once per worker, by whoever builds
// it, on the thread that builds it.
MemoryPolicySettings read_memory_policy_settings();

// The reason a trim was asked for, as its log lines name it.
enum class TrimReason : uint8_t { kPressure, kIdle };
std::string_view trim_reason_name(TrimReason reason);

// What the heartbeat reads under the worker-state lock, after its pause
// update.
struct PressureReading {
  // The state's memory rule (managed or process memory over the spill
  // thresholds) or a paused worker: an I/O check is posted, and the
  // collection and trim count it as pressure.
  bool pressure = false;
  // No ready, executing, waiting or waiting-on-disk task.
  bool no_work = false;
  // A spill, an unspill or a receive-to-disk write in flight.
  bool io_busy = false;
  uint64_t managed_bytes = 0;
};
PressureReading read_pressure(const WorkerStateData& state);

// The heartbeat's figures taken outside the lock.
struct PolicyInputs {
  PressureReading reading;
  uint64_t inbound_in_flight_bytes = 0;  // process-wide, negative read as 0
  uint64_t rss_bytes = 0;
  // The allocator's figures; 0 where it reports none.
  uint64_t allocated_bytes = 0;
  uint64_t mmap_bytes = 0;
  uint64_t free_bytes = 0;
};

struct PolicyDecision {
  bool collect = false;              // start a garbage collection
  std::optional<TrimReason> trim;    // start a trim
};

class MemoryPolicy {
 public:
  explicit MemoryPolicy(MemoryPolicySettings settings) : settings_(settings) {}

  // One heartbeat's decisions at monotonic time `now_ns`. A decision to
  // start a job stamps its clock, so the next of its kind waits a full
  // interval; a job that is due but spaced out is dropped, not deferred.
  PolicyDecision decide(const PolicyInputs& in, uint64_t now_ns);

  const MemoryPolicySettings& settings() const { return settings_; }
  // How long the worker has been idle (0 when it is not idle).
  uint64_t idle_for_ns(uint64_t now_ns) const;

 private:
  bool spaced(std::optional<uint64_t>& last, uint64_t now_ns) const;

  MemoryPolicySettings settings_;
  std::optional<uint64_t> last_trim_ns_;
  std::optional<uint64_t> last_gc_ns_;
  std::optional<uint64_t> idle_since_ns_;
};

}  // namespace lorvik::worker
