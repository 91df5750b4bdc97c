// Bounded busy-waiting before a thread goes to sleep.
//
// Every hop of a request wakes a thread. On a virtual machine, waking a
// thread whose processor has halted costs an interrupt through the
// hypervisor: tens of microseconds, against a few for a processor that is
// still running. A thread that has just done work and expects more soon
// therefore keeps looking for it for a short while before it blocks.
//
// The spin is bounded four ways: by a time budget (LORVIK_SPIN_US, 0 turns
// spinning off), by recent activity (a thread whose last sleep was long is
// idle and blocks at once, so an idle process spins nothing), by a
// process-wide cap on threads spinning at one time (half the processors), so
// spinners never take every core from the threads doing the work, and by
// contention: a spinner that lost its processor to another thread stops
// spinning for a while (see SpinBackoff).
//
// A thread that waits for replies from other processes (a request's round
// trip through a scheduler and a worker) waits longer than the budget each
// time, so it would sleep before every reply and pay the wake-up on each
// hop. Such a thread's policy may stretch the budget to what its recent
// waits took, up to a bound (SpinPolicy::stretch); while its waits are
// longer than that bound, it spins the plain budget.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lorvik::runtime {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct SpinPolicy {
  // How long one spin lasts at most; zero never spins.
  std::chrono::nanoseconds budget{0};
  // How far a spin may grow past `budget` for a thread whose recent waits
  // were short: up to twice their moving average. Zero (or anything not
  // above `budget`) never stretches.
  std::chrono::nanoseconds stretch{0};
  // A sleep at least this long marks the thread idle: it does not spin
  // until a sleep is shorter again.
  std::chrono::nanoseconds idle_after{std::chrono::milliseconds(1)};
  // Threads of the process that may spin at one time; the rest block at once.
  std::size_t max_spinners = 0;
  // A look that took longer than this means another thread had the
  // processor for a time slice: the spin ends and the gate backs off.
  std::chrono::nanoseconds displaced_after{std::chrono::milliseconds(1)};
  // How long a gate stays off after a displacement: the first time, then
  // doubled for each one that comes within a back-off's length of the
  // last back-off's end, up to the longest.
  std::chrono::nanoseconds backoff_first{std::chrono::milliseconds(10)};
  std::chrono::nanoseconds backoff_longest{std::chrono::seconds(1)};
  // The clock the gate reads; tests give it one they move by hand.
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;

  // The process's policy: LORVIK_SPIN_US (microseconds, read once; 100 when
  // unset or not a decimal number) and half the processors.
  static const SpinPolicy& process();
  // The process's policy for a thread that mostly waits for replies from
  // other processes: stretched up to ten budgets.
  static const SpinPolicy& replies();
  static SpinPolicy off() { return SpinPolicy{}; }
};

// One of the process's spinning places, held for the length of one spin.
class SpinSlot {
 public:
  // A place when fewer than `max` are taken, else nullopt.
  static std::optional<SpinSlot> take(std::size_t max);
  SpinSlot(SpinSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  SpinSlot& operator=(SpinSlot&&) = delete;
  ~SpinSlot();

  // Places taken now, process-wide.
  static std::size_t taken();

 private:
  SpinSlot() = default;
  bool held_ = false;
};

// Keeps one thread from spinning for a while after a spin of it lost its
// processor.
//
// A spinner that loses its processor (to the yield between looks, or to a
// time slice's end) is runnable but not running, and nothing wakes it when
// its work arrives: it waits until the other thread's slice ends, which on
// a busy machine took 3-4 ms, against tens of microseconds for a thread
// woken from a sleep. So a spin whose look took far longer than a look
// takes ends at once, and the thread does not spin again until its
// back-off has passed; while other threads want the processors, sleeping
// is faster.
class SpinBackoff {
 public:
  explicit SpinBackoff(const SpinPolicy& policy)
      : displaced_after_(policy.displaced_after), first_(policy.backoff_first), longest_(policy.backoff_longest) {}

  // Whether a back-off runs at `now`: the thread should not spin.
  bool quiet(std::chrono::steady_clock::time_point now) const { return now < quiet_until_; }

  // Given when the previous look ended and when this one did: whether the
  // processor was taken meanwhile, in which case a back-off starts.
  bool displaced(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now) {
    if (now - last <= displaced_after_) return false;
    ++displacements_;
    // A displacement soon after a back-off ended means a machine that stays
    // busy: each one then costs a stall, so they are spaced out further and
    // further. One now and then starts over from the first back-off.
    const bool again = displacements_ > 1 && now - quiet_until_ < backoff_;
    backoff_ = again ? std::min(2 * backoff_, longest_) : first_;
    quiet_until_ = now + backoff_;
    return true;
  }

