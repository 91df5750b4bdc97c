// End-to-end scaffolding: a real scheduler service and worker services, each
// on its own thread, with a client on the test's loop, and the task graphs
// the end-to-end tests run. Tasks run through C++ callbacks on the workers'
// executor threads; their values are checked where they are held.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "comm/channel.h"
#include "comm/comm_test_util.h"
#include "comm/tcp.h"
#include "scheduler_service/fake_cluster.h"
#include "worker/service/service.h"
#include "worker_service/scheduler_host.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {

using comm::testing::run;
using comm::testing::run_until;
using scheduler::testing::FakeClient;
using scheduler::testing::FakeCluster;
using SM = SchedulerMessage;

inline constexpr const char* kClient = "client-1";

// What counting_execute computes for `key`: 1 + the sum over its inputs.
inline uint64_t expected_value(const std::map<Key, const TaskSpec*>& specs, const Key& key, std::map<Key, uint64_t>& memo) {
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  uint64_t v = 1;
  for (const Key& d : specs.at(key)->dependencies) v += expected_value(specs, d, memo);
  memo[key] = v;
  return v;
}

inline TaskSpec task(std::string key, std::vector<Key> deps = {}) {
  TaskSpec s;
  s.key = Key(std::move(key));
  s.run_spec = SharedBytes(std::string_view("sum"));
  s.dependencies = std::move(deps);
  return s;
}

inline std::vector<TaskSpec> independent(size_t n) {
  std::vector<TaskSpec> out;
  for (size_t i = 0; i < n; ++i) out.push_back(task(str_cat("map-", i)));
  return out;
}

inline std::vector<TaskSpec> chain(size_t n) {
  std::vector<TaskSpec> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<Key> deps;
    if (i > 0) deps.push_back(out.back().key);
    out.push_back(task(str_cat("step-", i), std::move(deps)));
  }
  return out;
}

// A binary reduction over `leaves` leaves; the last task is the root.
inline std::vector<TaskSpec> tree(size_t leaves) {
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

inline void restrict_to_one(TaskSpec& spec, const std::string& worker) {
  spec.worker_restrictions = std::vector<SharedString>{SharedString(worker)};
}

inline void restrict_to(std::vector<TaskSpec>& specs, const std::string& worker) {
  for (auto& s : specs) restrict_to_one(s, worker);
}

// A real scheduler service and `count` worker services, each on its own
// thread, with a client on the test's loop, over the in-process transport or
// over TCP on 127.0.0.1.
class ClusterFixture : public ::testing::Test {
 protected:
  void start_cluster(bool network, int count = 2) {
    if (network) {
      transport_ = std::make_shared<comm::TcpTransport>();
    } else {
      transport_ = std::make_shared<comm::ChannelTransport>();
    }
    scheduler_ = std::make_unique<SchedulerHost>(transport_, network ? "127.0.0.1:0" : "inproc://scheduler-e2e");
    cluster_.transport = transport_;
    cluster_.scheduler_address = scheduler_->address();
    for (int i = 0; i < count; ++i) {
      WorkerOptions o;
      o.transport = transport_;
      o.scheduler_address = scheduler_->address();
      o.network = network;
      o.nthreads = 2;
      o.memory_limit = 1'000'000;
      o.spill_dir = spill_base_.path();
      o.callbacks = counting_callbacks();
      o.log_subscriber = log_.subscriber();
      if (configure_) configure_(i, o);
      auto w = WorkerService::start(std::move(o));
      ASSERT_TRUE(w.ok()) << w.error().message;
      workers_.push_back(std::move(w).value());
    }
    client_ = std::make_shared<FakeClient>(cluster_, kClient);
    ASSERT_TRUE(run(loop_, client_->start()).ok());
    run_until(loop_, [&] { return scheduler_->workers() == static_cast<size_t>(count); });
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

  // Runs the graph for the client, waits until it holds every wanted key and
  // checks their values where they are held; returns the values expected.
  std::map<Key, uint64_t> run_graph(const std::vector<TaskSpec>& specs, const std::vector<Key>& wanted) {
    std::map<Key, const TaskSpec*> by_key;
    for (const auto& s : specs) by_key[s.key] = &s;
    std::map<Key, uint64_t> memo;
    std::map<Key, uint64_t> expected;
    for (const Key& k : wanted) expected[k] = expected_value(by_key, k, memo);
    submit(specs, wanted);
    run_until(loop_, [&] { return client_->in_memory.size() == wanted.size(); });
    EXPECT_TRUE(client_->erred.empty());
    for (const Key& k : wanted) EXPECT_EQ(held(k), std::optional(expected[k])) << k.view();
    return expected;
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

  // The index of the first worker holding `key` in memory, or -1.
  int holder_of(const Key& key) {
    for (size_t i = 0; i < workers_.size(); ++i) {
      auto guard = lock_state_blocking(*workers_[i]->state());
      if (workers_[i]->state()->data.data.contains(key)) return static_cast<int>(i);
    }
    return -1;
  }

  bool workers_empty() {
    for (auto& w : workers_) {
      auto guard = lock_state_blocking(*w->state());
      const auto& s = w->state()->data;
      if (!s.tasks.empty() || !s.data.empty() || !s.spilled.empty()) return false;
    }
    return true;
  }

  // Adjusts worker i's options before it starts.
  std::function<void(int, WorkerOptions&)> configure_;
  ScratchDir spill_base_;
  SharedLog log_;
  comm::TransportPtr transport_;
  runtime::EventLoop loop_;
  FakeCluster cluster_;
  std::unique_ptr<SchedulerHost> scheduler_;
  std::vector<std::unique_ptr<WorkerService>> workers_;
  std::shared_ptr<FakeClient> client_;
};

}  // namespace lorvik::worker::testing
