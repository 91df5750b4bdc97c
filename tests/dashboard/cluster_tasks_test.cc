// The cluster summary, the adaptive target and the task list, built from a
// state the fixture fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/cluster.h"
#include "scheduler/observability/erred.h"
#include "scheduler/observability/text_cap.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/task_list.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::keys_of;
using testing::ReportFixture;
using testing::S;

using ClusterReports = ReportFixture;

// Pins the key order as well as the values, so a reordered or renamed field fails here. The 5
// passed to compute_cluster is the report's timestamp, not a limit.
TEST_F(ClusterReports, FreshSchedulerIsAllZerosInFieldOrder) {
  auto json = boost::json::parse(cluster_json(compute_cluster(st, 5), {})).as_object();
  const std::vector<std::string> expected = {
      "timestamp_ms", "lorvik_version", "tasks_total", "tasks_released", "tasks_waiting", "tasks_processing",
      "tasks_memory", "tasks_erred", "tasks_queued", "workers_total", "workers_idle", "clients_total",
      "total_threads", "total_occupancy", "pending_transfers", "pending_transfer_bytes", "transfer_failures",
      "event_log_total", "tasks_submitted", "tasks_completed", "tasks_failed"};
  EXPECT_EQ(keys_of(json), expected);
  EXPECT_EQ(json["timestamp_ms"].as_int64(), 5);
  EXPECT_TRUE(json["lorvik_version"].is_null());
  EXPECT_EQ(json["total_occupancy"].as_double(), 0.0);
  for (const auto& k : expected) {
    // These three are checked above: the timestamp is not zero, the version is null and the
    // occupancy is a double, on which as_int64 would throw.
    if (k == "timestamp_ms" || k == "lorvik_version" || k == "total_occupancy") continue;
    EXPECT_EQ(json[k].as_int64(), 0) << k;
  }
  // The version comes from the second argument of cluster_json, not from the report, and is null
  // when that argument is empty.
  auto versioned = boost::json::parse(cluster_json(compute_cluster(st, 5), {{"lorvik", "1.2.3"}})).as_object();
  EXPECT_EQ(versioned["lorvik_version"].as_string(), "1.2.3");
}

TEST_F(ClusterReports, CountsStatesTransfersAndFailures) {
  add_worker("tcp://a:1", 3);
  add_worker("tcp://b:1", 1);
  ingest({spec("x-1"), spec("x-2"), spec("x-3"), spec("x-4"), spec("x-5")});
  const std::vector<S> states = {S::Memory, S::Erred, S::NoWorker, S::Queued, S::Released};
  // States are written straight into the tasks, with no transition run. The per-prefix state
  // counts therefore do not follow, and the test sets those by hand.
  for (size_t i = 0; i < states.size(); ++i) access(st).task(Key(str_cat("x-", i + 1)))->state = states[i];
  // tasks_failed is the sum of these Erred counts over the prefixes, 2 + 1 = 3, while tasks_erred
  // looks at the tasks' present states and finds only x-2.
  prefix("x").state_counts[static_cast<size_t>(S::Erred)] = 2;
  prefix("y").state_counts[static_cast<size_t>(S::Erred)] = 1;
  auto& transfers = access(st).tables().pending_transfers;
  // The last two values are a size and a count, which multiply: 100 * 1, 10 * 3, and 7 * 1 for the
  // count of 0, together 137 bytes over three transfers.
  transfers.insert_or_assign({Key("x-1"), Address("tcp://b:1")}, PendingTransfer{Key("x-9"), Address("tcp://a:1"), 100, 1});
  transfers.insert_or_assign({Key("x-2"), Address("tcp://b:1")}, PendingTransfer{Key("x-9"), Address("tcp://a:1"), 10, 3});
  transfers.insert_or_assign({Key("x-3"), Address("tcp://b:1")}, PendingTransfer{Key("x-9"), Address("tcp://a:1"), 7, 0});

  ClusterReport r = compute_cluster(st, 1);
  EXPECT_EQ(r.tasks_total, 5u);
  EXPECT_EQ(r.tasks_memory, 1u);
  EXPECT_EQ(r.tasks_erred, 1u);
  EXPECT_EQ(r.tasks_released, 1u);
  // Queued and NoWorker count in the total only.
  EXPECT_LT(r.tasks_released + r.tasks_waiting + r.tasks_processing + r.tasks_memory + r.tasks_erred, r.tasks_total);
  EXPECT_EQ(r.workers_total, 2u);
  EXPECT_EQ(r.total_threads, 4u);
  EXPECT_EQ(r.pending_transfers, 3u);
  EXPECT_EQ(r.pending_transfer_bytes, 100u + 30u + 7u);  // a count of 0 counts once
  EXPECT_EQ(r.tasks_failed, 3u);
  // Compared with the live counters rather than fixed numbers, so the test does not depend on how
  // much the fixture's own calls add to them.
  EXPECT_EQ(r.tasks_submitted, st.tables().cells.counters->tasks_submitted.load());
  EXPECT_EQ(r.event_log_total, st.tables().event_log_total);
}

