#include "python/convert/serialization.h"

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include "comm/byte_buffer.h"
#include "core/logs/log.h"
#include "core/pickle/module_scan.h"
#include "python/convert/exception_text.h"
#include "python/runtime/owner.h"
#include "python/convert/wire_bytes.h"

namespace nb = nanobind;

namespace lorvik::python::serialization {

namespace {

// `module.attr` as a new reference, or nullptr with the error pending.
PyObject* import_attr(const char* module, const char* attr) {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) return nullptr;
  PyObject* a = PyObject_GetAttrString(m, attr);
  Py_DECREF(m);
  return a;
}

// A callable looked up on first success and kept until the thread ends. The
// owner defers its release when the thread ends without the lock.
struct ThreadSlot {
  std::shared_ptr<PyObjectOwner> owner;
};

nb::object cached_attr(ThreadSlot& slot, const char* module, const char* attr) {
  if (!slot.owner) {
    PyObject* found = import_attr(module, attr);
    if (found == nullptr) throw nb::python_error();
    slot.owner = PyObjectOwner::adopt(found);
  }
  return nb::borrow(slot.owner->object());
}

thread_local ThreadSlot pickle_dumps_slot;
thread_local ThreadSlot cloudpickle_dumps_slot;
thread_local ThreadSlot pickle_loads_slot;
thread_local ThreadSlot pickler_slot;
thread_local ThreadSlot namespace_slot;

// The bytes of a pickler's result; anything but bytes is a conversion error.
SharedBytes bytes_of(nb::handle result) { return SharedBytes(bytes_span(result)); }

// Calls `fn(arg)`; nullopt-like empty object with the error cleared when it raises.
nb::object call_or_clear(nb::handle fn, nb::handle arg) {
  PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
  if (r == nullptr) PyErr_Clear();
  return nb::steal(r);
}

nb::object call_or_throw(nb::handle fn, nb::handle arg) {
  PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
  if (r == nullptr) throw nb::python_error();
  return nb::steal(r);
}

bool names_main(const SharedBytes& b) {
  constexpr std::string_view kMain = "__main__";
  return b.size() >= kMain.size() && b.view().find(kMain) != std::string_view::npos;
}

nb::object bytes_object(std::span<const uint8_t> data) {
  PyObject* b = new_bytes(data);
  if (b == nullptr) throw nb::python_error();
  return nb::steal(b);
}

}  // namespace

PyObject* new_bytes(std::span<const uint8_t> data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
}

nb::object pickle_dumps() { return cached_attr(pickle_dumps_slot, "pickle", "dumps"); }
nb::object cloudpickle_dumps() { return cached_attr(cloudpickle_dumps_slot, "cloudpickle", "dumps"); }
nb::object pickle_loads() { return cached_attr(pickle_loads_slot, "pickle", "loads"); }

namespace {

// Whether `name` is in sys.modules with its import finished.
bool module_ready(const std::string& name) {
  nb::object key = nb::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!key.is_valid()) {
    PyErr_Clear();
    return false;
  }
  nb::object module = nb::steal(PyImport_GetModule(key.ptr()));
  if (!module.is_valid()) {
    PyErr_Clear();
    return false;
  }
  nb::object spec = nb::steal(PyObject_GetAttrString(module.ptr(), "__spec__"));
  nb::object initializing = spec.is_valid() ? nb::steal(PyObject_GetAttrString(spec.ptr(), "_initializing"))
                                            : nb::object();
  if (!initializing.is_valid()) {
    PyErr_Clear();
    return true;
  }
  const int busy = PyObject_IsTrue(initializing.ptr());
  if (busy < 0) PyErr_Clear();
  return busy == 0;
}

// Modules this thread found imported: a module once imported stays so, and
// a pickle of a numpy array names several.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
thread_local std::unordered_set<std::string, NameHash, NameEqual> ready_modules;
constexpr size_t kMaxReadyModules = 1024;

}  // namespace

