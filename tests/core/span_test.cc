#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/tracing/span_internal.h"
#include "core/util/env.h"

namespace lorvik {
namespace {

// The ring is process-wide: every test starts from a fresh ring (off, then on
// again, which discards earlier spans) and leaves recording off.
class SpanRingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    disable_tracing();
    (void)take_spans();
  }

  static void Fresh(size_t capacity) {
    disable_tracing();
    enable_tracing(capacity);
    ASSERT_TRUE(tracing_enabled());
    ASSERT_TRUE(take_spans().empty());
  }

  static SpanEvent Event(uint64_t id, uint64_t start = 10, uint64_t end = 20,
                         const char* name = "worker.idle", std::vector<std::string> keys = {}) {
    SpanEvent e;
    e.span_id = id;
    e.name = name;
    e.start_ns = start;
    e.end_ns = end;
    e.keys = std::move(keys);
    return e;
  }

  static void Record(uint64_t id) { record_span(Event(id)); }
  static void RecordIds(std::initializer_list<uint64_t> ids) {
    for (uint64_t id : ids) Record(id);
  }

  static std::vector<uint64_t> IdsOf(const std::vector<SpanEvent>& events) {
    std::vector<uint64_t> out;
    for (const auto& e : events) out.push_back(e.span_id);
    return out;
  }
  static std::vector<uint64_t> QueryIds(const SpanFilter& f) { return IdsOf(query_spans(f).events); }
  static std::vector<uint64_t> RingIds() { return QueryIds({}); }
};

using Ids = std::vector<uint64_t>;

// ---- Capacity and eviction -------------------------------------------------

struct CapacityCase {
  size_t capacity;
  Ids kept;  // after recording ids 1..5
};

std::string Text(const Ids& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << "capacity " << c.capacity; }

class SpanRingCapacityTest : public SpanRingTest,
                             public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(SpanRingCapacityTest, KeepsTheNewestEventsOldestFirst) {
  Fresh(GetParam().capacity);
  RecordIds({1, 2, 3, 4, 5});
  EXPECT_EQ(RingIds(), GetParam().kept);
  EXPECT_EQ(IdsOf(take_spans()), GetParam().kept);
  EXPECT_TRUE(take_spans().empty());
}

INSTANTIATE_TEST_SUITE_P(Capacities, SpanRingCapacityTest,
                         ::testing::Values(CapacityCase{3, {3, 4, 5}},
                                           // 0 still keeps the single newest span.
                                           CapacityCase{0, {5}}, CapacityCase{1, {5}},
                                           CapacityCase{5, {1, 2, 3, 4, 5}},
                                           CapacityCase{100, {1, 2, 3, 4, 5}}));

// A ring large enough for its storage to be kept in huge pages wraps like a
// small one, and gives its storage back when a fresh ring replaces it.
TEST_F(SpanRingTest, ALargeRingWrapsAndIsReplacedLikeASmallOne) {
  constexpr uint64_t kCapacity = 40'000;  // 5 MB of slots
  for (int ring = 0; ring < 2; ++ring) {
    Fresh(kCapacity);
    for (uint64_t id = 1; id <= kCapacity + 3; ++id) Record(id);
    const std::vector<SpanEvent> spans = take_spans();
    ASSERT_EQ(spans.size(), kCapacity);
    EXPECT_EQ(spans.front().span_id, 4u);
    EXPECT_EQ(spans.back().span_id, kCapacity + 3);
  }
  Fresh(2);
  RecordIds({1, 2, 3});
  EXPECT_EQ(RingIds(), (Ids{2, 3}));
}

TEST_F(SpanRingTest, CapacityZeroAlwaysHoldsTheLastRecordedSpan) {
  Fresh(0);
  EXPECT_TRUE(RingIds().empty());
  for (uint64_t id = 1; id <= 4; ++id) {
    Record(id);
    EXPECT_EQ(RingIds(), Ids{id});
    EXPECT_EQ(query_spans({}).total, 1u);
  }
}

TEST_F(SpanRingTest, TakingKeepsTheCapacity) {
  Fresh(3);
  RecordIds({1, 2});
  EXPECT_EQ(IdsOf(take_spans()), (Ids{1, 2}));
  RecordIds({3, 4, 5, 6, 7});
  EXPECT_EQ(IdsOf(take_spans()), (Ids{5, 6, 7}));
}

// After a take in the middle of a wrapped ring, queries by name and id still
// see each event as it was recorded, not a neighbour's name or id.
TEST_F(SpanRingTest, QueriesAfterATakeSeeEachEventsOwnNameAndId) {
  Fresh(4);
  for (uint64_t id = 1; id <= 6; ++id) record_span(Event(id, 10, 20, "worker.idle"));
  (void)take_spans();
  record_span(Event(7, 10, 20, "client.gather"));
  record_span(Event(8, 10, 20, "worker.idle"));
  record_span(Event(9, 10, 20, "client.gather"));
  SpanFilter f;
  f.name_prefix = "client.";
  EXPECT_EQ(QueryIds(f), (Ids{7, 9}));
  f.min_span_id = 7;
  EXPECT_EQ(QueryIds(f), Ids{9});
  f.name_prefix = "worker.";
  EXPECT_EQ(QueryIds(f), Ids{8});
}

// Every shape of event comes back from the ring as it was recorded, through
// each way of reading it, including events the ring keeps in its own slot
// (one short key, no metadata) beside those it cannot, and slots overwritten
// by an event of another shape as the ring wraps.
TEST_F(SpanRingTest, EveryShapeOfEventComesBackWhole) {
  const std::string at_limit(77, 'k');
  const std::string past_limit(78, 'k');
  struct Shape {
    const char* what;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::optional<uint64_t> count;
  };
  const std::vector<Shape> shapes = {
      {"no keys", {}, {}, std::nullopt},
      {"one key", {"noop-0-call1-1"}, {}, 7},
      {"one empty key", {""}, {}, std::nullopt},
      {"one key at the slot's limit", {at_limit}, {}, 0},
      {"one key past the slot's limit", {past_limit}, {}, std::nullopt},
      {"a key holding NUL bytes", {std::string("a\0b\0", 4)}, {}, 3},
      {"two keys", {"a", "b"}, {}, std::nullopt},
      {"metadata only", {}, {{"uncompressed_bytes", "10"}, {"compressed_bytes", "5"}}, 10},
      {"a key and metadata", {"k"}, {{"m", "v"}}, std::nullopt},
      {"one key again", {"x"}, {}, std::nullopt},
      {"no keys again", {}, {}, 1},
  };
  auto event_of = [](const Shape& shape, uint64_t id) {
    SpanEvent e;
    e.trace_id = id * 10;
    e.span_id = id;
    e.parent_span_id = id + 100;
    e.name = id % 2 ? "worker.exec.call" : "client.gather";
    // Every other event ends before it starts: both times are kept as given.
    e.start_ns = id % 3 ? 1000 + id : 5000;
    e.end_ns = 2000 + id;
    e.count = shape.count;
    e.keys = shape.keys;
    e.metadata = shape.metadata;
    return e;
  };
  auto wire = [](const std::vector<SpanEvent>& events) {
    std::vector<SpanEventWire> out;
    for (const SpanEvent& e : events) out.push_back(SpanEventWire::from_event(e));
    return out;
  };
  constexpr size_t kCapacity = 3;
  for (const int pass : {1, 2}) {
    Fresh(kCapacity);
    std::vector<SpanEvent> recorded;
    uint64_t position = 0;
    for (size_t i = 0; i < shapes.size(); ++i) {
      // The second pass starts one shape later, so each shape overwrites others.
      const Shape& shape = shapes[(i + static_cast<size_t>(pass) - 1) % shapes.size()];
      const uint64_t id = i + 1;
      record_span(event_of(shape, id));
      recorded.push_back(event_of(shape, id));
      const std::vector<SpanEvent> kept(recorded.end() - static_cast<ptrdiff_t>(std::min(kCapacity, recorded.size())),
                                        recorded.end());
      SCOPED_TRACE(std::string(shape.what) + ", pass " + std::to_string(pass));

      const SpanQueryResult all = query_spans({});
      EXPECT_EQ(wire(all.events), wire(kept));
      for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(all.events[k].name, kept[k].name);

      std::vector<SpanEvent> visited;
      const SpanVisitor visitor[] = {{{}, [&](const SpanEvent& e) { visited.push_back(e); }}};
      visit_spans_since(visitor, position);
      ASSERT_EQ(visited.size(), 1u);
      EXPECT_EQ(SpanEventWire::from_event(visited[0]), SpanEventWire::from_event(recorded.back()));

      for (const std::string& key : shape.keys) {
        SpanFilter f;
        f.task_key = key;
        f.limit = 1;
        const SpanQueryResult found = query_spans(f);
        ASSERT_EQ(found.events.size(), 1u);
        EXPECT_EQ(found.events[0].span_id, id);
      }
      // A key one byte longer or shorter than a kept one never matches it.
      if (!shape.keys.empty() && shape.metadata.empty() && shape.keys.size() == 1) {
        SpanFilter f;
        f.task_key = shape.keys[0] + "k";
        f.min_span_id = id - 1;
        EXPECT_TRUE(query_spans(f).events.empty());
      }
    }
    const std::vector<SpanEvent> kept(recorded.end() - kCapacity, recorded.end());
    EXPECT_EQ(wire(take_spans()), wire(kept));
    EXPECT_TRUE(take_spans().empty());
    EXPECT_EQ(query_spans({}).total, 0u);
  }
}

