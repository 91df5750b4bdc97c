#include "runtime/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace lorvik::runtime {

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

namespace {
std::size_t default_threads() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}
}  // namespace

BlockingPool::BlockingPool() : BlockingPool(default_threads()) {}

BlockingPool::BlockingPool(std::size_t threads) 
    : pool_(std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(1, threads))) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  std::unique_ptr<boost::asio::thread_pool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = std::move(pool_);
    // Stopped under the lock: once a new job is refused, no queued job runs.
    if (pool) pool->stop();
  }
  if (!pool) return;
  pool->join();
  // Destroying the pool destroys the jobs that never ran; each reports its
  // cancellation to its waiter.
  pool.reset();
}

}  // namespace lorvik::runtime
