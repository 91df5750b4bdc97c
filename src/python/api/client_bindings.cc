// The Python Client and Future classes over the client's C++ half: every
// call queues its messages and returns, except the waits, which sleep with
// the interpreter lock released in slices of at most 100 ms and run Python's
// signal handlers between slices.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/client_core.h"
#include "core/pickle/opcodes.h"
#include "core/tracing/span.h"
#include "core/types/array_meta.h"
#include "core/util/debug_text.h"
#include "core/util/float_text.h"
#include "core/util/text.h"
#include "python/convert/args.h"
#include "python/api/client_card.h"
#include "python/api/bindings.h"
#include "python/worker/execution.h"
#include "python/api/hosts.h"
#include "python/runtime/owner.h"
#include "python/convert/plain_pickle.h"
#include "python/convert/py_value.h"
#include "python/convert/serialization.h"
#include "python/convert/wire_bytes.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

using client::FutureSlot;
using client::SharedRecords;
using Clock = std::chrono::steady_clock;
template <class T>
using ReplySlotPtr = std::shared_ptr<client::ReplySlot<T>>;

constexpr auto kSlice = std::chrono::milliseconds(100);

std::atomic<uint64_t> g_client_counter{0};
std::atomic<uint64_t> g_trace_ids{1};
std::atomic<uint64_t> g_gather_scanned{0};

template <class T, class E>
T ok_or_raise(Result<T, E> r) {
  if (!r.ok()) raise(PyError::Runtime, std::string(r.error().what()));
  return std::move(r).value();
}

uint64_t new_trace_id() { return g_trace_ids.fetch_add(1); }

[[noreturn]] void raise_cancelled(std::string_view text) {
  PyErr_SetString(cancelled_error(), std::string(text).c_str());
  throw nb::python_error();
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

// A `timeout` argument: None, or seconds as a float.
std::optional<double> timeout_seconds(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_not_convertible("timeout", obj.ptr(), "PyFloat");
    }
    throw nb::python_error();
  }
  return v;
}

std::optional<Clock::duration> to_duration(std::optional<double> secs) {
  if (!secs) return std::nullopt;
  if (std::isnan(*secs) || *secs > 1e12) {
    raise(PyError::Value, "cannot convert float seconds to Duration: value is either too big or NaN");
  }
  if (*secs < 0) raise(PyError::Value, "cannot convert float seconds to Duration: value is negative");
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*secs));
}

