// End to end: the scheduler service on its own thread and event loop, fake
// workers and a client connected over the in-process transport and over TCP
// on 127.0.0.1, running the simulator's graph shapes to completion; then a
// restart, and a stop that leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "comm/channel.h"
#include "comm/tcp.h"
#include "comm/comm_test_util.h"
#include "scheduler/service/service.h"
#include "scheduler/service/summary.h"
#include "scheduler/sim.h"
#include "scheduler_service/fake_cluster.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;
using comm::testing::run;
using comm::testing::run_until;
using SM = SchedulerMessage;

struct Shape {
  const char* name;
  std::vector<TaskSpec> (*build)(std::vector<Key>& wanted);
};

std::vector<TaskSpec> independent(std::vector<Key>& wanted) {
  auto specs = sim::independent(300);
  for (const auto& s : specs) wanted.push_back(s.key);
  return specs;
}
std::vector<TaskSpec> tree(std::vector<Key>& wanted) {
  Key root;
  auto specs = sim::tree_reduction(128, root);
  wanted.push_back(root);
  return specs;
}
std::vector<TaskSpec> chain(std::vector<Key>& wanted) {
  auto specs = sim::chain(60);
  wanted.push_back(specs.back().key);
  return specs;
}

enum class Wire { InProcess, Tcp };

class ClusterTest : public ::testing::TestWithParam<Wire> {
 protected:
  void SetUp() override {
    SchedulerOptions options;
    if (GetParam() == Wire::InProcess) {
      options.transport = std::make_shared<comm::ChannelTransport>();
      options.address = "inproc://scheduler-e2e";
    } else {
      options.transport = std::make_shared<comm::TcpTransport>();
      options.address = "127.0.0.1:0";
    }
    auto started = SchedulerService::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    service = std::move(started).value();
    cluster.transport = options.transport;
    cluster.scheduler_address = service->address();
    for (int i = 0; i < 4; ++i) {
      auto w = std::make_shared<FakeWorkerPeer>(cluster, str_cat("w", i), 2);
      auto status = run(loop, w->start());
      ASSERT_TRUE(status.ok()) << status.error().debug();
      workers.push_back(w);
    }
    client = std::make_shared<FakeClient>(cluster, "client-1");
    ASSERT_TRUE(run(loop, client->start()).ok());
    run_until(loop, [&] { return service->cells().n_workers->load() == 4; });
  }

  void TearDown() override {
    if (service) service->stop();
    for (auto& w : workers) w->stop();
    if (client) client->stop();
    run_until(loop, [&] { return cluster.running == 0; });
  }

  void send(SchedulerMessage msg) { ASSERT_TRUE(run(loop, client->send(std::move(msg))).ok()); }
  // Submits one of the graph shapes for the client; its wanted keys in `wanted`.
  void submit(std::vector<TaskSpec> (*shape)(std::vector<Key>&), std::vector<Key>& wanted) {
    SM::UpdateGraph g;
    g.client = SharedString("client-1");
    g.tasks = shape(wanted);
    g.keys = wanted;
    send(std::move(g));
  }

  // Asks for every task's state until the answer satisfies `done`.
  template <class Pred>
  void query_until(Pred done) {
    uint64_t id = 1000;
    run_until(loop, [&] {
      for (const auto& a : client->answers) {
        if (const auto* all = std::get_if<SchedulerQueryResponse::AllTaskStates>(&a); all && done(*all)) return true;
      }
      client->answers.clear();
      (void)run(loop, client->send(SchedulerMessage(SM::QueryAllTaskStates{++id})));
      comm::testing::settle(loop, std::chrono::milliseconds(5));
      return false;
    });
  }

  size_t computed() const {
    size_t n = 0;
    for (const auto& w : workers) n += w->computed();
    return n;
  }

  std::string dump() {
    client->answers.clear();
    send(SM::QueryDumpState{1});
    run_until(loop, [&] { return !client->answers.empty(); });
    return std::get<SchedulerQueryResponse::DumpState>(client->answers.back()).dump;
  }

  runtime::EventLoop loop;
  FakeCluster cluster;
  std::unique_ptr<SchedulerService> service;
  std::vector<std::shared_ptr<FakeWorkerPeer>> workers;
  std::shared_ptr<FakeClient> client;
};

