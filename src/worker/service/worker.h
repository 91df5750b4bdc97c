// Worker: the service object of one worker, and its run.
//
// A host (the Python module, a test, a benchmark, or WorkerService in
// service.h) assembles a Worker on the worker thread once it has a
// connection to the scheduler, then awaits `run()` on that thread's event
// loop. The run registers with the scheduler, opens the peer listener,
// starts the executor threads and races the worker's loops; the first loop
// to end ends the run: the others are cancelled and unwound, then the spill
// directory is removed. A host that stops the worker instead cancels the
// awaiting task: the loops unwind the same way, but nothing is cleaned up
// (the spill directory is left to the orphan clean-up of a later start).
//
// Threads: the Worker and everything it starts on the loop belong to the
// worker thread; the state lives behind its lock (shared_state.h); the
// executor threads reach the loops only through the executor queue and the
// result channel. Destroying the Worker (on the worker thread, before its
// event loop) drops the tasks still queued, closes the executor queue and
// waits for the executor threads, at most the close wait of its settings:
// a thread still running a task then is named in the log and left to finish
// it on its own (it holds nothing of the Worker).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/comm.h"
#include "runtime/mpsc.h"
#include "worker/memory/memory_settings.h"
#include "worker/service/counters.h"
#include "worker/service/executor.h"
#include "worker/service/heartbeat.h"
#include "worker/service/outbound.h"
#include "worker/service/shared_state.h"
#include "runtime/task_group.h"
#include "worker/spill/io_metrics.h"
#include "worker/spill/spill_directory.h"
#include "worker/spill/spill_pipeline.h"
#include "worker/spill/unspill_pipeline.h"
#include "worker/transfer/pipeline.h"
#include "worker/transfer/receive.h"

namespace lorvik::runtime {
class BlockingPool;
class EventLoop;
}  // namespace lorvik::runtime

namespace lorvik::worker {

template <class T>
using Task = boost::asio::awaitable<T>;

// Asks the cloud providers' metadata services for this machine's instance
// type; nothing when none answers. Called only for a worker whose address is
// not a loopback one.
using InstanceTypeProbe = std::function<Task<std::optional<std::string>>()>;

// What a worker reads from the environment besides its memory settings
// (memory_settings.h), in one go. Read, like those, by a host with an
// interpreter while it holds the interpreter lock and handed in, so that the
// worker's threads never read the environment themselves.
struct WorkerSettings {
  // The state's: the spill fractions (read once per process) and the log
  // ring's capacity; the Worker fills in its address and thread count.
  Settings state;
  // The spill base when none is given: TMPDIR, else /tmp.
  std::string temp_dir;
  // The peer send pipelines' settings.
  PipelineOptions peer;
  // LORVIK_WORKER_CLOSE_TIMEOUT: how long the Worker's end waits for tasks
  // still running before it leaves their threads to finish on their own.
  std::chrono::nanoseconds close_wait{std::chrono::seconds(10)};

