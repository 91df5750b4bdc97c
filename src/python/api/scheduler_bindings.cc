// Module functions that reach the scheduler state machine's process-wide defaults.
#include <nanobind/nanobind.h>

#include "python/api/bindings.h"
#include "scheduler/service/service.h"

namespace nb = nanobind;

namespace lorvik::python {

void register_scheduler(nb::module_& m) {
  m.def(
      "enable_validation",
      [](bool enabled) { lorvik::scheduler::set_default_validation(enabled); },
      nb::arg("enabled"),
      "Enable or disable scheduler state validation.\n\n"
      "When enabled, invariants are checked after every transition batch.");
}

}  // namespace lorvik::python
