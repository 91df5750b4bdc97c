// Task execution and value serialization on the worker: the bodies of the
// worker's three callbacks (ExecuteFn, SerializeFn, DeserializeFn), and the
// pieces they share with the client.
//
// The three callbacks are called from C++ threads without the interpreter
// lock and take it themselves (through PythonEntry), so a caller may be any
// worker thread; they never throw. Once the interpreter has begun to shut
// down they do not enter Python: execution and serialization report a
// failure, and dropping their results later defers any release.
// The other functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string_view>

#include "core/messages/serialized_value.h"
#include "python/convert/wire_bytes.h"
#include "worker/spill/codec_callbacks.h"
#include "worker/state/execute_callback.h"
#include "worker/state/value_forms.h"

namespace lorvik::python::execution {

using worker::DependencyValues;
using worker::ExecuteOutcome;
using worker::ExecuteSuccess;
using worker::TaskFailure;

// Placeholders nested deeper than this inside a task's arguments are an error:
// the substitution recurses once per level.
inline constexpr size_t kMaxArgumentDepth = 1000;

// The text of a failure reported while the interpreter shuts down.
inline constexpr std::string_view kInterpreterShuttingDown = "Python interpreter is shutting down";

// ExecuteFn: unpickles the callable and arguments, substitutes dependencies,
// calls, and keeps the result unserialized (an exact numpy.ndarray of a plain
// numeric dtype as a live array, anything else as a Python value).
ExecuteOutcome execute_python_task(const SharedBytes& run_spec, const DependencyValues& dependencies,
                                   uint64_t trace_id, uint64_t parent_span_id, const Key& key);

// SerializeFn: a Python value pickled with protocol 5 (out-of-band buffers
// borrowed, not copied; cloudpickle when pickle refuses), an array as a raw
// array payload (no interpreter lock), raw bytes as they are. A value neither
// pickler accepts is a failure whose text is the pickling error's.
Result<SerializedValue> serialize_python_value(const worker::DataValue& value);

// DeserializeFn: an array payload stays raw bytes (no interpreter lock);
// anything else is unpickled over the value's own buffers where it owns them
// (no copy), and a value that does not load is kept as raw bytes with an
// error logged. Fails only when the interpreter is shutting down.
Result<worker::DataValue> deserialize_python_value(SerializedValue value);

// The callbacks as the worker service holds them.
worker::ExecuteFn execute_callback();
worker::SerializeFn serialize_callback();
worker::DeserializeFn deserialize_callback();

// A held array as a numpy array: a live one is its own ndarray; shared bytes
// become a read-only array over the block itself (no copy), which keeps the
// block alive. Throws nanobind::python_error.
nanobind::object array_to_pyobject(const ArrayValue& array);

// A read-only numpy array of `meta`'s dtype and shape over the bytes
// `storage` lends, which it keeps alive (in C order; `meta.data` is not
// read). Throws nanobind::python_error.
nanobind::object array_over(const ArrayMeta& meta, WireStorage storage);

// The Python object a held value stands for: its object, or its array; a raw
// bytes value is an error (a dependency that never loaded). Throws
// nanobind::python_error.
nanobind::object value_to_pyobject(const worker::DataValue& value, std::string_view key);

// Replaces dependency placeholders inside exact lists, tuples and dict values
// by the dependencies' objects. Returns the new object, or the failure.
Result<nanobind::object, TaskFailure> resolve_futures(nanobind::handle obj, const DependencyValues& dependencies);

// A failure whose payload is the plain text itself (the client raises it as
// RuntimeError): for failures found without the interpreter lock.
TaskFailure text_failure(std::string_view text);

// The payload and text of a failure described by `text` alone: a pickled
// RuntimeError(text) when cloudpickle can make one, else the UTF-8 bytes.
TaskFailure serialize_error_msg(std::string_view text);

// The failure for the exception pending in the interpreter (consumed): the
// cloudpickled exception (or its text) and its formatted traceback.
TaskFailure take_pending_task_failure();

// Size estimate in bytes: vovo's sizeof, else sys.getsizeof, else 0.
int64_t get_sizeof(nanobind::handle obj);

// The identifier of the calling OS thread that results carry: SipHash-1-3
// with zero keys of the thread's process-unique sequence number.
uint64_t current_thread_id();

}  // namespace lorvik::python::execution