  static WorkerSettings from_env();
};

// Everything a Worker is built from.
struct WorkerInit {
  runtime::EventLoop& loop;     // the worker thread's loop; outlives the Worker
  runtime::BlockingPool& pool;  // its blocking-task pool; outlives the Worker
  comm::TransportPtr transport;
  comm::CommPtr scheduler;  // the connection to the scheduler
  std::string address;      // registered under; where peers and clients dial
  uint64_t nthreads = 1;    // executor threads, and execution slots of the state
  std::optional<uint64_t> memory_limit;  // none for 0
  std::optional<std::string> spill_base;  // the temporary directory when absent
  bool network = false;                   // reached the scheduler over the network
  Callbacks callbacks;                    // empty members get the placeholders
  InstanceTypeProbe instance_type_probe;  // none: the instance type is absent
  // The environment settings of the worker's memory handling; none: read
  // when the Worker is built (see memory_settings.h for why a host with an
  // interpreter reads them itself).
  std::optional<WorkerMemorySettings> memory_settings;
  // The garbage collections and trims the heartbeat starts; empty members
  // run the real ones on `pool`.
  MemoryJobs memory_jobs;
  // Where the worker's counters are registered; a fresh registry of its own
  // when null.
  std::shared_ptr<metrics::Registry> metrics;
  // Where the peer listener binds; `address` when empty. Differs from it when
  // peers reach the worker through a proxy or a port mapping.
  std::string listen_address;
  // The rest of the environment's settings; none: read when the Worker is
  // built (as memory_settings, and for the same reason).
  std::optional<WorkerSettings> settings = {};
  // The peer listener, bound by the host at `address` (a network worker
  // binds its listen address once, before it dials the scheduler, so that
  // no other process can take the port meanwhile); none: the run binds
  // `address` itself.
  std::unique_ptr<comm::Listener> listener = {};
  // Told once how the start of the run went: ok once the worker has
  // registered, or the error that ended the run before it could.
  std::function<void(Status)> on_registered = {};
};

// Which loop of the race ended it.
enum class LoopId : size_t {
  kScheduler = 0,
  kPeer = 1,
  kSender = 2,
  kResult = 3,
  kUnspill = 4,
  kSpill = 5,
  kHeartbeat = 6,
  kIoCheck = 7,
  kSigterm = 8,
};
inline constexpr size_t kLoopCount = 9;

class Worker {
 public:
  explicit Worker(WorkerInit init);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Registers, listens, races the loops and cleans up; awaited once, on the
  // worker thread. Returns which loop ended the race, or nothing when the
  // run stopped before it (registration or the peer listener failed).
  Task<std::optional<LoopId>> run();

  // Creates and locks this worker's spill directory when it has a memory
  // limit; failures are logged and leave the worker without one.
  Task<void> setup_spill_directory();

  // Carries out a list of the state machine's instructions. Never called
  // with the state lock held: it takes the lock itself where it needs it.
  Task<void> execute_instructions(Instructions instructions);
  // Carries out `instructions` on the spot, in the order execute_instructions
  // would, when nothing in them waits: reports, executions and client values
  // held in memory (what a compute request, an executor result or a client's
  // request nearly always yields). Empties the list; false, with the list
  // untouched, when it needs the coroutine. Called without the state lock.
  bool hand_over_now(Instructions& instructions);

  const SharedString& address() const { return address_; }
  const StateHandle& state() const { return state_; }
  const std::shared_ptr<WorkerIoMetrics>& io_metrics() const { return io_metrics_; }
  // The worker's metrics registry and its counters block in it.
  const std::shared_ptr<metrics::Registry>& metrics() const { return metrics_; }
  WorkerCounters& counters() const { return *counters_; }
  const Callbacks& callbacks() const { return callbacks_; }
  // A sender for reports to the scheduler.
  OutboundSender outbound() const { return outbound_tx_; }
  // The address the peer listener bound, once the run has opened it.
  const std::string& listen_address() const { return listen_address_; }

 private:
  struct RunChannels;

  Task<LoopId> race_loops(RunChannels& channels);
  void start_pipelines();
  Task<void> scheduler_loop();
  // A scheduler message that is neither a compute request nor another
  // request on the state: false for a close.
  Task<bool> handle_message(Message msg);
  // Applies consecutive compute requests (each a ComputeTask or ComputeTasks
  // message) under one acquisition of the state lock, then carries out
  // their instructions as one list. The caller counts the messages.
  Task<void> handle_compute_run(std::span<Message> run);
  Task<void> peer_loop(std::unique_ptr<comm::Listener> listener);
  Task<void> sender_loop(OutboundReceiver outbound);
  Task<comm::CommStatus> send_batch(std::vector<Message> wire);
  Task<void> result_loop(runtime::Receiver<ExecuteResult> results);
  Task<void> io_check_loop(runtime::Receiver<std::monostate> checks);
  // The spill and unspill loops: each outcome settles its key in the state.
  template <class Outcome>
  Task<void> settle_outcomes(runtime::Receiver<Outcome> outcomes);
  Task<void> heartbeat_loop();
  Task<void> sigterm_loop();

