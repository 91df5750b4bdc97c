// The per-peer send pipelines: how a worker pushes task data to another
// worker. Each peer has one PeerSendPipeline over one connection:
//
//   submit() --[8]--> compression stage --[8]--> writer --> the peer
//
// The compression stage compresses each transfer in one job on the blocking
// pool, with the codec choice of comm/codec_choice.h fed by per-prefix ratio
// estimates; the writer merges waiting transfers into one data-transfer
// frame, writes it under the worker's shared write limiter and a per-write
// time-out, and books the send counters and estimates. Both stages are tasks
// on the worker's event loop; only their jobs run elsewhere.
//
// The peer sends no acknowledgement: the receiving worker confirms to the
// scheduler. This side reports only failures, each as one TransferFailed
// through the worker's report function. A failed or timed-out write closes
// the connection and marks the pipeline dead: its writer then rejects (and
// reports) every transfer still reaching it, and the manager dials a new
// pipeline on the next send to that peer. Nothing is resent.
//
// Lifetimes are those of the spill pipeline (worker/spill/spill_pipeline.h):
// the stages are detached on the loop and end once every holder of the
// pipeline has let go and the queues are drained; the blocking pool is shut
// down before the loop goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm/comm.h"
#include "core/messages/message.h"
#include "core/types/shared.h"
#include "core/util/result.h"
#include "runtime/mpsc.h"
#include "runtime/semaphore.h"
#include "worker/spill/codec_callbacks.h"
#include "worker/spill/io_metrics.h"
#include "worker/spill/spill_file.h"  // Task
#include "worker/state/events.h"
#include "worker/transfer/settings.h"

namespace lorvik::worker {
class WorkerStateData;
}  // namespace lorvik::worker

namespace lorvik::runtime {
class EventLoop;
class BlockingPool;
}  // namespace lorvik::runtime

namespace lorvik::worker {

using comm::TransferEntry;

// Where a report for the scheduler goes: the worker's outbound queue. It must
// not block; a report the queue no longer takes is dropped.
using SchedulerReports = std::function<void(SchedulerMessage)>;

// One submission: the values of one send request, serialized.
struct PreparedTransfer {
  std::vector<TransferEntry> entries;  // (key, value, nbytes) in send order
  std::vector<Key> keys;               // the keys of `entries`, in order
  CurrentBytes serialized_bytes;       // serialized_size() on Gauge::kTransferSendSerialized
  SharedString to;
  SharedString from;
  uint64_t submitted_ns = 0;
  uint64_t serialize_start_ns = 0;
  uint64_t serialize_end_ns = 0;
};

// The header plus the owned buffers of every entry (borrowed buffers are not
// the transfer's own memory and do not count).
uint64_t serialized_size(const std::vector<TransferEntry>& entries);

// The timestamps and sizes of one submitted transfer.
struct SendTiming {
  uint64_t keys = 0;
  uint64_t logical_bytes = 0;
  uint64_t wire_bytes = 0;
  uint64_t submitted_ns = 0;
  uint64_t serialize_start_ns = 0;
  uint64_t serialize_end_ns = 0;
  uint64_t compress_start_ns = 0;
  uint64_t compress_end_ns = 0;
  bool operator==(const SendTiming&) const = default;
};

// One or more transfers, compressed, on their way to the writer. The
// payload's per-entry lists run parallel to `entries`; its `total_raw_bytes`
// is the logical bytes the merge limit counts and its `pipeline_value` the
// bytes spent on trial compression.
struct CompressedTransfer {
  std::vector<TransferEntry> entries;
  comm::PreCompressedReceiveData payload;
  std::vector<Key> keys;
  std::vector<CurrentBytes> serialized_bytes;
  std::vector<CurrentBytes> compressed_bytes;
  std::vector<SendTiming> timings;  // one per merged transfer, entries in order
  SharedString to;
  SharedString from;
  uint64_t submitted_ns = 0;

