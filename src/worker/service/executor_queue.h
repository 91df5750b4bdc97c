// The queue between the worker's event loop and its executor threads: many
// producers, many consumers, no bound. Consumers are OS threads that block;
// producers never wait.
//
// Senders and receivers are counted handles. Once every sender is gone the
// receivers drain what is queued and then see the end (an empty optional);
// once every receiver is gone a send fails and drops its item. Items leave
// in the order they were queued; the first idle consumer takes the next one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lorvik::worker {

namespace detail {

template <class T>
struct BlockingQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;    // guarded by mutex
  size_t senders = 0;     // guarded by mutex
  size_t receivers = 0;   // guarded by mutex
  size_t idle = 0;        // consumers waiting in recv; guarded by mutex
};

}  // namespace detail

template <class T>
class BlockingQueueSender;
template <class T>
class BlockingQueueReceiver;

template <class T>
std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> blocking_queue();

template <class T>
class BlockingQueueSender {
 public:
  BlockingQueueSender() = default;
  BlockingQueueSender(const BlockingQueueSender& other) : state_(other.state_) { add(); }
  BlockingQueueSender(BlockingQueueSender&& other) noexcept = default;
  BlockingQueueSender& operator=(BlockingQueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BlockingQueueSender() { reset(); }

  // Queues `item`; false (and the item dropped) when no receiver is left.
  bool send(T item) {
    std::unique_lock lock(state_->mutex);
    if (state_->receivers == 0) {
      lock.unlock();
      return false;
    }
    state_->items.push_back(std::move(item));
    const bool wake = state_->idle > 0;
    lock.unlock();
    // Waking costs a system call: only when a consumer actually sleeps.
    if (wake) state_->ready.notify_one();
    return true;
  }

  explicit operator bool() const { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

 private:
  friend std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> blocking_queue<T>();
  explicit BlockingQueueSender(std::shared_ptr<detail::BlockingQueueState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::BlockingQueueState<T>> state_;
};

template <class T>
class BlockingQueueReceiver {
 public:
  BlockingQueueReceiver() = default;
  BlockingQueueReceiver(const BlockingQueueReceiver& other) : state_(other.state_) { add(); }
  BlockingQueueReceiver(BlockingQueueReceiver&& other) noexcept = default;
  BlockingQueueReceiver& operator=(BlockingQueueReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BlockingQueueReceiver() { reset(); }

  // Blocks until an item is queued; nullopt once every sender is gone and
  // the queue is empty. Never call it on an event-loop thread.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    while (state_->items.empty()) {
      if (state_->senders == 0) return std::nullopt;
      ++state_->idle;
      state_->ready.wait(lock);
      --state_->idle;
    }
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  explicit operator bool() const { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      // The last receiver takes what is left with it (destroyed outside the lock).
      if (--state_->receivers == 0) dropped.swap(state_->items);
    }
    state_.reset();
  }

 private:
  friend std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> blocking_queue<T>();
  explicit BlockingQueueReceiver(std::shared_ptr<detail::BlockingQueueState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<detail::BlockingQueueState<T>> state_;
};

template <class T>
std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> blocking_queue() {
  auto state = std::make_shared<detail::BlockingQueueState<T>>();
  return {BlockingQueueSender<T>(state), BlockingQueueReceiver<T>(state)};
}

}  // namespace lorvik::worker
