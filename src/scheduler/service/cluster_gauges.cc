#include "scheduler/service/cluster_gauges.h"

#include "scheduler/service/metrics.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

void update_cluster_gauges(const SchedulerState& st, ClusterGauges& g) {
  const ClusterSums& s = st.tables().cluster_sums;
  const PendingTransferMap& pending = st.tables().pending_transfers;
  constexpr auto relaxed = std::memory_order_relaxed;
  g.workers.store(s.workers, relaxed);
  g.paused_workers.store(s.paused_workers, relaxed);
  g.spill_count.store(s.spill_count, relaxed);
  g.spill_bytes.store(s.spill_bytes, relaxed);
  g.unspill_count.store(s.unspill_count, relaxed);
  g.unspill_bytes.store(s.unspill_bytes, relaxed);
  g.disk_write_ns.store(s.disk_write_ns, relaxed);
  g.fsync_ns.store(s.fsync_ns, relaxed);
  g.disk_read_ns.store(s.disk_read_ns, relaxed);
  g.exec_ns.store(s.exec_ns, relaxed);
  g.threads.store(s.threads, relaxed);
  g.bytes_sent.store(s.bytes_sent, relaxed);
  g.bytes_received.store(s.bytes_received, relaxed);
  g.send_count.store(s.send_count, relaxed);
  g.send_ns.store(s.send_ns, relaxed);
  g.recv_count.store(s.recv_count, relaxed);
  g.pending_transfers.store(pending.size(), relaxed);
  g.pending_transfer_bytes.store(pending.byte_total(), relaxed);
  g.memory_used.store(s.memory_used, relaxed);
  g.memory_limit.store(s.memory_limit, relaxed);
}

bool ClusterRefresh::maybe_update(const SchedulerState& st, ClusterGauges& g, uint64_t now_mono_ns, bool force) {
  // A reading behind the last refresh's (a heartbeat's stamp older than a
  // forced refresh's clock read) is not yet due either.
  if (!force && done_ && now_mono_ns < last_ns_ + kClusterRefreshNs) return false;
  update_cluster_gauges(st, g);
  last_ns_ = now_mono_ns;
  done_ = true;
  return true;
}

void recompute_task_count_gauges(const SchedulerState& st, TaskCountGauges& g) {
  uint64_t waiting = 0, processing = 0, memory = 0, erred = 0;
  for (const TaskPrefixState& prefix : st.tables().prefixes) {
    waiting += prefix.state_counts[static_cast<size_t>(SchedulerTaskState::Waiting)];
    processing += prefix.state_counts[static_cast<size_t>(SchedulerTaskState::Processing)];
    memory += prefix.state_counts[static_cast<size_t>(SchedulerTaskState::Memory)];
    erred += prefix.state_counts[static_cast<size_t>(SchedulerTaskState::Erred)];
  }
  g.waiting.store(waiting, std::memory_order_relaxed);
  g.processing.store(processing, std::memory_order_relaxed);
  g.memory.store(memory, std::memory_order_relaxed);
  g.erred.store(erred, std::memory_order_relaxed);
}

bool refresh_cluster_and_task_gauges(ClusterRefresh& refresh, const SchedulerState& st, ClusterGauges& cluster,
                                     TaskCountGauges& tasks, uint64_t now_mono_ns, bool force) {
  // The task counts go with the cluster's sums: a stall report or summary
  // between two finished-task batches (a task that never ends) shows what
  // runs now, not what ran at the last completion.
  if (!refresh.maybe_update(st, cluster, now_mono_ns, force)) return false;
  recompute_task_count_gauges(st, tasks);
  return true;
}

}  // namespace lorvik::scheduler
