// The records a client, its futures and its connection thread share, and the
// receive side that fills them: outcomes by key, one wake-up slot per key,
// the batch generation gathers sleep on, the tables of replies awaited, and
// the connection's state. Python threads read them with the interpreter lock
// released; the receive loop on the connection thread writes them.
//
// Lock order: `pending` before `results`, `pending` before one slot, `pending`
// before the send queue. No other lock is held together with `batch`,
// `first_error` or a slot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/messages/message.h"
#include "core/util/result.h"

namespace lorvik::client {

// Open-addressing tables: one allocation per growth, not one per key. (A
// key's own equality already short-cuts shared storage and stored hashes.)
template <class V>
using KeyTable = boost::unordered_flat_map<Key, V, std::hash<Key>>;
using KeySet = boost::unordered_flat_set<Key, std::hash<Key>>;

// What the scheduler delivered for a key: its value, or the pickled remote
// exception. The value is shared and never changes: a reader takes it out of
// the table without copying its bytes, and what it hands to Python may lie
// over them for as long as it likes.
struct TaskOutcome {
  std::variant<std::shared_ptr<const SerializedValue>, Bytes> value;
  bool is_error() const { return value.index() == 1; }
};

// One key's wake-up slot. A key is delivered twice (its in-memory notice,
// then its value) and a map's futures are mostly never waited on one by one,
// so marking a slot done touches a lock only when a thread sleeps on it. The
// few threads that sleep share a small set of locks and condition variables
// (picked by the slot's address), so a slot is two words, not a lock and a
// condition variable for each of a map's many futures.
struct FutureSlot {
  std::atomic<bool> landed{false};
  // Threads asleep on this slot, or between counting themselves here (under
  // the slot's shared lock) and sleeping. Paired with `landed` so that a
  // setter that finds none needs no lock: a waiter counts itself before its
  // last look at `landed`, the setter sets `landed` before it looks at this
  // count (both in one order).
  std::atomic<uint32_t> sleepers{0};

  void set_done();
  bool is_done() const { return landed.load(std::memory_order_acquire); }
  // Returns once done or after `limit`. A thread whose last wait was short
  // looks for a while before it sleeps (runtime/spin.h): the result of a
  // short task is usually there by then, and it is not kept waiting for its
  // processor to wake.
  void wait_done_for(std::chrono::nanoseconds limit);
  // Wakes every thread asleep on this slot (and, spuriously, on the slots
  // sharing its lock), through the lock, as `set_done` does.
  void wake_sleepers();
};

// Wakes the threads waiting for deliveries. The generation moves on an alert
// (an error, a restart, the connection's end) and when a delivered key is one
// a waiter watches; deliveries nobody watches wake nobody, so a gather over
// many keys sleeps until the one it needs next arrives instead of taking the
// interpreter lock once per delivered batch.
struct BatchNotify {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
  KeyTable<uint32_t> watched;  // under mu: how many waiters watch each key
  std::atomic<size_t> watchers{0};

  void signal();
  // Signals when one of the delivered keys is watched: `any_watched` is given
  // the test of one key (asked under `mu`) and says whether any passed it.
  template <class AnyWatched>
  void signal_if_watched(const AnyWatched& any_watched) {
    if (watchers.load(std::memory_order_acquire) == 0) return;
    {
      std::lock_guard lock(mu);
      if (!any_watched([this](const Key& key) { return watched.contains(key); })) return;
      ++generation;
    }
    cv.notify_all();
  }
  uint64_t current();
  // Sleeps up to `limit` unless the generation moved past `seen`.
  void wait_past(uint64_t seen, std::chrono::nanoseconds limit);
  void watch(const Key& key);
  void unwatch(const Key& key);
};

// Watches one key for as long as it lives; `set` moves the watch. Watch
// before reading the generation and looking for the key's outcome: a
// delivery after that look moves the generation.
class KeyWatch {
 public:
  explicit KeyWatch(BatchNotify& notify) : notify_(notify) {}
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;
  ~KeyWatch() {
    if (key_) notify_.unwatch(*key_);
  }
  void set(const Key& key) {
    if (key_ && *key_ == key) return;
    if (key_) notify_.unwatch(*key_);
    notify_.watch(key);
    key_ = key;
  }

 private:
  BatchNotify& notify_;
  std::optional<Key> key_;
};

// A reply that one waiting thread takes: set once by the receive loop.
template <class T>
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;

  void set(T v) {
    {
      std::lock_guard lock(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
  // The reply once it came within `limit`.
  std::optional<T> wait_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return value.has_value(); });
    return value;
  }
};

// Replies awaited by id (queries, restarts, submissions): the requester
// enters its slot, the receive loop delivers to it and drops the entry.
template <class T>
class ReplyTable {
 public:
  using SlotPtr = std::shared_ptr<ReplySlot<T>>;

