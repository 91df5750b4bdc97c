// Taking the comm layer's asynchronous locks without a trip through the event
// loop when they are free. Internal to the comm library.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/semaphore.h"

namespace lorvik::comm {

// The lock, or an empty guard when the wait was cancelled.
inline boost::asio::awaitable<runtime::MutexGuard> acquire(runtime::AsyncMutex& m) {
  if (auto guard = m.try_lock()) co_return guard;
  auto [ec, guard] = co_await m.async_lock(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::move(guard);
}

}  // namespace lorvik::comm
