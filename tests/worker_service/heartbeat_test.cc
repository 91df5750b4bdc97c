// The heartbeat of a running worker: its figures against the process's own
// (RSS from /proc), the state's counts after work, and memory pressure:
// the worker pauses, starts the collection and trim jobs once per interval,
// resumes when memory falls, and every result still arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "core/tracing/clock.h"
#include "worker/memory/memory_readings.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

constexpr uint64_t kGB = 1'000'000'000;

using Heartbeats = WorkerFixture;

// A value only a host could serialize: its spill fails and it stays put.
class HostOnlyValue final : public DataValueImpl {
 public:
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<HostOnlyValue>(); }
  bool holds_python_object() const override { return true; }
};

TEST_F(Heartbeats, TwoAtOnceThenOnePerSecondWithTheProcessAndStateFigures) {
  start_worker();
  const uint64_t before = now_ns();
  SchedulerMessage::Heartbeat first = next_heartbeat();
  SchedulerMessage::Heartbeat second = next_heartbeat();
  EXPECT_EQ(first.worker, worker_->address());
  // The resident size the heartbeat sampled is the one /proc reports (the
  // test allocates little in between).
  const double rss = static_cast<double>(read_rss_bytes());
  EXPECT_NEAR(static_cast<double>(second.metrics->memory_bytes), rss, 16e6);
  EXPECT_GT(second.metrics->memory_bytes, 0u);
  EXPECT_LE(first.metrics->timestamp_ns, second.metrics->timestamp_ns);
  EXPECT_LE(second.metrics->timestamp_ns, now_ns());
  EXPECT_GE(second.metrics->timestamp_ns + 60 * kGB, before);
  EXPECT_GE(second.metrics->cpu_percent, 0.0);
  EXPECT_FALSE(second.metrics->paused);
  EXPECT_EQ(second.metrics->data_count, 0u);
  EXPECT_EQ(second.metrics->gil_wait_pct, 0.0);  // no interpreter here

  send(compute_task("a", "size:5000"));
  send(compute_task("b", "size:3000"));
  await_finished({"a", "b"});
  // The next heartbeat taken after both were stored counts them.
  SchedulerMessage::Heartbeat later = next_heartbeat();
  while (later.metrics->data_count < 2) later = next_heartbeat();
  EXPECT_EQ(later.metrics->data_count, 2u);
  EXPECT_EQ(later.metrics->managed_memory_bytes, 8000u);
  EXPECT_EQ(later.metrics->executing_count + later.metrics->ready_count + later.metrics->waiting_count, 0u);
  EXPECT_FALSE(later.metrics->active_io);
  EXPECT_EQ(later.metrics->transient_memory_bytes, later.metrics->inbound_in_flight_bytes);
}

// The receive figures come from the counters the peer receive path keeps.
TEST(HeartbeatFields, ReceiveCountersAreReportedUnderTheirOwnNames) {
  Settings settings;
  settings.address = SharedString("tcp://10.0.0.1:4000");
  WorkerStateData state(settings);
  state.receive_stats = ReceiveStats{.recv_count = 3, .recv_bytes = 4000, .recv_ns = 11, .deserialize_ns = 13,
                                     .recv_keys = 7, .queue_ns = 17, .decompress_ns = 19};
  WorkerMetrics m;
  read_state_metrics(state, m);
  EXPECT_EQ((std::vector<uint64_t>{m.recv_count, m.bytes_received, m.recv_wire_ns, m.deserialize_ns, m.recv_keys,
                                   m.recv_queue_ns, m.decompress_ns}),
            (std::vector<uint64_t>{3, 4000, 11, 13, 7, 17, 19}));
}

TEST_F(Heartbeats, MemoryPressurePausesStartsTheJobsOnceAndResumesWhenMemoryFalls) {
  ScratchDir base;
  WorkerSetup setup;
  setup.memory_limit = kGB;
  setup.spill_base = base.path();
  // "big" claims 900 MB of the 1 GB limit and cannot be spilled.
  setup.callbacks.execute = [](const SharedBytes& spec, const DependencyValues& deps, uint64_t a, uint64_t b,
                               const Key& key) -> ExecuteOutcome {
    if (key != Key("big")) return counting_execute(spec, deps, a, b, key);
    ExecuteSuccess s;
    s.value = DataValue(std::make_unique<HostOnlyValue>());
    s.nbytes = 900'000'000;
    return s;
  };
  setup.memory_settings.policy.gc_on_pressure = true;
  setup.memory_settings.policy.trim_on_spill = true;
  auto collections = std::make_shared<std::atomic<int>>(0);
  auto trims = std::make_shared<std::atomic<int>>(0);
  setup.memory_jobs.collect = [collections](uint64_t managed) {
    EXPECT_EQ(managed, 900'000'000u);
    ++*collections;
  };
  setup.memory_jobs.trim = [trims](TrimReason reason, uint64_t) {
    EXPECT_EQ(reason, TrimReason::kPressure);
    ++*trims;
  };
  start_worker(std::move(setup));

  send(compute_task("big"));
  await_finished({"big"});
  SchedulerMessage::Heartbeat hb = next_heartbeat();
  while (!hb.metrics->paused) hb = next_heartbeat();
  EXPECT_TRUE(log_.has_prefix("memory:Worker paused (90.0%): managed=900.0MB")) << log_.dump();
  // A task sent while paused runs one at a time, and not while the failing
  // spill of "big" is retried.
  send(compute_task("during"));

  // Memory falls: a heartbeat resumes the worker.
  send(WorkerMessage::FreeKeys{{Key("big")}});
  hb = next_heartbeat();
  while (hb.metrics->paused) hb = next_heartbeat();
  // It may have run while paused; its report was then set aside with the
  // heartbeats' neighbours.
  bool during_done = false;
  for (const auto& m : others) {
    if (const auto* tf = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
      for (const auto& t : tf->tasks) during_done = during_done || t.key == Key("during");
    }
  }
  if (!during_done) await_finished({"during"});
  send(compute_task("after", "", {"during"}));
  await_finished({"after"});
  EXPECT_EQ(held_number("after"), std::optional<uint64_t>(2));
  {
    auto guard = run(lock_state(*worker_->state()));
    EXPECT_EQ(worker_->state()->data.pause_count, 1u);
  }
  // Pressure lasted a few seconds, well inside the 10 s interval: one of each.
  EXPECT_EQ(collections->load(), 1);
  EXPECT_EQ(trims->load(), 1);
}

}  // namespace
}  // namespace lorvik::worker::testing
