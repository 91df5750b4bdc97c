// Module functions that reach the scheduler state machine's process-wide defaults.
#include <nanobind/nanobind.h>

#include "python/api/bindings.h"
#include "python/convert/args.h"
#include "scheduler/service/service.h"

namespace nb = nanobind;

namespace lorvik::python {

void register_scheduler(nb::module_& m) {
  m.def(
      "enable_validation",
      // Every scheduler of the process, a running one too, checks from its
      // next transition batch on.
      [](nb::handle enabled) { lorvik::scheduler::set_process_validation(bool_item(enabled.ptr(), "enabled")); },
      nb::arg("enabled"), nb::sig("def enable_validation(enabled)"),
      "Enable or disable scheduler state validation.\n\n"
      "When enabled, invariants are checked after every transition batch.");
}

}  // namespace lorvik::python
