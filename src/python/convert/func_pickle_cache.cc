// The process-wide function-pickle cache behind get_or_serialize_func.
//
// Keyed by the identities of a function's code object and closure tuple, so
// that a function submitted many times (or remade by the same definition) is
// pickled once. That key alone is not sound: the pickle also captures the
// function's name, module, defaults, attributes, the contents of its closure
// cells and, for a pickle by value, the globals its code reads. So each entry
// keeps what the pickle captured and a hit is served only when all of it is
// still the same:
//   - pickled by reference (pickle.dumps): the pickle is the module and
//     qualified name; a hit needs both unchanged and the name to still lead
//     to this very function.
//   - pickled by value (cloudpickle): every captured object must be one whose
//     identity fixes its pickle (immutable atoms and tuples of them, modules,
//     builtins, classes and functions importable by reference) or a function
//     itself pickled by value, whose own captures are kept the same way.
//     A capture that can change in place (a list, a dict value, an instance,
//     a class from the main script) makes the function uncacheable: it is
//     pickled on every call instead.
// Names the code reads are taken from co_names (a superset of the globals
// cloudpickle keeps), so an entry never misses a global the pickle holds.
//
// Concurrency: entries are immutable and shared; the map is behind a
// readers-writer lock held only around map operations, never while Python
// runs. Every caller holds the interpreter lock, and entries (which hold
// Python references) are dropped only by such callers, outside the map lock.
#include <nanobind/nanobind.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "python/runtime/execution_counters.h"
#include "python/convert/serialization.h"

namespace nb = nanobind;

