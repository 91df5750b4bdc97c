// Private hooks for testing how serialized values hold and release Python
// buffers across threads. Not part of the public module.
#include <nanobind/nanobind.h>

#include <thread>
#include <vector>

#include "core/messages/serialized_value.h"
#include "python/api/bindings.h"
#include "python/convert/errors.h"
#include "python/runtime/owner.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

// Builds a value borrowing `obj`'s buffer, clones it `copies` times and drops
// every clone, each on its own C++ thread without the interpreter lock when
// `on_thread`, else right here under the lock. With `materialize` each clone
// first copies its borrowed bytes; the first clone's bytes are returned.
nb::object drop_borrowed_value(nb::handle obj, int copies, bool on_thread, bool materialize) {
  drain_pending_releases();
  if (copies < 1) raise(PyError::Value, "copies must be at least 1");
  ZeroCopyBuffer buffer = value_or_raise(PyError::Type, borrow_buffer(obj));

  std::vector<SerializedValue> values(static_cast<size_t>(copies));
  {
    SerializedValue original;
    original.header = {'h'};
    original.zero_copy_buffers.push_back(std::move(buffer));
    original.buffer_itemsizes = {1};
    for (SerializedValue& v : values) v = original.clone();
  }  // the original's share goes here; the clones still hold the owner

  std::vector<Bytes> materialized(values.size());
  auto drop = [materialize](SerializedValue value, Bytes& out) {
    if (materialize) {
      value.materialize_buffers();
      if (!value.buffers.empty()) out = value.buffers.front();
    }
  };
  if (on_thread) {
    nb::gil_scoped_release unlocked;
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < values.size(); ++i) {
      threads.emplace_back(drop, std::move(values[i]), std::ref(materialized[i]));
    }
  } else {
    for (size_t i = 0; i < values.size(); ++i) drop(std::move(values[i]), materialized[i]);
  }
  if (!materialize) return nb::none();
  const Bytes& first = materialized.front();
  return nb::bytes(reinterpret_cast<const char*>(first.data()), first.size());
}

}  // namespace

void register_values(nb::module_& m) {
  m.def("_test_drop_borrowed_value", &drop_borrowed_value, nb::arg("obj"), nb::arg("copies") = 1,
        nb::arg("on_thread") = true, nb::arg("materialize") = false);
  // Enters Python from a fresh C++ thread, as executor and I/O threads do.
  m.def("_test_take_lock_on_thread", [] {
    nb::gil_scoped_release unlocked;
    std::jthread([] { InterpreterLock lock; }).join();
  });
  m.def("_test_pending_releases", [] { return pending_release_count(); });
  m.def("_test_drain_pending_releases", [] {
    size_t n = pending_release_count();
    drain_pending_releases();
    return n;
  });
}

}  // namespace lorvik::python
