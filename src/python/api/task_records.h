// Task records (key, func, args, kwargs, deps) as the client and the
// expression expander take them from Python: each function pickled once per
// (func, kwargs) pair of objects, dependency references in the arguments
// replaced by worker placeholders, the arguments pickled. Requires the
// interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "core/pickle/task_specs.h"

namespace lorvik::python {

// The records of the sequence `records` (not a str) as pending tasks, in
// order. Errors are raised as Python exceptions naming `arg`: a record that is
// not a 5-tuple, a key that is not a str, deps that are not a sequence of str,
// kwargs that are neither None nor a dict, arguments nested too deeply or
// containing themselves (RecursionError), and pickling failures.
std::vector<task_specs::Pending> records_to_pending(nanobind::handle records, const char* arg);

// `obj` with every Future and TaskRef inside exact lists, tuples and dicts
// replaced by a placeholder carrying its key; other objects are returned as
// they are.
nanobind::object lower_dep_refs(nanobind::handle obj, nanobind::handle future_type, nanobind::handle task_ref_type);

}  // namespace lorvik::python
