// What the worker's heartbeat asks of the interpreter: a garbage collection
// under memory pressure, and the execution timers' totals.
#pragma once

#include <cstdint>

#include "core/util/result.h"

namespace lorvik::python {

// Runs `gc.collect()` with the interpreter lock and returns the number of
// unreachable objects it found, or the Python exception's text. Refused
// (an error, nothing run) once the interpreter has begun to shut down.
Result<uint64_t> collect_garbage();

// Installs collect_garbage and the execution-timer totals as the worker
// service's hooks. Called when the module is imported.
void install_memory_hooks();

}  // namespace lorvik::python
