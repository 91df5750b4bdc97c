/*
 * Takes values from memory to spill files in three stages: serialise, compress, write. spill()
 * serialises on the pool and queues the outcome, a dispatcher coroutine compresses one request at
 * a time and passes it through a second queue, and a writer coroutine writes one file at a time
 * and reports on the result queue. Both queues are bounded, so a slow disk holds back the earlier
 * stages. The CurrentBytes charge in each item follows the bytes from stage to stage.
 * write_received_to_disk runs the last two stages without the queues and returns the outcome to
 * its caller.
 */
#include "worker/spill/spill_pipeline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "comm/codec_choice.h"
#include "comm/compression.h"
#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "worker/spill/settings.h"
#include "worker/spill/spill_internal.h"

namespace lorvik::worker {

namespace {

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Applies to each of the two queues. When the writer falls behind, the dispatcher waits in its
// send, then submit() and spill() wait in theirs, which limits how many serialised values pile up
// in memory.
constexpr size_t kQueueCapacity = 8;

// The buffers a reader of the value uses: the borrowed ones when there are any.
std::vector<std::span<const uint8_t>> chosen_buffers(const SerializedValue& value) {
  // The spans own nothing: they are valid only while the bytes held by `value` stay where they
  // are.
  std::vector<std::span<const uint8_t>> out;
  if (!value.zero_copy_buffers.empty()) {
    out.reserve(value.zero_copy_buffers.size());
    for (const auto& b : value.zero_copy_buffers) out.push_back(b.bytes());
  } else {
    out.reserve(value.buffers.size());
    for (const auto& b : value.buffers) out.emplace_back(b.data(), b.size());
  }
  return out;
}

void send_result(SpillResultSender& results, SpillResult result) {
  // A closed queue means the spill loop is gone: nobody is left to tell.
  (void)results.send(std::move(result));
}

// `not_started` is true for a failure before the file write was begun. The writer reports false,
// because by then a partial file may exist.
SpillResult failure(Key key, std::string path, std::string text, bool not_started) {
  return SpillResult{Error(std::move(text)), std::move(path), std::move(key), not_started};
}

Task<void> compress_dispatcher(runtime::Receiver<PreparedSpill> requests,
                               runtime::Sender<CompressedSpill> writes, runtime::BlockingPool& pool,
                               std::shared_ptr<WorkerIoMetrics> metrics, SpillResultSender results) {
  for (;;) {
    auto [ec, next] = co_await requests.async_recv(use_tuple);
    if (ec || !next) break;
    // Copied because the request moves into the job, and a failed job hands nothing back to name
    // in the report.
    Key key = next->key;
    std::string path = next->path;
    // Read afresh for each request, so the codec choice follows the latest measurement unless an
    // override is set. Relaxed order is enough for a single number that guards no other data.
    const double bandwidth =
        disk_bandwidth_override().value_or(metrics->disk_bandwidth_bps.load(std::memory_order_relaxed));
    auto job = [request = std::move(*next), bandwidth]() mutable {
      return compress_spill(std::move(request), bandwidth);
    };
    // Drops the emptied request now instead of keeping it through the whole compression.
    next.reset();
    auto [job_ec, compressed] = co_await pool.async_run(std::move(job), use_tuple);
    if (job_ec || !compressed.ok()) {
      std::string text = job_ec ? job_ec.message() : compressed.error().message;
      LORVIK_LOG(LogLevel::Error, "spill", "SpillPipeline compress failed: ", text);
      // Reported, so that the key does not stay marked as being spilled.
      send_result(results, failure(std::move(key), std::move(path),
                                   str_cat("compress spawn_blocking failed: ", text), true));
      continue;
    }
    CompressedSpill item = std::move(compressed).value();
    // Charges the compressed size while the item waits for the writer; compress_spill has by now
    // released the charge for the serialised bytes.
    item.bytes = CurrentBytes(metrics, item.compressed_bytes, Gauge::kSpillCompressed);
    auto [send_ec] = co_await writes.async_send(std::move(item), use_tuple);
    if (send_ec) {
      LORVIK_LOG(LogLevel::Debug, "spill", "SpillPipeline write channel closed");
      break;
    }
  }
  LORVIK_LOG(LogLevel::Debug, "spill", "SpillPipeline compress dispatcher exiting");
}

Task<void> writer(runtime::Receiver<CompressedSpill> writes, runtime::BlockingPool& pool,
                  SpillResultSender results) {
  for (;;) {
    auto [ec, next] = co_await writes.async_recv(use_tuple);
    if (ec || !next) break;
    // Taken out of `next`, which is then emptied, so that one object holds the item through the
    // write.
    CompressedSpill item = std::move(*next);
    next.reset();
    // Key and path are copied before the path moves into the write below. The Error is a
    // placeholder until the outcome is known.
    SpillResult result{Error(), item.path, item.key, false};
    // Named before awaiting: GCC 12 mishandles temporaries inside co_await.
    auto write =
        write_compressed_spill(pool, item.key, std::move(item.path), std::move(item.header),
                               std::move(item.frames), item.uncompressed_bytes, item.compressed_bytes);
    Result<SpillWriteTimes> written = co_await std::move(write);
    // Released whether or not the write succeeded, since the frames were handed over to it either
    // way; the gauge has dropped before the result is sent.
    item.bytes.release();
    if (written.ok()) {
      result.result = SpillSuccess{item.uncompressed_bytes, item.compressed_bytes, item.serialize_ns,
                                   item.compress_ns,        item.codecs,           written->write_ns,
                                   written->fsync_ns};
    } else {
      // Only the text goes on, as into_event() passes nothing else of the error to the event.
      result.result = Error(std::move(written).error().message);
    }
    if (!results.send(std::move(result))) {
      LORVIK_LOG(LogLevel::Debug, "spill", "SpillPipeline result channel closed");
      break;
    }
  }
  LORVIK_LOG(LogLevel::Debug, "spill", "SpillPipeline writer exiting");
}

}  // namespace

void CodecStats::add(uint8_t codec, uint64_t uncompressed, uint64_t container) {
  // `codec` is used as an index, so a number beyond the table is left uncounted instead of writing
  // out of bounds.
  if (codec >= uncompressed_bytes.size()) return;
  uncompressed_bytes[codec] += uncompressed;
  container_bytes[codec] += container;
  buffers[codec] += 1;
}

// Callable only on an rvalue, because key, path and error text are moved out; the result is not to
// be read afterwards.
WorkerEvent SpillResult::into_event() && {
  if (result.ok()) return WorkerEvent::SpillSucceeded{std::move(key), std::move(path)};
  return WorkerEvent::SpillFailed{std::move(key), std::move(result).error().message, not_started};
}

CompressedSpill compress_spill(PreparedSpill request, double disk_bandwidth_bps) {
  CompressedSpill out;
  {
    // Held until the value's leftover buffers are freed, so one compression or decompression runs
    // at a time in the process.
    std::lock_guard lock(codec_mutex());
    // Started after the lock, so compress_ns does not include waiting for it.
    const uint64_t t0 = fs::mono_ns();
    SerializedValue& value = request.value;
    const auto buffers = chosen_buffers(value);
    out.uncompressed_bytes = value.header.size();
    for (const auto& b : buffers) out.uncompressed_bytes += b.size();
    // Read once, so all buffers of one value follow the same setting.
    const bool raw = spill_store_raw();
    out.frames.reserve(buffers.size());
    // A buffer stored raw is written from where it is, after its raw header,
    // instead of being copied into a container: what holds its bytes moves
    // here and is freed with the frames once they are written.
    std::shared_ptr<SerializedValue> kept;
    // Must match the choice in chosen_buffers: it decides which of the two vectors index i refers
    // to further down.
    const bool borrowed = !value.zero_copy_buffers.empty();
    for (size_t i = 0; i < buffers.size(); ++i) {
      // The list of item sizes may be shorter than the list of buffers; a buffer without an entry
      // is treated as plain bytes of size 1.
      const uint8_t itemsize = i < value.buffer_itemsizes.size() ? value.buffer_itemsizes[i] : 1;
      comm::CompressResult compressed = comm::compress_buffer(
          buffers[i], raw, itemsize, comm::cold_estimates(), disk_bandwidth_bps, /*raw_in_place=*/true);
      // A buffer left in place has only its raw header in the container, so its own bytes are
      // added. If that header took 20 bytes, a 1000-byte buffer would count as 1020, which is what
      // the file will hold.
      const uint64_t container_bytes =
          compressed.container.size() + (compressed.in_place ? buffers[i].size() : 0);
      out.codecs.add(comm::container_codec(compressed.container.span()), buffers[i].size(), container_bytes);
      out.compressed_bytes += container_bytes;
      if (!compressed.in_place) {
        // This frame owns all its bytes, so the original buffer is not needed for the write.
        out.frames.emplace_back(std::move(compressed.container));
        continue;
      }
      // Created for the first raw buffer and shared by all raw frames of the value, so their bytes
      // are freed together, once the last of those frames is gone.
      if (!kept) kept = std::make_shared<SerializedValue>();
      // Moving a buffer leaves its bytes where they are.
      if (borrowed) {
        // Copies the reference to the owner, not the bytes, so the clear() below does not end the
        // life of this buffer.
        kept->zero_copy_buffers.push_back(value.zero_copy_buffers[i]);
      } else {
        kept->buffers.push_back(std::move(value.buffers[i]));
      }
      // buffers[i] still points at valid bytes, now held through `kept`; without that the tail
      // would dangle before the writer gets to it.
      out.frames.emplace_back(std::move(compressed.container), buffers[i], kept);
    }
    // Safe to empty only here, as the header's size was already added to the total above.
    out.header = std::move(value.header);
    // The other borrowed buffers go back to their owners (Python objects) together.
    value.zero_copy_buffers.clear();
    out.compress_ns = fs::elapsed_ns(t0, fs::mono_ns());
    if (tracing_enabled()) {
      const uint64_t end = now_ns();
      record_key_span("worker.spill.compress", clamped_sub(end, out.compress_ns), end, out.uncompressed_bytes,
                      request.key, byte_metadata(out.uncompressed_bytes, out.compressed_bytes));
    }
    // Frees the owned buffers that were compressed. Those stored raw were moved into `kept` and
    // leave only empty entries here.
    value.buffers.clear();
    value.buffers.shrink_to_fit();
  }
  // Ends the charge for serialised bytes. Raw buffers still in memory are part of
  // compressed_bytes, which the dispatcher charges next.
  request.bytes.release();
  out.path = std::move(request.path);
  // Moved last, because the span above still reads request.key.
  out.key = std::move(request.key);
  out.serialize_ns = request.serialize_ns;
  return out;
}

Result<PreparedSpill> prepare_spill(Key key, std::string path, const DataValue& value,
                                    const SerializeFn& serialize,
                                    const std::shared_ptr<WorkerIoMetrics>& metrics) {
  const uint64_t t0 = fs::mono_ns();
  Result<SerializedValue> serialized = serialize(value);
  const uint64_t serialize_ns = fs::elapsed_ns(t0, fs::mono_ns());
  if (!serialized.ok()) return Error(str_cat(kSerializationFailedPrefix, serialized.error().message));
  PreparedSpill out;
  out.value = std::move(serialized).value();
  // The same choice as in compress_spill, so the charge covers exactly the buffers that will be
  // compressed.
  const auto buffers = chosen_buffers(out.value);
  uint64_t total = out.value.header.size();
  for (const auto& b : buffers) total += b.size();
  // A value always has header bytes; a spill of nothing could never be read back as the value.
  if (out.value.header.empty() && buffers.empty()) return Error(std::string(kEmptySerialization));
  out.path = std::move(path);
  out.key = std::move(key);
  out.serialize_ns = serialize_ns;
  // The charge starts here and travels with the request, so values waiting in the request queue
  // are counted too.
  out.bytes = CurrentBytes(metrics, total, Gauge::kSpillSerialized);
  return out;
}

// Leaves request.bytes unset, so no gauge is charged; `metrics` only supplies the bandwidth. The
// codec and disk mutexes still line this work up with that of the pipeline.
Task<Result<SpillSuccess>> write_received_to_disk(runtime::BlockingPool& pool, Key key, SerializedValue value,
                                                  std::string path, std::shared_ptr<WorkerIoMetrics> metrics) {
  PreparedSpill request;
  request.path = std::move(path);
  request.value = std::move(value);
  request.key = std::move(key);
  const double bandwidth =
      disk_bandwidth_override().value_or(metrics->disk_bandwidth_bps.load(std::memory_order_relaxed));
  auto job = [request = std::move(request), bandwidth]() mutable {
    return compress_spill(std::move(request), bandwidth);
  };
  auto [ec, compressed] = co_await pool.async_run(std::move(job), use_tuple);
  if (ec || !compressed.ok()) {
    co_return Error(str_cat("compress spawn_blocking failed: ", ec ? ec.message() : compressed.error().message));
  }
  CompressedSpill item = std::move(compressed).value();
  // Named before awaiting: GCC 12 mishandles temporaries inside co_await.
  auto write = write_compressed_spill(pool, item.key, std::move(item.path), std::move(item.header),
                                      std::move(item.frames), item.uncompressed_bytes, item.compressed_bytes);
  Result<SpillWriteTimes> written = co_await std::move(write);
  // Passes the write's error on whole, with its code, where the writer coroutine keeps only the
  // text.
  if (!written.ok()) co_return std::move(written).error();
  // The serialise time is 0 because the value arrived already serialised.
  co_return SpillSuccess{item.uncompressed_bytes, item.compressed_bytes, 0,
                         item.compress_ns,        item.codecs,           written->write_ns,
                         written->fsync_ns};
}

// Shared, so a submit() or spill() still under way keeps the request sender, metrics and result
// queue alive after the pipeline object is gone. The pool is held by reference and must outlive
// them all.
struct SpillPipeline::State {
  runtime::BlockingPool& pool;
  std::shared_ptr<WorkerIoMetrics> metrics;
  SpillResultSender results;
  runtime::Sender<PreparedSpill> requests;
};

SpillPipeline::SpillPipeline(runtime::EventLoop& loop, runtime::BlockingPool& pool,
                             std::shared_ptr<WorkerIoMetrics> metrics, SpillResultSender results) {
  auto [request_tx, request_rx] = runtime::channel<PreparedSpill>(kQueueCapacity);
  auto [write_tx, write_rx] = runtime::channel<CompressedSpill>(kQueueCapacity);
  // The coroutines get queue ends and not the State: a dispatcher holding the State would keep
  // alive the sender of the very queue it waits on. Both also hold the pool by reference.
  runtime::spawn_detached(
      loop.executor(),
      compress_dispatcher(std::move(request_rx), std::move(write_tx), pool, metrics, results),
      "spill compress dispatcher");
  runtime::spawn_detached(loop.executor(), writer(std::move(write_rx), pool, results), "spill writer");
  // The last use of metrics, results and request_tx, so they can be moved; the coroutines above
  // were given copies.
  state_ =
      std::make_shared<State>(State{pool, std::move(metrics), std::move(results), std::move(request_tx)});
}

// The moved-from pipeline has no state left, so metrics(), submit() and spill() must not be called
// on it.
SpillPipeline::SpillPipeline(SpillPipeline&&) noexcept = default;
SpillPipeline& SpillPipeline::operator=(SpillPipeline&&) noexcept = default;
SpillPipeline::~SpillPipeline() = default;

std::shared_ptr<WorkerIoMetrics> SpillPipeline::metrics() const { return state_->metrics; }

// Waits while the queue is full. An ok status means only that the request was queued; how the
// spill ended comes through the result queue.
Task<Status> SpillPipeline::submit(PreparedSpill request) {
  std::shared_ptr<State> state = state_;
  auto [ec] = co_await state->requests.async_send(std::move(request), use_tuple);
  if (ec) co_return Error("channel closed");
  co_return Status();
}

Task<void> SpillPipeline::spill(Key key, std::string path, DataValue value, SerializeFn serialize) {
  // Held for the whole call: the pipeline object may be dropped meanwhile.
  std::shared_ptr<State> state = state_;
  // Key and path are copied because a failure report still needs them. The value is moved, so this
  // coroutine does not keep it in memory while the later stages run.
  auto job = [key, path, value = std::move(value), serialize = std::move(serialize),
              metrics = state->metrics] { return prepare_spill(key, path, value, serialize, metrics); };
  auto [ec, outcome] = co_await state->pool.async_run(std::move(job), use_tuple);
  // Covers a pool error, a failed job and prepare_spill's own error, so a serialisation failure
  // also ends up here.
  std::optional<std::string> failed = job_failure(ec, outcome);
  if (failed) {
    // The value was never taken from memory; the state machine keeps it.
    send_result(state->results, failure(std::move(key), std::move(path), std::move(*failed), true));
    co_return;
  }
  PreparedSpill request = std::move(*outcome).value();
  auto [send_ec] = co_await state->requests.async_send(std::move(request), use_tuple);
  if (send_ec) {
    LORVIK_LOG(LogLevel::Error, "spill", "SpillPipeline submit failed for ", key.view(), ": channel closed");
    // The serialised copy is lost with the failed send, but no file was begun, so this too is
    // reported as not started.
    send_result(state->results,
                failure(std::move(key), std::move(path), std::string(kPipelineSubmitFailed), true));
  }
}

}  // namespace lorvik::worker
