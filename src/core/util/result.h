// The project's one result type: a value or an Error carrying the text the
// system reports. Fallible operations return it; broken invariants abort instead.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/util/error.h"

namespace lorvik {

namespace detail {

[[noreturn]] inline void bad_result_access(std::string_view what, std::string_view text) {
  std::string line(what);
  line.append(text);
  fatal(line);
}

}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On an error these abort with its text: reading a value that is not there
  // is a bug in the caller, not a failure to report.
  T& value() & {
    check_value();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    check_value();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    check_error();
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    check_error();
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  void check_value() const {
    if (v_.index() != 0) detail::bad_result_access("Result::value() on an error: ", error_text(*std::get_if<1>(&v_)));
  }
  void check_error() const {
    if (v_.index() != 1) detail::bad_result_access("Result::error() on a value", "");
  }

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
  const E& error() const& {
    check_error();
    return err_;
  }
  E&& error() && {
    check_error();
    return std::move(err_);
  }

 private:
  void check_error() const {
    if (!failed_) detail::bad_result_access("Result::error() on a value", "");
  }

  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;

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
