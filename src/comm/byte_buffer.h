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

namespace lorvik::comm {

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
    } else if (void* p = std::realloc(data_.get(), n)) {
      data_.release();
      data_.reset(static_cast<uint8_t*>(p));
    }
    size_ = n;
  }

  // Grows to `n` bytes (n >= size), keeping the bytes held; the new bytes are
  // not initialised. Throws std::bad_alloc when the memory cannot be had.
  void grow(size_t n) {
    if (n <= size_) return;
    void* p = std::realloc(data_.get(), n);
    if (p == nullptr) throw std::bad_alloc();
    data_.release();
    data_.reset(static_cast<uint8_t*>(p));
    size_ = n;
  }

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept {
    return a.view() == b.view();
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> data_;
  size_t size_ = 0;
};

}  // namespace lorvik::comm
