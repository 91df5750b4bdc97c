// The queue between the worker's event loop and its executor threads: many
// producers, many consumers, no bound. Consumers are OS threads that block;
// producers never wait.
//
// A consumer that finds the queue empty spins for a while before it sleeps
// (executor_spin_budget): waking a sleeping thread is a system call
// on the producer's side, and the producer is the worker's event loop,
// which would otherwise pay one per task when tasks are short. For the same
// reason a sleeper is woken only for items that the spinning consumers will
// not take: a wake they make unneeded costs the loop its system call, and
// the woken thread, finding nothing, a trip through the scheduler for
// nothing (often preempting the loop that woke it). While a consumer spins
// the producer wakes nobody at all: the spinner takes the first item and
// wakes a sleeper for the rest itself, off the loop's time.
//
// Senders and receivers are counted handles. Once every sender is gone the
// receivers drain what is queued and then see the end (an empty optional);
// once every receiver is gone a send fails and drops its item. Items leave
// in the order they were queued; the first idle consumer takes the next one.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/spin.h"

namespace lorvik::worker {

namespace detail {

inline int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A spinner polls every few microseconds while it has its processor; one
// not seen for this long has likely lost it.
inline constexpr std::chrono::nanoseconds kSpinnerSeenWithin{std::chrono::microseconds(20)};

template <class T>
struct BlockingQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;    // guarded by mutex
  size_t senders = 0;     // guarded by mutex
  size_t receivers = 0;   // guarded by mutex
  size_t idle = 0;        // consumers asleep in recv; guarded by mutex
  size_t waking = 0;      // of those, woken and not yet back; guarded by mutex
  // Mirrors of `items.size()` and `senders == 0` that spinning consumers
  // read without the lock.
  std::atomic<size_t> queued{0};
  std::atomic<bool> ended{false};
  // Consumers in their spin. A spinner leaves the count before it takes the
  // lock, so a producer that reads it under the lock either sees it (and the
  // spinner then finds the item, polled or under the lock) or does not (and
  // wakes a sleeper as before): an item is never left without a taker.
  std::atomic<size_t> spinning{0};
  // When a spinner last polled (steady nanoseconds). A spinner can lose its
  // processor in its yield and stay counted while another process runs: one
  // not seen polling lately is not relied on, and no more than one is.
  std::atomic<int64_t> spin_seen{0};
  // How long a consumer spins before it sleeps; zero never spins.
  std::chrono::nanoseconds spin_budget{0};

  // Whether a consumer spins and was seen polling lately. Under `mutex`.
  bool spinner_live() const {
    return spinning.load(std::memory_order_seq_cst) > 0 &&
           steady_ns(std::chrono::steady_clock::now()) - spin_seen.load(std::memory_order_relaxed) <
               kSpinnerSeenWithin.count();
  }

  // Whether one more sleeper must be woken for what is queued: the items
  // outnumber the woken ones not yet back and the spinner seen polling
  // lately, each of which takes one. Under `mutex`.
  bool wants_wake() const {
    if (idle <= waking) return false;
    const size_t takers = waking + (spinner_live() ? 1 : 0);
    return items.size() > takers;
  }
};

}  // namespace detail

// How long the worker's threads look for work before they sleep: its loop
// between events, and an executor on an empty queue. A worker in process
// spins the process's budget (an executor at most 100 us): its whole round
// trip runs in one process, and its next task usually comes within one. A
// worker reached over the network spins eight budgets (800 us by default,
// at most a second): a client's requests one after another, handed out
// over several such workers, reach each one a few round trips apart (four
// workers: 500-700 us), and a loop or executor that slept in between was
// woken for every task, 10-70 us each on a busy machine and the largest
// hops of a round trip over TCP (the loop also paid the executor's wake-up
// in its own time). The spin stays bounded as every spinner's does: a
// thread whose sleeps grow long stops spinning (spin_idle_after), and one
// that loses its processor backs off (runtime/spin.h).
inline std::chrono::nanoseconds loop_spin_budget(bool network) {
  const std::chrono::nanoseconds budget = runtime::SpinPolicy::process().budget;
  if (!network) return budget;
  constexpr int kBudgets = 8;
  return std::min<std::chrono::nanoseconds>(kBudgets * budget, std::chrono::seconds(1));
}
inline std::chrono::nanoseconds executor_spin_budget(bool network) {
  if (network) return loop_spin_budget(true);
  return std::min<std::chrono::nanoseconds>(loop_spin_budget(false), std::chrono::microseconds(100));
}
// A sleep this long, after a spin of `budget`, marks a worker thread idle:
// it does not spin again until a sleep is shorter. The process's rule (a
// millisecond), or ten spins for a longer one: on a busy machine the round
// trips of a client's requests stretch, and a network worker's next task,
// a few of them apart, often came just past a millisecond's sleep; the
// thread then stayed idle, and was woken for every task again.
inline std::chrono::nanoseconds spin_idle_after(std::chrono::nanoseconds budget) {
  return std::max<std::chrono::nanoseconds>(runtime::SpinPolicy::process().idle_after, 10 * budget);
}

template <class T>
class BlockingQueueSender;
template <class T>
class BlockingQueueReceiver;

