/*
 * Joins the network and disk totals by prefix name and ranks the prefixes by the logical bytes
 * they moved. Both tables are merged into one map, whose rows go to a vector and are weighed once
 * each. A sorted list of weights and positions then gives the final order.
 */
#include "scheduler/observability/compression.h"

#include <algorithm>
#include <map>

#include "scheduler/observability/json_record.h"
#include "scheduler/observability/transfers.h"

namespace lorvik::scheduler::observability {

namespace {

// Bytes moved over the network and to and from disk; wraps like the
// counters it adds.
uint64_t weight(const CompressionPrefixRow& row) {
  uint64_t w = 0;
  if (row.net) w += row.net->send_logical_bytes + row.net->recv_logical_bytes;
  if (row.disk) w += row.disk->spill_logical_bytes + row.disk->unspill_logical_bytes;
  return w;
}

}  // namespace

CompressionPrefixesReport compute_compression_prefixes(const SchedulerState& st, uint64_t timestamp_ms) {
  CompressionPrefixesReport report;
  report.timestamp_ms = timestamp_ms;
  // The map below is keyed by views of the names, so both tables stay in scope until the names are
  // copied into the rows.
  const TransferPrefixTotals net = st.transfer_prefix_totals();
  const SpillPrefixTotals disk = st.spill_prefix_totals();
  // Byte-wise ascending names, each once.
  std::map<std::string_view, CompressionPrefixRow> rows;
  // The first use of a name creates a row with both sides empty, so a prefix found in one table
  // only keeps the other side unset.
  for (const auto& [prefix, metrics] : net) rows[prefix].net = metrics;
  for (const auto& [prefix, metrics] : disk) rows[prefix].disk = metrics;
  report.prefixes.reserve(rows.size());
  for (auto& [prefix, row] : rows) {
    row.prefix = std::string(prefix);
    report.prefixes.push_back(std::move(row));
  }
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(report.prefixes.size());
  for (size_t i = 0; i < report.prefixes.size(); ++i) order.emplace_back(weight(report.prefixes[i]), i);
  // The positions follow the map's name order and the sort is stable, so equal weights stay sorted
  // by name: a=5, b=9, c=5 gives b, a, c.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<CompressionPrefixRow> sorted;
  sorted.reserve(order.size());
  // Each position occurs once in the order, so no row is moved from twice.
  for (const auto& [w, i] : order) sorted.push_back(std::move(report.prefixes[i]));
  report.prefixes = std::move(sorted);
  return report;
}

void write_json(JsonWriter& w, const CompressionPrefixRow& v) {
  w.begin_object();
  w.field("prefix", v.prefix);
  if (v.net) {
    w.key("net");
    write_json(w, *v.net);
  }
  if (v.disk) {
    w.key("disk");
    write_json(w, *v.disk);
  }
  w.end_object();
}

void write_json(JsonWriter& w, const CompressionPrefixesReport& v) {
  w.begin_object();
  w.field("timestamp_ms", v.timestamp_ms);
  w.key("codecs").begin_array();
  for (std::string_view name : kCodecNames) w.string(name);
  w.end_array();
  w.key("prefixes");
  write_json(w, v.prefixes);
  w.end_object();
}

}  // namespace lorvik::scheduler::observability
