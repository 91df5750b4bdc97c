// The task graph snapshot (node order, prefixes, dependencies, its JSON) and
// the transitions since a cursor: the cursor cases as a table, the cap per
// reply, and a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/util/text.h"
#include "core/util/utf8.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/graph.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::S;

// Checks the task graph report and the transitions report against a scheduler state that the tests
// fill by hand. Tests ingest tasks, overwrite single record fields through access(st), then run
// collect_graph and either arrange the result into vectors or turn it into JSON. Transitions come
// from the event log instead: a reply's cursor goes back in as the next query's start. A second,
// parameterised fixture keeps a log of four entries, so that the oldest events are already gone
// when a cursor is tried.
class GraphReports : public testing::ReportFixture {
 protected:
  // The 9 comes out as the report's timestamp_ms. This path gives typed vectors, while graph_json
  // takes the collected form directly.
  GraphReport snapshot() { return arrange_graph(collect_graph(st, 9)); }
  static std::vector<std::string> keys(const GraphReport& g) {
    std::vector<std::string> out;
    for (const Key& k : g.keys) out.push_back(k.str());
    return out;
  }
  // Writes the field in the stored record, so the task must have been ingested first.
  void prioritise(const std::string& key, std::optional<Priority> p) { access(st).task(Key(key))->priority = p; }
  // Appends an event only: no task record is needed and none changes, so log tests can use keys
  // that were never ingested.
  void transition(const std::string& key, S to) {
    access(st).append_event(EventData(event::Transition{Key(key), S::Released, to}));
  }
  // Moves the cursor forward without adding a key to a transitions reply.
  void other_event() { access(st).append_event(EventData(event::WorkerAdded{Address("w")})); }
};

// Two events that are not transitions still give cursor 2, while dep_indptr keeps its one leading
// 0, since it has one entry more than there are nodes.
TEST_F(GraphReports, EmptyTableHasEmptyArraysAndTheCursorCountsOtherEvents) {
  other_event();
  other_event();
  EXPECT_EQ(*graph_json(collect_graph(st, 7)),
            R"({"generation":0,"cursor":2,"keys":[],"prefix_names":[],"prefix":[],"state":[],)"
            R"("dep_indptr":[0],"dep_indices":[],"timestamp_ms":7})");
}

TEST_F(GraphReports, NodesBySortValueThenKeyBytesWithTheUnprioritisedLast) {
  // Ingested in an order unlike the expected one, so insertion order cannot pass for the sort.
  ingest({spec("x-2"), spec("x-10"), spec("x-1"), spec("none-b"), spec("none-a"), spec("max-a"), spec("early")});
  // With equal sort values the key bytes decide, not the number in the key: "x-1" is a prefix of
  // "x-10" and goes first, and "x-10" precedes "x-2" because '1' is below '2'.
  for (const char* k : {"x-2", "x-10", "x-1"}) prioritise(k, Priority{99, 5});
  prioritise("early", Priority{1000, -3});  // only the 32-bit part counts
  prioritise("none-a", std::nullopt);
  prioritise("none-b", std::nullopt);
  prioritise("max-a", Priority{0, INT32_MAX});  // ties with no priority: key order decides
  EXPECT_EQ(keys(snapshot()),
            (std::vector<std::string>{"early", "x-1", "x-10", "x-2", "max-a", "none-a", "none-b"}));
}

