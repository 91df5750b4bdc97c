/*
 * Turns a buffer into a container in three steps: settle on compression ratios, price the
 * candidate codecs with them, write with the winner. compress_buffer runs that path, using the
 * caller's ratios unless a random draw says to measure fresh ones, which go back in the result and
 * are not kept here. compress_cold_pieces is a shortcut for input whose codec is known beforehand.
 * Unless raw output is asked for, both advance one shared atomic counter that drives the draws,
 * and both make sure the throughput table exists, which the first caller builds by timing the real
 * compressors.
 */
#include "comm/codec_choice.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "comm/compress_pool.h"
#include "comm/compression_settings.h"

namespace lorvik::comm {
namespace {

// Starts one step in because the mixer in sampling_uniform maps 0 to 0, a draw that would pass
// under any positive probability.
std::atomic<uint64_t> sampling_counter{kSamplingStep};

bool shuffle_size(uint8_t s) { return s == 2 || s == 4 || s == 8; }

// The window must not be empty, as the result divides by its size. A 1000-byte window whose block
// takes 396 bytes gives (4 + 396) / 1000 = 0.4.
double lz4_trial_ratio(Bytes window) {
  int bound = LZ4_compressBound(static_cast<int>(window.size()));
  ByteBuffer out = ByteBuffer::uninitialized(static_cast<size_t>(bound));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(window.data()), reinterpret_cast<char*>(out.data()),
                               static_cast<int>(window.size()), bound);
  // The size-prepended block: four bytes of size, then the block.
  return static_cast<double>(4 + std::max(n, 0)) / static_cast<double>(window.size());
}

double zstd_trial_ratio(Bytes window, int level) {
  // Trials run on whatever thread calls; one context per thread spares
  // building zstd's tables on every sample.
  struct Free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  thread_local std::unique_ptr<ZSTD_CCtx, Free> cctx(ZSTD_createCCtx());
  // A ratio of 1.0 means no gain: decide then prices zstd at its compression time plus the full
  // transfer, which loses to raw.
  if (!cctx) return 1.0;
  ByteBuffer out = ByteBuffer::uninitialized(ZSTD_compressBound(window.size()));
  size_t r = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), window.data(), window.size(), level);
  if (ZSTD_isError(r)) return 1.0;
  return static_cast<double>(r) / static_cast<double>(window.size());
}

ByteBuffer write_container(Bytes data, Codec codec) {
  // The container can differ from the choice: compress_zstd and compress_shuffled fall back to LZ4
  // when zstd fails on a chunk.
  switch (codec.number) {
    case CodecNumber::Raw: return raw(data);
    case CodecNumber::Lz4: return compress_parallel(data);
    case CodecNumber::ShuffledLz4: return compress_shuffled(data, codec.itemsize, false);
    case CodecNumber::Zstd: return compress_zstd(data);
    case CodecNumber::ShuffledZstd: return compress_shuffled(data, codec.itemsize, true);
  }
  fatal("unknown codec number");
}

}  // namespace

RatioEstimates cold_estimates() {
  double r = compression_settings().cold_ratio;
  return RatioEstimates{r, r, r, r};
}

double sampling_uniform(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  // The top 53 bits fit a double exactly, so the largest result is still below 1 and a probability
  // of 1 is sure to sample.
  return static_cast<double>(z >> 11) / 9007199254740992.0;  // 2^53
}

// Keeps the expected trial work at `budget` times the buffer's length. A sample compresses k
// windows: plain LZ4 and zstd, plus both again on shuffled bytes. With budget 0.05, chunk 1000,
// length 8000 and k = 2, p = 0.05 * 8000 / 2000 = 0.2, so on average 400 bytes are tried, 5% of
// 8000. Below one chunk p stays at budget / k, which keeps the same share because the window
// shrinks with the buffer.
double sampling_probability(uint64_t len, bool shuffle_applies, double budget, size_t chunk_size) {
  if (len == 0) return 0.0;
  double k = shuffle_applies ? 4.0 : 2.0;
  double c = static_cast<double>(chunk_size);
  double l = static_cast<double>(len);
  return std::min(budget * std::max(l, c) / (k * c), 1.0);
}

