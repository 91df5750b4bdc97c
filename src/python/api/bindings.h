// Registration functions, one per area of the module; module.cc calls them in order.
#pragma once

#include <nanobind/nanobind.h>

namespace lorvik::python {

// Runs first: the interpreter check, console logging, the allocator's trim
// threshold and CancelledError.
void initialise_module(nanobind::module_& m);
void register_core(nanobind::module_& m);
void register_ordering(nanobind::module_& m);
void register_scheduler(nanobind::module_& m);
void register_comm(nanobind::module_& m);
// The exit hooks that run last: the function-pickle cache's clearing, then
// the closing of the entry gate (python/runtime/interpreter.h).
void register_exit_hooks(nanobind::module_& m);
// The Scheduler and Worker classes and the exit hook that stops their
// services (registered after the ones above, so it runs first).
void register_hosts(nanobind::module_& m);
void register_client(nanobind::module_& m);
// The metrics, tracing and telemetry functions.
void register_observability(nanobind::module_& m);
// Private hooks for tests and benchmarks (python/testing/).
void register_values(nanobind::module_& m);
void register_execution(nanobind::module_& m);
void register_telemetry_hooks(nanobind::module_& m);

// lorvik.CancelledError.
PyObject* cancelled_error();

}  // namespace lorvik::python