// The slice to sleep next: 100 ms, or what is left of the deadline.
std::chrono::nanoseconds next_slice(Clock::time_point start, std::optional<Clock::duration> limit) {
  std::chrono::nanoseconds slice = kSlice;
  if (limit) {
    auto left = *limit - (Clock::now() - start);
    if (left < slice) slice = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  return slice;
}

bool deadline_passed(Clock::time_point start, std::optional<Clock::duration> limit) {
  return limit && Clock::now() - start >= *limit;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Keeps a delivered value alive for the Python objects that lie over its bytes.
class OutcomeOwner final : public BufferOwner {
 public:
  explicit OutcomeOwner(std::shared_ptr<const SerializedValue> value) : value_(std::move(value)) {}

 private:
  std::shared_ptr<const SerializedValue> value_;
};

// A delivered value as the Python object it stands for. The value's own
// buffers, and buffers it borrows from immutable storage, are lent to Python
// as they are: a 100 MB array comes back without a copy. Bytes still borrowed
// from a Python object (a value that never left this process) may be written
// by their producer, so those are copied once, as a received payload is,
// unless the array lies in bytes nothing can write (a task that returned an
// array argument it got without a copy).
// A small plain result (a number, a short text) is a lone pickle: read here
// rather than by an unpickler made and dropped per value. An array header
// never starts as a pickle does. Invalid for any other value.
nb::object decode_plain(const SerializedValue& v) {
  if (v.buffers.empty() && v.zero_copy_buffers.empty() && !v.header.empty() && v.header[0] == pickle_ops::PROTO) {
    return plain_unpickle(v.header);
  }
  return {};
}

nb::object decode_value(const std::shared_ptr<const SerializedValue>& value) {
  const SerializedValue& v = *value;
  if (nb::object plain = decode_plain(v); plain.is_valid()) return plain;
  const bool from_python = std::any_of(v.zero_copy_buffers.begin(), v.zero_copy_buffers.end(), [](const auto& b) {
    return dynamic_cast<const PyObjectOwner*>(b.owner.get()) != nullptr;
  });
  const BufferOwnerRef keep = std::make_shared<OutcomeOwner>(value);
  if (from_python) {
    if (std::optional<ArrayMeta> array = ArrayMeta::view_serialized(v, keep)) {
      const HeldView& view = std::get<HeldView>(array->data);
      const uint64_t count = array->byte_count().value_or(0);
      const ZeroCopyBuffer& lent = v.zero_copy_buffers.front();
      const auto* producer = dynamic_cast<const PyObjectOwner*>(lent.owner.get());
      if (producer != nullptr && lies_in_immutable_bytes(producer->object(), {view.address, count})) {
        return execution::array_over(*array, WireStorage(ZeroCopyBuffer{lent.owner, view.address, count}));
      }
      return execution::array_over(*array, WireStorage(serialization::kept_copy({view.address, count})));
    }
  } else {
    BufferOwnerRef owner = v.zero_copy_buffers.empty() ? keep : v.zero_copy_buffers.front().owner;
    if (std::optional<ArrayMeta> array = ArrayMeta::view_serialized(v, owner)) {
      const HeldView& view = std::get<HeldView>(array->data);
      const uint64_t count = array->byte_count().value_or(0);
      return execution::array_over(*array, WireStorage(ZeroCopyBuffer{std::move(owner), view.address, count}));
    }
  }
  std::vector<ZeroCopyBuffer> lent = v.zero_copy_buffers;
  if (lent.empty()) {
    lent.reserve(v.buffers.size());
    for (const Bytes& b : v.buffers) lent.push_back(ZeroCopyBuffer{keep, b.data(), b.size()});
  }
  return serialization::loads_value(v.header, {}, std::move(lent));
}

[[noreturn]] void raise_remote(const Bytes& exception) {
  nb::object exc = serialization::loads_exception(exception);
  serialization::raise_exception_object(exc);
}

struct ClientHandles {
  std::shared_ptr<SharedRecords> records;
  std::shared_ptr<client::ClientBackend> backend;
  SharedString client_id;
};

struct PyFuture {
  Key key;
  std::shared_ptr<FutureSlot> slot;
  // One record per client, shared by its futures: a future made or dropped
  // moves one count, not one per handle (the client id's count is also
  // moved by the threads that free sent messages).
  std::shared_ptr<const ClientHandles> h;
  uint64_t epoch = 0;

  // `counted`: the records already count this future (`register_futures`).
  PyFuture(Key k, std::shared_ptr<FutureSlot> s, std::shared_ptr<const ClientHandles> handles, bool counted = false)
      : PyFuture(std::move(k), std::move(s), handles, handles->records->restart_epoch.load(), counted) {}
  // `restart_epoch`: the epoch its submission was made in.
  PyFuture(Key k, std::shared_ptr<FutureSlot> s, std::shared_ptr<const ClientHandles> handles, uint64_t restart_epoch,
           bool counted)
      : key(std::move(k)), slot(std::move(s)), h(std::move(handles)), epoch(restart_epoch) {
    if (!counted) h->records->future_made(key);
  }
  PyFuture(const PyFuture&) = delete;
  ~PyFuture() {
    // Counted out by the connection thread: a map's futures mostly go
    // together, after the gather the caller waits on.
    h->records->future_gone_later(key);
    // The key's last use: moved, not copied.
    h->backend->release(std::move(key), h->client_id);
  }

  void send_release() {
    h->backend->release(key, h->client_id);
  }
  void desire() {
    (void)h->backend->send(Message::ToScheduler{SchedulerMessage(scheduler_message::ClientDesires{{key}, h->client_id})});
  }
  bool done() { return slot->is_done(); }

  nb::object wait_for_result(nb::handle timeout_obj) {
    const auto start = Clock::now();
    const auto secs = timeout_seconds(timeout_obj);
    const auto limit = to_duration(secs);
    auto& r = *h->records;
    std::optional<client::KeyWatch> watch;
    for (;;) {
      if (deadline_passed(start, limit)) {
        raise(PyError::Timeout, str_cat("Future result not ready after ", f64_display(*secs), "s (task: ", key.view(),
                                        ")\nUse client.dump_state() to inspect scheduler state"));
      }
      check_signals();
      if (r.restart_epoch.load() != epoch) {
        raise_cancelled(str_cat("Future ", key.view(), " was cancelled by client.restart()"));
      }
      const uint64_t generation = r.batch.current();
      std::optional<client::TaskOutcome> outcome;
      {
        std::lock_guard lock(r.results_mu);
        if (auto it = r.results.find(key); it != r.results.end()) outcome = it->second;
      }
      if (outcome) {
        if (outcome->is_error()) raise_remote(std::get<Bytes>(outcome->value));
        return decode_value(std::get<0>(outcome->value));
      }
      if (!r.connected.load()) {
        auto reason = r.reason();
        raise(PyError::Connection, str_cat("Connection to scheduler closed before ", key.view(), " was delivered",
                                           reason ? str_cat(" (", *reason, ")") : std::string(), "."));
      }
      if (!watch && slot->is_done()) {
        // Done without an outcome (only the in-memory notice came, or a
        // gather took it): pace on deliveries of this key instead, watched
        // before the next look.
        watch.emplace(r.batch);
        watch->set(key);
        continue;
      }
      const auto slice = next_slice(start, limit);
      nb::gil_scoped_release unlocked;
      if (!watch) {
        slot->wait_done_for(slice);
      } else {
        r.batch.wait_past(generation, slice);
      }
    }
  }

  std::string status() { return done() ? "finished" : "pending"; }
};

// A Python future with the record built inside the object: one allocation,
// and none of the look-up for an existing object of the same address that
// casting a separately allocated record does. A map makes one per task.
template <class... Args>
nb::object new_future(Args&&... args) {
  static const nb::handle type = nb::type<PyFuture>();
  nb::object obj = nb::inst_alloc(type);
  new (nb::inst_ptr<PyFuture>(obj)) PyFuture(std::forward<Args>(args)...);
  // Only now is the record there to be destroyed with the object: a
  // constructor that throws leaves an object that destroys nothing.
  nb::inst_mark_ready(obj);
  return obj;
}

struct PyClient {
  std::shared_ptr<SharedRecords> records;
  std::shared_ptr<client::Connection> connection;
  ClientHandles h;
  std::shared_ptr<const ClientHandles> future_handles;
  std::string client_number;
  uint64_t task_seq = 0;
  uint64_t map_seq = 0;
  uint64_t next_request = 1;
  std::string scheduler_address;
  std::optional<std::string> dashboard_address;
  std::shared_ptr<DashboardAddress> scheduler_dashboard;
  bool closed = false;

  ~PyClient() {
    if (connection) connection->detach();
  }

  // What returned gathers left for the connection thread to drop goes
  // before keys are counted in again; any still waiting is dropped here
  // without the interpreter, not under the lock counting in takes with it.
  void settle_collected() {
    if (!records->collected_waiting.load(std::memory_order_acquire)) return;
    nb::gil_scoped_release unlocked;
    records->settle_collected();
  }

  void send_or_raise(Message msg) {
    if (auto failed = h.backend->send(std::move(msg))) raise(PyError::Runtime, *failed);
  }

  nb::object make_future(const Key& key, std::shared_ptr<FutureSlot> slot) {
    return new_future(key, std::move(slot), future_handles);
  }

  // Futures for `keys`, registered and counted in one go, appended to `out`.
  // Should making one fail, the keys left without a future are uncounted.
  void append_futures(nb::list& out, const std::vector<Key>& keys) {
    make_futures(out, keys, records->register_futures(keys), records->restart_epoch.load(), false);
  }

  // Futures for `keys` over the slots `register_futures` made and counted
  // for them, appended to `out`. Should making one fail, the keys left
  // without a future are uncounted and, when the scheduler already has them
  // (`sent`), released there as a dropped future would release its key.
  // `epoch`: the restart epoch the keys were submitted in.
  void make_futures(nb::list& out, const std::vector<Key>& keys, std::vector<std::shared_ptr<FutureSlot>> slots,
                    uint64_t epoch, bool sent) {
    size_t made = 0;
    try {
      for (; made < keys.size(); ++made) {
        out.append(new_future(keys[made], std::move(slots[made]), future_handles, epoch, true));
      }
    } catch (...) {
      std::vector<Key> left(keys.begin() + static_cast<std::ptrdiff_t>(made), keys.end());
      for (const Key& key : left) records->future_gone(key);
      if (sent && !left.empty()) {
        (void)h.backend->send(
            Message::ToScheduler{SchedulerMessage(scheduler_message::ClientReleasesKeys{std::move(left), h.client_id})});
      }
      throw;
    }
  }
};

// ---- Building tasks ----------------------------------------------------------

std::string funcname(nb::handle func) {
  auto name_of = [](nb::handle obj) -> std::optional<std::string> {
    PyObject* name = PyObject_GetAttrString(obj.ptr(), "__name__");
    if (name == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    nb::object owned = nb::steal(name);
    if (!PyUnicode_Check(name)) return std::nullopt;
    const char* utf8 = PyUnicode_AsUTF8(name);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::string text(utf8);
    return text == "<lambda>" ? std::string("lambda") : text;
  };
  PyObject* inner = PyObject_GetAttrString(func.ptr(), "func");
  if (inner != nullptr) {
    nb::object owned = nb::steal(inner);
    if (auto name = name_of(owned)) return *name;
  } else {
    PyErr_Clear();
  }
  if (auto name = name_of(func)) return *name;
  PyObject* text = PyObject_Str(func.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return "func";
  }
  nb::object owned = nb::steal(text);
  const char* utf8 = PyUnicode_AsUTF8(text);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "func";
  }
  return utf8;
}

// Replaces futures inside exact lists, tuples and dict values by placeholders
// naming their keys, appending each key to `deps`.
nb::object extract_futures(nb::handle obj, std::vector<Key>& deps) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  // The usual arguments of a map, settled before the look-up of the future
  // type that every other object takes.
  if (type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyBytes_Type ||
      type == &PyBool_Type || obj.is_none()) {
    return nb::borrow(obj);
  }
  if (nb::isinstance<PyFuture>(obj)) {
    auto& f = nb::cast<PyFuture&>(obj);
    deps.push_back(f.key);
    nb::object ns = nb::module_::import_("types").attr("SimpleNamespace")();
    nb::setattr(ns, "__lorvik_future_key__", nb::str(f.key.view().data(), f.key.view().size()));
    return ns;
  }
  if (type == &PyList_Type) {
    nb::list out;
    for (nb::handle item : nb::borrow<nb::list>(obj)) out.append(extract_futures(item, deps));
    return out;
  }
  if (type == &PyTuple_Type) {
    nb::list out;
    for (nb::handle item : nb::borrow<nb::tuple>(obj)) out.append(extract_futures(item, deps));
    return nb::tuple(out);
  }
  if (type == &PyDict_Type) {
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(obj)) out[k] = extract_futures(v, deps);
    return out;
  }
  return nb::borrow(obj);
}

