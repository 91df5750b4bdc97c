/*
 * Accepts connections, identifies each peer from its first batch and feeds inbound messages to one
 * handler in small chunks. bind and listen_also each spawn an accept loop, which spawns a reader
 * per connection; the reader enters its peer in connections_, then alternates between recv_batch
 * and deliver. The tasks share that registry, open_ and closing_ without locks because they run on
 * one event loop: another task can change them only while this one is suspended, hence the
 * repeated checks after awaits. close sets closing_ before closing connections, which lets readers
 * tell a shutdown from a lost peer.
 */
#include "comm/connection_manager.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/messages/encoding.h"
#include "core/tracing/clock.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"

namespace lorvik::comm {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "lorvik_comm::server";

bool is_update_graph(const Message& msg) {
  const auto* to_scheduler = std::get_if<Message::ToScheduler>(&msg);
  return to_scheduler && std::holds_alternative<SchedulerMessage::UpdateGraph>(to_scheduler->msg);
}

// The peer id a first message names, or nullopt for any other message.
std::optional<SharedString> registered_id(const Message& msg) {
  const auto* to_scheduler = std::get_if<Message::ToScheduler>(&msg);
  if (!to_scheduler) return std::nullopt;
  if (const auto* w = std::get_if<SchedulerMessage::RegisterWorker>(&to_scheduler->msg)) return w->address;
  if (const auto* c = std::get_if<SchedulerMessage::RegisterClient>(&to_scheduler->msg)) return c->client;
  return std::nullopt;
}

uint64_t wall_clock_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Requeues the calling coroutine on its executor, so work already waiting there can run even when
// a handler finishes without suspending.
Task<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Counter changes that also apply when a reader task is cancelled mid-way.
struct ActiveConnection {
  explicit ActiveConnection(InboundCounters& c) : counters(c) { counters.active_connections.fetch_add(1); }
  ~ActiveConnection() { counters.active_connections.fetch_sub(1); }
  InboundCounters& counters;
};
// Both counts only grow; started minus ended is the number of readers now in their receive loop,
// so 5 started and 3 ended means 2.
struct MainLoop {
  explicit MainLoop(InboundCounters& c) : counters(c) { counters.reader_tasks_started.fetch_add(1); }
  ~MainLoop() { counters.reader_tasks_ended.fetch_add(1); }
  InboundCounters& counters;
};

}  // namespace

