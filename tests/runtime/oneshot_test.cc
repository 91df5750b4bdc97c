/*
 * Checks the single-value channel by receiving on an event loop while the sender sends, is dropped
 * or runs on another thread. The shared helper places the sender's action before or during the
 * receive, so the same expectations cover both orders. Results come back as an error code plus an
 * optional value, which keeps a closed channel distinct from a cancelled wait.
 */
#include "runtime/oneshot.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/interval.h"
#include "support/loop.h"

namespace lorvik::runtime {
namespace {

using namespace testing;

class OneshotTest : public ::testing::Test {
 protected:
  // Receives on the loop, with the sender's action run `delay` later (or at
  // once, before the receive starts, when delay is zero).
  template <class Act>
  std::pair<error_code, std::optional<std::string>> receive_after(OneshotReceiver<std::string>& rx,
                                                                  std::chrono::milliseconds delay, Act act) {
    return run(loop, [&]() -> asio::awaitable<std::pair<error_code, std::optional<std::string>>> {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      if (delay.count() == 0) {
        // Runs before async_recv exists, so the receive has to find an outcome that is already
        // settled.
        act();
      } else {
        // The handler refers to act and runs while the coroutine is suspended in async_recv, so
        // the receive must not finish before it fires.
        t.async_wait([&](auto) { act(); });
      }
      auto [ec, v] = co_await rx.async_recv(use_tuple);
      co_return std::make_pair(ec, std::move(v));
    }());
  }

  EventLoop loop;
};

TEST_F(OneshotTest, ValueArrivesWhetherSentBeforeOrDuringTheWait) {
  for (auto delay : {0ms, 5ms}) {
    auto [tx, rx] = oneshot<std::string>();
    auto [ec, v] = receive_after(rx, delay, [&] { EXPECT_TRUE(tx.send("reply")); });
    EXPECT_FALSE(ec);
    EXPECT_EQ(v, "reply") << delay.count();
  }
}

TEST_F(OneshotTest, SenderDroppedWithoutValueIsClosed) {
  for (auto delay : {0ms, 5ms}) {
    auto [tx, rx] = oneshot<std::string>();
    // The optional lets the callback destroy the sender at a chosen moment; the moved-from tx no
    // longer counts as one.
    auto holder = std::make_optional(std::move(tx));
    auto [ec, v] = receive_after(rx, delay, [&] { holder.reset(); });
    // A dropped sender is not an error: the code stays clear and only the missing value shows the
    // closure.
    EXPECT_FALSE(ec);
    EXPECT_FALSE(v.has_value()) << delay.count();
  }
}

TEST_F(OneshotTest, SendToDroppedReceiverFails) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("lost"));
}

TEST_F(OneshotTest, SendFromAnotherThreadCompletesOnTheLoopThread) {
  auto [tx, rx] = oneshot<std::string>();
  auto loop_thread = std::this_thread::get_id();
  // Declared outside the coroutine so the thread object outlives the coroutine's frame.
  std::unique_ptr<JoinedThread> sender;
  auto same_thread = run(loop, [&]() -> asio::awaitable<bool> {
    sender = std::make_unique<JoinedThread>([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(tx.send("x"));
    });
    auto v = co_await rx.async_recv(asio::use_awaitable);
    EXPECT_EQ(v, "x");
    // Evaluated after the receive has resumed, so it shows which thread the completion ran on.
    co_return std::this_thread::get_id() == loop_thread;
  }());
  EXPECT_TRUE(same_thread);
}

TEST_F(OneshotTest, CancelledWaitLeavesTheValueForALaterReceive) {
  auto [tx, rx] = oneshot<std::string>();
  auto [ec, later] = run(loop, [&]() -> asio::awaitable<std::pair<error_code, std::optional<std::string>>> {
    asio::cancellation_signal cancel;
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    auto [e, v] = co_await rx.async_recv(asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    // The cancelled wait consumed nothing and rx still exists, so this send succeeds and try_recv
    // can pick the value up without waiting.
    EXPECT_TRUE(tx.send("kept"));
    co_return std::make_pair(e, rx.try_recv());
  }());
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(later, "kept");
}

}  // namespace
}  // namespace lorvik::runtime
