#include "runtime/semaphore.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/interval.h"
#include "support/loop.h"

#include <boost/asio/bind_executor.hpp>

namespace lorvik::runtime {
namespace {

using namespace testing;

class MutexTest : public ::testing::Test {
 protected:
  EventLoop loop;
  AsyncMutex mutex;
};

TEST_F(MutexTest, TryLockSucceedsOnlyWhenFree) {
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.owns_lock());
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  guard.unlock();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

// Tasks that queue for the lock get it in arrival order, each holding it
// across an await; try_lock does not jump the queue.
TEST_F(MutexTest, WaitersAreServedFifoAcrossAwaits) {
  auto order = run(loop, [&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> order;
    int done = 0;
    auto first = mutex.try_lock();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto g = co_await mutex.async_lock(asio::use_awaitable);
        order.push_back(i);
        co_await sleep_for(1ms);  // held across an await
        order.push_back(i);
        ++done;
      }, asio::detached);
    }
    co_await until([&] { return loop.pending_waits() == 5; });
    EXPECT_FALSE(mutex.try_lock());  // queued waiters come first
    first.unlock();
    co_await until([&] { return done == 5; });
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

// Cancelling a queued lock removes it from the queue: it never gets the
// lock, and those behind it still do.
TEST_F(MutexTest, CancelledQueuedLockIsSkipped) {
  auto [cancelled_ec, got_guard, last_ran] = run(loop, [&]() -> asio::awaitable<std::tuple<error_code, bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto held = mutex.try_lock();
    bool last = false;
    asio::cancellation_signal cancel;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await until([&] { return loop.pending_waits() == 1; });  // queue behind the cancelled one
      auto g = co_await mutex.async_lock(asio::use_awaitable);
      last = true;
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await until([&] { return loop.pending_waits() == 2; });
      cancel.emit(asio::cancellation_type::terminal);
      held.unlock();
    }, asio::detached);
    auto [ec, guard] = co_await mutex.async_lock(asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    bool owned = guard.owns_lock();
    co_await until([&] { return last; });
    co_return std::make_tuple(ec, owned, last);
  }());
  EXPECT_EQ(cancelled_ec, asio::error::operation_aborted);
  EXPECT_FALSE(got_guard);
  EXPECT_TRUE(last_ran);
  EXPECT_FALSE(mutex.is_locked());
}

// A foreign thread blocks until the loop's holder releases; the two sides'
// critical sections never overlap.
TEST_F(MutexTest, BlockingLockFromForeignThreadInterleavesFifo) {
  std::vector<std::string> events;
  std::mutex events_mutex;
  auto note = [&](std::string e) {
    std::lock_guard l(events_mutex);
    events.push_back(std::move(e));
  };
  std::atomic<bool> foreign_queued{false};
  std::unique_ptr<JoinedThread> foreign;
  run(loop, [&]() -> asio::awaitable<void> {
    auto g = co_await mutex.async_lock(asio::use_awaitable);
    foreign = std::make_unique<JoinedThread>([&] {
      foreign_queued = true;
      auto fg = mutex.lock_blocking();
      note("foreign");
      std::this_thread::sleep_for(2ms);
      note("foreign done");
    });
    co_await until([&] { return foreign_queued.load(); });
    co_await sleep_for(2ms);  // most likely parked in lock_blocking by now; either order is checked below
    note("loop releases");
    g.unlock();
    auto again = co_await mutex.async_lock(asio::use_awaitable);
    note("loop again");
  }());
  foreign->join();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "loop releases");
  // Whichever got the lock second, the foreign section is not split.
  auto foreign_at = std::find(events.begin(), events.end(), "foreign");
  ASSERT_NE(foreign_at, events.end());
  EXPECT_EQ(*(foreign_at + 1), "foreign done");
}

TEST(MutexDeathTest, BlockingLockOnALoopThreadAborts) {
  EXPECT_DEATH(
      {
        EventLoop loop;
        AsyncMutex m;
        loop.block_on([&]() -> asio::awaitable<void> {
          auto g = m.lock_blocking();
          co_return;
        }());
      },
      "called on an event-loop thread");
}

asio::awaitable<void> lock_and_fail(AsyncMutex& m) {
  auto g = co_await m.async_lock(asio::use_awaitable);
  ADD_FAILURE() << "never resumed";
}

