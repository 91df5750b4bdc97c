// The service's work beside inbound chunks: removing a worker whose send
// failed (once, and never for a stale report), lease expiry throttled and
// bounded per scan, scatter placement, cluster restart, and a stop that names
// what it gave up on.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/notify.h"

#include "scheduler/service/tick.h"
#include "scheduler_service/service_fixture.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;
using SM = SchedulerMessage;

constexpr uint64_t kSec = 1'000'000'000;

ServiceSettings quick_sends() {
  ServiceSettings s;
  s.worker_send_timeout_ns = 20'000'000;  // 20 ms
  return s;
}

// A worker whose writes stall is removed once its flush times out: its
// connection closed and unregistered, its tasks rescheduled elsewhere. A
// second report for the same connection is stale and only logged.
TEST_F(ServiceTest, StalledWorkerIsRemovedOnce) {
  start(quick_sends());
  auto w1 = worker("w1");
  auto w2 = worker("w2");
  client("c");
  w1->set_mode(FakeComm::Mode::Stall);
  chunk("c", graph_msg("c", {task("a", {}, "w1"), task("b")}, {"a", "b"}));
  // A second sender on the same connection fails as well once the first
  // closed it: two reports for one connection.
  wait_for([&] { return count_logs(LogLevel::Warn, "send_batch to worker w1 timed out") == 1; });
  chunk("c", graph_msg("c", {task("c2", {}, "w1")}, {"c2"}));
  wait_for([&] { return with_state([](SchedulerState& st) { return st.worker_count() == 1; }); });
  settle();
  EXPECT_EQ(count_logs(LogLevel::Warn, "Removing worker w1 after scheduler outbound send failure"), 1u);
  EXPECT_EQ(registry->connection("w1"), nullptr);
  EXPECT_GE(w1->state().closes, 1u);
  with_state([](SchedulerState& st) {
    EXPECT_EQ(st.worker(Address("w1")), nullptr);
    // The task only w1 may run waits for a worker; the other one moved on.
    EXPECT_NE(st.task(Key("a"))->state, SchedulerTaskState::Processing);
    EXPECT_FALSE(st.try_validate_state().has_value());
  });
}

// A worker that reconnected before its old sender's failure is handled keeps
// its registration, its new sender and its tasks.
TEST_F(ServiceTest, StaleSendFailureIsIgnored) {
  start(quick_sends());
  auto old_comm = worker("w1");
  client("c");
  old_comm->set_mode(FakeComm::Mode::Stall);
  chunk("c", graph_msg("c", {task("a", {}, "w1")}, {"a"}));
  // The reconnect replaces the registry entry; nothing is queued for w1 on
  // the new connection before the old flush times out.
  auto new_comm = fake_comm();
  registry->map["w1"] = new_comm;
  wait_for([&] { return logs.contains(LogLevel::Debug, "lifecycle", "Ignoring stale outbound send failure for w1"); });
  EXPECT_EQ(count_logs(LogLevel::Warn, "Removing worker"), 0u);
  EXPECT_EQ(registry->connection("w1"), new_comm);
  EXPECT_EQ(sched->senders().entry(SharedString("w1")), nullptr);  // the dead sender was retired
  with_state([](SchedulerState& st) { EXPECT_NE(st.worker(Address("w1")), nullptr); });
}

// Transfers whose lease is overdue are failed at most 1024 keys per scan and
// at most one scan per 100 ms, after chunks as on the tick.
TEST_F(ServiceTest, LeaseExpiryIsThrottledAndBoundedPerScan) {
  worker("a");
  worker("b");
  auto c = client("c");
  constexpr size_t kN = 1500;
  std::vector<TaskSpec> roots, uses;
  std::vector<std::string> root_keys, wanted;
  for (size_t i = 0; i < kN; ++i) {
    root_keys.push_back(str_cat("r-", i));
    roots.push_back(task(root_keys.back(), {}, "a"));
    uses.push_back(task(str_cat("u-", i), {root_keys.back()}, "b"));
    wanted.push_back(str_cat("u-", i));
  }
  for (auto& u : uses) roots.push_back(std::move(u));
  chunk("c", graph_msg("c", std::move(roots), wanted));
  // Roots finish on a in runs of at most 1000 per report; each dependent's
  // input then starts moving to b.
  for (size_t start = 0; start < kN; start += 500) {
    std::vector<std::string> part(root_keys.begin() + static_cast<long>(start),
                                  root_keys.begin() + static_cast<long>(std::min(kN, start + 500)));
    chunk("a", finished_msg("a", part));
  }
  ASSERT_EQ(with_state([](SchedulerState& st) { return st.tables().pending_transfer_started.size(); }), kN);
  auto timed_out = [&] {
    return with_state([](SchedulerState& st) {
      size_t n = 0;
      for (size_t i = 0; i < st.tables().events.size(); ++i) {
        if (auto* f = std::get_if<event::TransferFailed>(&st.tables().events.at(i).data)) {
          n += f->reason.find("transfer timed out after 120.000s") != std::string::npos;
        }
      }
      return n;
    });
  };
  clock->advance(121 * kSec);
  chunk("a", to_scheduler(SM(SM::Heartbeat{SharedString("a"), {}})));
  EXPECT_EQ(timed_out(), 1024u);
  clock->advance(50'000'000);  // 50 ms: too soon for another scan
  chunk("a", to_scheduler(SM(SM::Heartbeat{SharedString("a"), {}})));
  EXPECT_EQ(timed_out(), 1024u);
  clock->advance(50'000'000);
  chunk("a", to_scheduler(SM(SM::Heartbeat{SharedString("a"), {}})));
  EXPECT_EQ(timed_out(), kN);
  with_state([](SchedulerState& st) { EXPECT_FALSE(st.try_validate_state().has_value()); });
}

