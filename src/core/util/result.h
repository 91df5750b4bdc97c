// The project's one result type: a value or an Error carrying the text the
// system reports. Fallible operations return it; broken invariants abort instead.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lorvik {

// An error value. `code` is a per-module enumerator (0 when a module has only
// one kind); `message` is the full text shown to users and peers.
struct Error {
  int code = 0;
  std::string message;

  Error() = default;
  explicit Error(std::string msg, int c = 0) : code(c), message(std::move(msg)) {}
  template <class E>
    requires std::is_enum_v<E>
  Error(E c, std::string msg) : code(static_cast<int>(c)), message(std::move(msg)) {}

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;

// A broken internal invariant: print and abort, never unwind across threads or into Python.
[[noreturn]] inline void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace lorvik

#define LORVIK_TRY_CONCAT_(a, b) a##b
#define LORVIK_TRY_CONCAT(a, b) LORVIK_TRY_CONCAT_(a, b)

// Returns the error of a Status-like expression from the enclosing function.
#define LORVIK_RETURN_IF_ERROR(expr)            \
  do {                                          \
    auto&& lorvik_status_ = (expr);             \
    if (!lorvik_status_.ok()) return std::move(lorvik_status_).error(); \
  } while (0)

// Declares `lhs` from a Result expression, or returns its error.
#define LORVIK_ASSIGN_OR_RETURN(lhs, expr) \
  LORVIK_ASSIGN_OR_RETURN_IMPL_(LORVIK_TRY_CONCAT(lorvik_result_, __LINE__), lhs, expr)
#define LORVIK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return std::move(tmp).error();        \
  lhs = std::move(tmp).value()
