// Multi-producer, single-consumer channels, bounded and unbounded.
//
// Senders are copyable and may live on any thread. The channel closes for the
// receiver when the last sender is gone: it still drains what is buffered and
// then sees "closed" (an empty optional). Once the receiver is gone, sends
// fail and their values are dropped. A receive completes on the receiving
// coroutine's executor and is cancellable; a cancelled receive takes nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "runtime/ring.h"
#include "runtime/detail/wait.h"

namespace lorvik::runtime {

// Why a non-waiting send did not deliver; the value is dropped.
enum class TrySendError {
  kNone = 0,
  kFull,    // a bounded channel's buffer is at capacity
  kClosed,  // the receiver is gone
};

namespace detail {

template <class T>
struct PendingSend {
  std::optional<T> value;
};

template <class T>
class ChannelState final : public WaitOwner {
 public:
  using RecvWaiter = Waiter<std::optional<T>>;
  using SendWaiter = Waiter<std::monostate, PendingSend<T>>;
  using Ready = std::optional<std::pair<error_code, std::optional<T>>>;

  // `capacity` 0 means unbounded.
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  bool unlink(WaiterBase& w) override {
    std::lock_guard lock(mutex_);
    return receivers_.erase(w) != nullptr || senders_.erase(w) != nullptr;
  }

  // Takes the next value, or reports closed; nullopt means "wait". Runs
  // under mutex_; a sender it unblocks is appended to `unblocked`.
  Ready try_recv_locked(std::vector<std::shared_ptr<SendWaiter>>& unblocked) {
    if (!buffer_.empty()) {
      std::optional<T> value(std::move(buffer_.front()));
      buffer_.pop_front();
      if (auto next = senders_.pop_front()) {
        auto sender = std::static_pointer_cast<SendWaiter>(std::move(next));
        buffer_.push_back(std::move(*sender->data.value));
        sender->data.value.reset();
        unblocked.push_back(std::move(sender));
      }
      return std::make_pair(error_code{}, std::move(value));
    }
    if (sender_count_ == 0) return std::make_pair(error_code{}, std::optional<T>());
    return std::nullopt;
  }

  // Delivers to a waiting receiver (returned in `handed_to`; the caller moves
  // the value to it after unlocking) or buffers. Runs under mutex_.
  TrySendError try_send_locked(T& value, std::shared_ptr<RecvWaiter>& handed_to) {
    if (!receiver_alive_) return TrySendError::kClosed;
    if (auto w = receivers_.pop_front()) {
      handed_to = std::static_pointer_cast<RecvWaiter>(std::move(w));
      return TrySendError::kNone;
    }
    if (capacity_ != 0 && buffer_.size() >= capacity_) return TrySendError::kFull;
    buffer_.push_back(std::move(value));
    return TrySendError::kNone;
  }

  TrySendError send(T&& value) {
    std::shared_ptr<RecvWaiter> handed_to;
    TrySendError result;
    {
      std::lock_guard lock(mutex_);
      result = try_send_locked(value, handed_to);
    }
    if (handed_to) handed_to->finish({}, std::optional<T>(std::move(value)));
    return result;
  }

  // Queues every value of [first, last) in order under one acquisition of
  // the lock, the first to a waiting receiver; kClosed (and the values
  // dropped) when the receiver is gone. Unbounded channels only.
  template <class It>
  TrySendError send_all(It first, It last) {
    std::vector<std::pair<std::shared_ptr<RecvWaiter>, It>> handed;
    TrySendError result = TrySendError::kNone;
    {
      std::lock_guard lock(mutex_);
      for (; first != last; ++first) {
        std::shared_ptr<RecvWaiter> w;
        result = try_send_locked(*first, w);
        if (result != TrySendError::kNone) break;
        if (w) handed.emplace_back(std::move(w), first);
      }
    }
    // Values handed to waiters are delivered even if a later one was refused.
    for (auto& [w, it] : handed) w->finish({}, std::optional<T>(std::move(*it)));
    return result;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++sender_count_;
  }

  void drop_sender() {
    std::vector<std::shared_ptr<WaiterBase>> woken;
    {
      std::lock_guard lock(mutex_);
      if (--sender_count_ == 0 && buffer_.empty()) woken = take_all(receivers_);
    }
    for (auto& w : woken) static_cast<RecvWaiter&>(*w).finish({}, std::nullopt);
  }

  void drop_receiver() {
    Ring<T> dropped;
    std::vector<std::shared_ptr<WaiterBase>> refused, aborted;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(buffer_);
      refused = take_all(senders_);
      aborted = take_all(receivers_);
    }
    // Values are destroyed here, outside the lock.
    for (auto& w : refused) static_cast<SendWaiter&>(*w).finish(RuntimeErrc::closed, {});
    for (auto& w : aborted) {
      static_cast<RecvWaiter&>(*w).finish(boost::asio::error::operation_aborted, std::nullopt);
    }
  }

