// The execution callbacks: how the worker service runs a task and converts
// held values to and from their travelling form without calling Python itself.
// The Python host supplies the bodies; tests and benchmarks supply C++ ones.
//
// Every callback is thread-safe and may be called from any worker thread
// without the interpreter lock; a body that needs the lock takes it itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages/records.h"
#include "core/messages/serialized_value.h"
#include "core/types/shared.h"
#include "core/util/result.h"
#include "worker/state/data_value.h"

namespace lorvik {

// A failure reported the way a task's own exception is: the payload loads on
// the client into something raisable (a pickled exception, or plain UTF-8 text
// that becomes a RuntimeError), and the text is what users read.
struct TaskFailure {
  Bytes exception;
  std::string traceback;

  const std::string& what() const { return traceback; }
};

// A task that returned: its result, still unserialized, and what the
// scheduler is told about it.
struct ExecuteSuccess {
  worker::DataValue value;
  uint64_t nbytes = 0;     // size estimate
  uint64_t thread_id = 0;  // the same for every task run on one thread
  std::vector<Startstop> startstops;
};

using ExecuteOutcome = std::variant<ExecuteSuccess, TaskFailure>;

// A task's inputs, one entry per distinct dependency key.
using DependencyValues = std::vector<std::pair<Key, worker::DataValue>>;

// Runs one task: run specification, dependency values, trace id, parent span
// id, key. Every failure comes back as a TaskFailure.
using ExecuteFn = std::function<ExecuteOutcome(const SharedBytes& run_spec, const DependencyValues& dependencies,
                                               uint64_t trace_id, uint64_t parent_span_id, const Key& key)>;

// A held value in travelling form. A value that cannot be serialized is a
// failure carrying the serializer's error, never an empty success.
using SerializeFn = std::function<Result<SerializedValue, TaskFailure>(const worker::DataValue& value)>;

// A travelling value back into a held one.
using DeserializeFn = std::function<Result<worker::DataValue>(const SerializedValue& value)>;

}  // namespace lorvik
