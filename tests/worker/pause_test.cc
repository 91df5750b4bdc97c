// Memory fraction, pause hysteresis, the pause and resume texts and spans,
// and the fraction settings.
#include <cmath>

#include "core/settings/settings.h"
#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

// Sets memory figures directly on a worker state and checks the fraction they give, and how
// update_pause_state turns it into a flag with separate thresholds for pausing and resuming. Most
// tests build a new worker for each case, so no flag or count carries over, and FakeHooks supplies
// the clock and collects logs and spans. PausedSpillSettles goes through the worker's events
// instead, to check which of them starts a task held back by a pause. The last tests cover how
// fractions are read from text and from the environment. Megabytes here are decimal.
constexpr uint64_t MB = 1'000'000;

// managed and rss are measured against limit, cg_nonreclaim against cg_max. A bound that is absent
// or 0 does not count, and with neither bound usable no fraction is expected.
struct FractionCase {
  const char* name;
  std::optional<uint64_t> limit;
  uint64_t managed, rss;
  std::optional<uint64_t> cg_max;
  uint64_t cg_nonreclaim;
  std::optional<double> expected;
};

class MemoryFraction : public ::testing::TestWithParam<FractionCase> {};

// The result is the larger of max(managed, rss) / limit and cg_nonreclaim / cg_max. In
// cgroup_larger that is 850/1000 = 0.85 against 1800/2000 = 0.9, so 0.9.
TEST_P(MemoryFraction, CombinesLimitAndCgroupFigures) {
  const auto& c = GetParam();
  WorkerStateData w(Settings{"w", 1});
  w.memory_limit = c.limit;
  w.managed_bytes = c.managed;
  w.process_rss_bytes = c.rss;
  w.cgroup_memory_max = c.cg_max;
  w.cgroup_nonreclaimable_bytes = c.cg_nonreclaim;
  auto f = w.memory_fraction();
  // Stops the test on a mismatch, so c.expected is dereferenced below only when it holds a value.
  ASSERT_EQ(f.has_value(), c.expected.has_value());
  if (f) {
    EXPECT_DOUBLE_EQ(*f, *c.expected);
  }
}

