/*
 * Two imports run in turn: any error from the first, not only a missing module, is dropped before
 * the second reports its own.
 */
#include "python/convert/vovo.h"

#include <string>

namespace lorvik::python {

PyObject* import_vovo_submodule(const char* submodule) {
  const std::string installed = std::string("vovo.") + submodule;
  PyObject* module = PyImport_ImportModule(installed.c_str());
  if (module != nullptr) return module;
  PyErr_Clear();
  const std::string standin = std::string("lorvik._vovo_standin.") + submodule;
  return PyImport_ImportModule(standin.c_str());
}

}  // namespace lorvik::python
