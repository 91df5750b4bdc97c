// The data-value forms that need no interpreter: an array (live inside a
// producer's memory, or received bytes) and raw bytes. The Python host adds
// the third form, a Python object, on its side of the boundary.
//
// Both forms are immutable after construction and may be cloned and dropped on
// any thread; a live array's owner releases its Python object under the
// interpreter lock or defers that release (BufferOwner).
#pragma once

#include <memory>
#include <utility>

#include "core/messages/serialized_value.h"
#include "core/types/array_meta.h"
#include "worker/state/data_value.h"

namespace lorvik {

// A numeric array: live (HeldView, pointing into the producer's ndarray) or
// shared bytes (always C order).
class ArrayValue final : public worker::DataValueImpl {
 public:
  explicit ArrayValue(ArrayMeta meta) : meta_(std::move(meta)) {}
  static worker::DataValue make(ArrayMeta meta) { return worker::DataValue(std::make_unique<ArrayValue>(std::move(meta))); }

  const ArrayMeta& meta() const { return meta_; }
  bool is_live() const { return std::holds_alternative<HeldView>(meta_.data); }

  std::unique_ptr<worker::DataValueImpl> clone() const override { return std::make_unique<ArrayValue>(meta_); }
  bool holds_python_object() const override { return is_live(); }

 private:
  ArrayMeta meta_;
};

// Bytes held as they are: a received value that could not be loaded, or the
// value of a worker running without a Python host.
class RawBytesValue final : public worker::DataValueImpl {
 public:
  explicit RawBytesValue(Bytes bytes) : bytes_(std::move(bytes)) {}
  static worker::DataValue make(Bytes bytes) { return worker::DataValue(std::make_unique<RawBytesValue>(std::move(bytes))); }

  const Bytes& bytes() const { return bytes_; }
  std::unique_ptr<worker::DataValueImpl> clone() const override { return std::make_unique<RawBytesValue>(bytes_); }

 private:
  Bytes bytes_;
};

}  // namespace lorvik
