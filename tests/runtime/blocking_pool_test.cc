#include "runtime/blocking_pool.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/interval.h"
#include "support/loop.h"

namespace lorvik::runtime {
namespace {

using namespace testing;

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// A gate that blocked jobs wait on; opened at the latest when it goes out of
// scope, so a failing test never leaves a pool joining a job stuck forever.
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { open(); }
  void open() {
    if (!done_.exchange(true)) promise_.set_value();
  }
  std::shared_future<void> waiter() const { return opened_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::atomic<bool> done_{false};
};

class BlockingPoolTest : public ::testing::Test {
 protected:
  EventLoop loop;
  BlockingPool pool{2};
};

// The job runs off the loop thread and its result comes back on it.
TEST_F(BlockingPoolTest, ResultComesBackOnTheLoopThread) {
  auto loop_thread = std::this_thread::get_id();
  auto [job_thread, back_on_loop, value] = run(loop, [&]() -> asio::awaitable<std::tuple<std::thread::id, bool, int>> {
    std::thread::id where;
    auto r = co_await pool.async_run([&] {
      where = std::this_thread::get_id();
      return 6 * 7;
    }, asio::use_awaitable);
    co_return std::make_tuple(where, std::this_thread::get_id() == loop_thread, r.ok() ? *r : -1);
  }());
  EXPECT_NE(job_thread, loop_thread);
  EXPECT_TRUE(back_on_loop);
  EXPECT_EQ(value, 42);
}

TEST_F(BlockingPoolTest, ExceptionsBecomeErrors) {
  auto [void_ok, thrown, odd] = run(loop, [&]() -> asio::awaitable<std::tuple<bool, Error, Error>> {
    auto a = co_await pool.async_run([] {}, asio::use_awaitable);
    auto b = co_await pool.async_run([]() -> int { throw std::runtime_error("disk on fire"); }, asio::use_awaitable);
    auto c = co_await pool.async_run([]() -> int { throw 17; }, asio::use_awaitable);
    co_return std::make_tuple(a.ok(), b.error(), c.error());
  }());
  EXPECT_TRUE(void_ok);
  EXPECT_EQ(thrown.code, static_cast<int>(BlockingErrc::kPanicked));
  EXPECT_EQ(thrown.message, "blocking task panicked: disk on fire");
  EXPECT_EQ(odd.code, static_cast<int>(BlockingErrc::kPanicked));
  EXPECT_TRUE(starts_with(odd.message, "blocking task panicked: ")) << odd.message;
}

// Shutdown waits for the running job and fails the queued one; jobs offered
// afterwards fail at once.
TEST_F(BlockingPoolTest, JobsAbandonedAtShutdownBecomeErrors) {
  BlockingPool single(1);
  std::atomic<bool> running{false};
  std::unique_ptr<JoinedThread> stopper;
  Gate gate;  // declared after the stopper: opened before it is joined
  auto [first, second, third] = run(loop, [&]() -> asio::awaitable<std::tuple<Result<int>, Result<int>, Result<int>>> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<int>> a, b;
    auto blocked_job = [&running, g = gate.waiter()] {
      running = true;
      g.wait();
      return 1;
    };
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      a = co_await single.async_run(std::move(blocked_job), asio::use_awaitable);
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      b = co_await single.async_run([] { return 2; }, asio::use_awaitable);
    }, asio::detached);
    co_await until([&] { return running.load(); });
    stopper = std::make_unique<JoinedThread>([&] { single.shutdown(); });
    // Once a new job is refused the pool has stopped; only then let the
    // running job finish, so the queued one can never start. A probe the pool
    // still accepts queues behind the blocked job: stop awaiting it.
    for (;;) {
      asio::cancellation_signal stop_probe;
      asio::steady_timer t(ex, 1ms);
      t.async_wait([&](auto) { stop_probe.emit(asio::cancellation_type::terminal); });
      auto [ec, probe] = co_await single.async_run([] { return 3; },
                                                   asio::bind_cancellation_slot(stop_probe.slot(), use_tuple));
      if (!ec) {
        gate.open();
        co_await until([&] { return a && b; });
        co_return std::make_tuple(std::move(*a), std::move(*b), std::move(probe));
      }
    }
  }());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  for (const auto* r : {&second, &third}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().code, static_cast<int>(BlockingErrc::kCancelled));
    EXPECT_TRUE(starts_with(r->error().message, "blocking task cancelled")) << r->error().message;
  }
}

// Cancelling the await returns at once; the running job is left to finish.
TEST_F(BlockingPoolTest, CancelledAwaitDoesNotWaitForTheJob) {
  Gate gate;
  std::atomic<bool> started{false}, finished{false};
  auto ec = run(loop, [&]() -> asio::awaitable<error_code> {
    asio::cancellation_signal cancel;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await until([&] { return started.load(); });
      cancel.emit(asio::cancellation_type::terminal);
    }, asio::detached);
    // Named: GCC 12 destroys a capturing lambda temporary twice inside co_await.
    auto job = [&started, &finished, g = gate.waiter()] {
      started = true;
      g.wait();
      finished = true;
      return 0;
    };
    auto [e, r] = co_await pool.async_run(std::move(job), asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    EXPECT_FALSE(r.ok());
    co_return e;
  }());
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_FALSE(finished);
  gate.open();
  pool.shutdown();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace lorvik::runtime
