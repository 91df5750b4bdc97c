// The queued and blocked reports: their order, limits and example keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/queued.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::S;

// Puts tasks into chosen states and reads back the queued and blocked reports. A test first
// ingests its specs, then places the tasks with queue() or by writing their state, so a key must
// be in the task table before it is placed. keys() reduces a report to its row keys, which lets
// one comparison check both order and cut-off. In the reports, total counts the matches before the
// limit and returned the rows left after it.
class QueuedReports : public testing::ReportFixture {
 protected:
  // A missing priority stays empty on the task, while the queue receives Priority::absent() to
  // sort by. The report can therefore place the row and still show that it has no priority.
  void queue(const std::string& key, std::optional<Priority> priority) {
    TaskState* ts = access(st).task(Key(key));
    ASSERT_NE(ts, nullptr) << key;
    ts->priority = priority;
    ts->state = S::Queued;
    access(st).push_queued(*ts, ts->priority.value_or(Priority::absent()));
  }
  static std::vector<std::string> keys(const auto& report) {
    std::vector<std::string> out;
    for (const auto& row : report.tasks) out.push_back(row.key);
    return out;
  }
};

TEST_F(QueuedReports, EmptyReportsHaveZeros) {
  EXPECT_EQ(to_json(compute_queued(st, 50, 3)), R"({"timestamp_ms":3,"total":0,"returned":0,"tasks":[]})");
  EXPECT_EQ(to_json(compute_blocked(st, 50, 3)), R"({"timestamp_ms":3,"total":0,"returned":0,"tasks":[]})");
}

TEST_F(QueuedReports, QueueIsByPriorityWithTheUnprioritisedFirst) {
  ingest({spec("q-a"), spec("q-b"), spec("q-c"), spec("q-none")});
  queue("q-a", Priority{3, 0});
  queue("q-b", Priority{1, 5});
  queue("q-c", Priority{1, -2});
  queue("q-none", std::nullopt);
  QueuedReport r = compute_queued(st, 50, 0);
  EXPECT_EQ(r.total, 4u);
  // The first number decides and the second breaks ties: {1,-2} comes before {1,5}, and both
  // before {3,0}. q-none was queued last, so its first place comes from the ordering and not from
  // insertion.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"q-none", "q-c", "q-b", "q-a"}));
  auto json = boost::json::parse(to_json(r)).as_object();
  const auto& rows = json["tasks"].as_array();
  // A missing priority leaves the field out of the row; it is not written as null.
  EXPECT_FALSE(rows[0].as_object().contains("priority"));
  EXPECT_EQ(rows[1].at("priority").as_array().at(0).as_int64(), 1);
  EXPECT_EQ(rows[1].at("priority").as_array().at(1).as_int64(), -2);
  QueuedReport two = compute_queued(st, 2, 0);
  EXPECT_EQ(keys(two), (std::vector<std::string>{"q-none", "q-c"}));
  // A limit of 0 means no rows here, not a default, and the total still counts all four.
  EXPECT_EQ(compute_queued(st, 0, 0).returned, 0u);
  EXPECT_EQ(compute_queued(st, 0, 0).total, 4u);
}

TEST_F(QueuedReports, ManyQueuedKeepOnlyTheFirstLimitInOrder) {
  std::vector<TaskSpec> specs;
  for (int i = 0; i < 1200; ++i) specs.push_back(spec(str_cat("m-", i)));
  ingest(std::move(specs));
  // Priorities descend with the walk, and pairs of equal priority keep walk order.
  for (int i = 0; i < 1200; ++i) queue(str_cat("m-", i), Priority{1200 - i / 2, 0});
  QueuedReport r = compute_queued(st, 1000, 0);
  EXPECT_EQ(r.total, 1200u);
  ASSERT_EQ(r.returned, 1000u);
  for (size_t i = 1; i < r.tasks.size(); ++i) {
    // Neighbours may be equal because i / 2 gives two tasks the same priority: m-0 and m-1 both
    // get 1200.
    ASSERT_LE(*r.tasks[i - 1].priority, *r.tasks[i].priority) << i;
  }
  // The last pair, m-1198 and m-1199, gets 1200 - 599 = 601. It was queued last yet must lead, so
  // the limit has to pick the lowest 1000 of all 1200 and not the first 1000 queued.
  EXPECT_EQ(r.tasks[0].priority->first, 601);
}

TEST_F(QueuedReports, BlockedIsMostMissingThenMostDependencies) {
  std::vector<TaskSpec> specs;
  for (int i = 0; i < 12; ++i) specs.push_back(spec(str_cat("d-", i)));
  specs.push_back(spec("one", {"d-0"}));
  specs.push_back(spec("four-six", {"d-0", "d-1", "d-2", "d-3", "d-4", "d-5"}));
  specs.push_back(spec("four-nine", {"d-0", "d-1", "d-2", "d-3", "d-4", "d-5", "d-6", "d-7", "d-8"}));
  specs.push_back(spec("none"));
  ingest(std::move(specs));
  for (int i = 0; i < 12; ++i) access(st).task(Key(str_cat("d-", i)))->state = S::Memory;
  // Replaces whatever ingesting left in waiting_on, so the missing count is exactly the list
  // given. The names need no task behind them, which is how the gone- keys get in.
  auto wait_on = [&](const char* key, std::vector<std::string> missing) {
    TaskState* ts = access(st).task(Key(key));
    ts->state = S::Waiting;
    ts->waiting_on = {};
    for (auto& m : missing) ts->waiting_on.insert(Key(m));
  };
  wait_on("one", {"d-0"});
  access(st).task(Key("d-0"))->state = S::Processing;
  wait_on("four-six", {"d-1", "d-2", "d-3", "d-4"});
  wait_on("four-nine", {"gone-1", "gone-2", "gone-3", "gone-4"});
  wait_on("none", {});
  BlockedReport r = compute_blocked(st, 50, 0);
  EXPECT_EQ(r.total, 4u);
  // Two tasks miss four keys each, so their dependencies decide, nine before six. Then comes the
  // one missing a single key, and last the waiting task that misses nothing, which still counts as
  // blocked.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"four-nine", "four-six", "one", "none"}));
  // The gone- keys have no task to take a state from, so the example's state reads Unknown.
  EXPECT_EQ(r.tasks[0].blocking_example_state, "Unknown");
  EXPECT_EQ(r.tasks[2].blocking_example_key, "d-0");
  EXPECT_EQ(r.tasks[2].blocking_example_state, "Processing");
  auto json = boost::json::parse(to_json(r)).as_object();
  const auto& last = json["tasks"].as_array().back().as_object();
  EXPECT_FALSE(last.contains("blocking_example_key"));
  EXPECT_FALSE(last.contains("blocking_example_state"));
  EXPECT_EQ(compute_blocked(st, 1, 0).tasks.size(), 1u);
  EXPECT_EQ(compute_blocked(st, 0, 0).total, 4u);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
