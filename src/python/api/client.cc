// The Python Client class over client::Client: arguments converted, Python
// calls turned into tasks, values decoded, the interpreter lock released
// while a call waits, client errors raised as the documented exceptions.
// The notebook card and the state dictionaries are the package's Python half.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/util/debug_text.h"
#include "core/util/env.h"
#include "core/util/float_text.h"
#include "core/util/text.h"
#include "python/api/bindings.h"
#include "python/api/client.h"
#include "python/api/hosts.h"
#include "python/api/task_records.h"
#include "python/convert/args.h"
#include "python/convert/py_value.h"
#include "python/convert/serialization.h"
#include "python/runtime/execution_counters.h"
#include "python/worker/execution.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

struct PyClient {
  std::unique_ptr<client::Client> c;
  // The address the caller gave. When set it wins over the scheduler's own.
  std::optional<std::string> dashboard_address;
  // Set only for a client of an in-process scheduler that was given no address; dashboard_url then
  // waits on it.
  std::shared_ptr<DashboardAddress> scheduler_dashboard;
};

// ---- Arguments ------------------------------------------------------------------------

int64_t priority_argument(nb::handle obj) {
  if (!PyLong_Check(obj.ptr())) raise_not_convertible("priority", obj.ptr(), "PyInt");
  long long v = PyLong_AsLongLong(obj.ptr());
  // -1 is both a legal priority and the failure value, so the pending error tells them apart. An
  // integer beyond 64 bits ends here as Python's OverflowError.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// A larger `priority` runs earlier. The most negative priority saturates to
// the largest first element instead of wrapping into the most urgent one.
int64_t negated_priority(int64_t p) {
  return p == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -p;
}

// Takes `name` out of the keyword dict.
std::optional<nb::object> pop_kw(nb::kwargs& kwargs, const char* name) {
  // The dict lends this reference, so it is borrowed into an owner before the entry is deleted;
  // otherwise the deletion could free the object.
  PyObject* v = PyDict_GetItemString(kwargs.ptr(), name);
  if (v == nullptr) return std::nullopt;
  nb::object out = nb::borrow(v);
  if (PyDict_DelItemString(kwargs.ptr(), name) != 0) throw nb::python_error();
  return out;
}

// None and an empty iterable stay distinct: None gives no restriction list at all, an empty
// iterable gives a list with nothing in it.
std::optional<std::vector<SharedString>> workers_argument(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  std::vector<SharedString> out;
  for_each_item(obj.ptr(), "workers", [&](PyObject* item) { out.emplace_back(str_item(item, "workers")); });
  return out;
}

// Puts together one task of submit or map. Each call draws a fresh trace id and span id, so the
// tasks of one map do not share a trace. submit_graph sets its trace contexts itself, because
// there the caller may name one trace for the whole graph.
TaskSpec task_spec(Key key, SharedBytes run_spec, std::vector<Key> deps, Priority priority,
                   std::optional<std::vector<SharedString>> workers) {
  TaskSpec t;
  t.key = std::move(key);
  t.run_spec = std::move(run_spec);
  t.dependencies = std::move(deps);
  t.priority = priority;
  t.worker_restrictions = std::move(workers);
  t.trace_ctx = TraceContext{client::new_trace_ids(), next_span_id()};
  return t;
}

// LORVIK_MAP_BATCH_SIZE, read on every call: digits with an optional "+",
// fitting 64 bits and not 0; else 1000.
size_t map_batch_size() {
  // Through the process's one environment lock: enable_tracing writes the
  // environment from other threads.
  const std::optional<std::string> text = env::env_get("LORVIK_MAP_BATCH_SIZE");
  if (!text) return 1000;
  std::string_view v(*text);
  // One sign is dropped, so "+500" gives 500, while "+" alone, "++5" and " 500" fall back to 1000.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 1000;
  uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return 1000;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 the digit 5 still fits
    // and gives the largest 64-bit value; the digit 6 would pass it and gives 1000 instead.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return 1000;
    n = n * 10 + d;
  }
  // Zero cannot be a batch size: map flushes when the batch has exactly this many tasks, which is
  // tested after a push and so would not match 0.
  return n == 0 ? 1000 : static_cast<size_t>(n);
}

// ---- Submission -----------------------------------------------------------------------

nb::object submit(PyClient& self, nb::handle func, nb::args args, nb::kwargs kwargs) {
  // The client's own options leave `kwargs` before bind_kwargs sees them, so a function with a
  // parameter called `key`, `workers` or `priority` cannot receive it by keyword through submit.
  // What remains belongs to the function.
  client::Client& c = *self.c;
  std::optional<std::string> key;
  if (auto k = pop_kw(kwargs, "key")) key = optional_str(*k, "key");
  std::optional<std::vector<SharedString>> workers;
  if (auto w = pop_kw(kwargs, "workers")) workers = workers_argument(*w);
  int64_t priority = 0;
  if (auto p = pop_kw(kwargs, "priority")) priority = priority_argument(*p);
  ExecutionCounters& counters = execution_counters();
  const auto started = std::chrono::steady_clock::now();
  BoundCall bound = bind_kwargs(func, kwargs);
  SharedBytes func_pickle = serialization::get_or_serialize_func(bound.callable);
  // Starts with the dependencies that came with the keyword arguments; argument_tuple is handed
  // the list to add those of the positional ones.
  std::vector<Key> deps = bound.deps;
  nb::tuple call_args = argument_tuple(bound, args, deps);
  SharedBytes run_spec = run_spec_of(func_pickle, call_args);
  counters.cloudpickle_dumps.add_since(started);
  // Taken after pickling, so a call whose function or arguments cannot be pickled uses up no
  // number. It is needed even when a key was given, as it is also the second element of the
  // priority.
  const uint64_t s = client_value_or_raise(c.next_task_number());
  // Without a given key, function `inc` on client 2 with task number 7 gets "inc-2-7". A given key
  // is used as it stands.
  Key task_key(key ? *key : str_cat(funcname(func), "-", c.number(), "-", s));
  PythonWaiter waiter;
  nb::object future = future_object(client_value_or_raise(
      c.submit(task_spec(std::move(task_key), std::move(run_spec), std::move(deps),
                         Priority{negated_priority(priority), static_cast<int32_t>(s)}, std::move(workers)),
               waiter)));
  // Covers the pickling counted above as well as the submission, both measured from the same
  // start.
  counters.submit_total.add_since(started);
  counters.submits.fetch_add(1, std::memory_order_relaxed);
  return future;
}