void import_module_in_order(std::string_view module) {
  if (ready_modules.contains(module)) return;
  const std::string name(module);
  if (module_ready(name)) {
    if (ready_modules.size() >= kMaxReadyModules) ready_modules.clear();
    ready_modules.insert(name);
    return;
  }
  // Each package's import finishes (or is waited for) before the next
  // level's lock is taken.
  for (size_t end = name.find('.');; end = name.find('.', end + 1)) {
    const std::string prefix = name.substr(0, end);
    PyObject* imported = PyImport_ImportModule(prefix.c_str());
    if (imported == nullptr) {
      PyErr_Clear();
      return;
    }
    Py_DECREF(imported);
    if (end == std::string::npos) return;
  }
}

void import_pickle_modules(std::span<const uint8_t> pickle) {
  for (const std::string& module : pickle_scan::referenced_modules(pickle)) import_module_in_order(module);
}

FunctionPickle dumps_func_routed(nb::handle callable) {
  nb::object dumps = pickle_dumps();
  if (nb::object r = call_or_clear(dumps, callable); r.is_valid()) {
    SharedBytes bytes = bytes_of(r);
    // A callable from the main script pickles by reference to "__main__",
    // which names a different module on the worker.
    if (!names_main(bytes)) return {std::move(bytes), PickleRoute::ByReference};
  }
  return {bytes_of(call_or_throw(cloudpickle_dumps(), callable)), PickleRoute::ByValue};
}

SharedBytes dumps_func(nb::handle callable) { return dumps_func_routed(callable).bytes; }

std::span<const uint8_t> bytes_span(nb::handle obj) {
  if (!PyBytes_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", Py_TYPE(obj.ptr())->tp_name);
    throw nb::python_error();
  }
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj.ptr())), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr()))};
}

nb::object dumps_value_object(nb::handle value) {
  nb::object dumps = pickle_dumps();
  if (nb::object r = call_or_clear(dumps, value); r.is_valid()) return r;
  return call_or_throw(cloudpickle_dumps(), value);
}

SharedBytes dumps_value(nb::handle value) { return bytes_of(dumps_value_object(value)); }

namespace {

// The pickler's frame size target: a payload of at least this many bytes goes
// to its file whole, as the object it is.
constexpr Py_ssize_t kStreamedPieceBytes = 64 * 1024;

// Buffer exports, released together.
class Exports {
 public:
  Exports() = default;
  Exports(const Exports&) = delete;
  Exports& operator=(const Exports&) = delete;
  ~Exports() {
    for (Py_buffer& v : views_) PyBuffer_Release(&v);
  }
  // The bytes of `obj`'s buffer, exported with `flags` until this goes;
  // nullopt with the error set when it refuses.
  std::optional<std::span<const uint8_t>> add(PyObject* obj, int flags) {
    Py_buffer& v = views_.emplace_back();
    if (PyObject_GetBuffer(obj, &v, flags) != 0) {
      views_.pop_back();
      return std::nullopt;
    }
    return std::span<const uint8_t>(static_cast<const uint8_t*>(v.buf), static_cast<size_t>(v.len));
  }

 private:
  std::deque<Py_buffer> views_;
};

// A large C-contiguous array of plain numbers pickles (under the default
// protocol) as its reduction with its memory copied into a bytes object. The
// streaming pickler's reducer hands the pickler that same reduction with a
// stand-in bytes object of the same length in place of the copy: never
// written, so never faulted in. The pickler passes a payload that large to its
// file as the object itself, and the block takes the array's memory in its
// place, so the array is copied once instead of twice and the bytes are those
// of the plain pickle.
struct StandIn {
  nb::object placeholder;
  std::span<const uint8_t> data;  // the array's memory, exported until the block is built
};

class StandIns {
 public:
  void add(nb::object placeholder, std::span<const uint8_t> data) {
    items_.push_back(StandIn{std::move(placeholder), data});
  }
  const StandIn* find(PyObject* piece) const {
    for (const StandIn& s : items_) {
      if (s.placeholder.ptr() == piece) return &s;
    }
    return nullptr;
  }
  size_t size() const { return items_.size(); }
  Exports& exports() { return exports_; }