namespace lorvik::python::serialization {

namespace {

constexpr size_t kMaxEntries = 4096;     // the map is emptied whole beyond this
constexpr size_t kMaxCaptures = 512;     // objects one entry may keep for its checks
constexpr size_t kMaxFunctions = 16;     // functions pickled by value inside one pickle
constexpr size_t kMaxTupleDepth = 8;     // nesting of tuples inside one captured value
constexpr size_t kMaxCodeDepth = 16;     // nesting of code objects inside one function

PyFunctionObject* as_function(PyObject* f) { return reinterpret_cast<PyFunctionObject*>(f); }

// Immutable values compared by value: equal ones pickle to equal bytes.
// Floats and complex numbers compare by bits, so 0.0 and -0.0 differ.
bool same_value(PyObject* a, PyObject* b, size_t depth = 0) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || Py_TYPE(a) != Py_TYPE(b) || depth > kMaxTupleDepth) return false;
  if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, b) == 0;
  if (PyLong_CheckExact(a)) return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
  if (PyBytes_CheckExact(a)) {
    return PyBytes_GET_SIZE(a) == PyBytes_GET_SIZE(b) &&
           std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(a))) == 0;
  }
  if (PyFloat_CheckExact(a)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (PyComplex_CheckExact(a)) {
    const Py_complex x = PyComplex_AsCComplex(a), y = PyComplex_AsCComplex(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (PyTuple_CheckExact(a)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(a);
    if (PyTuple_GET_SIZE(b) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!same_value(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i), depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// One captured object and, for a dict, its items at capture time.
struct Captured {
  nb::object obj;  // null: absent
  bool is_dict = false;
  // For a function's annotations and attribute dict, which Python creates
  // empty on first access (pickling itself reads them): absent equals empty.
  bool absent_is_empty = false;
  std::vector<std::pair<nb::object, nb::object>> items;

  bool matches(PyObject* now) const {
    if (absent_is_empty && (now == nullptr || obj.ptr() == nullptr)) {
      const bool then_empty = obj.ptr() == nullptr || (is_dict && items.empty());
      const bool now_empty = now == nullptr || (PyDict_CheckExact(now) && PyDict_GET_SIZE(now) == 0);
      return then_empty && now_empty;
    }
    if (!is_dict) return same_value(now, obj.ptr());
    if (now == nullptr || !PyDict_CheckExact(now) || PyDict_GET_SIZE(now) != static_cast<Py_ssize_t>(items.size())) {
      return false;
    }
    for (const auto& [key, value] : items) {
      PyObject* v = PyDict_GetItemWithError(now, key.ptr());
      if (v == nullptr) {
        PyErr_Clear();
        return false;
      }
      if (!same_value(v, value.ptr())) return false;
    }
    return true;
  }
};

struct GlobalRead {
  nb::object name;
  Captured value;  // absent when the name was not defined
};

// What a pickle by value captured of one function.
struct FunctionCapture {
  nb::object function;  // null for the submitted function itself: it differs between hits
  Captured code, closure, globals, name, qualname, module, doc, defaults, kwdefaults, annotations, attrs;
  std::vector<Captured> cells;
  std::vector<GlobalRead> reads;

  bool matches(PyObject* f) const {
    if (!PyFunction_Check(f)) return false;
    PyFunctionObject* fn = as_function(f);
    if (!code.matches(fn->func_code) || !closure.matches(fn->func_closure) ||
        globals.obj.ptr() != fn->func_globals || !name.matches(fn->func_name) ||
        !qualname.matches(fn->func_qualname) || !module.matches(fn->func_module) || !doc.matches(fn->func_doc) ||
        !defaults.matches(fn->func_defaults) || !kwdefaults.matches(fn->func_kwdefaults) ||
        !annotations.matches(fn->func_annotations) || !attrs.matches(fn->func_dict)) {
      return false;
    }
    if (fn->func_closure != nullptr) {
      if (PyTuple_GET_SIZE(fn->func_closure) != static_cast<Py_ssize_t>(cells.size())) return false;
      for (size_t i = 0; i < cells.size(); ++i) {
        if (!cells[i].matches(PyCell_GET(PyTuple_GET_ITEM(fn->func_closure, static_cast<Py_ssize_t>(i))))) {
          return false;
        }
      }
    }
    for (const GlobalRead& read : reads) {
      PyObject* v = PyDict_GetItemWithError(fn->func_globals, read.name.ptr());
      if (v == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (!read.value.matches(v)) return false;
    }
    return true;
  }
};

// `getattr(obj, name)` as a str's UTF-8 text; nullopt (no error left) otherwise.
std::optional<std::string> str_attr(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (v == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (PyUnicode_Check(v)) {
    Py_ssize_t len = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(v, &len)) out.emplace(s, static_cast<size_t>(len));
  }
  Py_DECREF(v);
  PyErr_Clear();
  return out;
}

// A module name and the parts of a qualified name inside it: what a pickle by
// reference holds. Python str objects, so checking it costs one dict lookup
// and one attribute lookup per part.
struct NamePath {
  nb::object module;
  std::vector<nb::object> parts;

  static std::optional<NamePath> of(const std::string& module, const std::string& qualname) {
    NamePath path;
    path.module = nb::steal(PyUnicode_FromStringAndSize(module.data(), static_cast<Py_ssize_t>(module.size())));
    if (!path.module.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
    size_t start = 0;
    while (true) {
      const size_t dot = qualname.find('.', start);
      const std::string part = qualname.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      nb::object s = nb::steal(PyUnicode_InternFromString(part.c_str()));
      if (!s.is_valid()) {
        PyErr_Clear();
        return std::nullopt;
      }
      path.parts.push_back(std::move(s));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return path;
  }

  // Whether the name leads to `obj`: the test a pickle by reference passes,
  // and what makes its bytes name `obj`.
  bool leads_to(PyObject* obj) const {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (modules == nullptr || !PyDict_Check(modules)) return false;
    PyObject* m = PyDict_GetItemWithError(modules, module.ptr());  // borrowed
    if (m == nullptr) {
      PyErr_Clear();
      return false;
    }
    nb::object cur = nb::borrow(m);
    for (const nb::object& part : parts) {
      PyObject* next = PyObject_GetAttr(cur.ptr(), part.ptr());
      if (next == nullptr) {
        PyErr_Clear();
        return false;
      }
      cur = nb::steal(next);
    }
    return cur.ptr() == obj;
  }
};

// Builds the captures of one pickle by value; fails (nullopt) as soon as a
// capture could change without changing its identity.
class CaptureBuilder {
 public:
  CaptureBuilder() {
    // Modules the user asked cloudpickle to pickle by value.
    if (PyObject* cp = PyImport_ImportModule("cloudpickle")) {
      if (PyObject* set = PyObject_CallMethod(cp, "list_registry_pickle_by_value", nullptr)) {
        if (PyObject* it = PyObject_GetIter(set)) {
          while (PyObject* item = PyIter_Next(it)) {
            Py_ssize_t len = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(item, &len)) by_value_modules_.emplace_back(s, static_cast<size_t>(len));
            Py_DECREF(item);
          }
          Py_DECREF(it);
        }
        Py_DECREF(set);
      }
      Py_DECREF(cp);
    }
    PyErr_Clear();
  }

  // The captures of `f` and of every function it pulls in by value.
  std::optional<std::vector<FunctionCapture>> capture_function(PyObject* f) {
    functions_.clear();
    if (!add_function(f, /*top=*/true)) return std::nullopt;
    return std::move(functions_);
  }

 private:
  bool registered_by_value(const std::string& module) const {
    for (const std::string& m : by_value_modules_) {
      if (module == m || (module.size() > m.size() && module.compare(0, m.size(), m) == 0 && module[m.size()] == '.')) {
        return true;
      }
    }
    return false;
  }

  // A function or class that cloudpickle writes by reference.
  bool pickled_by_reference(PyObject* obj) {
    std::optional<std::string> module = str_attr(obj, "__module__");
    std::optional<std::string> qualname = str_attr(obj, "__qualname__");
    if (!module || !qualname || *module == "__main__" || registered_by_value(*module)) return false;
    std::optional<NamePath> path = NamePath::of(*module, *qualname);
    return path && path->leads_to(obj);
  }

  bool module_by_reference(PyObject* m) {
    std::optional<std::string> name = str_attr(m, "__name__");
    if (!name || *name == "__main__" || registered_by_value(*name)) return false;
    PyObject* modules = PySys_GetObject("modules");
    return modules != nullptr && PyDict_Check(modules) && PyDict_GetItemString(modules, name->c_str()) == m;
  }

  bool budget() { return ++captures_ <= kMaxCaptures; }

  // Whether `obj`'s identity (or value) fixes how it pickles; a function
  // pickled by value is followed and captured in turn.
  bool stable(PyObject* obj, size_t depth) {
    if (!budget() || depth > kMaxTupleDepth) return false;
    if (obj == Py_None || obj == Py_True || obj == Py_False || obj == Py_Ellipsis || obj == Py_NotImplemented) {
      return true;
    }
    if (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyComplex_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
        PyBytes_CheckExact(obj)) {
      return true;
    }
    if (PyTuple_CheckExact(obj)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
        if (!stable(PyTuple_GET_ITEM(obj, i), depth + 1)) return false;
      }
      return true;
    }
    if (PyModule_CheckExact(obj)) return module_by_reference(obj);
    if (PyCFunction_Check(obj)) {
      // A builtin bound to an object (`[].append`) pickles that object too.
      PyObject* self = PyCFunction_GET_SELF(obj);
      return self == nullptr || PyModule_Check(self);
    }
    if (PyType_Check(obj)) {
      const auto* t = reinterpret_cast<PyTypeObject*>(obj);
      return !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || pickled_by_reference(obj);
    }
    if (PyFunction_Check(obj)) return pickled_by_reference(obj) || add_function(obj, /*top=*/false);
    return false;
  }

  std::optional<Captured> capture(PyObject* obj) {
    Captured c;
    if (obj == nullptr) return c;
    c.obj = nb::borrow(obj);
    if (PyDict_CheckExact(obj)) {
      c.is_dict = true;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !stable(value, 0)) return std::nullopt;
        c.items.emplace_back(nb::borrow(key), nb::borrow(value));
      }
      return c;
    }
    if (!stable(obj, 0)) return std::nullopt;
    return c;
  }

  void collect_names(PyObject* code, std::unordered_set<std::string>& names, size_t depth) {
    if (depth > kMaxCodeDepth) return;
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(co->co_names); ++i) {
      Py_ssize_t len = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(co->co_names, i), &len)) {
        names.emplace(s, static_cast<size_t>(len));
      }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(co->co_consts); ++i) {
      PyObject* c = PyTuple_GET_ITEM(co->co_consts, i);
      if (PyCode_Check(c)) collect_names(c, names, depth + 1);
    }
    PyErr_Clear();
  }

  bool add_function(PyObject* f, bool top) {
    if (!seen_.insert(f).second) return true;  // already captured (recursion between functions)
    if (functions_.size() >= kMaxFunctions) return false;
    PyFunctionObject* fn = as_function(f);
    FunctionCapture fc;
    if (!top) fc.function = nb::borrow(f);
    fc.globals.obj = nb::borrow(fn->func_globals);
    // The slot is reserved first so that functions reached from this one
    // follow it; captures of this one are filled in below.
    const size_t index = functions_.size();
    functions_.emplace_back();
    auto take = [&](Captured& slot, PyObject* obj) {
      std::optional<Captured> c = capture(obj);
      if (!c) return false;
      slot = std::move(*c);
      return true;
    };
    fc.code.obj = nb::borrow(fn->func_code);
    if (fn->func_closure != nullptr) fc.closure.obj = nb::borrow(fn->func_closure);
    if (!take(fc.name, fn->func_name) || !take(fc.qualname, fn->func_qualname) || !take(fc.module, fn->func_module) ||
        !take(fc.doc, fn->func_doc) || !take(fc.defaults, fn->func_defaults) ||
        !take(fc.kwdefaults, fn->func_kwdefaults) || !take(fc.annotations, fn->func_annotations) ||
        !take(fc.attrs, fn->func_dict)) {
      return false;
    }
    fc.annotations.absent_is_empty = true;
    fc.attrs.absent_is_empty = true;
    if (fn->func_closure != nullptr) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fn->func_closure); ++i) {
        std::optional<Captured> c = capture(PyCell_GET(PyTuple_GET_ITEM(fn->func_closure, i)));
        if (!c) return false;
        fc.cells.push_back(std::move(*c));
      }
    }
    std::unordered_set<std::string> names{"__package__", "__name__", "__path__", "__file__"};
    collect_names(fn->func_code, names, 0);
    for (const std::string& n : names) {
      nb::object key = nb::steal(PyUnicode_InternFromString(n.c_str()));
      if (!key.is_valid()) {
        PyErr_Clear();
        return false;
      }
      PyObject* v = PyDict_GetItemWithError(fn->func_globals, key.ptr());
      if (v == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      std::optional<Captured> c = capture(v);
      if (!c) return false;
      fc.reads.push_back(GlobalRead{std::move(key), std::move(*c)});
    }
    functions_[index] = std::move(fc);
    return true;
  }

  std::vector<std::string> by_value_modules_;
  std::unordered_set<PyObject*> seen_;
  std::vector<FunctionCapture> functions_;
  size_t captures_ = 0;
};

