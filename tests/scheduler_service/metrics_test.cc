// Metrics per scheduler: two schedulers in one process, work on one and then
// the other, each registry showing only its own scheduler's figures (state
// machine, service, senders, inbound connections), and the process totals
// adding both up.
#include <gtest/gtest.h>

#include <map>

#include "comm/channel.h"
#include "comm/comm_test_util.h"
#include "core/metrics/registry.h"
#include "core/util/text.h"
#include "scheduler/service/service.h"
#include "scheduler/sim.h"
#include "scheduler_service/fake_cluster.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;
using comm::testing::run;
using comm::testing::run_until;
using SM = SchedulerMessage;

// One scheduler, with a worker and a client once `connect` is called.
struct Instance {
  Instance(runtime::EventLoop& loop, const std::string& name) : loop(loop) {
    SchedulerOptions options;
    options.transport = std::make_shared<comm::ChannelTransport>();
    options.address = "inproc://" + name;
    auto started = SchedulerService::start(options);
    if (!started.ok()) throw std::runtime_error(started.error().message);
    service = std::move(started).value();
    cluster.transport = options.transport;
    cluster.scheduler_address = service->address();
  }
  ~Instance() {
    service->stop();
    if (worker) worker->stop();
    if (client) client->stop();
    run_until(loop, [&] { return cluster.running == 0; });
  }

  void connect() {
    worker = std::make_shared<FakeWorkerPeer>(cluster, "w", 2);
    ASSERT_TRUE(run(loop, worker->start()).ok());
    client = std::make_shared<FakeClient>(cluster, "client");
    ASSERT_TRUE(run(loop, client->start()).ok());
    run_until(loop, [&] { return service->cells().n_workers->load() == 1; });
  }
  // Runs `n` independent tasks to completion.
  void run_tasks(size_t n) {
    SM::UpdateGraph g;
    g.client = SharedString("client");
    g.tasks = sim::independent(n);
    for (const auto& t : g.tasks) g.keys.push_back(t.key);
    std::vector<Key> wanted = g.keys;
    ASSERT_TRUE(run(loop, client->send(std::move(g))).ok());
    run_until(loop, [&] { return client->in_memory.size() == wanted.size(); });
  }

  uint64_t counter(std::string_view name) const {
    const metrics::Cell* cell = service->cells().metrics->cell(name);
    EXPECT_NE(cell, nullptr) << name;
    return cell ? cell->load() : 0;
  }
  uint64_t timed(std::string_view name) const {
    const metrics::Timer* timer = service->cells().metrics->timer(name);
    EXPECT_NE(timer, nullptr) << name;
    return timer ? timer->count.load() : 0;
  }

  runtime::EventLoop& loop;
  FakeCluster cluster;
  std::unique_ptr<SchedulerService> service;
  std::shared_ptr<FakeWorkerPeer> worker;
  std::shared_ptr<FakeClient> client;
};

uint64_t process_total(std::string_view name) {
  for (const metrics::Reading& r : metrics::process_totals("scheduler")) {
    if (r.name == name) return r.value;
  }
  return 0;
}

// What only a scheduler with work of its own adds to, by kind of reader.
constexpr std::string_view kCounted[] = {"tasks_submitted", "tasks_completed", "wire_sends_to_workers",
                                         "wire_sends_to_clients", "inbound_handler_msgs", "inbound_recv_calls"};
constexpr std::string_view kTimed[] = {"loop_busy", "loop_metrics", "loop_queue_outbound", "handle_update_graph",
                                       "handle_task_finished", "loop_sender_busy"};

TEST(SchedulerMetrics, TwoSchedulersInOneProcessKeepTheirOwnFigures) {
  runtime::EventLoop loop;
  const uint64_t submitted_before = process_total("tasks_submitted");
  Instance a(loop, "metrics-a");
  Instance b(loop, "metrics-b");
  EXPECT_NE(a.service->cells().metrics, b.service->cells().metrics);

  a.connect();
  a.run_tasks(40);
  EXPECT_EQ(a.counter("tasks_submitted"), 40u);
  EXPECT_EQ(a.counter("tasks_completed"), 40u);
  for (std::string_view name : kCounted) {
    EXPECT_GT(a.counter(name), 0u) << name;
    EXPECT_EQ(b.counter(name), 0u) << name << ": another scheduler's work";
  }
  for (std::string_view name : kTimed) {
    EXPECT_GT(a.timed(name), 0u) << name;
    EXPECT_EQ(b.timed(name), 0u) << name << ": another scheduler's work";
  }
  EXPECT_EQ(b.counter("inbound_active_connections"), 0u);
  EXPECT_EQ(a.counter("inbound_active_connections"), 2u);

  std::map<std::string_view, uint64_t> a_before;
  for (std::string_view name : kCounted) a_before[name] = a.counter(name);
  b.connect();
  b.run_tasks(7);
  EXPECT_EQ(b.counter("tasks_submitted"), 7u);
  EXPECT_EQ(b.counter("tasks_completed"), 7u);
  for (std::string_view name : kTimed) EXPECT_GT(b.timed(name), 0u) << name;
  // The first scheduler saw none of it (its worker's heartbeats aside).
  EXPECT_EQ(a.counter("tasks_submitted"), 40u);
  EXPECT_EQ(a.counter("wire_sends_to_clients"), a_before["wire_sends_to_clients"]);

  // The process's figures are both schedulers'.
  EXPECT_EQ(process_total("tasks_submitted") - submitted_before, 47u);
}

}  // namespace
}  // namespace lorvik::scheduler
