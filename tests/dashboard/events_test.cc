// The event log reports: the events filter as a table of queries over one
// log with every kind, the rows of each kind, the story with its details,
// its cap and the counters once the log has wrapped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/events.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/text_cap.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::S;

// Event i is appended at (i + 1) * 10 microseconds.
class EventLogFixture : public testing::ReportFixture {
 protected:
  // Moves the clock before appending, so the first event is stamped 10 rather than 0 and no two
  // events made this way share a time.
  template <class E>
  void append(E e) {
    // The step is 10,000 nanoseconds, the 10 microseconds that the expected timestamps count in.
    clock->advance(10'000);
    access(st).append_event(EventData(std::move(e)));
  }

  // Appends thirteen events whose positions are the numbers used by the expectations below.
  // Inserting or reordering one shifts the later timestamps and so breaks the filter table, the
  // row texts and the story; a new event belongs at the end.
  void fill() {
    append(event::Transition{Key("k-1"), S::Released, S::Waiting});                       // 0
    append(event::Placed{Key("k-1"), Address("w-a"), "no_deps", 0, 0, 0});                // 1
    // The data moved is x-1 but it serves k-1, so this event matches a query for either key.
    append(event::TransferStart{Key("x-1"), Address("w-a"), Address("w-b"), 5, Key("k-1")});  // 2
    append(event::TransferComplete{Key("x-1"), Address("w-b"), Key("k-1")});              // 3
    // A failed transfer carries no served task, which is why the k-1 query skips number 4.
    append(event::TransferFailed{Key("x-2"), Address("w-a"), Address("w-b"), "boom"});    // 4
    append(event::TaskCompleted{Key("k-1"), Address("w-a"), 7, 9});                       // 5
    append(event::TaskErred{Key("e-1"), Address("w-b")});                                 // 6
    // Names two keys, the task that failed and the one that caused it; a query for e-1 finds this
    // event through the cause.
    append(event::DepsErred{Key("d-1"), Key("e-1")});                                     // 7
    append(event::WorkerAdded{Address("w-c")});                                           // 8
    append(event::WorkerRemoved{Address("w-c")});                                         // 9
    append(event::DataFreed{Key("k-1"), Address("w-a")});                                 // 10
    append(event::ClientEvent{ClientId("c-1"), "phase", {{"a", "b"}}, Key("k-1")});       // 11
    // Has neither key nor metadata, so it covers the row that leaves both fields out.
    append(event::ClientEvent{ClientId("c-1"), "bare", {}, std::nullopt});                // 12
  }

  // The event numbers of a report's rows, in its order.
  static std::vector<int> numbers(const EventsReport& r) {
    std::vector<int> out;
    // Reverses the stamping in append(): a row at 130 microseconds gives 130 / 10 - 1 = 12. It
    // holds just for events appended through the fixture with no other clock movement.
    for (const EventRow& row : r.events) out.push_back(static_cast<int>(row.event.timestamp_us / 10) - 1);
    return out;
  }
};

// One query and the event numbers it should return. The name becomes part of the test's name, so
// it has to be unique within the table and made of letters, digits or underscores.
struct EventsCase {
  const char* name;
  EventsQuery query;
  std::vector<int> expected;  // newest first
};

class EventsFilter : public EventLogFixture, public ::testing::WithParamInterface<EventsCase> {};

TEST_P(EventsFilter, KeepsTheNewestMatchesNewestFirst) {
  fill();
  const EventsCase& c = GetParam();
  EventsReport r = compute_events(st, c.query, 5);
  EXPECT_EQ(numbers(r), c.expected);
  // total_matching counts matches before the limit is applied, so it equals the number of rows
  // just when no limit is set. With a limit of 2 and no filter the rows are 12 and 11 while
  // thirteen events match.
  if (!c.query.limit) EXPECT_EQ(r.total_matching, c.expected.size());
}

// The numbers of the events that fill() appends; it must grow along with fill().
std::vector<int> all_newest_first() { return {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}; }

// Builds a query from positional filters, where {} means that the filter is absent. That differs
// from an empty string or a zero, both of which the table also passes.
EventsQuery q(std::optional<std::string> key, std::optional<std::string> worker, std::optional<std::string> kind,
              std::optional<uint64_t> since_us = {}, std::optional<uint64_t> limit = {}) {
  return EventsQuery{std::move(key), std::move(worker), std::move(kind), since_us, limit};
}

// Kinds are a comma-separated list of beginnings, compared without case or surrounding blanks. The
// empty piece after the comma in "placed," is a beginning of every name, so the whole list matches
// everything. Filters combine by "and": key k-1 gives 11, 10, 5, 3, 2, 1, 0, worker w-a leaves 10,
// 5, 2, 1 of them, and "task" leaves 5. The since bound is inclusive: 120 keeps event 11, stamped
// exactly 120.
INSTANTIATE_TEST_SUITE_P(
    Queries, EventsFilter,
    ::testing::Values(
        EventsCase{"NoFilter", q({}, {}, {}), all_newest_first()},
        EventsCase{"KindBeginningSelectsAllThreeTransfers", q({}, {}, "transfer"), {4, 3, 2}},
        EventsCase{"KindsWithBlanksAndCase", q({}, {}, " Worker_Added , data_freed"), {10, 8}},
        EventsCase{"KindTaskUnderscore", q({}, {}, "Task_"), {6, 5}},
        EventsCase{"EmptyKindIsEveryKind", q({}, {}, ""), all_newest_first()},
        EventsCase{"TrailingCommaIsEveryKind", q({}, {}, "placed,"), all_newest_first()},
        EventsCase{"KindBeginningNoName", q({}, {}, "zzz"), {}},
        // Sent or received transfers, and single-worker kinds; never transitions or client events.
        EventsCase{"WorkerB", q({}, "w-b", {}), {6, 4, 3, 2}},
        EventsCase{"WorkerA", q({}, "w-a", {}), {10, 5, 4, 2, 1}},
        EventsCase{"WorkerC", q({}, "w-c", {}), {9, 8}},
        // A key names its own events, transfers serving it, and client events carrying it.
        EventsCase{"KeyNamesServedTransfers", q("k-1", {}, {}), {11, 10, 5, 3, 2, 1, 0}},
        EventsCase{"KeyNamesTheDepsErredItCaused", q("e-1", {}, {}), {7, 6}},
        EventsCase{"SinceKeepsAnEventAtThatTime", q({}, {}, {}, 120), {12, 11}},
        EventsCase{"FiltersCombine", q("k-1", "w-a", "task", 0), {5}},
        EventsCase{"LimitKeepsTheNewest", q({}, {}, {}, {}, 2), {12, 11}},
        EventsCase{"LimitZero", q({}, {}, {}, {}, 0), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Separates three cases of the limit: absent gives 200 rows, too large is lowered to 2000, and an
// explicit 0 gives no rows instead of the default.
TEST_F(EventLogFixture, LimitDefaultsTo200AndIsCappedAt2000) {
  // The fixture's log has to retain all 2500 events for the totals below to hold.
  for (int i = 0; i < 2500; ++i) append(event::DataFreed{Key(str_cat("k-", i)), Address("w-a")});
  EXPECT_EQ(compute_events(st, {}, 0).events.size(), 200u);
  EventsReport capped = compute_events(st, q({}, {}, {}, {}, 5000), 0);
  EXPECT_EQ(capped.events.size(), 2000u);
  // The cap cuts the rows but not the count, so a reader can tell that 500 matches were left out.
  EXPECT_EQ(capped.total_matching, 2500u);
  // The last event has i = 2499, so its time is (2499 + 1) * 10 = 25000.
  EXPECT_EQ(capped.events.front().event.timestamp_us, 25000u);  // the newest first
  EventsReport none = compute_events(st, q({}, {}, {}, {}, 0), 0);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.total_matching, 2500u);
}

// Compares serialized text rather than parsed values, so the order of the fields and the absence
// of optional ones are checked as well.
TEST_F(EventLogFixture, EachKindWritesItsFieldsInOrder) {
  fill();
  // The default query suffices, as thirteen events are fewer than the default limit of 200.
  auto json = boost::json::parse(to_json(compute_events(st, {}, 3))).as_object();
  EXPECT_EQ(testing::keys_of(json),
            (std::vector<std::string>{"timestamp_ms", "events", "total_matching", "event_log_total",
                                      "event_log_retained", "event_log_capacity", "event_log_dropped"}));
  const auto& rows = json["events"].as_array();
  // Rows come newest first, so event i is at index 12 - i: event 0 is the last row and event 12
  // the first.
  auto row = [&](int i) { return boost::json::serialize(rows[static_cast<size_t>(12 - i)]); };
  EXPECT_EQ(row(0), R"({"timestamp_us":10,"kind":"transition","key":"k-1","from_state":"Released","to_state":"Waiting"})");
  // This placement has zero dependency counts and bytes, and the row leaves those fields out. The
  // story test covers a placement that writes them.
  EXPECT_EQ(row(1), R"({"timestamp_us":20,"kind":"placed","key":"k-1","worker":"w-a","reason":"no_deps"})");
  EXPECT_EQ(row(2),
            R"({"timestamp_us":30,"kind":"transfer_start","key":"x-1","from_worker":"w-a","to_worker":"w-b","nbytes":5,"for_task":"k-1"})");
  EXPECT_EQ(row(3), R"({"timestamp_us":40,"kind":"transfer_complete","key":"x-1","to_worker":"w-b","for_task":"k-1"})");
  EXPECT_EQ(row(4),
            R"({"timestamp_us":50,"kind":"transfer_failed","key":"x-2","from_worker":"w-a","to_worker":"w-b","reason":"boom"})");
  // The event is built with duration 7 and then size 9, but the row writes nbytes before
  // duration_us. The story writes them the other way round.
  EXPECT_EQ(row(5), R"({"timestamp_us":60,"kind":"task_completed","key":"k-1","worker":"w-a","nbytes":9,"duration_us":7})");
  EXPECT_EQ(row(7), R"({"timestamp_us":80,"kind":"deps_erred","key":"d-1","cause_key":"e-1"})");
  EXPECT_EQ(row(8), R"({"timestamp_us":90,"kind":"worker_added","worker":"w-c"})");
  EXPECT_EQ(row(11),
            R"({"timestamp_us":120,"kind":"client_event","key":"k-1","client":"c-1","client_event_kind":"phase","metadata":[["a","b"]]})");
  EXPECT_EQ(row(12), R"({"timestamp_us":130,"kind":"client_event","client":"c-1","client_event_kind":"bare"})");
}

// A story runs in the opposite direction to the events report and nests the fields of each event
// under "details". The story's own key is not repeated there; transfers do carry one, because the
// moved key x-1 differs from k-1.
TEST_F(EventLogFixture, StoryIsOldestFirstWithEachKindsDetails) {
  fill();
  // Event 13, stamped 140, adds a placement with non-zero dependency figures.
  append(event::Placed{Key("k-1"), Address("w-b"), "data_locality", 1, 2, 300});
  StoryReport r = compute_story(st, "k-1", 4);
  // The matches are events 0, 1, 2, 3, 5, 10 and 11 from fill() plus the placement just added.
  EXPECT_EQ(r.total, 8u);
  auto json = boost::json::parse(to_json(r)).as_object();
  EXPECT_EQ(testing::keys_of(json),
            (std::vector<std::string>{"timestamp_ms", "key", "events", "total", "total_events_in_log",
                                      "event_log_retained", "event_log_capacity", "event_log_dropped"}));
  std::vector<std::string> rows;
  for (const auto& e : json["events"].as_array()) rows.push_back(boost::json::serialize(e));
  const std::vector<std::string> expected = {
      R"({"timestamp_us":10,"event_type":"transition","details":{"from_state":"Released","to_state":"Waiting"}})",
      R"({"timestamp_us":20,"event_type":"placed","details":{"worker":"w-a","reason":"no_deps"}})",
      R"({"timestamp_us":30,"event_type":"transfer_start","details":{"key":"x-1","from_worker":"w-a","to_worker":"w-b","nbytes":5,"for_task":"k-1"}})",
      R"({"timestamp_us":40,"event_type":"transfer_complete","details":{"key":"x-1","to_worker":"w-b","for_task":"k-1"}})",
      R"({"timestamp_us":60,"event_type":"task_completed","details":{"worker":"w-a","duration_us":7,"nbytes":9}})",
      R"({"timestamp_us":110,"event_type":"data_freed","details":{"worker":"w-a"}})",
      R"({"timestamp_us":120,"event_type":"client_event","details":{"client":"c-1","client_event_kind":"phase","metadata":[["a","b"]]}})",
      R"({"timestamp_us":140,"event_type":"placed","details":{"worker":"w-b","reason":"data_locality","deps_local":1,"deps_total":2,"local_bytes":300}})",
  };
  EXPECT_EQ(rows, expected);
  // The cause of another task's failure tells only that.
  auto cause = boost::json::parse(to_json(compute_story(st, "e-1", 0))).as_object();
  // Index 1 because the story of e-1 starts with its own failure, event 6, followed by event 7,
  // which it caused.
  EXPECT_EQ(boost::json::serialize(cause["events"].as_array().at(1)),
            R"({"timestamp_us":80,"event_type":"deps_erred","details":{"cause_key":"e-1"}})");
  // A key no event names: 200 with no events, and the counters.
  StoryReport none = compute_story(st, "nobody", 0);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.total, 0u);
  // The log's own counters do not depend on the key: thirteen events from fill() and one more.
  EXPECT_EQ(none.log.total, 14u);
}

TEST_F(EventLogFixture, LongStoryKeepsItsNewestEventsAndCountsThemAll) {
  for (size_t i = 0; i < kStoryEventCap + 100; ++i) append(event::DataFreed{Key("k-1"), Address("w-a")});
  StoryReport r = compute_story(st, "k-1", 0);
  EXPECT_EQ(r.total, kStoryEventCap + 100);
  ASSERT_EQ(r.events.size(), kStoryEventCap);
  // The 100 oldest events are dropped, so the first one kept is number 100, stamped (100 + 1) * 10
  // = 1010.
  EXPECT_EQ(r.events.front().event.timestamp_us, 1010u);  // event 100
  // Although the newest events are the ones kept, they are still listed oldest first.
  EXPECT_LT(r.events.front().event.timestamp_us, r.events.back().event.timestamp_us);
}

TEST_F(EventLogFixture, TextsFromOutsideAreCutWithAMarker) {
  // Three times the cap, so the cut has to happen wherever this text appears.
  const std::string huge(3 * kRowTextCap, 'x');
  append(event::TransferFailed{Key("x-1"), Address("w-a"), Address("w-b"), huge});
  // Goes over the number of metadata pairs as well as the text length, since the two are capped
  // separately.
  std::vector<std::pair<std::string, std::string>> pairs(kEventMetadataCap + 5, {"n", huge});
  append(event::ClientEvent{ClientId("c-1"), huge, pairs, Key("x-1")});
  auto json = boost::json::parse(to_json(compute_story(st, "x-1", 0))).as_object();
  const auto& rows = json["events"].as_array();
  const std::string reason(rows[0].at("details").at("reason").as_string());
  // Story rows are oldest first, so row 0 is the failed transfer and row 1 the client event.
  EXPECT_EQ(reason, capped_text(huge, kRowTextCap));
  EXPECT_NE(reason.find("more bytes]"), std::string::npos);
  const auto& client = rows[1].at("details").as_object();
  EXPECT_EQ(std::string(client.at("client_event_kind").as_string()), capped_text(huge, kRowTextCap));
  // The five surplus pairs are dropped, leaving exactly the cap.
  EXPECT_EQ(client.at("metadata").as_array().size(), kEventMetadataCap);
}

// Uses its own small state instead of the fixture, because the log's capacity is set through the
// settings the state is built with.
TEST(EventLogCounters, AfterTheLogWrapsDroppedIsTotalMinusCapacity) {
  Settings settings;
  settings.event_log_capacity = 5;
  SchedulerState small(settings, std::make_shared<ManualClock>());
  // Eight events into five places: the first three are overwritten, giving total 8, retained 5 and
  // dropped 8 - 5 = 3.
  for (int i = 0; i < 8; ++i) access(small).append_event(EventData(event::WorkerAdded{Address(str_cat("w-", i))}));
  EventsReport r = compute_events(small, {}, 0);
  EXPECT_EQ(r.log.total, 8u);
  EXPECT_EQ(r.log.retained, 5u);
  EXPECT_EQ(r.log.capacity, 5u);
  EXPECT_EQ(r.log.dropped, 3u);
  // A query sees just the retained events, so the count is 5 and not 8.
  EXPECT_EQ(r.total_matching, 5u);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
