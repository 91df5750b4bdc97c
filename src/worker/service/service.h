// A worker started and stopped from C++: its own thread with an event loop
// and a blocking-task pool, the connection to the scheduler, the Worker and
// its run. Tests, benchmarks and the Python host start workers through this
// header.
//
//   auto w = WorkerService::start({.transport = t, .scheduler_address = a});
//   if (!w.ok()) ...w.error().message...
//   (*w)->address(); (*w)->wait_finished(10s); (*w)->stop();
//
// The run ends on its own when the scheduler closes the worker or its
// connection is lost (the spill directory is then removed), or is cancelled
// by `stop` (the directory is then left to the orphan clean-up of a later
// worker start). Either way `stop` leaves no task, connection, thread or
// lock behind. Thread-safe; `stop` must not be called on the worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm/comm.h"
#include "core/logs/log.h"
#include "core/util/result.h"
#include "worker/service/worker.h"

namespace lorvik::worker {

struct WorkerOptions {
  comm::TransportPtr transport;
  std::string scheduler_address;
  // An in-process worker (false) takes the transport's next fresh address.
  // A network worker (true) binds `listen_address` first to fix its address
  // ("127.0.0.1:0" gets a port from the system) and listens there once it runs.
  bool network = false;
  std::string listen_address = "127.0.0.1:0";
  // A network worker's address for the scheduler, its peers and clients when
  // they cannot reach `listen_address` as bound (a proxy, a port mapping);
  // the bound address when absent.
  std::optional<std::string> contact_address;
  // Bound of the dial to the scheduler.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  uint64_t nthreads = 1;
  uint64_t memory_limit = 0;  // bytes; 0 for none (no spill directory either)
  std::optional<std::string> spill_dir;  // the spill base; the temporary directory when absent
  Callbacks callbacks;                   // empty members get the placeholders
  InstanceTypeProbe instance_type_probe;
  // The worker thread's log sinks, beside the capture layer that feeds the
  // worker's log ring; a console sink for errors when null.
  std::shared_ptr<const log::Subscriber> log_subscriber;
  // Threads of the worker's blocking-task pool.
  size_t blocking_threads = 4;
  // What the worker reads from the environment, read where the options are
  // built: a host with an interpreter builds them holding the interpreter
  // lock (memory_settings.h says why), so the worker's threads never read
  // the environment for them.
  WorkerMemorySettings memory_settings = read_worker_memory_settings();
  WorkerSettings settings = WorkerSettings::from_env();
};

class WorkerService {
 public:
  // Starts the worker thread, connects, sets the worker up and starts its
  // run; returns once the worker has registered with its scheduler. The
  // error names what failed: "Failed to bind worker listener: ...", "Failed
  // to connect to scheduler: ...", "Timed out connecting to scheduler at ...
  // after ...s", "Failed to start peer listener: ..." or "Failed to register
  // with scheduler: ...".
  static Result<std::unique_ptr<WorkerService>> start(WorkerOptions options);

  ~WorkerService();
  WorkerService(const WorkerService&) = delete;
  WorkerService& operator=(const WorkerService&) = delete;

  const std::string& address() const;
  // The worker state, for getters; take its lock with lock_state_blocking.
  const StateHandle& state() const;
  // The worker's metrics: its counters, through one registry.
  const std::shared_ptr<metrics::Registry>& metrics() const;

  // Whether the run has ended on its own; and which loop ended it (nothing
  // when it stopped before its loops ran).
  bool finished() const;
  std::optional<LoopId> ended_by() const;
  // Waits for the run to end on its own; false after `limit`.
  bool wait_finished(std::chrono::nanoseconds limit) const;

  // Cancels the run unless it has ended, then tears the worker down and
  // joins its thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit WorkerService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvik::worker
