// HeapSet: a priority queue of distinct items, smallest key first, from which
// any item can be withdrawn at any time. It serves the scheduler's root-task
// queues and the worker's ready heaps.
//
// A binary min-heap of entries sits beside a hash set of the live items.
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
    std::push_heap(heap_.begin(), heap_.end(), OrdersAfter{});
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
      std::pop_heap(heap_.begin(), heap_.end(), OrdersAfter{});
      Entry top = std::move(heap_.back());
      heap_.pop_back();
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
    while (!heap_.empty() && !members_.contains(heap_.front().item)) {
      std::pop_heap(heap_.begin(), heap_.end(), OrdersAfter{});
      heap_.pop_back();
    }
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
  // std heap algorithms build a max-heap for "less"; ordering by "a orders
  // after b" puts the smallest (key, seq) on top.
  // A function object rather than a function pointer, so the heap algorithms inline it.
  struct OrdersAfter {
    bool operator()(const Entry& a, const Entry& b) const {
      if constexpr (std::three_way_comparable<K>) {
        auto c = a.key <=> b.key;
        if (c != 0) return c > 0;
      } else {
        if (b.key < a.key) return true;
        if (a.key < b.key) return false;
      }
      return a.seq > b.seq;
    }
  };

  std::vector<Entry> heap_;
  Members members_;
  KeyFn key_fn_;
  uint64_t counter_ = 0;
};

}  // namespace lorvik