  uint64_t logical_bytes() const { return payload.total_raw_bytes; }
  uint64_t sample_bytes() const { return payload.pipeline_value; }
  // Appends `later` (queued after this one): its entries, per-entry lists,
  // reservations and timing; sums and widens the totals and time range.
  void merge(CompressedTransfer&& later);
};

// The compression job of one transfer (blocking; run on the pool): every
// buffer of every entry through comm::compress_buffer, the zero-copy buffers
// when an entry has any (they are released afterwards), else its owned ones.
// `estimates` has one element per entry. Returns the entries and the payload.
struct CompressedEntries {
  std::vector<TransferEntry> entries;
  comm::PreCompressedReceiveData payload;
};
CompressedEntries compress_entries(std::vector<TransferEntry> entries,
                                   const std::vector<comm::RatioEstimates>& estimates, double bandwidth);

// The estimates the stage gives the codec choice for a key: the key's prefix
// entry, each ratio it lacks at the cold ratio. The caller holds ratio_mutex.
comm::RatioEstimates prefix_estimates(const WorkerIoMetrics& metrics, std::string_view key);

// The writer's booking of a successful write: counters, per-prefix transfer
// figures and ratio estimates (exposed for tests; the writer calls it).
void book_successful_write(WorkerIoMetrics& metrics, const CompressedTransfer& batch, uint64_t write_start_ns,
                           uint64_t write_end_ns);

// What the pipelines of one manager are built with.
struct PipelineOptions {
  PeerTimeout timeout;
  uint64_t merge_limit = 0;
  size_t write_concurrency = 1;
  // The most send requests one gathering round takes (at least 1).
  size_t max_gathered_requests = 256;

  // From the settings: LORVIK_PEER_SEND_TIMEOUT, LORVIK_PEER_MERGE_BYTES and
  // LORVIK_PEER_WRITE_CONCURRENCY (the last read now).
  static PipelineOptions from_settings();
};

class PeerSendPipeline {
 public:
  // Builds both queues and starts both stages on `loop`. The writer owns
  // `connection`; `limiter` is the worker's write limiter.
  static std::shared_ptr<PeerSendPipeline> start(runtime::EventLoop& loop, runtime::BlockingPool& pool,
                                                 comm::CommPtr connection, std::shared_ptr<WorkerIoMetrics> metrics,
                                                 SchedulerReports reports, SharedString own_address,
                                                 std::shared_ptr<runtime::Semaphore> limiter,
                                                 const PipelineOptions& options);
  PeerSendPipeline(const PeerSendPipeline&) = delete;
  PeerSendPipeline& operator=(const PeerSendPipeline&) = delete;
  // Closes the submission queue; the stages finish what they hold.
  ~PeerSendPipeline();

  // Waits for room in the submission queue; fails with "channel closed" only
  // when the compression stage has ended (the transfer is then dropped).
  Task<Status> submit(PreparedTransfer transfer);

  // Set by the writer once a write failed; never cleared.
  bool dead() const { return failed_->load(std::memory_order_relaxed); }

 private:
  PeerSendPipeline(runtime::Sender<PreparedTransfer> submit, std::shared_ptr<std::atomic<bool>> failed);

  runtime::Sender<PreparedTransfer> submit_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

// The per-peer table of one worker. Lives on the worker's event loop.
class SendPipelineManager {
 public:
  SendPipelineManager(runtime::EventLoop& loop, runtime::BlockingPool& pool, comm::TransportPtr transport,
                      std::shared_ptr<WorkerIoMetrics> metrics, SchedulerReports reports, SharedString address,
                      PipelineOptions options = PipelineOptions::from_settings());

  // A live pipeline to `peer`, dialling it when there is none: one dial per
  // peer at a time, so concurrent sends to a new peer share one connection.
  // The error is "Failed to connect to <peer>: <error>".
  Task<Result<std::shared_ptr<PeerSendPipeline>>> get_pipeline(SharedString peer);

  const std::shared_ptr<WorkerIoMetrics>& metrics() const { return metrics_; }
  const SchedulerReports& reports() const { return reports_; }
  const SharedString& address() const { return address_; }
  runtime::BlockingPool& pool() const { return pool_; }
  const PipelineOptions& options() const { return options_; }

