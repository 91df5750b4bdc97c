// The execute callback under the names the Python host uses. The one
// definition is the worker service's (worker/state/callbacks.h); the serialize
// and deserialize callbacks as the spill pipelines call them are in
// worker/spill/codec_callbacks.h.
#pragma once

#include "worker/state/callbacks.h"

namespace lorvik::worker {

using lorvik::DependencyValues;
using lorvik::ExecuteFn;
using lorvik::ExecuteOutcome;
using lorvik::ExecuteSuccess;
using lorvik::TaskFailure;

}  // namespace lorvik::worker