int64_t priority_argument(nb::handle obj) {
  if (!PyLong_Check(obj.ptr())) raise_not_convertible("priority", obj.ptr(), "PyInt");
  long long v = PyLong_AsLongLong(obj.ptr());
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// A larger `priority` runs earlier. The most negative priority saturates to
// the largest first element instead of wrapping into the most urgent one.
int64_t negated_priority(int64_t p) {
  return p == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -p;
}

int32_t priority_order_i32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    raise(PyError::Overflow, str_cat("task priority ", v, " is outside the supported i32 range"));
  }
  return static_cast<int32_t>(v);
}

// From this size on, the pickler hands an object's bytes to its file as they
// are instead of copying them into its own buffer.
constexpr Py_ssize_t kStreamedPickleBytes = 64 * 1024;

// pickle.dumps's default protocol, which the arguments of every task are
// pickled with.
constexpr uint8_t kArgumentsProtocol = 4;

bool large_buffer(PyObject* obj) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_STRIDES) != 0) {
    // Exporters that refuse a strided request (odd layouts) still pickle.
    PyErr_Clear();
    return true;
  }
  const bool large = view.len >= kStreamedPickleBytes;
  PyBuffer_Release(&view);
  return large;
}

// Whether an argument, or an item of an exact list, tuple or dict value
// among them, holds a large buffer.
bool holds_large_buffer(nb::handle args_tuple) {
  auto item_large = [](PyObject* item) {
    if (large_buffer(item)) return true;
    if (PyList_CheckExact(item) || PyTuple_CheckExact(item)) {
      PyObject* seq = item;
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (large_buffer(PySequence_Fast_GET_ITEM(seq, i))) return true;
      }
    } else if (PyDict_CheckExact(item)) {
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(item, &pos, &k, &v)) {
        if (large_buffer(v)) return true;
      }
    }
    return false;
  };
  for (nb::handle item : nb::borrow<nb::tuple>(args_tuple)) {
    if (item_large(item.ptr())) return true;
  }
  return false;
}

SharedBytes run_spec_of(const SharedBytes& func_pickle, nb::handle args_tuple) {
  // A large argument is copied once, from the pickler's pieces into the
  // block; the streamed pickling costs more than a small pickle saves.
  if (holds_large_buffer(args_tuple)) return serialization::run_spec_streamed(func_pickle, args_tuple);
  // Plain arguments (a map's numbers and strings) are written here, the very
  // bytes pickle.dumps gives, without a pickler made and dropped per task.
  thread_local Bytes plain;
  if (plain_pickle(args_tuple.ptr(), plain, kArgumentsProtocol)) {
    return ok_or_raise(serialization::encode_run_spec(func_pickle.span(), plain));
  }
  // Laid out straight from the pickle's bytes object: a copy of the pickle.
  nb::object args = serialization::dumps_value_object(args_tuple);
  return ok_or_raise(serialization::encode_run_spec(func_pickle.span(), serialization::bytes_span(args)));
}

TaskSpec task_spec(Key key, SharedBytes run_spec, std::vector<Key> deps, Priority priority,
                   std::optional<std::vector<SharedString>> workers, uint64_t trace_id) {
  TaskSpec t;
  t.key = std::move(key);
  t.run_spec = std::move(run_spec);
  t.dependencies = std::move(deps);
  t.priority = priority;
  t.worker_restrictions = std::move(workers);
  t.trace_ctx = TraceContext{trace_id, next_span_id()};
  return t;
}

// The callable to pickle and the keyword dict heading every argument tuple.
struct Bound {
  nb::object callable;
  std::optional<nb::object> kwargs;
  std::vector<Key> deps;
};

Bound bind_kwargs(nb::handle func, nb::dict kwargs) {
  Bound b{nb::borrow(func), std::nullopt, {}};
  if (kwargs.size() == 0) return b;
  b.kwargs = extract_futures(kwargs, b.deps);
  nb::object apply = nb::module_::import_("lorvik").attr("_apply_kwargs");
  b.callable = nb::module_::import_("functools").attr("partial")(apply, func);
  return b;
}

// The tuple the task is called with: the keyword dict first when there is
// one, then the `count` positional arguments `arg(i)` gives, each with its
// futures swapped for placeholders. Filled in place: a map builds one per task.
template <class ArgAt>
nb::tuple argument_tuple(const Bound& b, size_t count, const ArgAt& arg, std::vector<Key>& deps) {
  const size_t first = b.kwargs ? 1 : 0;
  nb::tuple out = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(first + count)));
  if (!out.is_valid()) throw nb::python_error();
  if (b.kwargs) PyTuple_SET_ITEM(out.ptr(), 0, b.kwargs->inc_ref().ptr());
  // A slot not yet filled when a conversion throws stays empty, which the
  // tuple's release skips.
  for (size_t i = 0; i < count; ++i) {
    PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(first + i), extract_futures(arg(i), deps).release().ptr());
  }
  return out;
}

nb::tuple argument_tuple(const Bound& b, nb::handle positional, std::vector<Key>& deps) {
  PyObject* items = positional.ptr();
  return argument_tuple(
      b, static_cast<size_t>(PyTuple_GET_SIZE(items)),
      [&](size_t i) { return nb::handle(PyTuple_GET_ITEM(items, static_cast<Py_ssize_t>(i))); }, deps);
}

uint64_t next_task_seq(PyClient& c) {
  if (c.task_seq == std::numeric_limits<uint64_t>::max()) {
    raise(PyError::Overflow, "task priority is outside the supported i32 range");
  }
  uint64_t s = c.task_seq + 1;
  priority_order_i32(static_cast<int64_t>(std::min<uint64_t>(s, uint64_t(1) << 62)));
  c.task_seq = s;
  return s;
}

Message graph_message(std::vector<TaskSpec> tasks, std::vector<Key> keys, const SharedString& client,
                      std::optional<SharedString> group = std::nullopt,
                      std::optional<SharedString> metadata = std::nullopt) {
  return Message::ToScheduler{SchedulerMessage(scheduler_message::UpdateGraph{
      std::move(tasks), std::move(keys), client, std::move(group), std::move(metadata)})};
}

// Takes `name` out of the keyword dict.
std::optional<nb::object> pop_kw(nb::kwargs& kwargs, const char* name) {
  PyObject* v = PyDict_GetItemString(kwargs.ptr(), name);
  if (v == nullptr) return std::nullopt;
  nb::object out = nb::borrow(v);
  if (PyDict_DelItemString(kwargs.ptr(), name) != 0) throw nb::python_error();
  return out;
}

nb::object submit(PyClient& c, nb::handle func, nb::args args, nb::kwargs kwargs) {
  std::optional<std::string> key;
  std::optional<std::vector<SharedString>> workers;
  int64_t priority = 0;
  if (auto k = pop_kw(kwargs, "key")) key = optional_str(*k, "key");
  if (auto w = pop_kw(kwargs, "workers"); w && !w->is_none()) {
    workers.emplace();
    for_each_item(w->ptr(), "workers", [&](PyObject* item) { workers->emplace_back(str_item(item, "workers")); });
  }
  if (auto p = pop_kw(kwargs, "priority")) priority = priority_argument(*p);
  Bound bound = bind_kwargs(func, kwargs);
  SharedBytes func_pickle = serialization::get_or_serialize_func(bound.callable);
  std::vector<Key> deps = bound.deps;
  nb::tuple call_args = argument_tuple(bound, args, deps);
  SharedBytes run_spec = run_spec_of(func_pickle, call_args);
  const uint64_t s = next_task_seq(c);
  Key task_key(key ? *key : str_cat(funcname(func), "-", c.client_number, "-", s));
  c.settle_collected();
  auto slot = c.records->register_slot(task_key);
  std::vector<TaskSpec> tasks;
  tasks.push_back(task_spec(task_key, std::move(run_spec), std::move(deps),
                            Priority{negated_priority(priority), static_cast<int32_t>(s)}, std::move(workers),
                            new_trace_id()));
  c.send_or_raise(graph_message(std::move(tasks), {task_key}, c.h.client_id));
  return c.make_future(task_key, std::move(slot));
}