template <class T>
std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> blocking_queue(
    std::chrono::nanoseconds spin = executor_spin_budget(false));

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
    return push([&](std::deque<T>& items) { items.push_back(std::move(item)); });
  }

  // Queues every item of `items` in order, with one acquisition of the lock
  // and at most one wake, and leaves it empty; false (and the items dropped)
  // when no receiver is left.
  bool send_all(std::vector<T>& items) {
    if (items.empty()) return true;
    const bool sent = push([&](std::deque<T>& queued) {
      for (T& item : items) queued.push_back(std::move(item));
    });
    items.clear();
    return sent;
  }

  // Takes every item still queued out of the queue and drops it here,
  // outside the lock: what the consumers have not taken yet never reaches them.
  void discard_queued() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      dropped.swap(state_->items);
      state_->queued.store(0, std::memory_order_seq_cst);
    }
  }

  explicit operator bool() const { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->ended.store(true, std::memory_order_release);
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

 private:
  friend std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> blocking_queue<T>(std::chrono::nanoseconds);
  explicit BlockingQueueSender(std::shared_ptr<detail::BlockingQueueState<T>> s) : state_(std::move(s)) { add(); }

  template <class Add>
  bool push(Add&& add_items) {
    std::unique_lock lock(state_->mutex);
    if (state_->receivers == 0) return false;
    add_items(state_->items);
    state_->queued.store(state_->items.size(), std::memory_order_seq_cst);
    // Waking costs a system call, and the producer is the worker's loop: it
    // wakes only when no wake is on its way up and no consumer spins. Either
    // of those takes an item and passes a wake on for what it leaves (see
    // recv).
    const bool wake = state_->waking == 0 && !state_->spinner_live() && state_->wants_wake();
    if (wake) ++state_->waking;
    lock.unlock();
    if (wake) state_->ready.notify_one();
    return true;
  }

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
    spin_while_empty();
    std::unique_lock lock(state_->mutex);
    while (state_->items.empty()) {
      if (state_->senders == 0) return std::nullopt;
      ++state_->idle;
      const auto asleep_from = std::chrono::steady_clock::now();
      state_->ready.wait(lock);
      // A long sleep marks the thread idle: it sleeps at once next time
      // too, until a sleep is short again (as the loop's gate does).
      idle_thread() = std::chrono::steady_clock::now() - asleep_from >= spin_idle_after(state_->spin_budget);
      --state_->idle;
      if (state_->waking > 0) --state_->waking;
    }
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->queued.store(state_->items.size(), std::memory_order_release);
    // More queued than the spinner and the woken ones will take, and
    // sleepers left: wake the next one from here, so that a burst costs the
    // producer (the event loop) at most one wake, not one per item. Not from
    // try_recv: a consumer that takes its next task there is itself a taker
    // of what is queued, and one woken beside it, in a host whose runs hold
    // a process-wide lock, would take a task only to wait for that lock.
    const bool relay = state_->wants_wake();
    if (relay) ++state_->waking;
    lock.unlock();
    if (relay) state_->ready.notify_one();
    return item;
  }

  // The next queued item without waiting: nullopt when none is queued.
  std::optional<T> try_recv() {
    if (state_->queued.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->queued.store(state_->items.size(), std::memory_order_release);
    return item;
  }

  size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // How long a receiver looks for an item before it sleeps.
  std::chrono::nanoseconds spin_budget() const { return state_->spin_budget; }

  explicit operator bool() const { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      // The last receiver takes what is left with it (destroyed outside the lock).
      if (--state_->receivers == 0) {
        dropped.swap(state_->items);
        state_->queued.store(0, std::memory_order_release);
      }
    }
    state_.reset();
  }

 private:
  // Whether the calling thread's last sleep here was long (see recv).
  static bool& idle_thread() {
    thread_local bool idle = false;
    return idle;
  }

  void spin_while_empty() const {
    const auto budget = state_->spin_budget;
    if (budget.count() <= 0 || idle_thread()) return;
    // Per executor thread: one that lost its processor while spinning
    // sleeps for a while instead (runtime/spin.h).
    thread_local runtime::SpinBackoff backoff(runtime::SpinPolicy::process());
    auto last = std::chrono::steady_clock::now();
    if (backoff.quiet(last)) return;
    const auto until = last + budget;
    // Counted while it spins (see `spinning`); left on every way out, before
    // recv takes the lock.
    struct Counted {
      std::atomic<size_t>& n;
      explicit Counted(std::atomic<size_t>& c) : n(c) { n.fetch_add(1, std::memory_order_seq_cst); }
      ~Counted() { n.fetch_sub(1, std::memory_order_seq_cst); }
      Counted(const Counted&) = delete;
      Counted& operator=(const Counted&) = delete;
    } counted(state_->spinning);
    state_->spin_seen.store(detail::steady_ns(last), std::memory_order_relaxed);
    for (unsigned i = 1;; ++i) {
      if (state_->queued.load(std::memory_order_seq_cst) > 0 || state_->ended.load(std::memory_order_acquire)) {
        return;
      }
      runtime::cpu_relax();
      if (i % 64 == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (backoff.displaced(last, now) || now >= until) return;
        last = now;
        state_->spin_seen.store(detail::steady_ns(now), std::memory_order_relaxed);
        // The worker's loop, woken onto this processor, would otherwise
        // wait for the spin to end.
        std::this_thread::yield();
      }
    }
  }

  friend std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> blocking_queue<T>(std::chrono::nanoseconds);
  explicit BlockingQueueReceiver(std::shared_ptr<detail::BlockingQueueState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<detail::BlockingQueueState<T>> state_;
};

template <class T>
std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> blocking_queue(std::chrono::nanoseconds spin) {
  auto state = std::make_shared<detail::BlockingQueueState<T>>();
  state->spin_budget = spin;
  return {BlockingQueueSender<T>(state), BlockingQueueReceiver<T>(state)};
}

}  // namespace lorvik::worker
