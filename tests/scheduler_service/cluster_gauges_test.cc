// The cluster gauges the state keeps as sums: after every step of a run of
// registrations, heartbeats (counters falling as well as rising, sums that
// wrap), transfers (negative sizes, products that saturate), removals, a
// re-registration and a metrics reset, the published gauges equal a walk
// over every worker and pending transfer.
#include "scheduler/service/cluster_gauges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/metrics/registry.h"
#include "scheduler/service/metrics.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The gauges as a walk over the state computes them: wrapping worker sums,
// pending bytes as saturating products summed saturating.
std::map<std::string, uint64_t> walked(const SchedulerState& st) {
  std::map<std::string, uint64_t> w;
  for (const char* name :
       {"cluster_workers", "cluster_paused_workers", "cluster_spill_count", "cluster_spill_bytes",
        "cluster_unspill_count", "cluster_unspill_bytes", "cluster_disk_write_ns", "cluster_fsync_ns",
        "cluster_disk_read_ns", "cluster_exec_ns", "cluster_threads", "cluster_bytes_sent", "cluster_bytes_received",
        "cluster_send_count", "cluster_send_ns", "cluster_recv_count", "cluster_memory_used", "cluster_memory_limit"}) {
    w[name] = 0;
  }
  for (const auto& ws : st.workers()) {
    const WorkerMetrics& m = ws->metrics;
    w["cluster_workers"] += 1;
    w["cluster_paused_workers"] += m.paused ? 1 : 0;
    w["cluster_spill_count"] += m.spill_count;
    w["cluster_spill_bytes"] += m.cumulative_spill_bytes;
    w["cluster_unspill_count"] += m.unspill_count;
    w["cluster_unspill_bytes"] += m.unspill_bytes;
    w["cluster_disk_write_ns"] += m.spill_write_ns;
    w["cluster_fsync_ns"] += m.spill_fsync_ns;
    w["cluster_disk_read_ns"] += m.unspill_read_ns;
    w["cluster_exec_ns"] += m.exec_call_ns;
    w["cluster_threads"] += ws->nthreads;
    w["cluster_bytes_sent"] += m.bytes_sent;
    w["cluster_bytes_received"] += m.bytes_received;
    w["cluster_send_count"] += m.send_count;
    w["cluster_send_ns"] += m.send_ns;
    w["cluster_recv_count"] += m.recv_count;
    w["cluster_memory_used"] += m.memory_bytes;
    w["cluster_memory_limit"] += ws->memory_limit.value_or(0);
  }
  uint64_t bytes = 0;
  for (const auto& [pair, rec] : st.tables().pending_transfers) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(rec.nbytes > 0 ? static_cast<uint64_t>(rec.nbytes) : 0,
                               rec.count > 0 ? rec.count : 1, &product)) {
      product = kMax;
    }
    if (__builtin_add_overflow(bytes, product, &bytes)) bytes = kMax;
  }
  w["cluster_pending_transfers"] = st.tables().pending_transfers.size();
  w["cluster_pending_transfer_bytes"] = bytes;
  return w;
}

struct Gauges {
  metrics::Registry registry{"scheduler"};
  std::shared_ptr<ClusterGauges> cells = registry.block<ClusterGauges>();

  std::map<std::string, uint64_t> read() const {
    std::map<std::string, uint64_t> out;
    for (const auto& f : ClusterGauges::metric_fields()) {
      out[std::string(f.name)] = ((*cells).*(f.cell)).load(std::memory_order_relaxed);
    }
    return out;
  }
};

WorkerMetrics report(uint64_t base, bool paused = false) {
  WorkerMetrics m;
  m.paused = paused;
  m.spill_count = base + 1;
  m.cumulative_spill_bytes = base * 100;
  m.unspill_count = base + 2;
  m.unspill_bytes = base * 50;
  m.spill_write_ns = base * 7;
  m.spill_fsync_ns = base * 3;
  m.unspill_read_ns = base * 5;
  m.exec_call_ns = base * 1000;
  m.bytes_sent = base * 11;
  m.bytes_received = base * 13;
  m.send_count = base + 3;
  m.send_ns = base * 17;
  m.recv_count = base + 4;
  m.memory_bytes = base << 20;
  return m;
}