// LORVIK_MAP_BATCH_SIZE, read on every call: digits with an optional "+",
// fitting 64 bits and not 0; else 1000.
size_t map_batch_size() {
  const char* text = std::getenv("LORVIK_MAP_BATCH_SIZE");
  if (text == nullptr) return 1000;
  std::string_view v(text);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 1000;
  uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return 1000;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return 1000;
    n = n * 10 + d;
  }
  return n == 0 ? 1000 : static_cast<size_t>(n);
}

nb::list map(PyClient& c, nb::handle func, nb::args iterables, nb::kwargs kwargs) {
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
  std::vector<std::vector<nb::object>> columns(iters.size());
  std::vector<nb::object> row;
  for (bool more = true; more;) {
    row.clear();
    for (auto& i : iters) {
      PyObject* item = PyIter_Next(i.ptr());
      if (item == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        more = false;
        break;
      }
      row.push_back(nb::steal(item));
    }
    if (!more) break;
    for (size_t j = 0; j < row.size(); ++j) columns[j].push_back(std::move(row[j]));
    if ((columns[0].size() & 1023) == 0) check_signals();
  }
  const size_t n = columns[0].size();
  if (n > 0) {
    if (c.task_seq > std::numeric_limits<uint64_t>::max() - n) {
      raise(PyError::Overflow, "task priority is outside the supported i32 range");
    }
    const uint64_t last = c.task_seq + n;
    if (last >= (uint64_t(1) << 31)) {
      raise(PyError::Overflow, str_cat("task priority ", last, " is outside the supported i32 range"));
    }
  }
  Bound bound = bind_kwargs(func, kwargs);
  SharedBytes func_pickle = serialization::get_or_serialize_func(bound.callable);
  const std::string name = funcname(func);
  c.map_seq += 1;
  SharedString group(str_cat(key ? *key : str_cat(name, "-", c.client_number), "-call", c.map_seq));
  std::string meta = "{\"function\":";
  meta += nb::cast<std::string>(nb::module_::import_("json").attr("dumps")(name));
  meta += str_cat(",\"ntasks\":", n, ",\"op\":\"map\"}");
  SharedString metadata(meta);
  nb::list futures;
  std::vector<TaskSpec> tasks;
  std::vector<Key> keys;
  auto flush = [&] {
    c.settle_collected();
    c.append_futures(futures, keys);
    size_t left = n - futures.size();
    c.send_or_raise(graph_message(std::move(tasks), std::move(keys), c.h.client_id, group, metadata));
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
    const uint64_t s = ++c.task_seq;
    // Checked above for this call alone; another thread's submissions can
    // take numbers while the interpreter is released between batches.
    if (s >= (uint64_t(1) << 31)) {
      raise(PyError::Overflow, str_cat("task priority ", s, " is outside the supported i32 range"));
    }
    key_text.resize(key_prefix);
    key_text += std::to_string(s);
    Key task_key(key_text);
    std::vector<Key> deps = bound.deps;
    nb::tuple call_args =
        argument_tuple(bound, columns.size(), [&](size_t j) -> nb::handle { return columns[j][i]; }, deps);
    SharedBytes run_spec = run_spec_of(func_pickle, call_args);
    tasks.push_back(task_spec(task_key, std::move(run_spec), std::move(deps),
                              Priority{negated_priority(priority), static_cast<int32_t>(s)}, std::nullopt,
                              new_trace_id()));
    keys.push_back(std::move(task_key));
    if (tasks.size() == batch_size) flush();
  }
  if (!tasks.empty()) flush();
  return futures;
}

// ---- Waiting -------------------------------------------------------------------

std::vector<PyFuture*> futures_argument(nb::handle seq) {
  std::vector<PyFuture*> out;
  // The usual argument, a list of futures (what map returned), read without
  // a look-up of the type of each item; anything else item by item below.
  static const nb::handle future_type = nb::type<PyFuture>();
  if (PyList_CheckExact(seq.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(seq.ptr(), i);
      if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(future_type.ptr())) {
        out.clear();
        break;
      }
      out.push_back(nb::inst_ptr<PyFuture>(item));
    }
    if (out.size() == static_cast<size_t>(n)) return out;
  }
  for_each_item(seq.ptr(), "futures", [&](PyObject* item) {
    if (!nb::isinstance<PyFuture>(item)) raise_not_convertible("futures", item, "Future");
    out.push_back(&nb::cast<PyFuture&>(nb::handle(item)));
  });
  return out;
}

// From this many keys on, gather does its bookkeeping with the interpreter released.
constexpr size_t kUnlockedGatherKeys = 256;
// How many more values a waiting gather lets come before it wakes to read
// them: a wake-up takes the interpreter lock from the executors, a few per
// map; the last stride is what is left to read once every value is here.
constexpr size_t kReadStride = 8192;

