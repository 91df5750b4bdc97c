#include "core/tracing/clock.h"

#include <time.h>

namespace lorvik {

namespace {

// clock_gettime itself, the call std::chrono's clocks make through a wrapper
// of their own: the clock is read twice for every span.
int64_t read_clock(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t system_wall_ns() { return read_clock(CLOCK_REALTIME); }

// CLOCK_MONOTONIC, as std::chrono::steady_clock reads it.
int64_t steady_ns() { return read_clock(CLOCK_MONOTONIC); }

}  // namespace

uint64_t AnchoredClock::wall_now() const {
  // Before the epoch there is no sensible epoch-nanosecond value; 0 keeps the
  // type unsigned and the process running.
  int64_t ns = wall_();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t AnchoredClock::now_ns() const {
  if (!anchored_.load(std::memory_order_acquire)) return wall_now();
  return since_anchor(monotonic_());
}

uint64_t AnchoredClock::at(int64_t monotonic_ns) const {
  if (!anchored_.load(std::memory_order_acquire)) return wall_now();
  return since_anchor(monotonic_ns);
}

uint64_t AnchoredClock::since_anchor(int64_t now) const {
  // A monotonic reading behind the base cannot happen on a real clock; if a
  // source ever does it, the anchor itself is the answer rather than a wrap.
  uint64_t elapsed = now > monotonic_base_
                         ? static_cast<uint64_t>(now) - static_cast<uint64_t>(monotonic_base_)
                         : 0;
  uint64_t out;
  if (__builtin_add_overflow(wall_anchor_, elapsed, &out)) return UINT64_MAX;
  return out;
}

bool AnchoredClock::anchor() {
  std::lock_guard lock(anchor_mu_);
  if (anchored_.load(std::memory_order_relaxed)) return false;
  wall_anchor_ = wall_now();
  monotonic_base_ = monotonic_();
  anchored_.store(true, std::memory_order_release);
  return true;
}

namespace {
// Constant-initialised, so reading it needs no guard and works during static
// initialisation of other files.
constinit AnchoredClock g_process_clock(&system_wall_ns, &steady_ns);
}  // namespace

AnchoredClock& process_clock() { return g_process_clock; }

uint64_t now_ns() {
  // The process clock's own sources, called here directly rather than through
  // its pointers: every span reads the clock twice.
  if (!g_process_clock.anchored()) return g_process_clock.now_ns();
  return g_process_clock.at(steady_ns());
}

uint64_t now_ns_at(std::chrono::steady_clock::time_point reading) {
  return g_process_clock.at(
      std::chrono::duration_cast<std::chrono::nanoseconds>(reading.time_since_epoch()).count());
}

}  // namespace lorvik
