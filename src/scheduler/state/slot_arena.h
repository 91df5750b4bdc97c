// Records addressed by a dense slot number that never move once made: fixed
// blocks of default-built elements, grown one block at a time. A slot is
// found with a shift and a mask, where std::deque would pay an out-of-line
// iterator step and, for records as large as a task's, a separate
// allocation per element.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace lorvik::scheduler {

template <class T, size_t kBlockBits = 6>
class SlotArena {
 public:
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](size_t i) noexcept { return blocks_[i >> kBlockBits][i & kMask]; }
  const T& operator[](size_t i) const noexcept { return blocks_[i >> kBlockBits][i & kMask]; }

  // The next slot, holding a default-built element.
  T& emplace_back() {
    if ((size_ >> kBlockBits) == blocks_.size()) blocks_.push_back(std::make_unique<T[]>(kBlockSize));
    return (*this)[size_++];
  }

 private:
  static constexpr size_t kMask = kBlockSize - 1;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

}  // namespace lorvik::scheduler
