// DataValue: a value a worker holds in memory, as an opaque handle. The
// state machine never looks inside; the Python layer supplies the concrete
// forms (a Python object, an array payload owned by a Python object, plain
// buffers) by implementing DataValueImpl.
//
// Copies may need the interpreter lock, so a DataValue is move-only and is
// copied only through clone(). Dropping a handle runs the form's destructor;
// forms that hold a Python reference release it under the interpreter lock,
// or defer the release until the lock is next held.
#pragma once

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace lorvik::worker {

class DataValueImpl {
 public:
  virtual ~DataValueImpl() = default;
  // A new handle to the same value (a new reference, or a copy of plain bytes).
  virtual std::unique_ptr<DataValueImpl> clone() const = 0;
  // True for the forms whose destruction releases a Python reference.
  virtual bool holds_python_object() const { return false; }
};

class DataValue {
 public:
  DataValue() = default;
  explicit DataValue(std::unique_ptr<DataValueImpl> impl) : impl_(std::move(impl)) {}
  DataValue(DataValue&&) noexcept = default;
  DataValue& operator=(DataValue&&) noexcept = default;
  DataValue(const DataValue&) = delete;
  DataValue& operator=(const DataValue&) = delete;

  DataValue clone() const { return impl_ ? DataValue(impl_->clone()) : DataValue(); }
  bool holds_python_object() const { return impl_ && impl_->holds_python_object(); }
  bool has_value() const { return impl_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  const DataValueImpl* get() const { return impl_.get(); }
  // The concrete form, or nullptr when the value is of another form.
  template <class T>
  const T* as() const {
    const DataValueImpl* impl = impl_.get();
    // A final form has no subclass, so its exact type is the whole test: a
    // type comparison instead of a walk of the class hierarchy, for a check
    // made several times per value on the worker's loop.
    if constexpr (std::is_final_v<T>) {
      return impl != nullptr && typeid(*impl) == typeid(T) ? static_cast<const T*>(impl) : nullptr;
    } else {
      return dynamic_cast<const T*>(impl);
    }
  }

 private:
  std::unique_ptr<DataValueImpl> impl_;
};

}  // namespace lorvik::worker
