// Driving an event loop from a test: run a task to its end, run until a
// condition holds, start a task whose result is checked later, or let ready
// work run for a short while. Every wait is bounded by kTimeout.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event_loop.h"
#include "support/wait.h"

namespace lorvik::testing {

namespace asio = boost::asio;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs `task` to completion on `loop`; throws (failing the test) after kTimeout.
template <class T>
auto run(runtime::EventLoop& loop, asio::awaitable<T> task) {
  auto out = loop.block_on_for(std::move(task), kTimeout);
  if (!out) throw std::runtime_error("test task timed out");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Runs whatever is ready on `loop` for `d`. Only for checking that something
// did not happen, after a positive check has shown the loop makes progress.
inline void settle(runtime::EventLoop& loop, std::chrono::milliseconds d = std::chrono::milliseconds(20)) {
  loop.restart();
  loop.run_for(d);
  loop.restart();
}

// Runs every handler that is ready, and those they make ready, until none is:
// whatever is still pending then waits on something outside the loop (a
// timer, a socket, another thread, a runtime wait nobody has completed). The
// way to check that something did not happen, without sleeping.
inline void run_ready(runtime::EventLoop& loop) {
  loop.restart();
  while (loop.context().poll() > 0) {
  }
  loop.restart();
}

// Runs `loop` until `done()` holds; throws after kTimeout.
template <class Pred>
void run_until(runtime::EventLoop& loop, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition not reached");
    settle(loop, std::chrono::milliseconds(1));
  }
}

// Inside a task: lets every other ready handler of the loop run once.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Inside a task: yields until `done()` holds. Bounded by the `run` around
// the task (its time-out fails the test).
template <class Pred>
asio::awaitable<void> until(Pred done) {
  while (!done()) co_await yield_now();
}

// A task started on a loop whose outcome the test reads later.
template <class T>
struct Pending {
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  bool done() const { return out->has_value(); }
  T& value() { return **out; }
};

template <class T>
Pending<T> start(runtime::EventLoop& loop, asio::awaitable<T> task) {
  Pending<T> p;
  asio::co_spawn(loop.executor(),
                 [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
                   out->emplace(co_await std::move(t));
                 }(std::move(task), p.out),
                 asio::detached);
  return p;
}

// A void task started on a loop; `done()` once it returned.
inline Pending<bool> start(runtime::EventLoop& loop, asio::awaitable<void> task) {
  return start(loop, [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

}  // namespace lorvik::testing
