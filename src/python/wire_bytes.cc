/*
 * Wraps a SharedBytes in a Python object that lends it through the buffer protocol.
 * make_wire_bytes creates the type on first use, allocates an instance and moves the bytes in;
 * views then point straight at them, and dealloc destroys them once the last reference goes.
 */
#include "python/wire_bytes.h"

#include <new>
#include <utility>

namespace lorvik::python {

namespace {

struct WireBytesObject {
  PyObject_HEAD
  SharedBytes bytes;  // constructed in place after allocation; zeroed memory is a valid empty value
};

int get_buffer(PyObject* self, Py_buffer* view, int flags) {
  auto* o = reinterpret_cast<WireBytesObject*>(self);
  // Read-only: a writable request fails with BufferError.
  if (PyBuffer_FillInfo(view, self, const_cast<uint8_t*>(o->bytes.data()), static_cast<Py_ssize_t>(o->bytes.size()),
                        /*readonly=*/1, flags) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_BufferError, "failed to fill buffer view");
    return -1;
  }
  return 0;
}

// Nothing to undo: the reference to `self` that PyBuffer_FillInfo stored in the view is dropped by
// PyBuffer_Release.
void release_buffer(PyObject*, Py_buffer*) {}

void dealloc(PyObject* self) {
  // Read before the object is freed; an instance of a heap type owns a reference to its type,
  // given back last.
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<WireBytesObject*>(self)->bytes.~SharedBytes();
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
        {0, nullptr},
    };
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

PyObject* make_wire_bytes(SharedBytes bytes) {
  PyTypeObject* type = wire_bytes_type();
  // A failed creation is remembered too, so later calls find no pending error and set this one.
  if (type == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the WireBytes type could not be created");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<WireBytesObject*>(self)->bytes) SharedBytes(std::move(bytes));
  return self;
}

}  // namespace lorvik::python
