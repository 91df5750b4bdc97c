#include "runtime/mpsc.h"
#include "runtime/ring.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/interval.h"
#include "runtime/spin.h"
#include "support/loop.h"

namespace lorvik::runtime {
namespace {

using namespace testing;

// Counts live instances, to see when buffered values are destroyed.
struct Tracked {
  explicit Tracked(std::shared_ptr<int> c, int v = 0) : counter(std::move(c)), value(v) { ++*counter; }
  Tracked(Tracked&& o) noexcept : counter(o.counter), value(o.value) { ++*counter; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --*counter; }
  std::shared_ptr<int> counter;
  int value;
};

class MpscTest : public ::testing::Test {
 protected:
  EventLoop loop;
};

TEST_F(MpscTest, UnboundedDrainsInOrderThenReportsClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((i % 2 ? tx : tx2).send(int(i)));
  { auto drop1 = std::move(tx); }
  { auto drop2 = std::move(tx2); }
  auto got = run(loop, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.async_recv(asio::use_awaitable)) out.push_back(*v);
    // Closed stays closed.
    auto again = co_await rx.async_recv(asio::use_awaitable);
    EXPECT_FALSE(again.has_value());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(rx.is_closed());
}

TEST_F(MpscTest, ReceiverWaitingWhenLastSenderGoesSeesClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  auto holder = std::make_optional(std::move(tx));
  auto got = run(loop, [&]() -> asio::awaitable<std::optional<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    t.async_wait([&](auto) { holder.reset(); });
    co_return co_await rx.async_recv(asio::use_awaitable);
  }());
  EXPECT_FALSE(got.has_value());
}

TEST_F(MpscTest, SendToDroppedReceiverFailsAndBufferedValuesAreDropped) {
  auto live = std::make_shared<int>(0);
  auto [tx, rx] = unbounded_channel<Tracked>();
  ASSERT_TRUE(tx.send(Tracked(live, 1)));
  ASSERT_TRUE(tx.send(Tracked(live, 2)));
  EXPECT_EQ(*live, 2);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_EQ(*live, 0);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(Tracked(live, 3)));
  EXPECT_EQ(*live, 0);
}

TEST_F(MpscTest, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.is_closed());
  ASSERT_TRUE(tx.send(7));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());  // one value still buffered
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(rx.is_closed());
}

// A batch take keeps the order, stops at its limit, and admits senders that
// were blocked on a full buffer as it makes room (their values follow).
TEST_F(MpscTest, TryRecvManyTakesInOrderUpToItsLimit) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(int(i)));
  std::deque<int> out{-1};
  EXPECT_EQ(rx.try_recv_many(out, 3), 3u);
  EXPECT_EQ(out, (std::deque<int>{-1, 0, 1, 2}));
  EXPECT_EQ(rx.try_recv_many(out, 10), 2u);
  EXPECT_EQ(rx.try_recv_many(out, 10), 0u);
  EXPECT_EQ(out, (std::deque<int>{-1, 0, 1, 2, 3, 4}));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv_many(out, 10), 0u);
  EXPECT_TRUE(rx.is_closed());

  auto [btx, brx] = channel<int>(1);
  auto got = run(loop, [&, &btx = btx, &brx = brx]() -> asio::awaitable<std::deque<int>> {
    auto ex = co_await asio::this_coro::executor;
    co_await btx.async_send(0, asio::use_awaitable);
    for (int i = 1; i <= 2; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> { co_await btx.async_send(int(i), asio::use_awaitable); },
                     asio::detached);
    }
    co_await until([&] { return loop.pending_waits() == 2; });
    std::deque<int> taken;
    EXPECT_EQ(brx.try_recv_many(taken, 10), 3u);
    co_await until([&] { return loop.pending_waits() == 0; });
    co_return taken;
  }());
  EXPECT_EQ(got, (std::deque<int>{0, 1, 2}));
}

// The channels' lock, which spins before it sleeps, still excludes: threads
// that meet on it all the time lose no update.
TEST(AdaptiveMutexTest, ExcludesAcrossThreads) {
  detail::AdaptiveMutex mutex;
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::lock_guard lock(mutex);
          ++counter;
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  std::unique_lock held(mutex);
  bool taken_elsewhere = true;
  std::thread([&] { taken_elsewhere = mutex.try_lock(); }).join();
  EXPECT_FALSE(taken_elsewhere);
}

TEST_F(MpscTest, BoundedTrySendRefusesWhenFullOrClosed) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySendError::kNone);
  EXPECT_EQ(tx.try_send(2), TrySendError::kNone);
  EXPECT_EQ(tx.try_send(3), TrySendError::kFull);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySendError::kNone);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(5), TrySendError::kClosed);
}

