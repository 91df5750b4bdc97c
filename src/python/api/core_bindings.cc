/*
 * Gives Python the build kind, true for DEBUG_MODE when NDEBUG is undefined, and the clock the
 * expander's timing spans use.
 */
#include <nanobind/nanobind.h>

#include "core/tracing/clock.h"
#include "python/api/bindings.h"

namespace nb = nanobind;

namespace lorvik::python {

void register_core(nb::module_& m) {
#ifdef NDEBUG
  m.attr("DEBUG_MODE") = false;
#else
  m.attr("DEBUG_MODE") = true;
#endif
  m.def("now_ns", &lorvik::now_ns, nb::sig("def now_ns()"),
        "Get current timestamp in nanoseconds (for manual span recording)");
}

}  // namespace lorvik::python