  bool receiver_alive() {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  bool closed_and_empty() {
    std::lock_guard lock(mutex_);
    return sender_count_ == 0 && buffer_.empty() && senders_.empty();
  }

  std::size_t buffered() {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }
  std::size_t buffered_locked() const { return buffer_.size(); }

  AdaptiveMutex mutex_;
  WaitList receivers_;  // RecvWaiter; guarded by mutex_
  WaitList senders_;    // SendWaiter blocked on a full buffer; guarded by mutex_

 private:
  Ring<T> buffer_;               // guarded by mutex_
  const std::size_t capacity_;
  std::size_t sender_count_ = 1;  // guarded by mutex_
  bool receiver_alive_ = true;    // guarded by mutex_
};

// Counted sender handle shared by both channel kinds.
template <class T>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  SenderHandle(const SenderHandle& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderHandle(SenderHandle&& other) noexcept = default;
  SenderHandle& operator=(const SenderHandle& other) {
    if (this != &other) {
      SenderHandle copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderHandle& operator=(SenderHandle&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderHandle() { reset(); }

  void reset() {
    if (auto state = std::move(state_)) state->drop_sender();
  }

  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Completes with (error_code, std::optional<T>): a value, or nullopt once
  // every sender is gone and the buffer is drained. operation_aborted when
  // cancelled or when the receiver is destroyed meanwhile.
  template <class Token>
  auto async_recv(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          auto& s = *state;
          std::vector<std::shared_ptr<typename detail::ChannelState<T>::SendWaiter>> unblocked;
          detail::complete_or_wait<std::optional<T>, std::monostate>(
              std::move(handler), state, s.mutex_, s.receivers_, std::monostate{},
              [&](std::monostate) { return s.try_recv_locked(unblocked); });
          for (auto& w : unblocked) w->finish({}, {});
        },
        token);
  }

  // The next buffered value without waiting; nullopt when none is buffered
  // (see is_closed to tell an empty channel from a finished one).
  std::optional<T> try_recv() {
    std::vector<std::shared_ptr<typename detail::ChannelState<T>::SendWaiter>> unblocked;
    std::optional<T> out;
    {
      std::lock_guard lock(state_->mutex_);
      if (auto ready = state_->try_recv_locked(unblocked)) out = std::move(ready->second);
    }
    for (auto& w : unblocked) w->finish({}, {});
    return out;
  }

  // Moves up to `max` buffered values to the end of `out` (a sequence with
  // push_back) without waiting, under one acquisition of the channel's lock,
  // and returns how many. A consumer draining a busy channel one try_recv at
  // a time contends with its producers once per value.
  template <class Out>
  std::size_t try_recv_many(Out& out, std::size_t max) {
    std::vector<std::shared_ptr<typename detail::ChannelState<T>::SendWaiter>> unblocked;
    std::size_t taken = 0;
    {
      std::lock_guard lock(state_->mutex_);
      // A vector grown one push at a time moves every value it holds at each
      // doubling, and a message is several hundred bytes: room for what is
      // buffered is made once. (Values blocked senders bring in may still
      // grow it.)
      if constexpr (requires { out.reserve(out.size()); }) {
        out.reserve(out.size() + std::min(max, state_->buffered_locked()));
      }
      while (taken < max) {
        auto ready = state_->try_recv_locked(unblocked);
        if (!ready || !ready->second) break;
        out.push_back(std::move(*ready->second));
        ++taken;
      }
    }
    for (auto& w : unblocked) w->finish({}, {});
    return taken;
  }

  // True once every sender is gone and nothing is left to receive.
  bool is_closed() const { return state_->closed_and_empty(); }
  std::size_t buffered() const { return state_->buffered(); }

 private:
  void reset() {
    if (auto state = std::move(state_)) state->drop_receiver();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Sending side of an unbounded channel: sends never wait.
template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : h_(std::move(state)) {}

  // Queues `value`. False when the receiver is gone (the value is dropped).
  [[nodiscard]] bool send(T value) { return h_.state_->send(std::move(value)) == TrySendError::kNone; }

  // Queues all of `values` in order, taking the channel's lock once. False
  // when the receiver is gone (the values are dropped).
  [[nodiscard]] bool send_all(std::vector<T> values) {
    return h_.state_->send_all(values.begin(), values.end()) == TrySendError::kNone;
  }

  // True once the receiver is gone.
  bool is_closed() const { return !h_.state_->receiver_alive(); }

 private:
  detail::SenderHandle<T> h_;
};

// Sending side of a bounded channel: a send waits while the buffer is full.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : h_(std::move(state)) {}

  // Sends without waiting; on failure the value is dropped.
  TrySendError try_send(T value) { return h_.state_->send(std::move(value)); }

  // Completes with (error_code): success once the value is buffered or
  // handed over; RuntimeErrc::closed when the receiver is gone;
  // operation_aborted when cancelled while waiting for room (the value is
  // then dropped, never delivered).
  template <class Token>
  auto async_send(T value, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [state = h_.state_](auto handler, T v) {
          auto& s = *state;
          std::shared_ptr<typename detail::ChannelState<T>::RecvWaiter> handed_to;
          std::optional<T> handoff;
          detail::complete_or_wait<std::monostate, detail::PendingSend<T>>(
              std::move(handler), state, s.mutex_, s.senders_, detail::PendingSend<T>{std::move(v)},
              [&](detail::PendingSend<T>& pending)
                  -> std::optional<std::pair<error_code, std::monostate>> {
                switch (s.try_send_locked(*pending.value, handed_to)) {
                  case TrySendError::kNone:
                    // A waiting receiver gets the value once the lock is released.
                    if (handed_to) handoff = std::move(pending.value);
                    pending.value.reset();
                    return std::make_pair(error_code{}, std::monostate{});
                  case TrySendError::kClosed:
                    return std::make_pair(error_code(RuntimeErrc::closed), std::monostate{});
                  case TrySendError::kFull:
                    break;
                }
                return std::nullopt;
              });
          if (handed_to) handed_to->finish({}, std::move(handoff));
        },
        token, std::move(value));
  }

  bool is_closed() const { return !h_.state_->receiver_alive(); }

 private:
  detail::SenderHandle<T> h_;
};

// A channel whose sends never wait.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` (at least 1) values; sends wait for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) fatal("bounded channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace lorvik::runtime
