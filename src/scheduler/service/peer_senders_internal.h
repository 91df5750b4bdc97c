// The per-peer senders of the scheduler: one unbounded queue and one sender
// task per peer (worker or client), fed by `queue_messages` after every
// chunk, tick or removal, and the registry of current connections they write
// on. A worker flush that fails or outlives its bound ends its task and
// reports a `SendFailure`; the send-failure handler of the service takes it.
//
// Single-threaded: the table, its tasks and the registry belong to the
// scheduler thread's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "comm/comm.h"
#include "scheduler/state/state.h"
#include "runtime/mpsc.h"
#include "runtime/task_group.h"
#include "scheduler/service/metrics.h"
#include "scheduler/service/outbound.h"

namespace lorvik::scheduler {

// Which connection speaks for a peer id now. The connection manager in a
// running service; a plain map in tests.
class PeerRegistry {
 public:
  virtual ~PeerRegistry() = default;
  // The peer's current connection, or null.
  virtual comm::CommPtr connection(std::string_view peer_id) const = 0;
  // When `comm` is still the peer's current connection: unregisters and
  // closes it, and returns true. Otherwise changes nothing.
  virtual bool remove_if_current(std::string_view peer_id, const comm::CommPtr& comm) = 0;
};

// A worker flush that failed: the worker and the connection it wrote on.
struct SendFailure {
  SharedString worker;
  comm::CommPtr comm;
};

// Bounds one worker flush; nanoseconds, saturating.
std::chrono::nanoseconds send_bound(uint64_t timeout_ns);

// Awaits `send` unless `bound` passes first: nothing then, and the send is
// cancelled. A cancelled caller ends with operation_aborted, not a time-out.
boost::asio::awaitable<std::optional<comm::CommStatus>> send_within(boost::asio::awaitable<comm::CommStatus> send,
                                                                    std::chrono::nanoseconds bound);

// Closes a connection unless the write it guards completed: a write cut short
// may leave half a frame on the stream, which must not be used again.
class CloseUnlessDone {
 public:
  explicit CloseUnlessDone(const comm::Comm& comm) : comm_(comm) {}
  CloseUnlessDone(const CloseUnlessDone&) = delete;
  CloseUnlessDone& operator=(const CloseUnlessDone&) = delete;
  ~CloseUnlessDone() {
    if (!done_) comm_.close();
  }
  void done() { done_ = true; }

 private:
  const comm::Comm& comm_;
  bool done_ = false;
};

// What the senders count into: the scheduler's flushes and its sender-busy
// clock.
struct SenderMetrics {
  std::shared_ptr<WireSendCounters> sends;
  std::shared_ptr<SenderFlushClock> flush_clock;
};

// How many turns of the event loop a client's sender lets pass before its
// write while the scheduler keeps handling inbound chunks (see
// peer_sender_loop).
inline constexpr int kClientHoldTurnsMax = 4;

// What the senders see of the inbound chunks handled on their loop.
struct InboundPace {
  uint64_t chunks = 0;
};

// The body of one peer's sender task: drains `queue` in batches of at most
// 100 messages and writes each with one `send_batch`, client part before
// worker part. The queue carries each handler output's list for the peer
// whole, in order: one queue item per list rather than per message (each
// item crosses the queue's lock and is moved in and out of it); a list is
// cut where a batch fills, and its rest starts the next batch.
// A batch that starts with a client message is taken only once the handlers
// already waiting on the loop have run, for as long as each turn handled
// another inbound chunk (`pace`, the table's view of them) and at most
// kClientHoldTurnsMax turns: a client's notices are on no task's path, and
// every write costs the scheduler a system call that wakes the client's
// reader, so in a busy map the notices of several chunks share one write.
// With no chunk behind it (a lone round trip), the write waits one turn.
// Returns when the queue is closed and empty, or after a failed or timed-out
// worker flush (which also closes `comm`, whose stream may hold half a frame,
// and reports a SendFailure). A flush cut short by cancellation closes `comm`
// too. `self` names the task running the loop, set once it is spawned: a
// flush past its bound is ended by cancelling that task.
boost::asio::awaitable<void> peer_sender_loop(SharedString peer, runtime::Receiver<OutboundList> queue,
                                              comm::CommPtr comm, runtime::UnboundedSender<SendFailure> failures,
                                              uint64_t worker_send_timeout_ns,
                                              std::shared_ptr<runtime::TaskGroup::Handle> self,
                                              std::shared_ptr<const InboundPace> pace, SenderMetrics metrics);

class PeerSenderTable {
 public:
  struct Entry {
    runtime::UnboundedSender<OutboundList> queue;
    runtime::TaskGroup::Handle task;
    comm::CommPtr comm;
  };

  PeerSenderTable(runtime::TaskGroup& tasks, runtime::UnboundedSender<SendFailure> failures, uint64_t worker_send_timeout_ns,
                  SenderMetrics metrics)
      : tasks_(tasks),
        failures_(std::move(failures)),
        worker_send_timeout_ns_(worker_send_timeout_ns),
        metrics_(std::move(metrics)) {}
  PeerSenderTable(const PeerSenderTable&) = delete;
  PeerSenderTable& operator=(const PeerSenderTable&) = delete;

  // Queues every message of `out`: a client's in-memory notices as one
  // KeysInMemory behind its other messages, each list in order. Never waits.
  void queue_messages(const PeerRegistry& registry, Outbox out);

  // Removes the entry of `peer`, cancelling its task and dropping what its
  // queue still holds. With `only_on`, only an entry writing on that very
  // connection. Returns whether an entry went.
  bool retire(const SharedString& peer, const comm::CommPtr* only_on = nullptr);
  // Retires every entry (the service's stop).
  void retire_all();

  // Counts one inbound chunk handled on the scheduler's loop; a client's
  // sender holds its write while these keep coming.
  void note_chunk() { ++pace_->chunks; }

  const Entry* entry(const SharedString& peer) const;
  size_t size() const { return entries_.size(); }

 private:
  // The queue of `peer` on its current connection, replacing a stale or
  // finished entry; null (after the debug line) when the peer has none.
  Entry* entry_for(const PeerRegistry& registry, const SharedString& peer);
  // Queues on the entry entry_for found, or drops the messages with one
  // debug line each when there is none.
  void push(const SharedString& peer, Entry* entry, OutboundList msgs);
  Entry& start_sender(const SharedString& peer, comm::CommPtr comm);

  runtime::TaskGroup& tasks_;
  runtime::UnboundedSender<SendFailure> failures_;
  uint64_t worker_send_timeout_ns_;
  SenderMetrics metrics_;
  std::shared_ptr<InboundPace> pace_ = std::make_shared<InboundPace>();
  boost::unordered_flat_map<SharedString, Entry, KeyHash> entries_;
};

}  // namespace lorvik::scheduler
