// The client's connection thread: one single-threaded event loop that
// connects within a time-out, registers the client, and runs the receive loop
// (filling the shared records) and the send loop (draining the send queue)
// until either ends or the client stops.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/records.h"
#include "client/send_queue.h"
#include "comm/comm.h"

namespace lorvik::client {

// One running connection: its thread, its shutdown and its outcome.
class Connection {
 public:
  // Starts the connection thread; `wait_ready` then gives the outcome.
  static std::shared_ptr<Connection> start(comm::TransportPtr transport, std::string address, SharedString client_id,
                                           std::chrono::nanoseconds timeout, std::shared_ptr<SharedRecords> records);
  ~Connection();

  // Waits up to `limit` for the connect outcome: nullopt while undecided,
  // else an empty text on success or the failure's text.
  std::optional<std::string> wait_ready(std::chrono::nanoseconds limit);

  ClientBackend& backend() { return *backend_; }
  std::shared_ptr<ClientBackend> backend_handle() { return backend_; }

  // Stops the connection task and joins the thread (not from that thread).
  void close();
  // Stops the connection task and lets the thread end on its own.
  void detach();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<ClientBackend> backend_;
};

}  // namespace lorvik::client
