// Bounded waits for tests that watch other threads: every wait has a
// time-out, so a broken component fails its test instead of hanging the suite.
#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace lorvik::testing {

using namespace std::chrono_literals;

// How long any test waits for a condition before failing.
inline constexpr std::chrono::seconds kTimeout{10};

// Polls `done()` until it holds; false after `limit`.
template <class Pred>
[[nodiscard]] bool wait_until(Pred done, std::chrono::steady_clock::duration limit = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A thread that is always joined.
class JoinedThread {
 public:
  template <class F>
  explicit JoinedThread(F f) : t_(std::move(f)) {}
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() {
    if (t_.joinable()) t_.join();
  }
  void join() { t_.join(); }

 private:
  std::thread t_;
};

}  // namespace lorvik::testing
