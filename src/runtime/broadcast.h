// Broadcast channel: every receiver sees every value sent after it subscribed.
//
// Values live in a ring of `capacity` slots numbered by a sequence counter;
// each receiver keeps the number of the next value it wants. A receiver that
// falls more than `capacity` values behind is told how many it lost
// (`lagged`) and continues from the oldest value still held. With no
// receiver, a sent value is dropped. Once every sender is gone, receivers
// drain what they have not seen and then see "closed". Values are copied out
// to each receiver, so T must be copyable. Any thread may send or receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "runtime/detail/wait.h"

namespace lorvik::runtime {

// What a broadcast receive yields: a value, a count of values lost to lag,
// or the end of the channel.
template <class T>
class BroadcastRecv {
 public:
  enum class Kind { kClosed, kValue, kLagged };

  BroadcastRecv() = default;  // closed
  static BroadcastRecv value_of(T v) {
    BroadcastRecv r;
    r.kind_ = Kind::kValue;
    r.value_.emplace(std::move(v));
    return r;
  }
  static BroadcastRecv lagged_by(std::uint64_t n) {
    BroadcastRecv r;
    r.kind_ = Kind::kLagged;
    r.lagged_ = n;
    return r;
  }

  Kind kind() const { return kind_; }
  bool is_value() const { return kind_ == Kind::kValue; }
  bool is_lagged() const { return kind_ == Kind::kLagged; }
  bool is_closed() const { return kind_ == Kind::kClosed; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  // How many values were skipped (kLagged only).
  std::uint64_t lagged() const { return lagged_; }

 private:
  Kind kind_ = Kind::kClosed;
  std::optional<T> value_;
  std::uint64_t lagged_ = 0;
};

namespace detail {

struct BroadcastCursor {
  std::uint64_t next = 0;  // guarded by the state's mutex
};

template <class T>
class BroadcastState final : public WaitOwner {
 public:
  using RecvWaiter = Waiter<BroadcastRecv<T>, BroadcastCursor*>;
  using Ready = std::optional<std::pair<error_code, BroadcastRecv<T>>>;

  explicit BroadcastState(std::size_t capacity) : ring_(capacity) {
    if (capacity == 0) fatal("broadcast channel needs a capacity of at least 1");
  }

  bool unlink(WaiterBase& w) override {
    std::lock_guard lock(mutex_);
    return waiters_.erase(w) != nullptr;
  }

  // Runs under mutex_.
  Ready try_recv_locked(BroadcastCursor& cursor) {
    std::uint64_t oldest = head_ > ring_.size() ? head_ - ring_.size() : 0;
    if (cursor.next < oldest) {
      std::uint64_t lost = oldest - cursor.next;
      cursor.next = oldest;
      return std::make_pair(error_code{}, BroadcastRecv<T>::lagged_by(lost));
    }
    if (cursor.next < head_) {
      const T& v = *ring_[cursor.next % ring_.size()];
      ++cursor.next;
      return std::make_pair(error_code{}, BroadcastRecv<T>::value_of(v));
    }
    if (senders_ == 0) return std::make_pair(error_code{}, BroadcastRecv<T>());
    return std::nullopt;
  }

  std::size_t send(T value) {
    std::vector<std::pair<std::shared_ptr<WaiterBase>, BroadcastRecv<T>>> woken;
    std::size_t receivers;
    std::optional<T> overwritten;  // destroyed outside the lock
    {
      std::lock_guard lock(mutex_);
      receivers = receivers_;
      if (receivers == 0) return 0;
      auto& slot = ring_[head_ % ring_.size()];
      overwritten = std::move(slot);
      slot.emplace(std::move(value));
      ++head_;
      while (auto w = waiters_.pop_front()) {
        auto& waiter = static_cast<RecvWaiter&>(*w);
        auto ready = try_recv_locked(*waiter.data);
        woken.emplace_back(std::move(w), std::move(ready->second));
      }
    }
    for (auto& [w, r] : woken) static_cast<RecvWaiter&>(*w).finish({}, std::move(r));
    return receivers;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::vector<std::shared_ptr<WaiterBase>> woken;
    {
      std::lock_guard lock(mutex_);
      // Waiters have seen everything sent, so closing wakes them all.
      if (--senders_ == 0) woken = take_all(waiters_);
    }
    for (auto& w : woken) static_cast<RecvWaiter&>(*w).finish({}, BroadcastRecv<T>());
  }

