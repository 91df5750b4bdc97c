// execute_python_task and the pieces only it uses: function unpickling with
// its per-thread cache, placeholder substitution, result classification and
// the error payloads.
#include "python/worker/execution.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/pickle/run_spec.h"
#include "core/tracing/clock.h"
#include "core/tracing/held_spans.h"
#include "core/util/siphash.h"
#include "core/util/text.h"
#include "python/convert/exception_text.h"
#include "python/runtime/execution_counters.h"
#include "python/runtime/interpreter.h"
#include "python/runtime/kept_page_allocations.h"
#include "python/runtime/owner.h"
#include "python/convert/plain_pickle.h"
#include "python/convert/py_value.h"
#include "python/convert/serialization.h"
#include "python/convert/vovo.h"

namespace nb = nanobind;
using Clock = std::chrono::steady_clock;

namespace lorvik::python {

ExecutionCounters& execution_counters() {
  static ExecutionCounters* counters = new ExecutionCounters();
  return *counters;
}

namespace execution {

namespace {

// Function pickles up to this size are kept unpickled per thread.
constexpr size_t kMaxCachedFunctionPickle = 65536;
// A thread's function cache is emptied before it would exceed this.
constexpr size_t kMaxCachedFunctions = 256;
// Dependency lists longer than this are indexed by key for the substitution.
constexpr size_t kLinearLookupLimit = 16;
// Argument pickles up to this size are read by plain_unpickle, or else
// unpickled from a bytes copy: for a small one the copy costs less than
// lending the run specification through a memoryview and releasing it.
constexpr size_t kMaxCopiedArgsPickle = 4096;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

// Per-thread state, dropped with the thread (references it still holds are
// released through their owners, later, under the lock).
struct ThreadCaches {
  using Functions = std::unordered_map<std::string, std::shared_ptr<PyObjectOwner>, StringHash, std::equal_to<>>;
  Functions functions;
  // The entry of `functions` the last task used: a run of one function's
  // tasks compares its pickle with it instead of hashing the pickle.
  Functions::value_type* last_function = nullptr;
  bool ndarray_decided = false;
  std::shared_ptr<PyObjectOwner> ndarray_type;  // null when numpy is not importable
  bool sizeof_decided = false;
  std::shared_ptr<PyObjectOwner> sizeof_fn;  // null when vovo.sizeof is not importable
  // When sizeof_fn is the package's stand-in, whose estimate of a plain value
  // is sys.getsizeof's: sys's namespace and the getsizeof found there; else null.
  std::shared_ptr<PyObjectOwner> sys_dict;
  std::shared_ptr<PyObjectOwner> standin_getsizeof;
  // The keyword names and values of pickle.dumps(obj, protocol=5).
  std::shared_ptr<PyObjectOwner> protocol_kwnames;
  std::shared_ptr<PyObjectOwner> protocol_5;
  // Where plain_pickle writes, kept between tasks.
  Bytes pickle_scratch;
};
// Looked up once per task and passed down: in a shared library each access to
// a thread_local with a constructor is a call or two.
thread_local ThreadCaches caches;

// Serialises function unpickling across the process. Only ever waited for
// with the interpreter lock released.
std::mutex& unpickle_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// The dependency values by key; indexed only when the list is long.
class DependencyIndex {
 public:
  explicit DependencyIndex(const DependencyValues& deps) : deps_(deps) {}