TEST_F(SpanRingTest, TakeOnAnEmptyEnabledRingLeavesRecordingOn) {
  Fresh(4);
  EXPECT_TRUE(take_spans().empty());
  EXPECT_TRUE(tracing_enabled());
  Record(1);
  EXPECT_EQ(IdsOf(take_spans()), Ids{1});
}

// ---- Switching on and off --------------------------------------------------

TEST_F(SpanRingTest, SecondEnableWhileOnChangesNothing) {
  Fresh(2);
  RecordIds({1, 2});
  enable_tracing(10);
  EXPECT_EQ(RingIds(), (Ids{1, 2}));  // events stay
  RecordIds({3, 4});
  EXPECT_EQ(RingIds(), (Ids{3, 4}));  // capacity still 2
}

TEST_F(SpanRingTest, OffKeepsEventsReadableAndDropsNewOnes) {
  Fresh(5);
  RecordIds({1, 2});
  disable_tracing();
  EXPECT_FALSE(tracing_enabled());
  Record(3);
  EXPECT_EQ(query_spans({}).total, 2u);
  EXPECT_EQ(IdsOf(take_spans()), (Ids{1, 2}));
}

TEST_F(SpanRingTest, OffThenOnDiscardsSpansAndAppliesTheNewCapacity) {
  Fresh(2);
  RecordIds({1, 2});
  disable_tracing();
  enable_tracing(4);
  EXPECT_TRUE(tracing_enabled());
  EXPECT_TRUE(RingIds().empty());
  RecordIds({3, 4, 5, 6, 7});
  EXPECT_EQ(RingIds(), (Ids{4, 5, 6, 7}));
}

// A capacity far beyond what memory holds: enabling never aborts or throws.
// The ring is either capped (on and usable) or refused (previous state kept).
TEST_F(SpanRingTest, HugeCapacityIsCappedOrRefusedWithoutHarm) {
  Fresh(3);
  RecordIds({1, 2});
  disable_tracing();
  enable_tracing(SIZE_MAX);
  if (tracing_enabled()) {
    EXPECT_TRUE(RingIds().empty());
    RecordIds({3, 4, 5, 6});
    EXPECT_EQ(RingIds(), (Ids{3, 4, 5, 6}));
  } else {
    EXPECT_EQ(RingIds(), (Ids{1, 2}));
  }
}

// ---- Queries ---------------------------------------------------------------

struct LimitCase {
  std::optional<uint64_t> limit;
  Ids returned;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << "limit " << (c.limit ? std::to_string(*c.limit) : "none");
}

class SpanQueryLimitTest : public SpanRingTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SpanQueryLimitTest, ReturnsTheNewestUpToTheLimitOldestFirst) {
  Fresh(10);
  RecordIds({1, 2, 3, 4, 5});
  SpanFilter f;
  f.limit = GetParam().limit;
  SpanQueryResult r = query_spans(f);
  EXPECT_EQ(IdsOf(r.events), GetParam().returned);
  EXPECT_EQ(r.total, 5u);
  EXPECT_EQ(RingIds(), (Ids{1, 2, 3, 4, 5}));  // queries leave the ring alone
}

INSTANTIATE_TEST_SUITE_P(Limits, SpanQueryLimitTest,
                         ::testing::Values(LimitCase{2, {4, 5}}, LimitCase{0, {}},
                                           LimitCase{1, {5}}, LimitCase{5, {1, 2, 3, 4, 5}},
                                           LimitCase{UINT64_MAX, {1, 2, 3, 4, 5}},
                                           LimitCase{std::nullopt, {1, 2, 3, 4, 5}}));

// A process that never enabled tracing has no ring and an unanchored clock.
// Checked in a child process started afresh, so no other test's ring leaks in.
TEST(SpanRingFreshProcess, NothingIsKeptBeforeTheFirstEnable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !tracing_enabled() && !process_clock().anchored();
        record_span(SpanEvent{});
        ok = ok && !span_with_key(0, 0, "worker.idle", "k").has_value();
        SpanQueryResult r = query_spans({});
        ok = ok && r.events.empty() && r.total == 0 && take_spans().empty();
        enable_tracing(2);
        ok = ok && tracing_enabled() && process_clock().anchored() && take_spans().empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SpanRingTest, LimitCountsOnlyMatchingEvents) {
  Fresh(10);
  record_span(Event(1, 0, 1, "client.gather"));
  record_span(Event(2, 0, 1, "worker.idle"));
  record_span(Event(3, 0, 1, "client.submit.send"));
  record_span(Event(4, 0, 1, "worker.paused"));
  record_span(Event(5, 0, 1, "client.map.send"));
  SpanFilter f;
  f.name_prefix = "client.";
  f.limit = 2;
  SpanQueryResult r = query_spans(f);
  EXPECT_EQ(IdsOf(r.events), (Ids{3, 5}));
  EXPECT_EQ(r.total, 5u);
}

struct MinIdCase {
  Ids appended;
  uint64_t min_span_id;
  Ids returned;
};

void PrintTo(const MinIdCase& c, std::ostream* os) {
  *os << "ring " << Text(c.appended) << " min_span_id " << c.min_span_id;
}

class SpanQueryMinIdTest : public SpanRingTest, public ::testing::WithParamInterface<MinIdCase> {};

// The walk from the newest stops at the first id not above the mark, even
// when greater ids lie further back.
TEST_P(SpanQueryMinIdTest, StopsAtTheFirstIdNotAboveTheMark) {
  Fresh(10);
  for (uint64_t id : GetParam().appended) Record(id);
  SpanFilter f;
  f.min_span_id = GetParam().min_span_id;
  SpanQueryResult r = query_spans(f);
  EXPECT_EQ(IdsOf(r.events), GetParam().returned);
  EXPECT_EQ(r.total, GetParam().appended.size());
}

INSTANTIATE_TEST_SUITE_P(MinIds, SpanQueryMinIdTest,
                         ::testing::Values(MinIdCase{{7, 9, 8}, 8, {}},
                                           MinIdCase{{7, 9, 8}, 7, {9, 8}},
                                           MinIdCase{{7, 9, 8}, 6, {7, 9, 8}},
                                           MinIdCase{{9, 7, 10, 11}, 8, {10, 11}},
                                           MinIdCase{{1, 2, 3}, 3, {}},
                                           MinIdCase{{1, 2, 3}, 0, {1, 2, 3}}));