// The pending bytes are the table's kept sum: a negative size counts 0, and
// a sum past 64 bits stays at the largest value instead of wrapping.
TEST_F(ClusterReports, PendingTransferBytesSaturateAndANegativeSizeCountsZero) {
  auto& transfers = access(st).tables().pending_transfers;
  transfers.insert_or_assign({Key("x-1"), Address("tcp://b:1")}, PendingTransfer{Key("x-1"), Address("tcp://a:1"), 40, 1});
  transfers.insert_or_assign({Key("x-2"), Address("tcp://b:1")}, PendingTransfer{Key("x-2"), Address("tcp://a:1"), -5, 2});
  // 40 * 1 from the first entry and nothing from the second, whose count of 2 does not matter once
  // its size is taken as 0.
  EXPECT_EQ(compute_cluster(st, 1).pending_transfer_bytes, 40u);
  // Three times INT64_MAX is about 2.8e19, past the 1.8e19 that 64 unsigned bits hold, so the
  // product alone overflows even before the 40 is added.
  transfers.insert_or_assign({Key("x-3"), Address("tcp://b:1")},
                             PendingTransfer{Key("x-3"), Address("tcp://a:1"), INT64_MAX, 3});
  EXPECT_EQ(compute_cluster(st, 1).pending_transfer_bytes, UINT64_MAX);
}

TEST_F(ClusterReports, AdaptiveTargetIsOneObject) {
  EXPECT_EQ(to_json(AdaptiveTargetReport{st.adaptive_target()}), R"({"workers":0})");
}

using TaskList = ReportFixture;

// Six tasks: a-1 Memory on w1, a-2 Erred, a-3 Processing on w2, b-1 Memory
// on w2, b-2 Waiting, Inc-1 NoWorker.
class TaskListFilters : public ReportFixture {
 protected:
  void SetUp() override {
    // The addresses of both workers are stored in tasks further down, so these references have to
    // stay good across the second add_worker and the ingest.
    auto& w1 = add_worker("tcp://w1:1");
    auto& w2 = add_worker("tcp://w2:1");
    ingest({spec("a-1"), spec("a-2"), spec("a-3"), spec("b-1"), spec("b-2", {"b-1"}), spec("Inc-1")});
    // Clears the placement before setting the state, because ingesting with workers present may
    // already have assigned the task, and a leftover would make the worker filter match it. The
    // task is returned so that the caller can add the one placement it wants.
    auto set = [&](const char* key, S s) {
      TaskState* ts = access(st).task(Key(key));
      ts->state = s;
      ts->processing_on = nullptr;
      ts->who_has = {};
      return ts;
    };
    set("a-1", S::Memory)->who_has.insert(&w1);
    set("a-2", S::Erred);
    set("a-3", S::Processing)->processing_on = &w2;
    set("b-1", S::Memory)->who_has.insert(&w2);
    set("b-2", S::Waiting);
    set("Inc-1", S::NoWorker);
  }

  // Runs a query and returns the matching keys as a set, since row order is not under test.
  // Comparing total_matching with the set's size also catches duplicate rows. That holds only
  // while the matches fit in the default limit of 20, as the six tasks do.
  std::set<std::string> keys(const TasksQuery& q) {
    std::set<std::string> out;
    TasksReport r = compute_tasks(st, q, 0);
    for (const auto& row : r.tasks) out.insert(row.key);
    EXPECT_EQ(r.total_matching, out.size());
    return out;
  }
};

