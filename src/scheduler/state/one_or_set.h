// A set that keeps its first member inline and allocates a hash set only
// for a second one. Almost every task of a large graph is wanted by exactly
// one client; held in a LazySet, that one member cost two allocations per
// task (the set and its buckets), made at submission and freed at forget.
//
// Once allocated, the set is used exactly as a LazySet uses it: a second
// member is inserted after the first into a fresh set, the set stays
// allocated until it is emptied, and so members are iterated in the order a
// LazySet given the same calls would show them. Reports and messages that
// list the members therefore read the same. Single-threaded, like the
// records that hold it.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

namespace lorvik::scheduler {

template <class T, class Hash, class Eq = std::equal_to<T>>
class OneOrSet {
 public:
  using Set = boost::unordered_flat_set<T, Hash, Eq>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return one_ ? *one_ : *it_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (one_) {
        one_ = nullptr;
      } else {
        ++it_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.one_ == b.one_ && a.it_ == b.it_;
    }

   private:
    friend class OneOrSet;
    const_iterator(const T* one, typename Set::const_iterator it) : one_(one), it_(it) {}
    const T* one_ = nullptr;  // the inline member, until stepped past
    typename Set::const_iterator it_;
  };

  OneOrSet() = default;
  OneOrSet(const OneOrSet& o) : one_(o.one_), set_(o.allocated() ? new Set(*o.set_) : o.set_) {}
  OneOrSet(OneOrSet&& o) noexcept : one_(std::move(o.one_)), set_(o.set_) { o.set_ = nullptr; }
  OneOrSet& operator=(const OneOrSet& o) {
    if (this != &o) *this = OneOrSet(o);
    return *this;
  }
  OneOrSet& operator=(OneOrSet&& o) noexcept {
    if (this != &o) {
      drop_set();
      one_ = std::move(o.one_);
      set_ = o.set_;
      o.set_ = nullptr;
    }
    return *this;
  }
  ~OneOrSet() { drop_set(); }

  // True when `v` was not yet a member.
  bool insert(T v) {
    if (allocated()) return set_->insert(std::move(v)).second;
    if (set_ == nullptr) {
      one_ = std::move(v);
      set_ = one_tag();
      return true;
    }
    if (Eq{}(one_, v)) return false;
    Set* set = new Set();
    set->insert(std::move(one_));
    set->insert(std::move(v));
    one_ = T();
    set_ = set;
    return true;
  }
  // True when `v` was a member.
  bool remove(const T& v) {
    if (allocated()) {
      if (set_->erase(v) == 0) return false;
      if (set_->empty()) drop_set();
      return true;
    }
    if (set_ == nullptr || !Eq{}(one_, v)) return false;
    one_ = T();
    set_ = nullptr;
    return true;
  }
  bool contains(const T& v) const {
    if (allocated()) return set_->contains(v);
    return set_ != nullptr && Eq{}(one_, v);
  }
  size_t len() const {
    if (allocated()) return set_->size();
    return set_ != nullptr ? 1 : 0;
  }
  size_t size() const { return len(); }
  bool empty() const { return set_ == nullptr; }
  // Whether a hash set is allocated (two or more members were held at once
  // since the set was last empty); for tests and memory accounting.
  bool allocated() const { return set_ != nullptr && set_ != one_tag(); }

  const_iterator begin() const {
    if (allocated()) return const_iterator(nullptr, set_->cbegin());
    return const_iterator(set_ != nullptr ? &one_ : nullptr, empty_set().cend());
  }
  const_iterator end() const { return const_iterator(nullptr, allocated() ? set_->cend() : empty_set().cend()); }

  // Every member, leaving this set empty.
  Set take_all() {
    Set out;
    if (allocated()) {
      out = std::move(*set_);
      drop_set();
    } else if (set_ != nullptr) {
      out.insert(std::move(one_));
      one_ = T();
      set_ = nullptr;
    }
    return out;
  }

 private:
  static const Set& empty_set() {
    static const Set empty;
    return empty;
  }
  // Stands in `set_` while the one member sits in `one_`: the record then
  // spends one word on the state rather than a flag padded to a word.
  static Set* one_tag() {
    static Set tag;
    return &tag;
  }
  void drop_set() {
    if (allocated()) delete set_;
    set_ = nullptr;
  }

  T one_{};
  // null: empty; one_tag(): the one member is `one_`; else the members, owned.
  Set* set_ = nullptr;
};

}  // namespace lorvik::scheduler
