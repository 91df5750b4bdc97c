// A mutex that spins briefly before it sleeps.
//
// The runtime's locks guard a few pointer moves. Two threads meet on one all
// the time: a loop arms a wait while another thread completes one, or takes
// from a channel while another thread sends. The holder lets go within a
// few hundred nanoseconds, while sleeping costs the waiter a system call and
// a scheduler wake-up and the holder a system call to wake it: tens of
// microseconds on a virtual machine, paid at every hop of a request.
#pragma once

#include <mutex>

namespace lorvik::runtime::detail {

class AdaptiveMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  // About a microsecond or two of pauses: far longer than any hold.
  static constexpr int kSpins = 100;
  std::mutex mutex_;
};

}  // namespace lorvik::runtime::detail