// Senders blocked on a full buffer get in, in the order they arrived, as the
// receiver makes room; nothing is lost or reordered.
TEST_F(MpscTest, BoundedBlockedSendersAreAdmittedFifo) {
  auto [tx, rx] = channel<int>(1);
  auto got = run(loop, [&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    co_await tx.async_send(0, asio::use_awaitable);
    int done = 0;
    for (int i = 1; i <= 4; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        co_await tx.async_send(int(i), asio::use_awaitable);
        ++done;
      }, asio::detached);
    }
    co_await until([&] { return loop.pending_waits() == 4; });
    EXPECT_EQ(done, 0);
    EXPECT_EQ(rx.buffered(), 1u);
    std::vector<int> out;
    for (int i = 0; i < 5; ++i) out.push_back(*co_await rx.async_recv(asio::use_awaitable));
    co_await until([&] { return done == 4; });
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MpscTest, BoundedSendWaitingWhenReceiverDropsFailsClosed) {
  auto [tx, rx] = channel<int>(1);
  auto holder = std::make_optional(std::move(rx));
  auto ec = run(loop, [&]() -> asio::awaitable<error_code> {
    co_await tx.async_send(1, asio::use_awaitable);
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    t.async_wait([&](auto) { holder.reset(); });
    auto [e] = co_await tx.async_send(2, use_tuple);
    co_return e;
  }());
  EXPECT_EQ(ec, error_code(RuntimeErrc::closed));
  EXPECT_EQ(ec.message(), "channel closed");
}

// A cancelled receive takes nothing: the value sent afterwards goes to the
// next receive.
TEST_F(MpscTest, CancelledRecvLosesNoValue) {
  auto [tx, rx] = unbounded_channel<int>();
  auto [first_ec, second] = run(loop, [&]() -> asio::awaitable<std::pair<error_code, std::optional<int>>> {
    asio::cancellation_signal cancel;
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    auto [ec, v] = co_await rx.async_recv(asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    EXPECT_FALSE(v.has_value());
    EXPECT_TRUE(tx.send(42));
    auto next = co_await rx.async_recv(asio::use_awaitable);
    co_return std::make_pair(ec, next);
  }());
  EXPECT_EQ(first_ec, asio::error::operation_aborted);
  EXPECT_EQ(second, 42);
}

TEST_F(MpscTest, CancelledBoundedSendDropsItsValue) {
  auto [tx, rx] = channel<int>(1);
  auto ec = run(loop, [&]() -> asio::awaitable<error_code> {
    co_await tx.async_send(1, asio::use_awaitable);
    asio::cancellation_signal cancel;
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    auto [e] = co_await tx.async_send(2, asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    co_return e;
  }());
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(rx.try_recv().has_value());
}

// A send never runs the receiver inside the sender's call: the waiting
// receive resumes later, from the loop.
TEST_F(MpscTest, WakingAReceiverIsPostedNotRunInline) {
  auto [tx, rx] = unbounded_channel<int>();
  auto resumed_inside_send = run(loop, [&]() -> asio::awaitable<bool> {
    bool received = false;
    bool inside = false;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await rx.async_recv(asio::use_awaitable);
      received = true;
    }, asio::detached);
    co_await until([&] { return loop.pending_waits() == 1; });  // the receive is parked now
    EXPECT_TRUE(tx.send(1));
    inside = received;
    co_await until([&] { return received; });
    co_return inside;
  }());
  EXPECT_FALSE(resumed_inside_send);
}

// A batch sent at once: the parked receiver gets the first value, the rest
// follow in order; once the receiver is gone the batch is refused.
TEST_F(MpscTest, SendAllHandsTheFirstToAParkedReceiverAndKeepsOrder) {
  auto [tx, rx] = unbounded_channel<int>();
  auto got = run(loop, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    bool first_in = false;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto v = co_await rx.async_recv(asio::use_awaitable);
      out.push_back(*v);
      first_in = true;
    }, asio::detached);
    co_await until([&] { return loop.pending_waits() == 1; });
    EXPECT_TRUE(tx.send_all({1, 2, 3, 4}));
    co_await until([&] { return first_in; });
    rx.try_recv_many(out, 10);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send_all({5, 6}));
}

