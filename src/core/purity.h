// Force-included into the state machines and the data model. These layers do no
// I/O and never touch Python: naming Asio, Beast or the Python C API here is a
// build error rather than a review comment.
#pragma once
#pragma GCC poison asio beast PyObject Py_INCREF Py_DECREF nanobind