  const worker::DataValue* find(std::string_view key) {
    if (deps_.size() <= kLinearLookupLimit) {
      for (const auto& [k, v] : deps_) {
        if (k.view() == key) return &v;
      }
      return nullptr;
    }
    if (index_.empty()) {
      for (const auto& [k, v] : deps_) index_.emplace(k.view(), &v);
    }
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  const DependencyValues& deps_;
  std::unordered_map<std::string_view, const worker::DataValue*> index_;
};

PyObject* future_key_name() {
  static PyObject* name = PyUnicode_InternFromString("__lorvik_future_key__");
  return name;
}

// Values that can never carry a placeholder attribute.
bool plain_scalar(PyObject* obj) {
  return obj == Py_None || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
         PyBytes_CheckExact(obj) || PyBool_Check(obj);
}

// The placeholder key attribute: 1 with `out` set, 0 when absent (no error), -1 on error.
int lookup_future_key(PyObject* obj, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, future_key_name(), out);
#else
  return _PyObject_LookupAttr(obj, future_key_name(), out);
#endif
}

std::optional<std::string> str_text(PyObject* obj) {
  std::string out;
  if (!utf8_of(obj, out)) return std::nullopt;
  return out;
}

Result<nb::object, std::string> substitute(PyObject* obj, DependencyIndex& deps, size_t depth) {
  if (depth > kMaxArgumentDepth) {
    return str_cat("task arguments nested deeper than ", kMaxArgumentDepth, " levels");
  }
  if (plain_scalar(obj)) return nb::borrow(obj);
  if (PyList_CheckExact(obj)) {
    nb::object out = nb::steal(PyList_New(0));
    if (!out.is_valid()) return "failed to build list: " + take_pending_error_text();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(obj, i));  // held: the list may change under a callback
      Result<nb::object, std::string> r = substitute(item.ptr(), deps, depth + 1);
      if (!r.ok()) return std::move(r).error();
      if (PyList_Append(out.ptr(), r.value().ptr()) < 0) return "failed to build list: " + take_pending_error_text();
    }
    return out;
  }
  if (PyTuple_CheckExact(obj)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    nb::object out = nb::steal(PyTuple_New(n));
    if (!out.is_valid()) return "failed to build tuple: " + take_pending_error_text();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Result<nb::object, std::string> r = substitute(PyTuple_GET_ITEM(obj, i), deps, depth + 1);
      if (!r.ok()) return std::move(r).error();
      PyTuple_SET_ITEM(out.ptr(), i, std::move(r).value().release().ptr());
    }
    return out;
  }
  if (PyDict_CheckExact(obj)) {
    nb::object out = nb::steal(PyDict_New());
    if (!out.is_valid()) return "failed to build dict: " + take_pending_error_text();
    // A snapshot of the items: substitution may run code that changes the dict.
    nb::object items = nb::steal(PyDict_Items(obj));
    if (!items.is_valid()) return "failed to build dict: " + take_pending_error_text();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      Result<nb::object, std::string> r = substitute(PyTuple_GET_ITEM(pair, 1), deps, depth + 1);
      if (!r.ok()) return std::move(r).error();
      if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(pair, 0), r.value().ptr()) < 0) {
        return "failed to build dict: " + take_pending_error_text();
      }
    }
    return out;
  }
  PyObject* attr = nullptr;
  const int found = lookup_future_key(obj, &attr);
  if (found == 0) return nb::borrow(obj);
  if (found < 0) {
    // The lookup error is dropped: the object is passed on unchanged.
    PyErr_Clear();
    return nb::borrow(obj);
  }
  nb::object key_attr = nb::steal(attr);
  nb::object key_str = nb::steal(PyObject_Str(key_attr.ptr()));
  std::optional<std::string> key = key_str.is_valid() ? str_text(key_str.ptr()) : std::nullopt;
  if (!key) return "failed to get future key: " + take_pending_error_text();
  const worker::DataValue* value = deps.find(*key);
  if (value == nullptr) return "missing dependency data for key: " + *key;
  if (const auto* py = value->as<PyValue>()) return nb::borrow(py->object());
  if (const auto* array = value->as<ArrayValue>()) {
    try {
      return array_to_pyobject(*array);
    } catch (nb::python_error& e) {
      e.restore();
      return "failed to rebuild array dep: " + take_pending_error_text();
    }
  }
  return "expected Python dep, got raw bytes: " + *key;
}