nb::list gather(PyClient& c, nb::handle futures_obj, nb::handle timeout_obj) {
  // Keep the Python objects alive for the call.
  nb::object keep = nb::borrow(futures_obj);
  std::vector<PyFuture*> futures = futures_argument(futures_obj);
  auto& r = *c.records;
  // Sending a whole map's worth of keys needs no interpreter, and executor
  // threads want it meanwhile; a few keys are not worth the hand-over.
  const bool many = futures.size() >= kUnlockedGatherKeys;
  std::vector<Key> wanted;
  wanted.reserve(futures.size());
  for (auto* f : futures) wanted.push_back(f->key);
  Clock::time_point start;
  {
    std::optional<nb::gil_scoped_release> unlocked;
    if (many) unlocked.emplace();
    if (!wanted.empty()) {
      (void)c.h.backend->send(
          Message::ToScheduler{SchedulerMessage(scheduler_message::ClientDesires{wanted, c.h.client_id})});
    }
    start = Clock::now();
  }
  const auto secs = timeout_seconds(timeout_obj);
  const auto limit = to_duration(secs);
  // Asked only once a failure came in while this call gathers: most
  // gathers meet none and never build it.
  std::optional<client::KeySet> key_set;
  {
    std::lock_guard lock(r.first_error_mu);
    r.first_error.reset();
  }
  client::GatherInProgress in_progress(std::move(wanted));
  const std::vector<Key>& keys = in_progress.keys();
  r.enter_gather(in_progress);
  // However the call ends, it stops holding its keys; on success it also
  // drops what it collected, unless another gather still collects a key
  // (left to the connection thread for many keys).
  bool collected = false;
  struct Release {
    SharedRecords& r;
    client::GatherInProgress& in_progress;
    bool& collected;
    ~Release() { r.leave_gather(in_progress, collected); }
  } release{r, in_progress, collected};

  // Every key before `cursor` and from `tail` on has its outcome. The call
  // sleeps until the key a stride past `cursor` (or the last key still
  // missing) is delivered, or an alert comes, not once per delivered batch:
  // results mostly come in submission order, so that is a few wake-ups for a
  // whole map, each of which reads the plain values that came meanwhile
  // instead of leaving them all until the last one is here.
  size_t cursor = 0;
  size_t tail = futures.size();
  // The values the scan passed, in order: collecting reads these instead of
  // looking every key up again (they stay put while this call gathers them).
  std::vector<std::shared_ptr<const SerializedValue>> found;
  found.reserve(futures.size());
  // Sized once and filled in place (a list dropped half filled skips its
  // empty places); `read` values before `cursor` were looked at.
  nb::list values = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(futures.size())));
  if (!values.is_valid()) throw nb::python_error();
  size_t read = 0;
  size_t stride = kReadStride;
  client::KeyWatch watch(r.batch);
  // Whether the last look found nothing new to read: sleep before the next.
  bool sleep = false;
  uint64_t generation = 0;
  for (;;) {
    if (deadline_passed(start, limit)) raise(PyError::Timeout, str_cat("gather() timed out after ", f64_display(*secs), "s"));
    check_signals();
    bool watching = false;
    size_t watched = 0;
    std::optional<Bytes> failed;
    std::optional<std::pair<Key, Bytes>> error;
    uint64_t scanned = 0;
    bool watched_came = false;
    {
      // The sleep and the look that follows it leave the interpreter to
      // others: only reading values needs it. A look without a sleep before
      // it keeps it, as taking it back waits behind the executors.
      std::optional<nb::gil_scoped_release> unlocked;
      if (sleep) unlocked.emplace();
      if (sleep) r.batch.wait_past(generation, next_slice(start, limit));
      watching = cursor < tail;
      watched = watching && tail - cursor > stride ? cursor + stride : tail;
      if (watching) watch.set(keys[watched - 1]);
      generation = r.batch.current();
      {
        std::lock_guard lock(r.results_mu);
        while (cursor < futures.size()) {
          ++scanned;
          auto it = r.results.find(keys[cursor]);
          if (it == r.results.end()) break;
          if (it->second.is_error()) {
            failed = std::get<Bytes>(it->second.value);
            break;
          }
          found.push_back(std::get<0>(it->second.value));
          ++cursor;
        }
        while (!failed && tail > cursor && r.results.contains(keys[tail - 1])) {
          ++scanned;
          --tail;
        }
        watched_came = cursor < watched && watched < tail && r.results.contains(keys[watched - 1]);
      }
      std::lock_guard lock(r.first_error_mu);
      error = r.first_error;
    }
    sleep = false;
    g_gather_scanned.fetch_add(scanned);
    if (failed) raise_remote(*failed);
    if (error) {
      if (!key_set) key_set.emplace(keys.begin(), keys.end());
      if (key_set->contains(error->first)) raise_remote(error->second);
    }
    if (cursor == futures.size()) break;
    if (futures[cursor]->epoch != r.restart_epoch.load()) {
      raise_cancelled(str_cat("Future ", keys[cursor].view(), " was cancelled by client.restart()"));
    }
    if (!r.connected.load()) {
      auto reason = r.reason();
      raise(PyError::Connection, str_cat("Connection to scheduler closed before gather completed",
                                         reason ? str_cat(" (", *reason, ")") : std::string(), "."));
    }
    // Plain values are read while the rest are still coming: reading them is
    // all that is left once the last one is here. Others (arrays, objects
    // with their own reductions) wait for the end, where a failure to load
    // one is raised in its place.
    for (; read < cursor; ++read) {
      if (nb::object plain = decode_plain(*found[read]); plain.is_valid()) {
        PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(read), plain.release().ptr());
      }
    }
    // The watched key came: watch the next one before sleeping.
    if (watching && (cursor >= watched || tail < watched)) continue;
    // Delivered out of order, ahead of a key still missing: the call falls
    // back to waiting for the last missing key alone.
    if (watching && watched_came) {
      stride = futures.size();
      continue;
    }
    sleep = true;
  }
  // Every value is here: what waiting for each future's result would still
  // do is look for signals and for a restart that cancelled it.
  for (size_t i = 0; i < futures.size(); ++i) {
    check_signals();
    if (futures[i]->epoch != r.restart_epoch.load()) {
      raise_cancelled(str_cat("Future ", keys[i].view(), " was cancelled by client.restart()"));
    }
    if (PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i)) == nullptr) {
      PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), decode_value(found[i]).release().ptr());
    }
  }
  collected = true;
  return values;
}

void wait_futures(nb::handle futures_obj, nb::handle timeout_obj) {
  nb::object keep = nb::borrow(futures_obj);
  std::vector<PyFuture*> futures = futures_argument(futures_obj);
  if (futures.empty()) return;
  const auto start = Clock::now();
  const auto secs = timeout_seconds(timeout_obj);
  const auto limit = to_duration(secs);
  for (;;) {
    if (deadline_passed(start, limit)) raise(PyError::Timeout, str_cat("wait() timed out after ", f64_display(*secs), "s"));
    check_signals();
    PyFuture* pending = nullptr;
    for (auto* f : futures) {
      if (!f->done()) {
        pending = f;
        break;
      }
    }
    if (pending == nullptr) return;
    auto slot = pending->slot;
    nb::gil_scoped_release unlocked;
    slot->wait_done_for(kSlice);
  }
}

// ---- Graphs --------------------------------------------------------------------

// The graph is queued first and its slots registered after, under the lock
// a delivery wakes its slot with: the scheduler takes in a large graph while
// this thread registers them and then builds the Python futures, and a
// result that comes back at once waits for its slot.
nb::list dispatch(PyClient& c, std::vector<TaskSpec> tasks, std::vector<Key> output_keys) {
  std::vector<Key> keys = output_keys;
  // Read before the graph leaves: a restart the scheduler applies after it
  // cancels these futures, however long making them takes.
  const uint64_t epoch = c.records->restart_epoch.load();
  c.settle_collected();
  auto slots = c.records->send_then_register(keys, [&] {
    return c.h.backend->send(graph_message(std::move(tasks), std::move(output_keys), c.h.client_id));
  });
  if (!slots) raise(PyError::Runtime, slots.error());
  nb::list out;
  c.make_futures(out, keys, std::move(slots).value(), epoch, true);
  return out;
}

nb::list submit_graph(PyClient& c, nb::handle tasks_obj, nb::handle output_keys_obj, nb::handle trace_obj) {
  const uint64_t trace_id = u64_argument(trace_obj.ptr(), "trace_id");
  // Each tuple becomes its task specification in one pass. The object that
  // named each task is kept beside it for the output keys below; the first
  // priority out of range is raised once every tuple converted.
  std::vector<TaskSpec> tasks;
  std::vector<nb::object> key_objects;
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
      std::vector<uint8_t> bytes;
      for_each_item(spec, "tasks", [&](PyObject* b) {
        long v = PyLong_AsLong(b);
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
      if (!out_of_range) out_of_range = pv;
    } else {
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
    if (i < key_objects.size() && key_objects[i].ptr() == k) {
      outputs.push_back(tasks[i].key);
    } else {
      outputs.emplace_back(str_item(k, "output_keys"));
    }
  });
  if (out_of_range) priority_order_i32(*out_of_range);
  key_objects.clear();
  // Without a given trace id each task takes its own: a block of fresh ids
  // from the counter in one step rather than one step per task.
  uint64_t fresh = trace_id != 0 ? 0 : g_trace_ids.fetch_add(tasks.size());
  for (TaskSpec& t : tasks) t.trace_ctx = TraceContext{trace_id != 0 ? trace_id : fresh++, next_span_id()};
  return dispatch(c, std::move(tasks), std::move(outputs));
}

// ---- Cluster operations -----------------------------------------------------------

