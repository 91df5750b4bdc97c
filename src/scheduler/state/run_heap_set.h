// RunHeapSet: the HeapSet of the scheduler's root-task queues, served in the
// same order (smallest (key, insertion sequence) first, withdrawn items
// skipped), for queues that are mostly filled in order.
//
// Root tasks arrive in priority order: a graph's tasks are submitted sorted,
// so nearly every push is no smaller than the one before. Such pushes are
// appended to a sorted run and leave from its front, with no sifting through
// a heap of a million entries; the rest go to a heap beside it. The next
// entry is the smaller of the run's front and the heap's top.
//
// Membership is a policy: by default a hash set of the live items; the
// scheduler keeps it as a flag on each task's record instead (see
// `QueueMembers` in state.h), handing each entry a hint to that record so a
// peek looks at the record rather than probing a set as large as the queue.
// A policy answers insert (false when already live), erase, contains, size,
// live(item, hint) for an entry's item and the hint its push was given, and
// take(item, hint), which erases a live entry's item.
//
// Single-threaded, like the state that owns it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace lorvik::scheduler {

// The default membership: a hash set of the live items.
template <class T, class Hash, class Eq = std::equal_to<T>>
class SetMembers {
 public:
  struct Hint {};
  using Set = boost::unordered_flat_set<T, Hash, Eq>;
  using const_iterator = typename Set::const_iterator;

  bool insert(const T& item, Hint&) { return set_.insert(item).second; }
  size_t erase(const T& item) { return set_.erase(item); }
  bool contains(const T& item) const { return set_.contains(item); }
  bool live(const T& item, const Hint&) const { return set_.contains(item); }
  bool take(const T& item, const Hint&) { return set_.erase(item) != 0; }
  size_t size() const { return set_.size(); }
  const_iterator begin() const { return set_.begin(); }
  const_iterator end() const { return set_.end(); }

 private:
  Set set_;
};

template <class T, class K, class Hash, class Eq = std::equal_to<T>, class Members = SetMembers<T, Hash, Eq>>
class RunHeapSet {
 public:
  using Hint = typename Members::Hint;
  struct Entry {
    T item;
    K key;
    uint64_t seq;
    [[no_unique_address]] Hint hint;
  };

  RunHeapSet() = default;
  explicit RunHeapSet(Members members) : members_(std::move(members)) {}

  // Inserts `item` with `key` unless an equal item is already live; a live
  // item keeps its first key and the passed one is dropped.
  void push(T item, K key) { push(std::move(item), std::move(key), Hint{}); }
  // As push, handing the policy a hint the caller already holds for `item`
  // (the policy checks it before use).
  void push(T item, K key, Hint hint) {
    if (!members_.insert(item, hint)) return;
    Entry e{std::move(item), std::move(key), counter_++, hint};
    // A later sequence number breaks a tie, so an entry whose key is not
    // below the run's last one comes after it.
    if (run_head_ == run_.size() || !(e.key < run_.back().key)) {
      run_.push_back(std::move(e));
    } else {
      heap_.push_back(std::move(e));
      std::push_heap(heap_.begin(), heap_.end(), after);
    }
  }

  // Removes and returns the live item with the smallest (key, sequence) and
  // that entry's key; stale entries met on the way are dropped.
  std::optional<std::pair<T, K>> pop() {
    while (!entries_empty()) {
      Entry top = take_top();
      if (members_.take(top.item, top.hint)) return std::pair<T, K>(std::move(top.item), std::move(top.key));
    }
    return std::nullopt;
  }

  // Withdraws `item`; its entry stays until it reaches the top.
  void discard(const T& item) { members_.erase(item); }
  // As discard, with a hint the caller holds for `item` (checked before use).
  void discard(const T& item, Hint hint) { members_.take(item, hint); }

  // The smallest live entry (nullptr when none is left), after dropping the
  // stale entries above it. Valid until the next mutation.
  const Entry* peek() {
    for (;;) {
      const Entry* top = top_entry();
      if (!top || members_.live(top->item, top->hint)) return top;
      take_top();
    }
  }

  bool contains(const T& item) const { return members_.contains(item); }
  size_t len() const { return members_.size(); }
  bool empty() const { return members_.size() == 0; }
  // The membership, for the walks its policy offers.
  const Members& members() const { return members_; }
  Members& members_mut() { return members_; }
  // The live items, in no particular order (where the policy lists them).
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  // Entries held, live and stale; for diagnostics and tests.
  size_t heap_entries() const { return run_.size() - run_head_ + heap_.size(); }

  // Gives back the room of spent entries when the queue holds exactly one
  // entry per live item, all in the run (a queue drained from its front in
  // order): the entries stay as they are, so the order is the one a rebuild
  // would give. False, changing nothing, otherwise. Every live item has an
  // entry, so as many entries as live items leaves no stale one among them.
  bool trim_if_clean() {
    if (!heap_.empty() || run_.size() - run_head_ != members_.size()) return false;
    run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(run_head_));
    run_head_ = 0;
    run_.shrink_to_fit();
    return true;
  }

 private:
  static bool before(const Entry& a, const Entry& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.seq < b.seq;
  }
  // The heap's order: std's heaps keep the largest on top.
  static bool after(const Entry& a, const Entry& b) { return before(b, a); }

  bool entries_empty() const { return run_head_ == run_.size() && heap_.empty(); }
  bool run_first() const {
    if (run_head_ == run_.size()) return false;
    return heap_.empty() || before(run_[run_head_], heap_.front());
  }
  const Entry* top_entry() const {
    if (entries_empty()) return nullptr;
    return run_first() ? &run_[run_head_] : &heap_.front();
  }
  // Removes and returns the smallest entry; there must be one.
  Entry take_top() {
    if (run_first()) {
      Entry top = std::move(run_[run_head_++]);
      if (run_head_ == run_.size()) {
        run_.clear();
        run_head_ = 0;
      } else if (run_head_ >= 1024 && run_head_ * 2 >= run_.size()) {
        // Give the spent front back once it is most of the run.
        run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(run_head_));
        run_head_ = 0;
      }
      return top;
    }
    std::pop_heap(heap_.begin(), heap_.end(), after);
    Entry top = std::move(heap_.back());
    heap_.pop_back();
    return top;
  }

  std::vector<Entry> run_;  // sorted; entries before run_head_ are spent
  size_t run_head_ = 0;
  std::vector<Entry> heap_;
  Members members_;
  uint64_t counter_ = 0;
};

}  // namespace lorvik::scheduler
