// A Python value in serialized form: one header byte string plus out-of-band
// buffers, owned or still borrowed from the Python objects that produced them.
//
// A plain value that moves between threads through the system's queues. The
// borrowed buffers keep their producer alive through a type-erased owner: the
// core never sees Python, and the Python layer's owner releases its object
// under the interpreter lock or defers that release until the lock is next
// taken. Owners are shared through an atomic count, so copying or dropping a
// value never needs the interpreter lock itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lorvik {

using Bytes = std::vector<uint8_t>;

// Type-erased owner of borrowed memory. Destroyed when the last buffer that
// borrows from it is dropped, on whatever thread that happens.
class BufferOwner {
 public:
  virtual ~BufferOwner() = default;
};
using BufferOwnerRef = std::shared_ptr<BufferOwner>;

// One borrowed buffer: `owner` keeps `data` valid for as long as this exists.
// Copying shares the owner, dropping releases this holder's share.
struct ZeroCopyBuffer {
  BufferOwnerRef owner;
  const uint8_t* data = nullptr;
  size_t len = 0;

  // The borrowed bytes; a null address counts as no bytes.
  std::span<const uint8_t> bytes() const {
    return data ? std::span<const uint8_t>(data, len) : std::span<const uint8_t>();
  }
  bool operator==(const ZeroCopyBuffer&) const = default;
};

struct SerializedValue {
  Bytes header;
  std::vector<Bytes> buffers;
  // Never encoded: only meaningful inside one process. Materialize before
  // the value leaves the process.
  std::vector<ZeroCopyBuffer> zero_copy_buffers;
  std::vector<uint8_t> buffer_itemsizes;

  // Copies the borrowed buffers into owned ones and lets go of their owners,
  // so that encoding carries every buffer. Does nothing when there is nothing
  // borrowed or when owned buffers already exist.
  void materialize_buffers();

  // A copy that owns its header, buffers and item sizes and shares the
  // borrowed buffers (and so their owners) with this value.
  SerializedValue clone() const { return *this; }

  bool operator==(const SerializedValue&) const = default;
};

}  // namespace lorvik