  std::size_t displacements() const { return displacements_; }

 private:
  std::chrono::nanoseconds displaced_after_;
  std::chrono::nanoseconds first_;
  std::chrono::nanoseconds longest_;
  std::size_t displacements_ = 0;
  std::chrono::nanoseconds backoff_{0};
  std::chrono::steady_clock::time_point quiet_until_{};
};

// Decides, for one thread, whether to spin before its next sleep.
class SpinGate {
 public:
  explicit SpinGate(const SpinPolicy& policy) : policy_(policy), backoff_(policy) {}

  // Calls `ready()` between short pauses until it returns true or the budget
  // is spent. Spins only while the thread is active, a place is free and no
  // back-off runs; returns whether `ready()` said yes (false at once when it
  // did not spin).
  template <class Ready>
  bool spin(Ready&& ready) {
    spun_ = std::chrono::nanoseconds(0);
    if (!active_ || policy_.budget.count() <= 0) return false;
    auto last = policy_.now();
    if (backoff_.quiet(last)) return false;
    auto slot = SpinSlot::take(policy_.max_spinners);
    if (!slot) return false;
    ++spins_;
    const auto start = last;
    const auto until = start + budget();
    for (;;) {
      if (ready()) {
        ++found_;
        waited(last - start);
        return true;
      }
      for (int i = 0; i < kPausesPerLook; ++i) cpu_relax();
      // A thread woken onto this processor would otherwise wait for the
      // spin to end: the kernel does not preempt a spinner for it. On a
      // machine with more runnable threads than processors the yield is
      // what keeps spinning affordable: the woken thread is often the one
      // whose work the spinner waits for, and a spinner that kept its
      // processor for the whole budget made hand-offs several times slower.
      std::this_thread::yield();
      const auto now = policy_.now();
      if (backoff_.displaced(last, now) || now >= until) {
        spun_ = now - start;
        return false;
      }
      last = now;
    }
  }

  // Reports how long the thread then slept.
  void slept(std::chrono::nanoseconds how_long) {
    active_ = how_long < policy_.idle_after;
    waited(spun_ + how_long);
    spun_ = std::chrono::nanoseconds(0);
  }

  // How long the next spin may last: the policy's budget, stretched while
  // the recent waits were within the policy's stretch.
  std::chrono::nanoseconds budget() const {
    if (policy_.stretch <= policy_.budget || recent_wait_ > policy_.stretch) return policy_.budget;
    return std::clamp(2 * recent_wait_, policy_.budget, policy_.stretch);
  }

  bool enabled() const { return policy_.budget.count() > 0 && policy_.max_spinners > 0; }
  bool active() const { return active_; }
  // Spins started, those that found work, and those that lost the processor.
  std::size_t spins() const { return spins_; }
  std::size_t found() const { return found_; }
  std::size_t displacements() const { return backoff_.displacements(); }

 private:
  // A look costs from a load to a system call; a few pauses between looks
  // leave the memory bus and a sibling hyperthread alone.
  static constexpr int kPausesPerLook = 8;

  // One wait, from a spin's start to its work (found by the spin or after
  // the sleep that followed), into the moving average (weight 1/4). A wait
  // counts as at most twice the stretch: after one long sleep, a few short
  // waits bring the average back within reach.
  void waited(std::chrono::nanoseconds how_long) {
    if (policy_.stretch <= policy_.budget) return;
    const auto sample = std::min(how_long, 2 * policy_.stretch);
    recent_wait_ += (sample - recent_wait_) / 4;
  }

  SpinPolicy policy_;
  SpinBackoff backoff_;
  bool active_ = true;
  std::chrono::nanoseconds spun_{0};         // by the last spin that found nothing
  std::chrono::nanoseconds recent_wait_{0};  // moving average of waits
  std::size_t spins_ = 0;
  std::size_t found_ = 0;
};

// Runs the completions other threads handed to the loop and at most one
// handler of `context`'s queue, waiting for work as io_context::run_one does
// (0 once stopped or out of work); when nothing is ready, it first polls for
// as long as `gate` lets it spin. Returns how many ran.
std::size_t run_one_spinning(boost::asio::io_context& context, SpinGate& gate);
// Runs `context` until it is stopped or out of work, spinning as `gate`
// allows before each sleep.
void run_spinning(boost::asio::io_context& context, SpinGate& gate);

}  // namespace lorvik::runtime
