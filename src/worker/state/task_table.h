// TaskTable: the worker's task records by key. An open-addressing index of
// pointers into chunks of record slots that never move: a record stays put
// while the table grows, as in a node-based map, but a record freed makes
// room for the next one instead of going back to the allocator, and growing
// the index moves pointers, not records. A worker turning over a few dozen
// tasks at a time allocates nothing per task here.
//
// Single-threaded, like the state that owns it. Iterators and references
// stay valid until their own record is erased; iteration order is
// unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/types/shared.h"

namespace lorvik::worker {

// `KeyEqual` compares two keys (the owner's own key equality).
template <class Value, class KeyEqual = std::equal_to<Key>>
class TaskTable {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<const Key, Value>;

 private:
  // The index hashes and compares the key inside the record it points to,
  // and looks records up by a bare key.
  struct SlotHash {
    using is_transparent = void;
    size_t operator()(const value_type* p) const noexcept { return std::hash<Key>{}(p->first); }
    size_t operator()(const Key& k) const noexcept { return std::hash<Key>{}(k); }
  };
  struct SlotEq {
    using is_transparent = void;
    bool operator()(const value_type* a, const value_type* b) const noexcept { return KeyEqual{}(a->first, b->first); }
    bool operator()(const Key& a, const value_type* b) const noexcept { return KeyEqual{}(a, b->first); }
    bool operator()(const value_type* a, const Key& b) const noexcept { return KeyEqual{}(a->first, b); }
  };
  using Index = boost::unordered_flat_set<value_type*, SlotHash, SlotEq>;

  template <class IndexIt, class Ref>
  class basic_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TaskTable::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = Ref&;
    using pointer = Ref*;

    basic_iterator() = default;
    explicit basic_iterator(IndexIt it) : it_(it) {}
    // A mutable iterator converts to a read-only one.
    template <class OtherIt, class OtherRef>
    basic_iterator(const basic_iterator<OtherIt, OtherRef>& o) : it_(o.it_) {}  // NOLINT: as the map's did

    reference operator*() const { return **it_; }
    pointer operator->() const { return *it_; }
    basic_iterator& operator++() {
      ++it_;
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator old = *this;
      ++it_;
      return old;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.it_ == b.it_; }

   private:
    template <class, class>
    friend class basic_iterator;
    friend class TaskTable;
    IndexIt it_{};
  };

 public:
  using iterator = basic_iterator<typename Index::iterator, value_type>;
  using const_iterator = basic_iterator<typename Index::const_iterator, const value_type>;

  TaskTable() = default;
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;
  ~TaskTable() { clear(); }

  iterator begin() { return iterator(index_.begin()); }
  iterator end() { return iterator(index_.end()); }
  const_iterator begin() const { return const_iterator(index_.begin()); }
  const_iterator end() const { return const_iterator(index_.end()); }

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  iterator find(const Key& key) { return iterator(index_.find(key)); }
  const_iterator find(const Key& key) const { return const_iterator(index_.find(key)); }
  bool contains(const Key& key) const { return index_.contains(key); }
  Value& at(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("TaskTable::at");
    return (*it)->second;
  }
  const Value& at(const Key& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("TaskTable::at");
    return (*it)->second;
  }

  // The record for `key`, default-made when there was none; whether it is new.
  std::pair<iterator, bool> try_emplace(const Key& key) {
    if (auto it = index_.find(key); it != index_.end()) return {iterator(it), false};
    value_type* slot = take_slot();
    new (slot) value_type(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    return {iterator(index_.insert(slot).first), true};
  }
  Value& operator[](const Key& key) { return try_emplace(key).first->second; }

  void erase(const_iterator pos) {
    value_type* slot = *pos.it_;
    index_.erase(pos.it_);
    put_slot(slot);
  }
  size_t erase(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    value_type* slot = *it;
    index_.erase(it);
    put_slot(slot);
    return 1;
  }

  // Every record goes, and with them the slots' storage.
  void clear() {
    for (value_type* slot : index_) slot->~value_type();
    index_.clear();
    std::vector<value_type*>().swap(free_);
    chunks_.clear();
  }

 private:
  // Records are a few hundred bytes: a chunk is some tens of kilobytes.
  static constexpr size_t kChunkSlots = 64;
  struct Chunk {
    alignas(value_type) std::byte bytes[kChunkSlots * sizeof(value_type)];
  };

  value_type* take_slot() {
    if (free_.empty()) {
      // Raw storage: a record is made in a slot only when it is taken.
      auto& chunk = chunks_.emplace_back(std::make_unique_for_overwrite<Chunk>());
      auto* first = reinterpret_cast<value_type*>(chunk->bytes);
      free_.reserve(free_.size() + kChunkSlots);
      // Handed out from the chunk's start, so the records of a small table
      // sit together.
      for (size_t i = kChunkSlots; i-- > 0;) free_.push_back(first + i);
    }
    value_type* slot = free_.back();
    free_.pop_back();
    return slot;
  }

  void put_slot(value_type* slot) {
    slot->~value_type();
    if (index_.empty() && chunks_.size() > 1) {
      // A burst of records is over: its storage goes back rather than
      // staying for the life of the worker.
      std::vector<value_type*>().swap(free_);
      chunks_.clear();
      return;
    }
    free_.push_back(slot);
  }

  Index index_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<value_type*> free_;  // slots holding no record, the next one last
};

}  // namespace lorvik::worker
