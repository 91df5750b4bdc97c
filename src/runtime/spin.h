// Bounded busy-waiting before a thread goes to sleep.
//
// Every hop of a request wakes a thread. On a virtual machine, waking a
// thread whose processor has halted costs an interrupt through the
// hypervisor: tens of microseconds, against a few for a processor that is
// still running. A thread that has just done work and expects more soon
// therefore keeps looking for it for a short while before it blocks.
//
// The spin is bounded three ways: by a time budget (LORVIK_SPIN_US, 0 turns
// spinning off), by recent activity (a thread whose last sleep was long is
// idle and blocks at once, so an idle process spins nothing), and by a
// process-wide cap on threads spinning at one time (half the processors), so
// spinners never take every core from the threads doing the work.
#pragma once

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
  // A sleep at least this long marks the thread idle: it does not spin
  // until a sleep is shorter again.
  std::chrono::nanoseconds idle_after{std::chrono::milliseconds(1)};
  // Threads of the process that may spin at one time; the rest block at once.
  std::size_t max_spinners = 0;

  // The process's policy: LORVIK_SPIN_US (microseconds, read once; 100 when
  // unset or not a decimal number) and half the processors.
  static const SpinPolicy& process();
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

// Decides, for one thread, whether to spin before its next sleep.
class SpinGate {
 public:
  explicit SpinGate(const SpinPolicy& policy) : policy_(policy) {}

  // Calls `ready()` between short pauses until it returns true or the budget
  // is spent. Spins only while the thread is active and a place is free;
  // returns whether `ready()` said yes (false at once when it did not spin).
  template <class Ready>
  bool spin(Ready&& ready) {
    if (!active_ || policy_.budget.count() <= 0) return false;
    auto slot = SpinSlot::take(policy_.max_spinners);
    if (!slot) return false;
    ++spins_;
    const auto until = std::chrono::steady_clock::now() + policy_.budget;
    for (;;) {
      if (ready()) {
        ++found_;
        return true;
      }
      for (int i = 0; i < kPausesPerLook; ++i) cpu_relax();
      // A thread woken onto this processor would otherwise wait for the
      // spin to end: the kernel does not preempt a spinner for it.
      std::this_thread::yield();
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Reports how long the thread then slept.
  void slept(std::chrono::nanoseconds how_long) { active_ = how_long < policy_.idle_after; }

  bool enabled() const { return policy_.budget.count() > 0 && policy_.max_spinners > 0; }
  bool active() const { return active_; }
  // Spins started, and those that found work.
  std::size_t spins() const { return spins_; }
  std::size_t found() const { return found_; }

 private:
  // A look costs from a load to a system call; a few pauses between looks
  // leave the memory bus and a sibling hyperthread alone.
  static constexpr int kPausesPerLook = 8;

  SpinPolicy policy_;
  bool active_ = true;
  std::size_t spins_ = 0;
  std::size_t found_ = 0;
};

// Runs at most one handler of `context`, waiting for one as
// io_context::run_one does (0 once stopped or out of work); when nothing is
// ready, it first polls for as long as `gate` lets it spin.
std::size_t run_one_spinning(boost::asio::io_context& context, SpinGate& gate);
// Runs `context` until it is stopped or out of work, spinning as `gate`
// allows before each sleep.
void run_spinning(boost::asio::io_context& context, SpinGate& gate);

}  // namespace lorvik::runtime
