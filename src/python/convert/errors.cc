/*
 * Turns C++ errors into pending Python exceptions. The exception_for overloads choose a PyError by
 * the error's static type, exception_class maps it to the interpreter's class object, and raise
 * sets that with the text and throws. raise_argument only builds its line and leaves through
 * raise.
 */
#include "python/convert/errors.h"

#include <nanobind/nanobind.h>

#include <string>

#include "comm/comm.h"
#include "comm/compression.h"
#include "core/messages/encoding.h"
#include "core/ordering/order.h"

namespace lorvik::python {

PyObject* exception_class(PyError kind) {
  switch (kind) {
    case PyError::Runtime: return PyExc_RuntimeError;
    case PyError::Value: return PyExc_ValueError;
    case PyError::Type: return PyExc_TypeError;
    case PyError::Overflow: return PyExc_OverflowError;
    case PyError::Timeout: return PyExc_TimeoutError;
    case PyError::Connection: return PyExc_ConnectionError;
    case PyError::NotImplemented: return PyExc_NotImplementedError;
    case PyError::Buffer: return PyExc_BufferError;
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return PyExc_RuntimeError;
}

PyError exception_for(const Error&) { return PyError::Runtime; }
PyError exception_for(const DecodeError&) { return PyError::Value; }
PyError exception_for(const comm::CommError&) { return PyError::Connection; }
PyError exception_for(const comm::DecompressError&) { return PyError::Value; }
PyError exception_for(const ordering::OrderError&) { return PyError::Runtime; }

void raise(PyError kind, std::string_view text) {
  // Invalid UTF-8 becomes replacement characters, so a malformed text still reaches Python.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) throw nanobind::python_error();
  PyErr_SetObject(exception_class(kind), message);
  // PyErr_SetObject holds its own reference, so ours must go before the throw.
  Py_DECREF(message);
  throw nanobind::python_error();
}

void raise_argument(std::string_view name, std::string_view text) {
  std::string line = "argument '";
  line.append(name).append("': ").append(text);
  raise(PyError::Type, line);
}

}  // namespace lorvik::python
