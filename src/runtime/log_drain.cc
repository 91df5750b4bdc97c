/*
 * Runs a caller-supplied pass on each timer tick, and builds the pass that empties a log receiver
 * into a buffer under an async lock.
 */
#include "runtime/log_drain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/interval.h"

namespace lorvik::runtime {

namespace asio = boost::asio;

asio::awaitable<void> run_log_drain(LogReceiver logs, LogDrainPass pass, std::chrono::steady_clock::duration period) {
  Interval ticks(co_await asio::this_coro::executor, period, MissedTickBehavior::kBurst);
  for (;;) {
    auto [ec] = co_await ticks.async_tick(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto one_pass = pass(logs);
    // The pass is awaited before the next tick is requested, so two passes never overlap on
    // `logs`.
    co_await std::move(one_pass);
  }
}

namespace {

asio::awaitable<void> drain_locked(AsyncMutex& lock, LogBuffer& buffer, LogReceiver& logs) {
  auto [ec, guard] = co_await lock.async_lock(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  logs.drain_into(buffer);
}

}  // namespace

LogDrainPass drain_under_lock(AsyncMutex& lock, LogBuffer& buffer) {
  // Only references are captured, so `lock` and `buffer` must outlive the returned pass.
  return [&lock, &buffer](LogReceiver& logs) { return drain_locked(lock, buffer, logs); };
}

}  // namespace lorvik::runtime
