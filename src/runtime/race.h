// The race of loops: run several coroutines side by side on the caller's
// executor; the first to end cancels the rest, and the race returns only once
// every one of them has unwound (so nothing they reference is freed under
// them). Every runtime wait honours the cancellation, so a loop parked on a
// channel, lock, semaphore, notifier, timer or blocking job ends promptly.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lorvik::runtime {

namespace detail {

template <class T>
boost::asio::awaitable<void> discard_result(boost::asio::awaitable<T> task) {
  co_await std::move(task);
}

// Picks what the race rethrows, if anything: the winner's failure, else the
// first other failure; a branch's operation_aborted is how it was stopped.
std::exception_ptr race_failure(const std::vector<std::size_t>& order,
                                const std::vector<std::exception_ptr>& errors);

[[noreturn]] void empty_race();

}  // namespace detail

// Returns the index of the loop that ended first. An exception that ended a
// loop (other than its cancellation) is rethrown once all have unwound.
// Cancelling the race cancels every loop and ends with operation_aborted.
inline boost::asio::awaitable<std::size_t> race(std::vector<boost::asio::awaitable<void>> loops) {
  namespace asio = boost::asio;
  if (loops.empty()) detail::empty_race();
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(loops.size());
  for (auto& loop : loops) ops.push_back(asio::co_spawn(ex, std::move(loop), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (auto failure = detail::race_failure(order, errors)) std::rethrow_exception(failure);
  // Every branch was stopped from outside: the race itself was cancelled.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (errors[order.front()] && cs.cancelled() != asio::cancellation_type::none) {
    std::rethrow_exception(errors[order.front()]);
  }
  co_return order.front();
}

template <class... T>
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<T>... loops) {
  std::vector<boost::asio::awaitable<void>> all;
  all.reserve(sizeof...(T));
  (all.push_back(detail::discard_result(std::move(loops))), ...);
  return race(std::move(all));
}

}  // namespace lorvik::runtime
