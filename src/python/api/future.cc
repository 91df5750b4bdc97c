// The Python Future class over client::Future, the module function `wait`,
// and what the client bindings share: client errors as exceptions, delivered
// values as Python objects, future objects.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pickle/opcodes.h"
#include "core/types/array_meta.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"
#include "python/api/bindings.h"
#include "python/api/client.h"
#include "python/convert/args.h"
#include "python/convert/errors.h"
#include "python/convert/plain_pickle.h"
#include "python/convert/serialization.h"
#include "python/runtime/execution_counters.h"
#include "python/convert/wire_bytes.h"
#include "python/runtime/owner.h"
#include "python/worker/execution.h"

namespace nb = nanobind;

namespace lorvik::python {

// ---- Errors ------------------------------------------------------------------------

void raise_remote(const Bytes& exception) {
  nb::object exc = serialization::loads_exception(exception);
  serialization::raise_exception_object(exc);
}

void raise_client_error(const client::ClientError& e) {
  using Code = client::ClientErrorCode;
  switch (e.code) {
    case Code::Remote: raise_remote(e.exception);
    case Code::Interrupted:
      if (PyErr_Occurred() != nullptr) throw nb::python_error();
      raise(PyError::Runtime, e.what());
    case Code::Cancelled:
      PyErr_SetString(cancelled_error(), e.what().c_str());
      throw nb::python_error();
    case Code::TimedOut: raise(PyError::Timeout, e.what());
    case Code::Disconnected: raise(PyError::Connection, e.what());
    case Code::Overflow: raise(PyError::Overflow, e.what());
    case Code::Invalid: raise(PyError::Value, e.what());
    case Code::Fallback: raise(PyError::NotImplemented, e.what());
    case Code::Refused:
    case Code::Failed: raise(PyError::Runtime, e.what());
  }
  raise(PyError::Runtime, e.what());
}

std::optional<double> timeout_argument(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return float_item(obj.ptr(), "timeout");
}

// ---- Values --------------------------------------------------------------------------

namespace {

// Keeps a delivered value alive for the Python objects that lie over its bytes.
class OutcomeOwner final : public BufferOwner {
 public:
  explicit OutcomeOwner(client::ValueRef value) : value_(std::move(value)) {}

 private:
  client::ValueRef value_;
};

}  // namespace

// A small plain result (a number, a short text) is a lone pickle: read here
// rather than by an unpickler made and dropped per value. An array header
// never starts as a pickle does.
nb::object plain_value_object(const SerializedValue& v) {
  if (v.buffers.empty() && v.zero_copy_buffers.empty() && !v.header.empty() && v.header[0] == pickle_ops::PROTO) {
    return plain_unpickle(v.header);
  }
  return {};
}

// The value's own buffers, and buffers it borrows from immutable storage, are
// lent to Python as they are: a 100 MB array comes back without a copy. Bytes
// still borrowed from a Python object (a value that never left this process)
// may be written by their producer, so those are copied once, as a received
// payload is, unless the array lies in bytes nothing can write (a task that
// returned an array argument it got without a copy).
nb::object value_object(const client::ValueRef& value) {
  const SerializedValue& v = *value;
  if (nb::object plain = plain_value_object(v); plain.is_valid()) return plain;
  const bool from_python = std::any_of(v.zero_copy_buffers.begin(), v.zero_copy_buffers.end(), [](const auto& b) {
    return dynamic_cast<const PyObjectOwner*>(b.owner.get()) != nullptr;
  });
  const BufferOwnerRef keep = std::make_shared<OutcomeOwner>(value);
  if (from_python) {
    if (std::optional<ArrayMeta> array = ArrayMeta::view_serialized(v, keep)) {
      const HeldView& view = std::get<HeldView>(array->data);
      const uint64_t count = array->byte_count().value_or(0);
      const ZeroCopyBuffer& lent = v.zero_copy_buffers.front();
      const auto* producer = dynamic_cast<const PyObjectOwner*>(lent.owner.get());
      if (producer != nullptr && lies_in_immutable_bytes(producer->object(), {view.address, count})) {
        return execution::array_over(*array, WireStorage(ZeroCopyBuffer{lent.owner, view.address, count}));
      }
      return execution::array_over(*array, WireStorage(serialization::kept_copy({view.address, count})));
    }
  } else {
    BufferOwnerRef owner = v.zero_copy_buffers.empty() ? keep : v.zero_copy_buffers.front().owner;
    if (std::optional<ArrayMeta> array = ArrayMeta::view_serialized(v, owner)) {
      const HeldView& view = std::get<HeldView>(array->data);
      const uint64_t count = array->byte_count().value_or(0);
      return execution::array_over(*array, WireStorage(ZeroCopyBuffer{std::move(owner), view.address, count}));
    }
  }
  std::vector<ZeroCopyBuffer> lent = v.zero_copy_buffers;
  if (lent.empty()) {
    lent.reserve(v.buffers.size());
    for (const Bytes& b : v.buffers) lent.push_back(ZeroCopyBuffer{keep, b.data(), b.size()});
  }
  return serialization::loads_value(v.header, {}, std::move(lent));
}

// ---- Future objects --------------------------------------------------------------------

nb::object future_object(client::Future future) {
  static const nb::handle type = nb::type<client::Future>();
  nb::object obj = nb::inst_alloc(type);
  new (nb::inst_ptr<client::Future>(obj)) client::Future(std::move(future));
  // Only now is the record there to be destroyed with the object.
  nb::inst_mark_ready(obj);
  return obj;
}

void append_future_objects(nb::list& out, std::vector<client::Future> futures) {
  // Should making one fail, the records left go with the vector: each
  // releases its key as a dropped future does.
  for (client::Future& f : futures) out.append(future_object(std::move(f)));
}

std::vector<const client::Future*> futures_argument(nb::handle seq) {
  std::vector<const client::Future*> out;
  // The usual argument, a list of futures (what map returned), read without
  // a look-up of the type of each item; anything else item by item below.
  static const nb::handle future_type = nb::type<client::Future>();
  if (PyList_CheckExact(seq.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(seq.ptr(), i);
      if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(future_type.ptr())) {
        out.clear();
        break;
      }
      out.push_back(nb::inst_ptr<client::Future>(item));
    }
    if (out.size() == static_cast<size_t>(n)) return out;
  }
  for_each_item(seq.ptr(), "futures", [&](PyObject* item) {
    if (!nb::isinstance<client::Future>(item)) raise_not_convertible("futures", item, "Future");
    out.push_back(&nb::cast<client::Future&>(nb::handle(item)));
  });
  return out;
}

