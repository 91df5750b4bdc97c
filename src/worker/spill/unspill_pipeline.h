// The unspill pipeline: brings spilled values back into memory and reports
// every outcome on the worker's unspill-result queue.
//
//   unspill() / submit() --[8]--> reader --[8]--> decompressor --> results
//
// The reader reads a spill file whole under disk_mutex(); the decompressor
// decompresses its frames and rebuilds the value through the deserialize
// callback under codec_mutex(). The SerializedValue the callback gets holds
// the header and, as zero-copy buffers sharing one owner, the decoded
// buffers: frames stored raw are viewed in place in the file's bytes, so a
// value comes back with no copy beyond its decoding. Both are tasks on the worker's event loop
// whose work runs as jobs on the blocking pool, so one key's decompression
// overlaps the next key's read; the bounded queues hold at most 8 whole files
// waiting for decompression.
//
// Every unspill started with unspill() ends in exactly one UnspillResult
// (unless the result queue's receiver is gone). A missing, truncated or
// malformed file, a frame that does not decompress and a failing callback
// are failures naming the key and the file; the pipeline goes on with the
// next request. A read that fails for a reason of the reader's own is a
// failure too, marked as one after which the file may be read again. Results come in request order, except that a read failure,
// reported by the reader itself, may overtake earlier requests still being
// decompressed.
//
// Lifetimes are those of the spill pipeline (spill_pipeline.h): dropping the
// object closes the request queue; the pool is shut down before the loop goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/byte_buffer.h"
#include "core/messages/serialized_value.h"
#include "core/types/shared.h"
#include "core/util/result.h"
#include "worker/state/data_value.h"
#include "worker/state/events.h"
#include "runtime/mpsc.h"
#include "worker/spill/codec_callbacks.h"
#include "worker/spill/io_metrics.h"
#include "worker/spill/spill_file.h"

namespace lorvik::runtime {
class EventLoop;
}

namespace lorvik::worker {

struct PreparedUnspill {
  std::string path;
  Key key;
};

// A spill file read whole, waiting for decompression.
struct ReadUnspill {
  comm::ByteBuffer data;
  Bytes header;
  std::vector<FrameRef> frames;
  CurrentBytes bytes;  // the file length on Gauge::kUnspillCurrentCompressed
  Key key;
  std::string path;
  uint64_t read_ns = 0;
  uint64_t compressed_bytes = 0;  // the file length
  uint64_t started_ns = 0;        // span clock, when the reader took the request
};

// One outcome for the unspill loop. On failure every figure is 0 and
// `bytes` is empty; the error's message names the file.
struct UnspillResult {
  Result<DataValue> result = Error();
  CurrentBytes bytes;  // uncompressed_bytes on Gauge::kUnspillDecompressed, released with the result
  Key key;
  std::string path;
  uint64_t started_ns = 0;
  uint64_t finished_ns = 0;
  uint64_t uncompressed_bytes = 0;
  uint64_t compressed_bytes = 0;
  uint64_t read_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
  // Nothing was read: the request never entered the pipeline, or its read
  // failed without showing the file damaged (descriptors, memory, the
  // blocking pool); the file is untouched and may be read again.
  bool not_started = false;

  // The worker state machine's event: UnspillSucceeded or UnspillFailed.
  WorkerEvent into_event() &&;
};

using UnspillResultSender = runtime::UnboundedSender<UnspillResult>;

// Prefix of the failure of a frame that does not decompress.
inline constexpr std::string_view kDecompressErrorPrefix = "decompress error: ";

struct Deserialized {
  DataValue value;
  uint64_t uncompressed_bytes = 0;  // header plus the decompressed buffers
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
  CurrentBytes bytes;  // uncompressed_bytes on Gauge::kUnspillDecompressed
};

// The decompressor's job: under codec_mutex(), opens the frames of `data`
// (open_frames) and hands the rebuilt SerializedValue to `deserialize`.
// `path` only names the file in errors.
Result<Deserialized> decompress_and_deserialize(comm::ByteBuffer data, Bytes header,
                                                const std::vector<FrameRef>& frames, const std::string& path,
                                                const DeserializeFn& deserialize,
                                                const std::shared_ptr<WorkerIoMetrics>& metrics);

class UnspillPipeline {
 public:
  // Starts both stages on `loop`. `results` is the sending end of the
  // worker's unspill-result queue.
  UnspillPipeline(runtime::EventLoop& loop, runtime::BlockingPool& pool,
                  std::shared_ptr<WorkerIoMetrics> metrics, UnspillResultSender results,
                  DeserializeFn deserialize);
  UnspillPipeline(UnspillPipeline&&) noexcept;
  UnspillPipeline& operator=(UnspillPipeline&&) noexcept;
  ~UnspillPipeline();

  // Puts one request into the first queue, waiting while it holds 8. Fails
  // with "channel closed" once the reader has ended. Reports nothing itself.
  Task<Status> submit(PreparedUnspill request);

  // submit(), and when that fails a not-started UnspillResult with the text
  // "UnspillPipeline submit failed for <key>: channel closed", so the key
  // never stays in flight.
  Task<void> unspill(Key key, std::string path);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lorvik::worker
