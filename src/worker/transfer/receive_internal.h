// Pieces shared by the receiving side's files and their tests.
#pragma once

#include <cstdint>
#include <utility>

#include "core/messages/records.h"
#include "worker/spill/spill_pipeline.h"
#include "worker/transfer/receive.h"

namespace lorvik::worker {

// A batch's share of the inbound gauge, given back when the holder goes.
class InboundShare {
 public:
  explicit InboundShare(uint64_t bytes) : bytes_(bytes) {}
  InboundShare(InboundShare&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
  InboundShare& operator=(InboundShare&&) = delete;
  InboundShare(const InboundShare&) = delete;
  ~InboundShare();
  // Hands the share on to a new holder without giving it back.
  uint64_t release() { return std::exchange(bytes_, 0); }

 private:
  uint64_t bytes_;
};

}  // namespace lorvik::worker
