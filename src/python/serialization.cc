/*
 * Turns Python callables and values into pickle bytes and back, trying the standard pickle first
 * and falling back to cloudpickle. Dumping a function also falls back when its pickle refers to
 * the main script. run_spec_streamed joins a function's pickle and its arguments' stream into one
 * encoded run specification, while loads_value rebuilds a value from a header and its buffers. An
 * error payload takes a separate path: loads_exception makes an object of it, which
 * raise_exception_object can then throw. The calls work on Python objects throughout, so the
 * thread must hold the interpreter lock.
 */
#include "python/serialization.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/logs/log.h"
#include "python/exception_text.h"
#include "python/owner.h"
#include "python/wire_bytes.h"

namespace nb = nanobind;

namespace lorvik::python::serialization {

namespace {

// `module.attr` as a new reference, or nullptr with the error pending.
PyObject* import_attr(const char* module, const char* attr) {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) return nullptr;
  // The attribute comes with its own strong reference, so the module's can be dropped before the
  // result is checked.
  PyObject* a = PyObject_GetAttrString(m, attr);
  Py_DECREF(m);
  return a;
}

// A callable looked up on first success and kept until the thread ends. The
// owner defers its release when the thread ends without the lock.
struct ThreadSlot {
  std::shared_ptr<PyObjectOwner> owner;
};

// A failed lookup throws and leaves the slot empty, so the next call on this thread tries the
// import again. The caller gets an additional reference; the slot keeps its own.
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
  // Stealing a null pointer gives an invalid object, which is what callers test with is_valid().
  return nb::steal(r);
}

// The python_error takes over the pending error, so it must be thrown while that error is still
// set.
nb::object call_or_throw(nb::handle fn, nb::handle arg) {
  PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
  if (r == nullptr) throw nb::python_error();
  return nb::steal(r);
}

// A plain byte search of the whole pickle: "__main__" inside an unrelated string or a longer name
// counts too. Such a match only costs a by-value pickle.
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

// Copies `data` into a new bytes object. Returns null with the Python error set on failure, which
// bytes_object turns into a throw.
PyObject* new_bytes(std::span<const uint8_t> data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
}

nb::object pickle_dumps() { return cached_attr(pickle_dumps_slot, "pickle", "dumps"); }
nb::object cloudpickle_dumps() { return cached_attr(cloudpickle_dumps_slot, "cloudpickle", "dumps"); }
nb::object pickle_loads() { return cached_attr(pickle_loads_slot, "pickle", "loads"); }

FunctionPickle dumps_func_routed(nb::handle callable) {
  nb::object dumps = pickle_dumps();
  // For example, json.dumps pickles as a module and a name and stays ByReference, while a function
  // f of the main script pickles without error but contains "__main__", so it goes on to
  // cloudpickle. A lambda makes pickle raise and ends up there as well.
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
  // The span points into the bytes object itself, so the caller must keep that object alive while
  // reading it.
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj.ptr())), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr()))};
}

nb::object dumps_value_object(nb::handle value) {
  nb::object dumps = pickle_dumps();
  if (nb::object r = call_or_clear(dumps, value); r.is_valid()) return r;
  // The error from pickle is already cleared, so when both picklers refuse the value the caller
  // sees cloudpickle's.
  return call_or_throw(cloudpickle_dumps(), value);
}

SharedBytes dumps_value(nb::handle value) { return bytes_of(dumps_value_object(value)); }

namespace {

// The buffers of the pieces a pickler wrote, held for as long as they are read.
class Pieces {
 public:
  Pieces() = default;
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces() {
    for (Py_buffer& v : views_) PyBuffer_Release(&v);
  }

  // Exports every piece of `list`; false with the error set when one is not
  // a contiguous buffer.
  bool export_all(nb::handle list) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    // Room for all pieces is made up front, so no Py_buffer moves after its exporter has filled it
    // in.
    views_.reserve(static_cast<size_t>(n));
    spans_.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_buffer& v = views_.emplace_back();
      if (PyObject_GetBuffer(PyList_GET_ITEM(list.ptr(), i), &v, PyBUF_SIMPLE) != 0) {
        // The failed entry holds no export. Dropping it leaves only successful ones for the
        // destructor to release.
        views_.pop_back();
        return false;
      }
      spans_.emplace_back(static_cast<const uint8_t*>(v.buf), static_cast<size_t>(v.len));
    }
    return true;
  }
  std::span<const std::span<const uint8_t>> spans() const { return spans_; }

 private:
  std::vector<Py_buffer> views_;
  std::vector<std::span<const uint8_t>> spans_;
};

}  // namespace

