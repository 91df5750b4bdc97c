/*
 * Builds a progress snapshot from read-only scheduler state and defines how it is written as JSON.
 * compute_progress turns each worker into a row, sums those rows, then walks the prefix table
 * several times to fill the totals, the queued counts, the prefix rows and the prefix statistics.
 * The statistics grow in steps that share stats_entry, so a prefix first met in the dependents
 * step gets an entry with default figures. The state must not change during the call, since the
 * sections are read one after another and would otherwise disagree.
 */
#include "scheduler/observability/progress.h"

#include <tuple>

#include "core/types/key.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

namespace {

using S = SchedulerTaskState;

// The enum's numeric value is the array index, so the order of SchedulerTaskState and the layout
// of state_counts must change together.
uint32_t count_of(const TaskPrefixState& p, S s) { return p.state_counts[static_cast<size_t>(s)]; }

// Finds or creates the entry of one prefix; the lookup takes the view directly and a string is
// built only on a miss. The map is flat, so an insertion may move its entries: use the returned
// reference before the next call that could insert, and don't keep it.
PrefixStats& stats_entry(ProgressReport& report, std::string_view name) {
  auto it = report.prefix_stats.find(name);
  if (it == report.prefix_stats.end()) it = report.prefix_stats.emplace(std::string(name), PrefixStats{}).first;
  return it->second;
}

}  // namespace

std::vector<PrefixProgress> compute_task_prefix_progress(const std::vector<TaskPrefixState>& prefixes) {
  std::vector<PrefixProgress> rows;
  rows.reserve(4);
  for (const TaskPrefixState& p : prefixes) {
    bool live = false;
    // Only the states numbered below Forgotten count as live. A prefix with 0 tasks in those and
    // 500 forgotten ones gets no row.
    for (size_t s = 0; s < static_cast<size_t>(S::Forgotten); ++s) live = live || p.state_counts[s] != 0;
    if (!live) continue;
    PrefixProgress& row = rows.emplace_back();
    row.name = p.name.str();
    row.state_counts = p.state_counts;
    row.duration_average = p.duration_average;
    row.memory_bytes = p.memory_bytes;
    row.cumulative_duration = p.total_duration;
    row.cumulative_bytes = p.total_nbytes;
    // Without a positive average there is nothing to multiply, and time_remaining keeps its -1.
    // With an average of 0.5 and 10 waiting, 2 queued, 0 without a worker and 4 processing, 16
    // tasks are left and the result is 8.0. The first count is widened so that the sum is made in
    // 64 bits.
    if (p.duration_average > 0) {
      const uint64_t left = uint64_t{count_of(p, S::Waiting)} + count_of(p, S::Queued) + count_of(p, S::NoWorker) +
                            count_of(p, S::Processing);
      row.time_remaining = p.duration_average * static_cast<double>(left);
    }
  }
  return rows;
}