// Values inside one filter are alternatives, while the filters narrow each other: "memory" gives
// a-1 and b-1, prefix "b" leaves b-1, and worker w2 keeps it. State names ignore case and
// surrounding blanks, prefixes are trimmed but keep their case, and the worker address is compared
// exactly as given.
TEST_F(TaskListFilters, EachFilterAndTheirCombination) {
  struct Case {
    const char* name;
    TasksQuery query;
    std::set<std::string> expected;
  };
  // An absent value means no filter, which differs from an empty string: an empty state list names
  // no state and so matches no task.
  auto q = [](std::optional<std::string> state, std::optional<std::string> prefix,
              std::optional<std::string> worker) {
    TasksQuery t;
    t.state = std::move(state);
    t.prefix = std::move(prefix);
    t.worker = std::move(worker);
    return t;
  };
  const std::vector<Case> cases = {
      {"none", q({}, {}, {}), {"a-1", "a-2", "a-3", "b-1", "b-2", "Inc-1"}},
      {"memory and ERRED with blanks", q(" memory ,\tERRED ", {}, {}), {"a-1", "a-2", "b-1"}},
      {"trailing comma", q("memory,", {}, {}), {"a-1", "b-1"}},
      {"empty value", q("", {}, {}), {}},
      {"hyphenated no-worker", q("no-worker", {}, {}), {}},
      {"noworker in any case", q("NoWorker", {}, {}), {"Inc-1"}},
      {"unknown name", q("running", {}, {}), {}},
      {"prefix is exact", q({}, "Inc", {}), {"Inc-1"}},
      {"prefix is case-sensitive", q({}, "inc", {}), {}},
      {"two prefixes trimmed", q({}, " a , b", {}), {"a-1", "a-2", "a-3", "b-1", "b-2"}},
      {"worker holds or processes", q({}, {}, "tcp://w2:1"), {"a-3", "b-1"}},
      {"worker untrimmed", q({}, {}, " tcp://w2:1"), {}},
      {"all three", q("memory", "b", "tcp://w2:1"), {"b-1"}},
      {"all three, one fails", q("processing", "b", "tcp://w2:1"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(c.query), c.expected) << c.name;
}

TEST_F(TaskListFilters, LimitsDefaultCapAndZero) {
  // Together with the six from SetUp this makes 156 tasks, more than the largest number of rows a
  // query returns.
  for (int i = 0; i < 150; ++i) ingest({spec(str_cat("many-", i))});
  struct Case {
    std::optional<uint64_t> limit;
    size_t rows;
  };
  // No limit gives 20 rows, 1000 is lowered to 100, and 0 is taken literally as no rows rather
  // than as the default.
  for (const Case& c : {Case{std::nullopt, 20}, Case{1000, 100}, Case{0, 0}, Case{7, 7}}) {
    TasksQuery query;
    query.limit = c.limit;
    TasksReport r = compute_tasks(st, query, 0);
    EXPECT_EQ(r.tasks.size(), c.rows);
    // The limit cuts only the rows; the total still counts all the matches.
    EXPECT_EQ(r.total_matching, st.task_count());
  }
}

TEST_F(TaskListFilters, RowsCarryTheirWorkerAndPrefixFigures) {
  // Only prefix "a" gets an average, so the rows of "b" can show the value used when there is
  // none.
  prefix("a").duration_average = 1.5;
  TasksQuery query;
  query.prefix = "a";
  TasksReport r = compute_tasks(st, query, 9);
  auto json = boost::json::parse(to_json(r)).as_object();
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"timestamp_ms", "tasks", "total_matching"}));
  // Indexed by key so that the checks below do not rely on the order of the rows.
  std::map<std::string, boost::json::object> rows;
  for (const auto& row : json["tasks"].as_array()) rows[std::string(row.at("key").as_string())] = row.as_object();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(keys_of(rows["a-1"]), (std::vector<std::string>{"key", "prefix", "state", "nbytes", "worker",
                                                            "n_dependencies", "n_dependents", "duration_avg"}));
  // The worker column shows a holder for a task in memory and the processing worker for a running
  // one; with neither, as for a-2, it is null.
  EXPECT_EQ(rows["a-1"]["worker"].as_string(), "tcp://w1:1");
  EXPECT_EQ(rows["a-3"]["worker"].as_string(), "tcp://w2:1");
  EXPECT_TRUE(rows["a-2"]["worker"].is_null());
  EXPECT_EQ(rows["a-2"]["state"].as_string(), "Erred");
  EXPECT_EQ(rows["a-1"]["duration_avg"].as_double(), 1.5);
  query.prefix = "b";
  for (const auto& row : compute_tasks(st, query, 0).tasks) {
    // -1 stands for a prefix with no measured duration, which keeps it apart from a real average
    // of 0.
    EXPECT_EQ(row.duration_avg, -1.0);
    // The only edge in the fixture is b-2 depending on b-1, seen here from both of its ends.
    if (row.key == "b-1") {
      EXPECT_EQ(row.n_dependents, 1u);
    }
    if (row.key == "b-2") {
      EXPECT_EQ(row.n_dependencies, 1u);
    }
  }
}

