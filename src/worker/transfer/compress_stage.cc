// The compression stage of a peer send pipeline, and the compression job it
// runs on the blocking pool for each transfer.
#include <algorithm>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/compression_settings.h"
#include "comm/stream.h"
#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/types/key.h"
#include "runtime/blocking_pool.h"
#include "worker/transfer/settings.h"
#include "worker/transfer/pipeline_internal.h"

namespace lorvik::worker {

namespace {

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

bool shuffle_route(const comm::CompressionSettings& s, uint8_t itemsize, size_t len) {
  return s.byteshuffle && (itemsize == 2 || itemsize == 4 || itemsize == 8) && len % itemsize == 0;
}

}  // namespace

uint64_t serialized_size(const std::vector<TransferEntry>& entries) {
  uint64_t total = 0;
  for (const auto& [key, value, nbytes] : entries) {
    total += value.header.size();
    for (const Bytes& b : value.buffers) total += b.size();
  }
  return total;
}

uint64_t logical_size(const SerializedValue& v) {
  uint64_t n = v.header.size();
  for (const Bytes& b : v.buffers) n += b.size();
  for (const ZeroCopyBuffer& b : v.zero_copy_buffers) n += b.len;
  return n;
}

comm::RatioEstimates prefix_estimates(const WorkerIoMetrics& metrics, std::string_view key) {
  const double cold = comm::compression_settings().cold_ratio;
  comm::RatioEstimates out{cold, cold, cold, cold};
  auto it = metrics.ratio_estimates.find(std::string(key_split(key)));
  if (it == metrics.ratio_estimates.end()) return out;
  const PrefixRatios& r = it->second;
  out.lz4 = r.lz4.value_or(cold);
  out.zstd = r.zstd.value_or(cold);
  out.shuffle_lz4 = r.shuffle_lz4.value_or(cold);
  out.shuffle_zstd = r.shuffle_zstd.value_or(cold);
  return out;
}

CompressedEntries compress_entries(std::vector<TransferEntry> entries,
                                   const std::vector<comm::RatioEstimates>& estimates, double bandwidth) {
  CompressedEntries out;
  comm::PreCompressedReceiveData& p = out.payload;
  p.compress_start_ns = now_ns();
  const bool force_raw = comm::tcp_compression_policy() == 1;
  const comm::CompressionSettings& settings = comm::compression_settings();
  const size_t n = entries.size();
  p.buffers.reserve(n);
  p.raw_sizes.reserve(n);
  p.compressed_sizes.reserve(n);
  p.codec_stats.reserve(n);
  p.estimates.reserve(n);
  p.in_place.reserve(n);
  uint64_t sample_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    SerializedValue& value = std::get<1>(entries[i]);
    // Most values have a buffer or two: their spans stay on the stack.
    boost::container::small_vector<std::span<const uint8_t>, 4> buffers;
    if (!value.zero_copy_buffers.empty()) {
      for (const auto& b : value.zero_copy_buffers) buffers.push_back(b.bytes());
    } else {
      for (const Bytes& b : value.buffers) buffers.emplace_back(b.data(), b.size());
    }
    uint64_t logical = value.header.size();
    uint64_t wire = value.header.size();
    comm::CodecStats stats;
    std::optional<comm::RatioEstimates> latest;
    std::vector<comm::ByteBuffer> containers;
    containers.reserve(buffers.size());
    // Made only once a buffer is written in place: a value of small buffers
    // has none.
    std::vector<std::span<const uint8_t>> tails;
    for (size_t b = 0; b < buffers.size(); ++b) {
      const std::span<const uint8_t> data = buffers[b];
      const uint8_t itemsize = b < value.buffer_itemsizes.size() ? value.buffer_itemsizes[b] : 1;
      // Stored raw, a buffer is written from where it is: only its header
      // is built here, and the writer copies a small one straight into the
      // frame's bytes with the other fields. A copy into a container of its
      // own first cost a small value an allocation of a kibibyte or more
      // (the size glibc sorts its free lists for) and a second copy.
      comm::CompressResult r = comm::compress_buffer(data, force_raw, itemsize, estimates[i], bandwidth, true);
      if (r.in_place) {
        tails.resize(buffers.size());
        tails[b] = data;
      }
      const uint64_t container_size = r.container.size() + (r.in_place ? data.size() : 0);
      if (r.estimates) {
        latest = r.estimates;
        const uint64_t k = shuffle_route(settings, itemsize, data.size()) ? 4 : 2;
        sample_bytes += k * std::min<uint64_t>(data.size(), settings.chunk_size);
      }
      const size_t codec = std::min<size_t>(comm::container_codec(r.container.span()), 4);
      stats.uncompressed_bytes[codec] += data.size();
      stats.container_bytes[codec] += container_size;
      stats.buffers[codec] += 1;
      logical += data.size();
      wire += container_size;
      containers.push_back(std::move(r.container));
    }
    p.buffers.push_back(std::move(containers));
    const bool any_in_place = !tails.empty();
    p.in_place.push_back(std::move(tails));
    p.raw_sizes.push_back(logical);
    p.compressed_sizes.push_back(wire);
    p.codec_stats.push_back(stats);
    p.estimates.push_back(latest);
    p.total_raw_bytes += logical;
    // Unless a buffer is written in place, the containers now hold every
    // byte the frame carries (the writer sends only each entry's header
    // besides them): the borrowed buffers go back to their owners and the
    // owned copies are freed, so a transfer waiting for the writer holds its
    // bytes once. Buffers written in place stay with the entry until then.
    if (!any_in_place) {
      value.zero_copy_buffers.clear();
      value.buffers.clear();
      value.buffers.shrink_to_fit();
    }
  }
  p.pipeline_value = sample_bytes;
  p.compress_end_ns = now_ns();
  out.entries = std::move(entries);
  return out;
}

