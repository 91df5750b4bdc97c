// Settings of the compression containers and of the codec choice. Each is read
// from the environment once, at first use, and kept for the life of the process;
// unparsable values fall back to their defaults silently. The parse_* functions
// are the exact rules, exposed for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvik::comm {

inline constexpr size_t kDefaultChunkSize = 128 * 1024;
// Chunks stay well inside the u32 length fields and the LZ4 block limit. It also
// keeps the first u32 of every LZ4 container (a size or a count) below the value
// of the bytes "LORV", so an LZ4 container never starts with a container tag.
inline constexpr size_t kMaxChunkSize = size_t{1} << 30;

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
// Reads every setting from the environment now (used once by compression_settings()).
CompressionSettings read_compression_settings();

// The chunk size in bytes. A value of 0 takes the default: a chunked writer
// needs a positive size. Values above kMaxChunkSize are clamped to it.
size_t parse_chunk_kb(std::optional<std::string_view> v);
int32_t parse_zstd_level(std::optional<std::string_view> v);
size_t parse_compress_threads(std::optional<std::string_view> v);
// On unless the value is exactly "0".
bool parse_on_unless_zero(std::optional<std::string_view> v);
double parse_test_budget(std::optional<std::string_view> v);
double parse_cold_ratio(std::optional<std::string_view> v);
std::optional<double> parse_compress_bps(std::optional<std::string_view> v);

// Reads an environment variable now (not cached); text that is not UTF-8 counts as unset.
std::optional<std::string> read_env(const char* name);

}  // namespace lorvik::comm
