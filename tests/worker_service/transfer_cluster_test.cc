// End to end: tasks whose inputs live on other workers, over the in-process
// transport and over TCP. The values move worker to worker through the send
// pipelines and the peer listeners, and each receiver confirms them to the
// scheduler.
#include <algorithm>

#include "worker_service/cluster_fixture.h"

namespace lorvik::worker::testing {
namespace {

class TransferCluster : public ClusterFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Runs the graph with every task pinned to the worker `place` gives it.
  void run_placed(std::vector<TaskSpec> specs, const std::map<Key, int>& place, const std::vector<Key>& wanted) {
    for (auto& s : specs) {
      s.worker_restrictions = std::vector<SharedString>{SharedString(workers_.at(place.at(s.key))->address())};
    }
    run_graph(specs, wanted);
  }

  // Keys worker `i` received from its peers.
  uint64_t received_keys(size_t i) {
    auto guard = lock_state_blocking(*workers_.at(i)->state());
    return workers_[i]->state()->data.receive_stats.recv_keys;
  }
};

// One task on a third worker, its two inputs computed on the other two.
TEST_P(TransferCluster, ATaskWhoseInputsLiveOnTwoOtherWorkers) {
  start_cluster(GetParam(), 3);
  std::vector<TaskSpec> specs{task("in-a"), task("in-b"), task("both", {Key("in-a"), Key("in-b")})};
  run_placed(std::move(specs), {{Key("in-a"), 0}, {Key("in-b"), 1}, {Key("both"), 2}}, {Key("both")});
  EXPECT_EQ(held(Key("both")), std::optional<uint64_t>(3));
  EXPECT_EQ(received_keys(2), 2u);
  EXPECT_EQ(received_keys(0) + received_keys(1), 0u);
}

// A binary reduction over four workers where every task runs on a worker
// other than those of its inputs: every intermediate value moves, exactly
// once, and releasing the root empties every worker.
TEST_P(TransferCluster, ATreeReductionMovesEveryIntermediate) {
  constexpr int kWorkers = 4;
  start_cluster(GetParam(), kWorkers);
  std::vector<TaskSpec> specs = tree(32);
  std::map<Key, int> place;
  for (size_t i = 0; i < specs.size(); ++i) {
    const TaskSpec& s = specs[i];
    if (s.dependencies.empty()) {
      place[s.key] = static_cast<int>(i % kWorkers);
      continue;
    }
    int w = static_cast<int>(i % kWorkers);
    auto holds_an_input = [&](int c) {
      return std::any_of(s.dependencies.begin(), s.dependencies.end(), [&](const Key& d) { return place.at(d) == c; });
    };
    while (holds_an_input(w)) w = (w + 1) % kWorkers;
    place[s.key] = w;
  }
  const Key root = specs.back().key;
  const size_t edges = specs.size() - 1;  // every task but the root feeds one other
  run_placed(specs, place, {root});
  EXPECT_EQ(held(root), std::optional<uint64_t>(specs.size()));
  uint64_t moved = 0;
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_GT(received_keys(static_cast<size_t>(i)), 0u) << "worker " << i;
    moved += received_keys(static_cast<size_t>(i));
  }
  EXPECT_EQ(moved, edges);

  send(SM::ClientReleasesKeys{{root}, SharedString(kClient)});
  run_until(loop_, [&] { return workers_empty(); });
}

INSTANTIATE_TEST_SUITE_P(Transports, TransferCluster, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "in_process"; });

}  // namespace
}  // namespace lorvik::worker::testing