 private:
  Exports exports_;
  std::vector<StandIn> items_;
};

// The stand-ins of the run specification being pickled on this thread.
thread_local StandIns* t_stand_ins = nullptr;

// numpy.ndarray once numpy is imported (kept for the process).
PyObject* ndarray_type_if_imported() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
    if (numpy == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    type = PyObject_GetAttrString(numpy, "ndarray");
    Py_DECREF(numpy);
    if (type == nullptr) PyErr_Clear();
  }
  return type;
}

// Whether `dtype` is one of plain numbers (no objects, fields or subarrays),
// whose arrays numpy pickles as their memory.
bool plain_number_dtype(nb::handle dtype) {
  nb::object kind = dtype.attr("kind");
  Py_ssize_t len = 0;
  const char* k = PyUnicode_AsUTF8AndSize(kind.ptr(), &len);
  if (k == nullptr) throw nb::python_error();
  if (len != 1 || std::string_view("biufc").find(k[0]) == std::string_view::npos) return false;
  const int has_object = PyObject_IsTrue(dtype.attr("hasobject").ptr());
  if (has_object < 0) throw nb::python_error();
  return has_object == 0 && dtype.attr("fields").is_none() && dtype.attr("subdtype").is_none();
}

// numpy's reduction of an empty array of `dtype`, when it has the shape this
// file knows: (reconstruct, args, (version, shape, dtype, False, b"")).
nb::object empty_array_reduction(nb::handle dtype) {
  nb::object empty = nb::module_::import_("numpy").attr("empty")(nb::make_tuple(0), dtype);
  nb::object r = empty.attr("__reduce_ex__")(4);
  if (!PyTuple_CheckExact(r.ptr()) || PyTuple_GET_SIZE(r.ptr()) != 3) return {};
  PyObject* state = PyTuple_GET_ITEM(r.ptr(), 2);
  if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != 5) return {};
  PyObject* data = PyTuple_GET_ITEM(state, 4);
  if (PyTuple_GET_ITEM(state, 3) != Py_False || !PyBytes_CheckExact(data) || PyBytes_GET_SIZE(data) != 0) return {};
  const int same_dtype = PyObject_RichCompareBool(PyTuple_GET_ITEM(state, 2), dtype.ptr(), Py_EQ);
  if (same_dtype < 0) throw nb::python_error();
  return same_dtype == 1 ? r : nb::object();
}

// The reduction numpy gives `obj` with a stand-in for its data, or nothing
// (then the pickler reduces it as it always does). The shape of numpy's
// reduction is taken from an empty array of the same dtype and checked, so a
// numpy that reduces arrays otherwise is left to do it itself.
nb::object reduce_with_stand_in(nb::handle obj, StandIns& stand_ins) {
  PyObject* ndarray = ndarray_type_if_imported();
  if (ndarray == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) != ndarray) return {};
  try {
    // Only a payload the pickler hands to its file whole can be stood in for.
    // Asked first: an argument list of many small arrays pays one attribute
    // read per array here.
    const int64_t nbytes = nb::cast<int64_t>(obj.attr("nbytes"));
    if (nbytes < kStreamedPieceBytes || !nb::cast<bool>(obj.attr("flags").attr("c_contiguous"))) return {};
    // A reducer registered for arrays is the pickler's choice, not ours.
    nb::object table = nb::module_::import_("copyreg").attr("dispatch_table");
    const int registered = PyDict_Check(table.ptr()) ? PyDict_Contains(table.ptr(), ndarray) : 1;
    if (registered != 0) {
      PyErr_Clear();
      return {};
    }
    nb::object dtype = obj.attr("dtype");
    if (!plain_number_dtype(dtype)) return {};
    nb::object r = empty_array_reduction(dtype);
    if (!r.is_valid()) return {};
    std::optional<std::span<const uint8_t>> data = stand_ins.exports().add(obj.ptr(), PyBUF_C_CONTIGUOUS);
    if (!data) {
      PyErr_Clear();
      return {};
    }
    PyObject* state = PyTuple_GET_ITEM(r.ptr(), 2);
    nb::object stand_in = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data->size())));
    if (!stand_in.is_valid()) throw nb::python_error();
    // numpy's state: version, shape, the array's own dtype, Fortran order, data.
    nb::object new_state = nb::make_tuple(nb::handle(PyTuple_GET_ITEM(state, 0)), obj.attr("shape"), dtype,
                                          nb::handle(Py_False), stand_in);
    nb::object reduction =
        nb::make_tuple(nb::handle(PyTuple_GET_ITEM(r.ptr(), 0)), nb::handle(PyTuple_GET_ITEM(r.ptr(), 1)), new_state);
    stand_ins.add(std::move(stand_in), *data);
    return reduction;
  } catch (const nb::python_error&) {
    // Anything unexpected: the pickler's own reduction, which reports it if it must.
    return {};
  } catch (const nb::cast_error&) {
    return {};
  }
}

