#include "python/runtime/owner.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace lorvik::python {

namespace {

// Objects whose last owner went away on a thread without the interpreter
// lock. Leaked, never destroyed: it must outlive every thread that may still
// drop a value while the process exits.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;  // guarded by mutex
  std::atomic<bool> any{false};    // lets the drain skip the mutex when idle
};

PendingReleases& pending() {
  static PendingReleases* p = new PendingReleases();
  return *p;
}

}  // namespace

std::shared_ptr<PyObjectOwner> PyObjectOwner::adopt(PyObject* obj) {
  return std::make_shared<PyObjectOwner>(Adopting{}, obj);
}

PyObjectOwner::~PyObjectOwner() {
  // Without the lock a decref races with every other refcount change; once
  // the interpreter is gone there is nothing left to release into.
  if (Py_IsInitialized() && PyGILState_Check()) {
    Py_DECREF(obj_);
    return;
  }
  PendingReleases& p = pending();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.objects.push_back(obj_);
  p.any.store(true, std::memory_order_release);
}

void drain_pending_releases() {
  PendingReleases& p = pending();
  if (!p.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    objects.swap(p.objects);
    p.any.store(false, std::memory_order_relaxed);
  }
  // Outside the mutex: a decref can run arbitrary Python code (finalizers),
  // which may drop further owners and queue more.
  for (PyObject* obj : objects) Py_DECREF(obj);
}

size_t pending_release_count() {
  PendingReleases& p = pending();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.objects.size();
}

Result<ZeroCopyBuffer> borrow_buffer(nb::handle obj) {
  if (!PyObject_CheckBuffer(obj.ptr())) {
    return Error(std::string("a bytes-like object is required, not '") + Py_TYPE(obj.ptr())->tp_name + "'");
  }
  // The memoryview holds the buffer export (and through it the exporter)
  // for as long as the owner lives.
  PyObject* view = PyMemoryView_FromObject(obj.ptr());
  if (view == nullptr) {
    PyErr_Clear();
    return Error("could not borrow the object's buffer");
  }
  auto owner = PyObjectOwner::adopt(view);
  const Py_buffer* buffer = PyMemoryView_GET_BUFFER(view);
  if (!PyBuffer_IsContiguous(buffer, 'C')) return Error("the object's buffer is not C-contiguous");
  return ZeroCopyBuffer{std::move(owner), static_cast<const uint8_t*>(buffer->buf),
                        static_cast<size_t>(buffer->len)};
}

}  // namespace lorvik::python
