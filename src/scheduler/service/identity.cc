/*
 * Decides whether a message may come from a connection by matching its static type to the role
 * that sends it and, where the kind has one, the field that must equal the peer.
 * identity_violation visits the variant and hands registrations to check_registration and the
 * messages of a registered peer to check; a disconnect notice is compared on the spot. An empty
 * optional means accepted, text means refused. Nothing is kept between calls, so the answer rests
 * wholly on the peer and role passed in.
 */
#include "scheduler/service/identity.h"

#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace lorvik::scheduler {

namespace {

// Who sends a kind of message, and the field that names the sender.
struct Sender {
  PeerRole role;
  // Points into the message being checked, so a Sender must not outlive that message.
  const SharedString* field = nullptr;  // null: the kind names no sender
  std::string_view field_name = {};
};

std::string_view role_name(PeerRole role) {
  switch (role) {
    case PeerRole::Worker: return "worker";
    case PeerRole::Client: return "client";
    case PeerRole::Unregistered: break;
  }
  return "unregistered";
}

// The role is compared before the name, so a message wrong in both is reported by role alone:
// TaskFinished on a client's connection gives "a worker message on a connection registered as
// client".
std::optional<std::string> check(std::string_view peer, PeerRole role, const Sender& sender) {
  if (role != sender.role) {
    return str_cat("a ", role_name(sender.role), " message on a connection registered as ",
                   role == PeerRole::Unregistered ? "nothing" : role_name(role));
  }
  if (sender.field && sender.field->view() != peer) {
    std::string out = str_cat("its ", sender.field_name, " field names ");
    append_debug_str(out, sender.field->view());
    return out;
  }
  return std::nullopt;
}

// Accepts a first registration and a repeated one for the same role; a worker's connection cannot
// turn into a client's. The claimed name must equal peer in either case, so peer has to be known
// before the registration is judged.
std::optional<std::string> check_registration(std::string_view peer, PeerRole role, PeerRole wanted,
                                              const SharedString& claimed, std::string_view field_name) {
  if (role != PeerRole::Unregistered && role != wanted) {
    return str_cat("a ", role_name(wanted), " registration on a connection registered as ", role_name(role));
  }
  if (claimed.view() != peer) {
    std::string out = str_cat("its ", field_name, " field names ");
    append_debug_str(out, claimed.view());
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string_view message_kind(const SchedulerMessage& msg) {
  // m is a const reference, so its type must be decayed before wire_name can be looked up in it.
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::wire_name; }, msg);
}

std::optional<std::string> identity_violation(std::string_view peer, PeerRole role, const SchedulerMessage& msg) {
  using SM = SchedulerMessage;
  constexpr PeerRole W = PeerRole::Worker;
  constexpr PeerRole C = PeerRole::Client;
  // A kind without a branch of its own reaches the last one and is accepted from any connection,
  // so a new kind that has a sender needs a branch here.
  return std::visit(
      [&](const auto& m) -> std::optional<std::string> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SM::RegisterWorker>) {
          return check_registration(peer, role, W, m.address, "address");
        } else if constexpr (std::is_same_v<T, SM::RegisterClient>) {
          return check_registration(peer, role, C, m.client, "client");
        } else if constexpr (std::is_same_v<T, SM::TaskFinished> || std::is_same_v<T, SM::TasksFinished> ||
                             std::is_same_v<T, SM::TaskErred> || std::is_same_v<T, SM::StateCleared> ||
                             std::is_same_v<T, SM::Heartbeat> || std::is_same_v<T, SM::LogsResponse> ||
                             std::is_same_v<T, SM::SpansResponse> || std::is_same_v<T, SM::DataReceived> ||
                             std::is_same_v<T, SM::KeysFreed>) {
          return check(peer, role, Sender{W, &m.worker, "worker"});
        } else if constexpr (std::is_same_v<T, SM::TransferFailed>) {
          // Either end of a copy reports its failure.
          if (role == W && (m.from_worker.view() == peer || m.to_worker.view() == peer)) return std::nullopt;
          // Reached when the role is wrong or neither end matches, so the text mentions to_worker
          // only: worker "c" reporting a copy from "a" to "b" is told about "b".
          return check(peer, role, Sender{W, &m.to_worker, "to_worker"});
        } else if constexpr (std::is_same_v<T, SM::DataForClient> || std::is_same_v<T, SM::DataForClients>) {
          return check(peer, role, Sender{W});
        } else if constexpr (std::is_same_v<T, SM::UpdateGraph> || std::is_same_v<T, SM::SubmitExpression> ||
                             std::is_same_v<T, SM::ScatterData> || std::is_same_v<T, SM::Restart> ||
                             std::is_same_v<T, SM::ClientDesires> || std::is_same_v<T, SM::ClientClosed> ||
                             std::is_same_v<T, SM::ClientReleasesKeys> || std::is_same_v<T, SM::ClientTelemetry>) {
          return check(peer, role, Sender{C, &m.client, "client"});
        } else if constexpr (std::is_same_v<T, SM::CloseWorker>) {
          return check(peer, role, Sender{C});
        } else if constexpr (std::is_same_v<T, SM::PeerDisconnected>) {
          // Only the connection manager says a peer is gone, and only for the
          // connection it saw end.
          if (m.peer_id == peer) return std::nullopt;
          // The role plays no part in this refusal, only the name.
          std::string out = "its peer_id field names ";
          append_debug_str(out, m.peer_id);
          return out;
        } else {
          // The four queries name no peer.
          return std::nullopt;
        }
      },
      msg);
}

}  // namespace lorvik::scheduler
