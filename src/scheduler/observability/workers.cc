/*
 * Turns the scheduler's state into per-worker reports and writes them as JSON. One path gives a
 * row for each worker plus the idle addresses; the other details a single worker with its
 * processing, held and erred tasks, each list cut to the caller's limit while its total is counted
 * apart. Both build the worker's own row through worker_progress, and one table of field
 * descriptors serves both the JSON writer and the summing of rows. The reports copy what they need
 * and take no lock, so the state must not change while one is being built.
 */
#include "scheduler/observability/workers.h"

#include <algorithm>
#include <tuple>

#include "core/types/key.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

namespace {

// Clamps before the cast: a plain cast would turn -1 into 18446744073709551615, which would then
// swamp any sum.
uint64_t non_negative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

bool key_text_less(const Key& a, const Key& b) { return a.view() < b.view(); }

// The limit applies only to a set larger than kWorkerPrefixKeyLimit. A smaller set comes back
// whole, because the callers sort first and cut afterwards: with 5 keys and a limit of 2, the rows
// are then the first two in sorted order rather than two arbitrary ones.
template <class Set>
std::vector<Key> collect_keys(const Set& set, uint64_t limit) {
  std::vector<Key> keys;
  if (set.size() <= kWorkerPrefixKeyLimit) {
    keys.assign(set.begin(), set.end());
    return keys;
  }
  // A huge set is not sorted whole: any `limit` of its keys stand in for it.
  keys.reserve(static_cast<size_t>(std::min<uint64_t>(limit, set.size())));
  for (const Key& k : set) {
    // Tested before the push, so a limit of 0 yields no keys.
    if (keys.size() >= limit) break;
    keys.push_back(k);
  }
  return keys;
}

// Describes one key as the scheduler sees it now. `fallback` is the state text for a key the
// scheduler has no task for; such a row keeps the default values of its other fields.
WorkerTaskRow task_row(const SchedulerState& st, const Key& key, std::string_view fallback) {
  WorkerTaskRow row;
  row.key = key.str();
  const TaskState* ts = st.task(key);
  if (!ts) {
    row.state = std::string(fallback);
    return row;
  }
  row.state = std::string(to_string(ts->state));
  row.nbytes = non_negative(ts->nbytes);
  row.n_dependencies = ts->deps().size();
  row.n_dependents = ts->dependents.size();
  // The prefix id is checked against the table before it is used as an index; a task without a
  // valid prefix reports -1.0, which can't be mistaken for a measured duration.
  row.duration_avg = ts->prefix_id < st.tables().prefixes.size() ? st.tables().prefixes[ts->prefix_id].duration_average : -1.0;
  return row;
}

// Takes the first `limit` keys in the order given, so the caller must have sorted them already. A
// limit above the number of keys gives them all.
std::vector<WorkerTaskRow> rows_of(const SchedulerState& st, const std::vector<Key>& keys, uint64_t limit,
                                   std::string_view fallback) {
  std::vector<WorkerTaskRow> rows;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, keys.size()));
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) rows.push_back(task_row(st, keys[i], fallback));
  return rows;
}

