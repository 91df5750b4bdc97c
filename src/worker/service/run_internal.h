// What one worker run hands to its loops: the receiving ends it took out of
// the Worker and the peer listener. Each loop owns the receiver it drains.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "comm/comm.h"
#include "runtime/mpsc.h"
#include "worker/service/executor.h"
#include "worker/service/outbound.h"
#include "worker/service/worker.h"

namespace lorvik::worker {

struct Worker::RunChannels {
  std::unique_ptr<comm::Listener> listener;
  std::optional<OutboundReceiver> outbound;
  std::optional<runtime::Receiver<ExecuteResult>> results;
  std::optional<runtime::Receiver<std::monostate>> io_checks;
  std::optional<runtime::Receiver<SpillResult>> spill_results;
  std::optional<runtime::Receiver<UnspillResult>> unspill_results;
};

}  // namespace lorvik::worker
