// Walking every task: each live task is visited exactly once whether the walk
// follows the slot arena (mostly occupied) or the key index (mostly free),
// including the task of the empty key, which looks like a free slot.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "scheduler/sim.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using sim::spec;

std::map<std::string, int> visits(const SchedulerState& st) {
  std::map<std::string, int> seen;
  st.for_each_task([&](const Key& key, const TaskState& ts) {
    EXPECT_EQ(key, ts.key);
    ++seen[key.str()];
  });
  return seen;
}

void expect_each_once(const SchedulerState& st, const std::vector<std::string>& keys) {
  auto seen = visits(st);
  EXPECT_EQ(seen.size(), keys.size());
  for (const auto& k : keys) EXPECT_EQ(seen[k], 1) << k;
}

TEST(TaskWalk, VisitsEachLiveTaskOnceAsSlotsAreFreedAndReused) {
  SchedulerState st2(Settings{}, std::make_shared<ManualClock>());
  std::vector<TaskSpec> g2;
  for (int i = 0; i < 200; ++i) g2.push_back(spec(str_cat("u-", i)));
  std::vector<Key> want2;
  for (int i = 0; i < 200; ++i) want2.push_back(Key(str_cat("u-", i)));
  (void)drive(st2).ingest_graph(std::move(g2), want2, ClientId("c"));
  std::vector<Key> drop(want2.begin() + 20, want2.end());
  (void)drive(st2).handle_client_releases_keys(drop, ClientId("c"));
  EXPECT_EQ(st2.task_count(), 20u);  // mostly free: the index is walked
  std::vector<std::string> kept;
  for (int i = 0; i < 20; ++i) kept.push_back(str_cat("u-", i));
  expect_each_once(st2, kept);

  std::vector<TaskSpec> g3;
  std::vector<Key> want3;
  for (int i = 0; i < 150; ++i) {
    g3.push_back(spec(str_cat("v-", i)));
    want3.push_back(g3.back().key);
    kept.push_back(str_cat("v-", i));
  }
  (void)drive(st2).ingest_graph(std::move(g3), want3, ClientId("c"));
  EXPECT_EQ(st2.task_count(), 170u);  // freed slots reused: the arena is walked
  expect_each_once(st2, kept);
}

TEST(TaskWalk, TheEmptyKeyIsVisitedLikeAnyOther) {
  SchedulerState st(Settings{}, std::make_shared<ManualClock>());
  (void)drive(st).ingest_graph({spec(""), spec("a-1"), spec("b-1")}, {Key(""), Key("a-1"), Key("b-1")}, ClientId("c"));
  if (!st.has_task(Key(""))) GTEST_SKIP() << "empty keys are refused at ingestion";
  expect_each_once(st, {"", "a-1", "b-1"});
}

}  // namespace
}  // namespace lorvik::scheduler