// A poller that raises its mark to the highest id it has seen gets every
// span once when spans end in id order.
TEST_F(SpanRingTest, HighWaterMarkPollingSeesEachSpanOnce) {
  Fresh(100);
  std::vector<uint64_t> seen;
  uint64_t mark = 0;
  uint64_t next = 1;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < round + 1; ++i) Record(next++);
    SpanFilter f;
    f.min_span_id = mark;
    f.limit = 200;
    for (const auto& e : query_spans(f).events) {
      seen.push_back(e.span_id);
      mark = std::max(mark, e.span_id);
    }
  }
  Ids expected(next - 1);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(seen, expected);
}

// A poller keeping its mark at the newest span of each non-empty answer gets
// from query_spans_since exactly what query_spans gives it, whatever the mix
// of names, ids ending out of order, rare matches, limits and a wrapping ring;
// and visit_spans_since shows it the same events, newest first, also when it
// walks for two pollers at once that share one position, each with its own
// mark and prefix, the other prefix matching often.
TEST_F(SpanRingTest, PollingSinceAPositionAnswersAsTheWholeWalk) {
  for (const uint64_t limit : {uint64_t{3}, uint64_t{1000}}) {
    Fresh(64);
    std::mt19937 rng(7);
    const char* const names[] = {"client.gather", "worker.idle", "worker.exec.call", "client.map.send"};
    uint64_t next_id = 1;
    uint64_t whole_mark = 0, since_mark = 0, position = 0;
    uint64_t visit_mark = 0, visit_position = 0;
    uint64_t exec_whole_mark = 0, shared_mark = 0, shared_exec_mark = 0, shared_position = 0;
    for (int round = 0; round < 300; ++round) {
      for (uint32_t i = rng() % 40; i > 0; --i) {
        // Now and then a span that started well before the ones around it.
        const uint64_t id = rng() % 5 == 0 && next_id > 30 ? next_id - 1 - rng() % 30 : next_id;
        record_span(Event(id, 10, 20, names[rng() % 10 < 9 ? 1 + rng() % 2 : (rng() % 2) * 3]));
        ++next_id;
      }
      auto filter = [limit](const char* prefix, uint64_t mark) {
        SpanFilter f;
        f.name_prefix = prefix;
        f.limit = limit;
        f.min_span_id = mark;
        return f;
      };
      const Ids whole = IdsOf(query_spans(filter("client.", whole_mark)).events);
      const Ids since = IdsOf(query_spans_since(filter("client.", since_mark), position).events);
      ASSERT_EQ(since, whole) << "round " << round << ", limit " << limit;
      Ids visited;
      const SpanVisitor one[] = {
          {filter("client.", visit_mark), [&](const SpanEvent& e) { visited.push_back(e.span_id); }},
      };
      visit_spans_since(one, visit_position);
      std::reverse(visited.begin(), visited.end());
      ASSERT_EQ(visited, whole) << "round " << round << ", limit " << limit;

      const Ids exec_whole = IdsOf(query_spans(filter("worker.exec.", exec_whole_mark)).events);
      Ids shared, shared_exec;
      const SpanVisitor visitors[] = {
          {filter("client.", shared_mark), [&](const SpanEvent& e) { shared.push_back(e.span_id); }},
          {filter("worker.exec.", shared_exec_mark), [&](const SpanEvent& e) { shared_exec.push_back(e.span_id); }},
      };
      visit_spans_since(visitors, shared_position);
      std::reverse(shared.begin(), shared.end());
      std::reverse(shared_exec.begin(), shared_exec.end());
      ASSERT_EQ(shared, whole) << "round " << round << ", limit " << limit;
      ASSERT_EQ(shared_exec, exec_whole) << "round " << round << ", limit " << limit;
      EXPECT_EQ(shared_position, visit_position);

      if (!whole.empty()) whole_mark = since_mark = visit_mark = shared_mark = whole.back();
      if (!exec_whole.empty()) exec_whole_mark = shared_exec_mark = exec_whole.back();
    }
  }
}