TEST_P(ClusterTest, GraphShapesRunToCompletion) {
  const Shape shapes[] = {{"independent", independent}, {"tree", tree}, {"chain", chain}};
  for (const Shape& shape : shapes) {
    std::vector<Key> wanted;
    const size_t computed_before = computed();
    submit(shape.build, wanted);
    run_until(loop, [&] {
      for (const Key& k : wanted) {
        if (!client->in_memory.count(k)) return false;
      }
      return true;
    });
    EXPECT_TRUE(client->erred.empty()) << shape.name;
    // Releasing the results forgets the whole graph.
    send(SM::ClientReleasesKeys{wanted, SharedString("client-1")});
    query_until([](const SchedulerQueryResponse::AllTaskStates& all) { return all.states.empty(); });
    std::vector<Key> again;
    EXPECT_GE(computed() - computed_before, shape.build(again).size()) << shape.name;
    client->in_memory.clear();
  }
  const std::string text = dump();
  EXPECT_EQ(text.find("VALIDATION ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("Workers: 4  Clients: 1  Tasks: 0\n"), std::string::npos) << text;
}

TEST_P(ClusterTest, RestartClearsEveryWorker) {
  std::vector<Key> wanted;
  submit(independent, wanted);
  send(SM::Restart{SharedString("client-1"), 3});
  run_until(loop, [&] { return client->restart_completions == 1; });
}

// A worker that goes away is removed and its work finishes elsewhere.
TEST_P(ClusterTest, LostWorkerIsReplaced) {
  workers[0]->stop();
  run_until(loop, [&] { return service->cells().n_workers->load() == 3; });
  std::vector<Key> wanted;
  submit(tree, wanted);
  run_until(loop, [&] { return client->in_memory.count(wanted[0]) == 1; });
}

// A worker that reconnects under its address replaces its old registration;
// the old connection's later end does not remove the new one.
TEST_P(ClusterTest, ReconnectSurvivesTheOldConnectionsEnd) {
  auto again = std::make_shared<FakeWorkerPeer>(cluster, "w0", 2);
  ASSERT_TRUE(run(loop, again->start()).ok());
  workers[0]->stop();
  workers[0] = again;
  std::vector<Key> wanted;
  submit(independent, wanted);
  run_until(loop, [&] {
    for (const Key& k : wanted) {
      if (!client->in_memory.count(k)) return false;
    }
    return true;
  });
  EXPECT_EQ(service->cells().n_workers->load(), 4u);
  EXPECT_GT(again->computed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Wires, ClusterTest, ::testing::Values(Wire::InProcess, Wire::Tcp),
                         [](const auto& info) { return info.param == Wire::InProcess ? "in_process" : "tcp"; });

// Start and stop leave no thread behind, and a bind error is reported.
TEST(SchedulerServiceTest, StartStopAndBindError) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // The console's threads are the process's, started by the first
  // scheduler and kept: started here, they are not counted as a leak.
  summary::init_from_env_once();
  const size_t before = threads();
  for (int i = 0; i < 3; ++i) {
    SchedulerOptions options;
    options.transport = std::make_shared<comm::TcpTransport>();
    options.address = "127.0.0.1:0";
    auto svc = SchedulerService::start(std::move(options));
    ASSERT_TRUE(svc.ok());
    EXPECT_NE((*svc)->address().find("127.0.0.1:"), std::string::npos);
    (*svc)->stop();
    (*svc)->stop();  // idempotent
  }
  // A joined thread leaves /proc/self/task a moment after the join returns
  // (the kernel wakes the joiner before it reaps the thread): a thread that
  // leaked would still be there after the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(threads(), before);
  SchedulerOptions unbindable;
  unbindable.transport = std::make_shared<comm::TcpTransport>();
  unbindable.address = "256.0.0.1:0";
  auto bad = SchedulerService::start(std::move(unbindable));
  ASSERT_FALSE(bad.ok());
  // The comm error in its debug form alone: what failed is in the log line.
  EXPECT_FALSE(bad.error().message.starts_with("Failed to bind scheduler")) << bad.error().message;
  EXPECT_NE(bad.error().message.find('('), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace lorvik::scheduler
