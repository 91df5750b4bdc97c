// A list of keys that holds one key in place. The scheduler orders a worker
// to drop one key at a time, and the worker acknowledges each order by
// itself, so nearly every drop order and its acknowledgement name a single
// key: held in place, such a list costs no allocation at either end, and a
// move copies three words. So do most send orders (the one input a peer
// waits for) and many of the lists of inputs a compute order lets its
// worker drop (none, or the one input of a chain). Longer lists keep their
// keys in one heap block.
//
// On the wire and in the debug text it is exactly a list of keys. A plain
// value, copied deeply; a moved-from list is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/types/shared.h"

namespace lorvik {

class KeyList {
 public:
  using value_type = Key;
  using iterator = Key*;
  using const_iterator = const Key*;

  KeyList() noexcept = default;
  KeyList(Key key) noexcept : size_(1), one_(std::move(key)) {}  // NOLINT(google-explicit-constructor)
  KeyList(std::initializer_list<Key> keys) { assign(keys.begin(), keys.end()); }
  // From the lists older callers build; implicit, as the field was one.
  KeyList(const std::vector<Key>& keys) { assign(keys.begin(), keys.end()); }  // NOLINT(google-explicit-constructor)
  KeyList(std::vector<Key>&& keys) {  // NOLINT(google-explicit-constructor)
    assign(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  }
  KeyList(const KeyList& o) { assign(o.begin(), o.end()); }
  KeyList(KeyList&& o) noexcept : heap_(o.heap_), size_(o.size_), cap_(o.cap_), one_(std::move(o.one_)) {
    o.heap_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  KeyList& operator=(const KeyList& o) {
    if (this != &o) {
      clear();
      assign(o.begin(), o.end());
    }
    return *this;
  }
  KeyList& operator=(KeyList&& o) noexcept {
    if (this != &o) {
      release();
      heap_ = std::exchange(o.heap_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      one_ = std::move(o.one_);
    }
    return *this;
  }
  // The key held in place goes with its member: messages are destroyed far
  // more often than reused, so nothing is reset on the way out.
  ~KeyList() {
    if (heap_) {
      std::destroy_n(heap_, size_);
      std::allocator<Key>().deallocate(heap_, cap_);
    }
  }

  Key* data() noexcept { return heap_ ? heap_ : &one_; }
  const Key* data() const noexcept { return heap_ ? heap_ : &one_; }
  Key* begin() noexcept { return data(); }
  Key* end() noexcept { return data() + size_; }
  const Key* begin() const noexcept { return data(); }
  const Key* end() const noexcept { return data() + size_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Key& operator[](size_t i) noexcept { return data()[i]; }
  const Key& operator[](size_t i) const noexcept { return data()[i]; }
  const Key& front() const noexcept { return data()[0]; }
  const Key& back() const noexcept { return data()[size_ - 1]; }

  // Room for `n` keys; a list of at most one needs none.
  void reserve(size_t n) {
    if (n > capacity()) grow_to(n);
  }
  void push_back(Key key) { emplace_back() = std::move(key); }
  // Appends an empty key and returns it, for a reader that fills it in place.
  Key& emplace_back() {
    if (size_ == capacity()) grow_to(size_ == 0 ? 1 : 2 * static_cast<size_t>(size_));
    if (heap_) {
      Key* slot = new (heap_ + size_) Key();
      ++size_;
      return *slot;
    }
    ++size_;
    return one_;
  }
  // Empties the list; a heap block is kept for the next keys.
  void clear() noexcept {
    if (heap_) {
      std::destroy_n(heap_, size_);
    } else {
      one_ = Key();
    }
    size_ = 0;
  }

  // The keys as a vector, for a consumer that keeps them so.
  std::vector<Key> to_vector() const& { return std::vector<Key>(begin(), end()); }
  std::vector<Key> to_vector() && {
    return std::vector<Key>(std::make_move_iterator(begin()), std::make_move_iterator(end()));
  }

  friend bool operator==(const KeyList& a, const KeyList& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  size_t capacity() const noexcept { return heap_ ? cap_ : 1; }

  template <class It>
  void assign(It first, It last) {
    reserve(static_cast<size_t>(last - first));
    for (; first != last; ++first) emplace_back() = *first;
  }

  // Moves the keys into a heap block of `n` places (n >= 2, n > size).
  void grow_to(size_t n) {
    if (n < 2) n = 2;
    if (n > UINT32_MAX) throw std::length_error("KeyList");
    Key* fresh = std::allocator<Key>().allocate(n);
    if (heap_) {
      std::uninitialized_move_n(heap_, size_, fresh);
      std::destroy_n(heap_, size_);
      std::allocator<Key>().deallocate(heap_, cap_);
    } else if (size_ == 1) {
      new (fresh) Key(std::move(one_));
    }
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(n);
  }

  void release() noexcept {
    if (heap_) {
      std::destroy_n(heap_, size_);
      std::allocator<Key>().deallocate(heap_, cap_);
      heap_ = nullptr;
    }
    one_ = Key();
    size_ = cap_ = 0;
  }

  // Null while the list holds at most one key, in `one_`.
  Key* heap_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  Key one_;
};

}  // namespace lorvik