// The walk covers only what was recorded since the caller's position.
TEST_F(SpanRingTest, PollingSinceAPositionWalksOnlyNewEvents) {
  Fresh(10);
  RecordIds({1, 2, 3});
  uint64_t position = 0;
  EXPECT_EQ(IdsOf(query_spans_since({}, position).events), (Ids{1, 2, 3}));
  EXPECT_TRUE(query_spans_since({}, position).events.empty());
  RecordIds({4, 5});
  SpanQueryResult r = query_spans_since({}, position);
  EXPECT_EQ(IdsOf(r.events), (Ids{4, 5}));
  EXPECT_EQ(r.total, 5u);
  // More new events than the ring holds: the ring's whole content.
  for (uint64_t id = 6; id <= 30; ++id) Record(id);
  EXPECT_EQ(IdsOf(query_spans_since({}, position).events), (Ids{21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
  // A position from a ring since replaced still sees the new ring whole.
  Fresh(10);
  RecordIds({40, 41});
  EXPECT_EQ(IdsOf(query_spans_since({}, position).events), (Ids{40, 41}));
}

// A walk for a mark taken earlier (spans_recorded() then) answers as a walk
// at that moment would have, passing over what was recorded since; what the
// ring overwrote meanwhile is missing; the position moves to the mark, so the
// next walk starts with the events passed over.
TEST_F(SpanRingTest, AWalkForAnEarlierMarkAnswersAsItWouldHaveThen) {
  struct Case {
    const char* what;
    size_t capacity;
    Ids before;  // recorded after the poller's position, before the mark
    Ids after;   // recorded after the mark
    Ids answer;  // the walk for the mark, oldest first
    Ids next;    // the walk after it, up to now
  };
  const Case cases[] = {
      {"later events passed over", 10, {1, 2, 3}, {4, 5}, {1, 2, 3}, {4, 5}},
      {"nothing before the mark", 10, {}, {4, 5}, {}, {4, 5}},
      {"nothing after the mark", 10, {1, 2}, {}, {1, 2}, {}},
      {"the answer's oldest overwritten", 5, {1, 2, 3, 4}, {5, 6, 7}, {3, 4}, {5, 6, 7}},
      {"the answer wholly overwritten", 3, {1, 2}, {3, 4, 5}, {}, {3, 4, 5}},
      {"the passed-over events overwritten too", 2, {1, 2}, {3, 4, 5}, {}, {4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh(c.capacity);
    Record(100);
    uint64_t position = 0;
    const SpanVisitor nothing[] = {{{}, [](const SpanEvent&) {}}};
    visit_spans_since(nothing, position);  // the poller has seen everything so far
    for (uint64_t id : c.before) Record(id);
    const uint64_t mark = spans_recorded();
    for (uint64_t id : c.after) Record(id);
    Ids seen;
    const SpanVisitor visitor[] = {{{}, [&](const SpanEvent& e) { seen.push_back(e.span_id); }}};
    visit_spans_since(visitor, position, mark);
    std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.answer);
    EXPECT_EQ(position, mark);
    seen.clear();
    visit_spans_since(visitor, position, UINT64_MAX);
    std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.next);
    EXPECT_EQ(position, spans_recorded());
  }
}

// ---- The match test --------------------------------------------------------

struct MatchCase {
  const char* what;
  SpanFilter filter;
  SpanEvent event;
  bool matches;
};

SpanEvent Span(const char* name, uint64_t start, uint64_t end, std::vector<std::string> keys = {},
               uint64_t id = 5) {
  SpanEvent e;
  e.span_id = id;
  e.name = name;
  e.start_ns = start;
  e.end_ns = end;
  e.keys = std::move(keys);
  return e;
}

SpanFilter Interval(uint64_t start, uint64_t end) {
  SpanFilter f;
  f.start_ns = start;
  f.end_ns = end;
  return f;
}

std::vector<MatchCase> MatchCases() {
  std::vector<MatchCase> cases;
  auto with = [](auto set) {
    SpanFilter f;
    set(f);
    return f;
  };
  cases.push_back({"empty filter", {}, Span("x", 5, 1), true});
  cases.push_back({"prefix", with([](auto& f) { f.name_prefix = "worker.spill"; }),
                   Span("worker.spill.write", 0, 1), true});
  cases.push_back({"prefix equal to name", with([](auto& f) { f.name_prefix = "comm.recv"; }),
                   Span("comm.recv", 0, 1), true});
  cases.push_back({"prefix longer than name", with([](auto& f) { f.name_prefix = "comm.recv2"; }),
                   Span("comm.recv", 0, 1), false});
  // A prefix off the wire may hold a NUL: the name's text ends before it.
  cases.push_back({"prefix is the name and a NUL",
                   with([](auto& f) { f.name_prefix = std::string("comm.recv\0", 10); }),
                   Span("comm.recv", 0, 1), false});
  cases.push_back({"prefix is case-sensitive", with([](auto& f) { f.name_prefix = "Worker"; }),
                   Span("worker.idle", 0, 1), false});
  cases.push_back({"empty prefix", with([](auto& f) { f.name_prefix = ""; }), Span("a", 0, 1),
                   true});
  cases.push_back({"min duration 0, reversed span",
                   with([](auto& f) { f.min_duration_ns = 0; }), Span("a", 50, 10), true});
  cases.push_back({"min duration 1, reversed span",
                   with([](auto& f) { f.min_duration_ns = 1; }), Span("a", 50, 10), false});
  cases.push_back({"duration exactly the minimum",
                   with([](auto& f) { f.min_duration_ns = 40; }), Span("a", 10, 50), true});
  cases.push_back({"duration one short", with([](auto& f) { f.min_duration_ns = 41; }),
                   Span("a", 10, 50), false});
  cases.push_back({"task key among keys", with([](auto& f) { f.task_key = "b"; }),
                   Span("a", 0, 1, {"a", "b"}), true});
  cases.push_back({"task key is exact", with([](auto& f) { f.task_key = "b"; }),
                   Span("a", 0, 1, {"bb", "ab"}), false});
  cases.push_back({"task key, span without keys", with([](auto& f) { f.task_key = ""; }),
                   Span("a", 0, 1), false});
  cases.push_back({"overlap: 150..300", Interval(100, 200), Span("a", 150, 300), true});
  cases.push_back({"overlap: 50..101", Interval(100, 200), Span("a", 50, 101), true});
  cases.push_back({"overlap: 50..100 ends at the start", Interval(100, 200), Span("a", 50, 100),
                   false});
  cases.push_back({"overlap: 200..250 starts at the end", Interval(100, 200),
                   Span("a", 200, 250), false});
  cases.push_back({"overlap: covering span", Interval(100, 200), Span("a", 0, 1000), true});
  cases.push_back({"min span id below", with([](auto& f) { f.min_span_id = 4; }),
                   Span("a", 0, 1, {}, 5), true});
  cases.push_back({"min span id equal", with([](auto& f) { f.min_span_id = 5; }),
                   Span("a", 0, 1, {}, 5), false});
  cases.push_back({"limit is no condition", with([](auto& f) { f.limit = 0; }), Span("a", 0, 1),
                   true});
  cases.push_back({"all conditions at once", with([](auto& f) {
                     f.name_prefix = "worker.";
                     f.min_duration_ns = 10;
                     f.task_key = "k";
                     f.start_ns = 0;
                     f.end_ns = 100;
                     f.min_span_id = 1;
                   }),
                   Span("worker.exec.call", 5, 15, {"k"}, 2), true});
  return cases;
}

TEST(SpanFilterMatches, Table) {
  for (const MatchCase& c : MatchCases()) {
    EXPECT_EQ(c.filter.matches(c.event), c.matches) << c.what;
  }
}

// ---- Guards ----------------------------------------------------------------

TEST_F(SpanRingTest, GuardRecordsItselfAtScopeEnd) {
  Fresh(10);
  uint64_t id = 0;
  {
    auto guard = span_with_key(42, 7, "worker.exec.call", "task-1");
    ASSERT_TRUE(guard.has_value());
    guard->set_count(3);
    id = guard->span_id();
    EXPECT_TRUE(take_spans().empty());  // nothing until the scope ends
  }
  std::vector<SpanEvent> spans = take_spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanEvent& e = spans[0];
  EXPECT_EQ(e.span_id, id);
  EXPECT_GT(id, 0u);
  EXPECT_EQ(e.trace_id, 42u);
  EXPECT_EQ(e.parent_span_id, 7u);
  EXPECT_STREQ(e.name, "worker.exec.call");
  EXPECT_EQ(e.keys, std::vector<std::string>{"task-1"});
  EXPECT_EQ(e.count, 3u);
  EXPECT_TRUE(e.metadata.empty());
  EXPECT_GT(e.start_ns, 0u);
  EXPECT_LE(e.start_ns, e.end_ns);
}

// A keyed guard keeps a short key in itself and a long one in its list; the
// span read back is the same either way, however the guard was moved and
// whether the ring then wraps over it, and a wrong or one-byte-longer key
// never finds it.
struct KeyedGuardCase {
  const char* name;
  std::string key;
};

void PrintTo(const KeyedGuardCase& c, std::ostream* os) { *os << c.name; }

class KeyedGuardTest : public SpanRingTest, public ::testing::WithParamInterface<KeyedGuardCase> {};

TEST_P(KeyedGuardTest, ComesBackWithItsOneKey) {
  const std::string& key = GetParam().key;
  enum class Way {
    kGuard,
    kMovedGuard,
    kMoveAssignedGuard,
    kRecordWithKey,
    kGuardWithoutCount,
    kRecordKeySpan,
    kOpenedAtAndClosed
  };
  for (Way way : {Way::kGuard, Way::kMovedGuard, Way::kMoveAssignedGuard, Way::kRecordWithKey,
                  Way::kGuardWithoutCount, Way::kRecordKeySpan, Way::kOpenedAtAndClosed}) {
    SCOPED_TRACE(static_cast<int>(way));
    std::optional<uint64_t> count = 3;
    std::optional<std::pair<uint64_t, uint64_t>> times;  // (start, end) the span must carry
    Fresh(2);
    // The slot the span lands in held a span with a heap list before.
    record_span(Event(1, 1, 2, "worker.idle", {"a", "b"}));
    record_span(Event(2, 1, 2, "worker.idle", {std::string(200, 'x')}));
    uint64_t id = 0;
    switch (way) {
      case Way::kGuard: {
        auto g = span_with_key(42, 7, "worker.exec.call", key);
        ASSERT_TRUE(g);
        g->set_count(3);
        id = g->span_id();
        break;
      }
      case Way::kMovedGuard: {
        std::optional<SpanGuard> g;
        {
          std::string temporary = key;  // the guard keeps its own copy
          g = span_with_key(42, 7, "worker.exec.call", temporary);
          temporary.assign(temporary.size(), '?');
        }
        ASSERT_TRUE(g);
        g->set_count(3);
        id = g->span_id();
        SpanGuard moved = std::move(*g);
        g.reset();
        break;
      }
      case Way::kMoveAssignedGuard: {
        auto g = span_with_key(42, 7, "worker.exec.call", key);
        ASSERT_TRUE(g);
        g->set_count(3);
        id = g->span_id();
        auto other = span_with_key(1, 0, "worker.idle", "other");
        ASSERT_TRUE(other);
        const uint64_t other_id = other->span_id();
        *other = std::move(*g);  // records "other" here, carries on as g's span
        g.reset();
        std::vector<SpanEvent> so_far = query_spans({}).events;
        ASSERT_FALSE(so_far.empty());
        EXPECT_EQ(so_far.back().span_id, other_id);
        EXPECT_EQ(so_far.back().keys, std::vector<std::string>{"other"});
        break;
      }
      case Way::kRecordWithKey: {
        SpanEvent e = Event(next_span_id(), 5, 9, "worker.exec.call");
        e.trace_id = 42;
        e.parent_span_id = 7;
        e.count = 3;
        id = e.span_id;
        record_span_with_key(e, key);
        break;
      }
      case Way::kGuardWithoutCount: {
        auto g = span_with_key(42, 7, "worker.exec.call", key);
        ASSERT_TRUE(g);
        id = g->span_id();
        count.reset();
        break;
      }
      case Way::kRecordKeySpan: {
        id = next_span_id();
        record_key_span("worker.exec.call", 42, id, 7, 5, 9, std::nullopt, key);
        count.reset();
        break;
      }
      case Way::kOpenedAtAndClosed: {
        // Opened at a time the caller read earlier, closed before its scope
        // ends: the span carries that start and the end close() returned,
        // and the scope's end records nothing more.
        const uint64_t start = now_ns();
        auto g = SpanGuard::open_with_key_at("worker.exec.call", 42, 7, key, start);
        ASSERT_TRUE(g);
        g->set_count(3);
        id = g->span_id();
        const uint64_t end = g->close();
        EXPECT_GE(end, start);
        EXPECT_EQ(g->close(), 0u);
        times.emplace(start, end);
        break;
      }
    }
    SpanFilter by_key;
    by_key.task_key = key;
    std::vector<SpanEvent> found = query_spans(by_key).events;
    ASSERT_EQ(found.size(), 1u);
    const SpanEvent& e = found[0];
    EXPECT_EQ(e.span_id, id);
    EXPECT_EQ(e.trace_id, 42u);
    EXPECT_EQ(e.parent_span_id, 7u);
    EXPECT_STREQ(e.name, "worker.exec.call");
    EXPECT_EQ(e.keys, std::vector<std::string>{key});
    EXPECT_EQ(e.count, count);
    EXPECT_TRUE(e.metadata.empty());
    EXPECT_LE(e.start_ns, e.end_ns);
    if (times) {
      EXPECT_EQ(e.start_ns, times->first);
      EXPECT_EQ(e.end_ns, times->second);
    }
    SpanFilter longer;
    longer.task_key = key + "x";
    EXPECT_TRUE(query_spans(longer).events.empty());
    std::vector<SpanEvent> taken = take_spans();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back().keys, std::vector<std::string>{key});
    // The slot is written over again: nothing of the key is left behind.
    record_span(Event(90, 1, 2));
    record_span(Event(91, 1, 2));
    EXPECT_TRUE(query_spans(by_key).events.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyedGuardTest,
    ::testing::Values(KeyedGuardCase{"Empty", ""}, KeyedGuardCase{"Short", "task-1"},
                      KeyedGuardCase{"MapLength", "noop-5c5f2b3a9e1d4c7f8a6b0e2d4f6a8c1e-12345"},
                      KeyedGuardCase{"AtTheInlineLimit", std::string(kSpanInlineKeyBytes, 'k')},
                      KeyedGuardCase{"OnePastTheInlineLimit", std::string(kSpanInlineKeyBytes + 1, 'k')},
                      KeyedGuardCase{"Long", std::string(1000, 'k')},
                      KeyedGuardCase{"WithNulBytes", std::string("a\0b\0", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpanRingTest, GuardRecordsOnAnEarlyExitPath) {
  Fresh(10);
  auto work = [](bool fail) {
    auto guard = SpanGuard::open("scheduler.transition", 0, 0);
    if (fail) throw std::runtime_error("boom");
  };
  EXPECT_THROW(work(true), std::runtime_error);
  work(false);
  std::vector<SpanEvent> spans = take_spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_FALSE(spans[0].count.has_value());
  EXPECT_LT(spans[0].span_id, spans[1].span_id);
}

// A guard opened without a key, or with a list of keys, comes back with
// every field it was given and its count.
TEST_F(SpanRingTest, GuardsWithoutAKeyOrWithAListComeBackWhole) {
  const std::vector<std::vector<std::string>> key_lists = {{}, {"a", "b"}, {std::string(200, 'k')}};
  for (const auto& keys : key_lists) {
    Fresh(10);
    uint64_t id = 0;
    {
      auto guard = SpanGuard::open("scheduler.transition", 9, 4, keys);
      ASSERT_TRUE(guard);
      guard->set_count(7);
      id = guard->span_id();
    }
    const std::vector<SpanEvent> spans = take_spans();
    ASSERT_EQ(spans.size(), 1u);
    const SpanEvent& e = spans[0];
    EXPECT_EQ(e.span_id, id);
    EXPECT_EQ(e.trace_id, 9u);
    EXPECT_EQ(e.parent_span_id, 4u);
    EXPECT_STREQ(e.name, "scheduler.transition");
    EXPECT_EQ(e.count, 7u);
    EXPECT_EQ(e.keys, keys);
    EXPECT_TRUE(e.metadata.empty());
    EXPECT_GT(e.start_ns, 0u);
    EXPECT_LE(e.start_ns, e.end_ns);
  }
}

TEST_F(SpanRingTest, MovedGuardRecordsOnce) {
  Fresh(10);
  {
    std::optional<SpanGuard> a = SpanGuard::open("comm.recv", 1, 0);
    ASSERT_TRUE(a);
    SpanGuard b = std::move(*a);
    a.reset();  // the moved-from guard ends here and must record nothing
    EXPECT_TRUE(take_spans().empty());
    std::optional<SpanGuard> c = SpanGuard::open("comm.recv", 2, 0);
    ASSERT_TRUE(c);
    b = std::move(*c);  // b's own span ends here; c's continues in b
    EXPECT_EQ(IdsOf(take_spans()).size(), 1u);
  }
  std::vector<SpanEvent> spans = take_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].trace_id, 2u);
}

TEST_F(SpanRingTest, NoGuardWhileOffAndGuardsOutlivingRecordingAreDropped) {
  Fresh(10);
  disable_tracing();
  EXPECT_FALSE(span_with_key(1, 0, "worker.idle", "k").has_value());
  EXPECT_FALSE(SpanGuard::open("worker.idle", 1, 0).has_value());
  EXPECT_FALSE(SpanGuard::open_with_key_at("worker.idle", 1, 0, "k", 5).has_value());
  enable_tracing(10);
  {
    auto guard = span_with_key(1, 0, "worker.idle", "k");
    ASSERT_TRUE(guard);
    disable_tracing();
  }
  EXPECT_TRUE(take_spans().empty());
}

// ---- Identifiers and names -------------------------------------------------

TEST(SpanIds, CountersNeverHandOutZeroAndStepByOne) {
  uint64_t s = next_span_id();
  uint64_t t = next_trace_id();
  EXPECT_GE(s, 1u);
  EXPECT_GE(t, 1u);
  EXPECT_EQ(next_span_id(), s + 1);
  EXPECT_EQ(next_trace_id(), t + 1);
}

TEST(SpanIds, ConcurrentDrawsAreUnique) {
  constexpr int kThreads = 4, kPer = 20'000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) drawn[t].push_back(next_span_id());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<uint64_t> all;
  for (auto& v : drawn) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kPer);
}

TEST(SpanNames, KnownNamesResolveToTheTableConstants) {
  std::set<std::string_view> distinct(std::begin(kKnownSpanNames), std::end(kKnownSpanNames));
  EXPECT_EQ(distinct.size(), 63u);
  EXPECT_STREQ(kKnownSpanNames[0], "worker.receive_task");
  EXPECT_STREQ(kKnownSpanNames[62], "python_unknown");
  for (const char* name : kKnownSpanNames) {
    std::string copy(name);  // a different buffer with the same text
    EXPECT_EQ(intern_span_name(copy), name) << name;
  }
}

TEST(SpanNames, UnknownNamesGetOneLastingCopyEach) {
  std::string text = "tcp.send.serialize";
  const char* a = intern_span_name(text);
  text.assign("overwritten!!!!!!!");  // the interned copy must not follow the caller's buffer
  EXPECT_STREQ(a, "tcp.send.serialize");
  EXPECT_EQ(intern_span_name("tcp.send.serialize"), a);
  EXPECT_NE(intern_span_name("tcp.send.serializ"), a);
  EXPECT_STREQ(intern_span_name(""), "");
}

TEST(SpanNames, ConcurrentInterningAgreesOnOnePointerPerName) {
  constexpr int kThreads = 4, kNames = 200;
  std::vector<std::vector<const char*>> got(kThreads, std::vector<const char*>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        int n = (i + t * 37) % kNames;  // different threads meet names in different orders
        got[t][n] = intern_span_name("py.concurrent." + std::to_string(n));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n = 0; n < kNames; ++n) {
    EXPECT_STREQ(got[0][n], ("py.concurrent." + std::to_string(n)).c_str());
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][n], got[0][n]);
  }
}

// Each distinct name is kept for the process, so names made from data (one
// per task, say) must not grow the table without end.
TEST(SpanNames, NamesPastTheBoundShareTheCatchAllName) {
  const char* first = intern_span_name("bounded.first");
  std::vector<const char*> got;
  for (size_t i = 0; i < kMaxInternedSpanNames + 100; ++i) got.push_back(intern_span_name("bounded." + std::to_string(i)));
  const char* unknown = kKnownSpanNames[kKnownSpanNameCount - 1];
  ASSERT_STREQ(unknown, "python_unknown");
  EXPECT_EQ(got.back(), unknown);
  EXPECT_STREQ(got.front(), "bounded.0");
  size_t kept = 0;
  for (const char* name : got) kept += name != unknown ? 1 : 0;
  EXPECT_LT(kept, kMaxInternedSpanNames);
  // Names kept before stay theirs; table names are never refused.
  EXPECT_EQ(intern_span_name("bounded.first"), first);
  EXPECT_STREQ(intern_span_name("client.submit.send"), "client.submit.send");
}

// ---- Wire form and metadata ------------------------------------------------

TEST(SpanEventWire, CopiesEveryFieldAndTheName) {
  SpanEvent e;
  e.trace_id = 1;
  e.span_id = 2;
  e.parent_span_id = 3;
  // A table name: the interning test above may have filled the table for
  // names made up at run time, and this test must not depend on the order.
  e.name = intern_span_name("client.submit.send");
  e.start_ns = 4;
  e.end_ns = 5;
  e.count = 6;
  e.keys = {"k1", "k2"};
  e.metadata = {{"a", "b"}};
  SpanEventWire w = SpanEventWire::from_event(e);
  EXPECT_EQ(w, (SpanEventWire{1, 2, 3, "client.submit.send", 4, 5, 6, {"k1", "k2"}, {{"a", "b"}}}));
  EXPECT_EQ(e.keys.size(), 2u);  // the event is left as it was
}

struct ByteMetadataCase {
  uint64_t u, c;
  const char* ratio;
  const char* factor;
};

TEST(ByteMetadata, Table) {
  const ByteMetadataCase cases[] = {
      {1000, 250, "0.250000", "4.000000"},
      {0, 10, "0.000000", "0.000000"},
      {10, 0, "0.000000", "0.000000"},
      {0, 0, "0.000000", "0.000000"},
      {3, 1, "0.333333", "3.000000"},
      {3, 2, "0.666667", "1.500000"},
      {7, 7, "1.000000", "1.000000"},
      // Large counts are divided as doubles and printed in full, never in
      // exponent form.
      {UINT64_MAX, 1, "0.000000", "18446744073709551616.000000"},
  };
  for (const auto& c : cases) {
    auto md = byte_metadata(c.u, c.c);
    ASSERT_EQ(md.size(), 4u);
    EXPECT_EQ(md[0], (std::pair<std::string, std::string>{"uncompressed_bytes", std::to_string(c.u)}));
    EXPECT_EQ(md[1], (std::pair<std::string, std::string>{"compressed_bytes", std::to_string(c.c)}));
    EXPECT_EQ(md[2], (std::pair<std::string, std::string>{"compression_ratio", c.ratio}))
        << c.u << "/" << c.c;
    EXPECT_EQ(md[3], (std::pair<std::string, std::string>{"compression_factor", c.factor}))
        << c.u << "/" << c.c;
  }
}

// ---- Concurrency -----------------------------------------------------------

// Recorders never wait: a span offered while another thread holds the ring is
// dropped, nothing else. Whatever arrives is whole, unique, and in each
// thread's own recording order.
TEST_F(SpanRingTest, ManyRecordersAndATakerLoseNothingButBusySpans) {
  Fresh(1 << 16);
  constexpr int kThreads = 4, kPer = 20'000;
  std::atomic<int> running{kThreads};
  std::vector<SpanEvent> collected;
  std::thread taker([&] {
    while (running.load() > 0) {
      auto batch = take_spans();
      for (auto& e : batch) collected.push_back(std::move(e));
      auto q = query_spans({});
      (void)q;
    }
  });
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        SpanEvent e;
        e.span_id = next_span_id();
        e.trace_id = static_cast<uint64_t>(t) + 1;
        e.name = "worker.handle_event";
        e.count = static_cast<uint64_t>(i);
        e.keys = {"key-" + std::to_string(i)};
        record_span(std::move(e));
      }
      running.fetch_sub(1);
    });
  }
  for (auto& th : recorders) th.join();
  taker.join();
  for (auto& e : take_spans()) collected.push_back(std::move(e));

  // How many spans met a busy ring depends on scheduling (on a loaded machine
  // the taker can hold the lock for every attempt), so only the upper bound is
  // fixed; once the taker is gone, recording works again.
  EXPECT_LE(collected.size(), size_t{kThreads} * kPer);
  SpanEvent after;
  after.span_id = next_span_id();
  after.name = "worker.idle";
  record_span(std::move(after));
  EXPECT_EQ(take_spans().size(), 1u);
  std::unordered_set<uint64_t> ids;
  std::vector<int64_t> last_count(kThreads + 1, -1);
  for (const auto& e : collected) {
    EXPECT_TRUE(ids.insert(e.span_id).second) << "duplicate span " << e.span_id;
    ASSERT_GE(e.trace_id, 1u);
    ASSERT_LE(e.trace_id, uint64_t{kThreads});
    ASSERT_TRUE(e.count.has_value());
    EXPECT_GT(static_cast<int64_t>(*e.count), last_count[e.trace_id]);
    last_count[e.trace_id] = static_cast<int64_t>(*e.count);
    ASSERT_EQ(e.keys.size(), 1u);
    EXPECT_EQ(e.keys[0], "key-" + std::to_string(*e.count));
  }
}

