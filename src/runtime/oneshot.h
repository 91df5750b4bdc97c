// One-shot channel: one value from one sender to one receiver, for replies.
//
// The receiver gets the value, or "closed without value" (an empty optional)
// when the sender is destroyed without sending. Either side may be on any
// thread; the receive completes on the receiving coroutine's executor.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "runtime/detail/wait.h"

namespace lorvik::runtime {

namespace detail {

template <class T>
class OneshotState final : public WaitOwner {
 public:
  using RecvWaiter = Waiter<std::optional<T>>;
  using Ready = std::optional<std::pair<error_code, std::optional<T>>>;

  bool unlink(WaiterBase& w) override {
    std::lock_guard lock(mutex_);
    return waiters_.erase(w) != nullptr;
  }

  // Runs under mutex_.
  Ready try_recv_locked() {
    if (value_) {
      std::optional<T> out = std::move(value_);
      value_.reset();
      return std::make_pair(error_code{}, std::move(out));
    }
    if (sender_done_) return std::make_pair(error_code{}, std::optional<T>());
    return std::nullopt;
  }

  // Ends the sender's side with `value` (or without one). False when the
  // receiver is already gone; the value is then dropped.
  bool complete(std::optional<T> value) {
    std::shared_ptr<WaiterBase> waiter;
    {
      std::lock_guard lock(mutex_);
      sender_done_ = true;
      if (!receiver_alive_) return false;
      waiter = waiters_.pop_front();
      if (!waiter) {
        value_ = std::move(value);
        return true;
      }
    }
    static_cast<RecvWaiter&>(*waiter).finish({}, std::move(value));
    return true;
  }

  void drop_receiver() {
    std::optional<T> dropped;
    std::vector<std::shared_ptr<WaiterBase>> aborted;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped = std::move(value_);
      value_.reset();
      aborted = take_all(waiters_);
    }
    for (auto& w : aborted) {
      static_cast<RecvWaiter&>(*w).finish(boost::asio::error::operation_aborted, std::nullopt);
    }
  }

  bool receiver_alive() {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  std::mutex mutex_;
  WaitList waiters_;  // guarded by mutex_

 private:
  std::optional<T> value_;     // guarded by mutex_
  bool sender_done_ = false;   // guarded by mutex_
  bool receiver_alive_ = true; // guarded by mutex_
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Sends the one value and gives up the sender. False when the receiver is
  // gone (the value is dropped) or the sender was already used.
  [[nodiscard]] bool send(T value) {
    auto state = std::move(state_);
    return state && state->complete(std::move(value));
  }

  // True once the receiver is gone (the reply is no longer wanted).
  bool is_closed() const { return !state_ || !state_->receiver_alive(); }

 private:
  void reset() {
    if (auto state = std::move(state_)) (void)state->complete(std::nullopt);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { reset(); }

  // Completes with (error_code, std::optional<T>): the value, or nullopt when
  // the sender was destroyed without sending (or the value was taken already).
  template <class Token>
  auto async_recv(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          auto& s = *state;
          detail::complete_or_wait<std::optional<T>, std::monostate>(
              std::move(handler), state, s.mutex_, s.waiters_, std::monostate{},
              [&](std::monostate) { return s.try_recv_locked(); });
        },
        token);
  }

  // The value if it has arrived; nullopt otherwise.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex_);
    if (auto ready = state_->try_recv_locked()) return std::move(ready->second);
    return std::nullopt;
  }

 private:
  void reset() {
    if (auto state = std::move(state_)) state->drop_receiver();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace lorvik::runtime
