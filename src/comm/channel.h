// The in-process transport: scheduler, workers and clients of one process
// joined by in-memory queues of `Message` values, with "inproc://" addresses.
// Nothing is encoded, framed or compressed; a message sent is the value the
// peer receives.
//
// A connection is two unbounded queues, each end sending into the other's.
// Dropping an end closes the other end's queue (it drains, then reports
// "channel closed"); `close` does nothing. Every operation may be called from
// any thread of any event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "comm/comm.h"

namespace lorvik::comm {

namespace channel_detail {
struct TransportState;
}

class ChannelTransport final : public Transport {
 public:
  // Unaccepted connections a listener holds before `connect` waits.
  static constexpr size_t kConnectionQueueCapacity = 100;

  ChannelTransport();

  // Never fails. A second listen at an address takes the address over.
  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string_view address) const override;
  // "no listener at " + address for an address never listened on;
  // ChannelClosed for the address of a dropped listener.
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string_view address) const override;
  // "inproc://" and the next number of this transport's counter, from 0.
  std::string new_address() const override;

 private:
  std::shared_ptr<channel_detail::TransportState> state_;
};

}  // namespace lorvik::comm