// Tracing switched on and off, with a fresh ring of a new size each time and
// its capacity written to the environment as the Python call does, while
// threads record spans of every shape, query the ring and read settings.
// Under the thread sanitizer any unguarded access here is reported; in any
// build, every span that comes back is whole.
TEST_F(SpanRingTest, SwitchingTracingWhileThreadsRecordAndReadSettings) {
  Fresh(64);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (auto g = SpanGuard::open_with_key("worker.exec.call", 1, 0, "key-" + std::to_string(i % 7))) {
          g->set_count(i);
        }
        SpanEvent e;
        e.span_id = next_span_id();
        e.name = "worker.handle_event";
        e.keys = {"a-long-key-" + std::string(100, static_cast<char>('a' + t)), "b"};
        e.metadata = {{"n", std::to_string(i)}};
        record_span(std::move(e));
        if (i % 64 == 0) (void)env::env_get("LORVIK_TRACING_CAPACITY");
        if (i % 256 == 0) (void)query_spans({});
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const size_t capacity = 16 + static_cast<size_t>(round % 5) * 40;
    env::env_set("LORVIK_TRACING_CAPACITY", std::to_string(capacity));
    disable_tracing();
    enable_tracing(capacity);
    if (round % 10 == 0) {
      for (const SpanEvent& e : take_spans()) {
        ASSERT_TRUE(std::strcmp(e.name, "worker.exec.call") == 0 || std::strcmp(e.name, "worker.handle_event") == 0);
        if (std::strcmp(e.name, "worker.handle_event") == 0) {
          ASSERT_EQ(e.keys.size(), 2u);
          ASSERT_EQ(e.metadata.size(), 1u);
        } else {
          ASSERT_EQ(e.keys.size(), 1u);
          ASSERT_TRUE(e.count.has_value());
        }
      }
    }
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_LE(take_spans().size(), size_t{16 + 4 * 40});
}

