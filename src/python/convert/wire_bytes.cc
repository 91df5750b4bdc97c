/*
 * Defines a heap type that wraps a WireStorage and exports it through the buffer protocol, and a
 * test that traces an array back to such a wrapper. make_wire_bytes moves the storage into a new
 * object; each exported view then holds a reference to that object, so the bytes stay put until
 * the last view is released and dealloc destroys the storage. lies_in_immutable_bytes shares the
 * type object and lent() with the export path, so it checks against the range a view exposes.
 */
#include "python/convert/wire_bytes.h"

#include <new>
#include <span>
#include <utility>

#include <nanobind/nanobind.h>

#include "python/runtime/owner.h"

namespace lorvik::python {

namespace {

struct WireBytesObject {
  PyObject_HEAD
  WireStorage storage;  // constructed in place after allocation
};

// The span points into the storage or what it holds, so it is good only while that storage lives.
std::span<const uint8_t> lent(const WireStorage& s) {
  struct Visitor {
    std::span<const uint8_t> operator()(const SharedBytes& b) const { return b.span(); }
    std::span<const uint8_t> operator()(const Bytes& b) const { return b; }
    std::span<const uint8_t> operator()(const ZeroCopyBuffer& b) const { return b.bytes(); }
  };
  return std::visit(Visitor{}, s);
}

int get_buffer(PyObject* self, Py_buffer* view, int flags) {
  static const uint8_t kEmpty = 0;  // a valid address for zero bytes
  const std::span<const uint8_t> bytes = lent(reinterpret_cast<WireBytesObject*>(self)->storage);
  const uint8_t* data = bytes.empty() ? &kEmpty : bytes.data();
  // Read-only: a writable request fails with BufferError.
  if (PyBuffer_FillInfo(view, self, const_cast<uint8_t*>(data), static_cast<Py_ssize_t>(bytes.size()),
                        /*readonly=*/1, flags) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_BufferError, "failed to fill buffer view");
    return -1;
  }
  return 0;
}

// Nothing to undo here: PyBuffer_Release itself drops the reference the view holds on the object.
void release_buffer(PyObject*, Py_buffer*) {}

#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
PyObject* refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create 'lorvik.WireBytes' instances");
  return nullptr;
}
#endif

// The storage was built by placement new, so it is destroyed by hand before the memory goes. An
// instance of a heap type owns a reference to its type, dropped last.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<WireBytesObject*>(self)->storage.~WireStorage();
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* wire_bytes_type() {
  // Created once, under the interpreter lock, and kept for the process.
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_bf_getbuffer, reinterpret_cast<void*>(&get_buffer)},
        {Py_bf_releasebuffer, reinterpret_cast<void*>(&release_buffer)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
        {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
#endif
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so comparing Py_TYPE exactly
    // finds every instance.
    unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
    PyType_Spec spec{"lorvik.WireBytes", static_cast<int>(sizeof(WireBytesObject)), 0, flags, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  return type;
}

}  // namespace

PyObject* make_wire_bytes(WireStorage storage) {
  PyTypeObject* type = wire_bytes_type();
  if (type == nullptr) {
    // A failed creation is remembered as nullptr, and later calls find no error pending, so one is
    // set here.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the WireBytes type could not be created");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<WireBytesObject*>(self)->storage) WireStorage(std::move(storage));
  return self;
}

bool lies_in_immutable_bytes(PyObject* array, std::span<const uint8_t> bytes) {
  PyTypeObject* type = wire_bytes_type();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  // Looks only among modules already imported, and never imports numpy itself.
  PyObject* numpy = PyImport_GetModule(nanobind::str("numpy").ptr());
  if (numpy == nullptr) {
    PyErr_Clear();
    return false;
  }
  nanobind::object ndarray = nanobind::steal(PyObject_GetAttrString(numpy, "ndarray"));
  Py_DECREF(numpy);
  if (!ndarray.is_valid()) {
    PyErr_Clear();
    return false;
  }
  // A view's base is the array or buffer view it was made from, so the chain
  // is short; the bound only guards against a cycle.
  nanobind::object at = nanobind::borrow(array);
  // For an array from numpy.frombuffer, pass 0 steps to the memoryview, pass 1 to the WireBytes,
  // and pass 2 tests its storage.
  for (int depth = 0; depth < 32; ++depth) {
    if (Py_TYPE(at.ptr()) == type) {
      const WireStorage& storage = reinterpret_cast<WireBytesObject*>(at.ptr())->storage;
      if (const auto* borrowed = std::get_if<ZeroCopyBuffer>(&storage);
          borrowed != nullptr && dynamic_cast<const PyObjectOwner*>(borrowed->owner.get()) != nullptr) {
        return false;
      }
      const std::span<const uint8_t> lent_bytes = lent(storage);
      // With 100 bytes lent, an array over bytes 40 to 60 passes and one over 90 to 110 does not.
      return bytes.empty() || (bytes.data() >= lent_bytes.data() &&
                               bytes.data() + bytes.size() <= lent_bytes.data() + lent_bytes.size());
    }
    if (PyMemoryView_Check(at.ptr())) {
      // numpy.frombuffer keeps a view of the exporter as its array's base.
      at = nanobind::borrow(PyMemoryView_GET_BUFFER(at.ptr())->obj);
      if (!at.is_valid()) break;
      continue;
    }
    const int is_array = PyObject_IsInstance(at.ptr(), ndarray.ptr());
    if (is_array != 1) break;
    at = nanobind::steal(PyObject_GetAttrString(at.ptr(), "base"));
    // An array with no base owns its memory, which no WireBytes vouches for.
    if (!at.is_valid() || at.is_none()) break;
  }
  PyErr_Clear();
  return false;
}

}  // namespace lorvik::python
