// The task-graph library's modules that the host calls on (vovo.sizeof,
// vovo._task_spec). The installed library is used when there is one; without
// it the package's own stand-in, lorvik._vovo_standin, serves. The stand-in is
// imported by that explicit path and never registered as `vovo`, so it cannot
// shadow a library a user installs later. Requires the interpreter lock.
#pragma once

#include <Python.h>

namespace lorvik::python {

// vovo.<submodule> as a new reference, or nullptr with the stand-in's import
// error pending when neither imports.
PyObject* import_vovo_submodule(const char* submodule);

}  // namespace lorvik::python
