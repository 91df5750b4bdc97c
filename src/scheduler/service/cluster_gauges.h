// The cluster's figures for readers on other threads (the console summary,
// stall report and metrics span): sums over the workers' last heartbeats,
// the pending transfers, and registration. The state keeps the sums as
// records change; they are published on the scheduler thread at most every
// kClusterRefreshNs, with the task counts (a walk over the task prefixes),
// and on demand before a report.
#pragma once

#include <array>
#include <cstdint>

#include "core/metrics/registry.h"

namespace lorvik::scheduler {

class SchedulerState;
struct TaskCountGauges;

inline constexpr uint64_t kClusterRefreshNs = 100'000'000;

struct ClusterGauges {
  metrics::Cell workers{0};
  metrics::Cell paused_workers{0};
  metrics::Cell spill_count{0};
  metrics::Cell spill_bytes{0};
  metrics::Cell unspill_count{0};
  metrics::Cell unspill_bytes{0};
  metrics::Cell disk_write_ns{0};
  metrics::Cell fsync_ns{0};
  metrics::Cell disk_read_ns{0};
  metrics::Cell exec_ns{0};
  metrics::Cell threads{0};
  metrics::Cell bytes_sent{0};
  metrics::Cell bytes_received{0};
  metrics::Cell send_count{0};
  metrics::Cell send_ns{0};
  metrics::Cell recv_count{0};
  metrics::Cell pending_transfers{0};
  metrics::Cell pending_transfer_bytes{0};
  metrics::Cell memory_used{0};
  metrics::Cell memory_limit{0};

  static constexpr auto metric_fields() {
    using G = ClusterGauges;
    return std::array{
        metrics::reset_gauge("cluster_workers", &G::workers),
        metrics::reset_gauge("cluster_paused_workers", &G::paused_workers),
        metrics::reset_gauge("cluster_spill_count", &G::spill_count),
        metrics::reset_gauge("cluster_spill_bytes", &G::spill_bytes),
        metrics::reset_gauge("cluster_unspill_count", &G::unspill_count),
        metrics::reset_gauge("cluster_unspill_bytes", &G::unspill_bytes),
        metrics::reset_gauge("cluster_disk_write_ns", &G::disk_write_ns),
        metrics::reset_gauge("cluster_fsync_ns", &G::fsync_ns),
        metrics::reset_gauge("cluster_disk_read_ns", &G::disk_read_ns),
        metrics::reset_gauge("cluster_exec_ns", &G::exec_ns),
        metrics::reset_gauge("cluster_threads", &G::threads),
        metrics::reset_gauge("cluster_bytes_sent", &G::bytes_sent),
        metrics::reset_gauge("cluster_bytes_received", &G::bytes_received),
        metrics::reset_gauge("cluster_send_count", &G::send_count),
        metrics::reset_gauge("cluster_send_ns", &G::send_ns),
        metrics::reset_gauge("cluster_recv_count", &G::recv_count),
        metrics::reset_gauge("cluster_pending_transfers", &G::pending_transfers),
        metrics::reset_gauge("cluster_pending_transfer_bytes", &G::pending_transfer_bytes),
        metrics::reset_gauge("cluster_memory_used", &G::memory_used),
        metrics::reset_gauge("cluster_memory_limit", &G::memory_limit),
    };
  }
};

// Stores every gauge from the sums the state keeps. Sums wrap like the
// workers' own counters; the pending bytes saturate.
void update_cluster_gauges(const SchedulerState& st, ClusterGauges& g);

// update_cluster_gauges at most once per kClusterRefreshNs of `now_mono_ns`,
// or always when `force`. Scheduler thread only.
class ClusterRefresh {
 public:
  bool maybe_update(const SchedulerState& st, ClusterGauges& g, uint64_t now_mono_ns, bool force = false);

 private:
  uint64_t last_ns_ = 0;
  bool done_ = false;
};

// The task-count gauges from the per-prefix state counts.
void recompute_task_count_gauges(const SchedulerState& st, TaskCountGauges& g);

// The refresh the scheduler runs after each heartbeat, and forced on joins
// and leaves: the cluster gauges and, with them, the task counts, at most
// every kClusterRefreshNs of `now_mono_ns` unless `force`. Whether it ran.
bool refresh_cluster_and_task_gauges(ClusterRefresh& refresh, const SchedulerState& st, ClusterGauges& cluster,
                                     TaskCountGauges& tasks, uint64_t now_mono_ns, bool force);

}  // namespace lorvik::scheduler
