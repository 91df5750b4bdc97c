// Registration functions, one per area of the module; module.cc calls them in order.
#pragma once

#include <nanobind/nanobind.h>

namespace lorvik::python {

void register_core(nanobind::module_& m);
void register_ordering(nanobind::module_& m);
void register_values(nanobind::module_& m);
void register_scheduler(nanobind::module_& m);
void register_comm(nanobind::module_& m);

}  // namespace lorvik::python