// A thread that records ids 1..n, then stays alive, without recording, until
// released: its spans are still in its own hands when others read the ring.
class ParkedRecorder {
 public:
  explicit ParkedRecorder(uint64_t n)
      : thread_([this, n] {
          for (uint64_t id = 1; id <= n; ++id) {
            SpanEvent e;
            e.span_id = id;
            e.name = "worker.idle";
            record_span(std::move(e));
          }
          std::unique_lock lock(mu_);
          recorded_ = true;
          cv_.notify_all();
          cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        }) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [this] { return recorded_; }));
  }
  ~ParkedRecorder() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool recorded_ = false;
  bool released_ = false;
  std::thread thread_;
};

// Every reader sees each span recorded before it looked, though the thread
// that recorded it is still running and has recorded nothing since: however
// few it recorded, and across several of its batches into the ring.
TEST_F(SpanRingTest, ReadersSeeTheSpansOfAThreadStillRunning) {
  struct Reader {
    const char* what;
    std::function<Ids()> read;
  };
  const Reader readers[] = {
      {"take_spans", [] { return IdsOf(take_spans()); }},
      {"query_spans", [] { return RingIds(); }},
      {"query_spans_since",
       [] {
         uint64_t position = 0;
         return IdsOf(query_spans_since({}, position).events);
       }},
      {"visit_spans_since",
       [] {
         Ids seen;
         uint64_t position = 0;
         const SpanVisitor visitor[] = {{{}, [&](const SpanEvent& e) { seen.push_back(e.span_id); }}};
         visit_spans_since(visitor, position);
         std::reverse(seen.begin(), seen.end());
         return seen;
       }},
      {"visit_spans_since up to spans_recorded()",
       [] {
         Ids seen;
         uint64_t position = 0;
         const SpanVisitor visitor[] = {{{}, [&](const SpanEvent& e) { seen.push_back(e.span_id); }}};
         visit_spans_since(visitor, position, spans_recorded());
         std::reverse(seen.begin(), seen.end());
         return seen;
       }},
  };
  for (const uint64_t n : {uint64_t{1}, uint64_t{7}, uint64_t{16}, uint64_t{33}, uint64_t{100}, uint64_t{300}}) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(reader.what) + " after " + std::to_string(n) + " spans");
      Fresh(1000);
      const uint64_t before = spans_recorded();
      ParkedRecorder recorder(n);
      Ids expected(n);
      for (uint64_t i = 0; i < n; ++i) expected[i] = i + 1;
      EXPECT_EQ(reader.read(), expected);
      EXPECT_EQ(spans_recorded() - before, n) << "each span counted once";
    }
  }
}

