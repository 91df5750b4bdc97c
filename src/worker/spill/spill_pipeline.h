// The spill pipeline: turns values the worker state machine chose to spill
// into spill files, and reports every outcome on the worker's spill-result
// queue.
//
//   spill() / submit() --[8]--> compress dispatcher --[8]--> writer --> results
//
// Two stage tasks on the worker's event loop, joined by bounded queues of 8;
// each stage handles one item at a time and runs its work (serialization,
// compression, the file write) as jobs on the blocking pool, so the loop
// never does more than move items between queues. A full queue makes the
// submitter wait instead of queueing without limit: the pipeline holds at
// most 18 values (8 + 1 compressing + 8 + 1 writing).
//
// Every spill started with spill() ends in exactly one SpillResult, success
// or failure, even when serialization, submission, compression or the write
// fails; the only exception is a result that cannot be delivered because the
// result queue's receiver is gone. Results arrive in submission order.
//
// Lifetimes: the stage tasks are detached on the loop and keep running after
// the pipeline object is dropped (dropping it closes the request queue; the
// stages then finish and report what they hold, and end). Their jobs finish
// by posting to the loop, so at shutdown the blocking pool goes first (its
// running jobs are joined, its queued ones fail) and the loop, which then
// destroys the stages still parked on it, after it; the loop must not run
// once the pool is gone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/byte_buffer.h"
#include "core/messages/serialized_value.h"
#include "core/types/shared.h"
#include "core/util/result.h"
#include "worker/state/events.h"
#include "runtime/mpsc.h"
#include "worker/spill/codec_callbacks.h"
#include "worker/spill/io_metrics.h"
#include "worker/spill/spill_file.h"

namespace lorvik::runtime {
class EventLoop;
}

namespace lorvik::worker {

// Per-codec counts of one value's compression, indexed by codec number
// (0 raw, 1 LZ4, 2 shuffled LZ4, 3 zstd, 4 shuffled zstd).
struct CodecStats {
  std::array<uint64_t, 5> uncompressed_bytes{};
  std::array<uint64_t, 5> container_bytes{};
  std::array<uint64_t, 5> buffers{};

  void add(uint8_t codec, uint64_t uncompressed, uint64_t container);
  bool operator==(const CodecStats&) const = default;
};

// One request: a serialized value and where its file goes.
struct PreparedSpill {
  std::string path;
  SerializedValue value;
  CurrentBytes bytes;  // on Gauge::kSpillSerialized, released when compression ends
  Key key;
  uint64_t serialize_ns = 0;
};

// A value compressed and ready to be written.
struct CompressedSpill {
  std::string path;
  Bytes header;
  std::vector<SpillFrame> frames;  // one container per buffer, in buffer order
  CurrentBytes bytes;              // compressed_bytes on Gauge::kSpillCompressed
  Key key;
  uint64_t uncompressed_bytes = 0;  // header plus the buffers compressed
  uint64_t compressed_bytes = 0;    // the containers, without the header
  uint64_t serialize_ns = 0;
  uint64_t compress_ns = 0;
  CodecStats codecs;
};

struct SpillSuccess {
  uint64_t uncompressed_bytes = 0;
  uint64_t compressed_bytes = 0;
  uint64_t serialize_ns = 0;
  uint64_t compress_ns = 0;
  CodecStats codecs;
  uint64_t write_ns = 0;
  uint64_t fsync_ns = 0;
};

// One outcome for the spill loop. A failure's Error::message is its text.
struct SpillResult {
  Result<SpillSuccess> result;
  std::string path;
  Key key;
  // Nothing reached the disk: serialization, submission or compression failed.
  bool not_started = false;

  // The worker state machine's event: SpillSucceeded or SpillFailed.
  WorkerEvent into_event() &&;
};

using SpillResultSender = runtime::UnboundedSender<SpillResult>;

// Failure texts of the pipeline's own making.
inline constexpr std::string_view kPipelineSubmitFailed = "Pipeline submit failed";
inline constexpr std::string_view kSerializationFailedPrefix = "Serialization failed: ";
inline constexpr std::string_view kEmptySerialization =
    "Serialization failed: the serializer returned no bytes";

// The job of the compress dispatcher: compresses each buffer (the zero-copy
// buffers when there are any, else the owned ones) under codec_mutex() with
// fresh cold ratio estimates at `disk_bandwidth_bps`, and records the span
// "worker.spill.compress". The result's `bytes` holds no reservation.
CompressedSpill compress_spill(PreparedSpill request, double disk_bandwidth_bps);

// Serializes `value` through `serialize` (on the calling thread) and builds
// the request, reserving its bytes on Gauge::kSpillSerialized. A failing
// callback, or one that returns neither header bytes nor buffers, is an error
// whose text starts with kSerializationFailedPrefix.
Result<PreparedSpill> prepare_spill(Key key, std::string path, const DataValue& value,
                                    const SerializeFn& serialize,
                                    const std::shared_ptr<WorkerIoMetrics>& metrics);

// Writes a value received from a peer as the spill file at `path`, without
// deserializing it: compress_spill on `pool` at the disk bandwidth (the
// LORVIK_DISK_BANDWIDTH_GBPS override, else the estimate), then the write
// under disk_mutex(). Errors are "compress spawn_blocking failed: " and the
// job's failure, or the write's own error. The result's serialize_ns is 0.
Task<Result<SpillSuccess>> write_received_to_disk(runtime::BlockingPool& pool, Key key, SerializedValue value,
                                                  std::string path, std::shared_ptr<WorkerIoMetrics> metrics);

class SpillPipeline {
 public:
  // Starts both stages on `loop`. `results` is the sending end of the
  // worker's spill-result queue.
  SpillPipeline(runtime::EventLoop& loop, runtime::BlockingPool& pool,
                std::shared_ptr<WorkerIoMetrics> metrics, SpillResultSender results);
  SpillPipeline(SpillPipeline&&) noexcept;
  SpillPipeline& operator=(SpillPipeline&&) noexcept;
  // Closes the request queue; the stages finish what they hold.
  ~SpillPipeline();

  // Puts one request into the first queue, waiting while it holds 8. Fails
  // with "channel closed" once the compress dispatcher has ended (the request
  // is dropped). Reports nothing itself: see spill().
  Task<Status> submit(PreparedSpill request);

  // One whole spill: serializes `value` on the blocking pool, submits the
  // request and guarantees one SpillResult for `key`. A failure before the
  // request is queued is reported as not started with its text
  // (kSerializationFailedPrefix..., kPipelineSubmitFailed).
  Task<void> spill(Key key, std::string path, DataValue value, SerializeFn serialize);

  std::shared_ptr<WorkerIoMetrics> metrics() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lorvik::worker
