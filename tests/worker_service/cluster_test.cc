// End to end: the scheduler service and two worker services, each on its own
// thread, with a client on the test's loop, over the in-process transport
// and over TCP on 127.0.0.1. Tasks run through C++ callbacks on the workers'
// executor threads; their values are checked where they are held.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "comm/channel.h"
#include "comm/comm_test_util.h"
#include "comm/tcp.h"
#include "scheduler_service/fake_cluster.h"
#include "worker/service/service.h"
#include "worker_service/scheduler_host.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

using comm::testing::run;
using comm::testing::run_until;
using scheduler::testing::FakeClient;
using scheduler::testing::FakeCluster;
using SM = SchedulerMessage;

constexpr const char* kClient = "client-1";

// What counting_execute computes for `key`: 1 + the sum over its inputs.
uint64_t expected_value(const std::map<Key, const TaskSpec*>& specs, const Key& key, std::map<Key, uint64_t>& memo) {
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  uint64_t v = 1;
  for (const Key& d : specs.at(key)->dependencies) v += expected_value(specs, d, memo);
  memo[key] = v;
  return v;
}

TaskSpec task(std::string key, std::vector<Key> deps = {}) {
  TaskSpec s;
  s.key = Key(std::move(key));
  s.run_spec = SharedBytes(std::string_view("sum"));
  s.dependencies = std::move(deps);
  return s;
}

std::vector<TaskSpec> independent(size_t n) {
  std::vector<TaskSpec> out;
  for (size_t i = 0; i < n; ++i) out.push_back(task(str_cat("map-", i)));
  return out;
}

std::vector<TaskSpec> chain(size_t n) {
  std::vector<TaskSpec> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<Key> deps;
    if (i > 0) deps.push_back(out.back().key);
    out.push_back(task(str_cat("step-", i), std::move(deps)));
  }
  return out;
}

// A binary reduction over `leaves` leaves; the last task is the root.
std::vector<TaskSpec> tree(size_t leaves) {
  std::vector<TaskSpec> out;
  std::vector<Key> level;
  for (size_t i = 0; i < leaves; ++i) {
    out.push_back(task(str_cat("leaf-", i)));
    level.push_back(out.back().key);
  }
  for (size_t depth = 0; level.size() > 1; ++depth) {
    std::vector<Key> next;
    for (size_t i = 0; i < level.size(); i += 2) {
      std::vector<Key> deps{level[i]};
      if (i + 1 < level.size()) deps.push_back(level[i + 1]);
      out.push_back(task(str_cat("sum", depth, "-", i / 2), std::move(deps)));
      next.push_back(out.back().key);
    }
    level = std::move(next);
  }
  return out;
}

void restrict_to_one(TaskSpec& spec, const std::string& worker) {
  spec.worker_restrictions = std::vector<SharedString>{SharedString(worker)};
}

void restrict_to(std::vector<TaskSpec>& specs, const std::string& worker) {
  for (auto& s : specs) restrict_to_one(s, worker);
}

class Cluster : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool network = GetParam();
    if (network) {
      transport_ = std::make_shared<comm::TcpTransport>();
    } else {
      transport_ = std::make_shared<comm::ChannelTransport>();
    }
    scheduler_ = std::make_unique<SchedulerHost>(transport_, network ? "127.0.0.1:0" : "inproc://scheduler-e2e");
    cluster_.transport = transport_;
    cluster_.scheduler_address = scheduler_->address();
    for (int i = 0; i < 2; ++i) {
      WorkerOptions o;
      o.transport = transport_;
      o.scheduler_address = scheduler_->address();
      o.network = network;
      o.nthreads = 2;
      o.memory_limit = 1'000'000;
      o.spill_dir = spill_base_.path();
      o.callbacks = counting_callbacks();
      o.log_subscriber = log_.subscriber();
      auto w = WorkerService::start(std::move(o));
      ASSERT_TRUE(w.ok()) << w.error().message;
      workers_.push_back(std::move(w).value());
    }
    client_ = std::make_shared<FakeClient>(cluster_, kClient);
    ASSERT_TRUE(run(loop_, client_->start()).ok());
    run_until(loop_, [&] { return scheduler_->workers() == 2; });
  }

  void TearDown() override {
    if (client_) client_->stop();
    for (auto& w : workers_) w->stop();
    if (scheduler_) scheduler_->stop();
    run_until(loop_, [&] { return cluster_.running == 0; });
  }

  void send(SchedulerMessage msg) { ASSERT_TRUE(run(loop_, client_->send(std::move(msg))).ok()); }

  // Submits `tasks` for the client, which wants `wanted` of them.
  void submit(std::vector<TaskSpec> tasks, std::vector<Key> wanted) {
    SM::UpdateGraph g;
    g.client = SharedString(kClient);
    g.tasks = std::move(tasks);
    g.keys = std::move(wanted);
    send(std::move(g));
  }

  std::string spill_directory(WorkerService& w) {
    auto guard = lock_state_blocking(*w.state());
    return w.state()->data.spill_directory.value_or("");
  }

  // The value a worker holds in memory for `key`, if one does.
  std::optional<uint64_t> held(const Key& key) {
    for (auto& w : workers_) {
      auto guard = lock_state_blocking(*w->state());
      const auto& data = w->state()->data.data;
      if (auto it = data.find(key); it != data.end()) return number_of(it->second.value);
    }
    return std::nullopt;
  }

  bool workers_empty() {
    for (auto& w : workers_) {
      auto guard = lock_state_blocking(*w->state());
      const auto& s = w->state()->data;
      if (!s.tasks.empty() || !s.data.empty() || !s.spilled.empty()) return false;
    }
    return true;
  }

  ScratchDir spill_base_;
  SharedLog log_;
  comm::TransportPtr transport_;
  runtime::EventLoop loop_;
  FakeCluster cluster_;
  std::unique_ptr<SchedulerHost> scheduler_;
  std::vector<std::unique_ptr<WorkerService>> workers_;
  std::shared_ptr<FakeClient> client_;
};

// Independent tasks spread over both workers while a chain runs on one and
// a tree on the other (peer transfers are not in this worker yet, so each
// graph with inputs is kept to one worker), a thousand tasks in all; every
// wanted value is right, and releasing them empties both workers.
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
  std::map<Key, const TaskSpec*> by_key;
  for (const auto& s : all) by_key[s.key] = &s;
  std::map<Key, uint64_t> memo;
  std::map<Key, uint64_t> expected;
  for (const Key& k : wanted) expected[k] = expected_value(by_key, k, memo);

  submit(all, wanted);
  run_until(loop_, [&] { return client_->in_memory.size() == wanted.size(); });
  EXPECT_TRUE(client_->erred.empty());
  for (const Key& k : wanted) EXPECT_EQ(held(k), std::optional(expected[k])) << k.view();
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
    EXPECT_EQ(workers_[i]->ended_by(), std::optional(LoopId::kScheduler));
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
