/*
 * Takes a pending Python error off the interpreter and renders it as text, clearing failures met
 * on the way. take_pending_error_text joins the halves: take_pending_exception hands over an owned
 * object, and exception_text formats it through utf8_of.
 */
#include "python/convert/exception_text.h"

namespace lorvik::python {

bool utf8_of(PyObject* str, std::string& out) {
  if (str == nullptr || !PyUnicode_Check(str)) return false;
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &len);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(data, static_cast<size_t>(len));
  return true;
}

std::string exception_text(PyObject* exc) {
  std::string text;
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__");
  if (qualname == nullptr || !utf8_of(qualname, text)) {
    PyErr_Clear();
    // Covers a failed lookup and a __qualname__ that is not a str; utf8_of leaves text untouched
    // on failure.
    text = Py_TYPE(exc)->tp_name;
  }
  Py_XDECREF(qualname);
  text += ": ";
  PyObject* s = PyObject_Str(exc);
  std::string message;
  if (s != nullptr && utf8_of(s, message)) {
    text += message;
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  Py_XDECREF(s);
  return text;
}

PyObject* take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value == nullptr) {
    // Normalization itself failed and left nothing usable: fall back to the type.
    value = type;
    // The reference moved to value, so the release below must not drop it again.
    type = nullptr;
  } else if (tb != nullptr) {
    // The traceback is attached with its own reference, so tb is still released below.
    PyException_SetTraceback(value, tb);
  }
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

std::string take_pending_error_text() {
  PyObject* exc = take_pending_exception();
  if (exc == nullptr) return "unknown error";
  std::string text = exception_text(exc);
  Py_DECREF(exc);
  return text;
}

}  // namespace lorvik::python