  // The send requests waiting for a peer. A request is queued for its peer;
  // the first request that finds no one gathering for that peer gathers:
  // it takes the waiting requests in rounds, each round one state-lock trip,
  // one serialize job and one submission per frame, until none wait.
  // True when the caller is to gather for `peer`.
  bool queue_send(const SharedString& peer, std::vector<Key> keys);
  // The next waiting request for `peer`, in queue order.
  std::optional<std::vector<Key>> next_send(const SharedString& peer);
  // The end of a gathering round: true when requests still wait (the
  // caller gathers on), else the peer has no gatherer any more.
  bool keep_gathering(const SharedString& peer);
  // A gatherer that stops early (the worker is shutting down): the next
  // request for the peer gathers what is left.
  void stop_gathering(const SharedString& peer);

 private:
  std::shared_ptr<PeerSendPipeline> live_pipeline(const SharedString& peer);

  runtime::EventLoop& loop_;
  runtime::BlockingPool& pool_;
  comm::TransportPtr transport_;
  std::shared_ptr<WorkerIoMetrics> metrics_;
  SchedulerReports reports_;
  SharedString address_;
  PipelineOptions options_;
  std::shared_ptr<runtime::Semaphore> write_limiter_;
  std::mutex mutex_;  // never held across an await
  std::unordered_map<SharedString, std::shared_ptr<PeerSendPipeline>> pipelines_;  // guarded by mutex_
  std::unordered_map<SharedString, std::shared_ptr<runtime::AsyncMutex>> connect_locks_;  // guarded by mutex_
  struct WaitingSends {
    std::deque<std::vector<Key>> requests;
    bool gathering = false;
  };
  // Present while a peer has a gatherer or requests waiting.
  std::unordered_map<SharedString, WaitingSends> waiting_;  // guarded by mutex_
};

// The worker state and its lock as the send task reads them: pointers into
// the worker service's own state cell.
struct StateAccess {
  std::shared_ptr<runtime::AsyncMutex> lock;
  std::shared_ptr<WorkerStateData> data;  // guarded by *lock
};

struct SendContext {
  StateAccess state;
  SerializeFn serialize;
  std::shared_ptr<SendPipelineManager> manager;
  // Carries out what the worker state asks once a spill file read for a
  // send showed its value lost; none: the loss is left to a later reader.
  std::function<Task<void>(Instructions)> execute = {};
};

// One send request (the scheduler's SendData): takes the values of `keys`
// from memory (serialized on the blocking pool) or from spill files, reports
// the keys it cannot find, and submits the rest to the pipeline of
// `to_worker`. Every failure ends in a TransferFailed. Requests for one peer
// that wait together are gathered (see SendPipelineManager::queue_send):
// their values leave in transfers that the writer's merge limit allows,
// each request's entries whole and in request order; with merging off,
// each request is its own transfer. A request queued behind a running
// gatherer returns at once.
Task<void> execute_send_data_to_worker_pipelined(std::vector<Key> keys, SharedString to_worker, SendContext ctx);

// The same in two steps, for a caller that hands over many requests: the
// request is queued for its peer, which costs no task of its own while the
// peer has a gatherer. True when it has none: the caller then starts
// gather_sends for the peer, which takes this request and every one queued
// behind it, round after round, until none wait.
bool queue_send_data_to_worker(std::vector<Key> keys, const SharedString& to_worker, SendPipelineManager& manager);
Task<void> gather_sends(SharedString to_worker, SendContext ctx);

// Keys in the debug list notation of log and error texts: ["a", "b"].
std::string debug_key_list(const std::vector<Key>& keys);

// Reason texts of the reports.
inline constexpr std::string_view kDataNotFound = "data not found on source worker";
// A spill file that failed to read without being shown damaged: the value
// is still there, and the scheduler sends it again rather than drop it.
inline constexpr std::string_view kSpillFileUnreadable = "spill file could not be read on source worker";
inline constexpr std::string_view kPipelineClosedBeforeWrite = "peer send pipeline closed before write";
inline constexpr std::string_view kPipelineAlreadyFailed = "peer send pipeline already failed";
inline constexpr std::string_view kConnectionAlreadyClosed = "peer send pipeline connection already closed";
inline constexpr std::string_view kWriteLimiterClosed = "peer write limiter closed";

}  // namespace lorvik::worker
