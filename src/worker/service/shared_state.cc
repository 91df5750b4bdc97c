/*
 * Builds the lock-guarded worker state and gives two ways to take its lock: a coroutine awaits it,
 * while a plain thread blocks for it after two checks on the caller. The state's hooks keep no
 * data of their own and forward to process-wide clock and tracing functions.
 */
#include "worker/service/shared_state.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "runtime/event_loop.h"

namespace lorvik::worker {

namespace {
// One probe for the process; the release store and acquire load make what the host wrote before
// installing it visible here.
std::atomic<InterpreterLockProbe> g_probe{nullptr};
}  // namespace

StateHandle make_shared_state(Settings settings) {
  return std::make_shared<SharedState>(std::move(settings), std::make_shared<ServiceHooks>());
}

boost::asio::awaitable<runtime::MutexGuard> lock_state(SharedState& state) {
  // A free lock is taken on the spot: the asynchronous path would post its
  // completion and let other loops run first, which splits what one loop
  // queues for the scheduler over several sends.
  if (runtime::MutexGuard guard = state.lock.try_lock()) co_return guard;
  co_return co_await state.lock.async_lock(boost::asio::use_awaitable);
}

runtime::MutexGuard lock_state_blocking(SharedState& state) {
  // Checked even when the lock is free, so a forbidden call aborts without needing contention to
  // show it.
  if (auto probe = g_probe.load(std::memory_order_acquire); probe != nullptr && probe()) {
    fatal("the worker-state lock was awaited by a thread holding the interpreter lock");
  }
  runtime::assert_not_on_loop_thread("lock_state_blocking");
  return state.lock.lock_blocking();
}

void set_interpreter_lock_probe(InterpreterLockProbe probe) { g_probe.store(probe, std::memory_order_release); }

uint64_t ServiceHooks::wall_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would wrap to a huge value; -5
  // becomes 0.
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

uint64_t ServiceHooks::span_now_ns() { return now_ns(); }
// Unqualified, the name would find this member and recurse.
bool ServiceHooks::tracing_enabled() { return lorvik::tracing_enabled(); }
uint64_t ServiceHooks::next_span_id() { return lorvik::next_span_id(); }
void ServiceHooks::record_span(SpanEvent event) { lorvik::record_span(std::move(event)); }
void ServiceHooks::record_span_with_key(const SpanEvent& event, std::string_view key) {
  lorvik::record_span_with_key(event, key);
}

}  // namespace lorvik::worker