std::atomic<uint64_t> g_next_query{0};
std::atomic<uint64_t> g_next_restart{0};

// Waits for a reply with the interpreter lock released, in 100 ms slices; a
// client whose connection ended stops the wait instead of blocking for ever.
template <class T>
std::optional<T> await_reply(SharedRecords& r, ReplySlotPtr<T> slot, std::optional<Clock::time_point> deadline,
                             bool& timed_out) {
  nb::gil_scoped_release unlocked;
  for (;;) {
    if (auto got = slot->wait_for(kSlice)) return got;
    if (!r.connected.load()) return std::nullopt;
    if (deadline && Clock::now() >= *deadline) {
      timed_out = true;
      return std::nullopt;
    }
  }
}

SchedulerQueryResponse run_query(PyClient& c, SchedulerMessage query, uint64_t id) {
  auto& r = *c.records;
  auto slot = std::make_shared<client::ReplySlot<SchedulerQueryResponse>>();
  {
    std::lock_guard lock(r.queries_mu);
    r.pending_queries[id] = slot;
  }
  if (auto failed = c.h.backend->send(Message::ToScheduler{std::move(query)})) {
    std::lock_guard lock(r.queries_mu);
    r.pending_queries.erase(id);
    raise(PyError::Runtime, *failed);
  }
  bool timed_out = false;
  auto reply = await_reply(r, slot, std::nullopt, timed_out);
  if (!reply) {
    std::lock_guard lock(r.queries_mu);
    r.pending_queries.erase(id);
    raise(PyError::Runtime, "Query failed");
  }
  return std::move(*reply);
}

nb::list str_list(const auto& items) {
  nb::list out;
  for (const auto& i : items) out.append(nb::str(i.view().data(), i.view().size()));
  return out;
}

nb::dict get_scheduler_state(PyClient& c, nb::handle keys_obj, nb::handle workers_obj) {
  std::vector<Key> keys;
  if (!keys_obj.is_none()) {
    for_each_item(keys_obj.ptr(), "keys", [&](PyObject* k) { keys.emplace_back(str_item(k, "keys")); });
  }
  bool include_workers = false;
  if (!workers_obj.is_none()) {
    if (!PyBool_Check(workers_obj.ptr())) raise_not_convertible("workers", workers_obj.ptr(), "PyBool");
    include_workers = workers_obj.ptr() == Py_True;
  }
  const uint64_t id = g_next_query.fetch_add(1);
  auto reply = run_query(c, SchedulerMessage(scheduler_message::QuerySchedulerState{id, std::move(keys), true, include_workers}), id);
  auto* state = std::get_if<query_response::SchedulerState>(&reply);
  if (state == nullptr) raise(PyError::Runtime, "Unexpected response");
  nb::list tasks;
  for (auto& t : state->state.tasks) {
    nb::dict d;
    d["key"] = nb::str(t.key.view().data(), t.key.view().size());
    d["state"] = t.state;
    d["who_wants"] = str_list(t.who_wants);
    d["who_has"] = str_list(t.who_has);
    d["waiters"] = str_list(t.waiters);
    d["dependencies"] = str_list(t.dependencies);
    d["dependents"] = str_list(t.dependents);
    d["processing_on"] = t.processing_on ? nb::object(nb::str(t.processing_on->view().data(), t.processing_on->view().size()))
                                         : nb::none();
    d["nbytes"] = t.nbytes;
    tasks.append(d);
  }
  nb::list workers;
  for (auto& w : state->state.workers) {
    nb::dict d;
    d["address"] = nb::str(w.address.view().data(), w.address.view().size());
    d["processing"] = str_list(w.processing);
    d["has_what"] = str_list(w.has_what);
    d["nthreads"] = w.nthreads;
    d["cpu_percent"] = w.cpu_percent;
    d["memory_total"] = w.memory_total;
    d["memory_used"] = w.memory_used;
    d["data_count"] = w.data_count;
    d["spilled_count"] = w.spilled_count;
    d["spilled_bytes"] = w.spilled_bytes;
    d["executing_count"] = w.executing_count;
    d["last_seen_secs"] = w.last_seen_secs;
    workers.append(d);
  }
  nb::dict out;
  out["tasks"] = tasks;
  out["workers"] = workers;
  return out;
}

std::string dump_state(PyClient& c) {
  const uint64_t id = g_next_query.fetch_add(1);
  auto reply = run_query(c, SchedulerMessage(scheduler_message::QueryDumpState{id}), id);
  auto* dump = std::get_if<query_response::DumpState>(&reply);
  if (dump == nullptr) raise(PyError::Runtime, "Unexpected response");
  return dump->dump;
}

void restart(PyClient& c, nb::handle timeout_obj) {
  if (timeout_obj.is_none()) raise_not_convertible("timeout", timeout_obj.ptr(), "PyFloat");
  const double secs = *timeout_seconds(timeout_obj);
  const auto limit = to_duration(secs);
  auto& r = *c.records;
  const uint64_t id = g_next_restart.fetch_add(1);
  auto slot = std::make_shared<client::ReplySlot<std::monostate>>();
  {
    std::lock_guard lock(r.restarts_mu);
    r.restart_waiters[id] = slot;
  }
  if (auto failed = c.h.backend->send(Message::ToScheduler{SchedulerMessage(scheduler_message::Restart{c.h.client_id, id})})) {
    std::lock_guard lock(r.restarts_mu);
    r.restart_waiters.erase(id);
    raise(PyError::Runtime, *failed);
  }
  bool timed_out = false;
  auto done = await_reply(r, slot, Clock::now() + *limit, timed_out);
  if (!done) {
    {
      std::lock_guard lock(r.restarts_mu);
      r.restart_waiters.erase(id);
    }
    if (timed_out) raise(PyError::Timeout, str_cat("client.restart() did not complete within ", f64_display(secs), "s"));
    auto reason = r.reason();
    raise(PyError::Connection, str_cat("Connection to scheduler closed before restart completed",
                                       reason ? str_cat(" (", *reason, ")") : std::string(), "."));
  }
  r.restart_epoch.fetch_add(1);
  {
    std::lock_guard lock(r.results_mu);
    r.results.clear();
  }
  {
    std::lock_guard lock(r.first_error_mu);
    r.first_error.reset();
  }
  r.batch.signal();
  (void)take_spans();
}

// The cluster totals for the card: the reply within one second, or nothing.
std::optional<SchedulerQueryResponse> query_scheduler_state(PyClient& c) {
  auto& r = *c.records;
  const uint64_t id = g_next_query.fetch_add(1);
  auto slot = std::make_shared<client::ReplySlot<SchedulerQueryResponse>>();
  {
    std::lock_guard lock(r.queries_mu);
    r.pending_queries[id] = slot;
  }
  std::optional<SchedulerQueryResponse> reply;
  if (!c.h.backend->send(Message::ToScheduler{SchedulerMessage(scheduler_message::QuerySchedulerState{id, {}, false, false})})) {
    nb::gil_scoped_release unlocked;
    reply = slot->wait_for(std::chrono::seconds(1));
  }
  if (!reply) {
    std::lock_guard lock(r.queries_mu);
    r.pending_queries.erase(id);
  }
  return reply;
}

// Bytes as the card shows them: B, then KiB and MiB with one decimal, GiB and
// TiB with two.
std::string memory_text(uint64_t n) {
  constexpr double k = 1024.0;
  if (n < 1024) return str_cat(n, " B");
  const double v = static_cast<double>(n);
  if (n < (uint64_t(1) << 20)) return str_cat(f64_fixed(v / k, 1), " KiB");
  if (n < (uint64_t(1) << 30)) return str_cat(f64_fixed(v / (k * k), 1), " MiB");
  if (n < (uint64_t(1) << 40)) return str_cat(f64_fixed(v / (k * k * k), 2), " GiB");
  return str_cat(f64_fixed(v / (k * k * k * k), 2), " TiB");
}

