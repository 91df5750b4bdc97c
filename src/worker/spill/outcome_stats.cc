/*
 * Books finished spill writes and read-backs into the worker state's totals and into the entry of
 * the key's prefix. Spill outcomes pass through record_spill_result, which drops failures, hands
 * successes to record_spill_write and then feeds the bandwidth estimate. Read-backs go through
 * record_unspill_result alone. Both directions share the spill_prefixes table, so one entry shows
 * a prefix's writes next to its reads.
 */
#include "worker/spill/outcome_stats.h"

#include "core/types/key.h"
#include "worker/state/state.h"

namespace lorvik::worker {

void record_spill_write(WorkerStateData& state, std::string_view key, const SpillSuccess& s) {
  SpillStats& t = state.spill_stats;
  t.spill_count += 1;
  t.spill_bytes += s.uncompressed_bytes;
  t.spill_compressed_bytes += s.compressed_bytes;
  t.serialize_ns += s.serialize_ns;
  t.compress_ns += s.compress_ns;
  t.write_ns += s.write_ns;
  t.fsync_ns += s.fsync_ns;
  // Once the table is full, a new prefix lands in the shared "(other)" entry, while the totals
  // above still count it.
  SpillPrefixMetrics& e = prefix_entry(state.spill_prefixes, key_split(key));
  e.spill_keys += 1;
  e.spill_logical_bytes += s.uncompressed_bytes;
  e.spill_disk_bytes += s.compressed_bytes;
  e.spill_serialize_ns += s.serialize_ns;
  e.spill_compress_ns += s.compress_ns;
  e.spill_write_ns += s.write_ns;
  // Slot k must mean the same codec in the source and target arrays, since they are added index by
  // index.
  for (size_t k = 0; k < CodecBuckets::kSlots; ++k) {
    e.codecs.logical[k] += s.codecs.uncompressed_bytes[k];
    e.codecs.wire[k] += s.codecs.container_bytes[k];
    e.codecs.count[k] += s.codecs.buffers[k];
  }
}

void record_spill_result(WorkerStateData& state, WorkerIoMetrics& metrics, const SpillResult& r) {
  // Must come before value(), which is there only for a success.
  if (!r.result.ok()) return;
  const SpillSuccess& s = r.result.value();
  record_spill_write(state, r.key.view(), s);
  update_disk_bandwidth(metrics, s.compressed_bytes, s.write_ns);
}

void record_unspill_result(WorkerStateData& state, const UnspillResult& r) {
  if (!r.result.ok()) return;
  UnspillStats& t = state.unspill_stats;
  t.unspill_count += 1;
  t.unspill_bytes += r.uncompressed_bytes;
  t.unspill_compressed_bytes += r.compressed_bytes;
  t.read_ns += r.read_ns;
  t.decompress_ns += r.decompress_ns;
  t.deserialize_ns += r.deserialize_ns;
  SpillPrefixMetrics& e = prefix_entry(state.spill_prefixes, key_split(r.key.view()));
  e.unspill_keys += 1;
  e.unspill_logical_bytes += r.uncompressed_bytes;
  e.unspill_read_ns += r.read_ns;
  e.unspill_decompress_ns += r.decompress_ns;
  e.unspill_deserialize_ns += r.deserialize_ns;
  state.unspill_startstops.insert_or_assign(r.key, Startstop{StartstopAction::Disk, r.started_ns, r.finished_ns});
}

}  // namespace lorvik::worker
