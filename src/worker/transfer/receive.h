// The receiving side of peer transfers: serving one peer connection (data
// pushed in data-transfer frames, data requests), and storing a received
// batch in memory or straight to spill files, with its bookkeeping and its
// confirmation to the scheduler through the worker state machine.
//
// Everything here runs on the worker's event loop; decompression,
// deserialization, serialization and receive-to-disk writes run as jobs on the
// blocking pool. The worker-state lock is held only around state reads and
// state-machine calls, never across a send, a job or a write.
//
// A data-transfer frame holds its share of the process-wide inbound gauge
// (comm::incoming_transfer_bytes, charged by the frame reader); the one path
// that consumes the frame gives the share back, whatever happens to it
// (refused, failed, stored, or abandoned at shutdown). A ReceiveData that
// arrives decoded was never charged, and gives nothing back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm.h"
#include "worker/state/events.h"
#include "worker/transfer/pipeline.h"

namespace lorvik::runtime {
class TaskGroup;
}  // namespace lorvik::runtime

namespace lorvik::worker {

// What processing a received batch, or serving a peer connection, needs of
// the worker.
struct ReceiveHandles {
  StateAccess state;
  SerializeFn serialize;
  DeserializeFn deserialize;
  std::shared_ptr<WorkerIoMetrics> metrics;
  SchedulerReports reports;
  // Carries out the instructions the state machine returned (the worker's
  // instruction dispatch).
  std::function<Task<void>(Instructions)> execute;
  // Asks the I/O-check loop to reconsider spilling and unspilling.
  std::function<void()> request_io_check;
  runtime::BlockingPool* pool = nullptr;
  SharedString address;  // this worker's own
  // Where a peer connection starts its receive tasks; detached when null.
  runtime::TaskGroup* tasks = nullptr;
};

// One batch of values from a peer, ready to be stored.
struct ReceivedBatch {
  std::vector<TransferEntry> keys;                   // (key, value, declared nbytes), frame order
  std::vector<std::pair<Key, uint64_t>> sizes;       // header plus decompressed buffers, per key
  SharedString from_worker;
  uint64_t send_start_ns = 0;
  uint64_t write_start_ns = 0;  // 0 when the sender recorded none
  uint64_t recv_ns = 0;
  uint64_t logical_bytes = 0;
  uint64_t wire_bytes = 0;
  uint64_t queue_ns = 0;
  uint64_t decompress_ns = 0;
  // What this batch holds of the inbound gauge, given back once it is
  // processed: the frame's declared sizes, 0 for a ReceiveData that arrived
  // decoded.
  uint64_t inbound_share = 0;
};

// A ReceiveData that arrived whole: sizes from its buffers, the wire bytes
// equal to the logical ones, no queue or decompression time.
ReceivedBatch batch_from_receive_data(worker_message::ReceiveData data, uint64_t recv_ns);

// The positive declared sizes of `keys`, added up (at most INT64_MAX): the
// batch's share of the inbound gauge.
uint64_t declared_total(const std::vector<TransferEntry>& keys);

// Stores one batch (memory, or spill files under memory pressure), keeps the
// receive statistics, applies the matching data-received event and carries
// out its instructions, asks for an I/O check and gives back the batch's
// inbound_share. Values that do not deserialize and files that do not
// get written are reported to the scheduler as TransferFailed.
Task<void> process_received_keys(ReceivedBatch batch, ReceiveHandles h);

// The same for a data-transfer frame as read (`wire_bytes` on the wire, the
// last byte read at `recv_ns`), holding `inbound_share` of the gauge: where
// it goes is decided first, and a frame kept in memory is opened and
// deserialized in one job on the pool. A frame that does not open is reported
// with every key as TransferFailed and leaves nothing in the state.
Task<void> process_received_frame(comm::CompressedReceiveData data, uint64_t recv_ns, uint64_t wire_bytes,
                                  uint64_t inbound_share, ReceiveHandles h);

// Received bodies' freed pages are kept process-wide for the next bodies,
// and a worker's process memory counts them: with a memory limit the reserve
// keeps at most this share of it, and a worker short of memory (receiving to
// disk, paused, or asked to spill) has it given back before it would spill or
// pause over memory nothing uses. Lowers the bound and says whether to give
// the reserve back; called with the state lock held.
bool bound_kept_bodies(const WorkerStateData& st, bool to_disk);
inline constexpr uint64_t kKeptBodiesLimitShare = 32;

// Serves one accepted peer connection until the peer closes it, a receive
// fails or a reply cannot be sent. At most kReceivePermits batches of the
// connection, and about kReceiveBudgetBytes of their wire bytes, are held at
// once: the next frame is read only when both allow it.
Task<void> serve_peer_connection(comm::CommPtr connection, ReceiveHandles h);
inline constexpr size_t kReceivePermits = 8;
inline constexpr size_t kReceiveBudgetBytes = size_t{256} << 20;

// ---- Parts, exposed for tests --------------------------------------------------

// The receive-bandwidth estimate's update from one batch: batches of at
// least 4 MiB on the wire that took time give a sample; samples above 1e11
// bytes per second are ignored; the first is taken as it is, later ones move
// the estimate a quarter of the way.
void update_recv_bandwidth(WorkerIoMetrics& metrics, uint64_t wire_bytes, uint64_t transfer_start_ns,
                          uint64_t recv_ns);

// Whether a batch goes straight to disk: with a memory limit and a spill
// directory, when the larger of managed and process memory plus the inbound
// bytes in flight (negative counts as 0) is more than the receive-to-disk
// fraction of the limit.
bool should_receive_to_disk(const WorkerStateData& state, int64_t inbound_bytes);


}  // namespace lorvik::worker