  Task<void> send_spilled_for_client(std::string path, Key key, SharedString client);
  Task<void> stream_spilled(std::string path, Key key, SharedString client, TraceContext trace);
  void send_data_to_worker(std::vector<Key> keys, SharedString to_worker);
  // What serving a peer connection, or storing a received batch, needs of
  // this worker.
  ReceiveHandles receive_handles();
  Task<void> submit_spills(std::vector<WorkerInstruction::SpillToDisk> spills);
  Task<void> submit_unspills(std::vector<WorkerInstruction::UnspillFromDisk> unspills);
  Task<void> receive_data(WorkerMessage::ReceiveData msg);
  Task<void> answer_log_query(const WorkerMessage::QueryLogs& q);
  void answer_span_query(const WorkerMessage::QuerySpans& q);
  Task<std::optional<std::string>> instance_type();
  // Passes how the start went to on_registered, once.
  void report_start(Status status);
  void clean_up();
  Task<void> end_peer_tasks();

  runtime::EventLoop& loop_;
  runtime::BlockingPool& pool_;
  comm::TransportPtr transport_;
  comm::CommPtr scheduler_;
  SharedString address_;
  std::string bind_address_;  // where the peer listener binds
  uint64_t nthreads_;
  std::optional<uint64_t> memory_limit_;
  std::optional<std::string> spill_base_;
  bool network_;
  Callbacks callbacks_;
  InstanceTypeProbe instance_type_probe_;
  WorkerMemorySettings memory_settings_;
  WorkerSettings settings_;
  MemoryJobs memory_jobs_;
  StateHandle state_;
  std::shared_ptr<WorkerIoMetrics> io_metrics_;
  std::shared_ptr<metrics::Registry> metrics_;
  std::shared_ptr<WorkerCounters> counters_;

  OutboundSender outbound_tx_;
  std::optional<OutboundReceiver> outbound_rx_;  // taken by run()
  ExecutorSender executor_tx_;
  std::optional<ExecutorReceiver> executor_rx_;  // taken by run()
  runtime::UnboundedSender<std::monostate> io_check_tx_;
  std::optional<runtime::Receiver<std::monostate>> io_check_rx_;  // taken by run()

  // The spill storage: the held spill directory (its lock released when it
  // goes), the pipelines and their result channels.
  std::optional<SpillDirectory> spill_directory_;
  worker::SerializeFn spill_serialize_;
  worker::DeserializeFn spill_deserialize_;
  SpillResultSender spill_results_tx_;
  std::optional<runtime::Receiver<SpillResult>> spill_results_rx_;  // taken by run()
  UnspillResultSender unspill_results_tx_;
  std::optional<runtime::Receiver<UnspillResult>> unspill_results_rx_;  // taken by run()
  std::optional<SpillPipeline> spill_pipeline_;
  std::optional<UnspillPipeline> unspill_pipeline_;  // built by run()

  // The per-peer send pipelines; dropped by clean_up, which closes their
  // connections.
  std::shared_ptr<SendPipelineManager> send_pipelines_;

  // The served peer connections and their receive tasks: cancelled and
  // awaited when the run ends, cancelled when the worker goes.
  runtime::TaskGroup peer_tasks_;

  std::unique_ptr<comm::Listener> listener_;  // handed in by the host; taken by run()
  std::function<void(Status)> on_registered_;
  std::string listen_address_;
  // Ended by the destructor: the queue's tasks not yet started are dropped
  // and its last sender goes; threads still running a task after
  // settings_.close_wait are named and left to finish it on their own.
  ExecutorThreads executors_;
};

// Reports for the scheduler through the outbound queue (dropped once the
// queue is closed), in the form the transfer pieces take them, each counted
// as a message sent.
SchedulerReports scheduler_reports(OutboundSender outbound, std::shared_ptr<WorkerCounters> counters);

// The host's callbacks in the form the spill pipelines call them.
worker::SerializeFn spill_serializer(lorvik::SerializeFn serialize);
worker::DeserializeFn spill_deserializer(lorvik::DeserializeFn deserialize);

// "inproc://" addresses, the host localhost in any case, 127.x.x.x and ::1,
// after stripping a scheme and a port.
bool is_loopback(std::string_view address);

}  // namespace lorvik::worker
