// Pickling of callables and values, the function-pickle cache, and loading
// serialized values and remote exceptions back into Python.
//
// Every function here requires the interpreter lock. A failing pickle or load
// throws nanobind::python_error carrying Python's exception unchanged, so the
// caller raises it into user code as it was.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/messages/serialized_value.h"
#include "core/pickle/run_spec.h"
#include "core/types/shared.h"

namespace lorvik::python::serialization {

// The run specification's layout is pure bytes and lives in core.
using ::lorvik::serialization::encode_run_spec;
using ::lorvik::serialization::split_run_spec;

// A new bytes object copying `data`; nullptr with the error set.
PyObject* new_bytes(std::span<const uint8_t> data);

// This thread's pickle.dumps / cloudpickle.dumps, looked up once per thread; a
// failed lookup is not remembered.
nanobind::object pickle_dumps();
nanobind::object cloudpickle_dumps();
// This thread's pickle.loads, kept the same way.
nanobind::object pickle_loads();

// Imports, package before subpackage, the modules `pickle` names for its
// globals that are not imported yet or are still being imported by another
// thread, so that unpickling it next cannot meet that thread's import in
// the opposite lock order (core/pickle/module_scan.h). Errors are cleared:
// the unpickler reports its own. Call it before every pickle.loads that may
// run beside other threads.
void import_pickle_modules(std::span<const uint8_t> pickle);
// The same for one module name.
void import_module_in_order(std::string_view module);

// Which pickler produced a function pickle.
enum class PickleRoute : uint8_t {
  ByReference = 0,  // pickle.dumps: the callable is named by module and qualified name
  ByValue = 1,      // cloudpickle.dumps: code, globals, defaults and cells travel
};

struct FunctionPickle {
  SharedBytes bytes;
  PickleRoute route = PickleRoute::ByReference;
};

// pickle.dumps of the callable, or cloudpickle.dumps when that raises or its
// bytes name "__main__" (a callable the worker could not import).
FunctionPickle dumps_func_routed(nanobind::handle callable);
SharedBytes dumps_func(nanobind::handle callable);

// pickle.dumps of the value, or cloudpickle.dumps when that raises.
SharedBytes dumps_value(nanobind::handle value);
// The same as the bytes object itself (no copy out of it).
nanobind::object dumps_value_object(nanobind::handle value);
// The run specification of `func_pickle` and dumps_value(args): the same
// bytes encode_run_spec gives, but the pickle is written to a file whose
// pieces are copied once, straight into the block. The pickler hands a piece
// of 64 KiB or more to its file as the object it is (a large bytes argument,
// an array's data), so such a value is copied once here instead of twice.
// Throws the pickling error, or RuntimeError for a function pickle the block
// cannot describe.
SharedBytes run_spec_streamed(const SharedBytes& func_pickle, nanobind::handle args);

// From this size kept_copy's bytes go in a mapping of their own (so they
// start on a page).
inline constexpr size_t kKeptCopyBytes = size_t{4} << 20;

// A shared copy of `bytes`. From 4 MiB it goes in a mapping of its own, which
// returns to the process's kept reserve when the last holder lets it go, so
// the next large copy is written into pages already faulted in instead of
// taking a zeroed page every 4 KiB. Throws std::bad_alloc.
SharedBytes kept_copy(std::span<const uint8_t> bytes);

// The contents of a bytes object, borrowed; TypeError for anything else.
std::span<const uint8_t> bytes_span(nanobind::handle obj);

// dumps_func through the process-wide function-pickle cache (func_pickle_cache.cc):
// a hit gives exactly the bytes dumps_func would give for this callable now.
SharedBytes get_or_serialize_func(nanobind::handle callable);
// Entries in the function-pickle cache; for tests.
size_t func_pickle_cache_size();
// Empties the function-pickle cache; the caller holds the interpreter lock.
void clear_func_pickle_cache();

// Loads a serialized value: pickle.loads with its out-of-band buffers, then
// without them, then cloudpickle.loads; the last failure is thrown. Buffers
// the value owns (its owned buffers, and borrowed ones whose owner is not a
// Python object, such as a decompressed spill frame) are handed to Python as
// they are, without a copy; buffers borrowed from Python objects are copied,
// so the result never aliases memory another object may write, unless they
// lie in bytes nothing can write (lies_in_immutable_bytes).
nanobind::object loads_value(SerializedValue value);
// The same over the parts; `header` is only read.
nanobind::object loads_value(const Bytes& header, std::vector<Bytes> buffers,
                             std::vector<ZeroCopyBuffer> zero_copy_buffers);

// The exception a pickled remote exception stands for, ready to raise. Never
// fails: bytes that do not load become RuntimeError(text of the bytes), and a
// missing cloudpickle becomes its own import error.
nanobind::object loads_exception(std::span<const uint8_t> payload);

// Raises `exc` as the interpreter does for `raise exc`: an exception instance
// as itself, an exception class instantiated with no arguments, anything else
// as TypeError "exceptions must derive from BaseException".
[[noreturn]] void raise_exception_object(nanobind::handle exc);

}  // namespace lorvik::python::serialization