std::string client_html(PyClient& c) {
  std::string stats;
  if (auto reply = query_scheduler_state(c)) {
    if (auto* state = std::get_if<query_response::SchedulerState>(&*reply)) {
      auto cell = [&](const std::string& value, std::string_view label) {
        stats += str_cat(card::kStatOpen, value, card::kStatLabel, label, card::kStatClose);
      };
      stats += card::kStatsOpen;
      cell(str_cat(state->state.n_workers), "Workers");
      cell(str_cat(state->state.total_threads), "Cores");
      cell(memory_text(state->state.total_memory), "Memory");
      stats += card::kStatsClose;
    }
  }
  std::optional<std::string> url = c.dashboard_address;
  if (!url && c.scheduler_dashboard) url = wait_for_dashboard(c.scheduler_dashboard);
  std::string button = url ? str_cat(card::kButtonOpen, html_escape(*url), card::kButtonClose) : std::string();
  const std::string address = html_escape(c.scheduler_address);
  return str_cat(card::kCardOpen, button, card::kCardHeaderClose, stats, card::kSchedulerOpen, address,
                 card::kSchedulerMiddle, address, card::kSchedulerClose);
}

void close_worker(PyClient& c, std::string worker, std::string reason) {
  c.send_or_raise(Message::ToScheduler{SchedulerMessage(scheduler_message::CloseWorker{SharedString(worker), reason})});
}

// One scattered value: its key, serialized bytes (owning their buffers) and
// size estimate; the key's slot is registered.
nb::object scatter_one(PyClient& c, std::vector<ScatterDataSpec>& specs, nb::handle value, std::optional<std::string> key) {
  const uint64_t s = ++c.task_seq;
  Key k(key ? *key : str_cat("scatter-", c.client_number, "-", s));
  const int64_t nbytes = execution::get_sizeof(value);
  auto serialized = execution::serialize_python_value(PyValue::adopt(nb::borrow(value).release().ptr()));
  SerializedValue v = serialized.ok() ? std::move(serialized).value() : SerializedValue{};
  v.materialize_buffers();
  auto slot = c.records->register_slot(k);
  specs.push_back(ScatterDataSpec{k, std::move(v), nbytes});
  return c.make_future(k, std::move(slot));
}

nb::object scatter(PyClient& c, nb::handle data, nb::handle workers_obj, nb::handle broadcast, nb::handle direct,
                   nb::handle timeout, nb::handle asynchronous, nb::kwargs kwargs) {
  if (!PyBool_Check(broadcast.ptr())) raise_not_convertible("broadcast", broadcast.ptr(), "PyBool");
  for (auto [name, obj] : {std::pair{"direct", direct}, std::pair{"asynchronous", asynchronous}}) {
    if (!obj.is_none() && !PyBool_Check(obj.ptr())) raise_not_convertible(name, obj.ptr(), "PyBool");
  }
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
    if (n != "hash") raise(PyError::Type, str_cat("scatter() got an unexpected keyword argument '", n, "'"));
    if (!PyBool_Check(value.ptr())) raise_not_convertible("hash", value.ptr(), "PyBool");
  }
  std::optional<std::vector<SharedString>> workers;
  if (!workers_obj.is_none()) {
    workers.emplace();
    for_each_item(workers_obj.ptr(), "workers", [&](PyObject* w) { workers->emplace_back(str_item(w, "workers")); });
  }
  std::vector<ScatterDataSpec> specs;
  auto send = [&] {
    c.send_or_raise(Message::ToScheduler{SchedulerMessage(scheduler_message::ScatterData{std::move(specs), c.h.client_id, workers})});
  };
  if (Py_TYPE(data.ptr()) == &PyList_Type) {
    nb::list out;
    for (nb::handle v : nb::borrow<nb::list>(data)) out.append(scatter_one(c, specs, v, std::nullopt));
    send();
    return out;
  }
  if (Py_TYPE(data.ptr()) == &PyDict_Type) {
    auto dict = nb::borrow<nb::dict>(data);
    std::vector<std::string> texts;
    for (auto [k, v] : dict) texts.push_back(nb::cast<std::string>(nb::str(k)));
    std::vector<std::string> repeated;
    std::unordered_set<std::string> seen;
    for (auto& t : texts) {
      if (!seen.insert(t).second) repeated.push_back(t);
    }
    auto listed = [](const std::vector<std::string>& items) {
      std::string out = "[";
      for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_str(items[i]);
      return out + "]";
    };
    if (!repeated.empty()) raise(PyError::Runtime, str_cat("Cannot scatter duplicate keys: ", listed(repeated)));
    if (!texts.empty()) {
      nb::list keys;
      for (auto& t : texts) keys.append(t);
      nb::dict state = get_scheduler_state(c, keys, nb::none());
      std::vector<std::string> known;
      PyObject* tasks = PyDict_GetItemString(state.ptr(), "tasks");
      if (tasks == nullptr || !PyList_Check(tasks)) raise(PyError::Type, "scheduler state has no task list");
      for (nb::handle task : nb::borrow<nb::list>(tasks)) {
        if (!PyDict_Check(task.ptr())) raise(PyError::Type, "scheduler state task is not a dict");
        if (PyObject* k = PyDict_GetItemString(task.ptr(), "key")) known.push_back(nb::cast<std::string>(nb::handle(k)));
      }
      if (!known.empty()) raise(PyError::Runtime, str_cat("Cannot scatter to existing keys: ", listed(known)));
    }
    nb::dict out;
    size_t i = 0;
    for (auto [k, v] : dict) out[k] = scatter_one(c, specs, v, texts[i++]);
    send();
    return out;
  }
  nb::object future = scatter_one(c, specs, data, std::nullopt);
  send();
  return future;
}

// ---- Lifecycle -----------------------------------------------------------------

void init_client(PyClient* self, nb::handle scheduler, nb::handle tls_ca_file, nb::handle tls_cert,
                 nb::handle tls_key, nb::handle connect_timeout, nb::handle dashboard_address,
                 nb::handle tls_server_name_override) {
  comm::TransportTlsOptions tls;
  tls.tls_ca_file = optional_str(tls_ca_file, "tls_ca_file");
  tls.tls_cert = optional_str(tls_cert, "tls_cert");
  tls.tls_key = optional_str(tls_key, "tls_key");
  auto dashboard = optional_str(dashboard_address, "dashboard_address");
  tls.tls_server_name_override = optional_str(tls_server_name_override, "tls_server_name_override");
  double timeout = 5.0;
  if (!connect_timeout.is_none()) {
    timeout = PyFloat_AsDouble(connect_timeout.ptr());
    if (timeout == -1.0 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        raise_not_convertible("connect_timeout", connect_timeout.ptr(), "PyFloat");
      }
      throw nb::python_error();
    }
  } else {
    raise_not_convertible("connect_timeout", connect_timeout.ptr(), "PyFloat");
  }
  const uint64_t n = g_client_counter.fetch_add(1);
  comm::TransportPtr transport;
  std::string address;
  std::shared_ptr<DashboardAddress> scheduler_dashboard;
  if (auto endpoint = scheduler_endpoint(scheduler)) {
    if (tls.tls_ca_file || tls.tls_cert || tls.tls_key || tls.tls_server_name_override) {
      raise(PyError::Value, "tls_* args are only valid with a tls:// string address");
    }
    transport = endpoint->transport;
    address = endpoint->address;
    if (!dashboard) scheduler_dashboard = endpoint->dashboard;
  } else if (PyUnicode_Check(scheduler.ptr())) {
    address = std::string(str_item(scheduler.ptr(), "scheduler"));
    transport = transport_or_raise(address, tls);
  } else {
    raise(PyError::Type, "scheduler must be a Scheduler object or a string address");
  }
  if (std::isnan(timeout) || timeout < 0 || timeout > 1e9) {
    raise(PyError::Value, str_cat("connect_timeout must be a non-negative number of seconds, got ", f64_display(timeout)));
  }
  auto records = std::make_shared<SharedRecords>();
  SharedString client_id(str_cat("client-", n));
  auto connection = client::Connection::start(transport, address, client_id,
                                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(timeout)),
                                              records);
  std::optional<std::string> outcome;
  try {
    wait_interruptibly([&](std::chrono::milliseconds slice) {
      outcome = connection->wait_ready(slice);
      return outcome.has_value();
    });
  } catch (...) {
    connection->detach();
    throw;
  }
  if (!outcome->empty()) {
    connection->detach();
    raise(PyError::Connection, *outcome);
  }
  auto backend = connection->backend_handle();
  ClientHandles handles{records, backend, client_id};
  new (self) PyClient{records,     connection, handles, std::make_shared<const ClientHandles>(handles),
                      str_cat(n),  0,          0,
                      1,           address,    dashboard,
                      scheduler_dashboard, false};
}

