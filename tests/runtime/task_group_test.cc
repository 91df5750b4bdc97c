// The task group: tasks run under their names, `wait` completes once the last
// one ends, a closed group refuses new tasks, `cancel` stops parked tasks (a
// handle one task), an exception escaping a task is logged with its name, and
// a bounded stop names the tasks it gave up on.
#include "runtime/task_group.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/interval.h"
#include "runtime/notify.h"
#include "support/log_recorder.h"
#include "support/loop.h"

namespace lorvik::runtime {
namespace {

using namespace testing;

constexpr std::string_view kTarget = "lorvik_runtime::task_group";

// Parks until `release` is notified (a permit left earlier counts), then
// counts itself finished.
asio::awaitable<void> parked(std::shared_ptr<Notify> release, std::shared_ptr<int> finished) {
  co_await release->async_wait(asio::use_awaitable);
  ++*finished;
}

class TaskGroupTest : public ::testing::Test {
 protected:
  EventLoop loop;
  TaskGroup group{loop.executor()};
  std::shared_ptr<Notify> release = std::make_shared<Notify>();
  std::shared_ptr<int> finished = std::make_shared<int>(0);
};

TEST_F(TaskGroupTest, WaitCompletesWhenTheLastTaskEnds) {
  for (const char* name : {"first", "second", "third"}) ASSERT_TRUE(group.spawn(name, parked(release, finished)));
  EXPECT_EQ(group.size(), 3u);
  EXPECT_EQ(group.running(), (std::vector<std::string>{"first", "second", "third"}));
  auto waited = start(loop, group.wait());
  release->notify_one();
  run_until(loop, [&] { return *finished == 1; });
  release->notify_one();
  run_until(loop, [&] { return *finished == 2; });
  EXPECT_EQ(group.size(), 1u);
  EXPECT_FALSE(waited.done()) << "one task still runs";
  release->notify_one();
  run_until(loop, [&] { return waited.done(); });
  EXPECT_EQ(*finished, 3);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.running().empty());
}

TEST_F(TaskGroupTest, ClosedGroupRefusesNewTasksAndLetsRunningOnesEnd) {
  ASSERT_TRUE(group.spawn("running", parked(release, finished)));
  group.close();
  EXPECT_TRUE(group.closed());
  bool ran = false;
  auto refused = [](bool& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  };
  EXPECT_FALSE(group.spawn("late", refused(ran)));
  EXPECT_EQ(group.running(), std::vector<std::string>{"running"});
  release->notify_one();
  run(loop, group.wait());
  EXPECT_EQ(*finished, 1);
  EXPECT_FALSE(ran) << "a refused task is dropped without running";
}

TEST_F(TaskGroupTest, WaitOnAnIdleGroupCompletesAtOnce) {
  run(loop, group.wait());
  group.close();
  run(loop, group.wait());
}

TEST_F(TaskGroupTest, CancelStopsParkedTasksQuietly) {
  LogRecorder logs;
  ASSERT_TRUE(group.spawn("timer", sleep_for(std::chrono::hours(1))));
  ASSERT_TRUE(group.spawn("notify", parked(release, finished)));
  settle(loop, 1ms);
  group.close();
  group.cancel();
  run(loop, group.wait());
  EXPECT_EQ(*finished, 0) << "cancelled, not released";
  EXPECT_TRUE(logs.lines().empty()) << "a cancelled task is not a bug";
}

TEST_F(TaskGroupTest, EscapingExceptionIsLoggedWithTheTaskName) {
  LogRecorder logs;
  auto throws = []() -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(0));
    throw std::runtime_error("boom");
  };
  ASSERT_TRUE(group.spawn("exploder", throws()));
  ASSERT_TRUE(group.spawn("bystander", parked(release, finished)));
  run_until(loop, [&] { return group.size() == 1; });
  EXPECT_EQ(group.running(), std::vector<std::string>{"bystander"});
  EXPECT_TRUE(logs.contains(LogLevel::Error, kTarget, "task exploder ended with an exception (a bug): boom"));
  release->notify_one();
  run(loop, group.wait());
  EXPECT_EQ(*finished, 1);
}