// Reads the iterables to their end first, then pickles the function once and sends the tasks in
// batches. `key` and `priority` are the options taken here; `workers` is not, so it stays among
// the function's keyword arguments. The futures come back in the order of the rows.
nb::list map(PyClient& self, nb::handle func, nb::args iterables, nb::kwargs kwargs) {
  client::Client& c = *self.c;
  std::optional<std::string> key;
  int64_t priority = 0;
  if (auto k = pop_kw(kwargs, "key")) key = optional_str(*k, "key");
  if (auto p = pop_kw(kwargs, "priority")) priority = priority_argument(*p);
  const size_t batch_size = map_batch_size();
  if (iterables.size() == 0) raise(PyError::Type, "map() requires at least one iterable");
  // Read in lock-step and stop at the shortest: an endless iterable beside a
  // finite one ends with the finite one.
  std::vector<nb::object> iters;
  for (nb::handle it : iterables) {
    PyObject* i = PyObject_GetIter(it.ptr());
    if (i == nullptr) throw nb::python_error();
    iters.push_back(nb::steal(i));
  }
  // One column per iterable, filled in full before anything is sent: the row count is needed for
  // the task-number check and for the group's metadata.
  std::vector<std::vector<nb::object>> columns(iters.size());
  std::vector<nb::object> row;
  for (bool more = true; more;) {
    row.clear();
    for (auto& i : iters) {
      PyObject* item = PyIter_Next(i.ptr());
      if (item == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        // A row cut short is dropped whole. With [1, 2, 3] beside [10, 20], the third round reads
        // 3, finds the second iterator finished and discards the 3, so two tasks result.
        more = false;
        break;
      }
      row.push_back(nb::steal(item));
    }
    if (!more) break;
    for (size_t j = 0; j < row.size(); ++j) columns[j].push_back(std::move(row[j]));
    // Every 1024 rows, pending signals get their turn, so Ctrl-C can stop a long or endless input.
    // Iterators written in C may run no Python code that would otherwise notice it.
    if ((columns[0].size() & 1023) == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
  }
  const size_t n = columns[0].size();
  // Asks for all n numbers before the first batch goes out, so a shortage is raised here and not
  // after part of the map was submitted.
  client_value_or_raise(c.check_task_numbers(n));
  BoundCall bound = bind_kwargs(func, kwargs);
  SharedBytes func_pickle = serialization::get_or_serialize_func(bound.callable);
  const std::string name = funcname(func);
  // With client number 2 and map number 3, `inc` gives the group "inc-2-call3", and a given key
  // "load" gives "load-call3". The map number keeps two maps under the same key apart.
  SharedString group(str_cat(key ? *key : str_cat(name, "-", c.number()), "-call", c.take_map_number()));
  std::string meta = "{\"function\":";
  // The name goes through json.dumps because it may hold quotes or backslashes; the other values
  // are numbers and fixed text. Three calls of `inc` give
  // {"function":"inc","ntasks":3,"op":"map"}.
  meta += nb::cast<std::string>(nb::module_::import_("json").attr("dumps")(name));
  meta += str_cat(",\"ntasks\":", n, ",\"op\":\"map\"}");
  SharedString metadata(meta);
  PythonWaiter waiter;
  nb::list futures;
  std::vector<TaskSpec> tasks;
  std::vector<Key> keys;
  size_t made = 0;
  // Sends the collected tasks and starts the next batch. With 2500 rows and batches of 1000 it
  // runs three times, with 1500, 500 and 0 rows left, and reserves room for 1000, 500 and 0 more.
  auto flush = [&] {
    // Counted before the vectors are moved from, when their size still means something.
    made += tasks.size();
    const size_t left = n - made;
    auto batch = client_value_or_raise(c.submit_batch(std::move(tasks), std::move(keys), group, metadata, waiter));
    append_future_objects(futures, std::move(batch));
    // A moved-from vector is valid but its content is unspecified, so both are cleared before they
    // are filled again.
    tasks.clear();
    keys.clear();
    tasks.reserve(std::min(batch_size, left));
    keys.reserve(std::min(batch_size, left));
    // The tasks sent so far can run meanwhile: executors need the
    // interpreter, which making the rest would otherwise hold throughout.
    if (left > 0) {
      nb::gil_scoped_release unlocked;
    }
  };
  tasks.reserve(std::min(batch_size, n));
  keys.reserve(std::min(batch_size, n));
  // Each key is the group's name, "-" and the task's number, written over
  // the number of the one before.
  std::string key_text = str_cat(group.view(), "-");
  const size_t key_prefix = key_text.size();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t s = client_value_or_raise(c.take_task_number());
    // Cuts back to the prefix before appending; without this the numbers of earlier tasks would
    // pile up in the key.
    key_text.resize(key_prefix);
    key_text += std::to_string(s);
    Key task_key(key_text);
    // A fresh copy for each row: argument_tuple adds the row's own dependencies, which must not
    // leak into the next task.
    std::vector<Key> deps = bound.deps;
    nb::tuple call_args =
        argument_tuple(bound, columns.size(), [&](size_t j) -> nb::handle { return columns[j][i]; }, deps);
    SharedBytes run_spec = run_spec_of(func_pickle, call_args);
    // The first element is the same for the whole map, so the task number tells its tasks apart.
    // No worker restriction is passed.
    tasks.push_back(task_spec(task_key, std::move(run_spec), std::move(deps),
                              Priority{negated_priority(priority), static_cast<int32_t>(s)}, std::nullopt));
    keys.push_back(std::move(task_key));
    if (tasks.size() == batch_size) flush();
  }
  // Sends the remainder. It is skipped when n is a multiple of the batch size, and also for n = 0,
  // which returns an empty list without submitting.
  if (!tasks.empty()) flush();
  return futures;
}