using WP = WorkerProgress;
// The order here is the order handed to the JSON writer, and the names are the keys that readers
// of the JSON look up. The table also drives sum_worker_progress: a uint64_t or double field added
// here is summed as well, and one left out is neither written nor summed.
constexpr auto kWorkerProgressFields = std::tuple{
    json_field("address", &WP::address),
    json_field("cpu_percent", &WP::cpu_percent),
    json_field("memory_bytes", &WP::memory_bytes),
    json_field("managed_memory_bytes", &WP::managed_memory_bytes),
    json_field("data_count", &WP::data_count),
    json_field("processing", &WP::processing),
    json_field("in_memory", &WP::in_memory),
    json_field("occupancy", &WP::occupancy),
    json_field("bytes_produced", &WP::bytes_produced),
    json_field("bytes_received", &WP::bytes_received),
    json_field("bytes_sent", &WP::bytes_sent),
    json_field("tasks_with_data", &WP::tasks_with_data),
    json_field("spilled_count", &WP::spilled_count),
    json_field("spilled_bytes", &WP::spilled_bytes),
    json_field("spill_count", &WP::spill_count),
    json_field("spill_write_ns", &WP::spill_write_ns),
    json_field("unspill_count", &WP::unspill_count),
    json_field("unspill_bytes", &WP::unspill_bytes),
    json_field("unspill_read_ns", &WP::unspill_read_ns),
    json_field("ready_count", &WP::ready_count),
    json_field("executing_count", &WP::executing_count),
    json_field("waiting_on_disk_count", &WP::waiting_on_disk_count),
    json_field("waiting_count", &WP::waiting_count),
    json_field("paused", &WP::paused),
    json_field("active_io", &WP::active_io),
    json_field("inbound_in_flight_bytes", &WP::inbound_in_flight_bytes),
    json_field("transfer_send_serialized_bytes", &WP::transfer_send_serialized_bytes),
    json_field("transfer_send_compressed_bytes", &WP::transfer_send_compressed_bytes),
    json_field("spill_serialized_bytes", &WP::spill_serialized_bytes),
    json_field("spill_compressed_bytes", &WP::spill_compressed_bytes),
    json_field("unspill_current_compressed_bytes", &WP::unspill_current_compressed_bytes),
    json_field("unspill_decompressed_bytes", &WP::unspill_decompressed_bytes),
    json_field("transient_memory_bytes", &WP::transient_memory_bytes),
    json_field("allocator_arena_bytes", &WP::allocator_arena_bytes),
    json_field("allocator_allocated_bytes", &WP::allocator_allocated_bytes),
    json_field("allocator_free_bytes", &WP::allocator_free_bytes),
    json_field("allocator_mmap_bytes", &WP::allocator_mmap_bytes),
    json_field("allocator_releasable_top_bytes", &WP::allocator_releasable_top_bytes),
    json_field("memory_limit", &WP::memory_limit),
    json_field("prefixes", &WP::prefixes),
    json_field("prefixes_truncated", &WP::prefixes_truncated),
};

}  // namespace

// Joins two sources: the metrics the worker reported, and the scheduler's own bookkeeping (the
// processing and has_what sets, occupancy, bytes produced, memory limit). The two are updated
// separately, so for example `processing` and `executing_count` need not agree at a given moment.
WorkerProgress worker_progress(const SchedWorkerState& ws) {
  const WorkerMetrics& m = ws.metrics;
  WorkerProgress p;
  p.address = ws.address.str();
  p.cpu_percent = m.cpu_percent;
  p.memory_bytes = m.memory_bytes;
  p.managed_memory_bytes = m.managed_memory_bytes;
  p.data_count = m.data_count;
  p.processing = ws.processing.size();
  p.in_memory = ws.has_what.size();
  p.occupancy = ws.occupancy;
  p.bytes_produced = non_negative(ws.bytes_produced);
  p.bytes_received = m.bytes_received;
  p.bytes_sent = m.bytes_sent;
  p.tasks_with_data = p.in_memory;
  p.spilled_count = m.spilled_count;
  p.spilled_bytes = m.spilled_bytes;
  p.spill_count = m.spill_count;
  p.spill_write_ns = m.spill_write_ns;
  p.unspill_count = m.unspill_count;
  p.unspill_bytes = m.unspill_bytes;
  p.unspill_read_ns = m.unspill_read_ns;
  p.ready_count = m.ready_count;
  p.executing_count = m.executing_count;
  p.waiting_on_disk_count = m.waiting_on_disk_count;
  p.waiting_count = m.waiting_count;
  p.paused = m.paused;
  p.active_io = m.active_io;
  p.inbound_in_flight_bytes = m.inbound_in_flight_bytes;
  p.transfer_send_serialized_bytes = m.transfer_send_serialized_bytes;
  p.transfer_send_compressed_bytes = m.transfer_send_compressed_bytes;
  p.spill_serialized_bytes = m.spill_serialized_bytes;
  p.spill_compressed_bytes = m.spill_compressed_bytes;
  p.unspill_current_compressed_bytes = m.unspill_current_compressed_bytes;
  p.unspill_decompressed_bytes = m.unspill_decompressed_bytes;
  p.transient_memory_bytes = m.transient_memory_bytes;
  p.allocator_arena_bytes = m.allocator_arena_bytes;
  p.allocator_allocated_bytes = m.allocator_allocated_bytes;
  p.allocator_free_bytes = m.allocator_free_bytes;
  p.allocator_mmap_bytes = m.allocator_mmap_bytes;
  p.allocator_releasable_top_bytes = m.allocator_releasable_top_bytes;
  p.memory_limit = ws.memory_limit;
  // Counting by prefix visits every key and builds a string for each, so it is skipped when the
  // two sets together exceed the limit. The flag tells a reader that the empty map means "not
  // counted" rather than "no tasks"; a sum exactly at the limit is still counted.
  if (ws.processing.size() + ws.has_what.size() > kWorkerPrefixKeyLimit) {
    p.prefixes_truncated = true;
    return p;
  }
  // Indexing creates a prefix's entry on first sight, so a prefix found in just one of the sets
  // still appears, with 0 for the other count.
  for (const Key& k : ws.processing) ++p.prefixes[std::string(key_split(k.view()))].processing;
  for (const Key& k : ws.has_what) ++p.prefixes[std::string(key_split(k.view()))].memory;
  return p;
}

