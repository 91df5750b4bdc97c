// A client that releases every key the moment it hears the key is in memory,
// while it keeps submitting small graphs: the scheduler service on its own
// thread, fake workers and the client on the test's loop, over the
// in-process transport, where a message crosses threads as the very object
// sent and its keys share their counts with the sender's. Under the
// sanitizers this shows any key or message used after one side let go of it.
// A peer in the same process that frees a key twice (a braced message built
// inside a co_await expression does, under GCC 12) crashes the scheduler
// here at once (the fake client names every message before awaiting its send).
#include <gtest/gtest.h>

#include "comm/channel.h"
#include "comm/comm_test_util.h"
#include "core/util/text.h"
#include "scheduler/service/service.h"
#include "scheduler_service/fake_cluster.h"
#include "scheduler_service/service_fixture.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;
using comm::testing::run;
using comm::testing::run_until;
using SM = SchedulerMessage;

constexpr const char* kClientId = "releaser";

// Two leaves and their sum, the sum and one leaf wanted.
SM::UpdateGraph small_graph(size_t n) {
  SM::UpdateGraph g;
  g.client = SharedString(kClientId);
  const std::string a = str_cat("a-", n), b = str_cat("b-", n), sum = str_cat("sum-", n);
  g.tasks.push_back(task(a));
  g.tasks.push_back(task(b));
  g.tasks.push_back(task(sum, {a, b}));
  g.keys = {Key(sum), Key(a)};
  return g;
}

TEST(ReleaseStress, KeysReleasedAsTheyArriveAreForgotten) {
  runtime::EventLoop loop;
  FakeCluster cluster;
  SchedulerOptions options;
  options.transport = std::make_shared<comm::ChannelTransport>();
  options.address = "inproc://scheduler-release-stress";
  auto started = SchedulerService::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  std::unique_ptr<SchedulerService> service = std::move(started).value();
  cluster.transport = options.transport;
  cluster.scheduler_address = service->address();
  std::vector<std::shared_ptr<FakeWorkerPeer>> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(std::make_shared<FakeWorkerPeer>(cluster, str_cat("w", i), 2));
    ASSERT_TRUE(run(loop, workers.back()->start()).ok());
  }
  auto client = std::make_shared<FakeClient>(cluster, kClientId);
  client->release_on_arrival = true;
  ASSERT_TRUE(run(loop, client->start()).ok());
  run_until(loop, [&] { return service->cells().n_workers->load() == 2; });

  // Graphs go out in bursts so that submissions, results and releases cross
  // each other on the wire.
  constexpr size_t kRounds = 2000, kBurst = 16;
  size_t submitted = 0;
  while (submitted < kRounds) {
    for (size_t i = 0; i < kBurst && submitted < kRounds; ++i, ++submitted) {
      ASSERT_TRUE(run(loop, client->send(small_graph(submitted))).ok());
    }
    run_until(loop, [&] { return client->released + 2 * kBurst >= 2 * submitted; });
  }
  run_until(loop, [&] { return client->released == 2 * kRounds && service->cells().n_tasks->load() == 0; });
  EXPECT_TRUE(client->erred.empty());

  service->stop();
  for (auto& w : workers) w->stop();
  client->stop();
  run_until(loop, [&] { return cluster.running == 0; });
}

}  // namespace
}  // namespace lorvik::scheduler
