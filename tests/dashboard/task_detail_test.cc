// One task's reports: its row, the trees over dependents and dependencies
// (the largest 3 children per node, 20 nodes, first path wins), the
// dependency and dependent rows, and 404 for a key the table lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/task_detail.h"
#include "scheduler/observability/text_cap.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::S;

class TaskReports : public testing::ReportFixture {
 protected:
  // Writes the size, and the state if one is given, straight into the table's entry without any
  // transition. This lets a test set up a mix of sizes and states directly. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void size(const std::string& key, int64_t nbytes, std::optional<S> state = std::nullopt) {
    TaskState* ts = access(st).task(Key(key));
    ASSERT_NE(ts, nullptr) << key;
    ts->nbytes = nbytes;
    if (state) ts->state = *state;
  }
  // Writes each node as key@depth<parent, with "-" for no parent and a final "+" when the node is
  // marked as having more. "m-1@0<-+" is m-1 at depth 0, without a parent, and marked.
  static std::vector<std::string> tree(const std::vector<TaskTreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
      out.push_back(str_cat(n.task.key, "@", n.depth, "<", n.parent_key.value_or("-"), n.has_more_deps ? "+" : ""));
    }
    return out;
  }
  static std::vector<std::string> keys(const std::vector<TaskInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key);
    return out;
  }
};

TEST_F(TaskReports, AKeyTheTableLacksIsAbsentOnAllThreeReports) {
  ingest({spec("a-1")});
  EXPECT_FALSE(compute_task_detail(st, "nobody", 0).has_value());
  EXPECT_FALSE(compute_task_dependencies(st, "nobody", 50, 0).has_value());
  EXPECT_FALSE(compute_task_dependents(st, "nobody", 50, 0).has_value());
  // The same call with a stored key gives a value, so the empty results above are due to the key
  // and not to the setup.
  EXPECT_TRUE(compute_task_detail(st, "a-1", 0).has_value());
}

TEST_F(TaskReports, RowsOmitWhatIsAbsentAndUnknownKeysGetTheUnknownRow) {
  ingest({spec("a-1")});
  auto row = boost::json::parse(to_json(make_task_info(st, Key("a-1")))).as_object();
  // The worker field is present even when it has no value, while the exception text is left out
  // entirely. The comparison also fixes the order of the fields.
  EXPECT_EQ(testing::keys_of(row), (std::vector<std::string>{"key", "prefix", "state", "nbytes", "worker",
                                                              "n_dependencies", "n_dependents", "duration_avg"}));
  // The prefix is worked out from the key's text alone, so "('ghost-x', 0)" gives "ghost" although
  // no such task exists. An unknown average duration is written as -1.0.
  EXPECT_EQ(to_json(make_task_info(st, Key("('ghost-x', 0)"))),
            R"j({"key":"('ghost-x', 0)","prefix":"ghost","state":"Unknown","nbytes":0,"worker":null,)j"
            R"j("n_dependencies":0,"n_dependents":0,"duration_avg":-1.0})j");
}

TEST_F(TaskReports, ExceptionTextIsTheTracebackCutWithAMarker) {
  ingest({spec("a-1")});
  // Three times the cap makes sure that the text is cut. The expected value comes from the same
  // capping function, so this test does not fix the marker's wording.
  const std::string traceback(3 * kRowTextCap, 't');
  access(st).task(Key("a-1"))->set_traceback(SharedBytes(std::string_view(traceback)));
  TaskInfo row = make_task_info(st, Key("a-1"));
  ASSERT_TRUE(row.exception_text.has_value());
  EXPECT_EQ(*row.exception_text, capped_text(traceback, kRowTextCap));
}

TEST_F(TaskReports, DetailFallsBackToTheNewestPlacementEventForItsWorker) {
  ingest({spec("a-1"), spec("top", {"a-1"})});
  // The events are in time order. The last one names w-later but reports freed data, which does
  // not place a task, so the search must pass over it and stop at the newer placement on w-new.
  access(st).append_event(EventData(event::TaskCompleted{Key("a-1"), Address("w-old"), 1, 1}));
  access(st).append_event(EventData(event::DataFreed{Key("a-1"), Address("w-other")}));
  access(st).append_event(EventData(event::Placed{Key("a-1"), Address("w-new"), "no_deps", 0, 0, 0}));
  access(st).append_event(EventData(event::DataFreed{Key("a-1"), Address("w-later")}));
  EXPECT_EQ(detail_task_info(st, Key("a-1")).worker, "w-new");
  // The plain row does not search the events and shows no worker. Only the detail's rows use the
  // fallback.
  EXPECT_EQ(make_task_info(st, Key("a-1")).worker, std::nullopt);
  // The same for the detail's own row and for every tree node.
  EXPECT_EQ(compute_task_detail(st, "a-1", 0)->task.worker, "w-new");
  auto top = compute_task_detail(st, "top", 0);
  ASSERT_EQ(top->dependency_tree.size(), 1u);
  EXPECT_EQ(top->dependency_tree[0].task.worker, "w-new");
  EXPECT_EQ(top->task.worker, std::nullopt);  // no event names it
}

