/*
 * Fills one settings object from the process-wide table on the first call and returns a reference
 * to it from then on; the function-local static makes racing first callers wait for a single
 * initialisation.
 */
#include "comm/compression_settings.h"

namespace lorvik::comm {

const CompressionSettings& compression_settings() {
  static const CompressionSettings settings = [] {
    using namespace lorvik::settings;
    CompressionSettings s;
    s.chunk_size = once<kCompressChunkKb>();
    s.zstd_level = once<kZstdLevel>();
    s.compress_threads = once<kCompressThreads>();
    s.zstd = once<kZstd>();
    s.byteshuffle = once<kByteShuffle>();
    s.test_budget = once<kCompressTestBudget>();
    s.cold_ratio = once<kColdRatio>();
    s.compress_bps = once<kCompressBps>();
    return s;
  }();
  return settings;
}

}  // namespace lorvik::comm
