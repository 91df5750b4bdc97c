// The serialize and deserialize callbacks and the rebuilding of held arrays
// as numpy arrays.
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/logs/log.h"
#include "core/util/float_text.h"
#include "core/util/text.h"
#include "python/convert/exception_text.h"
#include "python/worker/execution.h"
#include "python/runtime/interpreter.h"
#include "python/runtime/owner.h"
#include "python/convert/py_value.h"
#include "python/convert/serialization.h"
#include "python/convert/wire_bytes.h"

namespace nb = nanobind;
using Clock = std::chrono::steady_clock;

namespace lorvik::python::execution {

namespace {

// Out-of-band buffers above this total get a timing line at debug level.
constexpr uint64_t kTimingLineBytes = 1000000;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The item size a buffer's own memoryview reports, clamped to 1..255.
uint8_t buffer_itemsize(PyObject* buffer) {
  // Asks the buffer itself, because the raw() view lent by borrow_raw has an item size of 1
  // whatever the data was. A float64 array gives 8 here, an item size of 0 becomes 1 and a
  // 300-byte record becomes 255, so the result fits a uint8_t.
  PyObject* view = PyMemoryView_FromObject(buffer);
  if (view == nullptr) {
    PyErr_Clear();
    return 1;
  }
  // Read before the release below, which may free the view and its Py_buffer.
  const Py_ssize_t itemsize = PyMemoryView_GET_BUFFER(view)->itemsize;
  Py_DECREF(view);
  return static_cast<uint8_t>(itemsize < 1 ? 1 : itemsize > 255 ? 255 : itemsize);
}

// The contiguous bytes behind one out-of-band buffer, borrowed: its raw()
// view is kept as the owner. Nothing when the buffer is not contiguous.
std::optional<ZeroCopyBuffer> borrow_raw(PyObject* buffer) {
  // raw() raises for memory that is not contiguous; that exception is cleared below because the
  // caller handles an empty result by pickling in band.
  PyObject* raw = PyObject_CallMethod(buffer, "raw", nullptr);
  if (raw == nullptr || !PyMemoryView_Check(raw)) {
    Py_XDECREF(raw);
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_buffer* view = PyMemoryView_GET_BUFFER(raw);
  // With one dimension and one-byte items, len is both the item count and the byte count, so
  // pointer and length describe the memory completely. A null format means unsigned bytes by the
  // buffer protocol.
  const bool bytes = view->ndim == 1 && view->itemsize == 1 &&
                     (view->format == nullptr || std::strcmp(view->format, "B") == 0) &&
                     PyBuffer_IsContiguous(view, 'C');
  if (!bytes) {
    Py_DECREF(raw);
    return std::nullopt;
  }
  // The owner takes over the reference to the memoryview, and that view keeps the exporter's
  // memory in place while the pointer is in use.
  return ZeroCopyBuffer{PyObjectOwner::adopt(raw), static_cast<const uint8_t*>(view->buf),
                        static_cast<size_t>(view->len)};
}

Bytes bytes_of(PyObject* b) {
  const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b));
  return Bytes(p, p + PyBytes_GET_SIZE(b));
}

// pickle.dumps(obj, protocol=5[, buffer_callback=buffers.append]).
nb::object dumps_protocol5(PyObject* obj, PyObject* buffers) {
  nb::object dumps = serialization::pickle_dumps();
  nb::dict kwargs;
  kwargs["protocol"] = 5;
  // list.append returns None, and a false result from the callback is what makes pickle leave the
  // buffer out of the stream.
  if (buffers != nullptr) kwargs["buffer_callback"] = nb::borrow(buffers).attr("append");
  nb::object args = nb::steal(PyTuple_Pack(1, obj));
  if (!args.is_valid()) throw nb::python_error();
  PyObject* r = PyObject_Call(dumps.ptr(), args.ptr(), kwargs.ptr());
  if (r == nullptr) throw nb::python_error();
  return nb::steal(r);
}

// Pickles a Python object under the interpreter lock.
Result<SerializedValue> serialize_object(PyObject* obj, Clock::time_point lock_requested) {
  const Clock::time_point locked = Clock::now();
  SerializedValue out;
  nb::object buffers = nb::steal(PyList_New(0));
  nb::object header;
  try {
    header = dumps_protocol5(obj, buffers.ptr());
  } catch (nb::python_error&) {
    // Whatever the failed attempt handed out is not part of any stream.
    buffers = nb::steal(PyList_New(0));
    try {
      // cloudpickle gets no buffer callback, so its data stays in band. The fresh list remains
      // empty and the loop below adds nothing.
      header = nb::steal(PyObject_CallOneArg(serialization::cloudpickle_dumps().ptr(), obj));
      if (!header.is_valid()) throw nb::python_error();
    } catch (nb::python_error& e) {
      // The caught exception was taken out of the interpreter; it has to be pending again for
      // take_pending_error_text to find it.
      e.restore();
      return Error(take_pending_error_text());
    }
  }
  // bytes_of uses unchecked macros, so the type has to be established before the header reaches
  // it.
  if (!PyBytes_Check(header.ptr())) {
    return Error(str_cat("'", Py_TYPE(header.ptr())->tp_name, "' object cannot be converted to 'PyBytes'"));
  }
  const Clock::time_point pickled = Clock::now();

  uint64_t total = 0;
  // List order is the order in which the stream asks for its buffers at load time, so it must be
  // kept.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(buffers.ptr()); ++i) {
    PyObject* buffer = PyList_GET_ITEM(buffers.ptr(), i);
    std::optional<ZeroCopyBuffer> borrowed = borrow_raw(buffer);
    if (!borrowed) {
      // A buffer that cannot be lent as contiguous bytes: the stream refers
      // to every buffer, so the whole value is pickled again in band.
      out.zero_copy_buffers.clear();
      // Sizes and buffers are parallel by index, so both are emptied together. If the third buffer
      // cannot be lent, the two already collected go too, since the new in-band stream refers to
      // none.
      out.buffer_itemsizes.clear();
      try {
        header = dumps_protocol5(obj, nullptr);
      } catch (nb::python_error& e) {
        e.restore();
        return Error(take_pending_error_text());
      }
      out.header = bytes_of(header.ptr());
      return out;
    }
    // The length is added before the move on the next line gives the buffer away.
    total += borrowed->len;
    out.zero_copy_buffers.push_back(std::move(*borrowed));
    out.buffer_itemsizes.push_back(buffer_itemsize(buffer));
  }
  out.header = bytes_of(header.ptr());
  const Clock::time_point done = Clock::now();
  // The limit is exclusive: exactly 1000000 bytes logs nothing, while 2500000 bytes logs a size of
  // 2.5 MB.
  if (total > kTimingLineBytes) {
    LORVIK_LOG(LogLevel::Debug, "lorvik::execution", "serialize: gil=", f64_display(ms_between(lock_requested, locked)),
               "ms dumps=", f64_display(ms_between(locked, pickled)), "ms zerocopy=", f64_display(ms_between(pickled, done)),
               "ms (", f64_display(static_cast<double>(total) / 1e6), "MB)");
  }
  return out;
}