// Adds the rows field by field through the descriptor table; no rows give a default
// WorkerProgress. Values are plainly added, not averaged: a double field holding 80 in one row and
// 50 in another becomes 130.
WorkerProgress sum_worker_progress(const std::vector<WorkerProgress>& rows) {
  WorkerProgress sum;
  for (const WorkerProgress& row : rows) {
    std::apply(
        [&](const auto&... f) {
          // `row` is const, so the member expression has a const reference type; std::decay_t
          // strips that, as otherwise neither comparison below would match and nothing would be
          // summed.
          auto add = [&](const auto& field) {
            using M = std::decay_t<decltype(row.*(field.member))>;
            // Fields of other types, such as the prefix map, keep their default in the sum. The
            // test must be `if constexpr`, since += would not compile for them.
            if constexpr (std::is_same_v<M, uint64_t> || std::is_same_v<M, double>) {
              sum.*(field.member) += row.*(field.member);
            }
          };
          (add(f), ...);
        },
        kWorkerProgressFields);
  }
  return sum;
}

WorkerListReport compute_worker_list(const SchedulerState& st, uint64_t timestamp_ms) {
  WorkerListReport report;
  report.timestamp_ms = timestamp_ms;
  report.workers.reserve(st.worker_count());
  for (const auto& ws : st.workers()) report.workers.push_back(worker_progress(*ws));
  // Sorted so that successive reports list the workers in the same order. The comparison is by
  // text, so "worker-10" comes before "worker-2". The idle list below keeps the order of the
  // state's own collection.
  std::stable_sort(report.workers.begin(), report.workers.end(),
                   [](const WorkerProgress& a, const WorkerProgress& b) { return a.address < b.address; });
  report.idle.reserve(st.idle().size());
  for (const Address& a : st.idle()) report.idle.push_back(a.str());
  return report;
}

