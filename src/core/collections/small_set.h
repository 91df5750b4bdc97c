// SmallSet: the link sets of task records (the scheduler's dependents,
// waiting_on, waiters and who_has; the worker's dependency sets) and the
// worker's recommendation map. Nearly every one is empty or holds a member or
// two, and a task record holds several, so the set is three words:
//   - one member sits in the set itself, with no allocation;
//   - more go to an array found by a linear scan;
//   - past `ScanLimit` members the array also gets a hash index of positions
//     (the members stay in the array only: no second copy to keep).
// Iteration walks the array: insertion order, except that an erase moves the
// last member into the hole.
//
// A member is identified by `KeyOf(member)`: the member itself for a set, the
// first of a pair for a small map, whose second part may be changed in place.
//
// Single-threaded, like the records that hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace lorvik {

// Members identify themselves.
struct SelfKey {
  template <class T>
  const T& operator()(const T& v) const noexcept {
    return v;
  }
};
// The first of a pair identifies it: a small map.
struct FirstKey {
  template <class P>
  const auto& operator()(const P& p) const noexcept {
    return p.first;
  }
};

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>, class KeyOf = SelfKey,
          size_t ScanLimit = 8>
class SmallSet {
 public:
  using value_type = T;
  using key_type = std::decay_t<std::invoke_result_t<KeyOf, const T&>>;
  using const_iterator = const T*;
  using iterator = T*;
  static constexpr size_t kScanLimit = ScanLimit;
  // The index tells positions from keys by type.
  static_assert(!std::is_convertible_v<key_type, uint32_t>);

  SmallSet() noexcept { storage_.heap = nullptr; }
  template <class It>
  SmallSet(It first, It last) : SmallSet() {
    insert(first, last);
  }
  SmallSet(const SmallSet& o) : SmallSet() {
    reserve(o.size_);
    for (const T& v : o) new (data() + size_++) T(v);
    // A copy indexes only what outgrew a scan (an index needs the array on the heap).
    if (size_ > kScanLimit) build_index();
  }
  SmallSet(SmallSet&& o) noexcept : SmallSet() { take_from(o); }
  SmallSet& operator=(const SmallSet& o) {
    if (this != &o) *this = SmallSet(o);
    return *this;
  }
  SmallSet& operator=(SmallSet&& o) noexcept {
    if (this != &o) {
      clear();
      take_from(o);
    }
    return *this;
  }
  ~SmallSet() { clear(); }

