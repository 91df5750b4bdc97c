#include "scheduler/service/cluster_gauges.h"

#include <limits>

#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
uint64_t non_negative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }
}  // namespace

void update_cluster_gauges(const SchedulerState& st, ClusterGauges& g) {
  uint64_t workers = 0, paused = 0, spill_count = 0, spill_bytes = 0, unspill_count = 0, unspill_bytes = 0;
  uint64_t write_ns = 0, fsync_ns = 0, read_ns = 0, exec_ns = 0, threads = 0, sent = 0, received = 0;
  uint64_t sends = 0, send_ns = 0, recvs = 0, used = 0, limit = 0;
  for (const auto& ws : st.workers()) {
    const WorkerMetrics& m = ws->metrics;
    ++workers;
    paused += m.paused ? 1 : 0;
    spill_count += m.spill_count;
    spill_bytes += m.cumulative_spill_bytes;
    unspill_count += m.unspill_count;
    unspill_bytes += m.unspill_bytes;
    write_ns += m.spill_write_ns;
    fsync_ns += m.spill_fsync_ns;
    read_ns += m.unspill_read_ns;
    exec_ns += m.exec_call_ns;
    threads += ws->nthreads;
    sent += m.bytes_sent;
    received += m.bytes_received;
    sends += m.send_count;
    send_ns += m.send_ns;
    recvs += m.recv_count;
    used += m.memory_bytes;
    limit += ws->memory_limit.value_or(0);
  }
  uint64_t pending_bytes = 0;
  for (const auto& [pair, transfer] : st.tables().pending_transfers) {
    uint64_t product = 0;
    const uint64_t count = transfer.count > 0 ? transfer.count : 1;
    if (__builtin_mul_overflow(non_negative(transfer.nbytes), count, &product)) {
      product = std::numeric_limits<uint64_t>::max();
    }
    if (__builtin_add_overflow(pending_bytes, product, &pending_bytes)) {
      pending_bytes = std::numeric_limits<uint64_t>::max();
    }
  }
  constexpr auto relaxed = std::memory_order_relaxed;
  g.workers.store(workers, relaxed);
  g.paused_workers.store(paused, relaxed);
  g.spill_count.store(spill_count, relaxed);
  g.spill_bytes.store(spill_bytes, relaxed);
  g.unspill_count.store(unspill_count, relaxed);
  g.unspill_bytes.store(unspill_bytes, relaxed);
  g.disk_write_ns.store(write_ns, relaxed);
  g.fsync_ns.store(fsync_ns, relaxed);
  g.disk_read_ns.store(read_ns, relaxed);
  g.exec_ns.store(exec_ns, relaxed);
  g.threads.store(threads, relaxed);
  g.bytes_sent.store(sent, relaxed);
  g.bytes_received.store(received, relaxed);
  g.send_count.store(sends, relaxed);
  g.send_ns.store(send_ns, relaxed);
  g.recv_count.store(recvs, relaxed);
  g.pending_transfers.store(st.tables().pending_transfers.size(), relaxed);
  g.pending_transfer_bytes.store(pending_bytes, relaxed);
  g.memory_used.store(used, relaxed);
  g.memory_limit.store(limit, relaxed);
}

bool ClusterRefresh::maybe_update(const SchedulerState& st, ClusterGauges& g, uint64_t now_mono_ns, bool force) {
  if (!force && done_ && now_mono_ns - last_ns_ < kClusterRefreshNs) return false;
  update_cluster_gauges(st, g);
  last_ns_ = now_mono_ns;
  done_ = true;
  return true;
}

}  // namespace lorvik::scheduler
