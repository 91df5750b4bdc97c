/*
 * Tests the path of a log line from the logging macro to a query. A capture layer, installed as a
 * sink of the thread's subscriber, filters events by level and target and puts them in a bounded
 * queue; the receiver end takes them out singly or drains them into a ring buffer that answers
 * filtered queries. The two stores overflow in opposite ways: a full queue drops the new entry, a
 * full ring overwrites the oldest. Later tests compare the ring with a simple model and watch its
 * text storage grow and shrink.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/capture.h"
#include "core/logs/log.h"
#include "core/logs/log_buffer.h"
#include "core/settings/settings.h"
#include "core/util/env.h"
#include "core/util/text.h"

namespace lorvik {
namespace {

// Matching ignores ASCII case and takes both "warn" and "warning", but it needs the whole text:
// surrounding spaces and shortened names such as "inf" give no level.
TEST(ParseLogLevelTest, Table) {
  const std::pair<const char*, std::optional<LogLevel>> cases[] = {
      {"trace", LogLevel::Trace}, {"DEBUG", LogLevel::Debug},  {"Info", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"WARNING", LogLevel::Warn}, {"Error", LogLevel::Error},
      {"warn ", std::nullopt},    {" info", std::nullopt},     {"fatal", std::nullopt},
      {"", std::nullopt},         {"off", std::nullopt},       {"inf", std::nullopt},
      {"\xC4\xB0nfo", std::nullopt},  // capital I with dot above does not fold to "i"
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parse_log_level(text), level) << text;
}

// An unset, empty or unknown value falls back to Info, so a mistyped setting still captures.
TEST(CaptureLevelTest, FromSettingValue) {
  EXPECT_EQ(capture_level_from(std::nullopt), LogLevel::Info);
  EXPECT_EQ(capture_level_from("debug"), LogLevel::Debug);
  EXPECT_EQ(capture_level_from("WARNING"), LogLevel::Warn);
  EXPECT_EQ(capture_level_from("verbose"), LogLevel::Info);
  EXPECT_EQ(capture_level_from(""), LogLevel::Info);
}

// An event must pass two tests: its level is at or above the capture level, and its target is
// either exactly one of the category names or starts with "lorvik". The level cannot make up for
// the target, so even an Error from "hyper::proto" is refused.
TEST(CaptureWantsTest, LevelsAndTargets) {
  struct Case {
    LogLevel capture;
    LogLevel level;
    const char* target;
    bool wanted;
  };
  const Case cases[] = {
      {LogLevel::Debug, LogLevel::Debug, "memory", true},
      {LogLevel::Debug, LogLevel::Trace, "memory", false},
      {LogLevel::Info, LogLevel::Debug, "memory", false},
      {LogLevel::Info, LogLevel::Error, "memory", true},
      {LogLevel::Info, LogLevel::Info, "dev", true},
      {LogLevel::Info, LogLevel::Info, "spill", true},
      {LogLevel::Info, LogLevel::Info, "devs", false},
      {LogLevel::Info, LogLevel::Info, "Spill", false},
      {LogLevel::Info, LogLevel::Info, "transfers", true},
      {LogLevel::Info, LogLevel::Info, "transfer", false},
      // Same lengths as categories, other texts.
      {LogLevel::Info, LogLevel::Info, "dew", false},
      {LogLevel::Info, LogLevel::Info, "spilt", false},
      {LogLevel::Info, LogLevel::Info, "cliens", false},
      {LogLevel::Info, LogLevel::Info, "executing", false},
      {LogLevel::Info, LogLevel::Info, "schedule_s", false},
      {LogLevel::Info, LogLevel::Info, "client", true},
      {LogLevel::Info, LogLevel::Info, "scheduling", true},
      {LogLevel::Info, LogLevel::Info, "execution", true},
      {LogLevel::Info, LogLevel::Info, "lifecycle", true},
      {LogLevel::Info, LogLevel::Info, "lorvik_core::scheduler::state", true},
      {LogLevel::Info, LogLevel::Info, "lorvikish", true},  // only the first six bytes count
      {LogLevel::Info, LogLevel::Info, "lorvi", false},
      {LogLevel::Info, LogLevel::Error, "hyper::proto", false},
      {LogLevel::Info, LogLevel::Error, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_wants_at(c.capture, c.level, c.target), c.wanted) << c.target << " level "
                                                                        << static_cast<int>(c.level);
  }
}

// Reads LORVIK_LOG_CAPTURE_LEVEL through the process's read-once setting and
// exits 0 when the decisions hold; runs in a fresh child process.
[[noreturn]] void capture_level_scenario(const char* value, LogLevel expected) {
  // This must come before the first capture_level() call in the process, since that call fixes the
  // value for good.
  env::env_set("LORVIK_LOG_CAPTURE_LEVEL", value);
  bool ok = capture_level() == expected;
  ok = ok && capture_wants(expected, "memory");
  // With an expected level of Trace the line below would rightly be wanted, so the negative check
  // is left out for it.
  if (expected != LogLevel::Trace) ok = ok && !capture_wants(LogLevel::Trace, "memory");
  env::env_set("LORVIK_LOG_CAPTURE_LEVEL", "error");  // read once: later changes are not seen
  ok = ok && capture_level() == expected;
  // The exit code is how the verdict reaches the parent process, which checks it for 0.
  std::exit(ok ? 0 : 1);
}

TEST(CaptureLevelDeathTest, ReadOnceFromTheEnvironment) {
  // The threadsafe style runs the test binary again for each child instead of just forking, so a
  // level already read by an earlier test in this process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(capture_level_scenario("debug", LogLevel::Debug), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(capture_level_scenario("verbose", LogLevel::Info), ::testing::ExitedWithCode(0), "");
  // A byte that is not valid UTF-8 counts as an unknown level and gives Info.
  EXPECT_EXIT(capture_level_scenario("\xFF", LogLevel::Info), ::testing::ExitedWithCode(0), "");
}

// Debug-formatted values lose one outer pair of quotes, while plain strings are taken as they are.
// Stripping needs two separate quote characters, so a text that is a single quote stays whole.
// Fields other than "message" leave the visitor unchanged.
TEST(MessageVisitorTest, QuoteRuleAndFieldSelection) {
  const std::pair<std::string, std::string> debug_cases[] = {
      {R"("quoted text")", "quoted text"},
      {R"(")", R"(")"},           // a lone quote stays
      {R"("")", ""},              // an empty quoted string
      {R"("a" and "b")", R"(a" and "b)"},  // only the outer pair goes
      {R"("open)", R"("open)"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : debug_cases) {
    MessageVisitor v;
    v.record_debug("message", in);
    EXPECT_EQ(v.message, out) << in;
  }
  MessageVisitor v;
  v.record_str("message", R"("kept")");
  EXPECT_EQ(v.message, R"("kept")");  // text values keep their quotes
  v.record_debug("other", "ignored");
  v.record_str("key", "ignored");
  EXPECT_EQ(v.message, R"("kept")");
  v.record_debug("message", "later");
  EXPECT_EQ(v.message, "later");  // the last message wins
}

// Installs a capture layer as this thread's default subscriber.
class CaptureFixture : public ::testing::Test {
 protected:
  // The layer is shared between the subscriber and layer_, so tests can also call offer() on it
  // directly and skip the macro and its filter.
  explicit CaptureFixture(std::optional<std::string> label = std::nullopt) {
    auto [layer, receiver] = LogCaptureLayer::create(std::move(label));
    layer_ = layer;
    receiver_ = std::move(receiver);
    scope_ = std::make_unique<log::ScopedDefault>(
        std::make_shared<const log::Subscriber>(std::vector<std::shared_ptr<log::Sink>>{layer}));
  }

  void Log(LogLevel level, const char* target, const std::string& message) {
    LORVIK_LOG(level, target, message);
  }

  // Takes entries until the queue has none left and does not wait for more, so it returns an empty
  // list when nothing was captured.
  std::vector<LogEntry> Drain() {
    std::vector<LogEntry> out;
    while (auto e = receiver_.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Members are destroyed in reverse order, so scope_ must stay last: it goes before the receiver
  // and the layer it refers to.
  std::shared_ptr<LogCaptureLayer> layer_;
  LogReceiver receiver_;
  std::unique_ptr<log::ScopedDefault> scope_;
};

// Error is the highest level, so these lines pass whatever capture level the environment sets. Of
// "event 0" to "event 1000" the last one finds the queue full and is dropped; the entries already
// queued are untouched.
TEST_F(CaptureFixture, QueueKeepsFirstThousandInOrderAndDropsTheRest) {
  for (int i = 0; i < 1001; ++i) Log(LogLevel::Error, "lifecycle", "event " + std::to_string(i));
  auto got = Drain();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i].message, "event " + std::to_string(i));
  // Room again once drained.
  Log(LogLevel::Error, "lifecycle", "after");
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "after");
}

// Of the three lines just the first arrives: "hyper" fails on its target and the Trace line on its
// level. This relies on a capture level above Trace and no higher than Warn.
TEST_F(CaptureFixture, EntryFieldsAndFiltering) {
  // Taken before logging and from the system clock, so that it can be compared with the entry's
  // nanoseconds since the epoch.
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Log(LogLevel::Warn, "lorvik_worker::dispatch", R"("quoted")");
  Log(LogLevel::Error, "hyper", "not ours");
  Log(LogLevel::Trace, "lorvik_x", "below the capture level");
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, LogLevel::Warn);
  EXPECT_EQ(got[0].target, "lorvik_worker::dispatch");
  EXPECT_EQ(got[0].message, "quoted");
  EXPECT_EQ(got[0].label, std::nullopt);
  EXPECT_GE(got[0].timestamp_ns, static_cast<uint64_t>(before));
}

class LabelledCaptureFixture : public CaptureFixture {
 protected:
  LabelledCaptureFixture() : CaptureFixture("worker-7") {}
};

// The entry gets the label given to the layer at creation; the logging call has no part in it.
TEST_F(LabelledCaptureFixture, LabelIsCopiedIntoEachEntry) {
  Log(LogLevel::Error, "spill", "disk full");
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].label, std::optional<std::string>("worker-7"));
}

// Cells are reused lap after lap: each entry has its own target and label,
// whatever the cell held before (a target as long, longer or shorter, the
// layer's label or an offered entry's), read through either end of the queue.
TEST_F(LabelledCaptureFixture, EntriesRecordedAndOfferedKeepTheirOwnTargetAndLabel) {
  struct Lap {
    bool offered;  // through offer(), else logged through the layer
    std::string target;
    std::optional<std::string> label;  // an offered entry's; the layer's otherwise
    bool into_buffer;                  // read with drain_into, else try_recv
  };
  const Lap laps[] = {
      {false, "lorvik_scheduler", "worker-7", true},
      {true, "lorvik_schedulex", "offered", true},
      {false, "lorvik_scheduler::x", "worker-7", true},
      {true, "lorvik", std::nullopt, false},
      {false, "lorvik", "worker-7", false},
      {true, "lorvik_s", "", true},
  };
  // Each lap fills the queue to its capacity and then empties it, so every later lap writes into
  // cells that have already held another entry.
  for (const Lap& lap : laps) {
    SCOPED_TRACE(lap.target);
    for (size_t i = 0; i < kLogQueueCapacity; ++i) {
      const std::string message = lap.target + " " + std::to_string(i);
      if (lap.offered) {
        ASSERT_TRUE(layer_->offer(LogEntry{i, LogLevel::Info, lap.target, message, lap.label}));
      } else {
        // A logged line is stamped with the layer's label, so the table rows that are not offered
        // must expect "worker-7".
        Log(LogLevel::Info, lap.target.c_str(), message);
      }
    }
    std::vector<LogEntry> got;
    if (lap.into_buffer) {
      // As large as the queue, so that no entry is overwritten before the query reads it.
      LogBuffer buf(kLogQueueCapacity);
      ASSERT_EQ(receiver_.drain_into(buf), kLogQueueCapacity);
      LogQuery all;
      // The limit has to be raised: with 0 a query stops after the newest entry.
      all.limit = kLogQueueCapacity;
      got = buf.query(all);
    } else {
      got = Drain();
    }
    ASSERT_EQ(got.size(), kLogQueueCapacity);
    for (size_t i = 0; i < kLogQueueCapacity; ++i) {
      EXPECT_EQ(got[i].target, lap.target) << i;
      EXPECT_EQ(got[i].message, lap.target + " " + std::to_string(i)) << i;
      EXPECT_EQ(got[i].label, lap.label) << i;
    }
  }
}

TEST_F(CaptureFixture, DroppedReceiverDropsLaterEntries) {
  // Replacing the receiver with an empty one destroys the real one, and from then on offer()
  // reports false.
  receiver_ = LogReceiver();
  EXPECT_FALSE(layer_->offer(LogEntry{}));
  Log(LogLevel::Error, "dev", "nobody listens");  // must neither block nor crash
}

// Each producer marks its entries with its own letter as target and a rising number as message, so
// the drain can sort them back by thread. One-letter targets get through because offer() does not
// apply the target filter. The 8000 offers may outrun the drain, so drops are allowed and counted.
TEST(LogCaptureThreadsTest, ManyProducersOneDrainKeepsPerThreadOrder) {
  auto [layer, receiver] = LogCaptureLayer::create(std::nullopt);
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<int> offered_ok{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen(kThreads);
  // The receiver is named in the capture list because it is a structured binding, which a plain
  // [&] cannot capture before C++20.
  std::thread drain([&, &receiver = receiver] {
    for (;;) {
      // The flag is read before the queue is emptied. Once it is seen set, all producers have
      // finished, so the pass that follows finds everything left. Read after the pass, it could
      // end the loop with entries offered in between still queued.
      const bool finished = done.load();
      while (auto e = receiver.try_recv()) {
        const int t = e->target[0] - 'a';
        seen[t].push_back(std::stoi(e->message));
      }
      if (finished) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t, layer = layer] {
      for (int i = 0; i < kPerThread; ++i) {
        LogEntry e;
        e.target = std::string(1, static_cast<char>('a' + t));
        e.message = std::to_string(i);
        // Only accepted entries are counted, since a full queue refuses the offer; this total is
        // what the drain must have received.
        if (layer->offer(std::move(e))) offered_ok.fetch_add(1);
      }
    });
  }
  // The producers are joined before the flag is set, which is what lets the drain treat its next
  // pass as the last.
  for (auto& p : producers) p.join();
  done.store(true);
  drain.join();
  size_t received = 0;
  for (const auto& s : seen) {
    received += s.size();
    // Dropped entries leave gaps but must not change the order: 0, 1, 5 is fine, 0, 5, 1 is not.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
  EXPECT_EQ(received, static_cast<size_t>(offered_ok.load()));
  EXPECT_GE(offered_ok.load(), static_cast<int>(kLogQueueCapacity));
}

// Builds a numbered entry whose fields follow from n: entry(2) has the time 200 and the message
// "m2", so expected results can be written as short message lists.
LogEntry entry(int n, LogLevel level = LogLevel::Info, std::optional<std::string> label = std::nullopt,
               std::string target = "lorvik") {
  LogEntry e;
  e.timestamp_ns = static_cast<uint64_t>(n) * 100;
  e.level = level;
  e.target = std::move(target);
  e.message = "m" + std::to_string(n);
  e.label = std::move(label);
  return e;
}

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

using Msgs = std::vector<std::string>;

// Five pushes into three slots leave m3 to m5. The counters cover everything ever pushed: errors()
// is 2 although m2, one of the two errors, has been overwritten. The head is the next slot to
// write, 5 % 3 = 2.
TEST(LogBufferTest, RingOfThreeKeepsNewestAndCounts) {
  LogBuffer buf(3);
  for (int i = 1; i <= 5; ++i) buf.push(entry(i, i == 2 || i == 5 ? LogLevel::Error : LogLevel::Info));
  EXPECT_EQ(buf.size(), 3u);
  EXPECT_EQ(buf.total(), 5u);
  EXPECT_EQ(buf.errors(), 2u);
  EXPECT_EQ(buf.head(), 2u);
  LogQuery q;
  q.limit = 10;
  EXPECT_EQ(messages(buf.query(q)), (Msgs{"m3", "m4", "m5"}));
}

// The query walks back from the newest entry and compares with the limit after taking one, so
// limits 0 and 1 both return m5. Results still come back oldest first.
TEST(LogBufferTest, QueryLimitIsCheckedAfterEachAddition) {
  LogBuffer buf(10);
  EXPECT_TRUE(buf.query(LogQuery{}).empty());  // empty ring, even with limit 0
  for (int i = 1; i <= 5; ++i) buf.push(entry(i));
  const std::pair<size_t, Msgs> cases[] = {
      {2, {"m4", "m5"}}, {0, {"m5"}}, {1, {"m5"}}, {5, {"m1", "m2", "m3", "m4", "m5"}}, {100, {"m1", "m2", "m3", "m4", "m5"}}};
  for (const auto& [limit, expected] : cases) {
    LogQuery q;
    q.limit = limit;
    EXPECT_EQ(messages(buf.query(q)), expected) << "limit " << limit;
  }
}

TEST(LogBufferTest, WrapAroundWalkAtEveryHeadPosition) {
  // After k pushes into a ring of 4, a full query returns the last min(k, 4) in order.
  LogBuffer buf(4);
  // Eleven pushes take the head through every slot more than twice, both while the ring fills and
  // after it has wrapped.
  for (int k = 1; k <= 11; ++k) {
    buf.push(entry(k));
    LogQuery q;
    q.limit = 100;
    Msgs expected;
    // The first expected number is k - 3, but at least 1: after 2 pushes the list is m1, m2, and
    // after 7 it is m4 to m7.
    for (int i = std::max(1, k - 3); i <= k; ++i) expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(messages(buf.query(q)), expected) << "after " << k;
  }
}

// The four entries are chosen to tell the filters apart: labels "w1" and "w1x" separate an exact
// match from a partial one, and two targets contain "lorvik" while two do not. Filters given
// together must all hold. In the combined case m1 fails on its target, m2 on its label and m3 on
// its level, which leaves m4.
TEST(LogBufferTest, QueryFilters) {
  LogBuffer buf(100);
  buf.push(entry(1, LogLevel::Info, std::nullopt, "scheduling"));
  buf.push(entry(2, LogLevel::Error, std::string("w1"), "lorvik_worker::spill"));
  buf.push(entry(3, LogLevel::Debug, std::string("w1x"), "transfers"));
  buf.push(entry(4, LogLevel::Warn, std::nullopt, "lorvik_core::logs"));
  struct Case {
    const char* name;
    LogQuery query;
    Msgs expected;
  };
  // Makes a query with room for every entry before the case adds its own filter; otherwise the
  // limit, not the filter, could decide the result.
  auto q = [](auto&& set) {
    LogQuery query;
    query.limit = 100;
    set(query);
    return query;
  };
  const Case cases[] = {
      {"all", q([](LogQuery&) {}), {"m1", "m2", "m3", "m4"}},
      {"since excludes equal", q([](LogQuery& x) { x.since_ns = 200; }), {"m3", "m4"}},
      {"since zero", q([](LogQuery& x) { x.since_ns = 0; }), {"m1", "m2", "m3", "m4"}},
      {"target", q([](LogQuery& x) { x.target_contains = "lorvik"; }), {"m2", "m4"}},
      {"target case", q([](LogQuery& x) { x.target_contains = "Lorvik"; }), {}},
      {"empty target", q([](LogQuery& x) { x.target_contains = ""; }), {"m1", "m2", "m3", "m4"}},
      {"message", q([](LogQuery& x) { x.message_contains = "3"; }), {"m3"}},
      {"empty message", q([](LogQuery& x) { x.message_contains = ""; }), {"m1", "m2", "m3", "m4"}},
      {"no label", q([](LogQuery& x) { x.label_match = LogQuery::LabelMatch::None; }), {"m1", "m4"}},
      {"label exact", q([](LogQuery& x) {
         // The kind of match and the label are set together: the kind says how to compare and the
         // label holds the text to compare with.
         x.label_match = LogQuery::LabelMatch::Equals;
         x.label = "w1";
       }),
       {"m2"}},
      {"min level", q([](LogQuery& x) { x.min_level = LogLevel::Warn; }), {"m2", "m4"}},
      {"combined", q([](LogQuery& x) {
         x.min_level = LogLevel::Info;
         x.target_contains = "lorvik";
         x.label_match = LogQuery::LabelMatch::None;
       }),
       {"m4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(messages(buf.query(c.query)), c.expected) << c.name;
}

// A valid value is a positive decimal number with an optional plus sign. Zero, a minus sign,
// spaces, separators and numbers too large to represent all give the default of 50000 instead of
// an error.
TEST(LogBufferTest, CapacitySetting) {
  const std::pair<std::optional<std::string_view>, size_t> cases[] = {
      {std::nullopt, 50000}, {"0", 50000}, {"abc", 50000}, {"-5", 50000}, {"+", 50000},
      {"", 50000},           {" 10", 50000}, {"10 ", 50000}, {"1_0", 50000},
      {"99999999999999999999999", 50000},  {"+10", 10},    {"7", 7},
  };
  for (const auto& [value, capacity] : cases) {
    EXPECT_EQ(settings::kLogBufferCapacity.parse(value), capacity) << value.value_or("<unset>");
  }
}

// Unlike the capture level, the capacity is read from the environment on every from_env() call, so
// three values can be tested in one process.
TEST(LogBufferTest, FromEnvironmentAndUnreservableCapacity) {
  env::env_set("LORVIK_LOG_BUFFER_CAPACITY", "+10");
  EXPECT_EQ(LogBuffer::from_env().capacity(), 10u);
  env::env_set("LORVIK_LOG_BUFFER_CAPACITY", "0");
  EXPECT_EQ(LogBuffer::from_env().capacity(), 50000u);
  // Besides testing the unset case, this keeps the value from reaching later tests in the same
  // process.
  env::env_unset("LORVIK_LOG_BUFFER_CAPACITY");
  EXPECT_EQ(LogBuffer::from_env().capacity(), 50000u);
  // Far beyond what can be reserved: the default instead of a crash.
  LogBuffer huge(std::numeric_limits<size_t>::max());
  EXPECT_EQ(huge.capacity(), 50000u);
  huge.push(entry(1));
  EXPECT_EQ(huge.size(), 1u);
}

// drain_into returns how many entries it took from the queue, not how many the ring still holds:
// four are moved, and the ring of three has already overwritten m1.
TEST(LogReceiverTest, DrainIntoBuffer) {
  auto [layer, receiver] = LogCaptureLayer::create(std::string("w"));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(layer->offer(entry(i)));
  LogBuffer buf(3);
  EXPECT_EQ(receiver.drain_into(buf), 4u);
  EXPECT_EQ(buf.total(), 4u);
  LogQuery q;
  q.limit = 10;
  EXPECT_EQ(messages(buf.query(q)), (Msgs{"m2", "m3", "m4"}));
  EXPECT_EQ(receiver.drain_into(buf), 0u);
}

// Texts as the scheduler's and workers' own lines carry them: every byte
// through capture, the queue, the ring and a query, in order.
TEST_F(CaptureFixture, TextsSurviveCaptureDrainAndQuery) {
  const std::string long_text(5000, 'x');  // beyond what a queue cell keeps
  // The logged and kept texts are separate because capture removes an outer pair of quotes; in the
  // other rows they are equal. The rows include an empty text, one with a zero byte inside, whose
  // length is passed explicitly, and a short text straight after a very long one.
  struct Case {
    LogLevel level;
    const char* target;
    std::string logged;
    std::string kept;
  };
  const Case cases[] = {
      {LogLevel::Info, "client",
       "Preemptive GetData for key ('inc-5f2a', 3) -> worker tcp://127.0.0.1:40123 on behalf of client "
       "Client-9b1e (task just assigned)",
       "Preemptive GetData for key ('inc-5f2a', 3) -> worker tcp://127.0.0.1:40123 on behalf of client "
       "Client-9b1e (task just assigned)"},
      {LogLevel::Info, "client", "Forwarding TaskResult for key x to client c (28 bytes)",
       "Forwarding TaskResult for key x to client c (28 bytes)"},
      {LogLevel::Warn, "lorvik_scheduler::state", "", ""},
      {LogLevel::Error, "spill", R"("quoted")", "quoted"},
      {LogLevel::Info, "lifecycle", long_text, long_text},
      {LogLevel::Info, "lifecycle", "short after long", "short after long"},
      {LogLevel::Info, "memory", std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {LogLevel::Info, "execution", "caf\xC3\xA9 \xE2\x86\x92 done", "caf\xC3\xA9 \xE2\x86\x92 done"},
  };
  LogBuffer buf(100);
  // Three rounds of eight lines make 24 entries, which fit in the ring of 100, so the query below
  // sees every round in full.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) Log(c.level, c.target, c.logged);
    EXPECT_EQ(receiver_.drain_into(buf), std::size(cases)) << "round " << round;
  }
  LogQuery all;
  all.limit = 1000;
  const auto got = buf.query(all);
  ASSERT_EQ(got.size(), 3 * std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    // Entries come back in the order logged, so the remainder gives the row: entry 11 is row 3 of
    // the second round.
    const Case& c = cases[i % std::size(cases)];
    EXPECT_EQ(got[i].level, c.level) << i;
    EXPECT_EQ(got[i].target, c.target) << i;
    EXPECT_EQ(got[i].message, c.kept) << i;
    EXPECT_EQ(got[i].label, std::nullopt) << i;
  }
}

// Every queue cell is written again on the next lap: shorter texts and an
// absent label must not show anything of the entry it held before.
TEST(LogReceiverTest, CellsReusedOverLapsKeepEachEntryExact) {
  auto [layer, receiver] = LogCaptureLayer::create(std::nullopt);
  // The ring is exactly one lap long, so each drain overwrites the whole previous lap and the
  // query returns the current lap alone.
  LogBuffer buf(kLogQueueCapacity);
  LogQuery all;
  all.limit = kLogQueueCapacity;
  struct Lap {
    std::string prefix;
    std::optional<std::string> label;
  };
  // The laps go from long to short, and from a label to none, to an empty one and to a short one.
  // An absent label and an empty label are different values and must stay so.
  const Lap laps[] = {
      {std::string(300, 'L'), std::string("tcp://10.0.0.1:9999-a-long-label-beyond-inline")},
      {"s", std::nullopt},
      {"", std::string("")},
      {"mid-", std::string("w")},
  };
  for (const auto& lap : laps) {
    // The queue is empty at the start of each lap, so exactly this many offers must succeed; one
    // refused offer ends the test.
    for (size_t i = 0; i < kLogQueueCapacity; ++i) {
      LogEntry e{i, LogLevel::Info, "lorvik" + std::to_string(i % 7), lap.prefix + std::to_string(i), lap.label};
      ASSERT_TRUE(layer->offer(e));
    }
    ASSERT_EQ(receiver.drain_into(buf), kLogQueueCapacity);
    const auto got = buf.query(all);
    ASSERT_EQ(got.size(), kLogQueueCapacity);
    for (size_t i = 0; i < kLogQueueCapacity; ++i) {
      EXPECT_EQ(got[i].target, "lorvik" + std::to_string(i % 7));
      EXPECT_EQ(got[i].message, lap.prefix + std::to_string(i));
      EXPECT_EQ(got[i].label, lap.label) << i;
      EXPECT_EQ(got[i].timestamp_ns, i);
    }
  }
  // try_recv hands out the same entries.
  ASSERT_TRUE(layer->offer(LogEntry{7, LogLevel::Error, "t", "after", std::string("lbl")}));
  ASSERT_TRUE(layer->offer(LogEntry{8, LogLevel::Debug, "u", "no label", std::nullopt}));
  auto first = receiver.try_recv();
  auto second = receiver.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->message, "after");
  EXPECT_EQ(first->label, std::optional<std::string>("lbl"));
  EXPECT_EQ(second->message, "no label");
  EXPECT_EQ(second->label, std::nullopt);
  EXPECT_EQ(second->level, LogLevel::Debug);
  EXPECT_FALSE(receiver.try_recv());
}

// A sink that logs while it records an event: the inner line is formatted
// while the outer one is still being handed to the next sink.
class LoggingSink final : public log::Sink {
 public:
  std::optional<LogLevel> min_level() const override { return LogLevel::Trace; }
  // Refusing every other target is what ends the recursion: the line logged inside record() has
  // the target "lorvik_inner", so this sink is not called again for it.
  bool wants(LogLevel, std::string_view target) const override { return target == "lorvik_outer"; }
  void record(const log::Event&) override { LORVIK_LOG(LogLevel::Error, "lorvik_inner", "inner ", 42, " line"); }
};

TEST(LogCaptureNestedTest, LineLoggedFromASinkLeavesTheOuterLineIntact) {
  auto [layer, receiver] = LogCaptureLayer::create(std::nullopt);
  // The logging sink comes first, so the capture layer records the outer
  // line after the inner one was formatted.
  log::ScopedDefault scope(std::make_shared<const log::Subscriber>(
      std::vector<std::shared_ptr<log::Sink>>{std::make_shared<LoggingSink>(), layer}));
  LORVIK_LOG(LogLevel::Error, "lorvik_outer", "outer ", 1, " of a line long enough to need the heap");
  // This target is not wanted by the logging sink, so it takes the ordinary path and shows that a
  // line after a nested one is still formatted correctly.
  LORVIK_LOG(LogLevel::Error, "lorvik_plain", "plain ", 2);
  std::vector<std::pair<std::string, std::string>> got;
  while (auto e = receiver.try_recv()) got.emplace_back(e->target, e->message);
  // The inner line comes first: it is captured in full while the outer event is still inside the
  // first sink, and the capture layer gets the outer one afterwards.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"lorvik_inner", "inner 42 line"},
      {"lorvik_outer", "outer 1 of a line long enough to need the heap"},
      {"lorvik_plain", "plain 2"},
  };
  EXPECT_EQ(got, expected);
}

// Counts what it is asked and what it records; wants everything from `min` up.
class FloorSink final : public log::Sink {
 public:
  // No minimum level means a sink that wants nothing.
  explicit FloorSink(std::optional<LogLevel> min) : min_(min) {}
  std::optional<LogLevel> min_level() const override { return min_; }
  bool wants(LogLevel level, std::string_view) const override {
    ++asked;
    return min_ && level >= *min_;
  }
  void record(const log::Event& e) override { lines.push_back(std::string(e.message)); }
  // Mutable because wants() is const and still has to count its calls.
  mutable int asked = 0;
  std::vector<std::string> lines;

 private:
  std::optional<LogLevel> min_;
};

// A service thread's subscriber (the capture layer beside the console's
// subscriber) turns an event below both floors away without asking the
// console's sinks, yet still hands the console every event its floor admits,
// however far below the capture level.
TEST(CapturingSubscriberTest, FloorIsTheLowerOfCaptureAndBeside) {
  // The expected results are worked out from the level in force, so the test does not depend on
  // the environment it runs in.
  const LogLevel capture = capture_level();
  struct Case {
    const char* name;
    std::vector<std::optional<LogLevel>> beside;  // the console subscriber's sinks' floors
  };
  const Case cases[] = {
      {"errors only beside", {LogLevel::Error}},
      {"trace beside", {LogLevel::Trace}},
      {"debug among two sinks", {LogLevel::Warn, LogLevel::Debug}},
      {"a sink that wants nothing", {std::nullopt}},
      {"no sinks beside", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<log::Sink>> sinks;
    std::vector<std::shared_ptr<FloorSink>> floors;
    // Starts one above Error, meaning no floor at all, and each sink with a level can lower it.
    // With Warn and Debug sinks it ends at Debug; with no sinks it stays above Error and the
    // capture level decides the floor.
    int beside_floor = static_cast<int>(LogLevel::Error) + 1;
    for (const auto& level : c.beside) {
      floors.push_back(std::make_shared<FloorSink>(level));
      sinks.push_back(floors.back());
      if (level) beside_floor = std::min(beside_floor, static_cast<int>(*level));
    }
    auto beside = std::make_shared<const log::Subscriber>(std::move(sinks));
    auto [layer, receiver] = LogCaptureLayer::create(std::nullopt);
    auto subscriber = capturing_subscriber(layer, beside);
    const int floor = std::min(beside_floor, static_cast<int>(capture));
    // A floor exists even when no sink beside wants anything, because the capture layer
    // contributes its own.
    ASSERT_TRUE(subscriber->min_level().has_value());
    EXPECT_EQ(static_cast<int>(*subscriber->min_level()), floor);

    log::ScopedDefault scope(subscriber);
    for (int level = static_cast<int>(LogLevel::Trace); level <= static_cast<int>(LogLevel::Error); ++level) {
      const auto l = static_cast<LogLevel>(level);
      // "scheduling" is one of the capture categories, so the target passes and the level alone
      // decides whether the event is enabled.
      EXPECT_EQ(log::enabled(l, "scheduling"), level >= floor) << level;
      LORVIK_LOG(l, "scheduling", "at ", level);
    }
    for (const auto& f : floors) {
      std::vector<std::string> expected;
      for (int level = static_cast<int>(LogLevel::Trace); level <= static_cast<int>(LogLevel::Error); ++level) {
        // Each sink beside is held to its own floor, not the common one: with Warn and Debug
        // sinks, a Debug line reaches the second and not the first.
        if (f->min_level() && level >= static_cast<int>(*f->min_level())) expected.push_back(str_cat("at ", level));
      }
      EXPECT_EQ(f->lines, expected);
    }
    // With the floor at Trace there is no lower level to try, so the check is skipped.
    if (floor > static_cast<int>(LogLevel::Trace)) {
      // Below both floors no sink beside is asked.
      auto asked = [&] {
        int n = 0;
        for (const auto& f : floors) n += f->asked;
        return n;
      };
      // The count before and after must match: an event refused by the common floor ends there,
      // without a wants() call on any sink beside.
      const int before = asked();
      EXPECT_FALSE(log::enabled(LogLevel::Trace, "scheduling"));
      EXPECT_EQ(asked(), before);
    }
    std::vector<std::string> captured;
    while (auto e = receiver.try_recv()) captured.push_back(e->message);
    std::vector<std::string> expected;
    // The capture layer records from its own level upwards, however low the floor beside it lies.
    for (int level = static_cast<int>(capture); level <= static_cast<int>(LogLevel::Error); ++level) {
      expected.push_back(str_cat("at ", level));
    }
    EXPECT_EQ(captured, expected);
  }
}

// The ring against a plain model (the last `capacity` entries) after every
// push, for texts of many lengths: wrapping, skipped tails, growing and
// shrinking the text storage must never show in what a query returns.
TEST(LogBufferTest, MatchesTheLastEntriesModelForAnyTextLengths) {
  struct Case {
    const char* name;
    size_t capacity;
    size_t pushes;
    // How often the whole ring is compared with the model. A comparison visits every live entry,
    // so the case with 3000 slots is checked at every 97th push to keep the test quick.
    size_t check_every;
    // Text length of push i, from a pseudo-random draw.
    size_t (*length)(uint64_t draw, size_t i);
  };
  const Case cases[] = {
      {"one slot", 1, 300, 1, [](uint64_t d, size_t) -> size_t { return d % 200; }},
      {"two slots, empties", 2, 300, 1, [](uint64_t d, size_t) -> size_t { return d % 3 == 0 ? 0 : d % 50; }},
      {"short lines", 7, 3000, 1, [](uint64_t d, size_t) -> size_t { return d % 40; }},
      {"mixed", 64, 4000, 1, [](uint64_t d, size_t) -> size_t { return d % 3000; }},
      {"bursts of long lines", 50, 3000, 1,
       [](uint64_t d, size_t i) -> size_t { return (i / 100) % 5 == 4 ? 20000 + d % 50000 : d % 120; }},
      {"many slots", 3000, 20000, 97, [](uint64_t d, size_t) -> size_t { return 60 + d % 90; }},
      // Lengths over five orders of magnitude: the storage grows while the
      // ring is full and shrinks with older entries still live.
      {"heavy tail", 5, 8000, 1, [](uint64_t d, size_t) -> size_t { return (size_t{1} << (d % 17)) + (d >> 40) % 64; }},
      {"heavy tail, more slots", 23, 3000, 1,
       [](uint64_t d, size_t) -> size_t { return (size_t{1} << (d % 16)) + (d >> 40) % 64; }},
  };
  for (const auto& c : cases) {
    LogBuffer buf(c.capacity);
    std::deque<LogEntry> model;
    // A fixed starting value gives the same lengths on every run, so a failure can be repeated. It
    // must not be zero, because the shifts and xors below would then return zero forever.
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    auto draw = [&rng] {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      return rng;
    };
    for (size_t i = 0; i < c.pushes; ++i) {
      const size_t len = c.length(draw(), i);
      // The drawn length is shared out among target, label and message so that the three add up to
      // it. With a length of 10 and draws of 7 and 9, the target takes 7, the label the remaining
      // 3 and the message is empty.
      const size_t target_len = std::min<size_t>(len, draw() % 24);
      const size_t label_len = std::min<size_t>(len - target_len, draw() % 16);
      // A label without text is either present but empty or absent, decided by a draw, so both
      // forms occur.
      const bool has_label = label_len > 0 || draw() % 2 == 0;
      LogEntry e;
      e.timestamp_ns = i;
      e.level = static_cast<LogLevel>(draw() % 5);
      e.target.assign(target_len, static_cast<char>('a' + i % 26));
      e.message.assign(len - target_len - label_len, static_cast<char>('A' + i % 26));
      // The digit repeats every 10 pushes and the letters every 26, so messages of two bytes or
      // more with equal length first look alike again after 130 pushes. That makes a mix-up
      // between nearby entries visible.
      if (!e.message.empty()) e.message.front() = static_cast<char>('0' + i % 10);
      if (has_label) e.label = std::string(label_len, static_cast<char>('k' + i % 10));
      // The ring gets the entry before it is moved into the model; the other way round it would be
      // handed a moved-from entry.
      buf.push(e);
      model.push_back(std::move(e));
      if (model.size() > c.capacity) model.pop_front();
      // The last push is compared whatever the interval, so every case ends with a full check.
      if (i % c.check_every != 0 && i + 1 != c.pushes) continue;
      LogQuery all;
      all.limit = c.capacity;
      const auto got = buf.query(all);
      ASSERT_EQ(got.size(), model.size()) << c.name << " after " << i;
      for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].timestamp_ns, model[k].timestamp_ns) << c.name << " after " << i;
        ASSERT_EQ(got[k].level, model[k].level) << c.name << " after " << i;
        ASSERT_EQ(got[k].target, model[k].target) << c.name << " after " << i;
        ASSERT_EQ(got[k].message, model[k].message) << c.name << " after " << i;
        ASSERT_EQ(got[k].label, model[k].label) << c.name << " after " << i;
      }
    }
    EXPECT_EQ(buf.total(), c.pushes) << c.name;
    EXPECT_EQ(buf.size(), std::min(c.capacity, c.pushes)) << c.name;
  }
}

// At a steady rate the text storage stops growing, and after a burst of long
// lines has been overwritten it shrinks back.
TEST(LogBufferTest, TextStorageFollowsWhatTheRingHolds) {
  LogBuffer buf(1000);
  const std::string line(100, 'x');
  auto push_lines = [&](size_t n, const std::string& text) {
    for (size_t i = 0; i < n; ++i) buf.push(LogEntry{i, LogLevel::Info, "client", text, std::nullopt});
  };
  // Five full laps, enough for the storage to settle before its size is taken as the reference.
  push_lines(5000, line);
  const size_t steady = buf.text_bytes_reserved();
  // A line is 6 bytes of target and 100 of message, so a full ring holds about 106,000 bytes and
  // the bound leaves plenty of room.
  EXPECT_LE(steady, 1024u * 1024u);  // 1000 lines of ~106 bytes
  push_lines(20000, line);
  // Twenty more laps of the same lines must not change the storage by a single byte.
  EXPECT_EQ(buf.text_bytes_reserved(), steady);
  // Fifty messages of 1 MiB are all live at once in a ring of 1000, so the storage cannot be
  // smaller than their sum.
  push_lines(50, std::string(1 << 20, 'y'));  // 50 MiB live for a while
  EXPECT_GE(buf.text_bytes_reserved(), 50u << 20);
  // The first 1000 pushes overwrite the last of the long lines, and the second lap gives the
  // storage time to shrink below the earlier bound.
  push_lines(2000, line);
  EXPECT_LE(buf.text_bytes_reserved(), 1024u * 1024u);
  LogQuery all;
  // The newest entry is read back to show that shrinking the storage kept its text intact.
  all.limit = 1;
  const auto last = buf.query(all);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].message, line);
}

}  // namespace
}  // namespace lorvik
