/*
 * Turns a client's pickled expression into task specs and output keys. The callable from
 * `make_python_expander` runs `expand_expression`, which enters the interpreter and turns Python
 * errors thrown by `expand_locked` into an `ExpansionError`. `expand_locked` gathers pending tasks
 * from a records blob or from plain records, and both routes meet again where the specs are built.
 * Errors thus travel in two ways: Python ones as exceptions, those of the decoding, building and
 * key check as returned values. Pending tasks may point into the decoded blob, so it must outlive
 * the spec building.
 */
#include "python/api/expander.h"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/util/text.h"
#include "python/api/task_records.h"
#include "python/convert/args.h"
#include "python/convert/exception_text.h"
#include "python/convert/serialization.h"
#include "python/runtime/interpreter.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

using expand::ExpansionError;
using expand::ExpansionOutput;
using expand::ExpansionResult;
using expand::PhaseCallback;
using task_specs::Pending;

// Records one step as a timing span while tracing is on.
class TimedStep {
 public:
  explicit TimedStep(const char* name) : name_(name) {
    // A start of zero marks a step begun with tracing off; the destructor then records nothing,
    // even if tracing was switched on meanwhile.
    if (tracing_enabled()) start_ = now_ns();
  }
  ~TimedStep() {
    if (start_) record_timing_span(name_, start_, now_ns(), {}, std::nullopt, {});
  }
  TimedStep(const TimedStep&) = delete;
  TimedStep& operator=(const TimedStep&) = delete;

 private:
  const char* name_;
  uint64_t start_ = 0;
};

// A phase is reported with the interpreter lock let go: the scheduler's
// callback takes a channel's lock.
void report(const PhaseCallback& on_phase, const char* phase) {
  ReleasedInterpreter unlocked;
  on_phase(phase);
}

// What the interpreter's traceback printer writes for `exc`'s traceback into
// an io.StringIO; empty when there is none or a step fails.
std::string traceback_text(PyObject* exc) {
  PyObject* tb = PyException_GetTraceback(exc);
  if (tb == nullptr || tb == Py_None) {
    Py_XDECREF(tb);
    return {};
  }
  std::string out;
  PyObject* io = PyImport_ImportModule("io");
  PyObject* sio = io != nullptr ? PyObject_CallMethod(io, "StringIO", nullptr) : nullptr;
  if (sio != nullptr && PyTraceBack_Print(tb, sio) == 0) {
    PyObject* text = PyObject_CallMethod(sio, "getvalue", nullptr);
    if (text == nullptr || !utf8_of(text, out)) out.clear();
    Py_XDECREF(text);
  }
  // A failed step above leaves its own error pending. It is dropped here, so a traceback that
  // can't be printed only shortens the message.
  PyErr_Clear();
  Py_XDECREF(sio);
  Py_XDECREF(io);
  Py_DECREF(tb);
  return out;
}

// The pending Python error as the expansion's error.
ExpansionError pending_error() {
  PyObject* exc = take_pending_exception();
  if (exc == nullptr) return ExpansionError{"RuntimeError: unknown error", false};
  // Subclasses of NotImplementedError match too; any other exception leaves the flag false.
  const bool fallback = PyErr_GivenExceptionMatches(exc, PyExc_NotImplementedError) != 0;
  // The traceback printer doesn't write the exception itself, so its text is appended, in the
  // order Python prints an uncaught error.
  ExpansionError e{traceback_text(exc) + exception_text(exc), fallback};
  Py_DECREF(exc);
  return e;
}