RatioEstimates sample_estimates(Bytes data, bool shuffle_applies, uint8_t itemsize,
                                size_t chunk_size, int zstd_level) {
  size_t w = std::min(data.size(), chunk_size);
  // Nothing to measure, and the trial functions would divide by zero.
  if (w == 0) return RatioEstimates{std::nullopt, std::nullopt, 1.0, 1.0};
  Bytes window = data.subspan((data.size() - w) / 2, w);
  RatioEstimates e;
  if (shuffle_applies) {
    ByteBuffer shuffled = shuffle(window, itemsize);
    e.shuffle_lz4 = lz4_trial_ratio(shuffled.span());
    e.shuffle_zstd = zstd_trial_ratio(shuffled.span(), zstd_level);
  }
  e.lz4 = lz4_trial_ratio(window);
  e.zstd = zstd_trial_ratio(window, zstd_level);
  return e;
}

Codec decide(uint64_t len, const RatioEstimates& e, uint8_t itemsize, double bandwidth,
             const ThroughputTable& table, bool zstd_enabled) {
  // Written as a negation so that NaN takes this branch along with zero and negative values.
  // Neither raw nor zstd can come out of it. With LZ4 at 0.50, shuffling has to reach 0.485.
  if (!(bandwidth > 0.0)) {
    // No bandwidth known: always compress, with LZ4; shuffle only when it wins clearly.
    if (e.shuffle_lz4 && *e.shuffle_lz4 <= e.lz4 * 0.97) return Codec::shuffled_lz4(itemsize);
    return Codec::lz4();
  }
  struct Candidate {
    Codec codec;
    double ratio;
    double bps;
  };
  Candidate candidates[4];
  size_t n = 0;
  // Order matters on a tie: the comparison below is strict, so the earlier candidate stays. Each
  // entry must use the table slot of its own codec.
  candidates[n++] = {Codec::lz4(), e.lz4, table.bps[0]};
  if (zstd_enabled) candidates[n++] = {Codec::zstd(), e.zstd, table.bps[1]};
  if (e.shuffle_lz4) candidates[n++] = {Codec::shuffled_lz4(itemsize), *e.shuffle_lz4, table.bps[2]};
  if (zstd_enabled && e.shuffle_zstd) {
    candidates[n++] = {Codec::shuffled_zstd(itemsize), *e.shuffle_zstd, table.bps[3]};
  }
  double l = static_cast<double>(len);
  std::optional<Candidate> best;
  double best_cost = 0;
  for (size_t i = 0; i < n; ++i) {
    const Candidate& c = candidates[i];
    // Seconds to compress plus seconds to send the result. For 8,000,000 bytes at ratio 0.5, 1e9
    // bytes/s of compression and 1e8 bytes/s of bandwidth: 0.008 + 0.04 = 0.048 s, against a raw
    // limit of 0.0784 s, so compression wins. At 1e10 bytes/s of bandwidth it is 0.0084 s against
    // 0.000784 s, and raw wins.
    double cost = (l / c.bps) + ((c.ratio * l) / bandwidth);
    // A cost that is not a number cannot be ordered; such a candidate never wins.
    if (std::isnan(cost)) continue;
    if (!best || cost < best_cost) {
      best = c;
      best_cost = cost;
    }
  }
  double raw_threshold = (l / bandwidth) * 0.98;
  // Compression has to save at least 2% of the raw transfer time. Raw is also the answer when no
  // candidate had a usable cost.
  if (!best || !(best_cost <= raw_threshold)) return Codec::raw();
  return best->codec;
}

Codec decide(uint64_t len, const RatioEstimates& estimates, uint8_t itemsize, double bandwidth) {
  return decide(len, estimates, itemsize, bandwidth, throughput_table(), compression_settings().zstd);
}

std::vector<float> throughput_test_data() {
  constexpr size_t kFloats = 2'000'000;
  std::vector<float> values(kFloats);
  auto fill = [&values](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) values[i] = std::sin(static_cast<float>(i) * 0.001f) * 5.0f + 280.0f;
  };
  // Two million sines take about 14 ms on one thread, and the benchmark runs
  // on the path of the first large message a process sends; the pool the
  // benchmark is about to use builds them in slices.
  constexpr size_t kSlices = 32;
  // Rounded up so the slices cover every element; here it is exactly 62,500. Slices do not
  // overlap, so the pool threads write without a lock.
  constexpr size_t kSlice = (kFloats + kSlices - 1) / kSlices;
  Status built = run_on_compress_pool(kSlices, [&](size_t s) {
    fill(s * kSlice, std::min(kFloats, (s + 1) * kSlice));
    return true;
  });
  // The pool has no threads, so the caller builds the data alone.
  if (!built.ok()) fill(0, kFloats);
  return values;
}

