// A Python value in serialized form: one header byte string plus out-of-band
// buffers, owned or still borrowed from the Python objects that produced them.
// Plain value; moves between threads through the system's queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lorvik {

using Bytes = std::vector<uint8_t>;

// Type-erased owner of borrowed memory. The core never sees Python: the
// Python layer supplies an owner whose release takes the interpreter lock or
// defers the release until the lock is next held.
class BufferOwner {
 public:
  virtual ~BufferOwner() = default;
};
using BufferOwnerRef = std::shared_ptr<BufferOwner>;

// One borrowed buffer: the owner keeps `data` valid for as long as this exists.
struct ZeroCopyBuffer {
  BufferOwnerRef owner;
  const uint8_t* data = nullptr;
  size_t len = 0;
};

struct SerializedValue {
  Bytes header;
  std::vector<Bytes> buffers;
  // Never encoded: only meaningful inside one process.
  std::vector<ZeroCopyBuffer> zero_copy_buffers;
  std::vector<uint8_t> buffer_itemsizes;
};

}  // namespace lorvik