  // Whether `v` was new; a member with the same key stays as it is.
  bool insert(const T& v) {
    if (position(KeyOf{}(v)) != kNone) return false;
    append(v);
    return true;
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  // Replaces the member with `v`'s key by `v`, or adds `v`.
  void insert_or_assign(const T& v) {
    if (T* found = find(KeyOf{}(v))) {
      *found = v;
    } else {
      append(v);
    }
  }
  // Removes the member with this key; 1 when there was one.
  size_t erase(const key_type& key) {
    const size_t i = position(key);
    if (i == kNone) return 0;
    remove_at(i);
    return 1;
  }
  // Removes and returns the last member; the set must not be empty.
  T pop() {
    T* last = data() + size_ - 1;
    if (index_) index_->positions.erase(size_ - 1);
    T out = std::move(*last);
    last->~T();
    --size_;
    return out;
  }
  // Every member, leaving the set empty.
  std::vector<T> take_all() {
    std::vector<T> out;
    out.reserve(size_);
    for (T& v : *this) out.push_back(std::move(v));
    clear();
    return out;
  }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  T* find(const key_type& key) {
    const size_t i = position(key);
    return i == kNone ? nullptr : data() + i;
  }
  const T* find(const key_type& key) const { return const_cast<SmallSet*>(this)->find(key); }
  bool contains(const key_type& key) const { return position(key) != kNone; }
  size_t count(const key_type& key) const { return contains(key) ? 1 : 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The first member in iteration order; the set must not be empty.
  const T& front() const { return *data(); }

  void clear() noexcept {
    T* members = data();
    for (uint32_t i = 0; i < size_; ++i) members[i].~T();
    if (cap_ > 1) ::operator delete(storage_.heap);
    storage_.heap = nullptr;
    size_ = 0;
    cap_ = 1;
    index_.reset();
  }

  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }

 private:
  // Positions in the array, hashed and compared through the members they
  // name, so a key is looked up without a copy of it in the index. The index
  // sits at a fixed address, where its hash and equality find the array.
  struct Index;
  struct PositionHash {
    using is_transparent = void;
    const Index* index;
    size_t operator()(uint32_t i) const noexcept { return Hash{}(KeyOf{}(index->members[i])); }
    size_t operator()(const key_type& key) const noexcept { return Hash{}(key); }
  };
  struct PositionEq {
    using is_transparent = void;
    const Index* index;
    bool operator()(uint32_t a, uint32_t b) const noexcept { return a == b; }
    bool operator()(const key_type& key, uint32_t i) const noexcept { return Eq{}(KeyOf{}(index->members[i]), key); }
    bool operator()(uint32_t i, const key_type& key) const noexcept { return Eq{}(KeyOf{}(index->members[i]), key); }
  };
  struct Index {
    explicit Index(const T* m) : members(m), positions(0, PositionHash{this}, PositionEq{this}) {}
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    const T* members;
    boost::unordered_flat_set<uint32_t, PositionHash, PositionEq> positions;
  };
  static constexpr size_t kNone = ~size_t{0};

  T* data() noexcept { return cap_ == 1 ? std::launder(reinterpret_cast<T*>(storage_.one)) : storage_.heap; }
  const T* data() const noexcept {
    return cap_ == 1 ? std::launder(reinterpret_cast<const T*>(storage_.one)) : storage_.heap;
  }

  void append(const T& v) {
    if (size_ == cap_) reserve(cap_ < 4 ? 4 : size_t{cap_} * 2);
    new (data() + size_) T(v);
    ++size_;
    if (index_) {
      index_->positions.insert(size_ - 1);
    } else if (size_ > kScanLimit) {
      build_index();
    }
  }
  void remove_at(size_t i) {
    T* members = data();
    const uint32_t last = size_ - 1;
    if (index_) {
      index_->positions.erase(static_cast<uint32_t>(i));
      if (i != last) {
        // The last member moves into the hole: its entry names the new place.
        // Its key, and so its hash, stays the same.
        auto it = index_->positions.find(last);
        const_cast<uint32_t&>(*it) = static_cast<uint32_t>(i);
      }
    }
    if (i != last) members[i] = std::move(members[last]);
    members[last].~T();
    --size_;
  }
  void reserve(size_t n) {
    if (n <= cap_) return;
    T* grown = static_cast<T*>(::operator new(n * sizeof(T)));
    T* members = data();
    for (uint32_t i = 0; i < size_; ++i) {
      new (grown + i) T(std::move(members[i]));
      members[i].~T();
    }
    if (cap_ > 1) ::operator delete(storage_.heap);
    storage_.heap = grown;
    cap_ = static_cast<uint32_t>(n);
    if (index_) index_->members = grown;
  }
  // Moves `o`'s members here (this set is empty) and leaves `o` empty.
  void take_from(SmallSet& o) noexcept {
    if (o.cap_ == 1) {
      if (o.size_ == 1) {
        T* from = o.data();
        new (storage_.one) T(std::move(*from));
        from->~T();
      }
    } else {
      storage_.heap = o.storage_.heap;
      o.storage_.heap = nullptr;
    }
    size_ = o.size_;
    cap_ = o.cap_;
    index_ = std::move(o.index_);
    o.size_ = 0;
    o.cap_ = 1;
  }
  size_t position(const key_type& key) const {
    if (index_) {
      auto it = index_->positions.find(key);
      return it == index_->positions.end() ? kNone : *it;
    }
    const T* members = data();
    for (uint32_t i = 0; i < size_; ++i)
      if (Eq{}(KeyOf{}(members[i]), key)) return i;
    return kNone;
  }
  void build_index() {
    index_ = std::make_unique<Index>(data());
    index_->positions.reserve(size_t{size_} * 2);
    for (uint32_t i = 0; i < size_; ++i) index_->positions.insert(i);
  }

  uint32_t size_ = 0;
  uint32_t cap_ = 1;  // 1: the member (if any) sits in `one`
  union {
    T* heap;
    alignas(T) unsigned char one[sizeof(T)];
  } storage_;
  std::unique_ptr<Index> index_;
};

}  // namespace lorvik
