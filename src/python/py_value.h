// The Python-object form of a held value: one strong reference, kept through
// PyObjectOwner so the handle may be cloned and dropped on any thread (a drop
// without the interpreter lock defers the release until the lock is next
// taken; cloning only shares the owner and never touches Python).
#pragma once

#include <memory>
#include <utility>

#include "worker/state/data_value.h"
#include "python/owner.h"

namespace lorvik::python {

class PyValue final : public worker::DataValueImpl {
 public:
  explicit PyValue(std::shared_ptr<PyObjectOwner> owner) : owner_(std::move(owner)) {}
  // Takes over one strong reference to `obj` (never null).
  static worker::DataValue adopt(PyObject* obj) { return worker::DataValue(std::make_unique<PyValue>(PyObjectOwner::adopt(obj))); }

  PyObject* object() const { return owner_->object(); }
  std::unique_ptr<worker::DataValueImpl> clone() const override { return std::make_unique<PyValue>(owner_); }
  bool holds_python_object() const override { return true; }

 private:
  std::shared_ptr<PyObjectOwner> owner_;
};

}  // namespace lorvik::python
