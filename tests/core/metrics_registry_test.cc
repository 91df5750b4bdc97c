// The metrics registry: blocks made once per registry and read by name,
// registries that share nothing, what a reset zeroes, and the process totals
// that keep what a registry counted after it goes.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/metrics/registry.h"

namespace lorvik::metrics {
namespace {

struct Loop {
  Timer busy;
  Cell chunks{0};
  Cell last_ns{0};
  Cell level{0};
  static constexpr auto metric_fields() {
    return std::array{timer("busy", &Loop::busy), counter("chunks", &Loop::chunks), gauge("last_ns", &Loop::last_ns),
                      reset_gauge("level", &Loop::level)};
  }
};

// A block naming a metric Loop names too.
struct Clashing {
  Cell chunks{0};
  static constexpr auto metric_fields() { return std::array{counter("chunks", &Clashing::chunks)}; }
};

uint64_t value_of(const std::vector<Reading>& readings, std::string_view name) {
  auto it = std::find_if(readings.begin(), readings.end(), [&](const Reading& r) { return r.name == name; });
  return it == readings.end() ? 0 : it->value;
}

TEST(MetricsRegistry, OneBlockPerRegistryReadByName) {
  Registry a("test-blocks"), b("test-blocks");
  auto mine = a.block<Loop>();
  EXPECT_EQ(a.block<Loop>(), mine);  // the same block on every ask
  mine->busy.add(250);
  mine->busy.add(50);
  mine->chunks.fetch_add(3);
  mine->last_ns.store(42);
  ASSERT_NE(a.timer("busy"), nullptr);
  EXPECT_EQ(a.timer("busy")->total_ns.load(), 300u);
  EXPECT_EQ(a.timer("busy")->count.load(), 2u);
  EXPECT_EQ(a.cell("chunks")->load(), 3u);
  EXPECT_EQ(a.cell("busy"), nullptr);  // a timer is not a cell
  EXPECT_EQ(a.timer("chunks"), nullptr);
  EXPECT_EQ(a.timer("nothing"), nullptr);

  // Another registry has its own block: nothing the first counted.
  EXPECT_NE(b.block<Loop>(), mine);
  EXPECT_EQ(b.timer("busy")->total_ns.load(), 0u);
  EXPECT_EQ(b.cell("chunks")->load(), 0u);

  const std::vector<Reading> read = a.read();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].name, "busy");
  EXPECT_EQ(read[0].kind, Kind::kTimer);
  EXPECT_EQ(read[0].value, 300u);
  EXPECT_EQ(read[0].count, 2u);
  EXPECT_EQ(read[1].kind, Kind::kCounter);
  EXPECT_EQ(read[2].kind, Kind::kGauge);
  EXPECT_EQ(read[2].value, 42u);
  EXPECT_EQ(read[3].kind, Kind::kGauge);
}

TEST(MetricsRegistry, ResetZeroesCountersTimersAndResetGaugesAndLeavesGauges) {
  Registry r("test-reset");
  auto loop = r.block<Loop>();
  loop->busy.add(10);
  loop->chunks.fetch_add(1);
  loop->last_ns.store(7);
  loop->level.store(5);
  r.reset();
  EXPECT_EQ(loop->busy.total_ns.load(), 0u);
  EXPECT_EQ(loop->busy.count.load(), 0u);
  EXPECT_EQ(loop->chunks.load(), 0u);
  EXPECT_EQ(loop->last_ns.load(), 7u);
  EXPECT_EQ(loop->level.load(), 0u);
}

TEST(MetricsRegistryDeathTest, TwoBlocksNamingOneMetricAbort) {
  Registry r("test-clash");
  (void)r.block<Loop>();
  EXPECT_DEATH((void)r.block<Clashing>(), "metric registered twice: chunks");
}

TEST(MetricsRegistry, ProcessTotalsKeepWhatAGoneRegistryCounted) {
  const std::string role = "test-process-totals";
  auto live = std::make_unique<Registry>(role);
  live->block<Loop>()->chunks.fetch_add(5);
  live->block<Loop>()->last_ns.store(100);
  {
    Registry gone(role);
    gone.block<Loop>()->chunks.fetch_add(2);
    gone.block<Loop>()->busy.add(30);
    gone.block<Loop>()->last_ns.store(1000);
    Registry other_role("test-process-totals-other");
    other_role.block<Loop>()->chunks.fetch_add(100);
    EXPECT_EQ(value_of(process_totals(role), "chunks"), 7u);
    EXPECT_EQ(value_of(process_totals(role), "last_ns"), 1100u);
  }
  // The gone registry's counters and timers stay; its gauges go with it.
  const std::vector<Reading> totals = process_totals(role);
  EXPECT_EQ(value_of(totals, "chunks"), 7u);
  EXPECT_EQ(value_of(totals, "busy"), 30u);
  EXPECT_EQ(value_of(totals, "last_ns"), 100u);
  live.reset();
  EXPECT_EQ(value_of(process_totals(role), "chunks"), 7u);

  Registry after(role);
  after.block<Loop>()->chunks.fetch_add(1);
  after.block<Loop>()->last_ns.store(9);
  reset_process_totals();
  EXPECT_EQ(value_of(process_totals(role), "chunks"), 0u);
  EXPECT_EQ(value_of(process_totals(role), "busy"), 0u);
  EXPECT_EQ(value_of(process_totals(role), "last_ns"), 9u);
  EXPECT_EQ(after.cell("chunks")->load(), 0u);
}

}  // namespace
}  // namespace lorvik::metrics