TEST_F(TaskGroupTest, TasksSpawnedFromAnotherThreadRunOnTheGroupsLoop) {
  std::vector<bool> on_loop;
  auto record = [](std::vector<bool>& out) -> asio::awaitable<void> {
    out.push_back(on_loop_thread());
    co_return;
  };
  {
    JoinedThread other([&] {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.spawn("from another thread", record(on_loop)));
    });
  }
  run_until(loop, [&] { return on_loop.size() == 3; });
  run(loop, group.wait());
  EXPECT_EQ(on_loop, (std::vector<bool>{true, true, true}));
}

// A task cancelled before it first ran (a peer's sender started for a chunk's
// message and retired by the next handler) ends without running its body, and
// the cancellation stays inside the group instead of escaping the event loop.
TEST_F(TaskGroupTest, TaskCancelledBeforeItsFirstRunEndsQuietly) {
  LogRecorder logs;
  int ran = 0;
  auto body = [&ran]() -> asio::awaitable<void> {
    ++ran;
    co_return;
  };
  std::vector<TaskGroup::Handle> handles;
  // Spawned from outside the loop, a task's first turn is queued; a handler
  // queued before it cancels every one (on the loop, so each cancel lands at
  // once), as a chunk's handler retires a sender started just before.
  asio::post(loop.executor(), [&] {
    for (const auto& h : handles) h.cancel();
    group.cancel();
  });
  for (int i = 0; i < 8; ++i) {
    handles.push_back(group.spawn("t" + std::to_string(i), body()));
    ASSERT_TRUE(handles.back());
  }
  run(loop, group.wait());
  EXPECT_EQ(ran, 0);
  for (const auto& h : handles) EXPECT_TRUE(h.done());
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(TaskGroupTest, HandleCancelsItsOwnTaskAlone) {
  auto doomed = group.spawn("doomed", sleep_for(std::chrono::hours(1)));
  auto kept = group.spawn("kept", parked(release, finished));
  settle(loop, 1ms);
  doomed.cancel();
  run_until(loop, [&] { return doomed.done(); });
  EXPECT_FALSE(kept.done());
  EXPECT_EQ(group.running(), std::vector<std::string>{"kept"});
  doomed.cancel();  // harmless once ended
  release->notify_one();
  run(loop, group.wait());
  EXPECT_TRUE(kept.done());
  EXPECT_EQ(*finished, 1);
  group.close();
  const TaskGroup::Handle refused = group.spawn("late", parked(release, finished));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.done());
  refused.cancel();
}

TEST_F(TaskGroupTest, StopCancelsEveryTaskAndRefusesLaterOnes) {
  LogRecorder logs;
  ASSERT_TRUE(group.spawn("timer", sleep_for(std::chrono::hours(1))));
  ASSERT_TRUE(group.spawn("notify", parked(release, finished)));
  settle(loop, 1ms);
  EXPECT_TRUE(run(loop, group.stop(std::chrono::seconds(10), "Test service")));
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.closed());
  EXPECT_FALSE(group.spawn("late", parked(release, finished)));
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

// A task that does not honour cancellation holds a stop only up to its
// bound, and the log names it (and only what is still running).
TEST_F(TaskGroupTest, BoundedStopNamesTheTasksStillRunning) {
  LogRecorder logs;
  auto stuck = [](std::shared_ptr<Notify> release) -> asio::awaitable<void> {
    co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
      return asio::cancellation_type::none;
    });
    co_await release->async_wait(asio::use_awaitable);
  };
  ASSERT_TRUE(group.spawn("ends on cancel", sleep_for(std::chrono::hours(1))));
  ASSERT_TRUE(group.spawn("stuck reader of peer-7", stuck(release)));
  settle(loop, 1ms);
  EXPECT_FALSE(run(loop, group.stop(std::chrono::milliseconds(20), "Test service")));
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle",
                            "Test service stop gave up after 20 ms waiting for 1 task: stuck reader of peer-7"))
      << logs.dump();
  release->notify_one();
  run(loop, group.wait());
}

}  // namespace
}  // namespace lorvik::runtime
