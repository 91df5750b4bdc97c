// Reading Python arguments by hand, with the TypeError texts the module's
// functions share (the argument's name first; raised through errors.h).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "python/convert/errors.h"

namespace lorvik::python {

inline std::string type_name(PyObject* obj) {
  nanobind::object name = nanobind::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name.is_valid()) throw nanobind::python_error();
  const char* text = PyUnicode_AsUTF8(name.ptr());
  if (text == nullptr) throw nanobind::python_error();
  return text;
}

[[noreturn]] inline void raise_not_convertible(const char* arg, PyObject* obj, const char* target) {
  raise_argument(arg, "'" + type_name(obj) + "' object cannot be converted to '" + target + "'");
}

// A sequence argument, item by item. A lone str is refused rather than read as
// a sequence of one-character strings.
template <class Fn>
void for_each_item(PyObject* seq, const char* arg, Fn&& fn) {
  if (PyUnicode_Check(seq)) raise_argument(arg, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(seq)) raise_not_convertible(arg, seq, "Sequence");
  Py_ssize_t len = PySequence_Size(seq);
  if (len < 0) throw nanobind::python_error();
  for (Py_ssize_t i = 0; i < len; ++i) {
    nanobind::object item = nanobind::steal(PySequence_GetItem(seq, i));
    if (!item.is_valid()) throw nanobind::python_error();
    fn(item.ptr());
  }
}

// A str item's UTF-8 text, valid while the item lives.
inline std::string_view str_item(PyObject* item, const char* arg) {
  if (!PyUnicode_Check(item)) raise_not_convertible(arg, item, "PyString");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
  if (utf8 == nullptr) throw nanobind::python_error();
  return std::string_view(utf8, static_cast<size_t>(size));
}

inline bool is_numpy_bool(PyObject* obj) {
  std::string_view name = Py_TYPE(obj)->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

// A bool or a numpy bool; anything else is a TypeError naming `arg`.
inline bool bool_item(PyObject* obj, const char* arg) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (!is_numpy_bool(obj)) raise_not_convertible(arg, obj, "PyBool");
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) throw nanobind::python_error();
  return truth != 0;
}

// A number through Python's float conversion; an object it refuses for its
// type is a TypeError naming `arg`, other failures are raised as they are.
inline double float_item(PyObject* obj, const char* arg) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_not_convertible(arg, obj, "PyFloat");
    }
    throw nanobind::python_error();
  }
  return v;
}

}  // namespace lorvik::python
