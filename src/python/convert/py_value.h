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

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/messages/serialized_value.h"
#include "worker/state/data_value.h"
#include "python/runtime/owner.h"

namespace lorvik::python {

// A value's pickle: a small one (a scalar's) inside the holder, so that
// keeping it allocates nothing; a larger one shared between clones.
class HeldPickle {
 public:
  static constexpr size_t kInline = 30;

  HeldPickle() = default;
  explicit HeldPickle(std::span<const uint8_t> bytes) {
    if (bytes.size() <= kInline) {
      std::copy(bytes.begin(), bytes.end(), inline_.begin());
      inline_size_ = static_cast<uint8_t>(bytes.size());
      has_inline_ = true;
    } else {
      shared_ = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    }
  }

  bool empty() const { return !has_inline_ && !shared_; }
  std::span<const uint8_t> bytes() const {
    if (has_inline_) return {inline_.data(), inline_size_};
    if (shared_) return {shared_->data(), shared_->size()};
    return {};
  }

 private:
  std::shared_ptr<const Bytes> shared_;
  std::array<uint8_t, kInline> inline_;
  uint8_t inline_size_ = 0;
  bool has_inline_ = false;
};

class PyValue final : public worker::DataValueImpl {
 public:
  explicit PyValue(std::shared_ptr<PyObjectOwner> owner, HeldPickle pickled = {})
      : owner_(std::move(owner)), pickled_(std::move(pickled)) {}
  // Takes over one strong reference to `obj` (never null).
  static worker::DataValue adopt(PyObject* obj, HeldPickle pickled = {}) {
    return worker::DataValue(std::make_unique<PyValue>(PyObjectOwner::adopt(obj), std::move(pickled)));
  }

  PyObject* object() const { return owner_->object(); }
  // The pickle made with the object, if one was.
  const HeldPickle& pickled() const { return pickled_; }
  std::unique_ptr<worker::DataValueImpl> clone() const override { return std::make_unique<PyValue>(owner_, pickled_); }
  bool holds_python_object() const override { return true; }

 private:
  std::shared_ptr<PyObjectOwner> owner_;
  HeldPickle pickled_;
};

}  // namespace lorvik::python
