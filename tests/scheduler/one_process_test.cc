// An in-process cluster holds a scheduler and its workers in one program, so
// both state machines' headers must live side by side in one translation unit.
#include <gtest/gtest.h>

#include <type_traits>

#include "scheduler/state/state.h"
#include "scheduler/test_access.h"
#include "worker/state/state.h"

namespace lorvik {
namespace {

static_assert(!std::is_same_v<scheduler::KeySet, worker::KeySet>);
static_assert(!std::is_same_v<scheduler::Settings, worker::Settings>);

TEST(OneProcess, BothStateMachinesBuildSideBySide) {
  scheduler::SchedulerState sched(scheduler::Settings{}, std::make_shared<scheduler::ManualClock>());
  worker::Settings ws;
  ws.address = SharedString("inproc://0");
  worker::WorkerStateData worker(ws);
  EXPECT_EQ(sched.worker_count(), 0u);
  EXPECT_TRUE(worker.tasks.empty());
}

}  // namespace
}  // namespace lorvik