struct Entry {
  nb::object code, closure;  // the key's objects, held so their identities stay unique
  SharedBytes bytes;
  PickleRoute route = PickleRoute::ByReference;
  // By reference: the function's own name fields and the path they form.
  nb::object module, qualname;
  NamePath path;
  // By value: [0] is the submitted function, the rest are pulled in by value.
  std::vector<FunctionCapture> functions;

  bool serves(PyObject* f) const {
    if (route == PickleRoute::ByReference) {
      const PyFunctionObject* fn = as_function(f);
      return same_value(fn->func_module, module.ptr()) && same_value(fn->func_qualname, qualname.ptr()) &&
             path.leads_to(f);
    }
    if (!functions[0].matches(f)) return false;
    for (size_t i = 1; i < functions.size(); ++i) {
      if (!functions[i].matches(functions[i].function.ptr())) return false;
    }
    return true;
  }
};

using CacheKey = std::pair<PyObject*, PyObject*>;
struct KeyHash {
  size_t operator()(const CacheKey& k) const noexcept {
    return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
  }
};
using EntryMap = std::unordered_map<CacheKey, std::shared_ptr<const Entry>, KeyHash>;

// Leaked: entries hold Python references and must never be destroyed at
// process exit, after the interpreter is gone.
struct Cache {
  std::shared_mutex mutex;
  EntryMap map;  // guarded by mutex
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

std::shared_ptr<const Entry> find(const CacheKey& key) {
  Cache& c = cache();
  std::shared_lock<std::shared_mutex> lock(c.mutex);
  auto it = c.map.find(key);
  return it == c.map.end() ? nullptr : it->second;
}

void insert(const CacheKey& key, std::shared_ptr<const Entry> entry) {
  Cache& c = cache();
  EntryMap dropped;  // destroyed after the lock is let go: dropping references runs Python
  std::shared_ptr<const Entry> replaced;
  {
    std::unique_lock<std::shared_mutex> lock(c.mutex);
    auto it = c.map.find(key);
    if (it != c.map.end()) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
      return;
    }
    if (c.map.size() >= kMaxEntries) dropped.swap(c.map);
    c.map.emplace(key, std::move(entry));
  }
}

}  // namespace

