// The one translator from the project's errors to Python exceptions, used by
// every binding. Each error type has a documented exception class (below); a
// binding that knows better from its context (an argument that was refused, a
// wait that timed out) names the class itself. The exception's text is always
// the error's `what()`, unchanged.
//
// Requires the interpreter lock. Raising sets the Python error indicator and
// throws `nanobind::python_error`, which nanobind hands back to Python as is.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/util/result.h"

namespace lorvik {
enum class DecodeErrorKind : uint8_t;
using DecodeError = BasicError<DecodeErrorKind>;
}  // namespace lorvik
namespace lorvik::comm {
struct CommError;
struct DecompressError;
}  // namespace lorvik::comm
namespace lorvik::ordering {
struct OrderError;
}  // namespace lorvik::ordering

namespace lorvik::python {

// The exception classes lorvik raises.
enum class PyError : uint8_t {
  Runtime,         // RuntimeError: an operation failed
  Value,           // ValueError: a value outside the accepted set
  Type,            // TypeError: a value of the wrong type
  Overflow,        // OverflowError: an integer out of range
  Timeout,         // TimeoutError
  Connection,      // ConnectionError: a peer could not be reached or went away
  NotImplemented,  // NotImplementedError: the caller should fall back
  Buffer,          // BufferError: a buffer export that cannot be used
};

PyObject* exception_class(PyError kind);

// The class each error type raises unless the binding names another.
PyError exception_for(const Error& e);                     // Runtime
PyError exception_for(const DecodeError& e);               // Value
PyError exception_for(const comm::CommError& e);           // Connection
PyError exception_for(const comm::DecompressError& e);     // Value
PyError exception_for(const ordering::OrderError& e);      // Runtime (a cycle too, as in Vovo)

// Raises `kind` with `text`.
[[noreturn]] void raise(PyError kind, std::string_view text);

// Raises the error's own class, or `kind`, with the error's text.
template <class E>
[[noreturn]] void raise_error(const E& e) {
  raise(exception_for(e), error_text(e));
}
template <class E>
[[noreturn]] void raise_error(PyError kind, const E& e) {
  raise(kind, error_text(e));
}

// A refused argument: TypeError "argument '<name>': <text>".
[[noreturn]] void raise_argument(std::string_view name, std::string_view text);

// The value of `r`, or its error raised.
template <class T, class E>
T value_or_raise(Result<T, E> r) {
  if (!r.ok()) raise_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}
template <class T, class E>
T value_or_raise(PyError kind, Result<T, E> r) {
  if (!r.ok()) raise_error(kind, r.error());
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace lorvik::python
