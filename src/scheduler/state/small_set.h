// SmallSet: the per-task link sets of the scheduler (dependents, waiting_on,
// waiters, who_has). Almost every task links to a handful of others, so the
// set is a plain vector searched linearly until it grows past a few members,
// then a hash set. Iteration order is unspecified (vector order while small,
// hash order once large); removal swaps the last member into the gap.
//
// Single-threaded, like the task records that hold it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace lorvik {

template <class T, class Hash = std::hash<T>>
class SmallSet {
 public:
  using Big = boost::unordered_flat_set<T, Hash>;
  static constexpr size_t kSmallMax = 16;

  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return big_ ? *bit_ : *vit_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (big_) {
        ++bit_;
      } else {
        ++vit_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.big_ ? a.bit_ == b.bit_ : a.vit_ == b.vit_;
    }

   private:
    friend class SmallSet;
    bool big_ = false;
    typename std::vector<T>::const_iterator vit_{};
    typename Big::const_iterator bit_{};
  };

  SmallSet() = default;
  SmallSet(const SmallSet& o) : small_(o.small_), big_(o.big_ ? std::make_unique<Big>(*o.big_) : nullptr) {}
  SmallSet& operator=(const SmallSet& o) {
    if (this != &o) {
      small_ = o.small_;
      big_ = o.big_ ? std::make_unique<Big>(*o.big_) : nullptr;
    }
    return *this;
  }
  SmallSet(SmallSet&&) noexcept = default;
  SmallSet& operator=(SmallSet&&) noexcept = default;

  // True when `v` was not yet a member.
  bool insert(const T& v) {
    if (big_) return big_->insert(v).second;
    if (std::find(small_.begin(), small_.end(), v) != small_.end()) return false;
    if (small_.size() < kSmallMax) {
      // The allocator's smallest block holds three members anyway, so the
      // first insert takes them all and the next two do not reallocate.
      if (small_.capacity() == 0) small_.reserve(3);
      small_.push_back(v);
      return true;
    }
    big_ = std::make_unique<Big>(small_.begin(), small_.end());
    small_.clear();
    small_.shrink_to_fit();
    return big_->insert(v).second;
  }
  // True when `v` was a member.
  bool erase(const T& v) {
    if (big_) return big_->erase(v) != 0;
    auto it = std::find(small_.begin(), small_.end(), v);
    if (it == small_.end()) return false;
    if (it + 1 != small_.end()) *it = std::move(small_.back());
    small_.pop_back();
    return true;
  }
  bool contains(const T& v) const {
    if (big_) return big_->contains(v);
    return std::find(small_.begin(), small_.end(), v) != small_.end();
  }
  size_t size() const { return big_ ? big_->size() : small_.size(); }
  bool empty() const { return size() == 0; }
  void clear() {
    small_.clear();
    small_.shrink_to_fit();
    big_.reset();
  }
  // Every member, leaving the set empty.
  std::vector<T> take() {
    if (!big_) return std::exchange(small_, {});
    std::vector<T> out = to_vector();
    clear();
    return out;
  }
  std::vector<T> to_vector() const {
    if (!big_) return small_;
    return std::vector<T>(big_->begin(), big_->end());
  }
  // The first member in iteration order; the set must not be empty.
  const T& first() const { return *begin(); }

  const_iterator begin() const {
    const_iterator it;
    if (big_) {
      it.big_ = true;
      it.bit_ = big_->begin();
    } else {
      it.vit_ = small_.begin();
    }
    return it;
  }
  const_iterator end() const {
    const_iterator it;
    if (big_) {
      it.big_ = true;
      it.bit_ = big_->end();
    } else {
      it.vit_ = small_.end();
    }
    return it;
  }

 private:
  std::vector<T> small_;
  std::unique_ptr<Big> big_;
};

}  // namespace lorvik
