/*
 * Turns Python task tuples into pending native tasks whose function and arguments are already
 * pickled. records_to_pending walks the records in order and passes each one's arguments through
 * lower_dep_refs, which rebuilds plain containers and puts a small namespace object where a
 * dependency stood. A function met again with the same keyword object reuses the bytes of its
 * first pickling. Results are returned only at the end, so an exception at one record discards the
 * whole batch.
 */
#include "python/api/task_records.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "core/util/text.h"
#include "python/api/client.h"
#include "python/convert/args.h"
#include "python/convert/serialization.h"
#include "python/convert/vovo.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

// Leaves the interpreter's recursion count as it found it.
struct RecursionGuard {
  RecursionGuard() {
    // If this throws, the object was never constructed and its destructor does not run, so the
    // leave call pairs only with an enter that succeeded.
    if (Py_EnterRecursiveCall(" while lowering task arguments") != 0) throw nb::python_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

nb::handle simple_namespace() {
  // Imported once per thread; the returned handle is borrowed from this cache.
  thread_local nb::object cls;
  if (!cls.is_valid()) cls = nb::module_::import_("types").attr("SimpleNamespace");
  return cls;
}

nb::object placeholder(nb::handle ref) {
  // str() is applied so that the placeholder carries text whatever type the key has.
  nb::object key = nb::steal(PyObject_Str(nb::getattr(ref, "key").ptr()));
  if (!key.is_valid()) throw nb::python_error();
  nb::object ns = simple_namespace()();
  nb::setattr(ns, "__lorvik_future_key__", key);
  return ns;
}

// The returned handle carries a reference of its own, which the caller must take over with steal.
nb::handle task_ref_type() {
  nb::object mod = nb::steal(import_vovo_submodule("_task_spec"));
  if (!mod.is_valid()) throw nb::python_error();
  nb::object cls = nb::getattr(mod, "TaskRef");
  if (!PyType_Check(cls.ptr())) raise_not_convertible("tasks", cls.ptr(), "PyType");
  // The module keeps the class alive for the rest of the call.
  return cls.release();
}

using PairKey = std::pair<PyObject*, PyObject*>;
// Hashes the two addresses, not the contents; the factor makes swapped pairs hash differently in
// general.
struct PairHash {
  size_t operator()(const PairKey& k) const noexcept {
    return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
  }
};

}  // namespace

nb::object lower_dep_refs(nb::handle obj, nb::handle future_type, nb::handle ref_type) {
  auto is_instance = [&](nb::handle type) {
    const int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
  };
  // Tested before the container check, which would hand a reference back unchanged.
  if (is_instance(future_type) || is_instance(ref_type)) return placeholder(obj);
  PyTypeObject* type = Py_TYPE(obj.ptr());
  // Only exact types are rebuilt: a namedtuple or defaultdict passes through as it is, with
  // whatever it contains. Leaves return before the guard, so they cost no recursion step.
  if (type != &PyList_Type && type != &PyTuple_Type && type != &PyDict_Type) return nb::borrow(obj);
  RecursionGuard guard;
  if (type == &PyList_Type) {
    nb::list out;
    for (nb::handle item : nb::borrow<nb::list>(obj)) out.append(lower_dep_refs(item, future_type, ref_type));
    return out;
  }
  if (type == &PyTuple_Type) {
    const Py_ssize_t n = PyTuple_GET_SIZE(obj.ptr());
    nb::object out = nb::steal(PyTuple_New(n));
    if (!out.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PyTuple_SET_ITEM takes over the reference, hence release. If an item throws, the unfilled
      // slots are still null, which tuple deallocation accepts.
      PyTuple_SET_ITEM(out.ptr(), i, lower_dep_refs(PyTuple_GET_ITEM(obj.ptr(), i), future_type, ref_type).release().ptr());
    }
    return out;
  }
  nb::dict out;
  // Only values are lowered; keys are carried over unchanged.
  for (auto [k, v] : nb::borrow<nb::dict>(obj)) out[k] = lower_dep_refs(v, future_type, ref_type);
  return out;
}

std::vector<task_specs::Pending> records_to_pending(nb::handle records, const char* arg) {
  const nb::handle future_type = nb::type<client::Future>();
  nb::object ref_type = nb::steal(task_ref_type());
  // Keyed on object identity; each pair's objects are held for the call, so
  // an id cannot be freed and reused by another object meanwhile.
  struct Cached {
    nb::object func;
    nb::object kwargs;
    SharedBytes bytes;
  };
  std::vector<Cached> cache;
  std::unordered_map<PairKey, size_t, PairHash> index;
  std::vector<task_specs::Pending> out;
  if (Py_ssize_t hint = PyObject_LengthHint(records.ptr(), 0); hint > 0) {
    out.reserve(static_cast<size_t>(hint));
  } else if (hint < 0) {
    // The hint only sizes the vector, so a failing length query is dropped and the iteration below
    // decides.
    PyErr_Clear();
  }
  for_each_item(records.ptr(), arg, [&](PyObject* item) {
    if (!PyTuple_Check(item)) raise_not_convertible(arg, item, "PyTuple");
    if (PyTuple_GET_SIZE(item) != 5) {
      raise(PyError::Value, str_cat("expected tuple of length 5, but got tuple of length ", PyTuple_GET_SIZE(item)));
    }
    task_specs::Pending& p = out.emplace_back();
    p.key = Key(str_item(PyTuple_GET_ITEM(item, 0), arg));
    nb::handle func = PyTuple_GET_ITEM(item, 1);
    nb::handle args = PyTuple_GET_ITEM(item, 2);
    nb::handle kwargs = PyTuple_GET_ITEM(item, 3);
    for_each_item(PyTuple_GET_ITEM(item, 4), arg, [&](PyObject* d) { p.deps.emplace_back(str_item(d, arg)); });

    // Stores a position, not a pointer, because cache may reallocate as it grows. A thousand
    // records sharing one function and None pickle it once; equal but separate dicts are pickled
    // separately.
    const auto [slot, added] = index.try_emplace(PairKey{func.ptr(), kwargs.ptr()}, cache.size());
    if (added) {
      nb::object callable;
      if (kwargs.is_none() || (PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) == 0)) {
        callable = nb::borrow(func);
      } else if (PyDict_Check(kwargs.ptr())) {
        nb::object partial = nb::module_::import_("functools").attr("partial");
        // Binding the keywords into a partial makes them part of the pickled function, so p.args
        // holds only the positional arguments.
        nb::object bound = nb::steal(PyObject_Call(partial.ptr(), nb::make_tuple(func).ptr(), kwargs.ptr()));
        if (!bound.is_valid()) throw nb::python_error();
        callable = std::move(bound);
      } else {
        raise_not_convertible(arg, kwargs.ptr(), "PyDict");
      }
      cache.push_back(Cached{nb::borrow(func), nb::borrow(kwargs), serialization::dumps_func(callable)});
    }
    p.function = cache[slot->second].bytes;
    p.args = serialization::dumps_value(lower_dep_refs(args, future_type, ref_type));
  });
  return out;
}

}  // namespace lorvik::python
