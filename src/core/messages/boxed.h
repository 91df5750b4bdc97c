// A message field kept out of line. A message enum is as large as its largest
// alternative, and lists of the hot small ones (compute orders, many to a
// list) pay for every byte of the rare large ones; a rare alternative keeps
// its bulk in a `Boxed` field instead. On the wire and in the debug text the
// field is exactly the value it holds.
//
// A plain value, copied deeply. An empty box, such as a moved-from one,
// reads as a default-constructed value, so no state of it is invalid to read.
#pragma once

#include <memory>
#include <utility>

namespace lorvik {

template <class T>
class Boxed {
 public:
  Boxed() noexcept = default;
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Boxed(const Boxed& o) : value_(o.value_ ? std::make_unique<T>(*o.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) value_ = o.value_ ? std::make_unique<T>(*o.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  const T& operator*() const noexcept { return value_ ? *value_ : empty(); }
  const T* operator->() const noexcept { return &**this; }
  // Writable access; fills an empty box with a default value first.
  T& get() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

 private:
  static const T& empty() noexcept {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> value_;
};

}  // namespace lorvik
