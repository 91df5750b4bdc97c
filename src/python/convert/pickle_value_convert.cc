/*
 * Walks a Python object recursively and builds the matching tree of writer values. Types are
 * tested in a fixed order and the first match wins, so subclasses convert as their base type. The
 * first item that fails ends the whole conversion with its error.
 */
#include "python/convert/pickle_value_convert.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/text.h"
#include "python/convert/exception_text.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

using pickle_emit::PickleValue;

Result<std::optional<int64_t>> optional_int(PyObject* o) {
  if (o == Py_None) return std::optional<int64_t>();
  const long long v = PyLong_AsLongLong(o);
  // -1 is both a valid result and the failure value, so only a pending exception tells them apart:
  // slice(None, 5, -1) gives an empty start, then 5 and -1.
  if (v == -1 && PyErr_Occurred()) return Error(take_pending_error_text());
  return std::optional<int64_t>(v);
}

Result<PickleValue> convert(PyObject* o, size_t depth) {
  // A little past the writer's own bound, so the writer's refusal is what tests see.
  if (depth > pickle_emit::kMaxDepth + 8) return Error("value nested too deeply to convert");
  if (o == Py_None) return PickleValue::none();
  // Must precede the int test: bool subclasses int, so True would otherwise become the integer 1.
  if (PyBool_Check(o)) return PickleValue::boolean(o == Py_True);
  if (PyLong_Check(o)) {
    const long long v = PyLong_AsLongLong(o);
    // An int outside 64 bits, such as 2**63, fails here.
    if (v == -1 && PyErr_Occurred()) return Error(take_pending_error_text());
    return PickleValue::integer(v);
  }
  if (PyFloat_Check(o)) return PickleValue::real(PyFloat_AS_DOUBLE(o));
  std::string text;
  if (PyUnicode_Check(o)) {
    if (!utf8_of(o, text)) return Error("string does not encode as UTF-8");
    return PickleValue::str(std::move(text));
  }
  if (PySlice_Check(o)) {
    auto* s = reinterpret_cast<PySliceObject*>(o);
    LORVIK_ASSIGN_OR_RETURN(std::optional<int64_t> start, optional_int(s->start));
    LORVIK_ASSIGN_OR_RETURN(std::optional<int64_t> stop, optional_int(s->stop));
    LORVIK_ASSIGN_OR_RETURN(std::optional<int64_t> step, optional_int(s->step));
    return PickleValue::slice(start, stop, step);
  }
  if (PyTuple_Check(o) || PyList_Check(o)) {
    std::vector<PickleValue> items;
    nb::object seq = nb::borrow(o);
    for (nb::handle item : seq) {
      LORVIK_ASSIGN_OR_RETURN(PickleValue v, convert(item.ptr(), depth + 1));
      items.push_back(std::move(v));
    }
    return PyTuple_Check(o) ? PickleValue::tuple(std::move(items)) : PickleValue::list(std::move(items));
  }
  // Returns a new reference, or null with an exception pending.
  PyObject* key = PyObject_GetAttrString(o, "__lorvik_future_key__");
  if (key != nullptr) {
    const bool ok = utf8_of(key, text);
    Py_DECREF(key);
    if (ok) return PickleValue::future_key(std::move(text));
  }
  // A failed lookup leaves its exception set; it must not outlive the returned Error.
  PyErr_Clear();
  return Error(str_cat("the pickle writer has no form for '", Py_TYPE(o)->tp_name, "'"));
}

}  // namespace

Result<PickleValue> pickle_value_from_python(nb::handle obj) { return convert(obj.ptr(), 0); }

}  // namespace lorvik::python