  // A new slot under `id`; an older one under the same id is dropped.
  SlotPtr enter(uint64_t id) {
    auto slot = std::make_shared<ReplySlot<T>>();
    std::lock_guard lock(mu_);
    slots_[id] = slot;
    return slot;
  }
  void erase(uint64_t id) {
    std::lock_guard lock(mu_);
    slots_.erase(id);
  }
  // Hands `value` to the slot under `id`, if one waits, and says whether
  // one did; an id with no entry is dropped.
  bool deliver(uint64_t id, T value) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    it->second->set(std::move(value));
    slots_.erase(it);
    return true;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, SlotPtr> slots_;  // under mu_
};

// The reply to an expression submission: nullopt for success, else the
// exception bytes and the fallback flag.
struct SubmissionFailure {
  Bytes exception;
  bool fallback = false;
};
using SubmissionReply = std::optional<SubmissionFailure>;

// One `gather` call while it collects: the keys it reads (unchanged while it
// runs) and, once another thread had to ask whether it holds a key, their
// set. Entered in the records and left under `pending_mu`; on leaving, the
// records may take the keys over to drop what it collected later.
class GatherInProgress {
 public:
  explicit GatherInProgress(std::vector<Key> keys) : keys_(std::move(keys)) {}
  GatherInProgress(const GatherInProgress&) = delete;
  GatherInProgress& operator=(const GatherInProgress&) = delete;

  // Under pending_mu.
  bool holds(const Key& key);
  const std::vector<Key>& keys() const { return keys_; }
  std::vector<Key> take_keys() { return std::exchange(keys_, {}); }

 private:
  std::vector<Key> keys_;
  std::optional<KeySet> set_;
};

// Runs work a caller need not wait for on the connection thread: freeing a
// whole map's values after a gather, counting out the keys of futures a
// caller dropped.
class Background {
 public:
  // Whether `work` was queued; false when no connection thread runs, and
  // the caller then does the work itself.
  bool post(std::function<void()> work);
  // Set by the connection thread while its loop runs, cleared before the
  // loop goes.
  void set_post(std::function<void(std::function<void()>)> post);

 private:
  std::mutex mu_;
  std::function<void(std::function<void()>)> post_;  // under mu_
};

// The records a client, its futures and its connection thread share.
struct SharedRecords {
  std::mutex results_mu;
  KeyTable<TaskOutcome> results;

  // What the client keeps per key its futures stand for: the slot a delivery
  // of the key wakes (none once a gather took its value), and how many live
  // futures the key has. One record for both, so that making or dropping a
  // future looks the key up once.
  struct KeyRecord {
    std::shared_ptr<FutureSlot> slot;
    uint64_t live = 0;
  };

  std::mutex pending_mu;
  // Under pending_mu: the records, and the gathers collecting keys now. A
  // key's stored outcome is dropped when the last future goes, and a gather
  // drops what it collected only when no other gather of the same key is
  // still running. Most gathers run alone: they neither count their keys in
  // on entry nor out on leaving, and a set of one's keys is built only when
  // another thread asks for a key while it runs.
  KeyTable<KeyRecord> futures;
  std::vector<GatherInProgress*> gathers;
  // Under pending_mu: the keys of wide gathers that returned, whose slots and
  // outcomes are not dropped yet (each list from `collected_from` on, the
  // first list only). The connection thread drops them a chunk at a time;
  // whatever is left is dropped before any key is counted in again and before
  // a delivery is stored, so the drop lands where the gather returned.
  std::deque<std::vector<Key>> collected;
  size_t collected_from = 0;
  // Whether `collected` holds any: read without the lock.
  std::atomic<bool> collected_waiting{false};
  // Keys of futures gone, not yet counted out; the connection thread is
  // asked to count them out whenever the first one is queued.
  std::mutex gone_mu;
  std::vector<Key> gone;  // under gone_mu
  // A drop within this long of the one before is queued (tests make every
  // drop queue).
  std::chrono::nanoseconds drop_run{std::chrono::microseconds(20)};
  std::chrono::steady_clock::time_point last_drop;  // under gone_mu

  ReplyTable<SchedulerQueryResponse> pending_queries;
  ReplyTable<SubmissionReply> submission_waiters;
  // An expression submission given up while it waited (an interrupt) keeps
  // its futures here until the scheduler's reply: keys it ingests meanwhile
  // are then let go with them, rather than held for a client that wants
  // none of them.
  void abandon_submission(uint64_t id, std::shared_ptr<void> kept);
  // What was kept for submission `id`, whose reply came with no waiter.
  std::shared_ptr<void> reply_unawaited(uint64_t id);
  std::mutex abandoned_mu;
  boost::unordered_flat_map<uint64_t, std::shared_ptr<void>> abandoned;  // under abandoned_mu
  // Replies that came before their submission was given up (a short race),
  // the newest few.
  std::deque<uint64_t> unawaited;  // under abandoned_mu
  ReplyTable<std::monostate> restart_waiters;

  std::atomic<bool> connected{true};
  std::mutex reason_mu;
  std::optional<std::string> disconnect_reason;  // guarded by reason_mu
  bool closed_by_client = false;                 // guarded by reason_mu