// zero_cgroup_ignored is also the case where managed exceeds rss under a usable limit: 100/1000
// gives 0.1. The case names become part of the test names, so they must be unique and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryFraction,
    ::testing::ValuesIn(std::vector<FractionCase>{
        {"process_above_managed", 1000 * MB, 500 * MB, 850 * MB, std::nullopt, 0, 0.85},
        {"cgroup_larger", 1000 * MB, 500 * MB, 850 * MB, 2000 * MB, 1800 * MB, 0.9},
        {"cgroup_smaller", 1000 * MB, 500 * MB, 850 * MB, 2000 * MB, 200 * MB, 0.85},
        {"cgroup_only", std::nullopt, 999 * MB, 999 * MB, 2000 * MB, 500 * MB, 0.25},
        {"zero_limit_uses_cgroup", 0, 999 * MB, 0, 1000 * MB, 100 * MB, 0.1},
        {"zero_cgroup_ignored", 1000 * MB, 100 * MB, 50 * MB, 0, 900 * MB, 0.1},
        {"neither", std::nullopt, 10, 10, std::nullopt, 10, std::nullopt},
        {"both_zero", 0, 10, 10, 0, 10, std::nullopt},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct HysteresisCase {
  bool paused_before;
  uint64_t managed;  // of a 10000-byte limit
  bool paused_after;
};

class PauseHysteresis : public ::testing::TestWithParam<HysteresisCase> {};

// Both comparisons are strict, and from 7800 to 8000 bytes the flag keeps its earlier value, so a
// worker hovering there does not flip back and forth. pause_count rises only on the step from
// running to paused.
TEST_P(PauseHysteresis, PausesAboveEightyResumesBelowSeventyEight) {
  const auto& c = GetParam();
  WorkerStateData w(Settings{"w", 1});
  w.memory_limit = 10000;
  w.paused = c.paused_before;
  w.managed_bytes = c.managed;
  bool changed = w.update_pause_state();
  EXPECT_EQ(w.paused, c.paused_after);
  EXPECT_EQ(changed, c.paused_before != c.paused_after);
  EXPECT_EQ(w.pause_count, !c.paused_before && c.paused_after ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseHysteresis,
                         ::testing::ValuesIn(std::vector<HysteresisCase>{
                             {false, 8000, false},  // exactly 0.8 does not pause
                             {false, 8001, true},
                             {false, 7900, false},
                             {true, 7800, true},  // exactly 0.78 stays paused
                             {true, 7799, false},
                             {true, 7900, true},
                             {true, 9000, true},
                             {false, 20000, true},
                         }));

// With neither a limit nor a cgroup maximum there is nothing to divide by, so even the largest
// byte counts neither pause a running worker nor resume a paused one.
TEST(Pause, NoFigureNeverChangesTheFlag) {
  for (bool paused : {false, true}) {
    WorkerStateData w(Settings{"w", 1});
    w.paused = paused;
    w.managed_bytes = ~uint64_t{0};
    w.process_rss_bytes = ~uint64_t{0};
    EXPECT_FALSE(w.update_pause_state());
    EXPECT_EQ(w.paused, paused);
  }
}

// cg_current only appears in the text and does not enter the fraction. The second case below has
// current at 1900 of 2000 MB, yet reports 90.0%, from the 1800 MB that cannot be reclaimed.
struct PauseTextCase {
  std::optional<uint64_t> limit;
  uint64_t managed, rss;
  std::optional<uint64_t> cg_max;
  uint64_t cg_nonreclaim, cg_current;
  const char* text;
};

class PauseText : public ::testing::TestWithParam<PauseTextCase> {};

TEST_P(PauseText, WarnsWithTheFigures) {
  const auto& c = GetParam();
  auto hooks = std::make_shared<FakeHooks>();
  WorkerStateData w(Settings{"w", 1}, hooks);
  w.memory_limit = c.limit;
  w.managed_bytes = c.managed;
  w.process_rss_bytes = c.rss;
  w.cgroup_memory_max = c.cg_max;
  w.cgroup_nonreclaimable_bytes = c.cg_nonreclaim;
  w.cgroup_current_bytes = c.cg_current;
  // A new worker starts unpaused, so this call is its first pause, hence "pause #1" in each text.
  ASSERT_TRUE(w.update_pause_state());
  EXPECT_EQ(hooks->texts(LogLevel::Warn, "memory"), std::vector<std::string>{c.text});
  EXPECT_EQ(w.paused_since, hooks->wall);
}

// Usage is printed with one decimal and bounds as whole megabytes, so 4294967296 bytes read
// 4295MB. 4000000000 of them make 93.1%. An absent limit prints as "none", an absent cgroup
// maximum as "max".
INSTANTIATE_TEST_SUITE_P(
    Cases, PauseText,
    ::testing::ValuesIn(std::vector<PauseTextCase>{
        {1000 * MB, 500 * MB, 850 * MB, std::nullopt, 0, 0,
         "Worker paused (85.0%): managed=500.0MB process=850.0MB limit=1000MB | cgroup nonreclaim=0.0MB "
         "current=0.0MB max=max | pause #1, data=0, ready=0, exec=0"},
        {1000 * MB, 500 * MB, 850 * MB, 2000 * MB, 1800 * MB, 1900 * MB,
         "Worker paused (90.0%): managed=500.0MB process=850.0MB limit=1000MB | cgroup nonreclaim=1800.0MB "
         "current=1900.0MB max=2000MB | pause #1, data=0, ready=0, exec=0"},
        {std::nullopt, 1250000, 0, 1000 * MB, 950 * MB, 960 * MB,
         "Worker paused (95.0%): managed=1.2MB process=0.0MB limit=none | cgroup nonreclaim=950.0MB "
         "current=960.0MB max=1000MB | pause #1, data=0, ready=0, exec=0"},
        {4294967296, 4000000000, 0, std::nullopt, 0, 0,
         "Worker paused (93.1%): managed=4000.0MB process=0.0MB limit=4295MB | cgroup nonreclaim=0.0MB "
         "current=0.0MB max=max | pause #1, data=0, ready=0, exec=0"},
    }));

TEST(Pause, ResumeLogsAndRecordsSpansOnlyForPausesOverOneMillisecond) {
  struct Case {
    uint64_t lasted_ns;
    bool span;
  };
  // The bound is strict: a pause of exactly 1,000,000 ns leaves no span. The resume is logged in
  // each case.
  for (Case c : {Case{2'000'000, true}, Case{1'000'000, false}, Case{500'000, false}, Case{0, false}}) {
    auto hooks = std::make_shared<FakeHooks>();
    WorkerStateData w(Settings{"w", 1}, hooks);
    w.memory_limit = 1000;
    w.managed_bytes = 900;
    ASSERT_TRUE(w.update_pause_state());
    // Taken before the clock moves on, as the span must start when the pause began, not when it
    // ended.
    uint64_t began = hooks->wall;
    hooks->wall += c.lasted_ns;
    w.managed_bytes = 500;
    ASSERT_TRUE(w.update_pause_state());
    EXPECT_FALSE(w.paused);
    EXPECT_FALSE(w.paused_since.has_value());
    EXPECT_EQ(hooks->texts(LogLevel::Info, "memory"),
              std::vector<std::string>{"Worker resumed: memory 50.0% < 78% threshold"});
    ASSERT_EQ(hooks->spans.size(), c.span ? 1u : 0u) << c.lasted_ns;
    if (c.span) {
      const SpanEvent& s = hooks->spans[0];
      EXPECT_STREQ(s.name, "worker.paused");
      EXPECT_EQ(s.start_ns, began);
      EXPECT_EQ(s.end_ns, began + c.lasted_ns);
      EXPECT_EQ(s.trace_id, 0u);
      EXPECT_EQ(s.parent_span_id, 0u);
      EXPECT_FALSE(s.count.has_value());
    }
  }
}

// 90 of 100 bytes pauses and 10 of 100 resumes, so each round changes the flag twice but adds one
// to the count.
TEST(Pause, CountGrowsWithEachPause) {
  WorkerStateData w(Settings{"w", 1});
  w.memory_limit = 100;
  for (int i = 1; i <= 3; ++i) {
    w.managed_bytes = 90;
    EXPECT_TRUE(w.update_pause_state());
    w.managed_bytes = 10;
    EXPECT_TRUE(w.update_pause_state());
    EXPECT_EQ(w.pause_count, static_cast<uint64_t>(i));
  }
}

// A task that arrives while a paused worker is spilling waits; whichever way
// the spill settles (failed or written, the value freed meanwhile or not), the
// event that settles it starts the task, so no task waits for an event that
// never comes.
struct SettleCase {
  // Used as the suffix of the test name.
  const char* name;
  // The free arrives after the spill began and before it settles.
  bool freed_meanwhile;
  bool spill_written;
};

class PausedSpillSettles : public WorkerTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(PausedSpillSettles, StartsTheTaskThatWaitedForIt) {
  const SettleCase& c = GetParam();
  enable_spill(1000);
  // 900 of 1000 bytes is 0.9, above the pause threshold, so storing the value is enough to pause
  // the worker.
  store("big", 900);
  ASSERT_TRUE(w->paused);
  w->spilling.insert(Key("big"));
  // The task has no inputs, so only the pause with a spill in flight keeps it from starting.
  EXPECT_EQ(executed(compute("during")), std::vector<std::string>{});
  if (c.freed_meanwhile) {
    // Freeing a value that is being spilled releases nothing yet, so this event cannot start the
    // task either.
    EXPECT_EQ(executed(free_keys({"big"})), std::vector<std::string>{});
  }
  Instructions out = c.spill_written ? spill_ok("big", "/spill/big") : spill_failed("big");
  // In the plain failed case the worker is still paused at 0.9 and the task starts all the same,
  // since no spill is left whose end could start it later.
  EXPECT_EQ(executed(out), std::vector<std::string>{"during"});
  EXPECT_EQ(state("during"), WorkerTaskState::Executing);
  // Memory fell unless the value is still held in memory.
  EXPECT_EQ(w->paused, !c.freed_meanwhile && !c.spill_written);
}

// Covers the four combinations of the two flags; only "failed" leaves the worker paused.
INSTANTIATE_TEST_SUITE_P(Cases, PausedSpillSettles,
                         ::testing::ValuesIn(std::vector<SettleCase>{
                             {"failed", false, false},
                             {"failed_after_free", true, false},
                             {"written", false, true},
                             {"written_after_free", true, true},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing text stands for a variable that is not set.
struct FractionSettingCase {
  std::optional<std::string> text;
  double expected;
};

class FractionSetting : public ::testing::TestWithParam<FractionSettingCase> {};

// Text that is malformed or out of range gives the default of 0.5 instead of an error or a clamped
// value, so "1.5" becomes 0.5 and not 1.
TEST_P(FractionSetting, UsesOnlyValuesStrictlyBetweenZeroAndOne) {
  EXPECT_DOUBLE_EQ(settings::kSpillFraction.parse(GetParam().text), GetParam().expected);
}

// Spaces around the number, digit separators and hexadecimal are refused, while a leading plus
// sign and exponents are accepted. 1e-400 is above zero on paper but too small for a double, so it
// gets the default too.
INSTANTIATE_TEST_SUITE_P(Cases, FractionSetting,
                         ::testing::ValuesIn(std::vector<FractionSettingCase>{
                             {"0.3", 0.3},      {"3e-1", 0.3},  {"0.65", 0.65}, {".25", 0.25},   {"+0.25", 0.25},
                             {"25E-2", 0.25},   {"0.", 0.5},    {"0", 0.5},     {"1", 0.5},      {"1.5", 0.5},
                             {"-0.2", 0.5},     {"abc", 0.5},   {"", 0.5},      {" 0.3", 0.5},   {"0.3 ", 0.5},
                             {"nan", 0.5},      {"inf", 0.5},   {"-inf", 0.5},  {"1_0", 0.5},    {"0x0.1p0", 0.5},
                             {"1e", 0.5},       {".", 0.5},     {"1e-400", 0.5}, {std::nullopt, 0.5},
                         }));

}  // namespace
}  // namespace lorvik::worker

#include "core/util/env.h"

namespace lorvik::worker {
namespace {

TEST(FractionSetting, ReadsTheVariableAndWorkersShareTheProcessCells) {
  constexpr const char* name = "LORVIK_WORKER_TEST_FRACTION";
  // A row of its own, with a variable name made for this test and a default of 0.4, keeps the real
  // spill settings out of it.
  constexpr settings::Row<double> row{name, "f64 in (0, 1)", 0.4, settings::ReadAt::EveryBuild, "",
                                      settings::open_fraction};
  // Cleared first, in case the environment of the test run already has it.
  env::env_unset(name);
  EXPECT_DOUBLE_EQ(row.read(), 0.4);
  env::env_set(name, "0.3");
  EXPECT_DOUBLE_EQ(row.read(), 0.3);
  env::env_set(name, "1.5");
  // An unusable value falls back to the row's default, not to the 0.3 read just before.
  EXPECT_DOUBLE_EQ(row.read(), 0.4);
  env::env_unset(name);
  const Settings s = Settings::from_env("tcp://w", 3);
  EXPECT_EQ(s.address.view(), "tcp://w");
  EXPECT_EQ(s.nthreads, 3u);
  // Exact equality is fine here, because both sides come from the same value, read once per
  // process.
  EXPECT_EQ(s.spill_fraction, settings::once<settings::kSpillFraction>());
  EXPECT_EQ(s.spill_target_fraction, settings::once<settings::kSpillTargetFraction>());
  // Only the range is checked, as the environment of the test run may set these fractions itself.
  EXPECT_GT(s.spill_fraction, 0.0);
  EXPECT_LT(s.spill_fraction, 1.0);
  EXPECT_GT(s.spill_target_fraction, 0.0);
  EXPECT_LT(s.spill_target_fraction, 1.0);
}

}  // namespace
}  // namespace lorvik::worker
