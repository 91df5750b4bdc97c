/*
 * Runs two coroutines on the event loop that turn a spill file path back into a live value. The
 * first takes one request at a time, has the blocking pool read the file and queues its bytes; the
 * second has the pool decompress and deserialize them, then sends the result. Only these
 * coroutines hold the queue between them, so when one ends the other finds it closed and ends too.
 * Shutdown thus spreads downstream from a closed request queue, or upstream from a lost result
 * receiver. Byte reservations travel with the data, so files waiting in the queue are counted too.
 */
#include "worker/spill/unspill_pipeline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/util/debug_text.h"
#include "core/util/float_text.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "worker/spill/format_bytes.h"
#include "worker/spill/spill_internal.h"

namespace lorvik::worker {

namespace {

// Makes each await return its error code in a tuple instead of throwing, so a closed queue is an
// ordinary loop exit.
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Applies to each queue separately. With the middle queue full, ten files can be in memory: eight
// queued, one being decompressed and one the reader is waiting to hand over.
constexpr size_t kQueueCapacity = 8;

// Nanoseconds as milliseconds with one decimal: 1500000 gives "1.5".
std::string millis(uint64_t ns) { return f64_fixed(static_cast<double>(ns) / 1e6, 1); }

// Leaves the byte counts and stage durations at 0, `bytes` empty and not_started false; a caller
// whose file may be read again sets that flag afterwards.
UnspillResult failure(Key key, std::string path, std::string text, uint64_t started_ns,
                      uint64_t finished_ns) {
  UnspillResult r;
  r.result = Error(std::move(text));
  r.key = std::move(key);
  r.path = std::move(path);
  r.started_ns = started_ns;
  r.finished_ns = finished_ns;
  return r;
}

Task<void> reader(runtime::Receiver<PreparedUnspill> requests, runtime::Sender<ReadUnspill> reads,
                  runtime::BlockingPool& pool, std::shared_ptr<WorkerIoMetrics> metrics,
                  UnspillResultSender results) {
  for (;;) {
    auto [ec, next] = co_await requests.async_recv(use_tuple);
    if (ec || !next) break;
    PreparedUnspill request = std::move(*next);
    next.reset();
    const uint64_t started_ns = now_ns();
    auto read = read_file_only(pool, request.path);
    Result<FileOnly> file = co_await std::move(read);
    if (!file.ok()) {
      // A failure that does not show the file damaged or gone leaves it to
      // be read again later, as if the unspill had not started.
      const bool kept = !spill_file_lost(file.error());
      // Moves the message out of the error, so `kept` has to be decided before this.
      std::string text = std::move(file).error().message;
      LORVIK_LOG(LogLevel::Error, "spill", "UnspillPipeline read failed for ", request.key.view(), ": ",
                 text);
      UnspillResult result =
          failure(std::move(request.key), std::move(request.path), std::move(text), started_ns, now_ns());
      result.not_started = kept;
      // A closed result queue drops the failure; the reader goes on regardless.
      (void)results.send(std::move(result));
      continue;
    }
    FileOnly& f = file.value();
    if (tracing_enabled()) {
      const uint64_t end = now_ns();
      // The read job returns only durations, so the spans are laid out backwards from `end`. With
      // end 1000, a read of 300 and a wait of 200, the read spans 700 to 1000 and the wait 500 to
      // 700.
      const uint64_t read_start = clamped_sub(end, f.read_ns);
      if (f.mutex_wait_ns != 0) {
        record_key_span("worker.unspill.mutex_wait", clamped_sub(read_start, f.mutex_wait_ns), read_start,
                        std::nullopt, request.key, {});
      }
      record_key_span("worker.unspill.read", read_start, end, f.file_length, request.key,
                      {{"compressed_bytes", str_cat(f.file_length)}});
    }
    ReadUnspill item;
    // Counts the file from here, through its time in the queue, until the decompressor's job has
    // ended.
    item.bytes = CurrentBytes(metrics, f.file_length, Gauge::kUnspillCurrentCompressed);
    item.data = std::move(f.data);
    item.header = std::move(f.header);
    item.frames = std::move(f.frames);
    item.key = std::move(request.key);
    item.path = std::move(request.path);
    item.read_ns = f.read_ns;
    item.compressed_bytes = f.file_length;
    item.started_ns = started_ns;
    // While the queue is full the reader waits here and takes no new request, which is what bounds
    // the files held in memory.
    auto [send_ec] = co_await reads.async_send(std::move(item), use_tuple);
    // The decompressor leaves its loop early only when a result cannot be delivered, so the item
    // dropped here had no receiver left to report to.
    if (send_ec) {
      LORVIK_LOG(LogLevel::Debug, "spill", "UnspillPipeline decompress channel closed");
      break;
    }
  }
  LORVIK_LOG(LogLevel::Debug, "spill", "UnspillPipeline reader exiting");
}

// Waits for each job before receiving the next item, so its results leave in the order the files
// were queued.
Task<void> decompressor(runtime::Receiver<ReadUnspill> reads, runtime::BlockingPool& pool,
                        std::shared_ptr<WorkerIoMetrics> metrics, DeserializeFn deserialize,
                        UnspillResultSender results) {
  // Shared with each job: a job outlives this frame when the loop goes first.
  auto callback = std::make_shared<const DeserializeFn>(std::move(deserialize));
  for (;;) {
    auto [ec, next] = co_await reads.async_recv(use_tuple);
    if (ec || !next) break;
    ReadUnspill item = std::move(*next);
    next.reset();
    // `path` is copied because the result still needs item.path after the job; the file's bytes,
    // header and frames are moved in, as nothing here uses them again.
    auto job = [data = std::move(item.data), header = std::move(item.header), frames = std::move(item.frames),
                path = item.path, callback, metrics]() mutable {
      return decompress_and_deserialize(std::move(data), std::move(header), frames, path, *callback, metrics);
    };
    auto [job_ec, outcome] = co_await pool.async_run(std::move(job), use_tuple);
    const uint64_t end = now_ns();
    // Covers a job that did not run to its end as well as one that returned an error;
    // outcome->value() below is reached only when this is empty.
    std::optional<std::string> failed = job_failure(job_ec, outcome);
    // Ends the compressed count on success and failure alike, before the result is sent. A rebuilt
    // value is already counted by its own reservation in `d.bytes`.
    item.bytes.release();
    UnspillResult result;
    if (failed) {
      result = failure(std::move(item.key), std::move(item.path), std::move(*failed), end, end);
    } else {
      Deserialized& d = outcome->value();
      if (tracing_enabled()) {
        const uint64_t deser_start = clamped_sub(end, d.deserialize_ns);
        record_key_span("worker.unspill.decompress", clamped_sub(deser_start, d.decompress_ns), deser_start,
                        d.uncompressed_bytes, item.key,
                        byte_metadata(d.uncompressed_bytes, item.compressed_bytes));
        record_key_span("worker.unspill.deserialize", deser_start, end, d.uncompressed_bytes, item.key, {});
      }
      // The text is built only when it will be logged, and before the key is moved into the result
      // below.
      if (log::enabled(LogLevel::Debug, "spill")) {
        // An empty file would divide by zero, so it shows as 1.0; 300 bytes from a 100-byte file
        // show as 3.0x.
        const double ratio = item.compressed_bytes == 0 ? 1.0
                                                        : static_cast<double>(d.uncompressed_bytes) /
                                                              static_cast<double>(item.compressed_bytes);
        log::emit(
            LogLevel::Debug, "spill",
            str_cat("Unspilled ", item.key.view(),
                    " from disk: ", format_bytes(static_cast<int64_t>(d.uncompressed_bytes)), " <- ",
                    format_bytes(static_cast<int64_t>(item.compressed_bytes)), " (", f64_fixed(ratio, 1),
                    "x) in ", millis(item.read_ns + d.decompress_ns + d.deserialize_ns),
                    "ms (read: ", millis(item.read_ns), "ms, decompress: ", millis(d.decompress_ns),
                    "ms, deser: ", millis(d.deserialize_ns), "ms)"));
      }
      result.result = std::move(d.value);
      result.bytes = std::move(d.bytes);
      result.key = std::move(item.key);
      result.path = std::move(item.path);
      result.started_ns = item.started_ns;
      result.finished_ns = end;
      result.uncompressed_bytes = d.uncompressed_bytes;
      result.compressed_bytes = item.compressed_bytes;
      result.read_ns = item.read_ns;
      result.decompress_ns = d.decompress_ns;
      result.deserialize_ns = d.deserialize_ns;
    }
    // Leaving the loop destroys `reads`, so the reader's next hand-over fails and it ends as well;
    // later submits then get "channel closed".
    if (!results.send(std::move(result))) {
      LORVIK_LOG(LogLevel::Debug, "spill", "UnspillPipeline result channel closed");
      break;
    }
  }
  LORVIK_LOG(LogLevel::Debug, "spill", "UnspillPipeline decompressor exiting");
}

}  // namespace

// Consumes the key and the value or message. The event carries no reservation: `bytes` stays in
// this object and is released with it.
WorkerEvent UnspillResult::into_event() && {
  if (result.ok()) return WorkerEvent::UnspillSucceeded{std::move(key), std::move(result).value()};
  return WorkerEvent::UnspillFailed{std::move(key), std::move(result).error().message, not_started};
}

Result<Deserialized> decompress_and_deserialize(comm::ByteBuffer data, Bytes header,
                                                const std::vector<FrameRef>& frames, const std::string& path,
                                                const DeserializeFn& deserialize,
                                                const std::shared_ptr<WorkerIoMetrics>& metrics) {
  Deserialized out;
  // Placeholder, so that the callback's outcome can be assigned inside the locked block and
  // examined after the lock is released.
  Result<DataValue> value = Error();
  {
    std::lock_guard lock(codec_mutex());
    // Taken once the lock is held, so waiting for the mutex does not count as decompression time.
    const uint64_t t0 = fs::mono_ns();
    Result<std::vector<ZeroCopyBuffer>> buffers = open_frames(std::move(data), frames);
    if (!buffers.ok()) {
      // open_frames is not given the path, so the file is named here.
      return Error(SpillIoErrc::kInvalidData, str_cat(kDecompressErrorPrefix, buffers.error().message,
                                                      " (in spill file ", debug_str(path), ")"));
    }
    out.decompress_ns = fs::elapsed_ns(t0, fs::mono_ns());
    SerializedValue serialized;
    serialized.header = std::move(header);
    serialized.zero_copy_buffers = std::move(buffers).value();
    // Summed before the callback consumes `serialized`: a header of 100 bytes with buffers of 4000
    // and 900 gives 5000.
    out.uncompressed_bytes = serialized.header.size();
    for (const auto& b : serialized.zero_copy_buffers) out.uncompressed_bytes += b.len;
    // Reserved before the callback runs, so the gauge covers the rebuild too. If the callback
    // fails, the reservation goes with `out`.
    out.bytes = CurrentBytes(metrics, out.uncompressed_bytes, Gauge::kUnspillDecompressed);
    const uint64_t t1 = fs::mono_ns();
    value = deserialize(std::move(serialized));
    out.deserialize_ns = fs::elapsed_ns(t1, fs::mono_ns());
  }
  if (!value.ok()) return std::move(value).error();
  out.value = std::move(value).value();
  return out;
}

// Shared so that a suspended submit() or unspill() keeps it alive after the pipeline object is
// gone; the request queue stays open until the last such call finishes.
struct UnspillPipeline::State {
  runtime::Sender<PreparedUnspill> requests;
  UnspillResultSender results;
};

// Both stages keep a reference to `pool`, so it must outlive their last use of it. Each stage gets
// its own copy of `results`, and the state keeps one for failed submits.
UnspillPipeline::UnspillPipeline(runtime::EventLoop& loop, runtime::BlockingPool& pool,
                                 std::shared_ptr<WorkerIoMetrics> metrics, UnspillResultSender results,
                                 DeserializeFn deserialize) {
  auto [request_tx, request_rx] = runtime::channel<PreparedUnspill>(kQueueCapacity);
  auto [read_tx, read_rx] = runtime::channel<ReadUnspill>(kQueueCapacity);
  runtime::spawn_detached(loop.executor(),
                          reader(std::move(request_rx), std::move(read_tx), pool, metrics, results),
                          "unspill reader");
  runtime::spawn_detached(
      loop.executor(),
      decompressor(std::move(read_rx), pool, std::move(metrics), std::move(deserialize), results),
      "unspill decompressor");
  state_ = std::make_shared<State>(State{std::move(request_tx), std::move(results)});
}

// A moved-from pipeline has no state, so submit() and unspill() must not be called on it.
UnspillPipeline::UnspillPipeline(UnspillPipeline&&) noexcept = default;
UnspillPipeline& UnspillPipeline::operator=(UnspillPipeline&&) noexcept = default;
UnspillPipeline::~UnspillPipeline() = default;

Task<Status> UnspillPipeline::submit(PreparedUnspill request) {
  // Holds the state across the wait, during which the pipeline may be moved or destroyed.
  std::shared_ptr<State> state = state_;
  auto [ec] = co_await state->requests.async_send(std::move(request), use_tuple);
  if (ec) co_return Error("channel closed");
  co_return Status();
}

Task<void> UnspillPipeline::unspill(Key key, std::string path) {
  std::shared_ptr<State> state = state_;
  // Copies both, because the send consumes the request and a failure still has to report the key
  // and path.
  PreparedUnspill request{path, key};
  auto [ec] = co_await state->requests.async_send(std::move(request), use_tuple);
  if (!ec) co_return;
  std::string text = str_cat("UnspillPipeline submit failed for ", key.view(), ": channel closed");
  LORVIK_LOG(LogLevel::Error, "spill", text);
  // Both times are 0 because the reader never took the request.
  UnspillResult result = failure(std::move(key), std::move(path), std::move(text), 0, 0);
  result.not_started = true;
  (void)state->results.send(std::move(result));
}

}  // namespace lorvik::worker
