// The plain TCP transport: listens and dials "host:port" addresses (an IPv6
// literal in square brackets) and runs the stream connection over each TCP
// stream, with TCP_NODELAY on every connection. Stateless; one value serves
// every caller. A connection belongs to the event loop of the task that opened
// it (tasks on other loops may use it; their operations run there) and must be
// dropped before that loop is.
#pragma once

#include "comm/comm.h"

namespace lorvik::comm {

class TcpTransport final : public Transport {
 public:
  // Binds to the first resolved address that accepts; the listener's address
  // reads back the port the system chose for port 0.
  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string_view address) const override;
  // Tries each resolved address in order; no time-out of its own.
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string_view address) const override;
};

}  // namespace lorvik::comm
