// A Python call as a task: the function's name for keys, futures among the
// arguments swapped for placeholders, keyword binding, and the run
// specification of the pickled function and arguments.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "python/api/client.h"
#include "python/convert/errors.h"
#include "python/convert/plain_pickle.h"
#include "python/convert/serialization.h"

namespace nb = nanobind;

namespace lorvik::python {

std::string funcname(nb::handle func) {
  auto name_of = [](nb::handle obj) -> std::optional<std::string> {
    PyObject* name = PyObject_GetAttrString(obj.ptr(), "__name__");
    if (name == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    nb::object owned = nb::steal(name);
    if (!PyUnicode_Check(name)) return std::nullopt;
    const char* utf8 = PyUnicode_AsUTF8(name);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::string text(utf8);
    return text == "<lambda>" ? std::string("lambda") : text;
  };
  PyObject* inner = PyObject_GetAttrString(func.ptr(), "func");
  if (inner != nullptr) {
    nb::object owned = nb::steal(inner);
    if (auto name = name_of(owned)) return *name;
  } else {
    PyErr_Clear();
  }
  if (auto name = name_of(func)) return *name;
  PyObject* text = PyObject_Str(func.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return "func";
  }
  nb::object owned = nb::steal(text);
  const char* utf8 = PyUnicode_AsUTF8(text);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "func";
  }
  return utf8;
}

nb::object extract_futures(nb::handle obj, std::vector<Key>& deps) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  // The usual arguments of a map, settled before the look-up of the future
  // type that every other object takes.
  if (type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyBytes_Type ||
      type == &PyBool_Type || obj.is_none()) {
    return nb::borrow(obj);
  }
  if (nb::isinstance<client::Future>(obj)) {
    const Key& key = nb::cast<client::Future&>(obj).key();
    deps.push_back(key);
    nb::object ns = nb::module_::import_("types").attr("SimpleNamespace")();
    nb::setattr(ns, "__lorvik_future_key__", nb::str(key.view().data(), key.view().size()));
    return ns;
  }
  if (type == &PyList_Type) {
    nb::list out;
    for (nb::handle item : nb::borrow<nb::list>(obj)) out.append(extract_futures(item, deps));
    return out;
  }
  if (type == &PyTuple_Type) {
    nb::list out;
    for (nb::handle item : nb::borrow<nb::tuple>(obj)) out.append(extract_futures(item, deps));
    return nb::tuple(out);
  }
  if (type == &PyDict_Type) {
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(obj)) out[k] = extract_futures(v, deps);
    return out;
  }
  return nb::borrow(obj);
}

BoundCall bind_kwargs(nb::handle func, nb::dict kwargs) {
  BoundCall b{nb::borrow(func), std::nullopt, {}};
  if (kwargs.size() == 0) return b;
  b.kwargs = extract_futures(kwargs, b.deps);
  nb::object apply = nb::module_::import_("lorvik").attr("_apply_kwargs");
  b.callable = nb::module_::import_("functools").attr("partial")(apply, func);
  return b;
}

nb::tuple argument_tuple(const BoundCall& bound, nb::handle positional, std::vector<Key>& deps) {
  PyObject* items = positional.ptr();
  return argument_tuple(
      bound, static_cast<size_t>(PyTuple_GET_SIZE(items)),
      [&](size_t i) { return nb::handle(PyTuple_GET_ITEM(items, static_cast<Py_ssize_t>(i))); }, deps);
}

namespace {

// From this size on, the pickler hands an object's bytes to its file as they
// are instead of copying them into its own buffer.
constexpr Py_ssize_t kStreamedPickleBytes = 64 * 1024;

// pickle.dumps's default protocol, which the arguments of every task are
// pickled with.
constexpr uint8_t kArgumentsProtocol = 4;

bool large_buffer(PyObject* obj) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_STRIDES) != 0) {
    // Exporters that refuse a strided request (odd layouts) still pickle.
    PyErr_Clear();
    return true;
  }
  const bool large = view.len >= kStreamedPickleBytes;
  PyBuffer_Release(&view);
  return large;
}

// Whether an argument, or an item of an exact list, tuple or dict value
// among them, holds a large buffer.
bool holds_large_buffer(nb::handle args_tuple) {
  auto item_large = [](PyObject* item) {
    if (large_buffer(item)) return true;
    if (PyList_CheckExact(item) || PyTuple_CheckExact(item)) {
      PyObject* seq = item;
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (large_buffer(PySequence_Fast_GET_ITEM(seq, i))) return true;
      }
    } else if (PyDict_CheckExact(item)) {
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(item, &pos, &k, &v)) {
        if (large_buffer(v)) return true;
      }
    }
    return false;
  };
  for (nb::handle item : nb::borrow<nb::tuple>(args_tuple)) {
    if (item_large(item.ptr())) return true;
  }
  return false;
}

}  // namespace

SharedBytes run_spec_of(const SharedBytes& func_pickle, nb::handle args_tuple) {
  // A large argument is copied once, from the pickler's pieces into the
  // block; the streamed pickling costs more than a small pickle saves.
  if (holds_large_buffer(args_tuple)) return serialization::run_spec_streamed(func_pickle, args_tuple);
  // Plain arguments (a map's numbers and strings) are written here, the very
  // bytes pickle.dumps gives, without a pickler made and dropped per task.
  thread_local Bytes plain;
  if (plain_pickle(args_tuple.ptr(), plain, kArgumentsProtocol)) {
    return value_or_raise(PyError::Runtime, serialization::encode_run_spec(func_pickle.span(), plain));
  }
  // Laid out straight from the pickle's bytes object: a copy of the pickle.
  nb::object args = serialization::dumps_value_object(args_tuple);
  return value_or_raise(PyError::Runtime, serialization::encode_run_spec(func_pickle.span(), serialization::bytes_span(args)));
}

}  // namespace lorvik::python
