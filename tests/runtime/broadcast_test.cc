/*
 * Drives a broadcast channel through its sender and receivers, checking that each subscriber reads
 * the stream at its own pace. The synchronous cases send first and then render what a receiver can
 * take as a string, so values, lag reports and closure are compared in one go. The last two cases
 * park receivers on an event loop and end their waits by a send from another thread, by
 * cancellation or by destroying the receiver. Channel lifetime is steered by moving a sender or
 * receiver into an inner scope, where it is destroyed at the closing brace.
 */
#include "runtime/broadcast.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/interval.h"
#include "support/loop.h"

#include <boost/asio/bind_executor.hpp>

namespace lorvik::runtime {
namespace {

using namespace testing;

// Renders what a receiver can take now, e.g. "lag2 5 6" (stopping at empty or closed).
template <class T>
std::string drain(BroadcastReceiver<T>& rx) {
  std::string out;
  while (auto r = rx.try_recv()) {
    if (!out.empty()) out += ' ';
    if (r->is_lagged()) {
      out += "lag" + std::to_string(r->lagged());
    } else if (r->is_value()) {
      out += std::to_string(r->value());
    } else {
      // Closure arrives as a result, not as an empty optional, so the loop condition alone would
      // not end here.
      out += "closed";
      break;
    }
  }
  return out;
}

TEST(BroadcastTest, EveryReceiverSeesEveryValueInOrder) {
  auto [tx, rx1] = broadcast_channel<int>(8);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.send(int(i)), 2u);
  EXPECT_EQ(drain(rx1), "1 2 3");
  EXPECT_EQ(drain(rx2), "1 2 3");
  // A late subscriber starts from what is sent after it joined.
  auto rx3 = tx.subscribe();
  tx.send(4);
  EXPECT_EQ(drain(rx3), "4");
}

TEST(BroadcastTest, WithoutReceiversAValueIsDropped) {
  auto [tx, rx] = broadcast_channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  // Joining after the send gives no access to the earlier value, and the empty string also shows
  // that the channel is still open.
  EXPECT_EQ(drain(late), "");
  tx.send(2);
  EXPECT_EQ(drain(late), "2");
}

struct LagCase {
  std::size_t capacity;
  int sent;
  // With capacity 4 and 10 sent (0 to 9), the last four, 6 to 9, are held and six are lost, hence
  // "lag6 6 7 8 9".
  const char* seen;  // what a receiver that read nothing takes afterwards
};

class BroadcastLagTest : public ::testing::TestWithParam<LagCase> {};

// A receiver that fell behind is told how many values it lost, then resumes
// from the oldest value still held.
TEST_P(BroadcastLagTest, SlowReceiverGetsLaggedThenContinues) {
  const auto& c = GetParam();
  auto [tx, rx] = broadcast_channel<int>(c.capacity);
  for (int i = 0; i < c.sent; ++i) tx.send(int(i));
  EXPECT_EQ(drain(rx), c.seen);
  // The loss is reported once: after catching up, the receiver takes the next value with no
  // further lag.
  tx.send(100);
  EXPECT_EQ(drain(rx), "100");
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLagTest,
                         ::testing::Values(LagCase{4, 4, "0 1 2 3"},        // exactly full: no loss
                                           LagCase{4, 5, "lag1 1 2 3 4"},   // one overwritten
                                           LagCase{4, 10, "lag6 6 7 8 9"},  // many overwritten
                                           LagCase{3, 4, "lag1 1 2 3"},
                                           LagCase{1, 3, "lag2 2"}));

TEST(BroadcastTest, DefaultCapacityIs64) {
  auto [tx, rx] = broadcast_channel<int>();
  // One more than the default capacity, so exactly one value, 0, is overwritten.
  for (int i = 0; i < 65; ++i) tx.send(int(i));
  auto first = rx.try_recv();
  ASSERT_TRUE(first && first->is_lagged());
  EXPECT_EQ(first->lagged(), 1u);
}

TEST(BroadcastTest, AfterSenderGoesReceiversDrainThenSeeClosed) {
  auto [tx, rx] = broadcast_channel<int>(4);
  auto copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  copy.send(2);  // a copy keeps the channel open
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(rx), "1 2 closed");
}

TEST(BroadcastTest, WaitingReceiversAreAllWokenAcrossThreads) {
  EventLoop loop;
  auto [tx, rx1] = broadcast_channel<std::string>(4);
  auto rx2 = tx.subscribe();
  std::unique_ptr<JoinedThread> sender;
  auto got = run(loop, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> out;
    auto take = [&](BroadcastReceiver<std::string>& rx) -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await rx.async_recv(asio::use_awaitable);
        if (r.is_closed()) co_return;
        // Both coroutines run on the one loop thread, so they share this vector without a lock.
        out.push_back(r.value());
      }
    };
    int finished = 0;
    asio::co_spawn(ex, take(rx1), [&](std::exception_ptr) { ++finished; });
    asio::co_spawn(ex, take(rx2), [&](std::exception_ptr) { ++finished; });
    co_await until([&] { return loop.pending_waits() == 2; });  // both receivers wait
    // The closure owns the last sender, so the channel closes when the closure is destroyed, which
    // is what ends both receive loops.
    sender = std::make_unique<JoinedThread>([tx = std::move(tx)]() mutable {
      tx.send("a");
      std::this_thread::sleep_for(2ms);
      tx.send("b");
    });
    co_await until([&] { return finished == 2; });
    co_return out;
  }());
  // The order in which the two receivers append is not fixed, so only the combined contents are
  // compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a", "b", "b"}));
}

TEST(BroadcastTest, CancelledOrDestroyedReceiverStopsWaiting) {
  EventLoop loop;
  auto [tx, rx] = broadcast_channel<int>(4);
  // Held in an optional so that the timer handler can destroy the receiver while its wait is
  // pending.
  auto other = std::make_optional(tx.subscribe());
  auto [ec_cancel, ec_destroyed] = run(loop, [&]() -> asio::awaitable<std::pair<error_code, error_code>> {
    auto ex = co_await asio::this_coro::executor;
    error_code destroyed;
    bool done = false;
    other->async_recv(asio::bind_executor(ex, [&](error_code e, BroadcastRecv<int>) {
      destroyed = e;
      done = true;
    }));
    asio::cancellation_signal cancel;
    asio::steady_timer t(ex, 5ms);
    t.async_wait([&](auto) {
      cancel.emit(asio::cancellation_type::terminal);
      other.reset();
    });
    auto [e, r] = co_await rx.async_recv(asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    // The handler above writes to locals of this coroutine by reference, so the frame must stay
    // alive until it has run.
    co_await until([&] { return done; });
    co_return std::make_pair(e, destroyed);
  }());
  EXPECT_EQ(ec_cancel, asio::error::operation_aborted);
  EXPECT_EQ(ec_destroyed, asio::error::operation_aborted);
  // Cancelling a wait does not unsubscribe: rx still counts and gets the next value, while the
  // destroyed receiver has left the count.
  EXPECT_EQ(tx.receiver_count(), 1u);
  tx.send(9);
  EXPECT_EQ(drain(rx), "9");
}

}  // namespace
}  // namespace lorvik::runtime