void CompressedTransfer::merge(CompressedTransfer&& later) {
  auto append = [](auto& into, auto& more) {
    into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(entries, later.entries);
  append(keys, later.keys);
  comm::PreCompressedReceiveData& p = later.payload;
  if (!payload.in_place.empty() || !p.in_place.empty()) {
    // Kept parallel to the containers when only one side has any.
    payload.in_place.resize(payload.buffers.size());
    p.in_place.resize(p.buffers.size());
  }
  append(payload.buffers, p.buffers);
  append(payload.in_place, p.in_place);
  append(payload.raw_sizes, p.raw_sizes);
  append(payload.compressed_sizes, p.compressed_sizes);
  append(payload.codec_stats, p.codec_stats);
  append(payload.estimates, p.estimates);
  payload.total_raw_bytes += p.total_raw_bytes;
  payload.pipeline_value += p.pipeline_value;
  payload.compress_start_ns = std::min(payload.compress_start_ns, p.compress_start_ns);
  payload.compress_end_ns = std::max(payload.compress_end_ns, p.compress_end_ns);
  append(serialized_bytes, later.serialized_bytes);
  append(compressed_bytes, later.compressed_bytes);
  append(timings, later.timings);
  submitted_ns = std::min(submitted_ns, later.submitted_ns);
}

namespace {

// One job compresses every transfer already waiting behind the first, up to
// these: small values then cost one hop to the pool per batch, not per value,
// and the batch reaches the writer as one frame.
constexpr size_t kMaxBatchTransfers = 256;

uint64_t prepared_bytes(const PreparedTransfer& t) {
  uint64_t n = 0;
  for (const auto& entry : t.entries) n += logical_size(std::get<1>(entry));
  return n;
}

}  // namespace

Task<void> compression_stage(runtime::Receiver<PreparedTransfer> in, runtime::Sender<CompressedTransfer> out,
                             runtime::BlockingPool& pool, std::shared_ptr<WorkerIoMetrics> metrics,
                             SchedulerReports reports, uint64_t merge_limit) {
  for (;;) {
    auto [ec, next] = co_await in.async_recv(use_tuple);
    if (ec || !next) break;
    std::vector<PreparedTransfer> batch;
    batch.push_back(std::move(*next));
    next.reset();
    // Merging is the writer's to allow: with it off, one transfer per job.
    uint64_t batch_bytes = prepared_bytes(batch.front());
    while (merge_limit != 0 && batch_bytes < merge_limit && batch.size() < kMaxBatchTransfers) {
      std::optional<PreparedTransfer> more = in.try_recv();
      if (!more) break;
      batch_bytes += prepared_bytes(*more);
      batch.push_back(std::move(*more));
    }
    const double bandwidth =
        net_bandwidth_override().value_or(metrics->recv_bandwidth_bps.load(std::memory_order_relaxed));
    std::vector<TransferEntry> entries;
    std::vector<size_t> ends;  // where each transfer's entries end
    for (auto& t : batch) {
      entries.insert(entries.end(), std::make_move_iterator(t.entries.begin()),
                     std::make_move_iterator(t.entries.end()));
      t.entries.clear();
      ends.push_back(entries.size());
    }
    std::vector<comm::RatioEstimates> estimates;
    estimates.reserve(entries.size());
    {
      std::lock_guard lock(metrics->ratio_mutex);
      std::string_view last;
      for (const auto& entry : entries) {
        const std::string_view prefix = key_split(std::get<0>(entry).view());
        if (estimates.empty() || prefix != last) {
          estimates.push_back(prefix_estimates(*metrics, std::get<0>(entry).view()));
          last = prefix;
        } else {
          estimates.push_back(estimates.back());
        }
      }
    }
    // Named before awaiting: GCC 12 mishandles temporaries inside co_await.
    auto job = [entries = std::move(entries), estimates = std::move(estimates), bandwidth]() mutable {
      return compress_entries(std::move(entries), estimates, bandwidth);
    };
    auto [job_ec, result] = co_await pool.async_run(std::move(job), use_tuple);
    if (job_ec || !result.ok()) {
      const std::string text = job_ec ? job_ec.message() : result.error().message;
      LORVIK_LOG(LogLevel::Error, "lorvik_worker::transfer", "Peer pipeline compression job failed: ", text);
      // Reported at once: left alone, the keys would wait for the
      // scheduler's transfer lease to run out before anyone retried them.
      for (auto& t : batch) {
        report_failed(reports, std::move(t.keys), t.from, t.to, str_cat(kCompressionFailedPrefix, text));
      }
      continue;
    }
    CompressedEntries compressed = std::move(result).value();
    CompressedTransfer c;
    c.entries = std::move(compressed.entries);
    c.payload = std::move(compressed.payload);
    uint64_t containers = 0;
    for (const auto& list : c.payload.buffers) {
      for (const auto& b : list) containers += b.size();
    }
    c.compressed_bytes.emplace_back(metrics, containers, Gauge::kTransferSendCompressed);
    size_t begin = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      PreparedTransfer& t = batch[i];
      uint64_t logical = 0;
      uint64_t wire = 0;
      for (size_t e = begin; e < ends[i]; ++e) {
        logical += c.payload.raw_sizes[e];
        wire += c.payload.compressed_sizes[e];
      }
      begin = ends[i];
      c.serialized_bytes.push_back(std::move(t.serialized_bytes));
      c.timings.push_back(SendTiming{t.keys.size(), logical, wire, t.submitted_ns, t.serialize_start_ns,
                                     t.serialize_end_ns, c.payload.compress_start_ns, c.payload.compress_end_ns});
      c.keys.insert(c.keys.end(), std::make_move_iterator(t.keys.begin()), std::make_move_iterator(t.keys.end()));
    }
    c.to = std::move(batch.front().to);
    c.from = std::move(batch.front().from);
    c.submitted_ns = batch.front().submitted_ns;
    for (const auto& t : batch) c.submitted_ns = std::min(c.submitted_ns, t.submitted_ns);
    auto [send_ec] = co_await out.async_send(std::move(c), use_tuple);
    if (send_ec) break;
  }
}

}  // namespace lorvik::worker
