#include "runtime/event_loop.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/interval.h"
#include "support/loop.h"

namespace lorvik::runtime {
namespace {

using namespace testing;

asio::awaitable<int> add_later(int a, int b) {
  co_await sleep_for(1ms);
  co_return a + b;
}

asio::awaitable<void> fail_later(std::string what) {
  co_await sleep_for(1ms);
  throw std::runtime_error(what);
}

TEST(EventLoopTest, BlockOnReturnsValuesAndRethrows) {
  EventLoop loop;
  EXPECT_EQ(loop.block_on(add_later(2, 3)), 5);
  // The loop ran dry in between; it is usable again.
  EXPECT_EQ(loop.block_on(add_later(4, 5)), 9);
  EXPECT_THROW(loop.block_on(fail_later("boom")), std::runtime_error);
  EXPECT_FALSE(on_loop_thread());
}

TEST(EventLoopTest, BlockOnForGivesUpAndCancelsTheTask) {
  EventLoop loop;
  std::atomic<bool> unwound{false};
  auto out = loop.block_on_for([](std::atomic<bool>& flag) -> asio::awaitable<int> {
    struct Mark {
      std::atomic<bool>* f;
      ~Mark() { *f = true; }
    } mark{&flag};
    co_await sleep_for(std::chrono::hours(1));
    co_return 1;
  }(unwound), 5ms);
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(unwound);
  auto done = loop.block_on_for(add_later(1, 1), kTimeout);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 2);
}

// A context also stops by itself, when its count of work falls to zero: a
// guard let go on another thread just after a blocking call found the loop
// running, and before the call's task was counted, leaves it stopped with
// the task pending. That stale stop must not end the call. The stand-in stops
// the context the way it stops itself, not through the loop's stop().
TEST(EventLoopTest, AStaleStopDoesNotEndABlockingCall) {
  EventLoop loop;
  auto stop_then_add = [&](int a, int b) -> asio::awaitable<int> {
    loop.context().stop();
    co_await sleep_for(1ms);
    co_return a + b;
  };
  EXPECT_EQ(loop.block_on(stop_then_add(2, 3)), 5);
  auto out = loop.block_on_for(stop_then_add(4, 5), kTimeout);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 9);
  // A stop asked of the loop still ends the call.
  auto stop_then_wait = [&]() -> asio::awaitable<int> {
    loop.stop();
    co_await sleep_for(1ms);
    co_return 1;
  };
  EXPECT_THROW(loop.block_on(stop_then_wait()), std::runtime_error);
}

TEST(EventLoopTest, RunsOnTheThreadThatRunsIt) {
  EventLoop loop;
  std::thread::id ran_on;
  bool flagged = false;
  asio::post(loop.executor(), [&] {
    ran_on = std::this_thread::get_id();
    flagged = on_loop_thread();
  });
  JoinedThread runner([&] { loop.run(); });
  runner.join();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(flagged);
}

TEST(EventLoopTest, CancelledDetachedTaskEndsQuietly) {
  EventLoop loop;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(loop.executor(), sleep_for(std::chrono::hours(1)),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr e) {
                   report_detached_exception("sleeper", e);
                   ended = true;
                 }));
  loop.run_for(1ms);  // the sleep has started
  cancel.emit(asio::cancellation_type::terminal);
  run_until(loop, [&] { return ended; });
}

TEST(EventLoopDeathTest, ExceptionEscapingADetachedTaskAborts) {
  EXPECT_DEATH(
      {
        EventLoop loop;
        spawn_detached(loop.executor(), fail_later("lost connection"), "heartbeat");
        loop.run_for(kTimeout);
      },
      "task heartbeat ended with an exception: lost connection");
}

TEST(EventLoopDeathTest, ExceptionEscapingAHandlerAborts) {
  EXPECT_DEATH(
      {
        EventLoop loop;
        asio::post(loop.executor(), [] { throw std::runtime_error("handler bug"); });
        loop.run();
      },
      "exception escaped the event loop: handler bug");
}

}  // namespace
}  // namespace lorvik::runtime
