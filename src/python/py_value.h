// The Python-object form of a held value: one strong reference, kept through
// PyObjectOwner so the handle may be cloned and dropped on any thread (a drop
// without the interpreter lock defers the release until the lock is next
// taken; cloning only shares the owner and never touches Python).
//
// A value may also carry its pickle, made where the interpreter lock was
// already held (the executor, right after the call), so that sending it later
// needs no interpreter lock at all. Only immutable values carry one: the
// pickle then stays what pickling the object would give.
#pragma once

#include <memory>
#include <utility>

#include "core/messages/serialized_value.h"
#include "worker/state/data_value.h"
#include "python/owner.h"

namespace lorvik::python {

class PyValue final : public worker::DataValueImpl {
 public:
  explicit PyValue(std::shared_ptr<PyObjectOwner> owner, std::shared_ptr<const Bytes> pickled = nullptr)
      : owner_(std::move(owner)), pickled_(std::move(pickled)) {}
  // Takes over one strong reference to `obj` (never null).
  static worker::DataValue adopt(PyObject* obj, std::shared_ptr<const Bytes> pickled = nullptr) {
    return worker::DataValue(std::make_unique<PyValue>(PyObjectOwner::adopt(obj), std::move(pickled)));
  }

  PyObject* object() const { return owner_->object(); }
  // The pickle made with the object, or null.
  const std::shared_ptr<const Bytes>& pickled() const { return pickled_; }
  std::unique_ptr<worker::DataValueImpl> clone() const override { return std::make_unique<PyValue>(owner_, pickled_); }
  bool holds_python_object() const override { return true; }

 private:
  std::shared_ptr<PyObjectOwner> owner_;
  std::shared_ptr<const Bytes> pickled_;
};

}  // namespace lorvik::python