TEST_F(GraphReports, DependenciesAreNodeNumbersInStoredOrderAndMissingOnesLeftOut) {
  ingest({spec("b-1"), spec("a-1"), spec("c-1", {"b-1", "a-1"}), spec("c-2", {"c-1"})});
  // As a list may read after its dependency was forgotten, with a repeat.
  access(st).task(Key("c-1"))->dependencies =
      std::make_shared<const std::vector<Key>>(std::vector<Key>{Key("b-1"), Key("gone-1"), Key("a-1"), Key("b-1")});
  // Equal priorities leave the order to the key bytes, which fixes the node numbers used below:
  // a-1 is 0, b-1 is 1, c-1 is 2, c-2 is 3.
  for (const char* k : {"a-1", "b-1", "c-1", "c-2"}) prioritise(k, Priority{0, 0});
  // Set in the record directly, without an event, so the snapshot has to read the state from the
  // task itself.
  access(st).task(Key("a-1"))->state = S::Memory;
  GraphReport g = snapshot();
  EXPECT_EQ(keys(g), (std::vector<std::string>{"a-1", "b-1", "c-1", "c-2"}));
  // Stored order, repeats kept, the key without a task skipped.
  EXPECT_EQ(g.dep_indptr, (std::vector<uint32_t>{0, 0, 0, 3, 4}));
  // Node n owns the entries from dep_indptr[n] up to dep_indptr[n + 1]. Node 2 (c-1) owns entries
  // 0 to 2, which are b-1, a-1, b-1 or 1, 0, 1. Node 3 (c-2) owns entry 3, which is c-1 or 2.
  EXPECT_EQ(g.dep_indices, (std::vector<uint32_t>{1, 0, 1, 2}));
  std::vector<std::string> prefixes;
  for (const auto& p : g.prefix_names) prefixes.push_back(p.str());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a", "b", "c"}));
  // An index into prefix_names for each node; c-1 and c-2 share entry 2.
  EXPECT_EQ(g.prefix, (std::vector<uint32_t>{0, 1, 2, 2}));
  EXPECT_EQ(g.state[0], static_cast<uint8_t>(S::Memory));
  auto json = boost::json::parse(*graph_json(collect_graph(st, 9))).as_object();
  // Boost.JSON objects keep insertion order, so this fixes the order of the fields as well as
  // their names.
  EXPECT_EQ(testing::keys_of(json), (std::vector<std::string>{"generation", "cursor", "keys", "prefix_names", "prefix",
                                                              "state", "dep_indptr", "dep_indices", "timestamp_ms"}));
  // The empty table had generation 0. One ingest makes it 1, and the direct record writes above do
  // not add to it.
  EXPECT_EQ(json["generation"].as_int64(), 1);
  EXPECT_EQ(boost::json::serialize(json["dep_indices"]), "[1,0,1,2]");
}

