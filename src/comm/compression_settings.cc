#include "comm/compression_settings.h"

#include <algorithm>
#include <cmath>

#include "core/util/env.h"

namespace lorvik::comm {

std::optional<std::string> read_env(const char* name) { return env::env_get(name); }

namespace {

std::optional<uint64_t> parse_unsigned(std::string_view s) {
  auto r = env::parse_int<uint64_t>(s);
  if (!r.ok()) return std::nullopt;
  return *r;
}

std::optional<double> parse_f64(std::string_view s) {
  auto r = env::parse_f64(s);
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace

size_t parse_chunk_kb(std::optional<std::string_view> v) {
  if (!v) return kDefaultChunkSize;
  auto kb = parse_unsigned(*v);
  if (!kb || *kb == 0) return kDefaultChunkSize;
  if (*kb > kMaxChunkSize / 1024) return kMaxChunkSize;
  return static_cast<size_t>(*kb) * 1024;
}

int32_t parse_zstd_level(std::optional<std::string_view> v) {
  if (!v) return 3;
  auto level = env::parse_int<int32_t>(*v);
  return level.ok() ? *level : 3;
}

size_t parse_compress_threads(std::optional<std::string_view> v) {
  if (!v) return 4;
  auto n = parse_unsigned(*v);
  if (!n) return 4;
  // No pool needs more threads than this; a larger value means "many".
  return static_cast<size_t>(std::min<uint64_t>(*n, 1024));
}

bool parse_on_unless_zero(std::optional<std::string_view> v) { return !(v && *v == "0"); }

double parse_test_budget(std::optional<std::string_view> v) {
  if (!v) return 0.02;
  auto d = parse_f64(*v);
  if (!d || std::isnan(*d) || *d < 0.0 || *d > 1.0) return 0.02;
  return *d;
}

double parse_cold_ratio(std::optional<std::string_view> v) {
  if (!v) return 0.5;
  auto d = parse_f64(*v);
  if (!d || !(*d > 0.0)) return 0.5;
  return *d;
}

std::optional<double> parse_compress_bps(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  auto d = parse_f64(*v);
  if (!d || !(*d > 0.0)) return std::nullopt;
  return *d;
}

CompressionSettings read_compression_settings() {
  auto get = [](const char* name) -> std::optional<std::string> { return read_env(name); };
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  CompressionSettings s;
  s.chunk_size = parse_chunk_kb(view(get("LORVIK_COMPRESS_CHUNK_KB")));
  s.zstd_level = parse_zstd_level(view(get("LORVIK_ZSTD_LEVEL")));
  s.compress_threads = parse_compress_threads(view(get("LORVIK_COMPRESS_THREADS")));
  s.zstd = parse_on_unless_zero(view(get("LORVIK_ZSTD")));
  s.byteshuffle = parse_on_unless_zero(view(get("LORVIK_BYTESHUFFLE")));
  s.test_budget = parse_test_budget(view(get("LORVIK_COMPRESS_TEST_BUDGET")));
  s.cold_ratio = parse_cold_ratio(view(get("LORVIK_COLD_RATIO")));
  s.compress_bps = parse_compress_bps(view(get("LORVIK_COMPRESS_BPS")));
  return s;
}

const CompressionSettings& compression_settings() {
  static const CompressionSettings settings = read_compression_settings();
  return settings;
}

}  // namespace lorvik::comm
