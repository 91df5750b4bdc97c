#include "core/tracing/held_spans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/tracing/clock.h"
#include "core/tracing/span.h"

namespace lorvik {
namespace {

// The ring is process-wide: each test starts from a fresh one and leaves
// recording off.
class HeldSpansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disable_tracing();
    enable_tracing(1000);
    ASSERT_TRUE(take_spans().empty());
  }
  void TearDown() override {
    disable_tracing();
    (void)take_spans();
  }

  static std::vector<std::string> Names(const std::vector<SpanEvent>& spans) {
    std::vector<std::string> out;
    for (const SpanEvent& s : spans) out.emplace_back(s.name);
    return out;
  }
};

// The phases of one task as the executor times them: the ring sees nothing
// while the holder lives, then every span in the order opened, each with its
// own times (not the holder's end), the id it took as it started, the task's
// trace and key.
TEST_F(HeldSpansTest, SpansReachTheRingWhenTheHolderGoesInOpeningOrder) {
  const std::string key = "noop-5c5f2b3a9e1d4c7f8a6b0e2d4f6a8c1e-12345";
  const uint64_t before = now_ns();
  const uint64_t id_before = next_span_id();
  uint64_t id_between = 0;
  uint64_t id_after = 0;
  uint64_t closed_by = 0;
  {
    HeldSpans spans(42, 7, key);
    { const HeldSpans::Scope s = spans.open("worker.exec.gil"); }
    // Taken after the first span started and before the others: the spans'
    // ids fall on either side of it, not after every other id of the time.
    id_between = next_span_id();
    {
      const HeldSpans::Scope outer = spans.open("worker.exec.deserialize");
      const HeldSpans::Scope inner = spans.open("worker.exec.call");
    }
    closed_by = now_ns();
    id_after = next_span_id();
    EXPECT_TRUE(query_spans({}).events.empty());
    // Time passes between the last close and the record: the spans keep
    // their own ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<SpanEvent> spans = take_spans();
  ASSERT_EQ(Names(spans), (std::vector<std::string>{"worker.exec.gil", "worker.exec.deserialize", "worker.exec.call"}));
  uint64_t last_id = id_before;
  for (const SpanEvent& s : spans) {
    SCOPED_TRACE(s.name);
    EXPECT_GT(s.span_id, last_id);
    last_id = s.span_id;
    EXPECT_EQ(s.trace_id, 42u);
    EXPECT_EQ(s.parent_span_id, 7u);
    EXPECT_EQ(s.keys, std::vector<std::string>{key});
    EXPECT_TRUE(s.metadata.empty());
    EXPECT_FALSE(s.count.has_value());
    EXPECT_LE(before, s.start_ns);
    EXPECT_LE(s.start_ns, s.end_ns);
    EXPECT_LE(s.end_ns, closed_by);
  }
  EXPECT_LT(spans[0].span_id, id_between);
  EXPECT_GT(spans[1].span_id, id_between);
  EXPECT_LT(spans[2].span_id, id_after);
  // The inner span closed first and lies within the outer one.
  EXPECT_LE(spans[1].start_ns, spans[2].start_ns);
  EXPECT_LE(spans[2].end_ns, spans[1].end_ns);
  EXPECT_LE(spans[0].end_ns, spans[1].start_ns);
}

struct KeyCase {
  const char* name;
  std::string key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class HeldSpansKeyTest : public HeldSpansTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(HeldSpansKeyTest, KeyComesBackWhole) {
  const std::string& key = GetParam().key;
  {
    HeldSpans spans(1, 2, key);
    const HeldSpans::Scope s = spans.open("worker.exec.call");
  }
  SpanFilter by_key;
  by_key.task_key = key;
  const std::vector<SpanEvent> found = query_spans(by_key).events;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].keys, std::vector<std::string>{key});
}