// Senders on several threads; the receiver's continuation always runs on the
// loop thread, every value arrives once, each sender's values in order.
TEST_F(MpscTest, CrossThreadSendersKeepPerSenderOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  auto loop_thread = std::this_thread::get_id();
  std::vector<std::unique_ptr<JoinedThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<JoinedThread>([t, mine = tx] {
      auto sender = mine;
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(sender.send({t, i}));
    }));
  }
  { auto gone = std::move(tx); }
  auto ok = run(loop, [&]() -> asio::awaitable<bool> {
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (auto v = co_await rx.async_recv(asio::use_awaitable)) {
      if (std::this_thread::get_id() != loop_thread) co_return false;
      if (v->second != next[v->first]) co_return false;
      ++next[v->first];
      ++total;
    }
    co_return total == kThreads * kPerThread;
  }());
  EXPECT_TRUE(ok);
}

// The bounded channel under contention from threads blocked in async sends
// on their own loops.
TEST_F(MpscTest, CrossThreadBoundedSendersFromOtherLoops) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 500;
  auto [tx, rx] = channel<int>(4);
  std::vector<std::unique_ptr<JoinedThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<JoinedThread>([mine = tx] {
      EventLoop own;
      auto sender = mine;
      run(own, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kPerThread; ++i) co_await sender.async_send(int(i), asio::use_awaitable);
      }());
    }));
  }
  { auto gone = std::move(tx); }
  auto total = run(loop, [&]() -> asio::awaitable<int> {
    int n = 0;
    while (co_await rx.async_recv(asio::use_awaitable)) ++n;
    co_return n;
  }());
  EXPECT_EQ(total, kThreads * kPerThread);
}

// A completion handed straight to an awake loop, whose task then ends and
// whose loop is destroyed at once: the sending thread touches neither the
// waiter nor the loop once it has handed the completion over (a race the
// sanitizers see; rounds where the send comes first take the plain path).
TEST(MpscLifetimeTest, LoopEndsRightAfterAHandedOffCompletion) {
  SpinPolicy spin;
  spin.budget = std::chrono::milliseconds(20);
  spin.max_spinners = 1;
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = unbounded_channel<int>();
    std::atomic<bool> started{false};
    int got = -1;
    {
      JoinedThread receiver([&, r = std::move(rx)]() mutable {
        EventLoop own;
        auto task = [](Receiver<int>& from, EventLoop& loop, std::atomic<bool>& up, int& out) -> asio::awaitable<void> {
          up = true;
          out = (co_await from.async_recv(asio::use_awaitable)).value_or(-2);
          loop.stop();
        };
        spawn_detached(own.executor(), task(r, own, started, got), "receiver");
        own.run(spin);
      });
      while (!started) std::this_thread::yield();
      ASSERT_TRUE(tx.send(round));
    }
    EXPECT_EQ(got, round);
  }
}

// Destroying a loop with a task parked on a channel that outlives it: the
// task's frame is destroyed with the loop, and a later send neither touches
// the dead loop nor loses the value.
TEST(MpscLifetimeTest, LoopDestroyedWithParkedReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  auto frame_alive = std::make_shared<bool>(false);
  {
    EventLoop loop;
    spawn_detached(loop.executor(), [](Receiver<int>& r, std::shared_ptr<bool> alive) -> asio::awaitable<void> {
      *alive = true;
      struct Reset {
        std::shared_ptr<bool> a;
        ~Reset() { *a = false; }
      } reset{alive};
      co_await r.async_recv(asio::use_awaitable);
      ADD_FAILURE() << "the parked receive must never complete";
    }(rx, frame_alive), "parked");
    run_until(loop, [&] { return *frame_alive && loop.pending_waits() == 1; });
    loop.stop();
  }
  EXPECT_FALSE(*frame_alive);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv(), 5);
}

