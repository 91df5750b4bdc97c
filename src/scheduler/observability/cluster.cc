/*
 * Builds the cluster summary in two steps: compute_cluster reads the scheduler state into a plain
 * record of numbers, and cluster_json adds the version and turns the record into text. The second
 * step needs no scheduler state. The task states are counted by one walk over the tasks, while the
 * other figures come from table sizes, kept sums and counters.
 */
#include "scheduler/observability/cluster.h"

#include <algorithm>
#include <tuple>

#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

ClusterReport compute_cluster(const SchedulerState& st, uint64_t timestamp_ms) {
  using S = SchedulerTaskState;
  const Tables& t = st.tables();
  ClusterReport r;
  r.timestamp_ms = timestamp_ms;
  r.tasks_total = st.task_count();
  st.for_each_task([&](const Key&, const TaskState& ts) {
    switch (ts.state) {
      case S::Released:
        ++r.tasks_released;
        break;
      case S::Waiting:
        ++r.tasks_waiting;
        break;
      case S::Processing:
        ++r.tasks_processing;
        break;
      case S::Memory:
        ++r.tasks_memory;
        break;
      case S::Erred:
        ++r.tasks_erred;
        break;
      // A task in any other state shows in tasks_total only, so the five figures above need not
      // add up to it.
      default:
        break;
    }
  });
  // This is the length of the queue, not a state counted by the walk, so it is no sixth part of
  // that breakdown.
  r.tasks_queued = t.queued.len();
  r.workers_total = st.worker_count();
  r.workers_idle = st.idle().size();
  r.clients_total = t.clients.size();
  r.total_threads = t.total_nthreads;
  r.total_occupancy = t.total_occupancy;
  r.pending_transfers = t.pending_transfers.size();
  // The sum the table keeps as it changes (the gauges' figure): no walk, a
  // negative size counts 0, and a sum past 64 bits stays at the largest
  // value rather than wrapping round to a small one.
  r.pending_transfer_bytes = t.pending_transfers.byte_total();
  // Relaxed loads read each counter whole but set no order between them, so the counters need not
  // describe one common instant while another thread is adding.
  const Counters& c = *t.cells.counters;
  r.transfer_failures = c.transfer_failures_total.load(std::memory_order_relaxed);
  r.event_log_total = t.event_log_total;
  r.tasks_submitted = c.tasks_submitted.load(std::memory_order_relaxed);
  r.tasks_completed = c.tasks_completed.load(std::memory_order_relaxed);
  // The enum value is the index into state_counts, so the two must keep the same order. This sum
  // comes from the prefixes' own counts, apart from tasks_erred, which the walk takes from the
  // tasks.
  for (const TaskPrefixState& p : t.prefixes) r.tasks_failed += p.state_counts[static_cast<size_t>(S::Erred)];
  return r;
}

// The report is taken by value, so the version is set on a private copy. Without a "lorvik" entry
// the field stays as it came, which is empty after compute_cluster.
std::string cluster_json(ClusterReport report, const std::map<std::string, std::string>& versions) {
  if (auto it = versions.find("lorvik"); it != versions.end()) report.lorvik_version = it->second;
  return to_json(report);
}

void write_json(JsonWriter& w, const ClusterReport& v) {
  using T = ClusterReport;
  // Each entry ties a JSON name to a member, so a new member of the report is not written until it
  // is listed here.
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms),
                          json_field("lorvik_version", &T::lorvik_version),
                          json_field("tasks_total", &T::tasks_total), json_field("tasks_released", &T::tasks_released),
                          json_field("tasks_waiting", &T::tasks_waiting),
                          json_field("tasks_processing", &T::tasks_processing),
                          json_field("tasks_memory", &T::tasks_memory), json_field("tasks_erred", &T::tasks_erred),
                          json_field("tasks_queued", &T::tasks_queued), json_field("workers_total", &T::workers_total),
                          json_field("workers_idle", &T::workers_idle), json_field("clients_total", &T::clients_total),
                          json_field("total_threads", &T::total_threads),
                          json_field("total_occupancy", &T::total_occupancy),
                          json_field("pending_transfers", &T::pending_transfers),
                          json_field("pending_transfer_bytes", &T::pending_transfer_bytes),
                          json_field("transfer_failures", &T::transfer_failures),
                          json_field("event_log_total", &T::event_log_total),
                          json_field("tasks_submitted", &T::tasks_submitted),
                          json_field("tasks_completed", &T::tasks_completed),
                          json_field("tasks_failed", &T::tasks_failed)});
}

void write_json(JsonWriter& w, const AdaptiveTargetReport& v) {
  w.begin_object();
  w.field("workers", v.workers);
  w.end_object();
}

}  // namespace lorvik::scheduler::observability
