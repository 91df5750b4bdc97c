// The worker's log drain: entries wait in the capture queue while the
// worker-state lock is held elsewhere, and move under one hold of it.
#include <gtest/gtest.h>

#include "runtime/log_drain.h"
#include "support/loop.h"

namespace lorvik::runtime {
namespace {

using namespace lorvik::testing;
using namespace std::chrono_literals;

TEST(LogDrain, MovesEntriesUnderTheWorkerLockOnly) {
  EventLoop loop;
  AsyncMutex state_lock;
  LogBuffer buffer(3);
  auto [layer, receiver] = LogCaptureLayer::create(std::string("tcp://w:1"));
  auto held = state_lock.try_lock();
  ASSERT_TRUE(held);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(layer->offer(LogEntry{uint64_t(i), LogLevel::Info, "lorvik", "m", {}}));
  spawn_detached(loop.executor(), run_log_drain(std::move(receiver), drain_under_lock(state_lock, buffer)), "drain");
  loop.run_for(20ms);  // ticks come and go while another task holds the lock
  loop.restart();
  EXPECT_EQ(buffer.total(), 0u);
  held.unlock();
  run_until(loop, [&] { return buffer.total() == 5; });
  EXPECT_EQ(buffer.size(), 3u);  // the ring keeps the newest three
}

}  // namespace
}  // namespace lorvik::runtime
