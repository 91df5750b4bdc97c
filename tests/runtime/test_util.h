// Helpers shared by the runtime tests: every wait is bounded, so a broken
// primitive fails a test instead of hanging the suite.
#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event_loop.h"
#include "runtime/interval.h"

namespace lorvik::runtime::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kTimeout = std::chrono::seconds(10);

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs `task` to completion on `loop`, failing (by exception) after kTimeout.
template <class T>
auto run(EventLoop& loop, asio::awaitable<T> task) {
  auto out = loop.block_on_for(std::move(task), kTimeout);
  if (!out) throw std::runtime_error("test task timed out");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Spins the loop until `done()` holds, failing after kTimeout.
template <class Pred>
void run_until(EventLoop& loop, Pred done) {
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition not reached");
    loop.run_for(1ms);
    loop.restart();
  }
}

// A thread that is always joined.
class JoinedThread {
 public:
  template <class F>
  explicit JoinedThread(F f) : t_(std::move(f)) {}
  ~JoinedThread() {
    if (t_.joinable()) t_.join();
  }
  void join() { t_.join(); }

 private:
  std::thread t_;
};

}  // namespace lorvik::runtime::testing