TEST(StateFilters, ParsedOnceIntoStates) {
  // The empty piece between the commas and the unknown "x" are skipped without spoiling the names
  // around them.
  const StateFilter f = StateFilter::parse("Memory, FORGOTTEN,,x");
  EXPECT_TRUE(f.matches(S::Memory));
  EXPECT_TRUE(f.matches(S::Forgotten));
  EXPECT_FALSE(f.matches(S::Erred));
  // An empty text parses to a filter that matches nothing, not to one that lets everything
  // through.
  EXPECT_FALSE(StateFilter::parse("").matches(S::Released));
  // Unicode white space around a piece is trimmed too.
  EXPECT_TRUE(StateFilter::parse("\u00a0queued\u3000").matches(S::Queued));
}

}  // namespace
}  // namespace lorvik::scheduler::observability

namespace lorvik::scheduler::observability {
namespace {

using testing::ReportFixture;
using testing::S;

TEST(ErrorSignatures, LastLineWithTextTrimmed) {
  // Trailing lines that are empty or hold only white space are passed over, and a carriage return
  // is trimmed, so tracebacks differing only in line endings share a signature. Text with nothing
  // but white space gets the placeholder, never an empty signature.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Traceback\n  File x\nValueError: boom\n", "ValueError: boom"},
      {"Traceback\nValueError: boom\r\n", "ValueError: boom"},
      {"Traceback\nValueError: boom\n  \n\t\n", "ValueError: boom"},
      {"  KeyError: 'k'  ", "KeyError: 'k'"},
      {"\n \n\r\n", "<no message>"},
      {"", "<no message>"},
  };
  for (const auto& [tb, sig] : cases) EXPECT_EQ(error_signature(tb), sig) << tb;
}

// Puts tasks into the erred state by hand instead of running failures, so a test chooses
// separately whether a task has a traceback and whether a failure event names its worker.
class ErredReports : public ReportFixture {
 protected:
  // Marks `key` erred with `traceback` (none: no text), failed on `worker`
  // when given.
  void err(const std::string& key, std::optional<std::string> traceback, std::optional<std::string> worker = {}) {
    // The assertion below returns from this helper only; the calling test runs on, with the
    // failure recorded.
    TaskState* ts = access(st).task(Key(key));
    ASSERT_NE(ts, nullptr) << key;
    ts->state = S::Erred;
    if (traceback) ts->set_traceback(SharedBytes(std::string_view(*traceback)));
    // The event is the only place where the worker is given, so a task without one has no worker
    // in its row.
    if (worker) access(st).append_event(event::TaskErred{Key(key), Address(*worker)});
  }
};

TEST_F(ErredReports, NoErredTaskGivesZeros) {
  // A task that has not failed must leave the report empty. The exact text also pins that empty
  // lists are written as [] and not left out.
  ingest({spec("ok-1")});
  EXPECT_EQ(to_json(compute_erred(st, 50, 4)),
            R"({"timestamp_ms":4,"total":0,"returned":0,"tasks":[],"n_groups":0,"groups":[],"n_secondary":0})");
}

TEST_F(ErredReports, RowsSortByBlockedDependentsAndGroupsBySignature) {
  // root-1 has two dependents and other-1 has one, while quiet-1 stands alone. The states set
  // below decide which of those dependents count as blocked.
  ingest({spec("root-1"), spec("dep-1", {"root-1"}), spec("dep-2", {"root-1"}), spec("other-1"),
          spec("quiet-1"), spec("done-1", {"other-1"})});
  err("dep-1", "Traceback\nfirst frame\nValueError: boom\n");  // inherited: no event of its own
  err("root-1", "Traceback\nother frame\nValueError: boom\r\n", "tcp://a:1");
  err("other-1", "KeyError: 'x'\n", "tcp://b:1");
  err("quiet-1", std::nullopt);
  // A dependent already in memory is not held up, so other-1 blocks nobody and sorts after root-1.
  access(st).task(Key("done-1"))->state = S::Memory;

  ErredReport r = compute_erred(st, 50, 0);
  EXPECT_EQ(r.total, 4u);
  EXPECT_EQ(r.returned, 4u);
  // dep-1 is the one task here that depends on another erred task. quiet-1 also lacks an event,
  // yet the count stays at 1.
  EXPECT_EQ(r.n_secondary, 1u);
  // root-1 blocks dep-2 (dep-1 is erred, not in memory: blocked too); other-1 blocks none.
  ASSERT_FALSE(r.tasks.empty());
  EXPECT_EQ(r.tasks[0].key, "root-1");
  EXPECT_EQ(r.tasks[0].n_dependents_blocked, 2u);
  EXPECT_EQ(r.tasks[0].worker, "tcp://a:1");
  // quiet-1 has no traceback and joins no group, so the four erred tasks give two groups:
  // ValueError with two tasks and KeyError with one.
  ASSERT_EQ(r.n_groups, 2u);
  const ErredGroupInfo& boom = r.groups[0];
  EXPECT_EQ(boom.signature, "ValueError: boom");
  // root-1 and dep-1 share a group although their frames and line endings differ, since only the
  // trimmed last line is compared.
  EXPECT_EQ(boom.count, 2u);
  EXPECT_EQ(boom.n_root, 1u);
  EXPECT_EQ(boom.sample_key, "root-1");  // the root replaces a non-root sample
  EXPECT_EQ(boom.sample_worker, "tcp://a:1");
  // One prefix for root-1 and one for dep-1: a group can span several prefixes.
  ASSERT_EQ(boom.prefixes.size(), 2u);
  auto json = boost::json::parse(to_json(r)).as_object();
  for (const auto& row : json["tasks"].as_array()) {
    if (row.at("key").as_string() == "quiet-1") {
      // Missing values are left out of the row altogether, unlike the task list, which writes a
      // null worker.
      EXPECT_FALSE(row.as_object().contains("exception_text"));
      EXPECT_FALSE(row.as_object().contains("worker"));
    }
  }

  // A limit of 0 drops the rows only; the total and the groups are still worked out over all the
  // erred tasks.
  ErredReport none = compute_erred(st, 0, 0);
  EXPECT_EQ(none.returned, 0u);
  EXPECT_TRUE(none.tasks.empty());
  EXPECT_EQ(none.total, 4u);
  EXPECT_EQ(none.n_groups, 2u);
}

TEST_F(ErredReports, GroupsAreCutAtTwentyAndTextsAtTheirCaps) {
  std::vector<TaskSpec> specs;
  for (int i = 0; i < 25; ++i) specs.push_back(spec(str_cat("f-", i)));
  ingest(std::move(specs));
  // Three times the cap of filler pushes the last line, which holds the signature, well beyond the
  // part a row keeps.
  const std::string huge(kRowTextCap * 3, 'x');
  // The number at the end makes each signature different, so 25 tasks give 25 groups.
  for (int i = 0; i < 25; ++i) err(str_cat("f-", i), str_cat(huge, "\n\xc3\xa9 Error ", i));
  ErredReport r = compute_erred(st, 1000, 0);
  EXPECT_EQ(r.n_groups, 25u);
  // The list of groups is cut, while n_groups above still reports how many there were.
  EXPECT_EQ(r.groups.size(), kErredGroupLimit);
  for (const auto& row : r.tasks) {
    ASSERT_TRUE(row.exception_text.has_value());
    // The marker adds 18 bytes around its number, and a 64-bit count has at most 20 digits, so 40
    // bytes of room cover any marker.
    EXPECT_LE(row.exception_text->size(), kRowTextCap + 40);
    EXPECT_NE(row.exception_text->find(" more bytes]"), std::string::npos);
  }
  // A group keeps its whole signature even when the traceback is cut.
  EXPECT_EQ(r.groups[0].signature.rfind("\xc3\xa9 Error ", 0), 0u);
}

// The cap bounds the kept text and not the marker added after it, and the marker counts bytes, not
// characters. In the last case the text is 5 bytes long and a cut at 3 would split the two-byte
// character, so 2 bytes stay and 3 are reported.
TEST(TextCaps, CutsOnACharacterBoundaryWithAMarker) {
  EXPECT_EQ(capped_text("short", 10), "short");
  EXPECT_EQ(capped_text("abcdef", 4), "abcd\n... [2 more bytes]");
  // "é" is two bytes: a cut inside it moves before it.
  EXPECT_EQ(capped_text("ab\xc3\xa9z", 3), "ab\n... [3 more bytes]");
}

}  // namespace
}  // namespace lorvik::scheduler::observability