namespace {

nb::object wait_for_result(const client::Future& f, nb::handle timeout) {
  ExecutionCounters& counters = execution_counters();
  PythonWaiter waiter;
  const auto started = std::chrono::steady_clock::now();
  auto value = client_value_or_raise(f.wait_for_result(timeout_argument(timeout), waiter));
  const auto waited = counters.future_result_wait.add_since(started);
  nb::object result = value_object(std::move(value));
  counters.cloudpickle_loads.add_since(waited);
  return result;
}

void wait_futures(nb::handle futures_obj, nb::handle timeout_obj) {
  nb::object keep = nb::borrow(futures_obj);
  std::vector<const client::Future*> futures = futures_argument(futures_obj);
  // The timeout is read as an argument is, so a wrong type is refused
  // even with nothing to wait for; only its conversion to a duration (which
  // refuses a negative one) waits for a future to wait on.
  const std::optional<double> timeout = timeout_argument(timeout_obj);
  if (futures.empty()) return;
  PythonWaiter waiter;
  client_value_or_raise(client::wait_all(futures, timeout, waiter));
}

}  // namespace

void register_future(nb::module_& m) {
  // The HTML card is attached by the package's Python half.
  nb::class_<client::Future>(m, "Future", "A Future representing a pending task result.")
      // Futures come from a client only.
      .def("__init__", [](client::Future*, nb::args, nb::kwargs) {
        raise(PyError::Type, "No constructor defined for Future");
      })
      .def_prop_ro("__vovo_future__", [](client::Future&) { return true; })
      .def("__vovo_tokenize__",
           [](client::Future& f) { return nb::make_tuple("Future", nb::str(f.key().view().data(), f.key().view().size())); },
           "Enable deterministic tokenization for vovo graph operations.\nReturns a tuple that uniquely identifies "
           "this Future.")
      .def_prop_ro("key", [](client::Future& f) { return std::string(f.key().view()); })
      .def_prop_ro("done", &client::Future::done)
      .def("release", &client::Future::release,
           "Explicitly release this future, notifying the scheduler that we no longer need the result.\nNote: This "
           "is also called automatically via Drop when the Future is garbage collected.")
      .def(
          "result",
          [](client::Future& f, nb::handle timeout) {
            f.desire();
            return wait_for_result(f, timeout);
          },
          nb::arg("timeout") = nb::none(), nb::sig("def result(self, timeout=None)"))
      .def("wait_for_result", &wait_for_result, nb::arg("timeout") = nb::none(),
           "Wait for result without sending ClientDesires (used by gather which sends them in bulk)")
      .def("__repr__", [](client::Future& f) {
        return str_cat("<lorvik.Future: status=", f.done() ? "finished" : "pending", ", key=", debug_str(f.key().view()),
                       ">");
      });

  m.def("wait", &wait_futures, nb::arg("futures"), nb::arg("timeout") = nb::none(),
        "Wait for futures to complete without fetching results.\nUnlike gather(), this does NOT send ClientDesires - "
        "it only waits for KeyInMemory notifications.");
}

}  // namespace lorvik::python
