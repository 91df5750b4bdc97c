// Module entry point: each area of the binding registers its own functions.
#include <nanobind/nanobind.h>

#include "python/api/bindings.h"

// Builds the Python module by setting its docstring and running each area's registration in turn;
// initialise_module goes first because it can refuse the import by throwing, before a single
// function has been registered.
NB_MODULE(_lorvik, m) {
  m.doc() = "lorvik: a distributed task scheduler for Python task graphs";
  lorvik::python::initialise_module(m);
  lorvik::python::register_core(m);
  lorvik::python::register_ordering(m);
  lorvik::python::register_scheduler(m);
  lorvik::python::register_comm(m);
  lorvik::python::register_exit_hooks(m);
  lorvik::python::register_hosts(m);
  lorvik::python::register_client(m);
  lorvik::python::register_observability(m);
  lorvik::python::register_values(m);
  lorvik::python::register_execution(m);
  lorvik::python::register_telemetry_hooks(m);
}