ProgressReport compute_progress(const SchedulerState& st, uint64_t timestamp_ms) {
  ProgressReport report;
  report.timestamp_ms = timestamp_ms;
  report.workers.reserve(st.worker_count());
  for (const auto& ws : st.workers()) report.workers.push_back(worker_progress(*ws));

  // The sum has to come before the loop below: it assigns the whole of totals, and would wipe out
  // prefix counts written earlier. The loop then sets the counts from the scheduler's own table,
  // replacing a summed entry of the same name.
  report.totals = sum_worker_progress(report.workers);
  for (const TaskPrefixState& p : st.tables().prefixes) {
    const uint32_t processing = count_of(p, S::Processing);
    const uint32_t memory = count_of(p, S::Memory);
    if (processing == 0 && memory == 0) continue;
    report.totals.prefixes[p.name.str()] = WorkerPrefixCounts{processing, memory};
  }
  for (const TaskPrefixState& p : st.tables().prefixes) {
    // Prefixes with nothing queued are left out, so a missing name means zero.
    if (const uint32_t queued = count_of(p, S::Queued); queued != 0) report.queued[p.name.str()] = queued;
  }
  report.prefixes = compute_task_prefix_progress(st.tables().prefixes);

  for (const TaskPrefixState& p : st.tables().prefixes) {
    const uint32_t waiting = count_of(p, S::Waiting);
    const uint32_t queued = count_of(p, S::Queued);
    const uint32_t processing = count_of(p, S::Processing);
    const uint32_t memory = count_of(p, S::Memory);
    // Bytes are tested as well as counts, so a prefix still charged with memory keeps its entry
    // when these four counts are zero. Tasks in other states, such as erred ones, don't bring an
    // entry about by themselves.
    if (waiting == 0 && queued == 0 && processing == 0 && memory == 0 && p.memory_bytes == 0) continue;
    PrefixStats& e = stats_entry(report, p.name.view());
    e.waiting = waiting;
    e.queued = queued;
    e.processing = processing;
    e.memory = memory;
    e.memory_bytes = p.memory_bytes;
    e.duration_avg = p.duration_average;
    // Unlike time_remaining, this sum leaves out NoWorker tasks, and the value without a positive
    // average is 0. An average of 2.0 with 3 waiting, 1 queued and 2 processing gives 12.0; one
    // more task without a worker would leave it at 12.0 but raise time_remaining to 14.0.
    if (e.duration_avg > 0) {
      e.time_estimate = e.duration_avg * static_cast<double>(uint64_t{waiting} + queued + processing);
    }
  }
  // Set only by a nonzero edge count, so maps that hold nothing but zeros still let the task walk
  // below run.
  bool any_dependents = false;
  for (const TaskPrefixState& p : st.tables().prefixes) {
    if (p.dependents.empty()) continue;
    PrefixStats& e = stats_entry(report, p.name.view());
    for (const auto& [other, count] : p.dependents) {
      if (count == 0) continue;
      e.dependents[other.str()] = count;
      any_dependents = true;
    }
  }
  // The maintained maps leave out edges within one prefix; a graph made only
  // of such edges still shows its fan-out, counted task by task while small.
  const size_t n_tasks = st.task_count();
  // The walk touches every task and every dependent edge, hence the size limit. In a chain of
  // three tasks of one prefix, the first two each have one dependent, so that prefix ends with a
  // count of 2 under its own name. Edges are counted, not distinct dependents: a task that depends
  // on two others adds 2.
  if (!any_dependents && n_tasks >= 1 && n_tasks <= kDependentsFallbackTaskLimit) {
    st.for_each_task([&](const Key& key, const TaskState& ts) {
      if (ts.dependents.empty()) return;
      PrefixStats& e = stats_entry(report, key_split(key.view()));
      for (const Key& dep : ts.dependents) {
        const std::string_view prefix = key_split(dep.view());
        auto it = e.dependents.find(prefix);
        if (it == e.dependents.end()) it = e.dependents.emplace(std::string(prefix), 0).first;
        ++it->second;
      }
    });
  }

  // Relaxed loads give each counter's value without ordering the two against each other, so they
  // are not a joint snapshot.
  const Counters& counters = *st.tables().cells.counters;
  report.tasks_completed = counters.tasks_completed.load(std::memory_order_relaxed);
  report.tasks_submitted = counters.tasks_submitted.load(std::memory_order_relaxed);
  report.total_threads = st.tables().total_nthreads;
  return report;
}

// ---- JSON ------------------------------------------------------------------

void write_json(JsonWriter& w, const PrefixProgress& v) {
  using T = PrefixProgress;
  // The quoted names are the JSON keys that readers see; renaming a member leaves them alone,
  // while editing a string changes the output.
  write_fields(w, v,
               std::tuple{json_field("name", &T::name), json_field("state_counts", &T::state_counts),
                          json_field("duration_average", &T::duration_average),
                          json_field("memory_bytes", &T::memory_bytes),
                          json_field("cumulative_duration", &T::cumulative_duration),
                          json_field("cumulative_bytes", &T::cumulative_bytes),
                          json_field("time_remaining", &T::time_remaining)});
}

void write_json(JsonWriter& w, const PrefixStats& v) {
  using T = PrefixStats;
  write_fields(w, v,
               std::tuple{json_field("waiting", &T::waiting), json_field("queued", &T::queued),
                          json_field("processing", &T::processing), json_field("memory", &T::memory),
                          json_field("memory_bytes", &T::memory_bytes), json_field("duration_avg", &T::duration_avg),
                          json_field("time_estimate", &T::time_estimate),
                          json_field("dependents", &T::dependents)});
}

void write_json(JsonWriter& w, const ProgressReport& v) {
  using T = ProgressReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms),
                          json_field("tasks_completed", &T::tasks_completed),
                          json_field("tasks_submitted", &T::tasks_submitted),
                          json_field("total_threads", &T::total_threads), json_field("workers", &T::workers),
                          json_field("totals", &T::totals), json_field("queued", &T::queued),
                          json_field("prefixes", &T::prefixes), json_field("prefix_stats", &T::prefix_stats)});
}

}  // namespace lorvik::scheduler::observability