// A fresh ring starts empty: what a running thread had recorded for the
// previous ring does not turn up in it, and the thread's later spans do.
TEST_F(SpanRingTest, AFreshRingDropsWhatARunningThreadRecordedBefore) {
  Fresh(1000);
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  auto wait_for_step = [&](int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return step >= want; });
  };
  auto go_to_step = [&](int next) {
    {
      std::lock_guard lock(mu);
      step = next;
    }
    cv.notify_all();
  };
  std::thread recorder([&] {
    RecordIds({1, 2, 3});
    go_to_step(1);
    if (!wait_for_step(2)) return;
    RecordIds({4, 5});
    go_to_step(3);
    (void)wait_for_step(4);
  });
  ASSERT_TRUE(wait_for_step(1));
  disable_tracing();
  enable_tracing(1000);
  go_to_step(2);
  EXPECT_TRUE(wait_for_step(3));
  EXPECT_EQ(RingIds(), (Ids{4, 5}));
  go_to_step(4);
  recorder.join();
}

// A one-way signal with a bounded wait.
class Signal {
 public:
  void raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// A reader that holds the ring's lock (inside a walk's visit) until released.
class RingHolder {
 public:
  // The ring must hold a span for the walk to visit.
  RingHolder()
      : thread_([this] {
          uint64_t position = 0;
          bool first = true;
          const SpanVisitor visitor[] = {{{}, [&](const SpanEvent&) {
                                            if (!std::exchange(first, false)) return;
                                            holding_.raise();
                                            (void)released_.wait();
                                          }}};
          visit_spans_since(visitor, position);
        }) {
    EXPECT_TRUE(holding_.wait()) << "the walk never reached its visit";
  }
  ~RingHolder() { release(); }
  void release() {
    released_.raise();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Signal holding_;
  Signal released_;
  std::thread thread_;
};

// While a reader holds the ring, a recording thread neither waits nor loses
// what its stage and its overflow have room for: after many moves found the
// ring busy (as they do while a walking thread is preempted), its spans come
// in whole and in order once the ring is free, and past that room only its
// newest spans are dropped, never one it already holds.
TEST_F(SpanRingTest, SpansRecordedWhileTheRingIsHeldArriveInOrderOnceItIsFree) {
  constexpr uint64_t kMarker = 1'000'000;
  constexpr uint64_t kRoom = 128 + 16'384;  // a stage and its overflow
  struct Case {
    uint64_t recorded;  // ids 1..recorded, while the ring is held
    uint64_t kept;
  };
  const Case cases[] = {
      {1, 1},                  // staged alone
      {16, 16},                // the first move finds the ring busy
      {17, 17},                // one past that move
      {100, 100},              // several moves in a row find it busy
      {128, 128},              // a full stage
      {129, 129},              // the first span kept beside it
      {1000, 1000},            // far past a full stage
      {kRoom, kRoom},          // every place taken
      {kRoom + 5000, kRoom},   // past the room: the newest are dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.recorded) + " spans while the ring is held");
    Fresh(40'000);
    Record(kMarker);
    RingHolder holder;
    ParkedRecorder recorder(c.recorded);  // returns once every record returned
    holder.release();
    const Ids got = IdsOf(take_spans());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), kMarker);
    const Ids kept(got.begin() + 1, got.end());
    Ids prefix(kept.size());
    for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = i + 1;
    EXPECT_EQ(kept, prefix) << "the earliest spans, each once, in recording order";
    EXPECT_EQ(kept.size(), c.kept);
  }
}

// A thread whose overflow filled while a reader held the ring keeps its spans
// again as soon as the reader lets go, with no other reader coming by in
// between: only what it recorded past its room while the ring was held is
// lost.
TEST_F(SpanRingTest, AThreadPastItsOverflowKeepsRecordingOnceTheRingIsFree) {
  constexpr uint64_t kMarker = 1'000'000;
  constexpr uint64_t kRoom = 128 + 16'384;  // a stage and its overflow
  constexpr uint64_t kHeld = kRoom + 50, kAfter = 40;
  Fresh(40'000);
  Record(kMarker);
  {
    RingHolder holder;
    for (uint64_t id = 1; id <= kHeld; ++id) Record(id);
  }
  for (uint64_t id = kHeld + 1; id <= kHeld + kAfter; ++id) Record(id);
  Ids expected{kMarker};
  for (uint64_t id = 1; id <= kRoom; ++id) expected.push_back(id);
  for (uint64_t id = kHeld + 1; id <= kHeld + kAfter; ++id) expected.push_back(id);
  EXPECT_EQ(IdsOf(take_spans()), expected);
}

// A thread that goes on recording while its overflow is moved in, a few spans
// at a time by readers in between, hands every span over once and in order:
// the spans it records after a move found its overflow still there go after
// it, not into the stage ahead of it. Spans with keys and metadata among them
// come back whole.
TEST_F(SpanRingTest, AnOverflowMovedInWhileTheThreadRecordsKeepsItsOrder) {
  Fresh(1 << 16);
  // Stage and overflow hold every span the thread records even if a taker is
  // preempted while it holds the ring for the whole run: a loaded machine may
  // drop spans past that, and this test is about order.
  constexpr uint64_t kHeld = 2000, kAfter = 14'000;
  std::atomic<bool> done{false};
  Ids collected;
  std::vector<SpanEvent> with_text;
  Record(0);  // for the holder's walk to stop at
  {
    RingHolder holder;
    std::thread recorder([&] {
      for (uint64_t id = 1; id <= kHeld + kAfter; ++id) {
        SpanEvent e = Event(id);
        if (id % 97 == 0) e.metadata = {{"m", std::to_string(id)}};
        record_span(std::move(e));
        if (id == kHeld) holder.release();
      }
      done.store(true);
    });
    while (!done.load()) {
      for (SpanEvent& e : take_spans()) {
        collected.push_back(e.span_id);
        if (!e.metadata.empty()) with_text.push_back(std::move(e));
      }
    }
    recorder.join();
  }
  for (SpanEvent& e : take_spans()) {
    collected.push_back(e.span_id);
    if (!e.metadata.empty()) with_text.push_back(std::move(e));
  }
  Ids expected(kHeld + kAfter + 1);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(collected, expected);
  ASSERT_EQ(with_text.size(), (kHeld + kAfter) / 97);
  for (const SpanEvent& e : with_text) {
    ASSERT_EQ(e.metadata.size(), 1u);
    EXPECT_EQ(e.metadata[0].second, std::to_string(e.span_id));
  }
}

// A taker that keeps reading while a thread records hands every span over
// exactly once and in order: the thread stages while the taker moves its
// earlier spans in. Bursts shorter than a stage, each followed by a take that
// starts after it, so no span can meet a full stage.
TEST_F(SpanRingTest, ATakerReadingDuringRecordsGetsEverySpanOnceInOrder) {
  Fresh(1 << 16);
  constexpr uint64_t kBursts = 300, kBurst = 100;
  std::atomic<uint64_t> takes{0};
  std::atomic<bool> done{false};
  Ids collected;
  std::thread taker([&] {
    while (!done.load()) {
      for (const SpanEvent& e : take_spans()) collected.push_back(e.span_id);
      takes.fetch_add(1);
    }
  });
  bool in_time = true;
  for (uint64_t b = 0; b < kBursts && in_time; ++b) {
    for (uint64_t i = 1; i <= kBurst; ++i) Record(b * kBurst + i);
    // Two more takes: the second began after this burst ended.
    const uint64_t seen = takes.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (takes.load() < seen + 2 && (in_time = std::chrono::steady_clock::now() < deadline)) {
      std::this_thread::yield();
    }
  }
  done.store(true);
  taker.join();
  ASSERT_TRUE(in_time) << "the taker stopped taking";
  for (const SpanEvent& e : take_spans()) collected.push_back(e.span_id);
  Ids expected(kBursts * kBurst);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(collected, expected);
}

// A walk that passes tens of thousands of spans holds the ring's lock for a
// millisecond or more, long enough for a busy recorder to fill its stage. The
// walk moves the stages in as it goes, so a thread recording one span per
// kStep events walked loses none, however long the walk; the walk itself
// answers as at its start (the spans moved in are newer, and passed over),
// ending early only where those spans overwrote events it had not reached.
TEST_F(SpanRingTest, ALongWalkKeepsTheSpansRecordedMeanwhile) {
  constexpr uint64_t kWalked = 20'000;  // ids 1..kWalked, in the ring before the walk
  constexpr uint64_t kStep = 16;        // events walked per span recorded meanwhile
  constexpr uint64_t kRecorded = kWalked / kStep;
  constexpr uint64_t kFirstRecorded = 1'000'000;
  struct Case {
    const char* what;
    size_t capacity;
    uint64_t fewest_walked, most_walked;  // events the walk visits, newest first from kWalked
  };
  const Case cases[] = {
      {"room for everything", kWalked + kRecorded, kWalked, kWalked},
      // The recorded spans evict the oldest events: the walk ends before the
      // first one overwritten, and no earlier than the recorder could make it.
      {"the recorded spans overwrite the oldest", kWalked, kWalked - kRecorded, kWalked - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh(c.capacity);
    for (uint64_t id = 1; id <= kWalked; ++id) Record(id);
    // The recorder records span n once the walk has visited n * kStep events.
    std::mutex mu;
    std::condition_variable cv;
    uint64_t allowed = 0, recorded = 0;
    bool in_time = true;
    std::thread recorder([&] {
      for (uint64_t n = 1; n <= kRecorded; ++n) {
        {
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return allowed >= n; })) return;
        }
        Record(kFirstRecorded + n - 1);
        {
          std::lock_guard lock(mu);
          recorded = n;
        }
        cv.notify_all();
      }
    });
    Ids seen;
    uint64_t position = 0;
    const SpanVisitor visitor[] = {{{}, [&](const SpanEvent& e) {
                                      seen.push_back(e.span_id);
                                      if (seen.size() % kStep != 0 || seen.size() / kStep > kRecorded) return;
                                      std::unique_lock lock(mu);
                                      allowed = seen.size() / kStep;
                                      cv.notify_all();
                                      in_time = in_time && cv.wait_for(lock, std::chrono::seconds(60),
                                                                       [&] { return recorded >= allowed; });
                                    }}};
    visit_spans_since(visitor, position);
    {
      // A walk that stopped early never let the recorder finish.
      std::lock_guard lock(mu);
      allowed = kRecorded;
    }
    cv.notify_all();
    recorder.join();
    ASSERT_TRUE(in_time) << "the recorder stopped recording";
    ASSERT_GE(seen.size(), c.fewest_walked);
    ASSERT_LE(seen.size(), c.most_walked);
    for (uint64_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], kWalked - i) << "newest first, none skipped";
    // Every span recorded meanwhile is in the ring, once and in order, after
    // whatever is left of the walked ones.
    const Ids ring = RingIds();
    ASSERT_GE(ring.size(), kRecorded);
    const Ids tail(ring.end() - kRecorded, ring.end());
    Ids expected(kRecorded);
    for (uint64_t i = 0; i < kRecorded; ++i) expected[i] = kFirstRecorded + i;
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(ring.size(), std::min<uint64_t>(c.capacity, kWalked + kRecorded));
  }
}

// With one recorder and nobody else touching the ring, no span is lost.
TEST_F(SpanRingTest, UncontendedRecordingKeepsEverySpan) {
  Fresh(50'000);
  std::thread t([] {
    for (uint64_t id = 1; id <= 50'000; ++id) Record(id);
  });
  t.join();
  SpanQueryResult r = query_spans({});
  EXPECT_EQ(r.total, 50'000u);
  EXPECT_EQ(r.events.front().span_id, 1u);
  EXPECT_EQ(r.events.back().span_id, 50'000u);
}

}  // namespace
}  // namespace lorvik