TEST(ClusterGauges, KeptSumsEqualAWalkThroughJoinsReportsTransfersLeavesAndAReset) {
  auto clock = std::make_shared<ManualClock>();
  SchedulerState st(Settings{}, clock);
  Gauges gauges;
  const Address a("tcp://a:1"), b("tcp://b:1"), c("tcp://c:1");
  auto join = [&](const Address& addr, uint64_t threads, std::optional<uint64_t> limit) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = addr;
    reg.nthreads = threads;
    reg.memory_limit = limit;
    (void)must(drive(st).register_worker(reg));
  };
  auto& pending = access(st).tables().pending_transfers;
  struct Step {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}},
      {"a joins with a limit", [&] { join(a, 4, uint64_t{8} << 30); }},
      {"b joins without one", [&] { join(b, 2, std::nullopt); }},
      {"a reports, paused", [&] { drive(st).handle_heartbeat(a, report(10, true)); }},
      {"b reports", [&] { drive(st).handle_heartbeat(b, report(20)); }},
      {"a reports smaller counters (a restarted process)", [&] { drive(st).handle_heartbeat(a, report(3)); }},
      {"b's counters wrap the sums",
       [&] {
         WorkerMetrics m = report(1);
         m.bytes_sent = kMax - 5;
         m.exec_call_ns = kMax;
         drive(st).handle_heartbeat(b, m);
       }},
      {"c joins", [&] { join(c, 8, uint64_t{1} << 30); }},
      {"transfers wait, a negative size among them",
       [&] {
         pending.insert_or_assign({Key("x-1"), b}, PendingTransfer{Key("t-1"), a, 1000, 1});
         pending.insert_or_assign({Key("x-2"), c}, PendingTransfer{Key("t-2"), a, -5, 2});
         pending.insert_or_count({Key("x-1"), b}, PendingTransfer{Key("t-1"), a, 1000, 1});
       }},
      {"a product that saturates",
       [&] {
         pending.insert_or_assign({Key("x-3"), a}, PendingTransfer{Key("t-3"), b, INT64_MAX, 3});
       }},
      {"one send of x-1 is done", [&] { pending.set_count(pending.find({Key("x-1"), b}), 1); }},
      {"the saturating record goes", [&] { pending.erase({Key("x-3"), a}); }},
      {"b leaves", [&] { drive(st).remove_worker(b); }},
      {"a registers again", [&] { join(a, 6, std::nullopt); }},
      {"c reports", [&] { drive(st).handle_heartbeat(c, report(7)); }},
      {"the gauges are reset", [&] { gauges.registry.reset(); }},
      {"a reports after the reset", [&] { drive(st).handle_heartbeat(a, report(40)); }},
  };
  for (const Step& step : steps) {
    step.apply();
    update_cluster_gauges(st, *gauges.cells);
    EXPECT_EQ(gauges.read(), walked(st)) << "after: " << step.what;
    EXPECT_TRUE(cluster_sums_kept(st)) << "after: " << step.what;
  }
}

TEST(ClusterGauges, AResetZeroesThePublishedGaugesUntilTheNextRefresh) {
  auto clock = std::make_shared<ManualClock>();
  SchedulerState st(Settings{}, clock);
  Gauges gauges;
  SchedulerMessage::RegisterWorker reg;
  reg.address = Address("tcp://a:1");
  reg.nthreads = 3;
  (void)must(drive(st).register_worker(reg));
  drive(st).handle_heartbeat(reg.address, report(5));
  ClusterRefresh refresh;
  ASSERT_TRUE(refresh.maybe_update(st, *gauges.cells, 1));
  EXPECT_EQ(gauges.cells->threads.load(), 3u);
  gauges.registry.reset();
  EXPECT_EQ(gauges.cells->threads.load(), 0u);
  EXPECT_EQ(gauges.cells->exec_ns.load(), 0u);
  // Within the refresh period nothing is published; after it, the sums are.
  EXPECT_FALSE(refresh.maybe_update(st, *gauges.cells, 1 + kClusterRefreshNs - 1));
  EXPECT_EQ(gauges.cells->threads.load(), 0u);
  EXPECT_TRUE(refresh.maybe_update(st, *gauges.cells, 1 + kClusterRefreshNs));
  EXPECT_EQ(gauges.read(), walked(st));
}

// After a heartbeat the scheduler refreshes by the time the state stamped
// the heartbeat with, reading no clock of its own: the first refresh runs,
// the next is due a period later, a stamp older than the last refresh (a
// forced one read the clock after it) is not due, and each refresh brings
// the task counts with it.
TEST(ClusterGauges, ARefreshAfterAHeartbeatGoesByTheHeartbeatsStamp) {
  auto clock = std::make_shared<ManualClock>();
  SchedulerState st(Settings{}, clock);
  Gauges gauges;
  TaskCountGauges tasks;
  SchedulerMessage::RegisterWorker reg;
  reg.address = Address("tcp://a:1");
  reg.nthreads = 2;
  (void)must(drive(st).register_worker(reg));
  const uint32_t prefix = access(st).get_or_create_prefix("inc-0123");
  auto& counts = access(st).tables().prefixes[prefix].state_counts;
  ClusterRefresh refresh;
  struct Step {
    const char* what;
    uint64_t advance_ns;  // before the step's heartbeat
    bool forced_now;      // a forced refresh on the clock's reading instead
    bool runs;
  };
  const Step steps[] = {
      {"the first heartbeat", 0, false, true},
      {"a heartbeat within the period", kClusterRefreshNs / 2, false, false},
      {"a heartbeat a period after the first", kClusterRefreshNs / 2, false, true},
      {"a forced refresh later on", kClusterRefreshNs / 4, true, true},
  };
  uint32_t processing = 0;
  for (const Step& step : steps) {
    clock->advance(step.advance_ns);
    counts[static_cast<size_t>(SchedulerTaskState::Processing)] = ++processing;
    uint64_t at = clock->mono;
    if (!step.forced_now) {
      drive(st).handle_heartbeat(reg.address, report(processing));
      EXPECT_EQ(st.tables().last_heartbeat_ns, clock->mono) << step.what;
      at = st.tables().last_heartbeat_ns;
    }
    EXPECT_EQ(refresh_cluster_and_task_gauges(refresh, st, *gauges.cells, tasks, at, step.forced_now), step.runs)
        << step.what;
    if (step.runs) {
      EXPECT_EQ(tasks.processing.load(), processing) << step.what;
      EXPECT_EQ(gauges.read(), walked(st)) << step.what;
    }
  }
  // The last heartbeat's stamp is older than the forced refresh: not due,
  // rather than due at once through a wrapped difference.
  EXPECT_FALSE(refresh_cluster_and_task_gauges(refresh, st, *gauges.cells, tasks, st.tables().last_heartbeat_ns, false));
  EXPECT_TRUE(refresh_cluster_and_task_gauges(refresh, st, *gauges.cells, tasks,
                                              clock->mono + kClusterRefreshNs, false));
}

}  // namespace
}  // namespace lorvik::scheduler
