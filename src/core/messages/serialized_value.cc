#include "core/messages/serialized_value.h"

#include "core/logs/log.h"

namespace lorvik {

void SerializedValue::materialize_buffers() {
  // Owned buffers win: a value that already has them was materialized (or
  // built owned), and copying again would only duplicate bytes.
  if (zero_copy_buffers.empty() || !buffers.empty()) return;

  uint64_t total = 0;
  for (const ZeroCopyBuffer& b : zero_copy_buffers) total += b.len;
  LORVIK_LOG(LogLevel::Debug, "lorvik_core::messages", "materialize_buffers: ", zero_copy_buffers.size(),
             " buffers, ", total, " bytes total");

  std::vector<Bytes> owned;
  owned.reserve(zero_copy_buffers.size());
  for (const ZeroCopyBuffer& b : zero_copy_buffers) {
    std::span<const uint8_t> bytes = b.bytes();
    owned.emplace_back(bytes.begin(), bytes.end());
  }
  buffers = std::move(owned);
  // Dropping the borrowed entries releases their owners; the Python owner
  // defers its release when this thread does not hold the interpreter lock.
  zero_copy_buffers.clear();
}

}  // namespace lorvik