// Returns nullopt for an address the scheduler has no worker for. `limit` bounds each of the three
// task lists separately.
std::optional<WorkerDetailReport> compute_worker_detail(const SchedulerState& st, std::string_view address,
                                                        uint64_t limit, uint64_t timestamp_ms) {
  const SchedWorkerState* ws = st.worker(Address(address));
  if (!ws) return std::nullopt;
  WorkerDetailReport report;
  report.timestamp_ms = timestamp_ms;
  // Totals come from the full sets, so a reader can tell that a list was cut: 500 processing tasks
  // with a limit of 100 give a total of 500 and 100 rows.
  report.processing_total = ws->processing.size();
  report.in_memory_total = ws->has_what.size();

  std::vector<Key> processing = collect_keys(ws->processing, limit);
  std::stable_sort(processing.begin(), processing.end(), key_text_less);
  report.processing = rows_of(st, processing, limit, "Processing");

  std::vector<Key> held = collect_keys(ws->has_what, limit);
  // Each size is looked up once and kept beside its key, so the sort compares plain numbers
  // instead of looking up tasks in every comparison. A key without a task counts as size 0.
  std::vector<std::pair<int64_t, Key>> by_size;
  by_size.reserve(held.size());
  for (Key& k : held) {
    const TaskState* ts = st.task(k);
    by_size.emplace_back(ts ? ts->nbytes : 0, std::move(k));
  }
  // Largest first, with equal sizes ordered by key text to make the result repeatable. When
  // collect_keys stopped at the limit, this orders only the keys it picked, which need not be the
  // largest the worker holds.
  std::stable_sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.view() < b.second.view();
  });
  // The keys were moved out into by_size, so the emptied elements are dropped before the sorted
  // keys are moved back.
  held.clear();
  for (auto& [nbytes, k] : by_size) held.push_back(std::move(k));
  report.in_memory = rows_of(st, held, limit, "Memory");

  // The worker each erred task last failed on, from the retained event log.
  boost::unordered_flat_map<Key, Address, KeyHash> failed_on;
  // A later event overwrites an earlier one for the same key: a task that failed on worker A and
  // then on B is listed under B only.
  for (size_t i = 0; i < st.tables().events.size(); ++i) {
    if (const auto* e = std::get_if<event::TaskErred>(&st.tables().events.at(i).data)) failed_on[e->key] = e->worker;
  }
  std::vector<Key> erred;
  for (const auto& [key, worker] : failed_on) {
    if (worker.view() != address) continue;
    const TaskState* ts = st.task(key);
    // An event only says that the task failed once; the current state decides, so a task that has
    // since left Erred, or is gone from the state, is not listed.
    if (ts && ts->state == SchedulerTaskState::Erred) erred.push_back(key);
  }
  report.erred_total = erred.size();
  // The hash map yields keys in no useful order, so they are sorted before rows_of cuts the list.
  std::stable_sort(erred.begin(), erred.end(), key_text_less);
  report.erred = rows_of(st, erred, limit, "Erred");

  report.worker = worker_progress(*ws);
  return report;
}

// ---- JSON ------------------------------------------------------------------

void write_json(JsonWriter& w, const WorkerPrefixCounts& v) {
  using T = WorkerPrefixCounts;
  write_fields(w, v, std::tuple{json_field("processing", &T::processing), json_field("memory", &T::memory)});
}

void write_json(JsonWriter& w, const WorkerProgress& v) { write_fields(w, v, kWorkerProgressFields); }

void write_json(JsonWriter& w, const WorkerListReport& v) {
  using T = WorkerListReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("idle", &T::idle),
                          json_field("workers", &T::workers)});
}

void write_json(JsonWriter& w, const WorkerTaskRow& v) {
  using T = WorkerTaskRow;
  write_fields(w, v,
               std::tuple{json_field("key", &T::key), json_field("state", &T::state),
                          json_field("nbytes", &T::nbytes), json_field("n_dependencies", &T::n_dependencies),
                          json_field("n_dependents", &T::n_dependents),
                          json_field("duration_avg", &T::duration_avg)});
}

void write_json(JsonWriter& w, const WorkerDetailReport& v) {
  using T = WorkerDetailReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("worker", &T::worker),
                          json_field("processing_total", &T::processing_total),
                          json_field("in_memory_total", &T::in_memory_total),
                          json_field("erred_total", &T::erred_total), json_field("processing", &T::processing),
                          json_field("in_memory", &T::in_memory), json_field("erred", &T::erred)});
}

}  // namespace lorvik::scheduler::observability