// Five dependencies: the 3 largest at depth 0; a node with 4 children is
// marked even though its children are elsewhere in the tree; a diamond's
// shared task appears once, under the first path; a forgotten dependency
// is an Unknown leaf that sorts last.
TEST_F(TaskReports, DependencyTreeKeepsTheLargestThreePerNodeAndEachKeyOnce) {
  // At depth 0, l-1 and m-1 tie at 500 and keep their listed order, l-2 follows with 400, and both
  // tiny tasks fall outside the first three. At depth 1, l-1 takes s-1 first. The three largest of
  // m-1 are s-2, s-3 and s-1, so s-1 uses up a place there although it is already shown, and s-4
  // does not move up.
  ingest({spec("s-1"), spec("s-2"), spec("s-3"), spec("s-4"), spec("l-1", {"s-1"}), spec("l-2", {"s-1"}),
          spec("m-1", {"s-1", "s-2", "s-3", "s-4"}), spec("tiny-1"), spec("tiny-2"),
          spec("top", {"tiny-1", "l-1", "l-2", "m-1", "tiny-2"})});
  size("l-1", 500);
  size("l-2", 400);
  size("m-1", 500);
  size("tiny-1", 1);
  size("tiny-2", 1);
  size("s-1", 10);
  size("s-2", 30);
  size("s-3", 20);
  auto detail = compute_task_detail(st, "top", 0);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(tree(detail->dependency_tree),
            (std::vector<std::string>{"l-1@0<-", "m-1@0<-+", "l-2@0<-", "s-1@1<l-1", "s-2@1<m-1", "s-3@1<m-1"}));
  // The count covers all five dependencies, not just the three that the tree shows.
  EXPECT_EQ(detail->task.n_dependencies, 5u);
  EXPECT_TRUE(detail->dependents_tree.empty());
  // Dependents: s-1 is needed by l-1, l-2 and m-1; l-1 and l-2 by top.
  auto up = compute_task_detail(st, "s-1", 0);
  ASSERT_TRUE(up.has_value());
  // The mark looks only in the direction of the walk: m-1 has four dependencies but one dependent,
  // so it has no "+" here. All three lead to top, which is shown once, under l-1.
  EXPECT_EQ(tree(up->dependents_tree), (std::vector<std::string>{"l-1@0<-", "m-1@0<-", "l-2@0<-", "top@1<l-1"}));
}

TEST_F(TaskReports, TreeOverAForgottenDependencyShowsAnUnknownLeafLast) {
  ingest({spec("a-1"), spec("top", {"a-1"})});
  // The list is replaced by hand so that it names a key the table lacks, as if that task had been
  // forgotten after top was added.
  access(st).task(Key("top"))->dependencies =
      std::make_shared<const std::vector<Key>>(std::vector<Key>{Key("gone-1"), Key("a-1")});
  // Size 0 ties a-1 with the missing key, which counts as 0. This separates the tie rule from the
  // size rule, which is checked below with size 5.
  size("a-1", 0);
  auto detail = compute_task_detail(st, "top", 0);
  ASSERT_TRUE(detail.has_value());
  // Equal sizes keep the list's order; the missing key has no children.
  EXPECT_EQ(tree(detail->dependency_tree), (std::vector<std::string>{"gone-1@0<-", "a-1@0<-"}));
  EXPECT_EQ(detail->dependency_tree[0].task.state, "Unknown");
  size("a-1", 5);
  EXPECT_EQ(tree(compute_task_detail(st, "top", 0)->dependency_tree),
            (std::vector<std::string>{"a-1@0<-", "gone-1@0<-"}));
}

TEST_F(TaskReports, TreesStopAtTwentyNodesAndWaitingOnAtTwentyRows) {
  // A chain of fans: each task has 3 dependencies, 4 levels deep (3+9+27 > 20).
  std::vector<TaskSpec> specs;
  for (int i = 0; i < 27; ++i) specs.push_back(spec(str_cat("l3-", i)));
  // Task i of one level depends on tasks 3i to 3i+2 of the next, so l2-4 needs l3-12, l3-13 and
  // l3-14. No task is shared, so skipping repeated keys cannot shorten the tree.
  for (int i = 0; i < 9; ++i) specs.push_back(spec(str_cat("l2-", i), {str_cat("l3-", 3 * i), str_cat("l3-", 3 * i + 1), str_cat("l3-", 3 * i + 2)}));
  for (int i = 0; i < 3; ++i) specs.push_back(spec(str_cat("l1-", i), {str_cat("l2-", 3 * i), str_cat("l2-", 3 * i + 1), str_cat("l2-", 3 * i + 2)}));
  specs.push_back(spec("root", {"l1-0", "l1-1", "l1-2"}));
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back(str_cat("w-", i));
  for (const auto& k : many) specs.push_back(spec(k));
  specs.push_back(spec("waiter", many));
  ingest(std::move(specs));
  auto detail = compute_task_detail(st, "root", 0);
  ASSERT_TRUE(detail.has_value());
  // There are 39 tasks below root. The walk goes level by level, so the 20 nodes are the 3 and 9
  // of the first two levels and 8 of the last.
  EXPECT_EQ(detail->dependency_tree.size(), kTreeNodeLimit);
  EXPECT_FALSE(detail->dependency_tree.back().has_more_deps);  // cut by the limit, not marked
  TaskState* waiter = access(st).task(Key("waiter"));
  // The set is emptied and refilled with all 25 keys, so the row limit is tested whatever ingest
  // left in it.
  waiter->waiting_on = {};
  for (const auto& k : many) waiter->waiting_on.insert(Key(k));
  EXPECT_EQ(compute_task_detail(st, "waiter", 0)->waiting_on.size(), kDetailWaitingOnRows);
}

