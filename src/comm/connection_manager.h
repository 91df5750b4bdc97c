// The scheduler's acceptor and registry of connections. It accepts every
// incoming connection, learns the peer's id from its first message, maps peer
// ids to connections, reads each connection in batches of up to 100 and hands
// them to the service's batch handler in chunks of at most 10 (at most one
// UpdateGraph each), one chunk at a time per connection. A failed connection
// is reported to the handler as a synthesised PeerDisconnected; a newer
// connection registering the same id takes the entry over, and the older
// one's later batches and disconnect are dropped.
//
// `close(bound)` is the manager's one shutdown path: it stops accepting,
// closes every connection and waits, at most `bound`, for the reader tasks to
// end (a reader inside the handler finishes that chunk first). Disconnects
// caused by `close` are not reported to the handler.
//
// Single-threaded: the manager, its accept loop, its reader tasks and every
// handler call run on the one event loop that called `bind`.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "comm/comm.h"
#include "core/metrics/registry.h"
#include "runtime/task_group.h"

namespace lorvik::comm {

class ConnectionManager;

// Handles one chunk of one peer; the manager awaits it before the next chunk
// of that connection.
using BatchHandler =
    std::function<Task<void>(SharedString peer_id, std::vector<Message> chunk, std::shared_ptr<ConnectionManager>)>;

// One manager's inbound counters, read by the scheduler's stall report; a
// block of the scheduler's metrics registry. Counts of readers and
// connections are read in pairs and stamps as ages, so they are gauges that
// a reset leaves alone.
struct InboundCounters {
  metrics::Cell active_connections{0};
  metrics::Cell reader_tasks_started{0};
  metrics::Cell reader_tasks_ended{0};
  metrics::Cell recv_calls{0};
  metrics::Cell recv_msgs{0};
  metrics::Cell reader_forwarded{0};
  metrics::Cell handler_batches{0};
  metrics::Cell handler_chunks{0};
  metrics::Cell handler_msgs{0};
  metrics::Cell last_reader_recv_ns{0};
  metrics::Cell last_reader_forward_ns{0};
  metrics::Cell last_handler_start_ns{0};
  metrics::Cell last_handler_finish_ns{0};

  static constexpr auto metric_fields() {
    using C = InboundCounters;
    return std::array{
        metrics::gauge("inbound_active_connections", &C::active_connections),
        metrics::gauge("inbound_reader_tasks_started", &C::reader_tasks_started),
        metrics::gauge("inbound_reader_tasks_ended", &C::reader_tasks_ended),
        metrics::counter("inbound_recv_calls", &C::recv_calls),
        metrics::counter("inbound_recv_msgs", &C::recv_msgs),
        metrics::counter("inbound_reader_forwarded", &C::reader_forwarded),
        metrics::counter("inbound_handler_batches", &C::handler_batches),
        metrics::counter("inbound_handler_chunks", &C::handler_chunks),
        metrics::counter("inbound_handler_msgs", &C::handler_msgs),
        metrics::gauge("inbound_last_reader_recv_ns", &C::last_reader_recv_ns),
        metrics::gauge("inbound_last_reader_forward_ns", &C::last_reader_forward_ns),
        metrics::gauge("inbound_last_handler_start_ns", &C::last_handler_start_ns),
        metrics::gauge("inbound_last_handler_finish_ns", &C::last_handler_finish_ns),
    };
  }
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  static constexpr size_t kBatchMax = 100;
  static constexpr size_t kChunkMax = 10;

  // Listens at `address` on `transport` and starts accepting on the calling
  // task's executor, counting into `counters` (fresh ones when null). A
  // listen failure is returned and nothing is started.
  static Task<CommResult<std::shared_ptr<ConnectionManager>>> bind(
      TransportPtr transport, std::string_view address, BatchHandler handler,
      std::shared_ptr<InboundCounters> counters = nullptr);

  // The address the listener reports.
  const SharedString& address() const { return address_; }
  const InboundCounters& counters() const { return *counters_; }
  // Listens at `address` on `transport` as well, and accepts there exactly as
  // on the first listener (same registry, same handler), on the calling
  // task's executor. Returns the address this listener reports.
  Task<CommResult<std::string>> listen_also(TransportPtr transport, std::string_view address);
  // That peer's connection, or nothing.
  CommPtr connection(std::string_view peer_id) const;
  // Sends on the peer's connection; Io "no connection to peer " + id when
  // the peer is not registered.
  Task<CommStatus> send(std::string_view peer_id, Message msg) const;
  // When `comm` is still the peer's connection: drops the entry and closes
  // `comm` (its reader then ends without reporting a disconnect), and returns
  // true. Otherwise changes nothing.
  bool unregister(std::string_view peer_id, const CommPtr& comm);

  // Stops accepting, closes every connection, registered or not, and
  // completes once the accept loop and every reader have ended, or once
  // `bound` has passed: warnings (target "lifecycle") then name the tasks
  // still running and the peers whose readers they are, and those are left
  // to the event loop's end. True when everything ended. Later sends find no
  // connection. Calling it again waits the same way. Never await it inside
  // the batch handler: it waits for that handler's own reader.
  Task<bool> close(std::chrono::nanoseconds bound);

  // Cuts a batch into handler chunks: at most 10 messages, and a second
  // UpdateGraph always starts a new chunk.
  static std::vector<std::vector<Message>> handler_message_chunks(std::vector<Message> batch);

  ConnectionManager(SharedString address, TransportPtr transport, BatchHandler handler,
                    boost::asio::any_io_executor ex, std::shared_ptr<InboundCounters> counters)
      : address_(std::move(address)),
        transport_(std::move(transport)),
        handler_(std::move(handler)),
        counters_(counters ? std::move(counters) : std::make_shared<InboundCounters>()),
        tasks_(std::move(ex)) {}

 private:
  static Task<void> accept_loop(std::unique_ptr<Listener> listener, std::shared_ptr<ConnectionManager> self);
  static Task<void> handle_connection(CommPtr comm, std::shared_ptr<ConnectionManager> self);
  // Hands one chunk to the handler with this reader's cancellation masked:
  // `close()` never cuts a chunk short.
  Task<void> deliver(const SharedString& peer_id, std::vector<Message> chunk);
  bool registered_as(const SharedString& peer_id, const CommPtr& comm) const;

  SharedString address_;
  TransportPtr transport_;
  BatchHandler handler_;
  std::shared_ptr<InboundCounters> counters_;
  // Transparent: looked up by view on every outbound chunk, with no copy.
  std::unordered_map<SharedString, CommPtr, std::hash<SharedString>, std::equal_to<>> connections_;
  // Every accepted connection whose reader still runs, registered or not.
  std::unordered_map<const Comm*, CommPtr> open_;
  runtime::TaskGroup tasks_;  // the accept loop and the readers
  bool closing_ = false;
};

}  // namespace lorvik::comm