SharedBytes run_spec_streamed(const SharedBytes& func_pickle, nb::handle args) {
  nb::object pickler_type = cached_attr(pickler_slot, "pickle", "Pickler");
  nb::object namespace_type = cached_attr(namespace_slot, "types", "SimpleNamespace");
  // Pieces arrive in stream order; the ones of 64 KiB and up are the
  // pickled objects' own bytes objects, appended by reference.
  nb::list written;
  // The pickler needs nothing of its file but a write method, so a namespace whose write is the
  // list's append collects the stream as separate pieces.
  nb::dict attrs;
  attrs["write"] = written.attr("append");
  nb::object file = nb::steal(PyObject_Call(namespace_type.ptr(), nb::tuple().ptr(), attrs.ptr()));
  if (!file.is_valid()) throw nb::python_error();
  nb::object pickler = call_or_throw(pickler_type, file);
  nb::object dump = nb::steal(PyObject_GetAttrString(pickler.ptr(), "dump"));
  if (!dump.is_valid()) throw nb::python_error();
  PyObject* dumped = PyObject_CallOneArg(dump.ptr(), args.ptr());
  if (dumped == nullptr) {
    // pickle refused the value: cloudpickle, in memory, as dumps_value does.
    PyErr_Clear();
    // Pieces already in `written` are a partial stream and are left unused. `pickled` must stay
    // alive until the encoding is done, since the span borrows its bytes.
    nb::object pickled = call_or_throw(cloudpickle_dumps(), args);
    auto spec = encode_run_spec(func_pickle.span(), bytes_span(pickled));
    if (!spec.ok()) {
      PyErr_SetString(PyExc_RuntimeError, spec.error().what().c_str());
      throw nb::python_error();
    }
    return std::move(spec).value();
  }
  Py_DECREF(dumped);
  // Declared after `written`, so the exports are released before the list goes, also when the
  // encoding fails and throws.
  Pieces pieces;
  if (!pieces.export_all(written)) throw nb::python_error();
  auto spec = ::lorvik::serialization::encode_run_spec_pieces(func_pickle.span(), pieces.spans());
  if (!spec.ok()) {
    PyErr_SetString(PyExc_RuntimeError, spec.error().what().c_str());
    throw nb::python_error();
  }
  return std::move(spec).value();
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
  // The borrowed buffers win: `owned` is read only when there are none. Their order must be kept,
  // because pickle takes out-of-band buffers in the order the stream asks for them.
  if (!borrowed.empty()) {
    for (ZeroCopyBuffer& b : borrowed) {
      // Memory owned by a Python object is copied into fresh bytes, so the loaded value does not
      // share it. A buffer with another owner, or a null one, is handed on without this copy.
      if (dynamic_cast<const PyObjectOwner*>(b.owner.get()) != nullptr) {
        buffers.append(bytes_object(b.bytes()));
      } else {
        lend(std::move(b));
      }
    }
  } else {
    for (Bytes& b : owned) lend(std::move(b));
  }
  const size_t buffer_count = nb::len(buffers);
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
  // Both fallbacks pass the header alone, which suffices for a pickle with all its data in-band.
  // If they fail too, the error thrown is that of the last call.
  if (nb::object r = call_or_clear(loads, header); r.is_valid()) return r;
  PyObject* cloud_loads = import_attr("cloudpickle", "loads");
  if (cloud_loads == nullptr) throw nb::python_error();
  return call_or_throw(nb::steal(cloud_loads), header);
}

// Only the buffers are moved out; the header is passed by reference and lives in `value` until the
// call returns.
nb::object loads_value(SerializedValue value) {
  return loads_value(value.header, std::move(value.buffers), std::move(value.zero_copy_buffers));
}

// Failures come back as objects instead of being thrown. What the payload unpickles to is not
// checked here: a payload holding 42 returns 42, and raise_exception_object then raises TypeError.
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
  // Reached when the bytes object could not be made or when unpickling raised. Decoding with
  // "replace" turns invalid UTF-8 into U+FFFD, so malformed bytes still give a message.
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

// Follows Python's raise statement: an instance is raised as it is, a class without a value, and
// anything else becomes a TypeError. Each branch sets the error that the final throw picks up, so
// the function does not return.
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
