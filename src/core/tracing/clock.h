// The process clock every timestamp of spans, worker metrics and process
// samples comes from. Until the clock is anchored it reads the wall clock; once
// anchored (by the first enable_tracing of the process) it reads the wall time of
// that moment plus the monotonic time elapsed since, so timestamps still look like
// epoch nanoseconds but never go backwards when the wall clock is set back.
//
// Thread-safe: any thread may read; the anchor is written at most once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace lorvik {

// A clock with its wall and monotonic sources given as functions, so the
// anchoring rule can be exercised against a wall clock that jumps. The process
// uses one instance over the real clocks (process_clock()).
// Aligned to whole cache lines: every span reads the anchor twice, and a
// variable written often beside it would make each of those reads a miss.
class alignas(64) AnchoredClock {
 public:
  // Signed nanoseconds since the Unix epoch; negative before the epoch.
  using WallSource = int64_t (*)();
  // Nanoseconds on a clock that is never set; only differences matter.
  using MonotonicSource = int64_t (*)();

  constexpr AnchoredClock(WallSource wall, MonotonicSource monotonic)
      : wall_(wall), monotonic_(monotonic) {}
  AnchoredClock(const AnchoredClock&) = delete;
  AnchoredClock& operator=(const AnchoredClock&) = delete;

  // Epoch nanoseconds; never fails. A wall clock that reads before the epoch
  // counts as 0, on both the unanchored path and when taking the anchor.
  uint64_t now_ns() const;

  // now_ns() for a reading of the monotonic source the caller has just taken:
  // once anchored, no clock is read. Unanchored, the wall clock is read, as
  // now_ns() would.
  uint64_t at(int64_t monotonic_ns) const;

  // Takes the anchor if none is set. Returns whether this call set it.
  bool anchor();
  bool anchored() const { return anchored_.load(std::memory_order_acquire); }

 private:
  uint64_t wall_now() const;
  // The epoch time of a monotonic reading; only once anchored.
  uint64_t since_anchor(int64_t monotonic_ns) const;

  WallSource wall_;
  MonotonicSource monotonic_;
  std::mutex anchor_mu_;  // serialises anchor(); readers use anchored_ only
  std::atomic<bool> anchored_{false};
  // Written once under anchor_mu_ before anchored_ is released; read after an
  // acquire load of anchored_.
  uint64_t wall_anchor_ = 0;
  int64_t monotonic_base_ = 0;
};

// The process's clock over the system wall clock and std::chrono::steady_clock
// (CLOCK_MONOTONIC: never set, so wall-clock changes do not reach it).
AnchoredClock& process_clock();

// now_ns() of the process clock.
uint64_t now_ns();

// The process clock's time for a steady-clock reading just taken (its
// monotonic source is the steady clock): a phase boundary that a caller times
// for itself can also stamp spans without reading the clock again.
uint64_t now_ns_at(std::chrono::steady_clock::time_point reading);

}  // namespace lorvik