  BatchNotify batch;

  std::mutex first_error_mu;
  std::optional<std::pair<Key, Bytes>> first_error;

  std::atomic<uint64_t> restart_epoch{0};

  Background background;

  // When deliveries came (wall clock, ns since the epoch) and how many
  // batches and outcomes: the client's side of a run's timeline, read by
  // benchmarks. Written by the receive loop only.
  struct DeliveryStamps {
    std::atomic<uint64_t> first_ns{0};
    std::atomic<uint64_t> last_ns{0};
    std::atomic<uint64_t> batches{0};
    std::atomic<uint64_t> outcomes{0};
  };
  DeliveryStamps stamps;

  // Keeps the first reason the connection ended, unless the client closed
  // it: the connection's ending is then no failure to report.
  void record_disconnect_reason(std::string reason);
  void note_closed_by_client();
  std::optional<std::string> reason();
  // Clears `connected`, marks every pending slot done and wakes everything.
  void mark_disconnected();

  // A new slot for `key`, replacing any earlier one of its record.
  std::shared_ptr<FutureSlot> register_slot(const Key& key);
  // A slot for each of `keys` (in order; a key named twice, or already
  // awaited, shares the slot its record holds), each key counted as one live
  // future: what `register_slot` and `future_made` do per key, under one lock.
  std::vector<std::shared_ptr<FutureSlot>> register_futures(const std::vector<Key>& keys);
  // What `register_futures` does, after `send` and under the same hold of
  // `pending_mu`: the scheduler takes in what `send` queued while the slots
  // are made, and a delivery for one of `keys` (which wakes its slot under
  // that lock) waits until the slot is there. Nothing is registered when
  // `send` fails: its text is returned.
  Result<std::vector<std::shared_ptr<FutureSlot>>, std::string> send_then_register(
      const std::vector<Key>& keys, const std::function<std::optional<std::string>()>& send);
  // A future for `key` is made / goes; the last one to go drops the key's
  // stored outcome and slot.
  void future_made(const Key& key);
  void future_gone(const Key& key);
  // What `future_gone` does, left to the connection thread when futures go
  // in a run (a map's, dropped together after the gather the caller waited
  // on): the caller only queues the key. A drop after a quiet spell is
  // counted out at once, as `future_gone` does: waking the connection
  // thread for it would cost more than it saves. Queued keys are counted out
  // before any key is counted in again, so a key dropped and then submitted
  // again starts afresh as before.
  void future_gone_later(Key key);
  // Counts out every queued key now, and drops what returned gathers left
  // queued.
  void settle_gone();
  // Under pending_mu: deliveries of `key` wake no slot any more (a gather
  // took its value); its record goes unless a future still holds it.
  void drop_slot(const Key& key);

  // A gather starts collecting / stops. On leaving, when it `collected` its
  // values, what it collected is dropped (slot and stored outcome) for every
  // key no other running gather holds: at once for a few keys, else queued
  // for the connection thread (see `collected`), so that the call returns
  // without waiting for it.
  void enter_gather(GatherInProgress& gather);
  void leave_gather(GatherInProgress& gather, bool collected);
  // Drops now what returned gathers collected and left queued.
  void settle_collected();

  // Applies one received batch (every message the scheduler sent). Called
  // by one thread at a time: the receive loop.
  void apply_batch(std::vector<Message> batch);

 private:
  // The keys one batch delivered, in arrival order: in-memory notices, and
  // outcomes. Kept between batches by the receive loop, so that a batch of
  // a few results allocates no lists of its own.
  struct Delivered {
    std::vector<Key> in_memory;
    std::vector<std::pair<Key, TaskOutcome>> outcomes;
  };
  Delivered delivered_;

  static std::vector<std::shared_ptr<FutureSlot>> new_slots(size_t n);
  void stamp_delivery(size_t outcomes);
  // Under pending_mu: whether a running gather holds `key`.
  bool gathered(const Key& key);
  // Under pending_mu, before keys are counted in: drops what returned
  // gathers left queued, then counts out queued drops. Counting a key out
  // needs neither first: either order leaves the same records.
  void settle_locked();
  // Under pending_mu: counts out queued drops.
  void settle_gone_locked();
  void future_gone_locked(const Key& key);
  // Under pending_mu: drops the slots and outcomes of up to `most` queued
  // collected keys (a key another running gather holds stays), the outcomes
  // moved to `dead` for the caller to destroy; whether any key is left.
  bool drop_collected_locked(size_t most, std::vector<TaskOutcome>& dead);
  // Destroys outcomes taken out of the table: many on the connection thread.
  void dispose(std::vector<TaskOutcome> dead);
  // Under pending_mu.
  // A key already awaited (with a slot not yet done) keeps its slot, which
  // replaces the new one in `slots`.
  void enter_futures(const std::vector<Key>& keys, std::vector<std::shared_ptr<FutureSlot>>& slots);
};

}  // namespace lorvik::client
