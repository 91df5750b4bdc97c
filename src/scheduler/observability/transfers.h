// What moves between workers: the copies the scheduler has ordered and no
// worker has yet confirmed or failed, one row per data key and source; and
// the cluster's cumulative send and receive counters per task prefix, with
// their per-codec breakdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

struct TransferInfo {
  std::string data_key;
  std::optional<std::string> from_worker;  // left out when absent
  std::vector<std::string> to_workers;     // byte-wise ascending
  std::string for_task;
  int64_t nbytes = 0;
  int64_t total_bytes = 0;                 // nbytes x copies, saturated
  std::optional<uint64_t> oldest_age_ms;   // left out when no copy has a start time
};

struct TransfersReport {
  uint64_t timestamp_ms = 0;
  uint64_t total = 0;  // (data key, destination) pairs pending, not rows
  uint64_t returned = 0;
  int64_t total_bytes = 0;  // over every row, those past the limit too
  std::vector<TransferInfo> transfers;
};

struct TransferPrefixRow {
  std::string prefix;
  TransferPrefixMetrics metrics;
};

struct TransferPrefixesReport {
  uint64_t timestamp_ms = 0;
  std::vector<TransferPrefixRow> prefixes;
};

// `nbytes` x `count` without overflow: the nearest 64-bit limit by the sign
// of the exact product.
int64_t saturating_product(int64_t nbytes, uint64_t count);

TransfersReport compute_transfers(const SchedulerState& st, uint64_t limit, uint64_t timestamp_ms);
// Every prefix, most bytes received first, then most bytes sent.
TransferPrefixesReport compute_transfer_prefixes(const SchedulerState& st, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const CodecBuckets& v);
void write_json(JsonWriter& w, const TransferPrefixMetrics& v);
void write_json(JsonWriter& w, const SpillPrefixMetrics& v);
void write_json(JsonWriter& w, const TransferInfo& v);
void write_json(JsonWriter& w, const TransfersReport& v);
void write_json(JsonWriter& w, const TransferPrefixRow& v);
void write_json(JsonWriter& w, const TransferPrefixesReport& v);

}  // namespace lorvik::scheduler::observability