// The streaming pickler's reducer_override.
nb::object reduce_override(nb::handle obj) {
  if (t_stand_ins != nullptr) {
    if (nb::object r = reduce_with_stand_in(obj, *t_stand_ins); r.is_valid()) return r;
  }
  return nb::borrow(Py_NotImplemented);
}

// pickle.Pickler with reduce_override; made once per thread.
thread_local ThreadSlot streaming_pickler_slot;

nb::object streaming_pickler_type() {
  if (!streaming_pickler_slot.owner) {
    nb::object base = cached_attr(pickler_slot, "pickle", "Pickler");
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    nb::dict attrs;
    attrs["reducer_override"] = staticmethod(nb::cpp_function(&reduce_override));
    attrs["__module__"] = "lorvik";
    nb::object type = nb::module_::import_("builtins").attr("type")("StreamingPickler", nb::make_tuple(base), attrs);
    streaming_pickler_slot.owner = PyObjectOwner::adopt(type.release().ptr());
  }
  return nb::borrow(streaming_pickler_slot.owner->object());
}

// The buffers of the pieces a pickler wrote, held for as long as they are read.
class Pieces {
 public:
  // Exports every piece of `list`, a stand-in as its array's memory; false
  // with the error set when one is not a contiguous buffer.
  bool export_all(nb::handle list, const StandIns& stand_ins) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    spans_.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* piece = PyList_GET_ITEM(list.ptr(), i);
      if (const StandIn* s = stand_ins.find(piece)) {
        stood_in_at_.push_back(spans_.size());
        spans_.push_back(s->data);
        continue;
      }
      std::optional<std::span<const uint8_t>> bytes = exports_.add(piece, PyBUF_SIMPLE);
      if (!bytes) return false;
      spans_.push_back(*bytes);
    }
    return true;
  }
  std::span<const std::span<const uint8_t>> spans() const { return spans_; }
  // How many pieces were stand-ins.
  size_t stood_in() const { return stood_in_at_.size(); }
  // Where the stand-ins are among the pieces, in order.
  std::span<const size_t> stood_in_at() const { return stood_in_at_; }

 private:
  Exports exports_;
  std::vector<std::span<const uint8_t>> spans_;
  std::vector<size_t> stood_in_at_;
};

// From this size a joined run_spec, or a kept copy, goes in a mapping of its
// own (see kept_copy).
constexpr size_t kMappedBytes = kKeptCopyBytes;

// A block of `size` bytes for the caller to fill, and the shared bytes that
// lend it: a mapping from the kept reserve from kMappedBytes on, starting
// `lead` bytes into its first page.
std::pair<uint8_t*, SharedBytes> mapped_block(size_t size, size_t lead = 0) {
  auto block = std::make_shared<comm::ByteBuffer>(comm::ByteBuffer::mapped(size, lead));
  uint8_t* data = block->data();
  return {data, SharedBytes::lend(data, size, std::shared_ptr<const void>(std::move(block)))};
}

