// The one shape every error of the project has: a code saying which failure it
// is, a message, and an optional detail (the particular cause: a library's own
// text, an address, a count). `what()` is the one text users, peers and logs
// see: the message alone, or the message, ": " and the detail.
//
// Modules keep their own code enums (wire-visible ones keep their numbers) and
// add typed payload where callers need it (a cycle's keys, a frame's keys) by
// deriving from `BasicError`. A broken internal invariant is not an error: it
// aborts through `fatal`. Plain values: copyable and movable between threads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lorvik {

template <class Code>
struct BasicError {
  Code code{};
  std::string message;
  // Absent and empty differ: "io error" versus "io error: ".
  std::optional<std::string> detail;

  BasicError() = default;
  BasicError(Code c, std::string msg, std::optional<std::string> det = std::nullopt)
      : code(c), message(std::move(msg)), detail(std::move(det)) {}

  std::string what() const {
    if (!detail) return message;
    std::string out;
    out.reserve(message.size() + 2 + detail->size());
    out.append(message).append(": ").append(*detail);
    return out;
  }

  bool operator==(const BasicError&) const = default;
};

// The error of operations without a typed error of their own. `code` is the
// module's own enumerator (0 when the module has only one kind).
struct Error : BasicError<int> {
  Error() = default;
  explicit Error(std::string msg, int c = 0) : BasicError<int>(c, std::move(msg)) {}
  template <class E>
    requires std::is_enum_v<E>
  Error(E c, std::string msg, std::optional<std::string> det = std::nullopt)
      : BasicError<int>(static_cast<int>(c), std::move(msg), std::move(det)) {}
  // A typed error's parts, its code as a number: for callers that only pass
  // the failure on.
  template <class E>
    requires std::is_enum_v<E>
  static Error from(const BasicError<E>& e) {
    return Error(e.code, e.message, e.detail);
  }

  bool operator==(const Error&) const = default;
};

// A broken internal invariant: print and abort, never unwind across threads or into Python.
[[noreturn]] inline void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// The text of any error value: `what()`, or the older `display()` of types
// that are not in the shape yet.
template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { e.what(); }) {
    return std::string(e.what());
  } else if constexpr (requires { e.display(); }) {
    return std::string(e.display());
  } else {
    return "an error without a text";
  }
}

}  // namespace lorvik
