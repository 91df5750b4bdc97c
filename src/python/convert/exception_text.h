// Texts of Python exceptions as the system reports them: the exception type's
// qualified name, ": ", and str() of the exception ("<exception str() failed>"
// when str() itself raises). Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <string>

namespace lorvik::python {

// The text of an exception instance.
std::string exception_text(PyObject* exc);

// Takes the pending error (normalized, traceback attached) off the interpreter
// and returns it as a new reference; nullptr when none is pending.
PyObject* take_pending_exception();

// Takes the pending error off the interpreter and returns its text; "unknown
// error" when none is pending.
std::string take_pending_error_text();

// Copies the UTF-8 bytes of a str into `out`. False, with no error left
// pending, when the object is not a str or does not encode.
bool utf8_of(PyObject* str, std::string& out);

}  // namespace lorvik::python