// Result classification: the live-array form, or nothing for the general path.
std::optional<ArrayMeta> live_array(ThreadCaches& c, PyObject* result) {
  if (!c.ndarray_decided) {
    c.ndarray_decided = true;
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy != nullptr) {
      if (PyObject* t = PyObject_GetAttrString(numpy, "ndarray")) c.ndarray_type = PyObjectOwner::adopt(t);
      Py_DECREF(numpy);
    }
    PyErr_Clear();
  }
  if (!c.ndarray_type || reinterpret_cast<PyObject*>(Py_TYPE(result)) != c.ndarray_type->object()) {
    return std::nullopt;
  }
  auto attr = [](PyObject* o, const char* name) { return nb::steal(PyObject_GetAttrString(o, name)); };
  auto one_of = [](PyObject* s, std::string_view allowed) {
    std::string text;
    return utf8_of(s, text) && text.size() == 1 && allowed.find(text[0]) != std::string_view::npos;
  };
  ArrayMeta meta;
  bool ok = [&] {
    nb::object dtype = attr(result, "dtype");
    if (!dtype.is_valid()) return false;
    nb::object kind = attr(dtype.ptr(), "kind"), order = attr(dtype.ptr(), "byteorder");
    nb::object dstr = attr(dtype.ptr(), "str"), itemsize = attr(dtype.ptr(), "itemsize");
    if (!kind.is_valid() || !one_of(kind.ptr(), "biufcmM")) return false;
    if (!order.is_valid() || !one_of(order.ptr(), "<=|")) return false;
    if (!dstr.is_valid() || !utf8_of(dstr.ptr(), meta.dtype)) return false;
    if (!itemsize.is_valid() || !PyLong_Check(itemsize.ptr())) return false;
    meta.itemsize = static_cast<size_t>(PyLong_AsUnsignedLongLong(itemsize.ptr()));
    nb::object shape = attr(result, "shape"), strides = attr(result, "strides");
    if (!shape.is_valid() || !PyTuple_Check(shape.ptr()) || !strides.is_valid() || !PyTuple_Check(strides.ptr()) ||
        PyTuple_GET_SIZE(shape.ptr()) != PyTuple_GET_SIZE(strides.ptr())) {
      return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
      meta.shape.push_back(PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(shape.ptr(), i)));
      meta.strides.push_back(PyLong_AsLongLong(PyTuple_GET_ITEM(strides.ptr(), i)));
    }
    nb::object iface = attr(result, "__array_interface__");
    if (!iface.is_valid() || !PyDict_Check(iface.ptr())) return false;
    PyObject* data = PyDict_GetItemString(iface.ptr(), "data");  // borrowed
    if (data == nullptr || !PyTuple_Check(data) || PyTuple_GET_SIZE(data) < 1) return false;
    const unsigned long long address = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(data, 0));
    if (PyErr_Occurred()) return false;
    meta.data = HeldView{PyObjectOwner::adopt(nb::borrow(result).release().ptr()),
                         reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address))};
    return true;
  }();
  if (!ok || PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return meta;
}

// Results pickled by the executor right after the call, while it holds the
// interpreter lock anyway: a value a client asks for is then sent without
// taking the lock again. Only immutable values of bounded size qualify (the
// pickle must stay what pickling the object later would give, and a value
// nobody asks for must not cost much).
constexpr Py_ssize_t kMaxEagerPickleText = 4096;
constexpr Py_ssize_t kMaxEagerPickleItems = 64;
constexpr int kMaxEagerPickleDepth = 4;

