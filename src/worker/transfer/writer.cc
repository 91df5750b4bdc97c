// The writer of a peer send pipeline: merges waiting transfers into one
// data-transfer frame, writes it under the write limiter and the per-write
// time-out, and books what a successful write sent.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/types/key.h"
#include "core/util/debug_text.h"
#include "worker/transfer/arith.h"
#include "worker/transfer/pipeline_internal.h"

namespace lorvik::worker {

namespace asio = boost::asio;

namespace {

using namespace transfer_arith;

// Hands the error code back as part of the result instead of throwing it, so the loops below can
// test it and go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void blend(std::optional<double>& slot, double observed) {
  if (!std::isfinite(observed) || !(observed > 0)) return;
  slot = slot ? 0.25 * observed + 0.75 * *slot : observed;
}

// The timeout as a steady-clock duration: a deadline that cannot be
// represented is 30 years ahead.
std::chrono::steady_clock::duration timer_duration(const PeerTimeout& t) {
  constexpr uint64_t kThirtyYears = uint64_t{30} * 365 * 24 * 3600;
  // Compared while still an unsigned count of seconds, because a larger value could overflow once
  // converted to the clock's finer ticks.
  if (t.secs >= kThirtyYears) return std::chrono::seconds(kThirtyYears);
  return std::chrono::seconds(t.secs) + std::chrono::nanoseconds(t.nanos);
}

// The write, or nothing when the time-out came first (the write is then
// abandoned where it stood).
Task<std::optional<comm::CommResult<comm::WriteTimes>>> write_within(Task<comm::CommResult<comm::WriteTimes>> write,
                                                                    std::chrono::steady_clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(bound);
  auto expiry = timer.async_wait(use_tuple);
  // Runs both at once and cancels the one that loses. Index 0 carries the write's own result, be
  // it success or error; index 1 carries the timer's error code.
  auto first = co_await (std::move(write) || std::move(expiry));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // The timer ends early only when this task is cancelled: not a time-out.
  if (auto [ec] = std::get<1>(first); ec) throw boost::system::system_error(ec);
  co_return std::nullopt;
}

// Texts of keys [from, from + count), cut off at the end of the list: from 2 with count 3 over
// four keys gives keys 2 and 3.
std::vector<std::string> key_texts(const std::vector<Key>& keys, size_t from, size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = from; i < from + count && i < keys.size(); ++i) out.push_back(keys[i].str());
  return out;
}

// Relies on batch.keys holding the transfers' keys back to back in the order of batch.timings.
// With timings of 2 and 3 keys, the first gets keys 0 to 1 and the second keys 2 to 4.
void record_spans(const CompressedTransfer& batch, uint64_t write_start, uint64_t write_end) {
  size_t first = 0;
  for (const SendTiming& t : batch.timings) {
    const auto meta = byte_metadata(t.logical_bytes, t.wire_bytes);
    const size_t n = static_cast<size_t>(t.keys);
    record_timing_span("tcp.send.queue", t.submitted_ns, t.compress_start_ns, key_texts(batch.keys, first, n),
                       t.logical_bytes, meta);
    record_timing_span("tcp.send.write_queue", t.compress_end_ns, write_start, key_texts(batch.keys, first, n),
                       t.logical_bytes, meta);
    record_timing_span("tcp.send.serialize", t.serialize_start_ns, t.serialize_end_ns,
                       key_texts(batch.keys, first, n), t.logical_bytes, {});
    record_timing_span("tcp.send.compress", t.compress_start_ns, t.compress_end_ns, key_texts(batch.keys, first, n),
                       t.logical_bytes, meta);
    first += n;
  }
  // The merged transfers shared a single write, so it gets one span over all keys, with the wire
  // bytes summed over the whole frame.
  uint64_t wire = 0;
  for (uint64_t w : batch.payload.compressed_sizes) wire += w;
  record_timing_span("tcp.send.write", write_start, write_end, key_texts(batch.keys, 0, batch.keys.size()),
                     batch.logical_bytes(), byte_metadata(batch.logical_bytes(), wire));
}

}  // namespace

