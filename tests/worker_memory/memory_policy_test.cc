// The memory-release policy: the settings' text rules, the pressure test
// over the worker state, and the collection and trim decisions with their
// rate limits, driven by a fake clock one heartbeat (1 s) at a time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/settings/settings.h"
#include "core/util/env.h"
#include "worker/memory/memory_policy.h"
#include "worker/memory/memory_settings.h"
#include "worker/worker_fixture.h"

namespace lorvik::worker {
namespace {

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kMiB = 1 << 20;

// ---- settings ----------------------------------------------------------------

struct TextCase {
  // Becomes part of the test's name, where googletest accepts letters, digits and underscores.
  const char* name;
  std::optional<std::string> text;
  // One expected value serves both settings, as their defaults are both 10 s.
  uint64_t ns;       // an interval or idle time
  bool trim_auto;    // LORVIK_MALLOC_TRIM_AUTO
  bool switch_one;   // the switches on only for "1"
};

// Text that is not plain digits with an optional plus falls back to 10 s, as does a number too
// large for 64 bits. Zero is raised to one second. The largest 64-bit number does parse, but times
// 1e9 it would overflow, so the nanoseconds stop at UINT64_MAX. The same text is also read as a
// switch: "0" turns automatic trimming off, while "no" and "disabled" leave it on.
const TextCase kTextCases[] = {
    {"unset", std::nullopt, 10 * kSec, true, false},
    {"zero_is_one_second", "0", 1 * kSec, false, false},
    {"one", "1", 1 * kSec, true, true},
    {"plus", "+30", 30 * kSec, true, false},
    {"letters", "abc", 10 * kSec, true, false},
    {"negative", "-5", 10 * kSec, true, false},
    {"empty", "", 10 * kSec, true, false},
    {"blank_inside", " 5", 10 * kSec, true, false},
    {"overflow", "99999999999999999999", 10 * kSec, true, false},
    {"huge_seconds_saturate", "18446744073709551615", UINT64_MAX, true, false},
    {"off_any_case", "OFF", 10 * kSec, false, false},
    {"false_caps", "FALSE", 10 * kSec, false, false},
    {"disable_mixed", "Disable", 10 * kSec, false, false},
    {"no_stays_on", "no", 10 * kSec, true, false},
    {"disabled_stays_on", "disabled", 10 * kSec, true, false},
    {"true_is_not_one", "true", 10 * kSec, true, false},
};

class SettingsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SettingsText, FollowsEachRule) {
  const TextCase& c = GetParam();
  // Keeps an unset variable (nullopt) apart from one set to empty text. The view points into the
  // parameter's string, which outlives the calls below.
  std::optional<std::string_view> text;
  if (c.text) text = *c.text;
  EXPECT_EQ(seconds_to_ns(settings::kMallocTrimIntervalSecs.parse(text)), c.ns);
  EXPECT_EQ(seconds_to_ns(settings::kMallocTrimIdleSecs.parse(text)), c.ns);
  EXPECT_EQ(settings::kMallocTrimAuto.parse(text), c.trim_auto);
  EXPECT_EQ(settings::kMallocTrimOnSpill.parse(text), c.switch_one);
  EXPECT_EQ(settings::kPythonGcOnPressure.parse(text), c.switch_one);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsText, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The default is 512 MiB. Zero is kept as zero here, unlike the second-valued settings, and the
// last text is 2^64, one more than fits.
TEST(SettingsBytes, DigitsWithOptionalPlusElseTheDefault) {
  const auto& row = settings::kMallocTrimMinFreeBytes;
  EXPECT_EQ(row.parse(std::nullopt), 536870912u);
  EXPECT_EQ(row.parse("0"), 0u);
  EXPECT_EQ(row.parse("+1024"), 1024u);
  EXPECT_EQ(row.parse("1k"), 536870912u);
  EXPECT_EQ(row.parse("18446744073709551616"), 536870912u);
}

TEST(SettingsRead, AWorkersSettingsComeFromTheEnvironmentOnce) {
  env::env_set("LORVIK_MALLOC_TRIM_INTERVAL_SECS", "3");
  env::env_set("LORVIK_DEATH_DUMP_DIR", "/somewhere/dumps");
  env::env_set("LORVIK_MALLOC_TRIM_THRESHOLD_BYTES", "+65536");
  const WorkerMemorySettings s = read_worker_memory_settings();
  // Unset before the checks, so they show that `s` holds its own values, and so that the second
  // read at the end finds no folder set.
  env::env_unset("LORVIK_MALLOC_TRIM_INTERVAL_SECS");
  env::env_unset("LORVIK_DEATH_DUMP_DIR");
  env::env_unset("LORVIK_MALLOC_TRIM_THRESHOLD_BYTES");
  EXPECT_EQ(s.policy.interval_ns, 3 * kSec);
  EXPECT_EQ(s.dump.dir, "/somewhere/dumps");
  EXPECT_FALSE(s.dump.per_user_default);
  // The threshold is kept as the text given, plus sign included, not as a number.
  EXPECT_EQ(s.trim_threshold, std::optional<std::string>("+65536"));
  // Unset: the per-user folder.
  EXPECT_TRUE(read_worker_memory_settings().dump.per_user_default);
}

// ---- pressure ------------------------------------------------------------------

class PressureTest : public WorkerTest {};

// The cases pin two ways to reach pressure under a limit of 1000: managed memory above 500 by
// itself, or managed above 400 together with resident memory above 600. Equality is not enough in
// any of the three comparisons.
TEST_F(PressureTest, TheMemoryRuleIsStrictAndNeedsALimit) {
  struct Case {
    std::optional<uint64_t> limit;
    uint64_t managed, rss;
    bool paused, pressure;
  };
  const Case cases[] = {
      {1000, 450, 700, false, true},    // 0.7 > 0.6 and 0.45 > 0.4
      {1000, 400, 700, false, false},   // 0.4 is not above 0.4
      {1000, 450, 600, false, false},   // 0.6 is not above 0.6
      {1000, 501, 0, false, true},      // above the spill fraction alone
      {1000, 500, 0, false, false},
      {0, 10'000, 10'000, false, false},  // a zero limit is no limit
      {std::nullopt, 10'000, 10'000, false, false},
      {std::nullopt, 0, 0, true, true},  // a paused worker always asks
  };
  for (const Case& c : cases) {
    // The same worker serves all the cases, so each one sets all four inputs and inherits nothing
    // from the case before.
    w->memory_limit = c.limit;
    w->managed_bytes = c.managed;
    w->process_rss_bytes = c.rss;
    w->paused = c.paused;
    EXPECT_EQ(read_pressure(*w).pressure, c.pressure)
        << "limit " << c.limit.value_or(0) << " managed " << c.managed << " rss " << c.rss;
  }
}

TEST_F(PressureTest, NoWorkAndIoFlagsFollowTheState) {
  EXPECT_TRUE(read_pressure(*w).no_work);
  EXPECT_FALSE(read_pressure(*w).io_busy);
  compute("a");  // executes at once: two threads
  EXPECT_FALSE(read_pressure(*w).no_work);
  // A single key being received to disk is enough to make I/O count as busy.
  w->receiving_to_disk.insert(Key("x"));
  EXPECT_TRUE(read_pressure(*w).io_busy);
}

// ---- decisions over a fake clock -------------------------------------------------

// One heartbeat per second from t = 0; each beat's inputs come from `at`.
struct Beat {
  uint64_t t_sec;
  bool collect;
  std::optional<TrimReason> trim;
};

// Calls decide once per second for t = 0 to seconds - 1 and keeps just the beats on which
// something started. The policy is passed by reference because its rate-limit and idle clocks must
// carry over from beat to beat.
template <class Inputs>
std::vector<Beat> run(MemoryPolicy& policy, uint64_t seconds, Inputs at) {
  std::vector<Beat> started;
  for (uint64_t t = 0; t < seconds; ++t) {
    PolicyDecision d = policy.decide(at(t), t * kSec);
    if (d.collect || d.trim) started.push_back({t, d.collect, d.trim});
  }
  return started;
}

// Leaves the memory figures at their defaults, so with default minimums a trim from these inputs
// comes from the trim_on_spill switch.
PolicyInputs under_pressure() {
  PolicyInputs in;
  in.reading.pressure = true;
  return in;
}

// Meets both default minimums with room to spare: the excess is 2048 - (512 + 256) = 1280 MiB
// against 256, and 1024 MiB are free against 512.
PolicyInputs idle_with_excess() {
  PolicyInputs in;
  in.reading.no_work = true;
  in.rss_bytes = 2048 * kMiB;
  in.allocated_bytes = 512 * kMiB;
  in.mmap_bytes = 256 * kMiB;
  in.free_bytes = 1024 * kMiB;
  return in;
}

std::vector<uint64_t> trim_times(const std::vector<Beat>& beats) {
  std::vector<uint64_t> out;
  for (const Beat& b : beats)
    if (b.trim) out.push_back(b.t_sec);
  return out;
}

std::vector<uint64_t> collect_times(const std::vector<Beat>& beats) {
  std::vector<uint64_t> out;
  for (const Beat& b : beats)
    if (b.collect) out.push_back(b.t_sec);
  return out;
}

// The first trim does not wait for an interval to pass; later ones come 10 s apart, the default,
// so 25 beats hold three.
TEST(MemoryPolicy, TrimOnSpillStartsAtOnceThenOncePerInterval) {
  MemoryPolicySettings s;
  s.trim_on_spill = true;
  MemoryPolicy policy(s);
  auto beats = run(policy, 25, [](uint64_t) { return under_pressure(); });
  EXPECT_EQ(trim_times(beats), (std::vector<uint64_t>{0, 10, 20}));
  for (const Beat& b : beats) EXPECT_EQ(b.trim, TrimReason::kPressure);
  // Without statistics the free bytes are 0, so only the switch trims.
  EXPECT_TRUE(collect_times(beats).empty());
}

// Both actions use the same 3 s interval but start counting at their own first run. The beat at t
// = 0 has no pressure and must not start a clock, or the times would not be 1, 4 and 7.
TEST(MemoryPolicy, CollectionsAreSpacedOnTheirOwnClock) {
  MemoryPolicySettings s;
  s.gc_on_pressure = true;
  s.trim_on_spill = true;
  s.interval_ns = 3 * kSec;
  MemoryPolicy policy(s);
  // Pressure only from t = 1: the collection clock starts there, the trim's too.
  auto beats = run(policy, 8, [](uint64_t t) { return t == 0 ? PolicyInputs{} : under_pressure(); });
  EXPECT_EQ(collect_times(beats), (std::vector<uint64_t>{1, 4, 7}));
  EXPECT_EQ(trim_times(beats), (std::vector<uint64_t>{1, 4, 7}));
}

TEST(MemoryPolicy, GarbageCollectionNeedsItsSwitch) {
  MemoryPolicy policy{MemoryPolicySettings{}};
  EXPECT_TRUE(collect_times(run(policy, 5, [](uint64_t) { return under_pressure(); })).empty());
}

// Excess is resident memory minus the sum of allocated and mmap bytes. Both minimums are
// inclusive: with 768 MiB accounted for, 1024 MiB resident gives exactly 256 MiB and trims, while
// one byte less does not. A plain unsigned subtraction in the "accounted above rss" case, or a sum
// wrapping to 0 in the last one, would give a huge false excess.
TEST(MemoryPolicy, AutomaticTrimOnPressureNeedsFreeBytesAndExcess) {
  struct Case {
    const char* what;
    uint64_t rss, allocated, mmap, free;
    bool trims;
  };
  const Case cases[] = {
      {"enough of both", 2048 * kMiB, 512 * kMiB, 256 * kMiB, 512 * kMiB, true},
      {"free just short", 2048 * kMiB, 512 * kMiB, 256 * kMiB, 512 * kMiB - 1, false},
      {"excess just short", 768 * kMiB + 256 * kMiB - 1, 512 * kMiB, 256 * kMiB, 1024 * kMiB, false},
      {"excess exactly the minimum", 768 * kMiB + 256 * kMiB, 512 * kMiB, 256 * kMiB, 1024 * kMiB, true},
      {"accounted above rss", 10, 512 * kMiB, 256 * kMiB, 1024 * kMiB, false},
      {"accounted sum saturates", UINT64_MAX, UINT64_MAX, 1, 1024 * kMiB, false},
  };
  for (const Case& c : cases) {
    // A fresh policy per case, since a trim in one case would hold back the next through the rate
    // limit.
    MemoryPolicy policy{MemoryPolicySettings{}};
    PolicyInputs in = under_pressure();
    in.rss_bytes = c.rss;
    in.allocated_bytes = c.allocated;
    in.mmap_bytes = c.mmap;
    in.free_bytes = c.free;
    PolicyDecision d = policy.decide(in, 0);
    EXPECT_EQ(d.trim.has_value(), c.trims) << c.what;
    if (d.trim) {
      EXPECT_EQ(*d.trim, TrimReason::kPressure) << c.what;
    }
  }
}

TEST(MemoryPolicy, AutomaticTrimsCanBeSwitchedOff) {
  MemoryPolicySettings s;
  s.trim_auto = false;
  MemoryPolicy policy(s);
  PolicyInputs in = idle_with_excess();
  // With trim_auto left on, these figures under pressure would trim on the first decision.
  in.reading.pressure = true;
  EXPECT_FALSE(policy.decide(in, 0).trim);
}

TEST(MemoryPolicy, NoAllocatorStatisticsTrimOnlyWithAZeroFreeMinimum) {
  PolicyInputs in = under_pressure();
  in.rss_bytes = 4096 * kMiB;  // allocator figures all 0
  MemoryPolicy defaults{MemoryPolicySettings{}};
  EXPECT_FALSE(defaults.decide(in, 0).trim);
  MemoryPolicySettings s;
  // Zero free bytes then satisfy the minimum, and with nothing accounted for, all 4096 MiB count
  // as excess.
  s.min_free_bytes = 0;
  MemoryPolicy zero_free(s);
  EXPECT_EQ(zero_free.decide(in, 0).trim, TrimReason::kPressure);
}

// Without the task the first trim would come at t = 10. The idle time restarts at 7, so it comes
// at 17, and the interval puts the next at 27; a third would fall at 37, after the last beat.
TEST(MemoryPolicy, IdleTrimWaitsTheFullIdleTimeAndOneTaskResetsIt) {
  MemoryPolicy policy{MemoryPolicySettings{}};
  // Idle from 0; a task executes at t = 6; idle again from t = 7.
  auto beats = run(policy, 30, [](uint64_t t) {
    PolicyInputs in = idle_with_excess();
    if (t == 6) in.reading.no_work = false;
    return in;
  });
  EXPECT_EQ(trim_times(beats), (std::vector<uint64_t>{17, 27}));
  for (const Beat& b : beats) EXPECT_EQ(b.trim, TrimReason::kIdle);
}

// Memory figures that would trim an idle worker are given throughout, so either condition alone
// must hold the trim back.
TEST(MemoryPolicy, InboundBytesOrBusyIoAreNotIdle) {
  for (int variant = 0; variant < 2; ++variant) {
    MemoryPolicy policy{MemoryPolicySettings{}};
    auto beats = run(policy, 30, [variant](uint64_t) {
      PolicyInputs in = idle_with_excess();
      if (variant == 0) in.inbound_in_flight_bytes = 1;
      if (variant == 1) in.reading.io_busy = true;
      return in;
    });
    EXPECT_TRUE(beats.empty()) << variant;
    // Asked at the time of the last beat, t = 29: the idle time must still be zero, not merely too
    // short for a trim.
    EXPECT_EQ(policy.idle_for_ns(29 * kSec), 0u);
  }
}

TEST(MemoryPolicy, AClockGoingBackCountsAsNoTimePassed) {
  MemoryPolicySettings s;
  s.trim_on_spill = true;
  MemoryPolicy policy(s);
  EXPECT_TRUE(policy.decide(under_pressure(), 100 * kSec).trim);
  // Unsigned, 50 - 100 would wrap to an enormous elapsed time and trim at once.
  EXPECT_FALSE(policy.decide(under_pressure(), 50 * kSec).trim);
  // The step back must leave the last trim at 100 s. Had it moved to 50, this beat would count 59
  // s and trim; instead it counts 9, and the next one the full 10.
  EXPECT_FALSE(policy.decide(under_pressure(), 109 * kSec).trim);
  EXPECT_TRUE(policy.decide(under_pressure(), 110 * kSec).trim);
}

}  // namespace
}  // namespace lorvik::worker