// Parked receives leave the loop's count of waits as they complete, from
// whichever place among the others they hold (the newest, the oldest, one
// between), and the frames still parked when the loop goes are destroyed
// with it, while those that completed are left alone.
TEST(MpscLifetimeTest, WaitsCompletedInAnyOrderLeaveTheLoopsCount) {
  struct Case {
    const char* name;
    std::vector<int> completed;  // the receivers given a value, in this order
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"newest first", {4, 3}},
      {"oldest first", {0, 1}},
      {"between others", {2, 1, 3}},
      {"all", {2, 0, 4, 1, 3}},
  };
  constexpr int kReceivers = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<UnboundedSender<int>, Receiver<int>>> channels;
    for (int i = 0; i < kReceivers; ++i) channels.push_back(unbounded_channel<int>());
    // 0 parked, 1 frame alive and waiting, 2 completed with its value.
    std::vector<std::shared_ptr<int>> states;
    {
      EventLoop loop;
      for (int i = 0; i < kReceivers; ++i) {
        states.push_back(std::make_shared<int>(0));
        spawn_detached(loop.executor(), [](Receiver<int>& r, std::shared_ptr<int> state) -> asio::awaitable<void> {
          *state = 1;
          struct Gone {
            std::shared_ptr<int> s;
            ~Gone() {
              if (*s == 1) *s = 0;
            }
          } gone{state};
          auto v = co_await r.async_recv(asio::use_awaitable);
          if (v) *state = 2;
        }(channels[i].second, states[i]), "parked");
      }
      run_until(loop, [&] { return loop.pending_waits() == size_t(kReceivers); });
      size_t parked = kReceivers;
      for (int i : c.completed) {
        ASSERT_TRUE(channels[i].first.send(int(i)));
        --parked;
        run_until(loop, [&] { return *states[i] == 2 && loop.pending_waits() == parked; });
      }
      loop.stop();
    }
    for (int i = 0; i < kReceivers; ++i) {
      const bool completed = std::find(c.completed.begin(), c.completed.end(), i) != c.completed.end();
      EXPECT_EQ(*states[i], completed ? 2 : 0) << "receiver " << i;
    }
  }
}

// The buffer under every channel: order across wrap-around and growth, values
// destroyed when taken, and a burst's storage given back once it drains.
TEST(RingTest, KeepsOrderThroughWrapAndGrowthAndGivesBackABurstsStorage) {
  auto live = std::make_shared<int>(0);
  Ring<Tracked> ring;
  int next_in = 0, next_out = 0;
  // Interleaved pushes and pops wrap the head round a small ring before it grows.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 5; ++i) ring.push_back(Tracked(live, next_in++));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(ring.front().value, next_out++);
      ring.pop_front();
    }
  }
  EXPECT_EQ(ring.size(), size_t(100));
  EXPECT_EQ(*live, 100);
  while (!ring.empty()) {
    ASSERT_EQ(ring.front().value, next_out++);
    ring.pop_front();
  }
  EXPECT_EQ(*live, 0);
  EXPECT_GT(ring.capacity(), size_t(0)) << "a small ring keeps its storage";

  for (int i = 0; i < 5000; ++i) ring.push_back(Tracked(live, i));
  EXPECT_GT(ring.capacity(), Ring<Tracked>::kKeptCapacity);
  for (int i = 0; i < 5000; ++i) ring.pop_front();
  EXPECT_EQ(ring.capacity(), size_t(0));
  EXPECT_EQ(*live, 0);

  Ring<Tracked> other;
  ring.push_back(Tracked(live, 7));
  other.swap(ring);
  EXPECT_TRUE(ring.empty());
  ASSERT_EQ(other.size(), size_t(1));
  EXPECT_EQ(other.front().value, 7);
}

TEST(MpscManyTest, TryRecvManyFillsAVectorInOrderUpToItsMax) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(int(i)));
  std::vector<int> out{-1};
  EXPECT_EQ(rx.try_recv_many(out, 4), size_t(4));
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3}));
  std::deque<int> rest;
  EXPECT_EQ(rx.try_recv_many(rest, 100), size_t(6));
  EXPECT_EQ(rest.front(), 4);
  EXPECT_EQ(rest.back(), 9);
}

// Messages are large: a batch take makes room in a vector once for what is
// buffered, instead of moving everything it holds at each doubling.
TEST(MpscManyTest, TryRecvManyGrowsAVectorOnce) {
  struct Moves {
    int value = 0;
    int moved = 0;  // times this value's contents moved to a new place
    explicit Moves(int v) : value(v) {}
    Moves(Moves&& o) noexcept : value(o.value), moved(o.moved + 1) {}
    Moves& operator=(Moves&& o) noexcept {
      value = o.value;
      moved = o.moved + 1;
      return *this;
    }
  };
  auto [tx, rx] = unbounded_channel<Moves>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(Moves(i)));
  std::vector<Moves> out;
  out.emplace_back(-1);
  EXPECT_EQ(rx.try_recv_many(out, 60), size_t(60));
  ASSERT_EQ(out.size(), size_t(61));
  EXPECT_EQ(out.front().moved, 1);  // once, into the larger storage
  EXPECT_EQ(out.capacity(), size_t(61));
  for (int i = 0; i < 60; ++i) EXPECT_EQ(out[size_t(i) + 1].value, i);
  std::vector<Moves> rest;
  EXPECT_EQ(rx.try_recv_many(rest, 100), size_t(40));
  EXPECT_EQ(rest.capacity(), size_t(40));
  EXPECT_EQ(rest.back().value, 99);
}

}  // namespace
}  // namespace lorvik::runtime