ThroughputTable measure_throughput(std::optional<double> lz4_bps) {
  const std::vector<float> values = throughput_test_data();
  Bytes data(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(float));
  // Must equal the size of the test data: 2,000,000 floats of 4 bytes.
  constexpr double kBytes = 8'000'000.0;

  // The middle of three runs drops one outlier, such as a slow first run. A time of zero gets a
  // fixed rate instead of a division by zero.
  auto median_bps = [&](auto&& op) {
    double runs[3];
    for (double& r : runs) {
      auto t0 = std::chrono::steady_clock::now();
      op();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      r = secs > 0 ? kBytes / secs : 4'000'000'000.0;
    }
    std::sort(std::begin(runs), std::end(runs));
    return runs[1];
  };

  ThroughputTable t;
  t.bps[0] = lz4_bps ? *lz4_bps : median_bps([&] { (void)compress_parallel(data); });
  t.bps[1] = median_bps([&] { (void)compress_zstd(data); });
  // The shuffle is inside the timed part because compress_shuffled pays for it on real buffers
  // too. A preset LZ4 rate replaces slot 0 only, so this is still measured.
  t.bps[2] = median_bps([&] {
    ByteBuffer s = shuffle(data, 4);
    (void)compress_parallel(s.span());
  });
  t.bps[3] = median_bps([&] {
    ByteBuffer s = shuffle(data, 4);
    (void)zstd_chunked(s.span());
  });
  return t;
}

const ThroughputTable& throughput_table() {
  // The benchmark waits for the compression pool, so the first call must not come from a body
  // running on that pool.
  static const ThroughputTable table = measure_throughput(compression_settings().compress_bps);
  return table;
}

CompressResult compress_buffer(Bytes data, bool raw_flag, uint8_t itemsize,
                               const RatioEstimates& estimates, double bandwidth, bool raw_in_place) {
  // Returns before the counter moves, so raw requests take no draw. The header of an in-place
  // result holds a checksum of `data`, so the bytes must stay unchanged until they are written
  // out.
  if (raw_flag) {
    if (raw_in_place) return {raw_header(data), std::nullopt, true};
    return {raw(data), std::nullopt};
  }
  const CompressionSettings& s = compression_settings();
  uint64_t len = data.size();
  bool shuffle_applies = s.byteshuffle && shuffle_size(itemsize) && len % itemsize == 0;

  // Relaxed order is enough: callers need distinct values, and no other data is published through
  // the counter.
  uint64_t z = sampling_counter.fetch_add(kSamplingStep, std::memory_order_relaxed);
  double u = sampling_uniform(z);
  double p = sampling_probability(len, shuffle_applies, s.test_budget, s.chunk_size);

  std::optional<RatioEstimates> fresh;
  RatioEstimates used = estimates;
  if (u < p) {
    fresh = sample_estimates(data, shuffle_applies, itemsize, s.chunk_size, s.zstd_level);
    used = *fresh;
  } else if (!shuffle_applies) {
    // The caller's estimates may carry shuffle ratios, as cold_estimates does. Left in, they would
    // let decide pick a shuffled codec for an item size or length that does not suit it.
    used.shuffle_lz4.reset();
    used.shuffle_zstd.reset();
  }
  Codec codec = decide(len, used, itemsize, bandwidth, throughput_table(), s.zstd);
  if (raw_in_place && codec.number == CodecNumber::Raw) return {raw_header(data), std::move(fresh), true};
  return {write_container(data, codec), std::move(fresh)};
}

ByteBuffer compress_cold_pieces(std::span<const Bytes> pieces, bool raw_flag) {
  if (raw_flag) {
    size_t n = 0;
    for (Bytes p : pieces) n += p.size();
    ByteBuffer joined = ByteBuffer::uninitialized(n);
    size_t at = 0;
    for (Bytes p : pieces) {
      // An empty piece may have a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (!p.empty()) std::memcpy(joined.data() + at, p.data(), p.size());
      at += p.size();
    }
    return raw(joined.span());
  }
  // With item size 1 and no bandwidth the choice is LZ4 whatever a sample
  // would measure, and the estimates are dropped: the draw is still taken,
  // so other callers' sampling sees the same sequence, but nothing is tried.
  // The throughput table is built here as compress_buffer builds it, by the
  // first call that gets this far, whatever the bandwidth.
  sampling_counter.fetch_add(kSamplingStep, std::memory_order_relaxed);
  (void)throughput_table();
  return compress_parallel_pieces(pieces);
}

}  // namespace lorvik::comm