TEST_F(TaskReports, DependentsTreeTakesTheLargestFromManyWithoutLosingTies) {
  std::vector<TaskSpec> specs{spec("src")};
  for (int i = 0; i < 2000; ++i) specs.push_back(spec(str_cat("d-", i), {"src"}));
  ingest(std::move(specs));
  // One clear winner and three tasks tied at 3 compete for three places, so exactly one of the
  // tied tasks must drop out. They lie far apart among the 2000, so a selection that mishandles
  // ties is likely to show.
  size("d-1500", 9);
  size("d-7", 3);
  size("d-1999", 3);
  size("d-3", 3);
  auto detail = compute_task_detail(st, "src", 0);
  ASSERT_TRUE(detail.has_value());
  ASSERT_EQ(detail->dependents_tree.size(), 3u);
  EXPECT_EQ(detail->dependents_tree[0].task.key, "d-1500");
  // Of the three of size 3, the two the set yields first.
  std::vector<std::string> order;
  // The set's order is not known in advance, so the expected order is read from the set itself.
  for (const TaskLink& d : access(st).task(Key("src"))->dependents) {
    if (d->nbytes == 3) order.push_back(d->key.str());
  }
  EXPECT_EQ(detail->dependents_tree[1].task.key, order[0]);
  EXPECT_EQ(detail->dependents_tree[2].task.key, order[1]);
}

TEST_F(TaskReports, DependenciesAreTheFirstStoredThenSortedNotInMemoryFirst) {
  ingest({spec("a-1"), spec("a-2"), spec("a-3"), spec("a-4"), spec("a-5"),
          spec("top", {"a-1", "a-2", "a-3", "a-4", "a-5"})});
  size("a-1", 100, S::Memory);
  size("a-2", 0, S::Waiting);
  size("a-3", 50, S::Memory);
  size("a-4", 7, S::Processing);
  size("a-5", 1000, S::Memory);
  // The limit is applied before the sort. The first two stored are a-1 and a-2, and a-2 then comes
  // first because it is not in memory. The much larger a-5 is not considered.
  auto two = compute_task_dependencies(st, "top", 2, 3);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->total, 5u);
  EXPECT_EQ(two->returned, 2u);
  EXPECT_EQ(keys(two->tasks), (std::vector<std::string>{"a-2", "a-1"}));
  auto all = compute_task_dependencies(st, "top", 50, 3);
  // Tasks not in memory come first, then those in memory, each group from largest to smallest: a-4
  // with 7 and a-2 with 0, then a-5 with 1000, a-1 with 100 and a-3 with 50.
  EXPECT_EQ(keys(all->tasks), (std::vector<std::string>{"a-4", "a-2", "a-5", "a-1", "a-3"}));
  // A limit of 0 means no rows, not unlimited rows, and the total still counts all five.
  auto none = compute_task_dependencies(st, "top", 0, 3);
  EXPECT_TRUE(none->tasks.empty());
  EXPECT_EQ(none->returned, 0u);
  EXPECT_EQ(none->total, 5u);
  auto json = boost::json::parse(to_json(*two)).as_object();
  EXPECT_EQ(testing::keys_of(json), (std::vector<std::string>{"timestamp_ms", "key", "total", "returned", "tasks"}));
}

TEST_F(TaskReports, DependentsAreSortedLargestFirstWithinTheLimit) {
  ingest({spec("src"), spec("d-1", {"src"}), spec("d-2", {"src"}), spec("d-3", {"src"})});
  size("d-1", 5);
  size("d-2", 50);
  size("d-3", 5);
  auto r = compute_task_dependents(st, "src", 50, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->total, 3u);
  // Only the first row is checked, because d-1 and d-3 are both of size 5 and their order is left
  // open.
  EXPECT_EQ(r->tasks.front().key, "d-2");
  EXPECT_EQ(compute_task_dependents(st, "src", 1, 0)->returned, 1u);
  // A stored task that nothing depends on gives an empty report. An absent one is kept for keys
  // the table lacks.
  EXPECT_TRUE(compute_task_dependents(st, "d-1", 50, 0)->tasks.empty());
}

}  // namespace
}  // namespace lorvik::scheduler::observability
