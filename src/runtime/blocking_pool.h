// The blocking-task pool: runs CPU-heavy or blocking jobs (compression, file
// I/O, garbage collection) on worker threads and posts each result back to the
// awaiting task's executor.
//
// A job's exception, and a job still queued when the pool shuts down, become
// the job's error (its Error::code is a BlockingErrc). Cancelling the await
// stops waiting at once; a job already running finishes and its result is
// dropped.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/util/result.h"
#include "core/util/text.h"
#include "runtime/detail/wait.h"

namespace lorvik::runtime {

enum class BlockingErrc {
  kPanicked = 1,   // the job threw
  kCancelled = 2,  // the pool shut down before the job ran
};

namespace detail {

std::string describe_exception(std::exception_ptr e);

template <class R>
class JobState final : public WaitOwner {
 public:
  using JobWaiter = Waiter<Result<R>>;

  bool unlink(WaiterBase& w) override {
    std::lock_guard lock(mutex_);
    return waiters_.erase(w) != nullptr;
  }

  void complete(Result<R> result) {
    std::shared_ptr<WaiterBase> w;
    {
      std::lock_guard lock(mutex_);
      w = waiters_.pop_front();
    }
    if (w) static_cast<JobWaiter&>(*w).finish({}, std::move(result));
  }

  std::mutex mutex_;
  WaitList waiters_;  // the one awaiting task, until finished; guarded by mutex_
};

// What the pool runs. Destroyed without running (the pool shut down first),
// it reports the job as cancelled.
template <class R, class F>
class Job {
 public:
  Job(std::shared_ptr<JobState<R>> state, F f) : state_(std::move(state)), f_(std::move(f)) {}
  Job(Job&& other) noexcept : state_(std::move(other.state_)), f_(std::move(other.f_)) {}
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (state_) {
      state_->complete(Error(BlockingErrc::kCancelled, "blocking task cancelled: pool shut down"));
    }
  }

  void operator()() {
    auto state = std::move(state_);
    state->complete(run());
  }

 private:
  Result<R> run() {
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        return Result<R>();
      } else {
        return Result<R>(f_());
      }
    } catch (...) {
      return Error(BlockingErrc::kPanicked,
                   str_cat("blocking task panicked: ", describe_exception(std::current_exception())));
    }
  }

  std::shared_ptr<JobState<R>> state_;
  F f_;
};

}  // namespace detail

class BlockingPool {
 public:
  // Defaults to the number of hardware threads, at least 4.
  BlockingPool();
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Shuts down: waits for running jobs, fails queued ones.
  ~BlockingPool();

  // Runs `f()` on a pool thread. Completes with (error_code, Result<R>), R
  // being f's return type (Result<void> for void); operation_aborted when the
  // await is cancelled.
  template <class F, class Token>
  auto async_run(F f, Token&& token) {
    using R = std::invoke_result_t<F&>;
    return boost::asio::async_initiate<Token, void(error_code, Result<R>)>(
        [this](auto handler, F fn) {
          auto state = std::make_shared<detail::JobState<R>>();
          auto w = detail::make_waiter<Result<R>, std::monostate>(std::move(handler), state);
          {
            std::lock_guard lock(state->mutex_);
            state->waiters_.push_back(std::move(w));
          }
          detail::Job<R, F> job(std::move(state), std::move(fn));
          std::lock_guard lock(mutex_);
          // After shutdown the job is dropped here and reports its cancellation.
          if (pool_) boost::asio::post(*pool_, std::move(job));
        },
        token, std::move(f));
  }

  // Stops taking jobs: queued jobs fail as cancelled, running ones are joined.
  // Must not be called from one of the pool's own jobs.
  void shutdown();

 private:
  std::mutex mutex_;
  std::unique_ptr<boost::asio::thread_pool> pool_;  // guarded by mutex_; empty after shutdown
};

}  // namespace lorvik::runtime