nb::list submit_graph(PyClient& self, nb::handle tasks_obj, nb::handle output_keys_obj, nb::handle trace_obj) {
  const uint64_t trace_id = u64_argument(trace_obj.ptr(), "trace_id");
  // Each tuple becomes its task specification in one pass. The object that
  // named each task is kept beside it for the output keys below; the first
  // priority out of range is raised once every tuple converted.
  std::vector<TaskSpec> tasks;
  std::vector<nb::object> key_objects;
  // The hint only sizes the vectors. An iterable without one, such as a generator, gives 0, and
  // one whose hint raises gives -1 with an error set, which is cleared so that it does not surface
  // in a later call.
  if (Py_ssize_t hint = PyObject_LengthHint(tasks_obj.ptr(), 0); hint > 0) {
    tasks.reserve(static_cast<size_t>(hint));
    key_objects.reserve(static_cast<size_t>(hint));
  } else if (hint < 0) {
    PyErr_Clear();
  }
  std::optional<int64_t> out_of_range;
  // Graphs often give many tasks the same bytes object: laid out once, shared.
  nb::object last_spec;
  SharedBytes last_spec_bytes;
  for_each_item(tasks_obj.ptr(), "tasks", [&](PyObject* item) {
    if (!PyTuple_Check(item)) raise_not_convertible("tasks", item, "PyTuple");
    if (PyTuple_GET_SIZE(item) != 4) {
      raise(PyError::Value, str_cat("expected tuple of length 4, but got tuple of length ", PyTuple_GET_SIZE(item)));
    }
    TaskSpec& t = tasks.emplace_back();
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    t.key = Key(str_item(key, "tasks"));
    key_objects.push_back(nb::borrow(key));
    PyObject* spec = PyTuple_GET_ITEM(item, 1);
    if (spec == last_spec.ptr()) {
      t.run_spec = last_spec_bytes;
    } else if (PyBytes_Check(spec)) {
      t.run_spec = SharedBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(spec)),
                                                        static_cast<size_t>(PyBytes_GET_SIZE(spec))));
      last_spec = nb::borrow(spec);
      last_spec_bytes = t.run_spec;
    } else {
      // Any other iterable of integers from 0 to 255 is read item by item. Such an object is not
      // remembered for reuse, since unlike bytes it may change between two tuples.
      std::vector<uint8_t> bytes;
      for_each_item(spec, "tasks", [&](PyObject* b) {
        long v = PyLong_AsLong(b);
        // -1 without a pending error is a real -1 from the caller and falls through to the
        // negative check.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (v < 0) raise(PyError::Overflow, "can't convert negative int to unsigned");
        if (v > 255) raise(PyError::Overflow, "int too big to convert");
        bytes.push_back(static_cast<uint8_t>(v));
      });
      t.run_spec = SharedBytes(std::span<const uint8_t>(bytes));
    }
    for_each_item(PyTuple_GET_ITEM(item, 2), "tasks",
                  [&](PyObject* d) { t.dependencies.emplace_back(str_item(d, "tasks")); });
    PyObject* p = PyTuple_GET_ITEM(item, 3);
    if (!PyLong_Check(p)) raise_not_convertible("tasks", p, "PyInt");
    long long pv = PyLong_AsLongLong(p);
    if (pv == -1 && PyErr_Occurred()) throw nb::python_error();
    if (pv < std::numeric_limits<int32_t>::min() || pv > std::numeric_limits<int32_t>::max()) {
      // Only the first offender is kept, so the message names the earliest one in the caller's
      // order. The loop goes on, and a tuple that cannot be converted is therefore reported ahead
      // of it.
      if (!out_of_range) out_of_range = pv;
    } else {
      // The given priority goes in as the second element without negation, so here a smaller
      // number means more urgent, unlike submit's `priority`. The first element 0 equals that of a
      // submit with the default priority.
      t.priority = Priority{0, static_cast<int32_t>(pv)};
    }
  });
  // An output key given as the very object that named the task in the same
  // place shares its text: no second copy, and the scheduler's comparisons of
  // the two stop at the shared storage.
  std::vector<Key> outputs;
  if (Py_ssize_t hint = PyObject_LengthHint(output_keys_obj.ptr(), 0); hint > 0) {
    outputs.reserve(static_cast<size_t>(hint));
  } else if (hint < 0) {
    PyErr_Clear();
  }
  for_each_item(output_keys_obj.ptr(), "output_keys", [&](PyObject* k) {
    const size_t i = outputs.size();
    // Compares identity, not text, and only at the same position. Keys that are equal but
    // different objects, or in another order, take the other branch and are still correct, just
    // not shared.
    if (i < key_objects.size() && key_objects[i].ptr() == k) {
      outputs.push_back(tasks[i].key);
    } else {
      outputs.emplace_back(str_item(k, "output_keys"));
    }
  });
  // Raised before dispatch, so a graph with one bad priority submits nothing.
  if (out_of_range) {
    raise(PyError::Overflow, str_cat("task priority ", *out_of_range, " is outside the supported i32 range"));
  }
  key_objects.clear();
  // Without a given trace id each task takes its own: a block of fresh ids
  // from the counter in one step rather than one step per task.
  uint64_t fresh = trace_id != 0 ? 0 : client::new_trace_ids(tasks.size());
  // If the block starts at 40, three tasks get trace ids 40, 41 and 42; with a given trace id of 9
  // all three get 9. The span ids are fresh in both cases.
  for (TaskSpec& t : tasks) t.trace_ctx = TraceContext{trace_id != 0 ? trace_id : fresh++, next_span_id()};
  PythonWaiter waiter;
  auto futures = client_value_or_raise(self.c->dispatch(std::move(tasks), std::move(outputs), waiter));
  nb::list out;
  append_future_objects(out, std::move(futures));
  return out;
}

