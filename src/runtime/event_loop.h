// The single-threaded event loop each service thread runs, and the ways to
// start coroutines on it.
//
// An EventLoop belongs to the thread that runs it; other threads only post to
// its executor. Stopping a service: `stop()`, then destroy the loop. Pending
// coroutine frames are destroyed with it (also those parked on this runtime's
// channels and locks), so whatever they reference must outlive the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <variant>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/result.h"

namespace lorvik::runtime {

struct SpinPolicy;
class SpinGate;

namespace asio = boost::asio;

// Aborts with a message naming `what` when called on a thread that is running
// an EventLoop: a blocking wait there would stall every task of that loop.
void assert_not_on_loop_thread(std::string_view what);
// Whether the calling thread is inside EventLoop::run / run_for / block_on.
bool on_loop_thread();

// Aborts with a message for an exception that escaped a detached task; an
// operation_aborted (the task was cancelled) is a quiet end.
void report_detached_exception(std::string_view name, std::exception_ptr error);

// Whether `error` is how a cancelled wait ends (operation_aborted).
bool is_cancellation(std::exception_ptr error);
// The exception's `what()`, or "unknown exception".
std::string describe_exception(std::exception_ptr error);

class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs until stopped or out of work. An exception escaping a handler is a
  // bug: it is reported and the process aborts.
  void run();
  // The same, spinning as `spin` allows before each sleep instead of as the
  // process's policy does (a thread that waits for other processes).
  void run(const SpinPolicy& spin);
  // Runs for at most `limit`; returns the number of handlers run.
  std::size_t run_for(std::chrono::steady_clock::duration limit);
  // The number of waits this loop's tasks have parked on the runtime's
  // primitives (channels, locks, semaphores, notifiers, blocking jobs), not
  // counting timers: what a stuck loop is waiting for, and a condition tests
  // wait on instead of sleeping.
  std::size_t pending_waits();

  void stop() {
    stop_requests_.fetch_add(1, std::memory_order_seq_cst);
    context_.stop();
  }
  bool stopped() const { return context_.stopped(); }
  void restart() { context_.restart(); }

  // Runs the loop on the calling thread until `task` completes, and returns
  // its value or rethrows its exception. Other work on the loop runs too. A
  // loop left stopped (by `stop()` or by running out of work) is restarted.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Like block_on, but gives up after `limit`: the task is then cancelled,
  // given up to `limit` again to unwind, and nullopt is returned. For tests
  // and start-up steps that must not hang.
  template <class T>
  auto block_on_for(asio::awaitable<T> task, std::chrono::steady_clock::duration limit)
      -> std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

 private:
  template <class T>
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  };

  // Runs `task` and stores its value; co_spawn alone would require T to be
  // default-constructible.
  template <class T>
  static asio::awaitable<void> capture(asio::awaitable<T> task, std::shared_ptr<Outcome<T>> out) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value.emplace();
    } else {
      out->value.emplace(co_await std::move(task));
    }
  }

  // The completion shares the outcome (and, when given, the cancellation
  // signal its slot points into) so both outlive an early return.
  template <class T, class Keep = std::nullptr_t>
  static auto completion(std::shared_ptr<Outcome<T>> out, Keep keep = nullptr) {
    return [out, keep](std::exception_ptr e) {
      out->done = true;
      out->error = e;
    };
  }

  bool run_one_until(std::chrono::steady_clock::time_point deadline);

  // Restarts a context that stopped by running out of work while a blocking
  // call's task was still pending: true then, false when stop() was asked
  // since `stops` was read (or the context is running). A task holds work
  // from its spawn on, so such a stop comes from a guard another thread let
  // go after the call checked the context and before the spawn counted: the
  // count fell to zero in between, and the stop that followed is stale.
  bool restart_stale_stop(uint64_t stops) {
    if (!context_.stopped() || stop_requests_.load(std::memory_order_seq_cst) != stops) return false;
    context_.restart();
    return true;
  }

  void run_gated(SpinGate& gate);

  asio::io_context context_;
  // Calls of stop(), told apart from a context stopping for lack of work.
  std::atomic<uint64_t> stop_requests_{0};
};

// Starts `task` on `ex`, detached. `name` identifies it if it ever fails: an
// escaping exception aborts the process (it is never silently lost).
template <class Executor>
void spawn_detached(const Executor& ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_detached_exception(name, e);
  });
}

template <class T>
T EventLoop::block_on(asio::awaitable<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  const uint64_t stops = stop_requests_.load(std::memory_order_seq_cst);
  // A loop that ran out of work earlier is left stopped; start it afresh.
  if (context_.stopped()) context_.restart();
  asio::co_spawn(context_, capture(std::move(task), out), completion<T>(out));
  while (!out->done) {
    if (!run_one_until(std::chrono::steady_clock::time_point::max()) && !restart_stale_stop(stops)) {
      throw std::runtime_error("event loop stopped before the task completed");
    }
  }
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

template <class T>
auto EventLoop::block_on_for(asio::awaitable<T> task, std::chrono::steady_clock::duration limit)
    -> std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> {
  auto out = std::make_shared<Outcome<T>>();
  auto cancel = std::make_shared<asio::cancellation_signal>();
  const uint64_t stops = stop_requests_.load(std::memory_order_seq_cst);
  if (context_.stopped()) context_.restart();
  asio::co_spawn(context_, capture(std::move(task), out),
                 asio::bind_cancellation_slot(cancel->slot(), completion<T>(out, cancel)));
  // Runs until the task is done, `until` passes, or stop() is asked.
  auto run_until = [&](std::chrono::steady_clock::time_point until) {
    while (!out->done) {
      if (run_one_until(until)) continue;
      if (std::chrono::steady_clock::now() >= until || !restart_stale_stop(stops)) return;
    }
  };
  run_until(std::chrono::steady_clock::now() + limit);
  if (!out->done) {
    cancel->emit(asio::cancellation_type::all);
    run_until(std::chrono::steady_clock::now() + limit);
    // A task that ignores cancellation would hang its caller for good.
    if (!out->done) fatal("task did not unwind after cancellation");
    return std::nullopt;
  }
  if (out->error) std::rethrow_exception(out->error);
  return std::move(out->value);
}

}  // namespace lorvik::runtime
