// End to end: the scheduler service and two worker services, each on its own
// thread, with a client on the test's loop, over the in-process transport
// and over TCP on 127.0.0.1. Tasks run through C++ callbacks on the workers'
// executor threads; their values are checked where they are held.
#include "worker_service/cluster_fixture.h"

namespace lorvik::worker::testing {
namespace {

class Cluster : public ClusterFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start_cluster(GetParam()); }
};

// Independent tasks spread over both workers while a chain runs on one and
// a tree on the other, a thousand tasks in all; every wanted value is right,
// and releasing them empties both workers.
TEST_P(Cluster, AThousandTasksRunToMemoryAndRelease) {
  std::vector<TaskSpec> maps = independent(500);
  std::vector<TaskSpec> steps = chain(200);
  std::vector<TaskSpec> sums = tree(150);
  const Key root = sums.back().key;
  restrict_to(steps, workers_[0]->address());
  restrict_to(sums, workers_[1]->address());

  std::vector<TaskSpec> all;
  std::vector<Key> wanted;
  for (auto& s : maps) wanted.push_back(s.key);
  wanted.push_back(steps.back().key);
  wanted.push_back(root);
  for (auto* part : {&maps, &steps, &sums}) all.insert(all.end(), part->begin(), part->end());
  ASSERT_GE(all.size(), 1000u);
  std::map<Key, uint64_t> expected = run_graph(all, wanted);
  EXPECT_EQ(expected[steps.back().key], 200u);
  EXPECT_EQ(expected[root], sums.size());
  {
    // Both workers took part.
    auto guard0 = lock_state_blocking(*workers_[0]->state());
    EXPECT_FALSE(workers_[0]->state()->data.data.empty());
  }
  {
    auto guard1 = lock_state_blocking(*workers_[1]->state());
    EXPECT_FALSE(workers_[1]->state()->data.data.empty());
  }

  send(SM::ClientReleasesKeys{wanted, SharedString(kClient)});
  run_until(loop_, [&] { return workers_empty(); });
  for (auto& w : workers_) EXPECT_FALSE(w->finished());
}

// A worker the scheduler closes ends its run and removes its spill
// directory; the other one goes on.
TEST_P(Cluster, ACloseFromTheSchedulerEndsTheRunAndRemovesTheSpillDirectory) {
  const std::string dir = spill_directory(*workers_[0]);
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(std::filesystem::exists(dir));
  send(SM::CloseWorker{SharedString(workers_[0]->address()), "test asked"});
  ASSERT_TRUE(workers_[0]->wait_finished(kTimeout));
  EXPECT_EQ(workers_[0]->ended_by(), std::optional(LoopId::kScheduler));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(log_.has("lifecycle:Worker received close request: test asked"));
  run_until(loop_, [&] { return scheduler_->workers() == 1; });
  EXPECT_FALSE(workers_[1]->finished());
}

// A scheduler that stops takes every worker's run with it; each removes its
// spill directory.
TEST_P(Cluster, ALostSchedulerEndsEveryRunAndRemovesTheSpillDirectories) {
  std::vector<std::string> dirs;
  for (auto& w : workers_) dirs.push_back(spill_directory(*w));
  scheduler_->stop();
  for (size_t i = 0; i < workers_.size(); ++i) {
    ASSERT_TRUE(workers_[i]->wait_finished(kTimeout));
    // The loss reaches the run through whichever loop meets the connection
    // first: the scheduler loop's receive, or the sender loop's send of a
    // message queued just then (it ends on a failed send).
    const std::optional<LoopId> ended = workers_[i]->ended_by();
    EXPECT_TRUE(ended == LoopId::kScheduler || ended == LoopId::kSender)
        << (ended ? static_cast<int>(*ended) : -1);
    EXPECT_FALSE(std::filesystem::exists(dirs[i])) << dirs[i];
  }
}

// A spilled value whose file turns out short is reported lost; the
// scheduler recomputes it, and the task that needed it still gets the right
// input.
TEST_P(Cluster, ASpilledValueWhoseFileIsDamagedIsRecomputedForItsDependent) {
  WorkerService& w = *workers_[0];
  TaskSpec big = task("big");
  big.run_spec = SharedBytes(std::string_view("size:800000"));  // 80% of the limit below
  restrict_to_one(big, w.address());
  submit({big}, {big.key});
  run_until(loop_, [&] { return client_->in_memory.count(big.key) == 1; });
  std::string path;
  run_until(loop_, [&] {
    auto guard = lock_state_blocking(*w.state());
    auto it = w.state()->data.spilled.find(big.key);
    if (it != w.state()->data.spilled.end()) path = it->second.path;
    return !path.empty();
  });
  std::filesystem::resize_file(path, 10);

  TaskSpec use = task("use", {big.key});
  restrict_to_one(use, w.address());
  submit({use}, {use.key});
  run_until(loop_, [&] { return client_->in_memory.count(use.key) == 1; });
  EXPECT_TRUE(client_->erred.empty());
  EXPECT_EQ(held(use.key), std::optional<uint64_t>(2));
  EXPECT_TRUE(log_.has_prefix(str_cat("spill:Lost the spilled value of big (", path, "): ")));
  EXPECT_FALSE(w.finished());
}

INSTANTIATE_TEST_SUITE_P(Transports, Cluster, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "in_process"; });

}  // namespace
}  // namespace lorvik::worker::testing