std::string header_preview(const Bytes& header) {
  std::string out = "[";
  // Caps the log line at 50 bytes, written in decimal: a header starting 0x80 0x05 previews as
  // "[128, 5, ...", and an empty one as "[]".
  const size_t n = header.size() < 50 ? header.size() : 50;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    str_append(out, static_cast<unsigned>(header[i]));
  }
  out += "]";
  return out;
}

}  // namespace

Result<SerializedValue> serialize_python_value(const worker::DataValue& value) {
  if (const auto* array = value.as<ArrayValue>()) return array->meta().to_serialized();
  if (const auto* raw = value.as<RawBytesValue>()) {
    SerializedValue out;
    out.header = raw->bytes();
    return out;
  }
  const auto* py = value.as<PyValue>();
  if (py == nullptr) return Error("cannot serialize a value of unknown form");
  // A value that still carries its pickle is answered from those bytes, without pickling again or
  // taking the lock.
  if (!py->pickled().empty()) {
    SerializedValue out;
    const std::span<const uint8_t> pickle = py->pickled().bytes();
    out.header.assign(pickle.begin(), pickle.end());
    return out;
  }
  // Taken before the lock is requested, so that serialize_object can report the wait separately
  // from the pickling.
  const Clock::time_point requested = Clock::now();
  std::optional<PythonEntry> entry = PythonEntry::try_enter();
  if (!entry) return Error(std::string(kInterpreterShuttingDown));
  return serialize_object(py->object(), requested);
}

