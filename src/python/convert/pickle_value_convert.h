// Builds a pickle-writer value tree from a Python object (None, bool, int,
// float, str, tuple, list, slice, and a dependency placeholder as any object
// with a str attribute __lorvik_future_key__). Lets Python check the writer's
// output against pickle.loads. Requires the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include "core/pickle/pickle_emit.h"
#include "core/util/result.h"

namespace lorvik::python {

Result<pickle_emit::PickleValue> pickle_value_from_python(nanobind::handle obj);

}  // namespace lorvik::python