// Takes the keys and the reason by value and moves them into the message. Without a report
// callback the failure is dropped silently.
void report_failed(const SchedulerReports& reports, std::vector<Key> keys, const SharedString& from,
                   const SharedString& to, std::string reason) {
  if (!reports) return;
  reports(SchedulerMessage::TransferFailed{std::move(keys), from, to, std::move(reason)});
}

// Books the frame three ways: process-wide counters, then figures per key prefix, then compression
// ratios per prefix. The two tables have their own mutexes, taken one after the other and never
// together.
void book_successful_write(WorkerIoMetrics& m, const CompressedTransfer& batch, uint64_t write_start_ns,
                           uint64_t write_end_ns) {
  const comm::PreCompressedReceiveData& p = batch.payload;
  // The shortest of the parallel lists bounds every per-entry index below. The process-wide key
  // count still uses all of batch.keys.
  const size_t n = std::min({batch.keys.size(), p.raw_sizes.size(), p.compressed_sizes.size(),
                             p.codec_stats.size(), p.estimates.size()});
  uint64_t wire_total = 0;
  for (uint64_t w : p.compressed_sizes) wire_total += w;
  // Summed per transfer, so the waits of merged transfers add up even where they overlapped in
  // time; the write itself is counted once, in send_ns.
  uint64_t queue = 0, write_queue = 0, compress = 0;
  for (const SendTiming& t : batch.timings) {
    queue += diff(t.compress_start_ns, t.submitted_ns);
    write_queue += diff(write_start_ns, t.compress_end_ns);
    compress += diff(t.compress_end_ns, t.compress_start_ns);
  }
  // The counters are independent of one another, so a concurrent reader may see some of this
  // frame's additions before the rest.
  constexpr auto relaxed = std::memory_order_relaxed;
  m.send_bytes.fetch_add(batch.logical_bytes(), relaxed);
  m.send_count.fetch_add(1, relaxed);
  m.send_ns.fetch_add(diff(write_end_ns, write_start_ns), relaxed);
  m.send_keys.fetch_add(batch.keys.size(), relaxed);
  m.send_wire_bytes.fetch_add(wire_total, relaxed);
  m.send_queue_ns.fetch_add(queue, relaxed);
  m.send_write_queue_ns.fetch_add(write_queue, relaxed);
  m.send_compress_ns.fetch_add(compress, relaxed);
  if (batch.sample_bytes() > 0) m.compress_sample_bytes.fetch_add(batch.sample_bytes(), relaxed);

  // Entry i belongs to the timing whose transfer contributed it, and to the
  // prefix of its key (split once for both tables below).
  std::vector<const SendTiming*> owner(n, nullptr);
  {
    // Timings of 2 and 1 keys give owners {first, first, second}. Entries beyond the timings' key
    // counts keep a null owner and get no per-transfer times.
    size_t i = 0;
    for (const SendTiming& t : batch.timings) {
      for (uint64_t k = 0; k < t.keys && i < n; ++k) owner[i++] = &t;
    }
  }
  // These views do not own their text, so batch.keys must stay unchanged until both tables are
  // done. Splitting here also keeps that work outside the locks.
  std::vector<std::string_view> prefix_of(n);
  for (size_t i = 0; i < n; ++i) prefix_of[i] = key_split(batch.keys[i].view());
  const double batch_logical = static_cast<double>(batch.logical_bytes());
  {
    std::lock_guard lock(m.transfer_prefixes_mutex);
    LastPrefix<TransferPrefixMetrics> prefixes(m.transfer_prefixes);
    for (size_t i = 0; i < n; ++i) {
      const double logical = static_cast<double>(p.raw_sizes[i]);
      // An entry's part of the whole frame: 300 of 400 logical bytes gives 0.75, so a prefix is
      // credited with three quarters of a message. A frame without logical bytes is split evenly.
      const double write_share =
          batch_logical != 0 ? logical / batch_logical : 1.0 / static_cast<double>(std::max<size_t>(n, 1));
      TransferPrefixMetrics& e = prefixes.entry(prefix_of[i]);
      e.send_msgs += write_share;
      e.send_keys += 1;
      e.send_logical_bytes += p.raw_sizes[i];
      e.send_wire_bytes += p.compressed_sizes[i];
      e.send_write_ns += scaled(write_share, diff(write_end_ns, write_start_ns));
      if (const SendTiming* t = owner[i]) {
        // Here the share is of the entry's own transfer, not of the frame: 100 bytes in a 200-byte
        // transfer carry half of that transfer's queue and compression times, even if the frame
        // holds 400 bytes.
        const double share = t->logical_bytes != 0
                                 ? logical / static_cast<double>(t->logical_bytes)
                                 : 1.0 / static_cast<double>(std::max<uint64_t>(t->keys, 1));
        e.send_serialize_ns += scaled(share, diff(t->serialize_end_ns, t->serialize_start_ns));
        e.send_queue_ns += scaled(share, diff(t->compress_start_ns, t->submitted_ns));
        e.send_compress_ns += scaled(share, diff(t->compress_end_ns, t->compress_start_ns));
        e.send_write_queue_ns += scaled(share, diff(write_start_ns, t->compress_end_ns));
      }
      const comm::CodecStats& c = p.codec_stats[i];
      for (size_t k = 0; k < CodecBuckets::kSlots; ++k) {
        e.codecs.logical[k] += c.uncompressed_bytes[k];
        e.codecs.wire[k] += c.container_bytes[k];
        e.codecs.count[k] += c.buffers[k];
      }
    }
  }
  {
    std::lock_guard lock(m.ratio_mutex);
    LastPrefix<PrefixRatios> ratios(m.ratio_estimates);
    for (size_t i = 0; i < n; ++i) {
      PrefixRatios& r = ratios.entry(prefix_of[i]);
      const comm::CodecStats& c = p.codec_stats[i];
      // Container bytes over uncompressed bytes, so 25 from 100 is 0.25 and smaller means better
      // compression. It divides without a check; callers first make sure the slot has uncompressed
      // bytes.
      auto observed = [&](size_t codec) {
        return static_cast<double>(c.container_bytes[codec]) / static_cast<double>(c.uncompressed_bytes[codec]);
      };
      // The slot numbers do not follow the order of these lines: 1 is lz4, 2 shuffle_lz4, 3 zstd
      // and 4 shuffle_zstd.
      if (c.uncompressed_bytes[1] > 0) blend(r.lz4, observed(1));
      if (c.uncompressed_bytes[3] > 0) blend(r.zstd, observed(3));
      if (c.uncompressed_bytes[2] > 0) blend(r.shuffle_lz4, observed(2));
      if (c.uncompressed_bytes[4] > 0) blend(r.shuffle_zstd, observed(4));
      // Blended after the observed ratio, as a second step: an empty slot with 0.5 observed and
      // 0.3 estimated ends at 0.075 + 0.375 = 0.45. The shuffle estimates may be absent on their
      // own.
      if (const auto& fresh = p.estimates[i]) {
        blend(r.lz4, fresh->lz4);
        blend(r.zstd, fresh->zstd);
        if (fresh->shuffle_lz4) blend(r.shuffle_lz4, *fresh->shuffle_lz4);
        if (fresh->shuffle_zstd) blend(r.shuffle_zstd, *fresh->shuffle_zstd);
      }
    }
  }
}