// Takes records holding functions and arguments where submit_graph takes ready run specifications.
// Both arguments are converted in full before the client is called, so a record or key of the
// wrong type submits nothing. `pending` is passed without being moved and lives here until the
// call returns.
nb::list submit_tasks(PyClient& self, nb::handle tasks_obj, nb::handle output_keys_obj, nb::handle trace_obj) {
  const uint64_t trace_id = u64_argument(trace_obj.ptr(), "trace_id");
  std::vector<Key> outputs;
  for_each_item(output_keys_obj.ptr(), "output_keys",
                [&](PyObject* k) { outputs.emplace_back(str_item(k, "output_keys")); });
  std::vector<task_specs::Pending> pending = records_to_pending(tasks_obj, "tasks");
  PythonWaiter waiter;
  auto futures = client_value_or_raise(self.c->submit_tasks(pending, std::move(outputs), trace_id, waiter));
  nb::list out;
  append_future_objects(out, std::move(futures));
  return out;
}

nb::list submit_expression(PyClient& self, nb::handle expr_obj, nb::handle output_keys_obj) {
  SharedBytes expr;
  if (PyBytes_Check(expr_obj.ptr())) {
    expr = SharedBytes(PyBytes_AS_STRING(expr_obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(expr_obj.ptr())));
  } else if (PyByteArray_Check(expr_obj.ptr())) {
    expr = SharedBytes(PyByteArray_AS_STRING(expr_obj.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(expr_obj.ptr())));
  } else {
    raise_argument("expr", "'" + type_name(expr_obj.ptr()) + "' object is not an instance of `bytes` or `bytearray`");
  }
  std::vector<Key> outputs;
  for_each_item(output_keys_obj.ptr(), "output_keys",
                [&](PyObject* k) { outputs.emplace_back(str_item(k, "output_keys")); });
  // Runs signal handlers between slices: an interrupt ends the wait, and
  // the submission's futures and reply slot go with it.
  PythonWaiter waiter;
  auto futures = client_value_or_raise(self.c->submit_expression(std::move(expr), std::move(outputs), waiter));
  nb::list out;
  append_future_objects(out, std::move(futures));
  return out;
}

// One scattered value: its key, serialized bytes (owning their buffers) and
// size estimate.
ScatterDataSpec scatter_spec(client::Client& c, nb::handle value, std::optional<std::string> key) {
  // Taken even when the key is given, so numbers in generated keys may skip.
  const uint64_t s = c.take_scatter_number();
  Key k(key ? *key : c.scatter_key(s));
  // Measured on the Python object itself, so it can differ from the number of bytes that are sent.
  const int64_t nbytes = execution::get_sizeof(value);
  auto serialized = execution::serialize_python_value(PyValue::adopt(nb::borrow(value).release().ptr()));
  SerializedValue v = serialized.ok() ? std::move(serialized).value() : SerializedValue{};
  // The serialized form may still point into the Python object's memory; taking the buffers over
  // here lets the spec outlive that object and the interpreter lock.
  v.materialize_buffers();
  return ScatterDataSpec{std::move(k), std::move(v), nbytes};
}

