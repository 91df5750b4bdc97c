/*
 * Runs an io_context on the calling thread and turns an exception that escapes a handler into a
 * fatal abort. Both run() overloads meet in run_gated, which differs from the timed variants by
 * spinning through a SpinGate. Every path that runs handlers holds a LoopThreadScope, and the
 * blocking-call check reads that mark.
 */
#include "runtime/event_loop.h"

#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/util/text.h"
#include "runtime/detail/wait.h"
#include "runtime/spin.h"

namespace lorvik::runtime {
namespace {

// A depth, not a flag: a loop run from inside another loop's handler goes 1, 2, then back to 1, so
// the thread stays marked until the outer loop returns.
thread_local int loop_depth = 0;

// Marks the calling thread as a loop thread while it runs handlers.
struct LoopThreadScope {
  LoopThreadScope() { ++loop_depth; }
  ~LoopThreadScope() { --loop_depth; }
};

}  // namespace

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool on_loop_thread() { return loop_depth > 0; }

void assert_not_on_loop_thread(std::string_view what) {
  if (on_loop_thread()) fatal(str_cat(what, " called on an event-loop thread"));
}

void report_detached_exception(std::string_view name, std::exception_ptr error) {
  if (!error || is_cancellation(error)) return;
  fatal(str_cat("task ", name, " ended with an exception: ", describe_exception(error)));
}

// The 1 is Asio's concurrency hint that a single thread runs this context; other threads may still
// post to it.
EventLoop::EventLoop() : context_(1) {}

EventLoop::~EventLoop() = default;

std::size_t EventLoop::pending_waits() { return asio::use_service<detail::WaitRegistry>(context_).pending(); }

void EventLoop::run() {
  // One per thread: whether a loop spins depends on how its thread slept.
  thread_local SpinGate gate(SpinPolicy::process());
  run_gated(gate);
}

void EventLoop::run(const SpinPolicy& spin) {
  // This gate lasts for one call, while the overload above keeps its gate for the thread's
  // lifetime.
  SpinGate gate(spin);
  run_gated(gate);
}

void EventLoop::run_gated(SpinGate& gate) {
  LoopThreadScope scope;
  try {
    run_spinning(context_, gate);
  } catch (...) {
    fatal(str_cat("exception escaped the event loop: ", describe_exception(std::current_exception())));
  }
}

std::size_t EventLoop::run_for(std::chrono::steady_clock::duration limit) {
  LoopThreadScope scope;
  try {
    return context_.run_for(limit);
  } catch (...) {
    fatal(str_cat("exception escaped the event loop: ", describe_exception(std::current_exception())));
  }
}

bool EventLoop::run_one_until(std::chrono::steady_clock::time_point deadline) {
  LoopThreadScope scope;
  try {
    // The maximum time point means no deadline. False then means the context stopped; with a real
    // deadline it can also mean time ran out, so callers must tell the two apart.
    if (deadline == std::chrono::steady_clock::time_point::max()) return context_.run_one() > 0;
    return context_.run_one_until(deadline) > 0;
  } catch (...) {
    fatal(str_cat("exception escaped the event loop: ", describe_exception(std::current_exception())));
  }
}

}  // namespace lorvik::runtime