void clear_func_pickle_cache() {
  Cache& c = cache();
  EntryMap dropped;  // destroyed after the lock is let go: dropping references runs Python
  std::unique_lock<std::shared_mutex> lock(c.mutex);
  dropped.swap(c.map);
  lock.unlock();
}

SharedBytes get_or_serialize_func(nb::handle callable) {
  ExecutionCounters& counters = execution_counters();
  PyObject* f = callable.ptr();
  // Only plain functions: anything else with a __code__ (a bound method, say)
  // shares its code with objects that pickle differently.
  const bool cacheable = PyFunction_Check(f);
  CacheKey key{nullptr, nullptr};
  if (cacheable) {
    key = {as_function(f)->func_code, as_function(f)->func_closure};
    if (std::shared_ptr<const Entry> entry = find(key); entry && entry->serves(f)) {
      counters.func_cache_hits.fetch_add(1, std::memory_order_relaxed);
      return entry->bytes;
    }
  }
  counters.func_cache_misses.fetch_add(1, std::memory_order_relaxed);
  FunctionPickle pickled = dumps_func_routed(callable);
  if (!cacheable) return std::move(pickled.bytes);

  auto entry = std::make_shared<Entry>();
  entry->code = nb::borrow(key.first);
  if (key.second != nullptr) entry->closure = nb::borrow(key.second);
  entry->bytes = pickled.bytes;
  entry->route = pickled.route;
  if (pickled.route == PickleRoute::ByReference) {
    // What pickle wrote: the function's __module__ and __qualname__ (both
    // plain str fields of a function object).
    std::optional<std::string> m = str_attr(f, "__module__");
    std::optional<std::string> q = str_attr(f, "__qualname__");
    std::optional<NamePath> path = m && q ? NamePath::of(*m, *q) : std::nullopt;
    PyFunctionObject* fn = as_function(f);
    if (!path || fn->func_module == nullptr || !PyUnicode_CheckExact(fn->func_module)) return std::move(pickled.bytes);
    entry->module = nb::borrow(fn->func_module);
    entry->qualname = nb::borrow(fn->func_qualname);
    entry->path = std::move(*path);
  } else {
    std::optional<std::vector<FunctionCapture>> captured = CaptureBuilder().capture_function(f);
    if (!captured) return std::move(pickled.bytes);
    entry->functions = std::move(*captured);
  }
  insert(key, std::move(entry));
  return std::move(pickled.bytes);
}

size_t func_pickle_cache_size() {
  Cache& c = cache();
  std::shared_lock<std::shared_mutex> lock(c.mutex);
  return c.map.size();
}

}  // namespace lorvik::python::serialization