nb::object scatter(PyClient& self, nb::handle data, nb::handle workers_obj, nb::handle broadcast, nb::handle direct,
                   nb::handle timeout, nb::handle asynchronous, nb::kwargs kwargs) {
  client::Client& c = *self.c;
  if (!PyBool_Check(broadcast.ptr())) raise_not_convertible("broadcast", broadcast.ptr(), "PyBool");
  for (auto [name, obj] : {std::pair{"direct", direct}, std::pair{"asynchronous", asynchronous}}) {
    if (!obj.is_none() && !PyBool_Check(obj.ptr())) raise_not_convertible(name, obj.ptr(), "PyBool");
  }
  // Unsupported options are collected so that one message names them all: broadcast=True with
  // timeout=5 reports "broadcast, timeout". The last three are refused whenever they are not None,
  // so direct=False is an error too, while broadcast=False is the default and passes.
  std::vector<std::string> refused;
  if (broadcast.ptr() == Py_True) refused.push_back("broadcast");
  if (!direct.is_none()) refused.push_back("direct");
  if (!timeout.is_none()) refused.push_back("timeout");
  if (!asynchronous.is_none()) refused.push_back("asynchronous");
  if (!refused.empty()) {
    std::string names;
    for (size_t i = 0; i < refused.size(); ++i) names += (i ? ", " : "") + refused[i];
    raise(PyError::NotImplemented, str_cat("Client.scatter does not support ", names, " yet"));
  }
  for (auto [name, value] : kwargs) {
    std::string n(str_item(name.ptr(), "kwargs"));
    // `hash` is the one extra keyword accepted. It must be a bool, and its value has no effect on
    // the keys made here.
    if (n != "hash") raise(PyError::Type, str_cat("scatter() got an unexpected keyword argument '", n, "'"));
    if (!PyBool_Check(value.ptr())) raise_not_convertible("hash", value.ptr(), "PyBool");
  }
  std::optional<std::vector<SharedString>> workers = workers_argument(workers_obj);
  PythonWaiter waiter;
  std::vector<ScatterDataSpec> specs;
  // An exact type check: a subclass of list or dict, and likewise a tuple, is scattered as one
  // single value. An exact list gives a list of futures in the same order.
  if (Py_TYPE(data.ptr()) == &PyList_Type) {
    for (nb::handle v : nb::borrow<nb::list>(data)) specs.push_back(scatter_spec(c, v, std::nullopt));
    nb::list out;
    append_future_objects(out, client_value_or_raise(c.scatter(std::move(specs), std::move(workers), waiter)));
    return out;
  }
  if (Py_TYPE(data.ptr()) == &PyDict_Type) {
    auto dict = nb::borrow<nb::dict>(data);
    std::vector<std::string> texts;
    // The keys are turned into text, so 1 and "1" come out the same. All the texts are checked
    // together before any value is serialized or sent.
    for (auto [k, v] : dict) texts.push_back(nb::cast<std::string>(nb::str(k)));
    client_value_or_raise(c.check_scatter_keys(texts, waiter));
    std::vector<nb::object> key_objects;
    size_t i = 0;
    for (auto [k, v] : dict) {
      key_objects.push_back(nb::borrow(k));
      specs.push_back(scatter_spec(c, v, texts[i++]));
    }
    auto futures = client_value_or_raise(c.scatter(std::move(specs), std::move(workers), waiter));
    nb::dict out;
    // Pairs futures with keys by position, so it relies on scatter answering in the order of
    // `specs`. The result carries the caller's own key objects, not their texts.
    for (size_t j = 0; j < futures.size(); ++j) out[key_objects[j]] = future_object(std::move(futures[j]));
    return out;
  }
  specs.push_back(scatter_spec(c, data, std::nullopt));
  auto futures = client_value_or_raise(c.scatter(std::move(specs), std::move(workers), waiter));
  return future_object(std::move(futures.front()));
}

// ---- Waiting --------------------------------------------------------------------------

// Fills the list gather returns: plain values as they come, the rest once
// every value is here (a failure to load one is raised in its place).
class GatherInto final : public client::GatherSink {
 public:
  // PyList_New leaves its n places null, and `take` uses that null to tell which values are still
  // to be loaded.
  explicit GatherInto(size_t n) : values_(nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(n)))) {
    if (!values_.is_valid()) throw nb::python_error();
  }
  // `found` must hold the values from index 0 onward and only grow between calls. `read_` resumes
  // where the last call stopped, so each value is tried once here however often this runs. A value
  // with no plain form leaves its place null for `take`.
  void arrived(std::span<const client::ValueRef> found) override {
    for (; read_ < found.size(); ++read_) {
      if (nb::object plain = plain_value_object(*found[read_]); plain.is_valid()) {
        // PyList_SET_ITEM takes over the reference and does not drop an earlier item, so it may be
        // used only on a place that is still null.
        PyList_SET_ITEM(values_.ptr(), static_cast<Py_ssize_t>(read_), plain.release().ptr());
      }
    }
  }
  bool take(size_t index, const client::ValueRef& value) override {
    // Already filled by `arrived`, so nothing is loaded a second time.
    if (PyList_GET_ITEM(values_.ptr(), static_cast<Py_ssize_t>(index)) != nullptr) return true;
    try {
      PyList_SET_ITEM(values_.ptr(), static_cast<Py_ssize_t>(index), value_object(value).release().ptr());
      return true;
    } catch (nb::python_error& e) {
      // Makes the exception Python's pending error again and reports it as false, so that it does
      // not travel through the client's code as a C++ exception.
      e.restore();
      return false;
    }
  }
  // Sized once and filled in place (a list dropped half filled skips its
  // empty places).
  nb::list values_;

 private:
  size_t read_ = 0;
};

// The client does the waiting and hands values to `into`, which fills the list by index, so the
// result follows the order of the futures and not the order of arrival. Asking for no futures
// gives an empty list if the client accepts it.
nb::list gather(PyClient& self, nb::handle futures_obj, nb::handle timeout_obj) {
  // Keep the Python objects alive for the call.
  nb::object keep = nb::borrow(futures_obj);
  std::vector<const client::Future*> futures = futures_argument(futures_obj);
  const std::optional<double> timeout = timeout_argument(timeout_obj);
  GatherInto into(futures.size());
  PythonWaiter waiter;
  client_value_or_raise(self.c->gather(futures, timeout, waiter, into));
  return into.values_;
}

