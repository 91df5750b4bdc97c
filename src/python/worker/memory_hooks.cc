/*
 * Connects the worker's memory code to the interpreter through two plain functions. One enters
 * Python and runs a full collection, turning each failed step into error text; the other reads two
 * nanosecond counters without touching the interpreter. Neither is reached through the worker's
 * hooks until the install function has registered them.
 */
#include "python/worker/memory_hooks.h"

#include <Python.h>

#include "python/convert/exception_text.h"
#include "python/runtime/execution_counters.h"
#include "python/runtime/interpreter.h"
#include "worker/memory/heartbeat_rates.h"
#include "worker/memory/malloc_trim.h"

namespace lorvik::python {

namespace {

worker::ExecutionTotals execution_totals() {
  // The two relaxed loads are independent, so a pair may straddle an update.
  const ExecutionCounters& c = execution_counters();
  return worker::ExecutionTotals{c.acquire_gil.total_ns.load(std::memory_order_relaxed),
                                 c.call.total_ns.load(std::memory_order_relaxed)};
}

}  // namespace

Result<uint64_t> collect_garbage() {
  // Called from a blocking-pool thread: the entry refuses an interpreter that
  // is shutting down rather than block on its lock.
  std::optional<PythonEntry> entry = PythonEntry::try_enter();
  if (!entry) return Error("the Python interpreter is shutting down");
  PyObject* gc = PyImport_ImportModule("gc");
  if (gc == nullptr) return Error(take_pending_error_text());
  PyObject* found = PyObject_CallMethod(gc, "collect", nullptr);
  Py_DECREF(gc);
  if (found == nullptr) return Error(take_pending_error_text());
  const unsigned long long n = PyLong_AsUnsignedLongLong(found);
  Py_DECREF(found);
  // All bits set is also the conversion's error return, so only a pending exception marks failure.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error(take_pending_error_text());
  return static_cast<uint64_t>(n);
}

void install_memory_hooks() {
  worker::set_garbage_collector(&collect_garbage);
  worker::set_execution_totals_source(&execution_totals);
}

}  // namespace lorvik::python