void close_client(PyClient& c) {
  if (c.closed) return;
  c.closed = true;
  c.records->record_disconnect_reason("client closed");
  c.records->mark_disconnected();
  auto conn = c.connection;
  nb::gil_scoped_release unlocked;
  conn->close();
}

std::string client_repr(PyClient& c) {
  return str_cat("<lorvik.Client: scheduler=", debug_str(c.scheduler_address), " id=", debug_str(c.h.client_id.view()),
                 ">");
}

}  // namespace

void register_client(nb::module_& m) {
  nb::class_<PyFuture>(m, "Future", "A handle on the result of one task of the cluster.")
      .def_prop_ro("__vovo_future__", [](PyFuture&) { return true; })
      .def("__vovo_tokenize__",
           [](PyFuture& f) { return nb::make_tuple("Future", nb::str(f.key.view().data(), f.key.view().size())); },
           "Enable deterministic tokenization for vovo graph operations.\nReturns a tuple that uniquely identifies "
           "this Future.")
      .def_prop_ro("key", [](PyFuture& f) { return std::string(f.key.view()); })
      .def_prop_ro("done", &PyFuture::done)
      .def("release", &PyFuture::send_release,
           "Explicitly release this future, notifying the scheduler that we no longer need the result.\nNote: This "
           "is also called automatically via Drop when the Future is garbage collected.")
      .def("_repr_html_",
           [](PyFuture& f) {
             const bool done = f.done();
             return str_cat(
                 "<div style=\"font-family: monospace; padding: 4px 8px; border: 1px solid #d0d7de; border-radius: "
                 "6px; display: inline-block; background: #f6f8fa;\"><span style=\"font-weight: "
                 "600;\">lorvik.Future</span>&nbsp;<span style=\"color: ",
                 done ? "#1a7f37" : "#6e7781", "; font-weight: 600;\">", done ? "finished" : "pending",
                 "</span>&nbsp;<span style=\"color: #57606a;\">key=</span>", html_escape(f.key.view()), "</div>");
           })
      .def(
          "result",
          [](PyFuture& f, nb::handle timeout) {
            f.desire();
            return f.wait_for_result(timeout);
          },
          nb::arg("timeout") = nb::none(), nb::sig("def result(self, timeout=None)"))
      .def("wait_for_result", &PyFuture::wait_for_result, nb::arg("timeout") = nb::none(),
           "Wait for result without sending ClientDesires (used by gather which sends them in bulk)")
      .def("__repr__",
           [](PyFuture& f) { return str_cat("<lorvik.Future: status=", f.status(), ", key=", debug_str(f.key.view()), ">"); });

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
      .def("scatter", &scatter, nb::arg("data"), nb::arg("workers") = nb::none(), nb::arg("broadcast") = false,
           nb::arg("direct") = nb::none(), nb::arg("timeout") = nb::none(), nb::arg("asynchronous") = nb::none(),
           nb::arg("kwargs"))
      .def("restart", &restart, nb::arg("timeout") = 30.0)
      .def("close_worker", &close_worker, nb::arg("worker"), nb::arg("reason"), "Request scheduler to close a worker")
      .def("get_scheduler_state", &get_scheduler_state, nb::arg("keys") = nb::none(), nb::arg("workers") = nb::none(),
           "Get structured scheduler state")
      .def("dump_state", &dump_state, "Dump scheduler state (for debugging)")
      .def("close", &close_client)
      .def_prop_ro("scheduler_address", [](PyClient& c) { return c.scheduler_address; })
      .def_prop_ro("dashboard_address",
                   [](PyClient& c) -> std::optional<std::string> {
                     if (c.dashboard_address || !c.scheduler_dashboard) return c.dashboard_address;
                     return wait_for_dashboard(c.scheduler_dashboard);
                   })
      .def_prop_ro("asynchronous", [](PyClient&) { return false; })
      .def("__repr__", &client_repr)
      .def(
          "_delivery_stamps",
          [](PyClient& c) {
            const auto& s = c.records->stamps;
            nb::dict d;
            d["first_ns"] = s.first_ns.load();
            d["last_ns"] = s.last_ns.load();
            d["batches"] = s.batches.load();
            d["outcomes"] = s.outcomes.load();
            return d;
          },
          "When deliveries first and last came (wall-clock ns), and how many batches and outcomes came; for "
          "benchmarks.")
      .def("_repr_html_", &client_html,
           "Rich repr for Jupyter / IPython. Renders an HTML card: a header with\na prominent Dashboard button (when "
           "known), compact cluster size stats,\nand a low-emphasis clipped scheduler address. Cluster size is pulled "
           "via\n`QuerySchedulerState`.\n\nColors are driven by JupyterLab's CSS variables (with light "
           "fallbacks)\nso the card inherits the notebook's light/dark theme instead of forcing\none. The query is "
           "bounded by a 1 s timeout, so an unreachable scheduler\ndegrades to a header-and-scheduler card (no "
           "cluster stats) rather than\nhanging Jupyter.");
  def_context_manager(cls, [](PyClient& c) { close_client(c); });

  m.def("wait", &wait_futures, nb::arg("futures"), nb::arg("timeout") = nb::none(),
        "Wait for futures to complete without fetching results.\nUnlike gather(), this does NOT send ClientDesires - "
        "it only waits for KeyInMemory notifications.");
  m.def(
      "_client_run_spec",
      [](nb::handle func, nb::args args) {
        SharedBytes spec = run_spec_of(serialization::get_or_serialize_func(func), args);
        return nb::bytes(reinterpret_cast<const char*>(spec.data()), spec.size());
      },
      "The run specification a submit or map of `func(*args)` sends (arguments without futures); for tests.");
  m.def("funcname", [](nb::handle f) { return funcname(f); }, nb::arg("func"),
        "Get the name of a Python function (similar to vovo.utils.funcname)");
  m.def("_gather_futures_scanned", [] { return g_gather_scanned.load(); },
        "Total number of futures inspected by `gather`'s wait loop since process\nstart. A test can sample this "
        "before and after a wide gather and assert the\ndelta is ~O(N), not O(N^2). Monotonic; never reset. Exposed "
        "to Python as\n`lorvik._gather_futures_scanned`.");
}

}  // namespace lorvik::python