INSTANTIATE_TEST_SUITE_P(Keys, HeldSpansKeyTest,
                         ::testing::Values(KeyCase{"Empty", ""}, KeyCase{"Short", "task-1"},
                                           KeyCase{"AtTheInlineLimit", std::string(kSpanInlineKeyBytes, 'k')},
                                           KeyCase{"PastTheInlineLimit", std::string(kSpanInlineKeyBytes + 1, 'k')},
                                           KeyCase{"Long", std::string(300, 'x')}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// More spans than the holder keeps: none is lost, the extra ones go into the
// ring as they close (before the held ones), the rest when the holder goes.
TEST_F(HeldSpansTest, SpansBeyondTheCapacityAreRecordedAtTheirClose) {
  const char* const names[] = {"worker.exec.gil", "worker.exec.deserialize", "worker.exec.call", "worker.idle",
                               "worker.paused", "worker.handle_event"};
  static_assert(std::size(names) == HeldSpans::kCapacity + 2);
  {
    HeldSpans spans(3, 0, "k");
    for (const char* name : names) {
      const HeldSpans::Scope s = spans.open(name);
    }
    EXPECT_EQ(Names(query_spans({}).events), (std::vector<std::string>{"worker.paused", "worker.handle_event"}));
  }
  EXPECT_EQ(Names(take_spans()), (std::vector<std::string>{"worker.paused", "worker.handle_event", "worker.exec.gil",
                                                           "worker.exec.deserialize", "worker.exec.call",
                                                           "worker.idle"}));
}

// A scope moved closes once, where its last owner ends.
TEST_F(HeldSpansTest, MovedScopeClosesOnce) {
  uint64_t moved_at = 0;
  {
    HeldSpans spans(3, 0, "k");
    std::optional<HeldSpans::Scope> kept;
    {
      HeldSpans::Scope s = spans.open("worker.exec.call");
      kept.emplace(std::move(s));
    }
    moved_at = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kept.reset();
  }
  const std::vector<SpanEvent> spans = take_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_GT(spans[0].end_ns, moved_at);
}

// Spans opened and closed at readings the caller took carry exactly those
// times; the scope's own end then changes nothing. Off, the readings are not
// even converted.
TEST_F(HeldSpansTest, SpansAtCallersReadingsKeepThoseTimes) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point t0 = Steady::now();
  const Steady::time_point t1 = t0 + std::chrono::microseconds(3);
  const Steady::time_point t2 = t1 + std::chrono::microseconds(5);
  {
    HeldSpans spans(3, 0, "k");
    HeldSpans::Scope gil = spans.open_at("worker.exec.gil", t0);
    gil.close_at(t1);
    HeldSpans::Scope call = spans.open_at("worker.exec.call", t1);
    call.close_at(t2);
    call.close_at(t2 + std::chrono::seconds(1));  // closed already: ignored
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::vector<SpanEvent> spans = take_spans();
  ASSERT_EQ(Names(spans), (std::vector<std::string>{"worker.exec.gil", "worker.exec.call"}));
  EXPECT_EQ(spans[0].start_ns, now_ns_at(t0));
  EXPECT_EQ(spans[0].end_ns, now_ns_at(t1));
  EXPECT_EQ(spans[1].start_ns, now_ns_at(t1));
  EXPECT_EQ(spans[1].end_ns, now_ns_at(t2));
  EXPECT_EQ(spans[1].end_ns - spans[1].start_ns, 5000u);
  EXPECT_LT(spans[0].span_id, spans[1].span_id);

  disable_tracing();
  {
    HeldSpans spans(3, 0, "k");
    HeldSpans::Scope s = spans.open_at("worker.exec.call", t0);
    enable_tracing(1000);
    s.close_at(t1);
  }
  EXPECT_TRUE(take_spans().empty());
}

// Recording off when a span opens: nothing. Switched off before the holder
// goes: dropped, as a guard outliving recording is.
TEST_F(HeldSpansTest, NothingIsRecordedWhileOff) {
  disable_tracing();
  {
    HeldSpans spans(3, 0, "k");
    const HeldSpans::Scope s = spans.open("worker.exec.call");
    enable_tracing(1000);
  }
  EXPECT_TRUE(take_spans().empty());
  {
    HeldSpans spans(3, 0, "k");
    { const HeldSpans::Scope s = spans.open("worker.exec.call"); }
    disable_tracing();
  }
  EXPECT_TRUE(take_spans().empty());
}

}  // namespace
}  // namespace lorvik