// A mixed table against a reference worked out here from the records: sort
// values with ties, runs and none; keys alike in their first 16 bytes and
// beyond, one a prefix of another, with quotes, control bytes, non-ASCII
// and bad UTF-8; dependency lists with repeats, missing keys and keys of
// their own bytes. The text is parsed and compared node by node.
TEST_F(GraphReports, TheSnapshotFollowsTheRecordsOnAMixedTable) {
  // A fixed seed, so a failure can be repeated with the same draws.
  std::mt19937 rng(11);
  // The first two stems are equal far beyond 16 bytes, so a comparison of leading bytes alone
  // cannot order their keys.
  const std::vector<std::string> stems = {"('a-long-shared-start-of-key', ", "('a-long-shared-start-of-key', 1",
                                          "x-", "q\"uo\\te-", std::string("ctl\x01-"), "caf\xc3\xa9-",
                                          "bad\xff-", "a"};
  std::vector<TaskSpec> specs;
  std::set<std::string> seen;
  for (int i = 0; i < 3000; ++i) {
    // Numbers run from 0 to 399 with an optional ")", so "x-12" can stand beside "x-123" and
    // "x-12)".
    std::string key = stems[rng() % stems.size()] + std::to_string(rng() % 400) + (rng() % 2 ? ")" : "");
    // Different draws can give one key: the first stem with 15 and the second with 5 both end in
    // "', 15". Each key may have only one row in the reference.
    if (!seen.insert(key).second) continue;
    std::vector<std::string> deps;
    // Draws zero to three dependencies among the specs made so far, so the ingested graph has no
    // cycle. One spec may be drawn twice, and the empty check keeps the modulo from dividing by
    // zero on the first key.
    for (int d = static_cast<int>(rng() % 4); d > 0 && !specs.empty(); --d) deps.push_back(specs[rng() % specs.size()].key.str());
    specs.push_back(spec(key, deps));
  }
  ingest(std::move(specs));
  std::vector<Key> table;
  // The walk hands out const records, so the keys are gathered first and the records changed in a
  // second pass through access(st).
  st.for_each_task([&](const Key& k, const TaskState&) { table.push_back(k); });
  uint32_t i = 0;
  for (const Key& k : table) {
    TaskState& ts = *access(st).task(k);
    // The first four cases set no priority, close ties from -2 to 2, the whole 32-bit range
    // including negatives, and the maximum that ties with no priority. The default keeps what
    // ingest assigned. The index is incremented here, so the two tests below see a count that
    // starts at 1.
    switch (i++ % 5) {
      case 0: ts.priority = std::nullopt; break;
      case 1: ts.priority = Priority{0, static_cast<int32_t>(rng() % 5) - 2}; break;
      case 2: ts.priority = Priority{0, static_cast<int32_t>(rng())}; break;
      case 3: ts.priority = Priority{0, INT32_MAX}; break;
      default: break;
    }
    // Hits the 37th task, the 74th and so on. The list names a missing key, the task itself, and
    // the task again through a Key built anew from its text, so lookup must go by content. Both
    // self references are expected as edges.
    if (i % 37 == 0) {
      ts.dependencies = std::make_shared<const std::vector<Key>>(
          std::vector<Key>{Key("gone-1"), k, Key(std::string(k.view())), k});
    }
    if (i % 7 == 0) ts.state = S::Memory;
  }

  // The reference: nodes by (sort value, key bytes), dependencies by text.
  struct Row {
    int32_t sort_value;
    std::string key;
    uint8_t state;
    std::string prefix;
    // Kept as text, missing keys included, because node numbers exist only after the sort.
    std::vector<std::string> deps;
  };
  std::vector<Row> rows;
  st.for_each_task([&](const Key& k, const TaskState& ts) {
    // Takes the second part of the priority, the one that counts for the order, and finds the
    // prefix name through the task's prefix id.
    Row r{ts.priority ? (*ts.priority).second : kNoPrioritySortValue, k.str(), static_cast<uint8_t>(ts.state),
          st.tables().prefixes.at(ts.prefix_id).name.str(), {}};
    for (const Key& d : *ts.dependencies) r.deps.push_back(d.str());
    rows.push_back(std::move(r));
  });
  // std::string compares bytes as unsigned, so 0xc3 and 0xff sort after ASCII. Keys are unique, so
  // no two rows tie and std::sort has one possible result.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.sort_value, a.key) < std::tie(b.sort_value, b.key); });
  std::map<std::string, int64_t> node_of;
  for (size_t n = 0; n < rows.size(); ++n) node_of[rows[n].key] = static_cast<int64_t>(n);

  // Goes through the JSON text, so ordering, numbering and escaping are checked together.
  auto json = boost::json::parse(*graph_json(collect_graph(st, 9))).as_object();
  const auto& keys = json["keys"].as_array();
  const auto& names = json["prefix_names"].as_array();
  const auto& prefix = json["prefix"].as_array();
  const auto& state = json["state"].as_array();
  const auto& indptr = json["dep_indptr"].as_array();
  const auto& indices = json["dep_indices"].as_array();
  // Fatal checks, because the loop below indexes these arrays by row number.
  ASSERT_EQ(keys.size(), rows.size());
  ASSERT_EQ(indptr.size(), rows.size() + 1);
  std::vector<std::string> first_seen;
  for (size_t n = 0; n < rows.size(); ++n) {
    SCOPED_TRACE(n);
    // Bad UTF-8 is written with U+FFFD; such a key is compared through the same repair.
    std::string expected_key = rows[n].key;
    // Only this copy is repaired. The rows keep their raw bytes, since those decided the order and
    // the dependency lookups.
    if (!utf8::is_valid(expected_key)) expected_key = utf8::decode_lossy(expected_key);
    ASSERT_EQ(keys[n].as_string(), expected_key);
    EXPECT_EQ(state[n].as_int64(), rows[n].state);
    const auto p = static_cast<size_t>(prefix[n].as_int64());
    // A number equal to the count so far introduces a prefix and takes this row's name. Numbers 0,
    // 1, 0, 2 pass; 0 followed by 2 fails below, because 2 is not under the count of 1.
    if (p == first_seen.size()) first_seen.push_back(rows[n].prefix);
    ASSERT_LT(p, first_seen.size());  // numbered by first appearance
    EXPECT_EQ(first_seen[p], rows[n].prefix);
    std::vector<int64_t> expected_deps;
    for (const std::string& d : rows[n].deps) {
      // A dependency without a node adds nothing, and repeats each add an entry, in stored order.
      if (auto it = node_of.find(d); it != node_of.end()) expected_deps.push_back(it->second);
    }
    std::vector<int64_t> got;
    // Reads this node's slice of the flat index array; at() throws if an offset runs past its end.
    for (auto j = indptr[n].as_int64(); j < indptr[n + 1].as_int64(); ++j) got.push_back(indices.at(static_cast<size_t>(j)).as_int64());
    EXPECT_EQ(got, expected_deps);
  }
  // No name may be listed that no node uses.
  ASSERT_EQ(names.size(), first_seen.size());
  for (size_t p = 0; p < names.size(); ++p) {
    std::string expected = first_seen[p];
    if (!utf8::is_valid(expected)) expected = utf8::decode_lossy(expected);
    EXPECT_EQ(names[p].as_string(), expected);
  }
}

