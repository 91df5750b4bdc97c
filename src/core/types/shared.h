// Immutable, reference-counted strings and byte strings. Task keys, worker
// addresses, client ids and run specifications are copied into many records
// and messages; copying one of these copies a pointer, never the bytes.
// Safe to share between threads (atomic count, contents never change).
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvik {

namespace detail {

// Header of one shared block; the bytes follow it in the same allocation.
struct SharedBlock {
  std::atomic<uint32_t> refs;
  // A hint one owner may leave on the value, such as where its table keeps
  // the value's record; never part of the value, and checked before use.
  std::atomic<uint32_t> hint;
  size_t hash;  // hash of the bytes, computed at construction for texts only
  size_t size;  // the top bit marks a block that lends bytes held elsewhere
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};

inline constexpr size_t kLentBit = size_t{1} << (sizeof(size_t) * 8 - 1);

// A byte string's block over bytes another owner keeps: `data` is valid for
// as long as `owner` is held. Only SharedBytes makes these.
struct LentBlock : SharedBlock {
  const char* data;
  std::shared_ptr<const void> owner;
};
SharedBlock* shared_block_lend(const void* data, size_t size, std::shared_ptr<const void> owner);

// `hashed`: compute and keep the hash of the bytes (texts are looked up in maps
// all the time; byte strings such as run specifications almost never are).
SharedBlock* shared_block_new(const void* data, size_t size, bool hashed);
// For writers that fill the bytes in place: the block is returned with its
// bytes uninitialised; call shared_block_seal once they are written.
SharedBlock* shared_block_alloc(size_t size);
void shared_block_seal(SharedBlock* block, bool hashed);
size_t hash_bytes(const char* data, size_t size) noexcept;
void shared_block_free(SharedBlock* block);

// The common implementation of SharedString and SharedBytes; empty values hold no block.
class SharedBase {
 public:
  SharedBase() noexcept = default;
  SharedBase(const void* data, size_t size, bool hashed)
      : block_(size == 0 ? nullptr : shared_block_new(data, size, hashed)) {}
  SharedBase(const SharedBase& o) noexcept : block_(o.block_) { retain(); }
  SharedBase(SharedBase&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
  SharedBase& operator=(const SharedBase& o) noexcept {
    if (block_ != o.block_) {
      o.retain();
      release();
      block_ = o.block_;
    }
    return *this;
  }
  SharedBase& operator=(SharedBase&& o) noexcept {
    if (this != &o) {
      release();
      block_ = o.block_;
      o.block_ = nullptr;
    }
    return *this;
  }
  ~SharedBase() { release(); }

  size_t size() const noexcept { return block_ ? block_->size & ~kLentBit : 0; }
  bool empty() const noexcept { return size() == 0; }
  // The kept hash; only meaningful for values built hashed (SharedString).
  // Empty values hold no block and hash to 0.
  size_t stored_hash() const noexcept { return block_ ? block_->hash : 0; }
  // Number of holders of the bytes (0 for an empty value); for tests and diagnostics.
  uint32_t use_count() const noexcept { return block_ ? block_->refs.load(std::memory_order_relaxed) : 0; }
  // True when both values share one allocation.
  bool same_storage(const SharedBase& o) const noexcept { return block_ == o.block_; }
  // The hint left on the shared bytes (0: none, and always for an empty
  // value). Whoever reads it must check it, as any holder of the bytes, on
  // any thread, may have replaced it.
  uint32_t storage_hint() const noexcept { return block_ ? block_->hint.load(std::memory_order_relaxed) : 0; }
  void set_storage_hint(uint32_t hint) const noexcept {
    if (block_) block_->hint.store(hint, std::memory_order_relaxed);
  }
  // Starts loading the hint's line, for a caller about to read the hints of
  // many values in turn (nothing for an empty value).
  void prefetch_storage_hint() const noexcept {
    if (block_) __builtin_prefetch(&block_->hint);
  }

 protected:
  explicit SharedBase(SharedBlock* adopted) noexcept : block_(adopted) {}
  const char* raw() const noexcept { return block_ ? block_->bytes() : ""; }
  // raw() for a value whose block may lend its bytes (byte strings).
  const char* raw_or_lent() const noexcept {
    if (!block_) return "";
    if (block_->size & kLentBit) [[unlikely]]
      return static_cast<const LentBlock*>(block_)->data;
    return block_->bytes();
  }

 private:
  void retain() const noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_block_free(block_);
    block_ = nullptr;
  }
  SharedBlock* block_ = nullptr;
};

}  // namespace detail

// A shared immutable UTF-8 text (the caller guarantees UTF-8; decoders check it).
class SharedString : public detail::SharedBase {
 public:
  SharedString() noexcept = default;
  SharedString(std::string_view s) : SharedBase(s.data(), s.size(), true) {}  // NOLINT: implicit by design
  SharedString(const char* s) : SharedString(std::string_view(s)) {}   // NOLINT
  SharedString(const std::string& s) : SharedString(std::string_view(s)) {}  // NOLINT

  std::string_view view() const noexcept { return {raw(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  const char* data() const noexcept { return raw(); }
  std::string str() const { return std::string(view()); }
  size_t hash() const noexcept { return stored_hash(); }

  friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
    return a.same_storage(b) || (a.hash() == b.hash() && a.view() == b.view());
  }
  friend bool operator==(const SharedString& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) noexcept {
    return a.view() <=> b.view();
  }
};

// A shared immutable byte string.
class SharedBytes : public detail::SharedBase {
 public:
  SharedBytes() noexcept = default;
  SharedBytes(const void* data, size_t size) : SharedBase(data, size, false) {}
  explicit SharedBytes(std::span<const uint8_t> b) : SharedBase(b.data(), b.size(), false) {}
  explicit SharedBytes(std::string_view b) : SharedBase(b.data(), b.size(), false) {}
  explicit SharedBytes(const std::vector<uint8_t>& b) : SharedBase(b.data(), b.size(), false) {}

  // Builds a value of `size` bytes written in place by `fill(uint8_t*)`: one allocation, no copy.
  template <class Fill>
  static SharedBytes build(size_t size, Fill&& fill) {
    if (size == 0) return {};
    detail::SharedBlock* block = detail::shared_block_alloc(size);
    fill(reinterpret_cast<uint8_t*>(block->bytes()));
    detail::shared_block_seal(block, false);
    return SharedBytes(block);
  }

  // `size` bytes at `data`, not copied: `owner` is kept until the last copy
  // of the value goes, and must keep the bytes valid and unchanged till then.
  static SharedBytes lend(const void* data, size_t size, std::shared_ptr<const void> owner) {
    if (size == 0) return {};
    return SharedBytes(detail::shared_block_lend(data, size, std::move(owner)));
  }

  const uint8_t* data() const noexcept { return reinterpret_cast<const uint8_t*>(raw_or_lent()); }
  std::span<const uint8_t> span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return {raw_or_lent(), size()}; }
  // Computed on each call: byte strings are rarely hashed, so building them never pays for it.
  size_t hash() const noexcept { return detail::hash_bytes(raw_or_lent(), size()); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.same_storage(b) || a.view() == b.view();
  }

 private:
  explicit SharedBytes(detail::SharedBlock* adopted) noexcept : SharedBase(adopted) {}
};

// A task key: shared immutable text compared and hashed as exact bytes.
using Key = SharedString;

}  // namespace lorvik

template <>
struct std::hash<lorvik::SharedString> {
  using is_transparent = void;
  size_t operator()(const lorvik::SharedString& s) const noexcept { return s.hash(); }
  // Hashes a view as a value of the same bytes would be kept, so a map with a
  // transparent equality finds it without building that value. Empty values
  // keep 0.
  size_t operator()(std::string_view s) const noexcept {
    return s.empty() ? 0 : lorvik::detail::hash_bytes(s.data(), s.size());
  }
};
template <>
struct std::hash<lorvik::SharedBytes> {
  size_t operator()(const lorvik::SharedBytes& s) const noexcept { return s.hash(); }
};
