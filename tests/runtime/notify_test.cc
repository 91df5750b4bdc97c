/*
 * Drives Notify from coroutines that run to completion on one event loop, except for a single
 * notification sent by another thread. Callback waiters report through a shared counter and
 * awaited waits through their error code. The loop's count of pending waits tells a waiter still
 * queued from one that has consumed a stored permit.
 */
#include "runtime/notify.h"

#include <memory>

#include <gtest/gtest.h>

#include "runtime/interval.h"
#include "support/loop.h"

#include <boost/asio/bind_executor.hpp>

namespace lorvik::runtime {
namespace {

using namespace testing;

class NotifyTest : public ::testing::Test {
 protected:
  // Starts `n` waiters; returns a counter of those woken.
  asio::awaitable<std::shared_ptr<int>> start_waiters(int n) {
    // Shared ownership keeps the counter alive for handlers that run after this coroutine's frame
    // is gone.
    auto woken = std::make_shared<int>(0);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      notify.async_wait(asio::bind_executor(ex, [woken](error_code ec) {
        // A wait that ends with an error is not counted, so the total reflects notifications
        // alone.
        if (!ec) ++*woken;
      }));
    }
    co_return woken;
  }

  EventLoop loop;
  Notify notify;
};

TEST_F(NotifyTest, NotifyOneWakesOneWaiterOrLeavesOnePermit) {
  run(loop, [&]() -> asio::awaitable<void> {
    // Two notifications with nobody waiting leave a single permit.
    notify.notify_one();
    notify.notify_one();
    auto woken = co_await start_waiters(2);
    // The first waiter takes the single permit and the second stays queued, so the count stops at
    // 1 until the third notify_one.
    co_await until([&] { return *woken == 1; });
    EXPECT_EQ(loop.pending_waits(), 1u) << "the second waiter found no permit";
    notify.notify_one();
    co_await until([&] { return *woken == 2; });
  }());
}

TEST_F(NotifyTest, NotifyWaitersWakesEveryoneAndLeavesNoPermit) {
  run(loop, [&]() -> asio::awaitable<void> {
    auto woken = co_await start_waiters(3);
    EXPECT_EQ(loop.pending_waits(), 3u);
    notify.notify_waiters();
    co_await until([&] { return *woken == 3; });
    auto late = co_await start_waiters(1);
    // A stored permit would have completed this wait, leaving 0 pending instead of 1.
    EXPECT_EQ(loop.pending_waits(), 1u) << "no permit was left for a later waiter";
    EXPECT_EQ(*late, 0);
    notify.notify_one();
    co_await until([&] { return *late == 1; });
  }());
}

// The close pattern: a notify_waiters that lands between taking a ticket
// (before checking a flag) and starting the wait is not missed.
TEST_F(NotifyTest, TicketCatchesNotificationBeforeTheWaitStarts) {
  auto ec = run(loop, [&]() -> asio::awaitable<error_code> {
    auto ticket = notify.ticket();
    notify.notify_waiters();  // e.g. `close` on another thread
    auto [e] = co_await notify.async_wait(ticket, use_tuple);
    co_return e;
  }());
  EXPECT_FALSE(ec);
}

TEST_F(NotifyTest, CrossThreadNotifyAndCancellation) {
  auto [woken_ec, cancelled_ec] = run(loop, [&]() -> asio::awaitable<std::pair<error_code, error_code>> {
    JoinedThread t([&] {
      std::this_thread::sleep_for(3ms);
      notify.notify_one();
    });
    // Either order works: a notification that arrives before the wait leaves a permit for it.
    auto [a] = co_await notify.async_wait(use_tuple);
    asio::cancellation_signal cancel;
    asio::steady_timer timer(co_await asio::this_coro::executor, 3ms);
    timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    // The first wait used up the only notification, so cancellation alone can end this one.
    auto [b] = co_await notify.async_wait(asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    co_return std::make_pair(a, b);
  }());
  EXPECT_FALSE(woken_ec);
  EXPECT_EQ(cancelled_ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace lorvik::runtime
