// The codec choice: `compress_buffer` is the one entry through which every
// buffer is compressed. It weighs each codec's compression time (from a
// throughput table measured once per process) against the time to move the
// compressed bytes at the caller's bandwidth, now and then measures the
// buffer's ratios on a small sample, and writes the chosen container.
// Thread-safe; the table and settings are built once and read without locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comm/compression.h"

namespace lorvik::comm {

// The chosen codec; the shuffled ones carry the item size.
struct Codec {
  CodecNumber number = CodecNumber::Lz4;
  uint8_t itemsize = 0;  // set for ShuffledLz4 and ShuffledZstd only

  static Codec raw() { return {CodecNumber::Raw, 0}; }
  static Codec lz4() { return {CodecNumber::Lz4, 0}; }
  static Codec zstd() { return {CodecNumber::Zstd, 0}; }
  static Codec shuffled_lz4(uint8_t s) { return {CodecNumber::ShuffledLz4, s}; }
  static Codec shuffled_zstd(uint8_t s) { return {CodecNumber::ShuffledZstd, s}; }
  bool operator==(const Codec&) const = default;
};

// How one kind of buffer compresses: compressed length / uncompressed length.
struct RatioEstimates {
  std::optional<double> shuffle_lz4;
  std::optional<double> shuffle_zstd;
  double lz4 = 0.5;
  double zstd = 0.5;
  bool operator==(const RatioEstimates&) const = default;
};

// All four fields at the cold ratio (`LORVIK_COLD_RATIO`).
RatioEstimates cold_estimates();

// Throughputs in bytes per second: LZ4, zstd, shuffled LZ4, shuffled zstd.
struct ThroughputTable {
  std::array<double, 4> bps{};
};

// The process's table, measured by the first caller (others wait for it).
const ThroughputTable& throughput_table();
// Runs the benchmark now. `lz4_bps` replaces the LZ4 measurement when set.
ThroughputTable measure_throughput(std::optional<double> lz4_bps);
// The benchmark's data: element i is sin(i * 0.001) * 5 + 280, all in single
// precision.
std::vector<float> throughput_test_data();

struct CompressResult {
  ByteBuffer container;
  std::optional<RatioEstimates> estimates;  // present only when this call sampled
  // Only with `raw_in_place`: the buffer is stored raw and `container` holds
  // just the raw header; the container is that header followed by the
  // buffer's own bytes, which were not copied.
  bool in_place = false;
};

CompressResult compress_buffer(Bytes data, bool raw_flag, uint8_t itemsize,
                               const RatioEstimates& estimates, double bandwidth,
                               bool raw_in_place = false);

// compress_buffer(pieces joined, raw_flag, 1, cold_estimates(), 0).container,
// the container of a message frame, without joining the pieces to compress
// them: byte for byte the same container.
ByteBuffer compress_cold_pieces(std::span<const Bytes> pieces, bool raw_flag);

// The cost model alone, with the table and the zstd switch given.
Codec decide(uint64_t len, const RatioEstimates& estimates, uint8_t itemsize, double bandwidth,
             const ThroughputTable& table, bool zstd_enabled);
// The same with the process's table and settings.
Codec decide(uint64_t len, const RatioEstimates& estimates, uint8_t itemsize, double bandwidth);

// The sampling draw: the SplitMix64 finaliser of `z`, as a number in [0, 1).
double sampling_uniform(uint64_t z);
inline constexpr uint64_t kSamplingStep = 0x9E3779B97F4A7C15ull;

// The probability that a call samples a buffer of `len` bytes.
double sampling_probability(uint64_t len, bool shuffle_applies, double budget, size_t chunk_size);

// Measures the ratios on the middle window of at most one chunk (trial
// compressions on the calling thread).
RatioEstimates sample_estimates(Bytes data, bool shuffle_applies, uint8_t itemsize,
                                size_t chunk_size, int zstd_level);

}  // namespace lorvik::comm
