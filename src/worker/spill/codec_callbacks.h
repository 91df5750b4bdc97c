// The worker's serialize and deserialize callbacks, as the spill pipelines
// call them. The worker service holds one of each (the Python host fills them)
// and hands them to the pipelines.
//
// Both are called on blocking-pool threads, never on the event loop, without
// the interpreter lock held (a Python body takes it itself). Either may fail:
// the error's text travels into the spill or unspill failure. A value that
// cannot be serialized is a failure, never an empty success.
#pragma once

#include <functional>

#include "core/messages/serialized_value.h"
#include "core/util/result.h"
#include "worker/state/data_value.h"

namespace lorvik::worker {

using SerializeFn = std::function<Result<SerializedValue>(const DataValue&)>;
using DeserializeFn = std::function<Result<DataValue>(SerializedValue)>;

}  // namespace lorvik::worker
