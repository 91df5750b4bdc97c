// A first-in, first-out queue on one growing circular array, for queues of
// large values such as the channels' buffers. A std::deque puts a value of
// more than 512 bytes (a wire message is several hundred) in a node of its
// own, so every push allocated and every pop freed, for a channel mostly on
// two different threads; this allocates only to grow.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace lorvik::runtime {

template <class T>
class Ring {
 public:
  // A ring this large gives its storage back once it empties, so a burst
  // does not keep its peak allocated for the channel's life.
  static constexpr std::size_t kKeptCapacity = 1024;

  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  std::size_t capacity() const noexcept { return slots_.size(); }

  T& front() noexcept { return *slots_[head_]; }

  void push_back(T&& value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)].emplace(std::move(value));
    ++count_;
  }

  void pop_front() noexcept {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptCapacity) std::vector<std::optional<T>>().swap(slots_);
    }
  }

  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  void grow() {
    // Capacities are powers of two, so a position wraps with a mask.
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i].emplace(std::move(*slots_[(head_ + i) & (slots_.size() - 1)]));
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace lorvik::runtime