bool eagerly_picklable(PyObject* obj, int depth) {
  if (obj == Py_None || PyBool_Check(obj) || PyFloat_CheckExact(obj) || PyComplex_CheckExact(obj)) return true;
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    (void)PyLong_AsLongLongAndOverflow(obj, &overflow);
    return overflow == 0;
  }
  if (PyUnicode_CheckExact(obj)) return PyUnicode_GET_LENGTH(obj) <= kMaxEagerPickleText;
  if (PyBytes_CheckExact(obj)) return PyBytes_GET_SIZE(obj) <= kMaxEagerPickleText;
  if (PyTuple_CheckExact(obj) && depth < kMaxEagerPickleDepth && PyTuple_GET_SIZE(obj) <= kMaxEagerPickleItems) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
      if (!eagerly_picklable(PyTuple_GET_ITEM(obj, i), depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// pickle.dumps(obj, protocol=5) of a value eagerly_picklable accepted; empty
// (and no error left pending) when pickling fails: it is retried, and its
// failure reported, when the value is sent.
HeldPickle eager_pickle(ThreadCaches& c, PyObject* obj) {
  if (plain_pickle(obj, c.pickle_scratch)) return HeldPickle(c.pickle_scratch);
  if (!c.protocol_kwnames) {
    PyObject* names = Py_BuildValue("(s)", "protocol");
    PyObject* five = PyLong_FromLong(5);
    if (names == nullptr || five == nullptr) {
      Py_XDECREF(names);
      Py_XDECREF(five);
      PyErr_Clear();
      return {};
    }
    c.protocol_kwnames = PyObjectOwner::adopt(names);
    c.protocol_5 = PyObjectOwner::adopt(five);
  }
  nb::object dumps;
  try {
    dumps = serialization::pickle_dumps();
  } catch (nb::python_error&) {
    PyErr_Clear();
    return {};
  }
  PyObject* args[] = {obj, c.protocol_5->object()};
  nb::object pickled = nb::steal(PyObject_Vectorcall(dumps.ptr(), args, 1, c.protocol_kwnames->object()));
  if (!pickled.is_valid() || !PyBytes_Check(pickled.ptr())) {
    PyErr_Clear();
    return {};
  }
  const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(pickled.ptr()));
  return HeldPickle(std::span<const uint8_t>(p, static_cast<size_t>(PyBytes_GET_SIZE(pickled.ptr()))));
}

uint64_t array_nbytes(const ArrayMeta& meta) {
  uint64_t n = meta.itemsize;
  for (uint64_t extent : meta.shape) {
    if (__builtin_mul_overflow(n, extent, &n)) return UINT64_MAX;
  }
  return n;
}

// Unpickles a callable under the process-wide unpickling lock, taken with
// the interpreter lock released (the fixed lock order).
nb::object unpickle_function_locked(PyObject* loads, std::span<const uint8_t> pickle, std::string& error) {
  std::unique_lock<std::mutex> lock(unpickle_lock(), std::defer_lock);
  {
    ReleasedInterpreter unlocked;
    lock.lock();
  }
  serialization::import_pickle_modules(pickle);
  nb::object data = nb::steal(serialization::new_bytes(pickle));
  nb::object fn = data.is_valid() ? nb::steal(PyObject_CallOneArg(loads, data.ptr())) : nb::object();
  if (!fn.is_valid()) error = take_pending_error_text();
  {
    ReleasedInterpreter unlocked;
    lock.unlock();
  }
  return fn;
}

nb::object load_function(ThreadCaches& c, PyObject* loads, std::span<const uint8_t> pickle, std::string& error) {
  const bool cacheable = pickle.size() <= kMaxCachedFunctionPickle;
  const std::string_view key(reinterpret_cast<const char*>(pickle.data()), pickle.size());
  if (cacheable) {
    if (c.last_function != nullptr && c.last_function->first == key) {
      return nb::borrow(c.last_function->second->object());
    }
    auto it = c.functions.find(key);
    if (it != c.functions.end()) {
      c.last_function = &*it;
      return nb::borrow(it->second->object());
    }
  }
  nb::object fn = unpickle_function_locked(loads, pickle, error);
  if (!fn.is_valid() || !cacheable) return fn;
  if (c.functions.size() >= kMaxCachedFunctions) {
    c.last_function = nullptr;
    c.functions.clear();
  }
  auto [it, inserted] = c.functions.emplace(std::string(key), PyObjectOwner::adopt(nb::object(fn).release().ptr()));
  c.last_function = &*it;
  return fn;
}

}  // namespace

TaskFailure text_failure(std::string_view text) {
  return TaskFailure{Bytes(text.begin(), text.end()), std::string(text)};
}

uint64_t current_thread_id() {
  static std::atomic<uint64_t> next_sequence{1};
  thread_local const uint64_t id = [] {
    const uint64_t seq = next_sequence.fetch_add(1, std::memory_order_relaxed);
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(seq >> (8 * i));
    return siphash13(0, 0, le);
  }();
  return id;
}

TaskFailure serialize_error_msg(std::string_view text) {
  TaskFailure failure{Bytes(text.begin(), text.end()), std::string(text)};
  try {
    nb::object dumps = serialization::cloudpickle_dumps();
    nb::object msg = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!msg.is_valid()) throw nb::python_error();
    nb::object exc = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, msg.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    nb::object payload = nb::steal(PyObject_CallOneArg(dumps.ptr(), exc.ptr()));
    if (!payload.is_valid() || !PyBytes_Check(payload.ptr())) throw nb::python_error();
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(payload.ptr()));
    failure.exception.assign(p, p + PyBytes_GET_SIZE(payload.ptr()));
  } catch (nb::python_error&) {
    // The plain text stands in; the client raises it as RuntimeError.
  }
  PyErr_Clear();
  return failure;
}

