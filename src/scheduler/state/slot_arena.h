// Records addressed by a dense slot number that never move once made: fixed
// blocks of default-built elements, grown one block at a time. A slot is
// found with a shift and a mask, where std::deque would pay an out-of-line
// iterator step and, for records as large as a task's, a separate
// allocation per element.
//
// The first blocks are allocations of their own, so a small arena stays
// small; the blocks of a large one are cut from chunks of huge pages
// (huge_pages.h), so that walking millions of records does not also walk
// the page tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "scheduler/state/huge_pages.h"

namespace lorvik::scheduler {

template <class T, size_t kBlockBits = 6>
class SlotArena {
 public:
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;

  SlotArena() = default;
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;
  SlotArena(SlotArena&& o) noexcept { swap(o); }
  SlotArena& operator=(SlotArena&& o) noexcept {
    SlotArena(std::move(o)).swap(*this);
    return *this;
  }
  ~SlotArena() {
    for (T* block : blocks_) std::destroy_n(block, kBlockSize);
    for (const Chunk& c : chunks_) huge_free(c.mem, c.bytes);
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](size_t i) noexcept { return blocks_[i >> kBlockBits][i & kMask]; }
  const T& operator[](size_t i) const noexcept { return blocks_[i >> kBlockBits][i & kMask]; }

  // The next slot, holding a default-built element.
  T& emplace_back() {
    if ((size_ >> kBlockBits) == blocks_.size()) add_block();
    return (*this)[size_++];
  }

  void swap(SlotArena& o) noexcept {
    blocks_.swap(o.blocks_);
    chunks_.swap(o.chunks_);
    std::swap(size_, o.size_);
    std::swap(next_, o.next_);
    std::swap(left_, o.left_);
  }

 private:
  static constexpr size_t kMask = kBlockSize - 1;
  static constexpr size_t kBlockBytes = sizeof(T) * kBlockSize;
  // Blocks allocated one by one before chunks are used: 64 blocks of task
  // records are about a megabyte.
  static constexpr size_t kOwnBlocks = 64;
  // A chunk holding many blocks, large enough for most of it to lie in
  // whole huge pages (under one block of it is left unused).
  static constexpr size_t kChunkBytes = std::max(kHugeAdviceFrom, kBlockBytes * 64) * 2;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  struct Chunk {
    void* mem;
    size_t bytes;
  };

  void add_block() {
    // Room is made before anything is built, so a failed allocation leaves
    // the arena as it was; grown by doubling, like push_back.
    grow(blocks_);
    if (left_ < kBlockBytes) {
      const size_t bytes = blocks_.size() < kOwnBlocks ? kBlockBytes : kChunkBytes;
      grow(chunks_);
      void* mem = huge_alloc(bytes);
      chunks_.push_back(Chunk{mem, bytes});
      next_ = static_cast<char*>(mem);
      left_ = bytes;
    }
    T* block = reinterpret_cast<T*>(next_);
    std::uninitialized_value_construct_n(block, kBlockSize);
    next_ += kBlockBytes;
    left_ -= kBlockBytes;
    blocks_.push_back(block);
  }

  template <class V>
  static void grow(V& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, v.capacity() * 2));
  }

  std::vector<T*> blocks_;
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  char* next_ = nullptr;  // the unused rest of the newest chunk
  size_t left_ = 0;
};

}  // namespace lorvik::scheduler
