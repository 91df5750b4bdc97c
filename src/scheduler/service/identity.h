// Which connection may say what. A connection speaks only for the identity it
// registered (the worker address or client id the connection manager filed it
// under) and only as the kind of peer it registered as: a message whose
// identity field names another peer, or that only the other kind of peer
// sends, is refused. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/messages/message.h"

namespace lorvik::scheduler {

enum class PeerRole : uint8_t {
  Unregistered = 0,  // no registration seen on the connection yet
  Worker = 1,
  Client = 2,
};

// Why `msg` may not come from the connection of `peer` registered as `role`,
// as text for the log line; nothing when it may. Registrations are judged by
// the identity they claim; queries may come from any connection.
std::optional<std::string> identity_violation(std::string_view peer, PeerRole role, const SchedulerMessage& msg);

// The wire name of a scheduler message's kind ("TaskFinished", ...).
std::string_view message_kind(const SchedulerMessage& msg);

}  // namespace lorvik::scheduler
