// The scheduler service, started and stopped from C++: its own thread and
// event loop, a listener on the given transport and address, and everything
// the scheduler runs around its state machine. The worker service, the Python
// host, tests and benchmarks start schedulers through this header only.
//
//   auto svc = SchedulerService::start({transport, "127.0.0.1:0"});
//   if (!svc.ok()) ...svc.error().message...
//   connect workers and clients to (*svc)->address();
//   (*svc)->stop();   // also done by the destructor
//
// `stop` leaves no task, connection, socket or thread behind. Thread-safe:
// any thread may call every member; `stop` must not be called on the
// service's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm.h"
#include "core/logs/log.h"
#include "core/util/env.h"
#include "scheduler/expand/expansion.h"
#include "scheduler/state/state.h"
#include "core/util/result.h"

namespace lorvik::scheduler {

// The settings of the service itself; the state machine's are its own.
struct ServiceSettings {
  // Bound of one flush to a worker (LORVIK_WORKER_SEND_TIMEOUT, 10 s).
  uint64_t worker_send_timeout_ns = 10'000'000'000;
  // Whether the stall diagnostic is kept (LORVIK_STALL_TIMEOUT present).
  bool stall_diagnostic = false;
  // Bound of one query reply.
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(5);
  // Period of the lease-expiry tick.
  std::chrono::nanoseconds tick_period = std::chrono::seconds(1);
  // Expressions expanded at once; later ones wait their turn.
  size_t expansion_slots = 4;
  // Expressions of one client waiting or expanding at once; one more is
  // refused (the client falls back to sending the graph itself).
  size_t expansions_per_client = 64;

  // From the environment; each variable is read once per process.
  static ServiceSettings from_env();
};

// The dashboard a scheduler serves on a thread of its own. It has no
// authentication: whoever reaches its address sees the cluster, so it binds
// 127.0.0.1 unless the caller gives another address.
struct DashboardOptions {
  bool enabled = false;
  // Called once, from the scheduler thread or from `start`, when the start
  // settles: with the URL once the server listens, with none when it is
  // off, could bind nowhere or the service stopped first. Unlike
  // `dashboard_address()` it is not told about the later stop.
  std::function<void(const std::optional<std::string>&)> on_settled;
  // "IP:PORT" or "[IPv6]:PORT". Absent: 127.0.0.1:8787, then a port the
  // system picks when that one is taken.
  std::optional<std::string> address;
  // Package name -> version, for /api/versions; fixed once started.
  std::map<std::string, std::string> versions;
  // LORVIK_TRACING_CAPACITY, read where the options are built (see
  // SchedulerOptions::scheduler_core).
  std::optional<std::string> tracing_capacity = env::env_get("LORVIK_TRACING_CAPACITY");
};

struct SchedulerOptions {
  comm::TransportPtr transport;
  // Where to listen: "inproc://..." for the in-process transport,
  // "127.0.0.1:0" for TCP on a port the system picks.
  std::string address;
  Settings state = Settings::from_env();
  ServiceSettings service = ServiceSettings::from_env();
  // LORVIK_SCHEDULER_CORE. Like the settings above, read where the options
  // are built, never on the scheduler thread: a host with an interpreter
  // builds them holding the interpreter lock (Python changes the
  // environment holding it, and getenv racing setenv is undefined behaviour).
  std::optional<std::string> scheduler_core = env::env_get("LORVIK_SCHEDULER_CORE");
  // Further listeners (a WebSocket one), bound after the main one and
  // accepting exactly like it; each is a transport and the address to bind.
  std::vector<std::pair<comm::TransportPtr, std::string>> extra_listeners;
  // The scheduler thread's log subscriber; the process's when null. With a
  // dashboard its sinks sit beside the capture layer that feeds the log ring
  // (a console sink for errors when null).
  std::shared_ptr<const log::Subscriber> log_subscriber;
  // The state machine's clocks, spans and logs (also the clock of transfer
  // leases); null for the process's own.
  std::shared_ptr<Hooks> hooks;
  DashboardOptions dashboard;
  // Expands submitted expressions; none answers every submission "no
  // expander" (the client then sends the graph itself). It runs client code
  // in the scheduler process: the Python host installs it unless told not to.
  std::shared_ptr<const expand::Expander> expander;
};

class SchedulerService {
 public:
  // Starts the scheduler thread (pinned to a core when LORVIK_SCHEDULER_CORE
  // asks) and binds the listeners; returns once they accept. The error is the
  // main bind's, in its debug form alone (logged with "Failed to bind
  // scheduler: " before it), a further
  // listener's, as "ws_listen_address " + the quoted address + ": " + the
  // error's debug form (the main listener is then closed), or
  // "Invalid dashboard address: " + the parse error.
  static Result<std::unique_ptr<SchedulerService>> start(SchedulerOptions options);

  ~SchedulerService();
  SchedulerService(const SchedulerService&) = delete;
  SchedulerService& operator=(const SchedulerService&) = delete;

  // The bound address (with the chosen port for a requested port 0).
  const std::string& address() const;
  // The address the last further listener reports; nothing without one.
  const std::optional<std::string>& extra_address() const;
  // The live counters of the state, readable from any thread.
  const SharedCells& cells() const;
  // "http://" + the dashboard's bound address, or none when the dashboard is
  // off, could not bind anywhere or the service stopped. Waits until the
  // dashboard's start has settled.
  std::optional<std::string> dashboard_address() const;
  // The state's stall snapshot, built on the scheduler thread between two
  // chunks; nothing when the service has stopped or the thread does not get
  // to it within `limit`.
  std::optional<std::string> stall_snapshot(std::chrono::nanoseconds limit) const;
  // Stops accepting, ends every task, closes every connection and joins the
  // thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit SchedulerService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvik::scheduler