// Order is kept and an empty batch gives no chunks. 25 messages without an UpdateGraph become 10,
// 10 and 5; 8 messages with UpdateGraphs at indexes 2 and 5 become 5 and 3, the second graph
// opening the new chunk.
std::vector<std::vector<Message>> ConnectionManager::handler_message_chunks(std::vector<Message> batch) {
  std::vector<std::vector<Message>> chunks;
  // Most batches are one chunk as they came: handed over whole, their
  // messages are not moved one by one into a vector grown a push at a time.
  if (!batch.empty() && batch.size() <= kChunkMax &&
      std::count_if(batch.begin(), batch.end(), is_update_graph) <= 1) {
    chunks.push_back(std::move(batch));
    return chunks;
  }
  std::vector<Message> current;
  current.reserve(std::min(batch.size(), kChunkMax));
  bool has_update_graph = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    Message& msg = batch[i];
    const bool update_graph = is_update_graph(msg);
    if (current.size() >= kChunkMax || (update_graph && has_update_graph)) {
      chunks.push_back(std::move(current));
      // Gives the moved-from vector a known empty state before it is filled again.
      current = {};
      current.reserve(std::min(batch.size() - i, kChunkMax));
      has_update_graph = false;
    }
    current.push_back(std::move(msg));
    has_update_graph = has_update_graph || update_graph;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

Task<CommResult<std::shared_ptr<ConnectionManager>>> ConnectionManager::bind(
    TransportPtr transport, std::string_view address, BatchHandler handler, std::shared_ptr<InboundCounters> counters) {
  auto listener = co_await transport->listen(address);
  if (!listener.ok()) co_return std::move(listener).error();
  auto manager =
      std::make_shared<ConnectionManager>(SharedString((*listener)->address()), std::move(transport),
                                          std::move(handler), co_await asio::this_coro::executor, std::move(counters));
  // The loop holds a shared_ptr to the manager, so the manager outlives the caller's pointer for
  // as long as the loop runs.
  manager->tasks_.spawn("connection manager accept loop", accept_loop(std::move(listener).value(), manager));
  co_return manager;
}

Task<CommResult<std::string>> ConnectionManager::listen_also(TransportPtr transport, std::string_view address) {
  auto listener = co_await transport->listen(address);
  if (!listener.ok()) co_return std::move(listener).error();
  std::string bound((*listener)->address());
  // close may have run while listen was suspended; returning here destroys the new listener
  // instead of starting a loop after shutdown.
  if (closing_) co_return CommError::channel_closed();
  tasks_.spawn("connection manager accept loop", accept_loop(std::move(listener).value(), shared_from_this()));
  co_return bound;
}

Task<bool> ConnectionManager::close(std::chrono::nanoseconds bound) {
  // Must precede the closes below: a reader woken by its connection closing sees the flag and ends
  // without reporting PeerDisconnected.
  closing_ = true;
  tasks_.close();
  for (const auto& [raw, comm] : open_) comm->close();
  // The accept loop is parked in accept and idle readers in recv; not every
  // transport's close wakes them (the in-process one does nothing), so the
  // stop cancels them too.
  const std::string who = str_cat("Connection manager ", address_.view());
  auto stopping = tasks_.stop(bound, who);
  const bool ended = co_await std::move(stopping);
  if (!ended) {
    // The task names say "connection reader"; which peers they read for is
    // what whoever looks at a stuck stop needs.
    std::string peers;
    for (const auto& [peer, comm] : connections_) {
      // A reader removes its connection from open_ as it ends, so an entry still there marks a
      // reader still running. Connections without a registry entry have no id to print and are
      // left out.
      if (open_.contains(comm.get())) str_append(peers, peers.empty() ? "" : ", ", peer.view());
    }
    if (!peers.empty()) LORVIK_LOG(LogLevel::Warn, "lifecycle", who, " still reading from: ", peers);
  }
  connections_.clear();
  open_.clear();
  co_return ended;
}

Task<void> ConnectionManager::deliver(const SharedString& peer_id, std::vector<Message> chunk) {
  // A cancellation that arrives under this filter is dropped, not postponed, so callers must test
  // closing_ themselves once deliver returns.
  co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
    return asio::cancellation_type::none;
  });
  co_await handler_(peer_id, std::move(chunk), shared_from_this());
  co_await asio::this_coro::reset_cancellation_state();
}

CommPtr ConnectionManager::connection(std::string_view peer_id) const {
  auto it = connections_.find(peer_id);
  return it == connections_.end() ? nullptr : it->second;
}

Task<CommStatus> ConnectionManager::send(std::string_view peer_id, Message msg) const {
  // This copy keeps the connection alive through the suspended send, even if its registry entry is
  // replaced or erased meanwhile.
  CommPtr comm = connection(peer_id);
  if (!comm) co_return CommError::io(str_cat("no connection to peer ", peer_id));
  co_return co_await comm->send(std::move(msg));
}

bool ConnectionManager::unregister(std::string_view peer_id, const CommPtr& comm) {
  auto it = connections_.find(peer_id);
  // Comparing the pointer as well as the id protects a newer connection under the same id from a
  // caller holding the older one.
  if (it == connections_.end() || it->second != comm) return false;
  connections_.erase(it);
  comm->close();
  return true;
}

bool ConnectionManager::registered_as(const SharedString& peer_id, const CommPtr& comm) const {
  auto it = connections_.find(peer_id);
  return it != connections_.end() && it->second == comm;
}

Task<void> ConnectionManager::accept_loop(std::unique_ptr<Listener> listener, std::shared_ptr<ConnectionManager> self) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto comm = co_await listener->accept();
    if (!comm.ok()) {
      LORVIK_LOG(LogLevel::Debug, kTarget, "Listener closed: ", comm.error().debug());
      co_return;
    }
    CommPtr shared(std::move(comm).value());
    // close has already walked open_ by now, so a connection accepted this late has to be closed
    // here.
    if (self->closing_) {
      shared->close();
      continue;
    }
    // Tracked before its reader is spawned, so close can find it even while the peer is still
    // unidentified.
    self->open_.emplace(shared.get(), shared);
    self->tasks_.spawn("connection reader", handle_connection(std::move(shared), self));
  }
}

