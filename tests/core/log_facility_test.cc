/*
 * Exercises logging from the LORVIK_LOG macro through the current subscriber to its sinks, then
 * filter parsing and console line format on their own. Routing tests install a subscriber for the
 * thread through ScopedDefault, log, and read back what a RecordingSink stored. Tests that set the
 * process-wide default do so in a child process, because others here expect a thread without a
 * default to have nothing enabled. The console tests use fixed timestamps or a writer callback, so
 * no real output has to be captured.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/console.h"
#include "core/logs/filter.h"
#include "core/logs/log.h"
#include "core/util/env.h"

namespace lorvik::log {
namespace {

// Records what it accepts; its filter is a minimum level and a target prefix.
class RecordingSink final : public Sink {
 public:
  RecordingSink(LogLevel min, std::string prefix = "") : min_(min), prefix_(std::move(prefix)) {}
  // Reports the level only and leaves the prefix out, so passing this floor does not mean that
  // wants() agrees.
  std::optional<LogLevel> min_level() const override { return min_; }
  // Relies on more severe levels comparing greater: with min_ at Warn, Error passes and Info does
  // not.
  bool wants(LogLevel level, std::string_view target) const override {
    return level >= min_ && target.starts_with(prefix_);
  }
  // Does not filter again, so a stored line shows that the caller let the event through. The
  // strings are copies and stay valid after the event is gone.
  void record(const Event& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(e.target) + ":" + std::string(e.message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  LogLevel min_;
  std::string prefix_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::shared_ptr<const Subscriber> subscriber_of(std::vector<std::shared_ptr<Sink>> sinks) {
  return std::make_shared<const Subscriber>(std::move(sinks));
}

// Makes argument evaluation inside LORVIK_LOG visible. It is global, so a test that reads it has
// to reset it first.
int g_evaluations = 0;
std::string counted(const char* s) {
  ++g_evaluations;
  return s;
}

TEST(LogFacilityTest, EachSinkAppliesItsOwnFilter) {
  auto errors_only = std::make_shared<RecordingSink>(LogLevel::Error);
  auto lorvik_debug = std::make_shared<RecordingSink>(LogLevel::Debug, "lorvik");
  ScopedDefault scope(subscriber_of({errors_only, lorvik_debug}));
  LORVIK_LOG(LogLevel::Debug, "lorvik_core", "a");
  LORVIK_LOG(LogLevel::Error, "hyper", "b");
  LORVIK_LOG(LogLevel::Error, "lorvik_x", "c");
  LORVIK_LOG(LogLevel::Trace, "lorvik_x", "d");
  EXPECT_EQ(errors_only->lines(), (std::vector<std::string>{"hyper:b", "lorvik_x:c"}));
  EXPECT_EQ(lorvik_debug->lines(), (std::vector<std::string>{"lorvik_core:a", "lorvik_x:c"}));
}

TEST(LogFacilityTest, MessageIsNotBuiltWhenNothingWantsIt) {
  g_evaluations = 0;
  // Runs before the scope exists, so it also depends on no process-wide default being set in this
  // process.
  LORVIK_LOG(LogLevel::Error, "lorvik", counted("no subscriber on this thread"));
  auto sink = std::make_shared<RecordingSink>(LogLevel::Warn);
  ScopedDefault scope(subscriber_of({sink}));
  LORVIK_LOG(LogLevel::Info, "lorvik", counted("below every sink"));
  EXPECT_EQ(g_evaluations, 0);
  LORVIK_LOG(LogLevel::Warn, "lorvik", counted("wanted"), " ", 42);
  EXPECT_EQ(g_evaluations, 1);
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"lorvik:wanted 42"}));
}

TEST(LogFacilityTest, ThreadDefaultsAreThreadLocalAndScoped) {
  auto outer = std::make_shared<RecordingSink>(LogLevel::Trace);
  auto inner = std::make_shared<RecordingSink>(LogLevel::Trace);
  auto other_thread = std::make_shared<RecordingSink>(LogLevel::Trace);
  {
    ScopedDefault a(subscriber_of({outer}));
    LORVIK_LOG(LogLevel::Info, "t", "1");
    {
      ScopedDefault b(subscriber_of({inner}));
      LORVIK_LOG(LogLevel::Info, "t", "2");
      // Started while b is active on this thread, so the check inside shows that defaults are not
      // inherited. The join must come before other_thread is read, and before t is destroyed, as
      // destroying a joinable std::thread terminates the process.
      std::thread t([&] {
        // A new thread starts with no default of its own.
        EXPECT_FALSE(enabled(LogLevel::Error, "t"));
        set_thread_default(subscriber_of({other_thread}));
        LORVIK_LOG(LogLevel::Info, "t", "3");
      });
      t.join();
    }
    LORVIK_LOG(LogLevel::Info, "t", "4");
  }
  EXPECT_FALSE(enabled(LogLevel::Error, "t"));
  EXPECT_EQ(outer->lines(), (std::vector<std::string>{"t:1", "t:4"}));
  EXPECT_EQ(inner->lines(), (std::vector<std::string>{"t:2"}));
  EXPECT_EQ(other_thread->lines(), (std::vector<std::string>{"t:3"}));
}

TEST(LogFacilityTest, EmptySubscriberWantsNothing) {
  // The list holds one null pointer rather than no elements; the subscriber must act as if it had
  // no sink.
  ScopedDefault scope(subscriber_of({nullptr}));
  EXPECT_FALSE(enabled(LogLevel::Error, "lorvik"));
  emit(LogLevel::Error, "lorvik", "dropped");  // no sinks: nothing happens
}

// A subscriber's floor is its least severe sink's; sinks that want nothing
// do not lower it.
TEST(LogFacilityTest, SubscriberFloorIsItsLeastSevereSinks) {
  struct Case {
    const char* name;
    std::vector<LogLevel> sinks;
    std::optional<LogLevel> floor;
  };
  const Case cases[] = {
      {"no sinks", {}, std::nullopt},
      {"one sink", {LogLevel::Warn}, LogLevel::Warn},
      {"the lower of two", {LogLevel::Error, LogLevel::Debug}, LogLevel::Debug},
      {"trace", {LogLevel::Info, LogLevel::Trace}, LogLevel::Trace},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<Sink>> sinks;
    for (LogLevel l : c.sinks) sinks.push_back(std::make_shared<RecordingSink>(l));
    EXPECT_EQ(subscriber_of(std::move(sinks))->min_level(), c.floor) << c.name;
  }
  EXPECT_EQ(subscriber_of({nullptr})->min_level(), std::nullopt);
}

// Sets the process-wide default, checks it, and exits 0 when all held.
[[noreturn]] void global_default_scenario() {
  auto global = std::make_shared<RecordingSink>(LogLevel::Info);
  bool ok = set_global_default(subscriber_of({global}));
  // The second set must be refused and leave the first subscriber in place, which the lines read
  // from global later confirm. Short-circuiting skips this call if the first one failed.
  ok = ok && !set_global_default(subscriber_of({std::make_shared<RecordingSink>(LogLevel::Trace)}));
  std::thread([] { LORVIK_LOG(LogLevel::Info, "t", "from thread"); }).join();
  auto local = std::make_shared<RecordingSink>(LogLevel::Info);
  {
    ScopedDefault scope(subscriber_of({local}));
    LORVIK_LOG(LogLevel::Info, "t", "local");
  }
  LORVIK_LOG(LogLevel::Info, "t", "back to global");
  // "t:local" must be missing from global: a thread default replaces the process-wide one instead
  // of adding to it.
  ok = ok && global->lines() == std::vector<std::string>{"t:from thread", "t:back to global"} &&
       local->lines() == std::vector<std::string>{"t:local"};
  std::exit(ok ? 0 : 1);
}

// The process-wide default can be set once; run in a child process so the
// rest of this binary keeps no global subscriber.
TEST(LogFacilityDeathTest, GlobalDefaultIsSetOnceAndServesThreadsWithoutTheirOwn) {
  // This style re-executes the test binary for the child instead of only forking, which matters
  // where threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(global_default_scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(LogFacilityDeathTest, SecondGlobalConsoleStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_global_console("");
        install_global_console("");
      },
      "Unable to install global subscriber");
}

struct FilterCase {
  const char* directives;
  LogLevel level;
  const char* target;
  bool wanted;
};

class LogFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(LogFilter::parse(c.directives).wants(c.level, c.target), c.wanted)
      << '"' << c.directives << "\" " << static_cast<int>(c.level) << ' ' << c.target;
}

// Where two prefixes match, order does not matter: lorvik_core::logs at Warn is refused by
// lorvik_core=error whichever directive comes first, while lorvik_worker matches only lorvik=debug
// and passes. Order counts between directives for the same target.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilterTest,
    ::testing::ValuesIn(std::vector<FilterCase>{
        // No valid directive: errors only.
        {"", LogLevel::Error, "any", true},
        {"", LogLevel::Warn, "any", false},
        {"nonsense=loud", LogLevel::Warn, "nonsense", false},
        {"nonsense=loud", LogLevel::Error, "x", true},
        {",,", LogLevel::Error, "x", true},
        // A bare level is the default for every target.
        {"info", LogLevel::Info, "hyper", true},
        {"INFO", LogLevel::Debug, "hyper", false},
        {"4", LogLevel::Debug, "x", true},
        {"off", LogLevel::Error, "x", false},
        // Target directives match by prefix; the longest wins.
        {"lorvik=debug", LogLevel::Debug, "lorvik_core::x", true},
        {"lorvik=debug", LogLevel::Error, "hyper", false},  // valid directives: no error default
        {"warn,lorvik=debug", LogLevel::Info, "hyper", false},
        {"warn,lorvik=debug", LogLevel::Warn, "hyper", true},
        {"warn,lorvik=debug", LogLevel::Debug, "lorvik_worker", true},
        {"lorvik=debug,lorvik_core=error", LogLevel::Warn, "lorvik_core::logs", false},
        {"lorvik_core=error,lorvik=debug", LogLevel::Warn, "lorvik_core::logs", false},
        {"lorvik=debug,lorvik_core=error", LogLevel::Warn, "lorvik_worker", true},
        {"lorvik=off,info", LogLevel::Error, "lorvik_x", false},
        {"lorvik=info,lorvik=trace", LogLevel::Trace, "lorvik", true},  // later wins
        {"spill", LogLevel::Trace, "spill", true},                      // bare target means trace
        {" lorvik = warn ", LogLevel::Warn, "lorvik", true},
        {"lorvik=bogus,info", LogLevel::Info, "lorvik", true},  // bad directive skipped
        {"[span]=trace,info", LogLevel::Debug, "x", false},     // span selectors never match
    }));

TEST(ConsoleSinkTest, LineFormatWithAndWithoutColour) {
  const Event e{LogLevel::Info, "lifecycle", "Pinned"};
  // The time is in nanoseconds since the Unix epoch and is cut, not rounded, to microseconds:
  // 123456789 ns past the second prints as .123456. Levels are padded on the left to five
  // characters, so INFO follows two spaces and ERROR one.
  EXPECT_EQ(ConsoleSink::format_line(1'700'000'000'123'456'789ull, e, false),
            "2023-11-14T22:13:20.123456Z  INFO lifecycle: Pinned\n");
  EXPECT_EQ(ConsoleSink::format_line(0, Event{LogLevel::Error, "t", "x"}, false),
            "1970-01-01T00:00:00.000000Z ERROR t: x\n");
  // 951782400 seconds is midnight on 29 February 2000, a leap day in a century year, which exists
  // because 2000 is divisible by 400.
  EXPECT_EQ(ConsoleSink::format_line(951'782'400'000'000'000ull, Event{LogLevel::Warn, "t", ""}, false),
            "2000-02-29T00:00:00.000000Z  WARN t: \n");
  EXPECT_EQ(ConsoleSink::format_line(0, e, true),
            "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mlifecycle\x1b[0m\x1b[2m:\x1b[0m Pinned\n");
}

TEST(ConsoleSinkTest, ColourFollowsNoColor) {
  // The value is not read as a boolean, so 0 turns colour off just as 1 does. The 0xFF byte is not
  // valid UTF-8 and leaves colour on, as if the variable were unset.
  const std::pair<std::optional<const char*>, bool> cases[] = {
      {std::nullopt, true}, {"", true}, {"1", false}, {"0", false}, {"\xFF", true}};
  for (const auto& [value, colour] : cases) {
    if (value) {
      env::env_set("NO_COLOR", *value);
    } else {
      env::env_unset("NO_COLOR");
    }
    EXPECT_EQ(colour_from_env(), colour) << value.value_or("<unset>");
  }
  env::env_unset("NO_COLOR");
}

TEST(ConsoleSinkTest, ThreadConsoleFilterAndWrites) {
  auto unset = thread_console_sink(std::nullopt);
  EXPECT_TRUE(unset->wants(LogLevel::Error, "x"));
  EXPECT_FALSE(unset->wants(LogLevel::Warn, "lorvik"));
  auto set = thread_console_sink("lorvik=debug");
  EXPECT_TRUE(set->wants(LogLevel::Debug, "lorvik_x"));

  std::vector<std::string> written;
  // The callback holds a reference to written, so written is declared first and outlives both the
  // sink and the scope that installs it.
  auto sink = std::make_shared<ConsoleSink>(LogFilter::parse("info"), false,
                                            [&](std::string_view line) { written.emplace_back(line); });
  ScopedDefault scope(subscriber_of({sink}));
  LORVIK_LOG(LogLevel::Info, "scheduling", "placed ", 3, " tasks");
  LORVIK_LOG(LogLevel::Debug, "scheduling", "hidden");
  // ASSERT stops the test here if nothing was written, since written[0] below would then be out of
  // bounds.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].ends_with("Z  INFO scheduling: placed 3 tasks\n")) << written[0];
}

}  // namespace
}  // namespace lorvik::log