TaskFailure take_pending_task_failure() {
  nb::object exc = nb::steal(take_pending_exception());
  if (!exc.is_valid()) return serialize_error_msg("unknown error");
  const std::string text = exception_text(exc.ptr());
  TaskFailure failure{Bytes(text.begin(), text.end()), text};
  if (PyObject* tb = PyImport_ImportModule("traceback")) {
    nb::object formatted = nb::steal(PyObject_CallMethod(tb, "format_exception", "O", exc.ptr()));
    Py_DECREF(tb);
    nb::object empty = nb::steal(PyUnicode_FromString(""));
    if (formatted.is_valid() && empty.is_valid()) {
      nb::object joined = nb::steal(PyUnicode_Join(empty.ptr(), formatted.ptr()));
      std::string out;
      if (joined.is_valid() && utf8_of(joined.ptr(), out)) failure.traceback = std::move(out);
    }
  }
  PyErr_Clear();
  try {
    nb::object payload = nb::steal(PyObject_CallOneArg(serialization::cloudpickle_dumps().ptr(), exc.ptr()));
    if (payload.is_valid() && PyBytes_Check(payload.ptr())) {
      const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(payload.ptr()));
      failure.exception.assign(p, p + PyBytes_GET_SIZE(payload.ptr()));
    }
  } catch (nb::python_error&) {
  }
  PyErr_Clear();
  return failure;
}

namespace {

// The types the stand-in sizes with sys.getsizeof alone (its _ATOMS).
bool standin_atom(PyObject* obj) {
  return obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
         PyComplex_CheckExact(obj) || PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) ||
         PyByteArray_CheckExact(obj);
}

PyObject* getsizeof_name() {
  static PyObject* name = PyUnicode_InternFromString("getsizeof");
  return name;
}

// Whether `fn` is the stand-in's own sizeof, defined in `module`.
bool is_standin_sizeof(PyObject* module, PyObject* fn) {
  const char* name = PyModule_GetName(module);
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(name) == "lorvik._vovo_standin.sizeof" && PyFunction_Check(fn) &&
         PyFunction_GET_GLOBALS(fn) == PyModule_GetDict(module);
}

PyObject* sizeof_method_name() {
  static PyObject* name = PyUnicode_InternFromString("__sizeof__");
  return name;
}

// sys.getsizeof(obj), no error left pending. An object outside the
// collector's care (every plain value) is its __sizeof__, called without
// the bound method sys.getsizeof makes for it.
std::optional<int64_t> interpreter_sizeof(PyObject* obj) {
  if (!PyObject_IS_GC(obj) && sizeof_method_name() != nullptr) {
    nb::object r = nb::steal(PyObject_CallMethodNoArgs(obj, sizeof_method_name()));
    const Py_ssize_t size = r.is_valid() ? PyLong_AsSsize_t(r.ptr()) : -1;
    if (size >= 0) return size;
    PyErr_Clear();
  }
  const size_t size = _PySys_GetSizeOf(obj);
  if (size != static_cast<size_t>(-1)) return static_cast<int64_t>(size);
  PyErr_Clear();
  return std::nullopt;
}

// Remembers sys.getsizeof for the stand-in's plain values.
void decide_standin_getsizeof(ThreadCaches& c) {
  PyObject* sys = PyImport_AddModule("sys");  // borrowed
  if (sys == nullptr || getsizeof_name() == nullptr) return;
  PyObject* dict = PyModule_GetDict(sys);  // borrowed
  PyObject* getsizeof = PyDict_GetItemWithError(dict, getsizeof_name());  // borrowed
  if (getsizeof == nullptr) return;
  c.sys_dict = PyObjectOwner::adopt(nb::borrow(dict).release().ptr());
  c.standin_getsizeof = PyObjectOwner::adopt(nb::borrow(getsizeof).release().ptr());
}

