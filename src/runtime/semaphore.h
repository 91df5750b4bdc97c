// FIFO counting semaphore and the asynchronous mutex built on it.
//
// Both may be used from any thread. Waiters are served strictly in arrival
// order: a waiter at the head that wants more permits than are free holds back
// those behind it, so no waiter starves. Permits and guards are RAII values and
// may be released on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>

#include "runtime/detail/wait.h"

namespace lorvik::runtime {

class SemaphorePermit;

namespace detail {

class PermitState final : public WaitOwner, public std::enable_shared_from_this<PermitState> {
 public:
  using PermitWaiter = Waiter<SemaphorePermit, std::size_t>;

  explicit PermitState(std::size_t permits) : available_(permits) {}

  bool unlink(WaiterBase& w) override;

  // Takes `n` permits if they are free and nobody queued before us.
  std::optional<std::pair<error_code, SemaphorePermit>> try_take(std::size_t n);
  void give(std::size_t n);
  std::size_t available();

  std::mutex mutex_;
  WaitList waiters_;  // guarded by mutex_; PermitWaiter, data = permits wanted

 private:
  // Hands free permits to the queue's head while they suffice; the returned
  // waiters were claimed and get their permits once the lock is released.
  std::vector<std::pair<std::shared_ptr<PermitWaiter>, std::size_t>> grant_locked();

  std::size_t available_;  // guarded by mutex_
};

}  // namespace detail

// Permits taken from a Semaphore; returned when the permit is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  // False for an empty permit (a failed try, a cancelled wait, or released).
  explicit operator bool() const { return state_ != nullptr; }
  std::size_t count() const { return count_; }

  // Returns the permits now.
  void release() {
    if (auto state = std::move(state_)) state->give(std::exchange(count_, 0));
  }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    state_.reset();
    count_ = 0;
  }

 private:
  friend class detail::PermitState;
  SemaphorePermit(std::shared_ptr<detail::PermitState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<detail::PermitState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::PermitState>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes `n` permits without waiting; an empty permit when they are not free
  // or when earlier waiters are queued.
  SemaphorePermit try_acquire(std::size_t n = 1);

  // Waits for `n` permits; completes with (error_code, SemaphorePermit), the
  // error being operation_aborted when the wait is cancelled.
  template <class Token>
  auto async_acquire(std::size_t n, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, SemaphorePermit)>(
        [state = state_, n](auto handler) {
          auto& s = *state;
          detail::complete_or_wait<SemaphorePermit, std::size_t>(
              std::move(handler), state, s.mutex_, s.waiters_, n,
              [&s](std::size_t wanted) { return s.try_take(wanted); });
        },
        token);
  }
  template <class Token>
  auto async_acquire(Token&& token) {
    return async_acquire(1, std::forward<Token>(token));
  }

  // Waits on a foreign (non-loop) thread; aborts when called on a loop thread.
  SemaphorePermit acquire_blocking(std::size_t n = 1);

  void add_permits(std::size_t n) { state_->give(n); }
  std::size_t available_permits() const { return state_->available(); }

 private:
  std::shared_ptr<detail::PermitState> state_;
};

// Holds an AsyncMutex; unlocks when destroyed.
class MutexGuard {
 public:
  MutexGuard() = default;
  explicit operator bool() const { return static_cast<bool>(permit_); }
  bool owns_lock() const { return static_cast<bool>(permit_); }
  void unlock() { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

// A FIFO asynchronous mutex that may be held across awaits. The loop side
// awaits `async_lock`; foreign threads (Python callers) use `lock_blocking`,
// never while holding anything the loop's holder waits for.
class AsyncMutex {
 public:
  AsyncMutex() : permits_(1) {}

  // The lock if it is free and nobody is queued; an empty guard otherwise.
  MutexGuard try_lock() { return MutexGuard(permits_.try_acquire(1)); }

  // Completes with (error_code, MutexGuard); operation_aborted and an empty
  // guard when cancelled before the lock was handed over.
  template <class Token>
  auto async_lock(Token&& token) {
    return permits_.async_acquire(
        1, boost::asio::deferred([](error_code ec, SemaphorePermit permit) {
          return boost::asio::deferred.values(ec, MutexGuard(std::move(permit)));
        }))(std::forward<Token>(token));
  }

  MutexGuard lock_blocking() { return MutexGuard(permits_.acquire_blocking(1)); }

  bool is_locked() const { return permits_.available_permits() == 0; }

 private:
  Semaphore permits_;
};

}  // namespace lorvik::runtime