// Handles one frame at a time until the channel ends. A failure does not end the loop: the worker
// keeps receiving and rejects each later transfer, so that their keys are reported too instead of
// sitting in the queue.
Task<void> write_worker(runtime::Receiver<CompressedTransfer> in, WriterSetup s) {
  // Moves the keys out of the transfer, so it has to be the last use of them.
  const auto reject = [&s](CompressedTransfer& t, std::string_view reason) {
    report_failed(s.reports, std::move(t.keys), s.own_address, t.to, std::string(reason));
  };
  for (;;) {
    auto [ec, next] = co_await in.async_recv(use_tuple);
    if (ec || !next) co_return;
    CompressedTransfer batch = std::move(*next);
    next.reset();
    // Tested before a permit is requested, so a pipeline that has failed does not wait on the
    // limiter just to reject.
    if (s.failed->load(std::memory_order_relaxed)) {
      reject(batch, kPipelineAlreadyFailed);
      continue;
    }
    if (!s.connection) {
      s.failed->store(true, std::memory_order_relaxed);
      reject(batch, kConnectionAlreadyClosed);
      continue;
    }
    // Acquired before merging, so transfers that queue up during the wait can still join this
    // frame. The permit lives to the end of the iteration and so covers the whole write.
    auto [permit_ec, permit] = co_await s.limiter->async_acquire(1, use_tuple);
    if (permit_ec || !permit) {
      s.failed->store(true, std::memory_order_relaxed);
      reject(batch, kWriteLimiterClosed);
      continue;
    }

    // Only transfers already waiting are merged: a write never waits for more.
    uint64_t total = batch.logical_bytes();
    // The limit is tested before a transfer is added, so the last one may overshoot it: with a
    // limit of 100, 60 waiting bytes still take in 70 more and go out as 130. A first transfer at
    // or above the limit goes alone, and a limit of 0 never merges.
    while (total < s.merge_limit) {
      std::optional<CompressedTransfer> more = in.try_recv();
      if (!more) break;
      total = sat_add(total, more->logical_bytes());
      batch.merge(std::move(*more));
    }

    // The frame takes the entries (headers only by now) and the containers;
    // the per-entry figures stay with the batch for the booking.
    comm::PreCompressedReceiveData wire;
    wire.buffers = std::move(batch.payload.buffers);
    // The spans point into the entries, which go with the write.
    wire.in_place = std::move(batch.payload.in_place);
    // Copied, not moved: the booking and the spans read both size lists from the batch after the
    // write.
    wire.raw_sizes = batch.payload.raw_sizes;
    wire.compressed_sizes = batch.payload.compressed_sizes;
    wire.total_raw_bytes = batch.payload.total_raw_bytes;
    wire.compress_start_ns = batch.payload.compress_start_ns;
    wire.compress_end_ns = batch.payload.compress_end_ns;
    // Named before awaiting: GCC 12 mishandles temporaries inside co_await.
    auto write = s.connection->send_precompressed(batch.to, std::move(batch.entries), batch.from, batch.submitted_ns,
                                                  std::move(wire));
    // The time-out starts here, so waiting for the permit and merging do not count against it.
    auto outcome = co_await write_within(std::move(write), timer_duration(s.timeout));
    batch.entries.clear();
    // Two layers: an empty outcome is a time-out, while a present one may still hold the
    // connection's error.
    if (outcome && outcome->ok()) {
      const auto [write_start, write_end] = outcome->value();
      book_successful_write(*s.metrics, batch, write_start, write_end);
      if (tracing_enabled() && batch.logical_bytes() > 0) record_spans(batch, write_start, write_end);
      continue;  // the permit and the batch's reservations go here
    }
    std::string reason;
    if (!outcome) {
      LORVIK_LOG(LogLevel::Error, "lorvik_worker::transfer", "Pipeline write to ", batch.to.view(), " timed out after ",
                 debug_timeout(s.timeout));
      reason = str_cat("write timed out after ", debug_timeout(s.timeout));
    } else {
      const std::string error = outcome->error().debug();
      LORVIK_LOG(LogLevel::Error, "lorvik_worker::transfer", "Pipeline write to ", batch.to.view(), " failed: ", error);
      reason = str_cat("write failed: ", error);
    }
    s.failed->store(true, std::memory_order_relaxed);
    // A timed-out write may have stopped in the middle of a frame, so the connection cannot carry
    // another one. It is closed and let go, and the failed flag set above turns away what follows.
    s.connection->close();
    s.connection.reset();
    // One report covers the keys of all transfers merged into this frame, since they failed
    // together.
    reject(batch, reason);
  }
}

}  // namespace lorvik::worker
