// Arrays of record pointers for the per-task lists of the scheduler state,
// carved from large blocks and recycled by length: most graphs give their
// tasks a handful of inputs, and a list then costs neither a malloc nor a
// free. Freed arrays of one length are chained through their first element.
// Owned by the scheduler state and used on its thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lorvik::scheduler {

template <class T>
class LinkPool {
 public:
  // The longest array the pool hands out.
  static constexpr uint32_t kMaxLength = 32;

  // An array of `n` (1..kMaxLength) uninitialised pointers.
  T** take(uint32_t n) {
    T**& head = free_[n];
    if (head) {
      T** p = head;
      head = reinterpret_cast<T**>(p[0]);
      return p;
    }
    if (left_ < n) {
      blocks_.push_back(std::make_unique<T*[]>(kBlockLength));
      next_ = blocks_.back().get();
      left_ = kBlockLength;
    }
    T** p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }
  // Takes back an array `take(n)` gave out.
  void give(T** p, uint32_t n) {
    p[0] = reinterpret_cast<T*>(free_[n]);
    free_[n] = p;
  }
  // Forgets every array handed out, and their memory.
  void clear() {
    blocks_.clear();
    free_.fill(nullptr);
    next_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr size_t kBlockLength = 8192;
  std::array<T**, kMaxLength + 1> free_{};
  std::vector<std::unique_ptr<T*[]>> blocks_;
  T** next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace lorvik::scheduler
