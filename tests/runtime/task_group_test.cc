// The task group: tasks run under their names, `wait` completes once the last
// one ends, a closed group refuses new tasks, `cancel` stops parked tasks,
// and an exception escaping a task is logged with its name.
#include "runtime/task_group.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace lorvik::runtime