// Expiry also runs on the tick, with no message arriving.
TEST_F(ServiceTest, TickExpiresLeasesWithoutMessages) {
  ServiceSettings settings;
  settings.tick_period = std::chrono::milliseconds(5);
  start(settings);
  worker("a");
  worker("b");
  client("c");
  chunk("c", graph_msg("c", {task("r", {}, "a"), task("u", {"r"}, "b")}, {"u"}));
  chunk("a", finished_msg("a", {"r"}));
  ASSERT_EQ(with_state([](SchedulerState& st) { return st.tables().pending_transfer_started.size(); }), 1u);
  const uint64_t started = with_state([](SchedulerState& st) { return st.tables().pending_transfer_started.begin()->second; });
  clock->advance(121 * kSec);
  const metrics::Cell& ticked = sched->metrics().tick->ticks;
  const uint64_t ticks = ticked.load();
  wait_for([&] {
    return with_state([&](SchedulerState& st) {
      auto it = st.tables().pending_transfer_started.begin();
      return it != st.tables().pending_transfer_started.end() && it->second != started;
    });
  });
  EXPECT_GT(ticked.load(), ticks);
}

// Scattered values go round the candidates sorted by address.
TEST_F(ServiceTest, ScatterPlacement) {
  auto b = worker("b");
  auto a = worker("a");
  client("c");
  SM::ScatterData s;
  s.client = SharedString("c");
  for (const char* k : {"x0", "x1", "x2"}) s.data.push_back(ScatterDataSpec{Key(k), {}, 8});
  chunk("c", to_scheduler(SM(std::move(s))));
  wait_for([&] { return a->written().size() == 2 && b->written().size() == 1; });
  auto keys_on = [](const FakeComm& w) {
    std::vector<std::string> keys;
    for (const auto& r : worker_msgs<WorkerMessage::ReceiveData>(w)) {
      for (const auto& entry : r.keys) keys.push_back(std::get<0>(entry).str());
      EXPECT_EQ(r.from_worker.view(), "client:c");
    }
    return keys;
  };
  EXPECT_EQ(keys_on(*a), (std::vector<std::string>{"x0", "x2"}));
  EXPECT_EQ(keys_on(*b), (std::vector<std::string>{"x1"}));
  // The worker's report completes the scattered key.
  SM::DataReceived r;
  r.keys = {Key("x1")};
  r.from_worker = SharedString("client:c");
  r.worker = SharedString("b");
  chunk("b", to_scheduler(SM(std::move(r))));
  with_state([](SchedulerState& st) { EXPECT_EQ(st.task(Key("x1"))->state, SchedulerTaskState::Memory); });
}

// A restart completes once every worker has either cleared its state or
// gone; the other clients hear that the cluster restarted.
TEST_F(ServiceTest, RestartCompletesAfterStateClearedAndDisconnect) {
  auto w1 = worker("w1");
  auto w2 = worker("w2");
  auto c = client("c");
  auto other = client("other");
  chunk("c", graph_msg("c", {task("a")}, {"a"}));
  chunk("c", to_scheduler(SM(SM::Restart{SharedString("c"), 42})));
  wait_for([&] {
    return worker_msgs<WorkerMessage::ClearState>(*w1).size() == 1 &&
           worker_msgs<WorkerMessage::ClearState>(*w2).size() == 1 &&
           client_msgs<ClientMessage::ClusterRestarted>(*other).size() == 1;
  });
  EXPECT_TRUE(client_msgs<ClientMessage::ClusterRestarted>(*c).empty());
  chunk("w1", to_scheduler(SM(SM::StateCleared{SharedString("w1"), 0, 0})));
  settle();
  EXPECT_TRUE(client_msgs<ClientMessage::RestartComplete>(*c).empty());
  registry->map.erase("w2");
  chunk("w2", to_scheduler(SM(SM::PeerDisconnected{"w2", "gone"})));
  wait_for([&] { return client_msgs<ClientMessage::RestartComplete>(*c).size() == 1; });
  EXPECT_EQ(client_msgs<ClientMessage::RestartComplete>(*c)[0].request_id, 42u);
}

