/*
 * Creates and frees the blocks behind shared strings and byte strings. Bytes either follow the
 * header in one allocation or stay with an owner the block holds, and the top bit of `size` tells
 * the two apart.
 */
#include "core/types/shared.h"

#include <cstdlib>
#include <new>

namespace lorvik::detail {

// Kept hashes and the transparent lookup by view both come from here, so they agree for equal
// bytes.
size_t hash_bytes(const char* p, size_t n) noexcept {
  return std::hash<std::string_view>{}(std::string_view(p, n));
}

SharedBlock* shared_block_alloc(size_t size) {
  void* mem = ::operator new(sizeof(SharedBlock) + size);
  auto* block = static_cast<SharedBlock*>(mem);
  new (&block->refs) std::atomic<uint32_t>(1);
  new (&block->hint) std::atomic<uint32_t>(0);
  block->hash = 0;
  block->size = size;
  return block;
}

// Runs after the bytes are written; an unhashed block keeps 0.
void shared_block_seal(SharedBlock* block, bool hashed) {
  if (hashed) block->hash = hash_bytes(block->bytes(), block->size);
}

SharedBlock* shared_block_new(const void* data, size_t size, bool hashed) {
  SharedBlock* block = shared_block_alloc(size);
  std::memcpy(block->bytes(), data, size);
  shared_block_seal(block, hashed);
  return block;
}

SharedBlock* shared_block_lend(const void* data, size_t size, std::shared_ptr<const void> owner) {
  auto* block = new LentBlock();
  block->refs.store(1, std::memory_order_relaxed);
  block->hint.store(0, std::memory_order_relaxed);
  block->hash = 0;
  block->size = size | kLentBit;
  block->data = static_cast<const char*>(data);
  block->owner = std::move(owner);
  return block;
}

void shared_block_free(SharedBlock* block) {
  // Deleted as the derived type, since the base has no virtual destructor and `owner` must be
  // released.
  if (block->size & kLentBit) {
    delete static_cast<LentBlock*>(block);
    return;
  }
  block->refs.~atomic();
  block->hint.~atomic();
  ::operator delete(block);
}

}  // namespace lorvik::detail