// A lock handed to a task whose loop is destroyed before the task resumes is
// released with the loop; a queued wait of a destroyed loop is dropped.
TEST(MutexLifetimeTest, LocksOfDestroyedLoopsAreReleased) {
  AsyncMutex m;
  auto held = m.try_lock();
  {
    EventLoop loop;
    spawn_detached(loop.executor(), lock_and_fail(m), "queued");
    run_until(loop, [&] { return loop.pending_waits() == 1; });
    loop.stop();
  }
  held.unlock();
  EXPECT_FALSE(m.is_locked());

  held = m.try_lock();
  {
    EventLoop loop;
    spawn_detached(loop.executor(), lock_and_fail(m), "granted");
    run_until(loop, [&] { return loop.pending_waits() == 1; });
    held.unlock();  // granted: the completion is posted but never run
    EXPECT_TRUE(m.is_locked());
    loop.stop();
  }
  EXPECT_FALSE(m.is_locked());
}

asio::awaitable<void> acquire_and_fail(Semaphore& sem, std::size_t n, std::shared_ptr<int> live) {
  struct Alive {
    std::shared_ptr<int> n;
    ~Alive() { --*n; }
  } alive{live};
  ++*live;
  auto p = co_await sem.async_acquire(n, asio::use_awaitable);
  ADD_FAILURE() << "never resumed";
}

// Destroying a loop with a head waiter that holds others back: dropping the
// head hands permits to the next waiter of the same dying loop, whose task is
// then torn down too (nothing leaks, the permits come back).
TEST(SemaphoreLifetimeTest, LoopDestroyedWithWaitersBehindAHead) {
  Semaphore sem(1);
  auto live = std::make_shared<int>(0);
  {
    EventLoop loop;
    spawn_detached(loop.executor(), acquire_and_fail(sem, 5, live), "head");
    spawn_detached(loop.executor(), acquire_and_fail(sem, 1, live), "behind");
    run_until(loop, [&] { return *live == 2 && loop.pending_waits() == 2; });
    loop.stop();
  }
  EXPECT_EQ(*live, 0);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(SemaphoreTest, HeadWaiterWantingMoreHoldsBackLaterOnes) {
  EventLoop loop;
  Semaphore sem(2);
  auto order = run(loop, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> order;
    auto two = sem.try_acquire(2);
    EXPECT_EQ(two.count(), 2u);
    std::vector<SemaphorePermit> kept;
    auto want = [&](std::size_t n, std::string name) -> asio::awaitable<void> {
      auto p = co_await sem.async_acquire(n, asio::use_awaitable);
      order.push_back(name);
      kept.push_back(std::move(p));
    };
    asio::co_spawn(ex, want(3, "three"), asio::detached);
    co_await until([&] { return loop.pending_waits() == 1; });
    asio::co_spawn(ex, want(1, "one"), asio::detached);
    co_await until([&] { return loop.pending_waits() == 2; });
    two.release();  // 2 free: not enough for the head, and "one" must wait behind it
    EXPECT_EQ(loop.pending_waits(), 2u) << "a grant would have taken its waiter out at once";
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(sem.try_acquire(1));
    sem.add_permits(2);  // 4 free: three, then one
    co_await until([&] { return order.size() == 2; });
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"three", "one"}));
  EXPECT_EQ(sem.available_permits(), 4u);  // the kept permits were returned
}

TEST(SemaphoreTest, CancellingTheHeadWaiterReleasesThoseBehind) {
  EventLoop loop;
  Semaphore sem(1);
  auto [ec, small_got] = run(loop, [&]() -> asio::awaitable<std::pair<error_code, bool>> {
    auto ex = co_await asio::this_coro::executor;
    bool got = false;
    asio::cancellation_signal cancel;
    error_code big_ec;
    bool big_done = false;
    sem.async_acquire(5, asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(ex, [&](error_code e, SemaphorePermit) {
      big_ec = e;
      big_done = true;
    })));
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto p = co_await sem.async_acquire(1, asio::use_awaitable);
      got = true;
    }, asio::detached);
    co_await until([&] { return loop.pending_waits() == 2; });
    EXPECT_FALSE(got);
    cancel.emit(asio::cancellation_type::terminal);
    co_await until([&] { return big_done && got; });
    co_return std::make_pair(big_ec, got);
  }());
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_TRUE(small_got);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(SemaphoreTest, PermitsReleasedOnOtherThreadsWakeTheLoop) {
  EventLoop loop;
  Semaphore sem(0);
  auto total = run(loop, [&]() -> asio::awaitable<int> {
    std::vector<std::unique_ptr<JoinedThread>> threads;
    for (int i = 0; i < 4; ++i) {
      threads.push_back(std::make_unique<JoinedThread>([&] {
        for (int k = 0; k < 100; ++k) sem.add_permits(1);
      }));
    }
    int n = 0;
    for (; n < 400; ++n) {
      auto p = co_await sem.async_acquire(1, asio::use_awaitable);
      p.forget();
    }
    co_return n;
  }());
  EXPECT_EQ(total, 400);
  EXPECT_EQ(sem.available_permits(), 0u);
}

}  // namespace
}  // namespace lorvik::runtime