// A cache line, and a multiple of every numpy element's alignment: the first
// array of a block lies at an address that is a multiple of this.
constexpr size_t kPayloadAlignment = 64;

// The block of a run specification whose arguments pickle holds arrays'
// bytes as the pieces at `stood_in_at`, laid out so that the first of them
// lies aligned: a worker in this process then builds that array over the
// block instead of over a copy.
Result<SharedBytes> payload_run_spec(std::span<const uint8_t> func_pickle,
                                     std::span<const std::span<const uint8_t>> pieces,
                                     std::span<const size_t> stood_in_at) {
  namespace core = ::lorvik::serialization;
  LORVIK_ASSIGN_OR_RETURN(const size_t size, core::run_spec_size(func_pickle, pieces));
  size_t first = 4 + func_pickle.size();
  for (size_t i = 0; i < stood_in_at.front(); ++i) first += pieces[i].size();
  // A mapping starts on a page, so the lead alone decides the alignment.
  auto [data, spec] = mapped_block(size, (kPayloadAlignment - first % kPayloadAlignment) % kPayloadAlignment);
  core::write_run_spec(func_pickle, pieces, data);
  return std::move(spec);
}

Result<SharedBytes> joined_run_spec(std::span<const uint8_t> func_pickle,
                                    std::span<const std::span<const uint8_t>> pieces) {
  namespace core = ::lorvik::serialization;
  LORVIK_ASSIGN_OR_RETURN(const size_t size, core::run_spec_size(func_pickle, pieces));
  if (size < kMappedBytes) return core::encode_run_spec_pieces(func_pickle, pieces);
  auto [data, spec] = mapped_block(size);
  core::write_run_spec(func_pickle, pieces, data);
  return std::move(spec);
}

}  // namespace

SharedBytes run_spec_streamed(const SharedBytes& func_pickle, nb::handle args) {
  // With numpy not imported no argument is an array: the plain pickler, which
  // asks no reducer about each object.
  nb::object pickler_type =
      ndarray_type_if_imported() != nullptr ? streaming_pickler_type() : cached_attr(pickler_slot, "pickle", "Pickler");
  nb::object namespace_type = cached_attr(namespace_slot, "types", "SimpleNamespace");
  // Pieces arrive in stream order; the ones of 64 KiB and up are the
  // pickled objects' own bytes objects (or stand-ins), appended by reference.
  nb::list written;
  nb::dict attrs;
  attrs["write"] = written.attr("append");
  nb::object file = nb::steal(PyObject_Call(namespace_type.ptr(), nb::tuple().ptr(), attrs.ptr()));
  if (!file.is_valid()) throw nb::python_error();
  nb::object pickler = call_or_throw(pickler_type, file);
  nb::object dump = nb::steal(PyObject_GetAttrString(pickler.ptr(), "dump"));
  if (!dump.is_valid()) throw nb::python_error();
  StandIns stand_ins;
  PyObject* dumped = nullptr;
  {
    // A reduction pickling arguments of its own (a nested submit) keeps its stand-ins apart.
    StandIns* outer = t_stand_ins;
    t_stand_ins = &stand_ins;
    dumped = PyObject_CallOneArg(dump.ptr(), args.ptr());
    t_stand_ins = outer;
  }
  auto to_spec = [&](Result<SharedBytes> spec) {
    if (!spec.ok()) {
      PyErr_SetString(PyExc_RuntimeError, spec.error().what().c_str());
      throw nb::python_error();
    }
    return std::move(spec).value();
  };
  if (dumped == nullptr) {
    // pickle refused the value: cloudpickle, in memory, as dumps_value does.
    PyErr_Clear();
    nb::object pickled = call_or_throw(cloudpickle_dumps(), args);
    return to_spec(encode_run_spec(func_pickle.span(), bytes_span(pickled)));
  }
  Py_DECREF(dumped);
  Pieces pieces;
  if (!pieces.export_all(written, stand_ins)) throw nb::python_error();
  if (pieces.stood_in() != stand_ins.size()) {
    // A stand-in the pickler did not hand over whole would carry its unwritten
    // bytes: the plain pickle instead.
    nb::object pickled = dumps_value_object(args);
    return to_spec(encode_run_spec(func_pickle.span(), bytes_span(pickled)));
  }
  if (pieces.stood_in() > 0) return to_spec(payload_run_spec(func_pickle.span(), pieces.spans(), pieces.stood_in_at()));
  return to_spec(joined_run_spec(func_pickle.span(), pieces.spans()));
}