struct TransitionsCase {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // The log holds 6 events, the first 2 dropped (capacity 4): transitions of
  // t-2 and t-3, a task_erred of t-4, one other event.
  std::optional<uint64_t> since;
  bool dropped;
  // Expected keys in log order; empty when the reply is dropped.
  std::vector<std::string> keys;
};

// Counting from 0, the retained events are 2 (t-2), 3 (t-3), 4 (t-4) and 5 (the worker). A cursor
// is the number of the next event to read, so 6 means that all have been seen.
class Transitions : public ::testing::TestWithParam<TransitionsCase> {
 protected:
  Transitions() : st(small_log(), std::make_shared<ManualClock>()) {
    for (const char* k : {"t-0", "t-1", "t-2", "t-3"}) {
      access(st).append_event(EventData(event::Transition{Key(k), S::Released, S::Waiting}));
    }
    access(st).append_event(EventData(event::TaskErred{Key("t-4"), Address("w")}));
    access(st).append_event(EventData(event::WorkerAdded{Address("w")}));
  }
  // Static because it runs in the initialiser of st, before any member exists.
  static Settings small_log() {
    Settings s;
    s.event_log_capacity = 4;
    return s;
  }
  SchedulerState st;
};

TEST_P(Transitions, FromTheCursorOrDropped) {
  const TransitionsCase& c = GetParam();
  GraphTransitionsReport r = compute_graph_transitions(st, GraphTransitionsQuery{c.since});
  // The cursor is the log's total even in a dropped reply, so a reader has a place to continue
  // from.
  EXPECT_EQ(r.cursor, 6u);
  EXPECT_EQ(r.dropped, c.dropped);
  std::vector<std::string> got;
  for (const Key& k : r.keys) got.push_back(k.str());
  EXPECT_EQ(got, c.keys);
  // States run parallel to keys, one for each.
  EXPECT_EQ(r.states.size(), r.keys.size());
}