int64_t sizeof_with(ThreadCaches& c, nb::handle obj) {
  if (!c.sizeof_decided) {
    c.sizeof_decided = true;
    if (PyObject* module = import_vovo_submodule("sizeof")) {
      if (PyObject* fn = PyObject_GetAttrString(module, "sizeof")) {
        c.sizeof_fn = PyObjectOwner::adopt(fn);
        if (is_standin_sizeof(module, fn)) decide_standin_getsizeof(c);
      }
      Py_DECREF(module);
    }
    PyErr_Clear();
  }
  // The stand-in's answer for a plain value without running it: the
  // interpreter's own size, as long as sys.getsizeof is still the one it calls.
  if (c.standin_getsizeof && standin_atom(obj.ptr()) &&
      PyDict_GetItemWithError(c.sys_dict->object(), getsizeof_name()) == c.standin_getsizeof->object()) {
    if (std::optional<int64_t> size = interpreter_sizeof(obj.ptr())) return *size;
  }
  auto as_size = [](PyObject* r) -> std::optional<int64_t> {
    if (r == nullptr) return std::nullopt;
    const long long v = PyLong_AsLongLong(r);
    Py_DECREF(r);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return v;
  };
  if (c.sizeof_fn) {
    if (auto v = as_size(PyObject_CallOneArg(c.sizeof_fn->object(), obj.ptr()))) return *v;
    PyErr_Clear();
  }
  PyObject* getsizeof = PySys_GetObject("getsizeof");  // borrowed
  if (getsizeof != nullptr) {
    if (auto v = as_size(PyObject_CallOneArg(getsizeof, obj.ptr()))) return *v;
  }
  PyErr_Clear();
  return 0;
}

}  // namespace

int64_t get_sizeof(nb::handle obj) { return sizeof_with(caches, obj); }

Result<nb::object, TaskFailure> resolve_futures(nb::handle obj, const DependencyValues& dependencies) {
  DependencyIndex index(dependencies);
  Result<nb::object, std::string> r = substitute(obj.ptr(), index, 0);
  if (!r.ok()) return serialize_error_msg(r.error());
  return std::move(r).value();
}

