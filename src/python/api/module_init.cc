// What importing the module does before it publishes anything: refuses a
// second interpreter, installs console logging when asked for, applies the
// allocator's trim threshold, hands the worker service its interpreter hooks
// (garbage collection, execution timers), wraps the interpreter's raw
// allocator, and creates the module's exception.
#include <nanobind/nanobind.h>

#include <atomic>
#include <mutex>

#include "core/logs/console.h"
#include "core/util/env.h"
#include "python/convert/args.h"
#include "python/api/bindings.h"
#include "python/api/hosts.h"
#include "python/convert/serialization.h"
#include "python/runtime/interpreter.h"
#include "python/runtime/kept_page_allocations.h"
#include "python/worker/memory_hooks.h"
#include "worker/memory/malloc_trim.h"
#include "worker/service/worker.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

// The services' threads, the once-cells and the exit hooks are process-wide:
// the module lives in the first interpreter that imports it.
void refuse_second_interpreter() {
  static std::atomic<int64_t> first{-1};
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw nb::python_error();
  int64_t expected = -1;
  if (!first.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "lorvik does not support sub-interpreters: it is already loaded in another interpreter");
    throw nb::python_error();
  }
}

// A process-wide console subscriber exists only when the log-filter variable
// is set (an empty value counts as set; one that is not UTF-8 does not).
void bootstrap_console_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto value = env::env_get(kLogFilterVariable);
    if (!value) return;
    log::install_global_console(*value);
  });
}

}  // namespace

PyObject* cancelled_error() {
  static PyObject* type = [] {
    PyObject* t = PyErr_NewException("lorvik.CancelledError", PyExc_Exception, nullptr);
    if (t == nullptr) throw nb::python_error();
    return t;  // kept for the life of the process
  }();
  return type;
}

void register_exit_hooks(nb::module_& m) {
  // Registered before the other exit hooks, so it runs after them, once no
  // service submits any more. Cached entries keep a script's functions, and
  // with them its globals (clients, futures), alive past interpreter
  // shutdown, where nanobind reports them as leaked.
  m.def("_clear_function_pickles_at_exit", &serialization::clear_func_pickle_cache);
  nb::module_::import_("atexit").attr("register")(m.attr("_clear_function_pickles_at_exit"));
  // Then the entry gate's hook, which runs before it.
  register_exit_hook(m);
}

void initialise_module(nb::module_& m) {
  refuse_second_interpreter();
  bootstrap_console_logging();
  worker::configure_malloc_trim_threshold();
  install_memory_hooks();
  install_kept_page_allocator();
  m.attr("CancelledError") = nb::borrow(cancelled_error());
}

}  // namespace lorvik::python
