// Compression by task prefix: for every prefix the cluster's network
// counters beside its disk counters, each with the five codecs' shares,
// the prefixes that moved the most data first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

// The codecs by tag, naming the positions of every per-codec list.
inline constexpr std::array<std::string_view, 5> kCodecNames = {"raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"};

struct CompressionPrefixRow {
  std::string prefix;
  std::optional<TransferPrefixMetrics> net;  // left out when absent
  std::optional<SpillPrefixMetrics> disk;    // left out when absent
};

struct CompressionPrefixesReport {
  uint64_t timestamp_ms = 0;
  std::vector<CompressionPrefixRow> prefixes;
};

CompressionPrefixesReport compute_compression_prefixes(const SchedulerState& st, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const CompressionPrefixRow& v);
void write_json(JsonWriter& w, const CompressionPrefixesReport& v);

}  // namespace lorvik::scheduler::observability