Result<worker::DataValue> deserialize_python_value(SerializedValue value) {
  if (std::optional<ArrayMeta> array = ArrayMeta::from_serialized(value)) return ArrayValue::make(std::move(*array));
  std::optional<PythonEntry> entry = PythonEntry::try_enter();
  if (!entry) return Error(std::string(kInterpreterShuttingDown));
  // Counted now because both vectors are moved into loads_value, and the failure log below still
  // needs the number.
  const size_t buffers = value.zero_copy_buffers.empty() ? value.buffers.size() : value.zero_copy_buffers.size();
  try {
    nb::object obj =
        serialization::loads_value(value.header, std::move(value.buffers), std::move(value.zero_copy_buffers));
    // release() gives up the handle's reference and adopt takes it over, so the count stays
    // balanced.
    return PyValue::adopt(obj.release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    const std::string text = take_pending_error_text();
    LORVIK_LOG(LogLevel::Error, "lorvik::execution", "deserialize failed (header=", value.header.size(),
               "B, buffers=", buffers, "): ", text, ". Header bytes: ", header_preview(value.header));
    // The raw value keeps the header alone; the buffers were already handed to loads_value.
    // value_to_pyobject later rejects this form, so a task depending on it fails with the key
    // named.
    return RawBytesValue::make(std::move(value.header));
  }
}

nb::object array_to_pyobject(const ArrayValue& array) {
  const ArrayMeta& meta = array.meta();
  if (const auto* live = std::get_if<HeldView>(&meta.data)) {
    // The owner is held through a base type. The cast gives null for an absent owner or one of
    // another kind, and that becomes a TypeError.
    const auto* owner = dynamic_cast<const PyObjectOwner*>(live->owner.get());
    if (owner == nullptr) {
      PyErr_SetString(PyExc_TypeError, "array value is not backed by a Python object");
      throw nb::python_error();
    }
    // Returns the original ndarray with a new reference, so changes made through it are seen by
    // every other holder.
    return nb::borrow(owner->object());
  }
  return array_over(meta, WireStorage(std::get<SharedBytes>(meta.data)));
}

nb::object array_over(const ArrayMeta& meta, WireStorage storage) {
  nb::module_ numpy = nb::module_::import_("numpy");
  // The length is passed explicitly, so the dtype text needs no terminating null.
  nb::object dtype = numpy.attr("dtype")(nb::str(meta.dtype.data(), meta.dtype.size()));
  nb::object base = nb::steal(make_wire_bytes(std::move(storage)));
  if (!base.is_valid()) throw nb::python_error();
  // frombuffer yields a flat array that refers to base, which is how the storage outlives this
  // call; the reshaped view refers to it in turn.
  nb::object flat = numpy.attr("frombuffer")(base, dtype);
  nb::list shape;
  for (uint64_t extent : meta.shape) shape.append(extent);
  // The item count must equal the product of the extents: 48 bytes of an 8-byte dtype are 6 items,
  // which fit shape 2 by 3, while 2 by 4 raises ValueError. An empty shape turns a single item
  // into a zero-dimensional array.
  return flat.attr("reshape")(shape);
}

nb::object value_to_pyobject(const worker::DataValue& value, std::string_view key) {
  if (const auto* py = value.as<PyValue>()) return nb::borrow(py->object());
  if (const auto* array = value.as<ArrayValue>()) return array_to_pyobject(*array);
  // The exception is set first because nb::python_error picks up the pending one when constructed.
  PyErr_SetString(PyExc_RuntimeError, str_cat("expected Python dep, got raw bytes: ", key).c_str());
  throw nb::python_error();
}

worker::SerializeFn serialize_callback() { return &serialize_python_value; }
worker::DeserializeFn deserialize_callback() { return &deserialize_python_value; }

}  // namespace lorvik::python::execution
