// Worker rows and the two worker reports: the list of every worker and one
// worker's detail with its processing, held and erred tasks. Built by the
// observability answerer on the scheduler thread from a read-only view of the
// state; the records are then handed to the dashboard thread, which writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "scheduler/observability/json.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

// Above this many keys in a worker's two sets together, its per-prefix counts
// are not built; the detail lists collect only `limit` keys of a larger set.
inline constexpr size_t kWorkerPrefixKeyLimit = 50000;

struct WorkerPrefixCounts {
  uint64_t processing = 0;
  uint64_t memory = 0;

};

using WorkerPrefixMap = boost::unordered_flat_map<std::string, WorkerPrefixCounts, TextHash, std::equal_to<>>;

// One worker's row: its heartbeat values and the scheduler's counts for it.
struct WorkerProgress {
  std::string address;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;
  uint64_t managed_memory_bytes = 0;
  uint64_t data_count = 0;
  uint64_t processing = 0;
  uint64_t in_memory = 0;
  double occupancy = 0.0;
  uint64_t bytes_produced = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t tasks_with_data = 0;
  uint64_t spilled_count = 0;
  uint64_t spilled_bytes = 0;
  uint64_t spill_count = 0;
  uint64_t spill_write_ns = 0;
  uint64_t unspill_count = 0;
  uint64_t unspill_bytes = 0;
  uint64_t unspill_read_ns = 0;
  uint64_t ready_count = 0;
  uint64_t executing_count = 0;
  uint64_t waiting_on_disk_count = 0;
  uint64_t waiting_count = 0;
  bool paused = false;
  bool active_io = false;
  uint64_t inbound_in_flight_bytes = 0;
  uint64_t transfer_send_serialized_bytes = 0;
  uint64_t transfer_send_compressed_bytes = 0;
  uint64_t spill_serialized_bytes = 0;
  uint64_t spill_compressed_bytes = 0;
  uint64_t unspill_current_compressed_bytes = 0;
  uint64_t unspill_decompressed_bytes = 0;
  uint64_t transient_memory_bytes = 0;
  uint64_t allocator_arena_bytes = 0;
  uint64_t allocator_allocated_bytes = 0;
  uint64_t allocator_free_bytes = 0;
  uint64_t allocator_mmap_bytes = 0;
  uint64_t allocator_releasable_top_bytes = 0;
  std::optional<uint64_t> memory_limit;
  WorkerPrefixMap prefixes;
  bool prefixes_truncated = false;

};

struct WorkerListReport {
  uint64_t timestamp_ms = 0;
  std::vector<std::string> idle;  // the idle set's order
  std::vector<WorkerProgress> workers;  // by address

};

struct WorkerTaskRow {
  std::string key;
  std::string state;
  uint64_t nbytes = 0;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  double duration_avg = -1.0;

};

struct WorkerDetailReport {
  uint64_t timestamp_ms = 0;
  WorkerProgress worker;
  uint64_t processing_total = 0;
  uint64_t in_memory_total = 0;
  uint64_t erred_total = 0;
  std::vector<WorkerTaskRow> processing;
  std::vector<WorkerTaskRow> in_memory;
  std::vector<WorkerTaskRow> erred;

};

// The row of one worker record; reads nothing else.
WorkerProgress worker_progress(const SchedWorkerState& ws);
// Every count, byte amount and float summed over `rows`; no address, no
// memory limit, flags false and no prefix map.
WorkerProgress sum_worker_progress(const std::vector<WorkerProgress>& rows);
// Every registered worker, sorted by address, and the idle set.
WorkerListReport compute_worker_list(const SchedulerState& st, uint64_t timestamp_ms);
// One worker's detail with at most `limit` rows per list; nullopt for an
// address no registered worker has.
std::optional<WorkerDetailReport> compute_worker_detail(const SchedulerState& st, std::string_view address,
                                                        uint64_t limit, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const WorkerPrefixCounts& v);
void write_json(JsonWriter& w, const WorkerProgress& v);
void write_json(JsonWriter& w, const WorkerListReport& v);
void write_json(JsonWriter& w, const WorkerTaskRow& v);
void write_json(JsonWriter& w, const WorkerDetailReport& v);

}  // namespace lorvik::scheduler::observability
