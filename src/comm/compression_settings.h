// Settings of the compression containers and of the codec choice, built from
// the settings table (core/settings/settings.h), where their parse rules live:
// each is read once per process, at first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/settings/settings.h"

namespace lorvik::comm {

using settings::kDefaultChunkSize;
using settings::kMaxChunkSize;

struct CompressionSettings {
  size_t chunk_size = kDefaultChunkSize;   // LORVIK_COMPRESS_CHUNK_KB x 1024
  int32_t zstd_level = 3;                  // LORVIK_ZSTD_LEVEL
  size_t compress_threads = 4;             // LORVIK_COMPRESS_THREADS (0: one per CPU)
  bool zstd = true;                        // LORVIK_ZSTD
  bool byteshuffle = true;                 // LORVIK_BYTESHUFFLE
  double test_budget = 0.02;               // LORVIK_COMPRESS_TEST_BUDGET
  double cold_ratio = 0.5;                 // LORVIK_COLD_RATIO
  std::optional<double> compress_bps;      // LORVIK_COMPRESS_BPS
};

// The process-wide settings, read on first call (thread-safe).
const CompressionSettings& compression_settings();

}  // namespace lorvik::comm
