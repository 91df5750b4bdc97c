// Python objects that keep borrowed memory alive inside core records.
//
// A PyObjectOwner holds one strong reference. Core values drop their owners on
// whatever thread they happen to be on, often one without the interpreter
// lock; CPython reference counts are not atomic, so such a drop only queues
// the object, and the queue is drained the next time any path of this module
// takes the lock (InterpreterLock, or a binding entry point calling
// drain_pending_releases()).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "core/messages/serialized_value.h"
#include "core/util/result.h"

namespace lorvik::python {

class PyObjectOwner final : public BufferOwner {
  struct Adopting {
    explicit Adopting() = default;
  };

 public:
  // Takes over one strong reference to `obj` (never null).
  static std::shared_ptr<PyObjectOwner> adopt(PyObject* obj);
  // For adopt only (through make_shared: one allocation with its count).
  PyObjectOwner(Adopting, PyObject* obj) : obj_(obj) {}
  ~PyObjectOwner() override;

  PyObject* object() const { return obj_; }

 private:
  PyObject* obj_;
};

// Releases the references queued by owners dropped without the lock.
// Requires the interpreter lock. Cheap when nothing is queued.
void drain_pending_releases();

// The number of queued releases; for tests.
size_t pending_release_count();

// Takes the interpreter lock (re-entrant for a thread that holds it) and
// carries out the deferred releases. Use it wherever C++ code enters Python.
class InterpreterLock {
 public:
  InterpreterLock() { drain_pending_releases(); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  nanobind::gil_scoped_acquire acquire_;  // constructed before the body runs
};

// Borrows the bytes of a C-contiguous buffer-protocol object (bytes,
// bytearray, memoryview, numpy array, PickleBuffer) without copying. The
// buffer export is held until the last holder of the result is dropped, so a
// bytearray cannot be resized under it. Requires the interpreter lock.
Result<ZeroCopyBuffer> borrow_buffer(nanobind::handle obj);

}  // namespace lorvik::python