TEST_F(ServiceTest, RestartWithoutWorkersCompletesAtOnce) {
  auto c = client("c");
  chunk("c", to_scheduler(SM(SM::Restart{SharedString("c"), 5})));
  wait_for([&] { return client_msgs<ClientMessage::RestartComplete>(*c).size() == 1; });
  with_state([](SchedulerState& st) { EXPECT_TRUE(st.tables().pending_restarts.empty()); });
}

// A task that ignores its cancellation holds the scheduler's stop only up to
// the bound; the log names it, and only it: the tick, the failure handler and
// the peers' senders ended on their cancellation.
TEST_F(ServiceTest, BoundedStopNamesTheTaskStillRunning) {
  namespace asio = boost::asio;
  auto w1 = worker("w1");
  auto c = client("c");
  chunk("c", graph_msg("c", {task("a")}, {"a"}));
  auto release = std::make_shared<runtime::Notify>();
  auto stuck = [](std::shared_ptr<runtime::Notify> release) -> asio::awaitable<void> {
    co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
      return asio::cancellation_type::none;
    });
    co_await release->async_wait(asio::use_awaitable);
  };
  ASSERT_TRUE(sched->tasks().spawn("stuck test task", stuck(release)));
  EXPECT_GT(sched->tasks().size(), 2u);
  EXPECT_FALSE(comm::testing::run(loop, sched->stop(std::chrono::milliseconds(50))));
  EXPECT_EQ(sched->tasks().running(), std::vector<std::string>{"stuck test task"});
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle",
                            "Scheduler stop gave up after 50 ms waiting for 1 task: stuck test task"))
      << logs.dump();
  release->notify_one();
  comm::testing::run(loop, sched->tasks().wait());
}

// The stall diagnostic is refreshed after a chunk at most every 5 s of the
// wall clock, says whether work is left, and is written only when asked for.
TEST_F(ServiceTest, TheStallDiagnosticIsRefreshedEveryFiveSecondsOnlyWhenAskedFor) {
  store_stall_diagnostic({});
  stall_refresh_stamp().store(0);
  worker("a");  // the default: no refresh
  EXPECT_EQ(stall_refresh_stamp().load(), 0u);
  EXPECT_EQ(stall_diagnostic().refreshed_wall_ns, 0u);

  ServiceSettings settings;
  settings.stall_diagnostic = true;
  start(settings);
  worker("a");  // the first chunk refreshes: the stamp starts at 0
  StallDiagnostic d = stall_diagnostic();
  EXPECT_EQ(d.refreshed_wall_ns, clock->wall);
  EXPECT_FALSE(d.has_work);
  EXPECT_NE(d.text.find("scheduler_liveness: tick_tasks_started="), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("scheduler_inbound: active_connections="), std::string::npos) << d.text;
  EXPECT_EQ(d.text.back(), '\n');

  client("c");
  chunk("c", graph_msg("c", {task("x")}, {"x"}));
  clock->advance(4 * kSec);
  chunk("a", finished_msg("a", {"x"}));
  EXPECT_FALSE(stall_diagnostic().has_work);  // within 5 s: not refreshed
  clock->advance(kSec);
  chunk("a", to_scheduler(SM(SM::Heartbeat{SharedString("a"), {}})));
  d = stall_diagnostic();
  EXPECT_EQ(d.refreshed_wall_ns, clock->wall);
  EXPECT_FALSE(d.has_work);  // the client holds a finished result: nothing to do

  chunk("c", graph_msg("c", {task("y")}, {"y"}));
  clock->advance(5 * kSec);
  chunk("a", to_scheduler(SM(SM::Heartbeat{SharedString("a"), {}})));
  EXPECT_TRUE(stall_diagnostic().has_work);  // "y" runs

  chunk("a", finished_msg("a", {"y"}));
  chunk("c", to_scheduler(SM(SM::ClientReleasesKeys{{Key("x")}, SharedString("c")})));
  clock->advance(5 * kSec);
  chunk("a", to_scheduler(SM(SM::Heartbeat{SharedString("a"), {}})));
  EXPECT_FALSE(stall_diagnostic().has_work);

  // A stamp in the future counts as no time elapsed.
  const uint64_t refreshed = stall_diagnostic().refreshed_wall_ns;
  stall_refresh_stamp().store(clock->wall + 100 * kSec);
  clock->advance(10 * kSec);
  chunk("a", to_scheduler(SM(SM::Heartbeat{SharedString("a"), {}})));
  EXPECT_EQ(stall_diagnostic().refreshed_wall_ns, refreshed);
  stall_refresh_stamp().store(0);
}

}  // namespace
}  // namespace lorvik::scheduler
