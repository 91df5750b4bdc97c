// HeapSet: a priority queue of distinct items, smallest key first, from which
// any item can be withdrawn at any time. It serves the scheduler's root-task
// queues and the worker's ready heaps.
//
// A min-heap of entries sits beside a hash set of the live items.
// Withdrawing an item only drops it from the set; its heap entry stays behind
// as a stale entry and is thrown away once it reaches the top. Withdrawal is
// therefore one hash-set erase, and the heap is never compacted.
//
// Single-threaded: owned by one state object and used only by its owner.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/util/result.h"

namespace lorvik {

// One heap entry: the item, its key, and the insertion sequence number that
// breaks ties so that equal keys are served in insertion order.
template <class T, class K>
struct HeapSetEntry {
  T item;
  K key;
  uint64_t seq;
};

// T: hashable, equality-comparable, cheap to copy. K: totally ordered.
// Hash/Eq choose the membership set's hashing (the worker keys it randomly).
template <class T, class K, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
  requires std::totally_ordered<K>
class HeapSet {
 public:
  using Entry = HeapSetEntry<T, K>;
  using KeyFn = std::function<K(const T&)>;
  using Members = boost::unordered_flat_set<T, Hash, Eq>;
  using const_iterator = typename Members::const_iterator;

  HeapSet() = default;
  // A heap set whose `add` computes keys with `key_fn`.
  explicit HeapSet(KeyFn key_fn) : key_fn_(std::move(key_fn)) {}

  // Inserts `item` with `key` unless an equal item is already live; a live
  // item keeps its first key and the passed one is dropped.
  void push(T item, K key) {
    if (!members_.insert(item).second) return;
    heap_.push_back(Entry{std::move(item), std::move(key), counter_++});
    sift_up(heap_.size() - 1);
  }

  // As push, with the key taken from the key function. Asking a heap set
  // without one to insert a new item is a programming error and aborts.
  void add(T item) {
    if (members_.contains(item)) return;
    if (!key_fn_) fatal("add() requires key_fn; use push() instead");
    K key = key_fn_(item);
    push(std::move(item), std::move(key));
  }

  // Removes and returns the live item with the smallest (key, sequence) and
  // that entry's key; stale entries met on the way are dropped.
  std::optional<std::pair<T, K>> pop() {
    while (!heap_.empty()) {
      Entry top = take_top();
      if (members_.erase(top.item) != 0) return std::pair<T, K>(std::move(top.item), std::move(top.key));
    }
    return std::nullopt;
  }

  // Withdraws `item`; the heap is left alone. A non-member is ignored.
  void discard(const T& item) { members_.erase(item); }

  // The smallest live entry, without removing it (nullptr when none is
  // left). Stale entries above it are dropped first, hence non-const. The
  // pointer is valid until the next mutation.
  const Entry* peek() {
    while (!heap_.empty() && !members_.contains(heap_.front().item)) take_top();
    return heap_.empty() ? nullptr : &heap_.front();
  }

  bool contains(const T& item) const { return members_.contains(item); }
  // The number of live items (stale entries do not count).
  size_t len() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  // Iterates over the live items, in no particular order.
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  // Heap entries, live and stale; for diagnostics and tests.
  size_t heap_entries() const { return heap_.size(); }

 private:
  // A four-ary min-heap: half the levels of a binary one, and a node's
  // children share one or two cache lines, so a pop from a large heap waits
  // for about half as many misses. (key, seq) is a total order, so the order
  // of service does not depend on the heap's shape.
  static constexpr size_t kArity = 4;

  static bool before(const Entry& a, const Entry& b) {
    if constexpr (std::three_way_comparable<K>) {
      auto c = a.key <=> b.key;
      if (c != 0) return c < 0;
    } else {
      if (a.key < b.key) return true;
      if (b.key < a.key) return false;
    }
    return a.seq < b.seq;
  }

  void sift_up(size_t i) {
    Entry moving = std::move(heap_[i]);
    while (i > 0) {
      size_t parent = (i - 1) / kArity;
      if (!before(moving, heap_[parent])) break;
      heap_[i] = std::move(heap_[parent]);
      i = parent;
    }
    heap_[i] = std::move(moving);
  }

  // Removes and returns the smallest entry; the heap must not be empty.
  Entry take_top() {
    Entry top = std::move(heap_.front());
    Entry last = std::move(heap_.back());
    heap_.pop_back();
    const size_t n = heap_.size();
    if (n == 0) return top;
    size_t i = 0;
    for (;;) {
      size_t first = i * kArity + 1;
      if (first >= n) break;
      size_t best = first;
      size_t end = std::min(first + kArity, n);
      for (size_t c = first + 1; c < end; ++c)
        if (before(heap_[c], heap_[best])) best = c;
      if (!before(heap_[best], last)) break;
      heap_[i] = std::move(heap_[best]);
      i = best;
    }
    heap_[i] = std::move(last);
    return top;
  }

  std::vector<Entry> heap_;
  Members members_;
  KeyFn key_fn_;
  uint64_t counter_ = 0;
};

}  // namespace lorvik