SharedBytes kept_copy(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMappedBytes) return SharedBytes(bytes.data(), bytes.size());
  auto [data, copy] = mapped_block(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return std::move(copy);
}

nb::object loads_value(const Bytes& header_bytes, std::vector<Bytes> owned, std::vector<ZeroCopyBuffer> borrowed) {
  nb::object loads = pickle_loads();
  nb::object header = bytes_object(header_bytes);
  nb::list buffers;
  auto lend = [&](WireStorage storage) {
    PyObject* wire = make_wire_bytes(std::move(storage));
    if (wire == nullptr) throw nb::python_error();
    buffers.append(nb::steal(wire));
  };
  if (!borrowed.empty()) {
    for (ZeroCopyBuffer& b : borrowed) {
      const auto* producer = dynamic_cast<const PyObjectOwner*>(b.owner.get());
      if (producer != nullptr && !lies_in_immutable_bytes(producer->object(), b.bytes())) {
        buffers.append(bytes_object(b.bytes()));
      } else {
        lend(std::move(b));
      }
    }
  } else {
    for (Bytes& b : owned) lend(std::move(b));
  }
  const size_t buffer_count = nb::len(buffers);
  import_pickle_modules(header_bytes);
  {
    nb::object kwargs = nb::dict();
    kwargs["buffers"] = buffers;
    PyObject* args = PyTuple_Pack(1, header.ptr());
    if (args == nullptr) throw nb::python_error();
    PyObject* r = PyObject_Call(loads.ptr(), args, kwargs.ptr());
    Py_DECREF(args);
    if (r != nullptr) return nb::steal(r);
    PyErr_Clear();
  }
  LORVIK_LOG(LogLevel::Debug, "execution", "pickle.loads with buffers missed, trying fallbacks (header=",
             header_bytes.size(), "B, buffers=", buffer_count, ")");
  if (nb::object r = call_or_clear(loads, header); r.is_valid()) return r;
  PyObject* cloud_loads = import_attr("cloudpickle", "loads");
  if (cloud_loads == nullptr) throw nb::python_error();
  return call_or_throw(nb::steal(cloud_loads), header);
}

nb::object loads_value(SerializedValue value) {
  return loads_value(value.header, std::move(value.buffers), std::move(value.zero_copy_buffers));
}

nb::object loads_exception(std::span<const uint8_t> payload) {
  PyObject* cloud_loads = import_attr("cloudpickle", "loads");
  if (cloud_loads == nullptr) return nb::steal(take_pending_exception());
  nb::object fn = nb::steal(cloud_loads);
  PyObject* data = new_bytes(payload);
  if (data != nullptr) {
    PyObject* r = PyObject_CallOneArg(fn.ptr(), data);
    Py_DECREF(data);
    if (r != nullptr) return nb::steal(r);
  }
  PyErr_Clear();
  // Workers send the plain text of an error they could not pickle.
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(payload.data()),
                                        static_cast<Py_ssize_t>(payload.size()), "replace");
  if (text == nullptr) return nb::steal(take_pending_exception());
  PyObject* exc = PyObject_CallOneArg(PyExc_RuntimeError, text);
  Py_DECREF(text);
  if (exc == nullptr) return nb::steal(take_pending_exception());
  return nb::steal(exc);
}

void raise_exception_object(nb::handle exc) {
  PyObject* e = exc.ptr();
  if (PyExceptionInstance_Check(e)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
  } else if (PyExceptionClass_Check(e)) {
    PyErr_SetNone(e);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw nb::python_error();
}

}  // namespace lorvik::python::serialization