// ---- Cluster ----------------------------------------------------------------------------

void restart(PyClient& self, nb::handle timeout_obj) {
  // The optional that timeout_argument returns is dereferenced on the next line, so None has to be
  // refused first.
  if (timeout_obj.is_none()) raise_not_convertible("timeout", timeout_obj.ptr(), "PyFloat");
  const auto timeout = client_value_or_raise(client::Timeout::from_seconds(*timeout_argument(timeout_obj)));
  // The wait does not run signal handlers: an interrupt takes effect once
  // the restart returns.
  PythonWaiter waiter(false);
  client_value_or_raise(self.c->restart(timeout, waiter));
}

void close_worker(PyClient& self, std::string worker, std::string reason) {
  client_value_or_raise(self.c->close_worker(std::move(worker), std::move(reason)));
}

nb::list str_list(const auto& items) {
  nb::list out;
  // Built from pointer and length, so a text with a zero byte inside is kept whole.
  for (const auto& i : items) out.append(nb::str(i.view().data(), i.view().size()));
  return out;
}

nb::str str_of(const SharedString& s) { return nb::str(s.view().data(), s.view().size()); }

// The scheduler's task and worker records as tuples in the order of the
// state dictionaries' keys (the package's Python half names them).
nb::tuple scheduler_state(PyClient& self, nb::handle keys_obj, nb::handle workers_obj) {
  std::vector<Key> keys;
  // None and an empty iterable both send an empty key list.
  if (!keys_obj.is_none()) {
    for_each_item(keys_obj.ptr(), "keys", [&](PyObject* k) { keys.emplace_back(str_item(k, "keys")); });
  }
  bool include_workers = false;
  if (!workers_obj.is_none()) {
    if (!PyBool_Check(workers_obj.ptr())) raise_not_convertible("workers", workers_obj.ptr(), "PyBool");
    include_workers = workers_obj.ptr() == Py_True;
  }
  // The wait does not run signal handlers; it ends with the connection or
  // after the query's deadline.
  PythonWaiter waiter(false);
  SchedulerStateInfo state = client_value_or_raise(self.c->scheduler_state(std::move(keys), include_workers, waiter));
  nb::list tasks;
  for (const TaskStateInfo& t : state.tasks) {
    // The fields are matched by position on the Python side, so inserting or reordering one here
    // needs the same change there. A task that is not being processed has None in the eighth
    // place.
    tasks.append(nb::make_tuple(str_of(t.key), t.state, str_list(t.who_wants), str_list(t.who_has),
                                str_list(t.waiters), str_list(t.dependencies), str_list(t.dependents),
                                t.processing_on ? nb::object(str_of(*t.processing_on)) : nb::none(), t.nbytes));
  }
  nb::list workers;
  for (const WorkerStateInfo& w : state.workers) {
    workers.append(nb::make_tuple(str_of(w.address), str_list(w.processing), str_list(w.has_what), w.nthreads,
                                  w.cpu_percent, w.memory_total, w.memory_used, w.data_count, w.spilled_count,
                                  w.spilled_bytes, w.executing_count, w.last_seen_secs));
  }
  return nb::make_tuple(tasks, workers);
}

std::string dump_state(PyClient& self) {
  // As in scheduler_state, signal handlers do not run during this wait.
  PythonWaiter waiter(false);
  return client_value_or_raise(self.c->dump_state(waiter));
}

// The cluster's totals for the notebook card (workers, threads, memory), or
// None when the scheduler does not answer within one second.
nb::object cluster_totals(PyClient& self) {
  PythonWaiter waiter(false);
  auto totals = self.c->cluster_totals(waiter);
  if (!totals) return nb::none();
  return nb::make_tuple(totals->n_workers, totals->total_threads, totals->total_memory);
}

// ---- Collections ----------------------------------------------------------------------------

// A `sync` or `optimize_graph` argument: a bool (TypeError naming it).
nb::object bool_argument(nb::handle obj, const char* name) {
  if (!PyBool_Check(obj.ptr())) raise_not_convertible(name, obj.ptr(), "PyBool");
  return nb::borrow(obj);
}