  void subscribe(BroadcastCursor& cursor) {
    std::lock_guard lock(mutex_);
    ++receivers_;
    cursor.next = head_;
  }
  void unsubscribe(BroadcastCursor& cursor) {
    std::vector<std::shared_ptr<WaiterBase>> aborted;
    {
      std::lock_guard lock(mutex_);
      --receivers_;
      for (auto* w = waiters_.front(); w != nullptr;) {
        auto* next = WaitList::next_of(*w);
        if (static_cast<RecvWaiter*>(w)->data == &cursor) aborted.push_back(waiters_.erase(*w));
        w = next;
      }
    }
    for (auto& w : aborted) {
      static_cast<RecvWaiter&>(*w).finish(boost::asio::error::operation_aborted, BroadcastRecv<T>());
    }
  }

  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  std::mutex mutex_;
  WaitList waiters_;  // guarded by mutex_

 private:
  std::vector<std::optional<T>> ring_;  // guarded by mutex_
  std::uint64_t head_ = 0;              // sequence number of the next value
  std::size_t senders_ = 1;             // guarded by mutex_
  std::size_t receivers_ = 0;           // guarded by mutex_
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), cursor_(std::make_unique<detail::BroadcastCursor>()) {
    state_->subscribe(*cursor_);
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ~BroadcastReceiver() { reset(); }

  // Completes with (error_code, BroadcastRecv<T>). operation_aborted when
  // cancelled or when the receiver is destroyed meanwhile.
  template <class Token>
  auto async_recv(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, BroadcastRecv<T>)>(
        [state = state_, cursor = cursor_.get()](auto handler) {
          auto& s = *state;
          detail::complete_or_wait<BroadcastRecv<T>, detail::BroadcastCursor*>(
              std::move(handler), state, s.mutex_, s.waiters_, cursor,
              [&](detail::BroadcastCursor* c) { return s.try_recv_locked(*c); });
        },
        token);
  }

  // Like async_recv without waiting; nullopt when nothing new is there yet.
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard lock(state_->mutex_);
    if (auto ready = state_->try_recv_locked(*cursor_)) return std::move(ready->second);
    return std::nullopt;
  }

 private:
  void reset() {
    if (auto state = std::move(state_)) state->unsubscribe(*cursor_);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::unique_ptr<detail::BroadcastCursor> cursor_;
};

// A handle that makes receivers without keeping the channel open: the channel
// closes when the last sender is gone, however many subscribers remain.
template <class T>
class BroadcastSubscriber {
 public:
  explicit BroadcastSubscriber(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  // A new receiver that sees values sent from now on (or, once every sender
  // is gone, sees "closed" at once).
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // Publishes `value` to every current receiver; returns how many there are.
  // With none, the value is dropped and 0 returned.
  std::size_t send(T value) { return state_->send(std::move(value)); }

  // A new receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  // A handle for subscribing later that does not count as a sender.
  BroadcastSubscriber<T> subscriber() const { return BroadcastSubscriber<T>(state_); }

  std::size_t receiver_count() const { return state_->receiver_count(); }

 private:
  void reset() {
    if (auto state = std::move(state_)) state->drop_sender();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

inline constexpr std::size_t kDefaultBroadcastCapacity = 64;

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(
    std::size_t capacity = kDefaultBroadcastCapacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> receiver(state);
  return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace lorvik::runtime
