// End to end: tasks whose inputs live on other workers, over the in-process
// transport and over TCP. The values move worker to worker through the send
// pipelines and the peer listeners, and each receiver confirms them to the
// scheduler.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "worker_service/cluster_fixture.h"

namespace lorvik::worker::testing {
namespace {

class PlacedCluster : public ClusterFixture {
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

class TransferCluster : public PlacedCluster, public ::testing::WithParamInterface<bool> {};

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

// Runs "check:N" as a task that fails unless each input is the N bytes a
// "size:N" task makes; anything else as counting_execute does.
ExecuteOutcome checking_execute(const SharedBytes& spec, const DependencyValues& deps, uint64_t trace, uint64_t span,
                                const Key& key) {
  const std::string_view text = spec.view();
  if (!text.starts_with("check:")) return counting_execute(spec, deps, trace, span, key);
  const uint64_t n = std::stoull(std::string(text.substr(6)));
  for (const auto& [k, v] : deps) {
    const auto* raw = v.as<RawBytesValue>();
    if (raw == nullptr || raw->bytes().size() != n || number_of(raw->bytes()) != 1 ||
        std::any_of(raw->bytes().begin() + 8, raw->bytes().end(), [](uint8_t b) { return b != 7; })) {
      return TaskFailure{Bytes{'e'}, str_cat("input ", k.view(), " came back wrong")};
    }
  }
  return counting_execute(SharedBytes(std::string_view("sum")), deps, trace, span, key);
}

// Values larger than the workers' whole memory limit move between them: the
// receiver writes them straight to disk and reads them back, bit-exact, for
// the task that needs them.
TEST_P(TransferCluster, ValuesReceivedToDiskUnderATinyMemoryLimitAreReadBackRight) {
  constexpr uint64_t kSize = 256 * 1024;
  configure_ = [](int, WorkerOptions& o) {
    o.memory_limit = 4096;
    o.callbacks.execute = checking_execute;
  };
  start_cluster(GetParam(), 3);
  std::vector<TaskSpec> specs{task("in-a"), task("in-b"), task("check", {Key("in-a"), Key("in-b")})};
  specs[0].run_spec = specs[1].run_spec = SharedBytes(std::string_view(str_cat("size:", kSize)));
  specs[2].run_spec = SharedBytes(std::string_view(str_cat("check:", kSize)));
  run_placed(std::move(specs), {{Key("in-a"), 0}, {Key("in-b"), 1}, {Key("check"), 2}}, {Key("check")});
  EXPECT_EQ(held(Key("check")), std::optional<uint64_t>(3));
  EXPECT_EQ(received_keys(2), 2u);
  // Over TCP the frame in flight alone is over the limit: both inputs are
  // written to disk as they arrive (the receive-to-disk files end in
  // "_recv.spill") and read back for the task. In process, values arrive
  // uncharged and the first may fit while nothing is held yet.
  if (!GetParam()) return;
  const auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("_recv.spill") != std::string::npos; }),
            2)
      << log_.dump();
  auto guard = lock_state_blocking(*workers_[2]->state());
  const WorkerStateData& st = workers_[2]->state()->data;
  EXPECT_GE(st.spill_stats.spill_count, 2u);
  EXPECT_GE(st.spill_stats.spill_bytes, 2 * kSize);
  EXPECT_GE(st.unspill_stats.unspill_count, 2u);
  EXPECT_GE(st.unspill_stats.unspill_bytes, 2 * kSize);
}

INSTANTIATE_TEST_SUITE_P(Transports, TransferCluster, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "in_process"; });

// Holds every serialization of a peer send on the workers it is armed for,
// until it is opened, and names the first worker held.
class SendGate {
 public:
  lorvik::SerializeFn wrap(int worker) {
    return [this, worker](const DataValue& value) {
      {
        std::unique_lock lock(mutex_);
        if (armed_ && !open_) {
          if (held_ < 0) held_ = worker;
          changed_.notify_all();
          changed_.wait_for(lock, kTimeout, [&] { return open_; });
        }
      }
      return default_serializer(value);
    };
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool open_ = false;
  int held_ = -1;
};

// The worker sending a value dies before the value arrives: the scheduler
// gets it from the value's other holder, or computes it again, and the task
// waiting for it still ends with the right value.
class KilledSender : public PlacedCluster, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    configure_ = [this](int i, WorkerOptions& o) { o.callbacks.serialize = gate_.wrap(i); };
  }

  void wait_for(const Key& key) {
    run_until(loop_, [&] { return client_->in_memory.contains(key) || !client_->erred.empty(); });
    ASSERT_TRUE(client_->erred.empty());
  }

  void submit_one(TaskSpec spec, std::vector<int> allowed) {
    std::vector<SharedString> names;
    for (int i : allowed) names.emplace_back(workers_.at(static_cast<size_t>(i))->address());
    spec.worker_restrictions = std::move(names);
    const Key key = spec.key;
    submit({std::move(spec)}, {key});
  }

  SendGate gate_;
};

TEST_P(KilledSender, TheTaskStillGetsItsInput) {
  const bool network = (GetParam() & 1) != 0;
  const bool replicated = (GetParam() & 2) != 0;
  start_cluster(network, 3);
  // "in" may run on worker 0 or 1, so it can be computed again on the one
  // that survives.
  submit_one(task("in"), {0, 1});
  wait_for(Key("in"));
  const int first = holder_of(Key("in"));
  ASSERT_TRUE(first == 0 || first == 1);
  if (replicated) {
    submit_one(task("copy", {Key("in")}), {1 - first});
    wait_for(Key("copy"));
    auto guard = lock_state_blocking(*workers_[static_cast<size_t>(1 - first)]->state());
    ASSERT_TRUE(workers_[static_cast<size_t>(1 - first)]->state()->data.data.contains(Key("in")));
  }

  gate_.arm();
  submit_one(task("out", {Key("in")}), {2});
  run_until(loop_, [&] { return gate_.held() >= 0; });
  const int victim = gate_.held();
  ASSERT_TRUE(victim == 0 || victim == 1);
  // The victim's stop waits for its serialization job, which the gate holds
  // until the scheduler has seen the worker go.
  std::thread stopper([&] { workers_[static_cast<size_t>(victim)]->stop(); });
  run_until(loop_, [&] { return scheduler_->workers() == 2; });
  gate_.open();
  stopper.join();

  wait_for(Key("out"));
  EXPECT_EQ(received_keys(2), 1u);
  auto guard = lock_state_blocking(*workers_[2]->state());
  const auto& data = workers_[2]->state()->data.data;
  ASSERT_TRUE(data.contains(Key("out")));
  EXPECT_EQ(number_of(data.find(Key("out"))->second.value), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledSender, ::testing::Values(0, 1, 2, 3), [](const auto& info) {
  return str_cat(info.param & 1 ? "tcp" : "in_process", info.param & 2 ? "_other_holder" : "_recomputed");
});

}  // namespace
}  // namespace lorvik::worker::testing