ExecuteOutcome execute_python_task(const SharedBytes& run_spec, const DependencyValues& dependencies,
                                   uint64_t trace_id, uint64_t parent_span_id, const Key& key) {
  ExecutionCounters& counters = execution_counters();
  ThreadCaches& c = caches;
  const uint64_t thread_id = current_thread_id();
  Result<::lorvik::serialization::RunSpecParts> parts = ::lorvik::serialization::split_run_spec(run_spec.span());
  if (!parts.ok()) return text_failure(parts.error().message);

  // Declared before the entry: its spans go into the ring once the
  // interpreter lock has been let go, not while the other executors wait.
  HeldSpans spans(trace_id, parent_span_id, key.view());
  // Adjacent phases share their boundary: one clock reading ends one and
  // starts the next, and stamps the spans and start-stops there too (most of
  // these readings are taken under the interpreter lock, which every other
  // executor of the worker waits for).
  const Clock::time_point gil_start = Clock::now();
  HeldSpans::Scope gil_span = spans.open_at("worker.exec.gil", gil_start);
  std::optional<PythonEntry> entry = PythonEntry::try_enter();
  if (!entry) return text_failure(kInterpreterShuttingDown);
  const Clock::time_point import_start = counters.acquire_gil.add_since(gil_start);
  gil_span.close_at(import_start);
  nb::object loads;
  try {
    loads = serialization::pickle_loads();
  } catch (nb::python_error& e) {
    e.restore();
    return serialize_error_msg("failed to import pickle: " + take_pending_error_text());
  }
  const Clock::time_point deserialize_start = counters.import_pickle.add_since(import_start);

  std::vector<Startstop> startstops;
  startstops.reserve(2);
  const uint64_t deserialize_start_ns = now_ns_at(deserialize_start);
  Clock::time_point deserialize_end;
  nb::object fn, args;
  {
    HeldSpans::Scope span = spans.open_at("worker.exec.deserialize", deserialize_start);
    std::string error;
    fn = load_function(c, loads.ptr(), parts->func_pickle, error);
    if (!fn.is_valid()) return serialize_error_msg("failed to unpickle func: " + error);
    const Clock::time_point args_start = counters.deser_func.add_since(deserialize_start);

    if (parts->args_pickle.size() <= kMaxCopiedArgsPickle) {
      args = plain_unpickle(parts->args_pickle);
      if (!args.is_valid()) {
        serialization::import_pickle_modules(parts->args_pickle);
        nb::object data = nb::steal(serialization::new_bytes(parts->args_pickle));
        if (data.is_valid()) args = nb::steal(PyObject_CallOneArg(loads.ptr(), data.ptr()));
      }
    } else if (args = unpickle_sharing(parts->args_pickle, run_spec); !args.is_valid()) {
      // Unpickled straight from the run specification, which outlives the
      // view: a large argument is not copied into a bytes object first.
      nb::object view = nb::steal(PyMemoryView_FromMemory(
          reinterpret_cast<char*>(const_cast<uint8_t*>(parts->args_pickle.data())),
          static_cast<Py_ssize_t>(parts->args_pickle.size()), PyBUF_READ));
      if (view.is_valid()) {
        serialization::import_pickle_modules(parts->args_pickle);
        // The large argument's bytes object is the one copy left: into kept pages.
        const KeptPageAllocations kept;
        args = nb::steal(PyObject_CallOneArg(loads.ptr(), view.ptr()));
      }
      if (args.is_valid()) {
        // Nothing may read the run specification through the view after this.
        nb::object released = nb::steal(PyObject_CallMethod(view.ptr(), "release", nullptr));
        if (!released.is_valid()) PyErr_Clear();
      }
    }
    if (!args.is_valid()) return serialize_error_msg("failed to unpickle args: " + take_pending_error_text());
    const Clock::time_point resolve_start = counters.deser_args.add_since(args_start);

    if (!PyTuple_Check(args.ptr())) {
      return serialize_error_msg(str_cat("args is not a tuple: '", Py_TYPE(args.ptr())->tp_name,
                                         "' object cannot be converted to 'PyTuple'"));
    }
    if (!dependencies.empty()) {
      DependencyIndex index(dependencies);
      const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
      std::vector<nb::object> items;
      items.reserve(static_cast<size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        Result<nb::object, std::string> r = substitute(PyTuple_GET_ITEM(args.ptr(), i), index, 1);
        if (!r.ok()) return serialize_error_msg(r.error());
        items.push_back(std::move(r).value());
      }
      nb::object rebuilt = nb::steal(PyTuple_New(n));
      if (!rebuilt.is_valid()) {
        return serialize_error_msg("failed to create args tuple: " + take_pending_error_text());
      }
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(rebuilt.ptr(), i, items[static_cast<size_t>(i)].release().ptr());
      }
      args = std::move(rebuilt);
    }
    deserialize_end = counters.resolve_deps.add_since(resolve_start);
    span.close_at(deserialize_end);
  }
  counters.deserialize.add(deserialize_start, deserialize_end);

  const Clock::time_point call_start = Clock::now();
  const uint64_t compute_start_ns = now_ns_at(call_start);
  startstops.push_back(Startstop{StartstopAction::Deserialize, deserialize_start_ns, compute_start_ns});
  nb::object result;
  Clock::time_point call_end;
  {
    HeldSpans::Scope span = spans.open_at("worker.exec.call", call_start);
    result = nb::steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
    call_end = Clock::now();
    span.close_at(call_end);
    if (!result.is_valid()) return take_pending_task_failure();
  }
  counters.call.add(call_start, call_end);
  startstops.push_back(Startstop{StartstopAction::Compute, compute_start_ns, now_ns_at(call_end)});

  ExecuteSuccess success;
  success.thread_id = thread_id;
  success.startstops = std::move(startstops);
  if (std::optional<ArrayMeta> array = live_array(c, result.ptr())) {
    success.nbytes = array_nbytes(*array);
    success.value = ArrayValue::make(std::move(*array));
  } else {
    const int64_t size = sizeof_with(c, result);
    success.nbytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    HeldPickle pickled = eagerly_picklable(result.ptr(), 0) ? eager_pickle(c, result.ptr()) : HeldPickle();
    success.value = PyValue::adopt(result.release().ptr(), std::move(pickled));
  }
  return success;
}

worker::ExecuteFn execute_callback() { return &execute_python_task; }

}  // namespace execution

}  // namespace lorvik::python