// Cursor 2 names the oldest retained event and loses nothing, while cursor 1 asks for t-1, which
// is gone. Cursor 4 yields t-4 and passes over the worker event. Without a cursor the reader wants
// the log from its start, which is no longer there.
INSTANTIATE_TEST_SUITE_P(
    Cursors, Transitions,
    ::testing::Values(TransitionsCase{"OldestRetainedIsNotDropped", 2, false, {"t-2", "t-3", "t-4"}},
                      TransitionsCase{"OneBelowTheOldestIsDropped", 1, true, {}},
                      TransitionsCase{"AbsentAfterTheLogDroppedIsDropped", std::nullopt, true, {}},
                      TransitionsCase{"MidLog", 4, false, {"t-4"}},
                      TransitionsCase{"AtTheTotalNothingNew", 6, false, {}},
                      // A cursor from before a restart: the picture is of another run.
                      TransitionsCase{"AboveTheTotalIsDropped", 7, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GraphReports, TransitionsCarryTheReachedStateAndErredAsSix) {
  transition("a-1", S::Waiting);
  other_event();
  access(st).append_event(EventData(event::TaskErred{Key("a-1"), Address("w")}));
  transition("a-1", S::Erred);
  // No cursor is given, but this log still holds its first event, so the reply is not dropped.
  GraphTransitionsReport r = compute_graph_transitions(st, {});
  EXPECT_FALSE(r.dropped);
  // Three of the four events carry a key. They are not merged per task: Waiting is 1, then the
  // task_erred event and the transition to Erred each give 6.
  EXPECT_EQ(to_json(r), R"({"cursor":4,"dropped":false,"keys":["a-1","a-1","a-1"],"states":[1,6,6]})");
}

TEST_F(GraphReports, ALongRunOfTransitionsComesInCappedRepliesThatContinue) {
  // Ten more than one reply may hold, so the second reply is short and its size is known.
  const size_t n = kGraphTransitionsCap + 10;
  for (size_t i = 0; i < n; ++i) {
    transition(str_cat("k-", i), S::Waiting);
    // Mixed in so that the number of events and the number of keys drift apart: the cap counts
    // keys, the cursor counts events. A cursor made from the key count would fall behind and
    // repeat keys.
    if (i % 1000 == 0) other_event();
  }
  const uint64_t total = st.tables().event_log_total;
  GraphTransitionsReport first = compute_graph_transitions(st, {});
  EXPECT_FALSE(first.dropped);
  ASSERT_EQ(first.keys.size(), kGraphTransitionsCap);
  EXPECT_LT(first.cursor, total);
  // Continues from the first reply's cursor. The ten keys left start at the key numbered with the
  // cap, so none is lost or repeated at the seam.
  GraphTransitionsReport rest = compute_graph_transitions(st, GraphTransitionsQuery{first.cursor});
  EXPECT_EQ(rest.cursor, total);
  ASSERT_EQ(rest.keys.size(), 10u);
  EXPECT_EQ(rest.keys.front().str(), str_cat("k-", kGraphTransitionsCap));
}

TEST_F(GraphReports, ARestartMovesTheGenerationForwardAndAnOldCursorReloads) {
  add_worker("tcp://a:1");
  ingest({spec("a-1"), spec("a-2")});
  const GraphReport before = snapshot();
  // The old cursor must be above 0, or no new total could lie below it.
  ASSERT_GT(before.cursor, 0u);
  (void)drive(st).handle_restart(ClientId("client-1"), 1);
  const GraphReport after = snapshot();
  // The generation must not start over as the log does, or a snapshot from before the restart
  // could carry the same number as one after it.
  EXPECT_GT(after.generation, before.generation);
  EXPECT_TRUE(after.keys.empty());
  // The log counts from 0 again: the old cursor lies above the new total.
  ASSERT_LT(st.tables().event_log_total, before.cursor);
  EXPECT_TRUE(compute_graph_transitions(st, GraphTransitionsQuery{before.cursor}).dropped);
  ingest({spec("b-1")});
  // The next ingest counts on from the value after the restart.
  EXPECT_GT(snapshot().generation, after.generation);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