Task<void> ConnectionManager::handle_connection(CommPtr comm, std::shared_ptr<ConnectionManager> self) {
  // Runs on every way out, cancellation included. Erasing a key that close has already cleared
  // does nothing.
  struct Untrack {
    ConnectionManager& manager;
    const Comm* comm;
    ~Untrack() { manager.open_.erase(comm); }
  } untrack{*self, comm.get()};
  auto first = co_await comm->recv_batch(kBatchMax);
  if (self->closing_) co_return;
  if (!first.ok()) {
    LORVIK_LOG(LogLevel::Debug, kTarget, "Connection closed before identity: ", first.error().debug());
    co_return;
  }
  SharedString peer_id;
  // Only the first message is examined for an id, but the whole batch, registration included,
  // still goes to the handler below.
  if (auto id = registered_id(first->front())) {
    peer_id = std::move(*id);
  } else {
    LORVIK_LOG(LogLevel::Warn, kTarget, "First message was not a registration: Some(", debug_text(first->front()),
               ")");
    peer_id = SharedString(str_cat("unknown-", wall_clock_ns()));
  }
  // Replaces an older connection's entry without closing that connection; its reader finds out
  // through registered_as.
  self->connections_.insert_or_assign(peer_id, comm);
  InboundCounters& counters = *self->counters_;
  ActiveConnection active(counters);

  auto chunks = handler_message_chunks(std::move(first).value());
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Checked before each chunk, since a newer connection may have taken the id while the handler
    // or the yield was suspended.
    if (!self->registered_as(peer_id, comm)) {
      LORVIK_LOG(LogLevel::Debug, kTarget, "Dropping stale initial batch for ", peer_id.view(),
                 " after same-id reconnect");
      co_return;
    }
    co_await self->deliver(peer_id, std::move(chunks[i]));
    if (self->closing_) co_return;
    if (i + 1 < chunks.size()) co_await yield_once();
  }

  // Starts after the initial batch is delivered, so that batch appears in none of the receive or
  // handler counters.
  MainLoop main_loop(counters);
  for (;;) {
    auto batch = co_await comm->recv_batch(kBatchMax);
    if (self->closing_) co_return;
    if (!batch.ok()) {
      const std::string reason = batch.error().to_string();
      LORVIK_LOG(LogLevel::Debug, kTarget, "Connection ", peer_id.view(), " closed: ", reason);
      // Covers unregister too: with the entry gone, the closed connection's reader ends here
      // without a notice.
      if (!self->registered_as(peer_id, comm)) {
        LORVIK_LOG(LogLevel::Debug, kTarget, "Ignoring stale disconnect for ", peer_id.view(),
                   " after same-id reconnect");
        co_return;
      }
      std::vector<Message> notice;
      notice.emplace_back(Message::ToScheduler{SchedulerMessage(
          SchedulerMessage::PeerDisconnected{peer_id.str(), reason})});
      // The entry is still registered during this call; it is erased only after the handler has
      // seen the disconnect.
      co_await self->deliver(peer_id, std::move(notice));
      // A registration that arrived meanwhile keeps its entry.
      if (self->registered_as(peer_id, comm)) self->connections_.erase(peer_id);
      co_return;
    }
    const uint64_t now = now_ns();
    counters.recv_calls.fetch_add(1);
    // Read before the batch is moved from below. A batch of 25 without UpdateGraphs adds 1 to
    // recv_calls, 25 here and, once all is delivered, 3 to handler_chunks.
    counters.recv_msgs.fetch_add(batch->size());
    counters.last_reader_recv_ns.store(now);
    counters.reader_forwarded.fetch_add(1);
    counters.last_reader_forward_ns.store(now);
    counters.handler_batches.fetch_add(1);
    auto batch_chunks = handler_message_chunks(std::move(batch).value());
    for (size_t i = 0; i < batch_chunks.size(); ++i) {
      if (!self->registered_as(peer_id, comm)) {
        LORVIK_LOG(LogLevel::Debug, kTarget, "Dropping stale inbound batch for ", peer_id.view(),
                   " after same-id reconnect");
        co_return;
      }
      counters.handler_chunks.fetch_add(1);
      counters.handler_msgs.fetch_add(batch_chunks[i].size());
      // All readers of this manager write the same start and finish stamps, so each holds the
      // latest event on any connection, not a matching pair.
      counters.last_handler_start_ns.store(now_ns());
      co_await self->deliver(peer_id, std::move(batch_chunks[i]));
      counters.last_handler_finish_ns.store(now_ns());
      if (self->closing_) co_return;
      if (i + 1 < batch_chunks.size()) co_await yield_once();
    }
  }
}

}  // namespace lorvik::comm
