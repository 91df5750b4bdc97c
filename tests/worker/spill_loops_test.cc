// What the spill, unspill and I/O-check loops do with each outcome and
// request: the statistics booked in the worker state, the disk-bandwidth
// estimate, and requests coalescing into one decision.
#include <gtest/gtest.h>

#include <vector>

#include "spill_fixture.h"
#include "worker/spill/io_checks.h"
#include "worker/spill/outcome_stats.h"
#include "worker/state/state.h"

namespace lorvik::worker {
namespace {

// A successful spill. The serialize, compress and fsync times are small distinct constants, so a
// total shows both how many results were booked and whether two fields were swapped: three spills
// give 3 * 3 = 9 ns of fsync.
SpillResult spilled(std::string key, uint64_t logical, uint64_t compressed, uint64_t write_ns) {
  SpillSuccess s;
  s.uncompressed_bytes = logical;
  s.compressed_bytes = compressed;
  s.serialize_ns = 1;
  s.compress_ns = 2;
  s.write_ns = write_ns;
  s.fsync_ns = 3;
  // Booked under codec index 1, the slot the per-prefix codec counts are read from below.
  s.codecs.add(1, logical, compressed);
  SpillResult r{s, "/tmp/never", Key(key)};
  return r;
}

UnspillResult unspilled(std::string key, uint64_t started, uint64_t finished) {
  UnspillResult r;
  // Setting a value is what makes this a success; an UnspillResult left as constructed is treated
  // as a failed read.
  r.result = DataValue();
  r.key = Key(key);
  r.started_ns = started;
  r.finished_ns = finished;
  r.uncompressed_bytes = 100;
  r.compressed_bytes = 40;
  r.read_ns = 5;
  r.decompress_ns = 6;
  r.deserialize_ns = 7;
  return r;
}

TEST(SpillLoopStats, SpillWritesAreBookedPerPrefixAndMoveTheDiskEstimate) {
  WorkerStateData state(Settings{"w", 1});
  WorkerIoMetrics metrics;
  // 8 MiB in 10 ms, then 4 MiB at 400,000,000 bytes per second.
  record_spill_result(state, metrics, spilled("load-1", 9 << 20, 8 << 20, 10'000'000));
  // The first sample sets the estimate outright: 8,388,608 bytes in 0.01 s. It uses the compressed
  // size, as the 9 MiB of logical bytes would give 943,718,400.
  EXPECT_DOUBLE_EQ(metrics.disk_bandwidth_bps.load(), 838'860'800.0);
  record_spill_result(state, metrics, spilled("load-2", 4 << 20, 8'000'000, 20'000'000));
  // A later sample weighs a quarter: 0.25 * 400,000,000 + 0.75 * 838,860,800 = 729,145,600.
  EXPECT_DOUBLE_EQ(metrics.disk_bandwidth_bps.load(), 729'145'600.0);
  // Small writes and failures leave the estimate; failures book nothing.
  record_spill_result(state, metrics, spilled("sum-1", 10, 4194303, 1));
  SpillResult failed{Error("disk full"), "/tmp/never", Key("sum-2")};
  record_spill_result(state, metrics, failed);
  EXPECT_DOUBLE_EQ(metrics.disk_bandwidth_bps.load(), 729'145'600.0);

  const SpillStats& t = state.spill_stats;
  EXPECT_EQ(t.spill_count, 3u);
  EXPECT_EQ(t.spill_bytes, (9u << 20) + (4u << 20) + 10u);
  EXPECT_EQ(t.spill_compressed_bytes, (8u << 20) + 8'000'000u + 4194303u);
  EXPECT_EQ(t.write_ns, 30'000'001u);
  EXPECT_EQ(t.fsync_ns, 9u);
  // Both "load-1" and "load-2" are booked under the prefix "load".
  const SpillPrefixMetrics& load = state.spill_prefixes.at("load");
  EXPECT_EQ(load.spill_keys, 2u);
  EXPECT_EQ(load.spill_logical_bytes, (9u << 20) + (4u << 20));
  EXPECT_EQ(load.spill_disk_bytes, (8u << 20) + 8'000'000u);
  EXPECT_EQ(load.spill_serialize_ns, 2u);
  EXPECT_EQ(load.spill_compress_ns, 4u);
  EXPECT_EQ(load.codecs.count[1], 2u);
  EXPECT_EQ(load.codecs.wire[1], (8u << 20) + 8'000'000u);
  // One, not two: sum-2 failed and is not counted.
  EXPECT_EQ(state.spill_prefixes.at("sum").spill_keys, 1u);
}

TEST(SpillLoopStats, ReadBacksAreBookedAndTheLatestTimesKept) {
  WorkerStateData state(Settings{"w", 1});
  record_unspill_result(state, unspilled("load-1", 10, 20));
  record_unspill_result(state, unspilled("load-1", 30, 45));
  // Keeps its default result and so stands for a failure. It shares the "load" prefix, so booking
  // it by mistake would raise the counts below.
  UnspillResult failed;
  failed.key = Key("load-2");
  record_unspill_result(state, failed);

  EXPECT_EQ(state.unspill_stats.unspill_count, 2u);
  EXPECT_EQ(state.unspill_stats.unspill_bytes, 200u);
  EXPECT_EQ(state.unspill_stats.unspill_compressed_bytes, 80u);
  EXPECT_EQ(state.unspill_stats.deserialize_ns, 14u);
  const SpillPrefixMetrics& load = state.spill_prefixes.at("load");
  EXPECT_EQ(load.unspill_keys, 2u);
  EXPECT_EQ(load.unspill_logical_bytes, 200u);
  EXPECT_EQ(load.unspill_read_ns, 10u);
  EXPECT_EQ(load.unspill_decompress_ns, 12u);
  ASSERT_EQ(state.unspill_startstops.size(), 1u);
  // The second read of load-1 replaces its times 10 to 20 instead of adding an entry, while the
  // sums above include both reads.
  EXPECT_EQ(state.unspill_startstops.at(Key("load-1")), (Startstop{StartstopAction::Disk, 30, 45}));
}

class IoCheckLoop : public testing::LoopFixture {};

// Requests queued while a decision is busy lead to one more decision; an
// empty decision dispatches nothing.
TEST_F(IoCheckLoop, BurstsOfRequestsCollapseIntoOneDecision) {
  auto channel = runtime::unbounded_channel<std::monostate>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  int decisions = 0;
  std::vector<size_t> dispatched;
  auto decide = [&]() -> Task<Instructions> {
    ++decisions;
    if (decisions == 1) {
      // Ten more requests arrive while the first decision runs.
      for (int i = 0; i < 10; ++i) (void)tx.send(std::monostate{});
      Instructions out;
      // A single instruction, so the batch is not empty and reaches execute with size 1.
      out.push_back(WorkerInstruction::DeleteSpillFile{"/tmp/never"});
      co_return out;
    }
    // The second decision is empty, so execute must not run for it and dispatched keeps its one
    // entry.
    co_return Instructions{};
  };
  auto execute = [&](Instructions out) -> Task<void> {
    dispatched.push_back(out.size());
    co_return;
  };
  // Queued before the loop starts, these five must share the first decision. With the ten sent
  // from inside it, 15 requests lead to two decisions.
  for (int i = 0; i < 5; ++i) (void)tx.send(std::monostate{});
  bool ended = false;
  // A coroutine lambda reaches its captures through the closure object, so body is a named local
  // that outlives the running coroutine; a temporary closure would be gone after the first
  // suspension.
  auto body = [&]() -> Task<void> {
    auto runs = run_io_checks(rx, decide, execute);
    co_await std::move(runs);
    ended = true;
  };
  runtime::spawn_detached(loop.executor(), body(), "io checks");
  ASSERT_TRUE(run_until([&] { return decisions == 2; }));
  // Closing the channel ends the loop without a further decision.
  tx = runtime::UnboundedSender<std::monostate>(nullptr);
  ASSERT_TRUE(run_until([&] { return ended; }));
  EXPECT_EQ(decisions, 2);
  EXPECT_EQ(dispatched, std::vector<size_t>{1});
}

}  // namespace
}  // namespace lorvik::worker
