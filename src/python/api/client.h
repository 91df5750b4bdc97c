// What the Python Client and Future bindings share: the Python future type
// (a client::Future inside a Python object), the waiter that lets the
// interpreter go while a client call sleeps, the one mapping from client
// errors to Python exceptions, values as Python objects, and the pieces
// that turn a Python call into a task. Requires the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "core/types/shared.h"

namespace lorvik::python {

// ---- Waiting and errors

// Waits as the module's blocking calls do: the interpreter lock released while
// asleep and, when `signals`, Python's signal handlers run between slices (a
// handler that raises stops the wait with its exception set).
class PythonWaiter final : public client::Waiter {
 public:
  explicit PythonWaiter(bool signals = true) : signals_(signals) {}
  bool proceed() override { return !signals_ || PyErr_CheckSignals() == 0; }
  void let_go() override { state_ = PyEval_SaveThread(); }
  void take_back() override { PyEval_RestoreThread(state_); }

 private:
  bool signals_;
  PyThreadState* state_ = nullptr;
};

// Raises the client error as the Python exception the system documents:
// the remote exception itself, lorvik.CancelledError, TimeoutError,
// ConnectionError, OverflowError, ValueError or RuntimeError; for
// `Interrupted` the exception already set.
[[noreturn]] void raise_client_error(const client::ClientError& e);

template <class T>
T client_value_or_raise(client::ClientResult<T> r) {
  if (!r.ok()) raise_client_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// A `timeout` argument: None, or seconds through Python's float conversion
// (TypeError naming `timeout`).
std::optional<double> timeout_argument(nanobind::handle obj);

// ---- Futures

// A Python Future, the record built inside the object: one allocation, and
// none of the look-up for an existing object of the same address that
// casting a separately allocated record does. A map makes one per task.
nanobind::object future_object(client::Future future);
// Appends one Python Future per record to `out`, in order.
void append_future_objects(nanobind::list& out, std::vector<client::Future> futures);
// The futures of a `futures` argument: a sequence of Future objects
// (TypeError naming `futures`); valid while the sequence lives.
std::vector<const client::Future*> futures_argument(nanobind::handle seq);

// A delivered value as the Python object it stands for (may raise).
nanobind::object value_object(const client::ValueRef& value);
// The same for a small plain value (a number, a short text) read without an
// unpickler; invalid for any other value.
nanobind::object plain_value_object(const SerializedValue& value);
// A remote failure's exception raised.
[[noreturn]] void raise_remote(const Bytes& exception);

// ---- Calls to tasks

// The name keys of `func` take: `func.func.__name__`, `func.__name__`, then
// str(func), then "func" ("<lambda>" becomes "lambda").
std::string funcname(nanobind::handle func);

// The callable to pickle and the keyword dict heading every argument tuple.
struct BoundCall {
  nanobind::object callable;
  std::optional<nanobind::object> kwargs;
  std::vector<Key> deps;  // the keys of futures among the keyword values
};
// Binds keyword arguments through lorvik._apply_kwargs (none: `func` itself).
BoundCall bind_kwargs(nanobind::handle func, nanobind::dict kwargs);
// The tuple a task is called with: the keyword dict first when there is one,
// then the positional arguments, futures swapped for placeholders (their
// keys appended to `deps`).
nanobind::tuple argument_tuple(const BoundCall& bound, nanobind::handle positional, std::vector<Key>& deps);
template <class ArgAt>
nanobind::tuple argument_tuple(const BoundCall& bound, size_t count, const ArgAt& arg, std::vector<Key>& deps);
// The run specification of calling the pickled function with `args`.
SharedBytes run_spec_of(const SharedBytes& func_pickle, nanobind::handle args_tuple);

// Replaces futures inside exact lists, tuples and dict values by placeholders
// naming their keys, appending each key to `deps`.
nanobind::object extract_futures(nanobind::handle obj, std::vector<Key>& deps);

template <class ArgAt>
nanobind::tuple argument_tuple(const BoundCall& bound, size_t count, const ArgAt& arg, std::vector<Key>& deps) {
  const size_t first = bound.kwargs ? 1 : 0;
  auto out = nanobind::steal<nanobind::tuple>(PyTuple_New(static_cast<Py_ssize_t>(first + count)));
  if (!out.is_valid()) throw nanobind::python_error();
  if (bound.kwargs) PyTuple_SET_ITEM(out.ptr(), 0, bound.kwargs->inc_ref().ptr());
  // A slot not yet filled when a conversion throws stays empty, which the
  // tuple's release skips.
  for (size_t i = 0; i < count; ++i) {
    PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(first + i), extract_futures(arg(i), deps).release().ptr());
  }
  return out;
}

void register_future(nanobind::module_& m);

}  // namespace lorvik::python
