#include "scheduler/service/cluster_gauges.h"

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
  if (!force && done_ && now_mono_ns - last_ns_ < kClusterRefreshNs) return false;
  update_cluster_gauges(st, g);
  last_ns_ = now_mono_ns;
  done_ = true;
  return true;
}

}  // namespace lorvik::scheduler