// Calls `lorvik.vovo.<name>(*args, **kwargs)`: the collection layer decides
// what the call does; the client only hands itself over.
nb::object call_vovo(const char* name, nb::handle args, nb::handle kwargs) {
  // Looked up on each call and not kept, so the attribute the module holds at that moment is the
  // one called.
  nb::object fn = nb::module_::import_("lorvik.vovo").attr(name);
  nb::object out = nb::steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

nb::object compute(nb::pointer_and_handle<PyClient> self, nb::handle collections, nb::handle sync, nb::handle optimize_graph,
                   nb::kwargs kwargs) {
  nb::dict kw;
  kw["sync"] = bool_argument(sync, "sync");
  kw["optimize_graph"] = bool_argument(optimize_graph, "optimize_graph");
  for (auto [k, v] : kwargs) kw[k] = v;
  // `self.h` is the Python object behind the C++ client. The collection layer gets that object, so
  // it can call the client's Python methods, including those the package attaches.
  return call_vovo("client_compute", nb::make_tuple(self.h, collections), kw);
}

nb::object persist(nb::pointer_and_handle<PyClient> self, nb::handle collections, nb::handle optimize_graph, nb::kwargs kwargs) {
  nb::dict kw;
  kw["optimize_graph"] = bool_argument(optimize_graph, "optimize_graph");
  for (auto [k, v] : kwargs) kw[k] = v;
  return call_vovo("persist", nb::make_tuple(self.h, collections), kw);
}

nb::object get(nb::pointer_and_handle<PyClient> self, nb::handle dsk, nb::handle keys, nb::kwargs kwargs) {
  // Only `sync` goes on, and only as a bool: anything else means true.
  PyObject* sync = PyDict_GetItemString(kwargs.ptr(), "sync");
  nb::dict kw;
  // Absent, None and 0 all give true, because they are not bools; sync=False is the only way to
  // get false. The other keywords are dropped without an error.
  kw["sync"] = nb::bool_(sync == nullptr || !PyBool_Check(sync) || sync == Py_True);
  return call_vovo("get", nb::make_tuple(self.h, dsk, keys), kw);
}

// ---- Lifecycle ----------------------------------------------------------------------------

void init_client(PyClient* self, nb::handle scheduler, nb::handle tls_ca_file, nb::handle tls_cert,
                 nb::handle tls_key, nb::handle connect_timeout, nb::handle dashboard_address,
                 nb::handle tls_server_name_override) {
  comm::TransportTlsOptions tls;
  tls.tls_ca_file = optional_str(tls_ca_file, "tls_ca_file");
  tls.tls_cert = optional_str(tls_cert, "tls_cert");
  tls.tls_key = optional_str(tls_key, "tls_key");
  auto dashboard = optional_str(dashboard_address, "dashboard_address");
  tls.tls_server_name_override = optional_str(tls_server_name_override, "tls_server_name_override");
  if (connect_timeout.is_none()) raise_not_convertible("connect_timeout", connect_timeout.ptr(), "PyFloat");
  const double timeout = float_item(connect_timeout.ptr(), "connect_timeout");
  client::ConnectOptions options;
  // Drawn before the arguments are fully checked, so a construction that fails later has still
  // used up its number, and client numbers may have gaps.
  options.number = client::Client::take_number();
  std::shared_ptr<DashboardAddress> scheduler_dashboard;
  // A Scheduler object brings its own transport and address, so TLS settings have nothing to apply
  // to and are refused instead of ignored. A string address goes the other way, with its transport
  // chosen from the text and the TLS options.
  if (auto endpoint = scheduler_endpoint(scheduler)) {
    if (tls.tls_ca_file || tls.tls_cert || tls.tls_key || tls.tls_server_name_override) {
      raise(PyError::Value, "tls_* args are only valid with a tls:// string address");
    }
    options.transport = endpoint->transport;
    options.address = endpoint->address;
    if (!dashboard) scheduler_dashboard = endpoint->dashboard;
  } else if (PyUnicode_Check(scheduler.ptr())) {
    options.address = std::string(str_item(scheduler.ptr(), "scheduler"));
    options.transport = transport_or_raise(options.address, tls);
  } else {
    raise(PyError::Type, "scheduler must be a Scheduler object or a string address");
  }
  // NaN is tested by name because both comparisons are false for it. The upper bound keeps the
  // conversion below in range: 1e9 seconds are 1e18 nanoseconds, and a signed 64-bit count holds
  // about 9.2e18.
  if (std::isnan(timeout) || timeout < 0 || timeout > 1e9) {
    raise(PyError::Value, str_cat("connect_timeout must be a non-negative number of seconds, got ", f64_display(timeout)));
  }
  options.connect_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));
  PythonWaiter waiter;
  auto connected = client::Client::connect(std::move(options), waiter);
  if (!connected.ok()) raise_client_error(connected.error());
  // nanobind hands `__init__` raw storage, so the object is built in place. This comes last, after
  // everything that can raise, and a failed construction leaves no half-built client behind.
  new (self) PyClient{std::move(connected).value(), std::move(dashboard), std::move(scheduler_dashboard)};
}

void close_client(PyClient& self) {
  PythonWaiter waiter;
  self.c->close(waiter);
}

std::optional<std::string> dashboard_url(PyClient& self) {
  // A given address is returned at once, and so is None when there is no in-process scheduler to
  // ask. Otherwise the property may block until that scheduler's dashboard address is known.
  if (self.dashboard_address || !self.scheduler_dashboard) return self.dashboard_address;
  return wait_for_dashboard(self.scheduler_dashboard);
}

}  // namespace