// Calls a method without arguments. A null result means a Python error is pending, which
// nb::python_error picks up and carries to `expand_expression`.
nb::object call_method(nb::handle obj, const char* name) {
  nb::object out = nb::steal(PyObject_CallMethod(obj.ptr(), name, nullptr));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

[[noreturn]] void not_convertible(PyObject* obj, const char* target) {
  raise(PyError::Type, str_cat("'", type_name(obj), "' object cannot be converted to '", target, "'"));
}

std::optional<SharedString> optional_text(PyObject* obj) {
  if (obj == Py_None) return std::nullopt;
  return SharedString(str_item(obj, "group table"));
}

// The group table: one (name, metadata, linked names) entry per chunk.
std::vector<expand::GroupEntry> group_table(PyObject* table) {
  std::vector<expand::GroupEntry> out;
  for_each_item(table, "group table", [&](PyObject* item) {
    if (!PyTuple_Check(item)) not_convertible(item, "PyTuple");
    // PyTuple_GET_ITEM checks neither type nor bounds, so both must be settled before the entries
    // are read.
    if (PyTuple_GET_SIZE(item) != 3) {
      raise(PyError::Value, str_cat("expected tuple of length 3, but got tuple of length ", PyTuple_GET_SIZE(item)));
    }
    // This reference holds for the current item only: the next emplace_back may move the entries.
    expand::GroupEntry& e = out.emplace_back();
    e.name = optional_text(PyTuple_GET_ITEM(item, 0));
    e.metadata = optional_text(PyTuple_GET_ITEM(item, 1));
    for_each_item(PyTuple_GET_ITEM(item, 2), "group table",
                  [&](PyObject* name) { e.linked.emplace_back(str_item(name, "group table")); });
  });
  return out;
}

// The function compute tag 2 stands for, pickled as a client's would be.
SharedBytes default_function() {
  nb::dict globals;
  globals["__builtins__"] = nb::module_::import_("builtins");
  // Evaluated in a dict of its own, so the lambda's globals hold nothing but the builtins.
  nb::object identity = nb::steal(PyRun_String("lambda x: x", Py_eval_input, globals.ptr(), globals.ptr()));
  if (!identity.is_valid()) throw nb::python_error();
  return serialization::dumps_func(identity);
}

// The expansion, holding the interpreter lock except where it says; Python
// errors are thrown.
ExpansionResult expand_locked(const SharedBytes& payload, const PhaseCallback& on_phase,
                              const expand::DecodeLimits& limits) {
  nb::object expr;
  {
    TimedStep step("scheduler.expand.unpickle");
    // Py_ssize_t is signed: a larger size would turn negative in the cast below.
    if (payload.size() > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
      raise(PyError::Overflow, "expression payload is too large");
    }
    // A read-only view over the message's bytes: unpickled without a copy.
    nb::object view = nb::steal(PyMemoryView_FromMemory(
        const_cast<char*>(reinterpret_cast<const char*>(payload.data())), static_cast<Py_ssize_t>(payload.size()),
        PyBUF_READ));
    if (!view.is_valid()) throw nb::python_error();
    expr = nb::module_::import_("cloudpickle").attr("loads")(view);
  }

  // Reported before the next step's timer starts, so the time spent in the callback isn't counted
  // in the span.
  report(on_phase, "build_graph");
  std::vector<Pending> pending;
  // The decoded blob writes the tasks' arguments when their specs are built:
  // it, and the bytes it reads (held by `records`, or copied here), live until then.
  std::unique_ptr<const expand::DecodedBlob> blob_decoded;
  Bytes blob_copy;
  expand::Groups groups;
  // An optional lets each branch end the span by reset(), before the blob is decoded; if an
  // exception leaves first, the destructor records it.
  std::optional<TimedStep> step;
  step.emplace("scheduler.expand.build_graph");
  nb::object records = nb::steal(PyObject_CallMethod(expr.ptr(), "__lorvik_records_binary__", nullptr));
  if (!records.is_valid()) {
    // A missing method shows as AttributeError. That or NotImplementedError selects the plain
    // `__lorvik_graph__` records; any other error ends the expansion.
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
      throw nb::python_error();
    }
    PyErr_Clear();
    nb::object graph = call_method(expr, "__lorvik_graph__");
    pending = records_to_pending(graph, "tasks");
    step.reset();
  } else {
    // `r` and the items taken from it are borrowed references, kept alive by `records`.
    PyObject* r = records.ptr();
    if (!PyTuple_Check(r)) not_convertible(r, "PyTuple");
    if (PyTuple_GET_SIZE(r) != 3) {
      raise(PyError::Value, str_cat("expected tuple of length 3, but got tuple of length ", PyTuple_GET_SIZE(r)));
    }
    PyObject* blob_obj = PyTuple_GET_ITEM(r, 0);
    nb::handle extras = PyTuple_GET_ITEM(r, 1);
    // A bytearray can change under a reader without the lock: it is copied;
    // bytes are immutable and read in place.
    std::span<const uint8_t> blob;
    if (PyBytes_Check(blob_obj)) {
      blob = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(blob_obj)), static_cast<size_t>(PyBytes_GET_SIZE(blob_obj))};
    } else if (PyByteArray_Check(blob_obj)) {
      const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(blob_obj));
      blob_copy.assign(data, data + PyByteArray_GET_SIZE(blob_obj));
      blob = blob_copy;
    } else {
      not_convertible(blob_obj, "PyBytes");
    }
    // A str also passes PySequence_Check and would be read character by character, so it is
    // refused first.
    if (PyUnicode_Check(extras.ptr())) raise(PyError::Type, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(extras.ptr())) not_convertible(extras.ptr(), "Sequence");
    groups = expand::group_data(group_table(PyTuple_GET_ITEM(r, 2)));
    step.reset();

    // Pickling needs the interpreter, so this is done before the lock is let go for decoding.
    const SharedBytes identity = default_function();
    std::optional<Result<expand::PendingBlob, ExpansionError>> decoded;
    {
      ReleasedInterpreter unlocked;
      decoded.emplace(expand::blob_to_pending(blob, groups.chunk_groups, identity.span(), limits));
    }
    if (!decoded->ok()) return std::move(*decoded).error();
    // The pending tasks' arguments point into its arena: kept until the specs are built.
    blob_decoded = std::move((*decoded)->decoded);
    pending = std::move((*decoded)->tasks);
    if (PySequence_Size(extras.ptr()) != 0) {
      std::vector<Pending> more = records_to_pending(extras, "tasks");
      // Extra tasks go behind the blob's: with three from the blob and two extras, the extras take
      // indexes 3 and 4.
      for (Pending& p : more) pending.push_back(std::move(p));
    } else if (PyErr_Occurred()) {
      throw nb::python_error();
    }
  }

  ExpansionOutput out;
  // The groups, and the count for the trace ids below, must be read before `pending` is moved into
  // `build_specs`.
  out.task_groups = expand::task_groups_of(pending);
  out.group_metadata = std::move(groups.metadata);
  out.linked_groups = std::move(groups.linked);
  const uint64_t fresh = client::new_trace_ids(pending.size());
  {
    std::optional<Result<std::vector<TaskSpec>, ExpansionError>> specs;
    {
      ReleasedInterpreter unlocked;
      // `on_phase` is handed over as it is, not through `report`, because the lock is already
      // released here.
      specs.emplace(expand::build_specs(std::move(pending), fresh, on_phase, &out.dependencies_first));
      std::vector<Pending>().swap(pending);
      // Freed after the pending tasks, whose arguments point into its arena, and still without the
      // lock, so that releasing a large graph doesn't hold up Python threads.
      blob_decoded.reset();
    }
    if (!specs->ok()) return std::move(*specs).error();
    out.tasks = std::move(**specs);
  }

  report(on_phase, "output_keys");
  {
    TimedStep keys_step("scheduler.expand.output_keys");
    nb::object keys = call_method(expr, "__lorvik_output_keys__");
    for_each_item(keys.ptr(), "output_keys",
                  [&](PyObject* k) { out.output_keys.emplace_back(str_item(k, "output_keys")); });
  }
  {
    ReleasedInterpreter unlocked;
    // A value returned here is an error, and it replaces the otherwise finished output.
    if (auto missing = expand::check_output_keys(out.tasks, out.output_keys, &out.output_tasks)) {
      return std::move(*missing);
    }
  }
  return out;
}

ExpansionResult expand_expression(const SharedBytes& payload, const PhaseCallback& on_phase,
                                  const expand::DecodeLimits& limits) {
  // Called directly because this thread hasn't entered the interpreter yet; `report` would release
  // a lock it doesn't hold.
  on_phase("unpickle");
  // `entry` lives until the function returns, so the catch block below can still use the Python
  // API.
  auto entry = PythonEntry::try_enter();
  if (!entry) return ExpansionError{"RuntimeError: the interpreter is shutting down", false};
  try {
    return expand_locked(payload, on_phase, limits);
  } catch (nb::python_error& e) {
    // Puts the caught error back as the pending one, which is where `pending_error` takes it from.
    e.restore();
    return pending_error();
  }
}

}  // namespace

// The lambda holds its own copy of `limits` and changes nothing between calls, which is what lets
// several threads share one expander.
std::shared_ptr<const expand::Expander> make_python_expander(expand::DecodeLimits limits) {
  return std::make_shared<const expand::Expander>(
      [limits](const SharedBytes& payload, const PhaseCallback& on_phase) {
        return expand_expression(payload, on_phase, limits);
      });
}

}  // namespace lorvik::python
