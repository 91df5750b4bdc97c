// The scheduler's outbound path, the parts that need no event loop: the item
// of a per-peer queue, how a client's handler output is queued, how one
// drained batch becomes the messages of one write (compute requests merged
// into `ComputeTasks` of at most 20 with a worker's data requests behind
// them, a client's in-memory notices and results into one message each), the
// send-time bound. The queues and sender tasks themselves live in
// peer_senders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages/message.h"

namespace lorvik::scheduler {

// One item of a peer's queue: a handler output's list for the peer as the
// state made it. The lists travel whole: wrapping every message in an item
// of its own cost a move in and a move out per message.
using OutboundList = std::variant<std::vector<WorkerMessage>, std::vector<ClientMessage>>;

inline size_t outbound_size(const OutboundList& list) {
  return std::visit([](const auto& msgs) { return msgs.size(); }, list);
}
inline bool is_client_list(const OutboundList& list) { return list.index() == 1; }

// The part of a batch one list gives: `count` messages from `first` on. A
// list cut where a batch fills stays where it is, and the next batch starts
// a run further into it: cut into a list of its own, every full batch of a
// long list made a fresh buffer of a hundred messages (a large allocation,
// which makes the allocator consolidate its fast bins).
struct OutboundRun {
  OutboundList* list;
  size_t first;
  size_t count;
};

// A drained batch, split by kind and merged: what one flush writes.
struct SenderWire {
  // KeysInMemory, then TaskResults, then every other client message.
  std::vector<Message> client;
  std::vector<Message> worker;
  // The keys of the worker part's compute requests, for the failure log.
  std::vector<Key> compute_keys;
  // The data requests a build holds back until its stretch of compute and
  // data requests ends; kept here for its capacity only.
  std::vector<WorkerMessage::GetData*> held_gets;
};

// At most this many queued messages make one write.
inline constexpr size_t kSenderBatchMax = 100;
// Compute requests per `ComputeTasks` message.
inline constexpr size_t kComputeTasksMax = 20;

// A client's handler output in queue order: every `KeyInMemory` leaves its
// place and its key joins one `KeysInMemory` behind the client's other
// messages (a single key too).
std::vector<ClientMessage> client_queue_order(std::vector<ClientMessage> list);

// Splits and merges one drained batch of `peer` (its runs in queue order)
// into `wire`, moving the runs' messages out of their lists. `wire` is
// emptied first; a sender reuses it, so the compute keys keep their capacity
// from one flush to the next. In a stretch of a worker's messages that holds
// only compute and data requests, the compute requests become `ComputeTasks`
// messages of at most 20 specs, in order, and the data requests follow them,
// those in a row for one client as one `GetData` (keys in order). Any other
// message ends the stretch and keeps its place.
void build_sender_wire(const SharedString& peer, const std::vector<OutboundRun>& batch, SenderWire& wire);

// The compute keys of a failed flush for its log line: the list in debug
// notation, cut after 20 keys with " (+N more)".
std::string compute_key_text(const std::vector<Key>& keys);

// LORVIK_WORKER_SEND_TIMEOUT as nanoseconds: the duration rule of the
// scheduler's settings (a count with "ms", "s" or no unit = seconds), 10 s
// when unset or invalid; "0" is a zero bound. Saturates beyond 2^64 ns.
uint64_t parse_worker_send_timeout(const std::optional<std::string>& text);
inline constexpr uint64_t kDefaultWorkerSendTimeoutNs = 10'000'000'000;

}  // namespace lorvik::scheduler