void register_client(nb::module_& m) {
  register_future(m);
  // The notebook card and get_scheduler_state are attached by the package's
  // Python half, over `_cluster_totals` and `_scheduler_state`.
  auto cls = nb::class_<PyClient>(
      m, "Client",
      "Unified client for submitting tasks to a scheduler.\nWorks with both in-process (local cluster) and TCP "
      "schedulers.");
  cls.def("__init__", &init_client, nb::arg("scheduler"), nb::arg("tls_ca_file") = nb::none(),
          nb::arg("tls_cert") = nb::none(), nb::arg("tls_key") = nb::none(), nb::arg("connect_timeout") = 5.0,
          nb::arg("dashboard_address") = nb::none(), nb::arg("tls_server_name_override") = nb::none())
      .def("submit", &submit)
      .def("map", &map)
      .def("gather", &gather, nb::arg("futures"), nb::arg("timeout") = nb::none())
      .def("submit_graph", &submit_graph, nb::arg("tasks"), nb::arg("output_keys"), nb::arg("trace_id") = 0,
           "Submit a vovo-style graph with specific keys.\n\nArgs:\n    tasks: List of (key, run_spec_bytes, "
           "dependencies, priority) tuples\n    output_keys: Keys to return futures for\n    trace_id: Optional trace "
           "id to stamp on every TaskSpec in this\n        batch so scheduler/worker spans for these tasks join the\n "
           "       same trace as the client.* spans the caller is recording.\n        Pass 0 (or omit) to assign each "
           "task its own trace id.\n\nReturns:\n    List of Futures for the output_keys")
      .def("submit_tasks", &submit_tasks, nb::arg("tasks"), nb::arg("output_keys"), nb::arg("trace_id") = 0,
           "Submit task records (key, func, args, kwargs, deps) with the keys to return futures for.\n\n"
           "Each record is serialised the way submit and map serialise a call: the function is pickled once\n"
           "per distinct (func, kwargs) pair, because a layer's function recurs across its tasks; kwargs are\n"
           "bound with functools.partial; TaskRef or Future references in args become worker placeholders;\n"
           "the run specification is the 4-byte function length, the function pickle, then the arguments\n"
           "pickle; deps are the dependency key texts. Priorities come from the static ordering.\n\n"
           "Returns:\n    List of Futures for the output_keys")
      .def("submit_expression", &submit_expression, nb::arg("expr"), nb::arg("output_keys"),
           "Submit a pickled collection expression for the scheduler to expand.\n\n"
           "The scheduler unpickles the expression, lowers it to tasks itself and checks its output keys\n"
           "against a fingerprint of `output_keys`, so the task graph never crosses the wire. The call\n"
           "blocks until the scheduler has ingested the graph: that is backpressure (the client cannot\n"
           "outrun the expansion), and the keys exist before any later gather asks for them.\n"
           "NotImplementedError means the scheduler could not expand it: submit the graph instead.\n\n"
           "Returns:\n    List of Futures for the output_keys")
      .def("scatter", &scatter, nb::arg("data"), nb::arg("workers") = nb::none(), nb::arg("broadcast") = false,
           nb::arg("direct") = nb::none(), nb::arg("timeout") = nb::none(), nb::arg("asynchronous") = nb::none(),
           nb::arg("kwargs"))
      .def("compute", &compute, nb::arg("collections").none(), nb::arg("sync").none() = false,
           nb::arg("optimize_graph").none() = true,
           nb::arg("kwargs"),
           "Compute vovo collections on the scheduler.\n\nSubmits a finalization task and returns Future(s), matching\n"
           "the usual client compute call for the common collection path.")
      .def("persist", &persist, nb::arg("collections").none(), nb::arg("optimize_graph").none() = true,
           nb::arg("kwargs"),
           "Persist vovo collections on the scheduler.\n\nSubmits tasks for the collections and returns new "
           "collections backed by futures.\nThis method allows using the client with vovo.persist(scheduler=client).")
      .def("get", &get, nb::arg("dsk").none(), nb::arg("keys").none(), nb::arg("kwargs"),
           "Compute a vovo graph (vovo scheduler interface).\n\nThis method allows using the client with "
           "vovo.config.set(scheduler=client).")
      .def("restart", &restart, nb::arg("timeout") = 30.0)
      .def("close_worker", &close_worker, nb::arg("worker"), nb::arg("reason"), "Request scheduler to close a worker")
      .def("_scheduler_state", &scheduler_state, nb::arg("keys") = nb::none(), nb::arg("workers") = nb::none())
      .def("dump_state", &dump_state, "Dump scheduler state (for debugging)")
      .def("close", &close_client)
      .def_prop_ro("scheduler_address", [](PyClient& self) { return self.c->address(); })
      .def_prop_ro("dashboard_address", &dashboard_url)
      .def_prop_ro("asynchronous", [](PyClient&) { return false; })
      .def("__repr__",
           [](PyClient& self) {
             return str_cat("<lorvik.Client: scheduler=", debug_str(self.c->address()),
                            " id=", debug_str(self.c->id().view()), ">");
           })
      .def("_cluster_totals", &cluster_totals)
      .def(
          "_delivery_stamps",
          [](PyClient& self) {
            // The four values are loaded one after another, so a delivery arriving in between may
            // show in some and not in others. Read them when deliveries are quiet to get a
            // matching set.
            const auto& s = self.c->records().stamps;
            nb::dict d;
            d["first_ns"] = s.first_ns.load();
            d["last_ns"] = s.last_ns.load();
            d["batches"] = s.batches.load();
            d["outcomes"] = s.outcomes.load();
            return d;
          },
          "When deliveries first and last came (wall-clock ns), and how many batches and outcomes came; for "
          "benchmarks.");
  // Leaving a `with` block runs the same close_client as an explicit close().
  def_context_manager(cls, [](PyClient& self) { close_client(self); });

  m.def("funcname", [](nb::handle f) { return funcname(f); }, nb::arg("func"),
        "Get the name of a Python function (similar to vovo.utils.funcname)");
  m.def("_gather_futures_scanned", &client::gather_futures_scanned,
        "Total number of futures inspected by `gather`'s wait loop since process\nstart. A test can sample this "
        "before and after a wide gather and assert the\ndelta is ~O(N), not O(N^2). Monotonic; never reset. Exposed "
        "to Python as\n`lorvik._gather_futures_scanned`.");
}

}  // namespace lorvik::python
