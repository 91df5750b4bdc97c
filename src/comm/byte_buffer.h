// An owned, fixed-size byte buffer whose bytes are left uninitialised at
// allocation: decoders and writers fill every byte themselves, so zero-filling
// large received or decompressed buffers first would only cost time.
// Not thread-safe; move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include <sys/mman.h>

namespace lorvik::comm {

namespace detail {
// A page-rounded private anonymous mapping of `len` bytes (a multiple of the
// page), with as many of its pages already faulted in as freed large buffers
// left behind: a kept mapping up to twice `len` (trimmed), the first `len`
// bytes of a larger one (the rest stays kept), or one at least half of `len`
// grown to it; else a new one. Throws std::bad_alloc.
uint8_t* take_mapping(size_t len);
// Keeps a freed mapping for take_mapping (a few, bounded in bytes) or unmaps it.
void give_back_mapping(uint8_t* base, size_t len) noexcept;
// Lowers the bound on the bytes kept (never raises it): a worker with a
// memory limit counts the reserve as process memory, so it keeps only a
// small share of its limit. Unmaps what is over the new bound.
void limit_kept_mapping_bytes(size_t bytes) noexcept;
// The bound back at its default, for tests that lowered it: the bound is the
// process's, and later tests in the same process expect the default.
void reset_kept_mapping_bound() noexcept;
// The bytes of freed mappings kept for reuse.
size_t kept_mapping_bytes() noexcept;
// Unmaps every kept mapping (memory pressure: freed memory goes back to the
// system) and returns their bytes.
size_t drop_kept_mappings() noexcept;

inline constexpr size_t kPageBytes = 4096;
inline size_t page_round(size_t n) { return (n + kPageBytes - 1) / kPageBytes * kPageBytes; }

// Frees the allocation that starts `lead` bytes before the data: from malloc,
// or a mapping of `mapped` bytes.
struct FreeLed {
  size_t lead = 0;
  size_t mapped = 0;
  void operator()(uint8_t* p) const noexcept {
    if (mapped != 0) {
      give_back_mapping(p - lead, mapped);
    } else {
      std::free(p - lead);
    }
  }
};
}  // namespace detail

class ByteBuffer {
 public:
  ByteBuffer() = default;

  // `n` bytes with unspecified contents. Throws std::bad_alloc when `n` cannot be allocated.
  static ByteBuffer uninitialized(size_t n) {
    ByteBuffer b;
    if (n != 0) {
      b.data_.reset(static_cast<uint8_t*>(std::malloc(n)));
      if (!b.data_) throw std::bad_alloc();
    }
    b.size_ = n;
    return b;
  }
  // `n` bytes with unspecified contents that start `lead` bytes (below 16)
  // into their allocation, so that data() + 16 - lead keeps malloc's 16-byte
  // alignment, also after shrink() or grow(): for a container whose payload
  // starts behind a header of that odd length.
  static ByteBuffer uninitialized_led(size_t n, size_t lead) {
    if (lead == 0 || n == 0) return uninitialized(n);
    ByteBuffer b;
    auto* base = static_cast<uint8_t*>(std::malloc(n + lead));
    if (base == nullptr) throw std::bad_alloc();
    b.data_ = Owned(base + lead, Free{lead});
    b.size_ = n;
    return b;
  }
  // Like uninitialized_led, for a large body read from the network: in a
  // mapping of its own, which goes back to a small process-wide reserve when
  // the buffer is freed, so the next large body is written into pages that
  // are already there instead of taking a page fault (and a zeroed page)
  // every 4 KiB inside the socket read.
  static ByteBuffer mapped(size_t n, size_t lead) {
    if (n == 0) return ByteBuffer();
    const size_t len = detail::page_round(n + lead);
    ByteBuffer b;
    b.data_ = Owned(detail::take_mapping(len) + lead, Free{lead, len});
    b.size_ = n;
    return b;
  }

  static ByteBuffer copy_of(std::span<const uint8_t> bytes) {
    ByteBuffer b = uninitialized(bytes.size());
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
  }

  uint8_t* data() noexcept { return data_.get(); }
  const uint8_t* data() const noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<uint8_t> span() noexcept { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const noexcept { return {data_.get(), size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }
  uint8_t& operator[](size_t i) noexcept { return data_[i]; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }

  // Forgets the bytes past `n` (n <= size); the allocation is kept.
  void truncate(size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  // Forgets the bytes past `n` (n <= size) and hands the memory past them
  // back (glibc shrinks in place, without a copy).
  void shrink(size_t n) noexcept {
    if (n >= size_) return;
    if (n == 0) {
      data_.reset();
    } else if (mapped() != 0) {
      // The pages past the kept bytes go back; the mapping shrinks in place.
      const size_t keep = detail::page_round(n + lead());
      if (keep < mapped()) {
        ::munmap(base() + keep, mapped() - keep);
        data_.get_deleter().mapped = keep;
      }
    } else if (void* p = std::realloc(base(), n + lead())) {
      const size_t lead_bytes = lead();
      data_.release();
      data_ = Owned(static_cast<uint8_t*>(p) + lead_bytes, Free{lead_bytes});
    }
    size_ = n;
  }

  // Grows to `n` bytes (n >= size), keeping the bytes held; the new bytes are
  // not initialised. Throws std::bad_alloc when the memory cannot be had.
  void grow(size_t n) {
    if (n <= size_) return;
    const size_t lead_bytes = data_ ? lead() : 0;
    if (mapped() != 0) {
      const size_t len = detail::page_round(n + lead_bytes);
      if (len > mapped()) {
        void* p = ::mremap(base(), mapped(), len, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_.release();
        data_ = Owned(static_cast<uint8_t*>(p) + lead_bytes, Free{lead_bytes, len});
      }
      size_ = n;
      return;
    }
    void* p = std::realloc(data_ ? base() : nullptr, n + lead_bytes);
    if (p == nullptr) throw std::bad_alloc();
    data_.release();
    data_ = Owned(static_cast<uint8_t*>(p) + lead_bytes, Free{lead_bytes});
    size_ = n;
  }

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept {
    return a.view() == b.view();
  }

 private:
  using Free = detail::FreeLed;
  using Owned = std::unique_ptr<uint8_t[], Free>;
  size_t lead() const noexcept { return data_.get_deleter().lead; }
  size_t mapped() const noexcept { return data_ ? data_.get_deleter().mapped : 0; }
  uint8_t* base() noexcept { return data_.get() - lead(); }

  Owned data_;
  size_t size_ = 0;
};

}  // namespace lorvik::comm
