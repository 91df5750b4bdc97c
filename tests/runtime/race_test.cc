/*
 * Verifies that race returns the index of the first coroutine to end, cancels the rest and waits
 * for them to unwind before it reports. A parameterised test parks two coroutines on the same kind
 * of wait and lets a short sleep win, once for each entry in the case table. The remaining tests
 * cover ordering, exceptions from the winner or from a loser, and cancellation of the race itself.
 * A counter raised by destructors shows how many frames have gone by the time the race returns.
 */
#include "runtime/race.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/blocking_pool.h"
#include "runtime/broadcast.h"
#include "runtime/mpsc.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"
#include "runtime/interval.h"
#include "support/loop.h"

namespace lorvik::runtime {
namespace {

using namespace testing;

// Marks a loop as unwound when its frame is destroyed.
struct Unwound {
  std::atomic<int>* count;
  // A destructor counts every way out of a coroutine: normal return, exception or a destroyed
  // frame.
  ~Unwound() { ++*count; }
};

// Everything a parked loop can wait on; outlives the loop and the race.
struct Parking {
  Parking() {
    auto [utx, urx] = unbounded_channel<int>();
    unbounded_tx.emplace(std::move(utx));
    unbounded_rx.emplace(std::move(urx));
    auto [btx, brx] = channel<int>(1);
    bounded_tx.emplace(std::move(btx));
    bounded_rx.emplace(std::move(brx));
    (void)bounded_tx->try_send(0);  // full, so a send waits
    auto [otx, orx] = oneshot<int>();
    oneshot_tx.emplace(std::move(otx));
    oneshot_rx.emplace(std::move(orx));
    auto [ctx, crx] = broadcast_channel<int>(4);
    broadcast_tx.emplace(std::move(ctx));
    broadcast_rx.emplace(std::move(crx));
    // Holding the lock here makes each async_lock in the table queue.
    held = mutex.try_lock();
  }
  ~Parking() {
    // The promise must be set before the shutdown, since a pool job may still be blocked on gate.
    release.set_value();
    pool.shutdown();
  }

  // Both ends of each channel are kept so that a receive stays parked. Dropping oneshot_tx, for
  // example, would complete the receive with no value.
  std::optional<UnboundedSender<int>> unbounded_tx;
  std::optional<Receiver<int>> unbounded_rx;
  std::optional<Sender<int>> bounded_tx;
  std::optional<Receiver<int>> bounded_rx;
  std::optional<OneshotSender<int>> oneshot_tx;
  std::optional<OneshotReceiver<int>> oneshot_rx;
  std::optional<BroadcastSender<int>> broadcast_tx;
  std::optional<BroadcastReceiver<int>> broadcast_rx;
  AsyncMutex mutex;
  // Declared after mutex, so the guard is destroyed first and unlocks a mutex that still exists.
  MutexGuard held;
  Semaphore semaphore{0};
  Notify notify;
  BlockingPool pool{1};
  std::promise<void> release;
  // Initialised from release, so it must stay declared after it. A shared_future is used because
  // two parked coroutines each copy it into their own job.
  std::shared_future<void> gate = release.get_future().share();
};

struct ParkCase {
  const char* name;
  std::function<asio::awaitable<void>(Parking&)> wait;
};

// The lambdas capture nothing and take Parking by reference, so their coroutine frames depend on
// the Parking object and not on a closure.
const ParkCase kParkCases[] = {
    {"unbounded_recv", [](Parking& p) -> asio::awaitable<void> {
       co_await p.unbounded_rx->async_recv(asio::use_awaitable);
     }},
    {"bounded_send", [](Parking& p) -> asio::awaitable<void> {
       co_await p.bounded_tx->async_send(1, asio::use_awaitable);
     }},
    {"oneshot_recv", [](Parking& p) -> asio::awaitable<void> {
       co_await p.oneshot_rx->async_recv(asio::use_awaitable);
     }},
    {"broadcast_recv", [](Parking& p) -> asio::awaitable<void> {
       co_await p.broadcast_rx->async_recv(asio::use_awaitable);
     }},
    {"mutex_lock", [](Parking& p) -> asio::awaitable<void> {
       co_await p.mutex.async_lock(asio::use_awaitable);
     }},
    {"semaphore", [](Parking& p) -> asio::awaitable<void> {
       co_await p.semaphore.async_acquire(1, asio::use_awaitable);
     }},
    {"notify", [](Parking& p) -> asio::awaitable<void> {
       co_await p.notify.async_wait(asio::use_awaitable);
     }},
    {"timer", [](Parking&) -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }},
    {"blocking_job", [](Parking& p) -> asio::awaitable<void> {
       // Named: GCC 12 destroys a capturing lambda temporary twice inside co_await.
       auto job = [g = p.gate] { g.wait(); };
       // Cancellation ends this await but cannot interrupt a worker already inside g.wait(); that
       // worker stays blocked until ~Parking sets the promise.
       co_await p.pool.async_run(std::move(job), asio::use_awaitable);
     }},
};

class RaceParkedTest : public ::testing::TestWithParam<ParkCase> {};

asio::awaitable<void> parked(const ParkCase& c, Parking& p, std::atomic<int>& unwound) {
  Unwound mark{&unwound};
  // Cancellation surfaces here as an exception, which skips the failure below and destroys mark on
  // the way out.
  co_await c.wait(p);
  ADD_FAILURE() << c.name << " was not expected to complete";
}

asio::awaitable<void> ends_soon(std::atomic<int>& unwound) {
  Unwound mark{&unwound};
  co_await sleep_for(3ms);
}

// The first loop to end cancels a loop parked on any runtime wait; the race
// returns only after both have unwound.
TEST_P(RaceParkedTest, ParkedLoopIsCancelledAndUnwound) {
  EventLoop loop;
  Parking parking;
  std::atomic<int> unwound{0};
  auto winner = run(loop, [&]() -> asio::awaitable<std::pair<std::size_t, int>> {
    auto w = co_await race(parked(GetParam(), parking, unwound), parked(GetParam(), parking, unwound),
                           ends_soon(unwound));
    // Read as soon as race returns: two parked frames plus the winner make 3. A lower number would
    // mean race returned before the losers had unwound.
    co_return std::make_pair(w, unwound.load());
  }());
  EXPECT_EQ(winner.first, 2u);
  EXPECT_EQ(winner.second, 3);
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(Waits, RaceParkedTest, ::testing::ValuesIn(kParkCases),
                         [](const auto& info) { return std::string(info.param.name); });

asio::awaitable<int> returns_after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

// The string is taken by value so that the coroutine frame owns it across the sleep.
asio::awaitable<void> throws_after(std::chrono::milliseconds d, std::string what) {
  co_await sleep_for(d);
  throw std::runtime_error(what);
}

TEST(RaceTest, ReturnsTheIndexOfTheFirstToEnd) {
  EventLoop loop;
  auto w = run(loop, race(returns_after(20ms, 0), returns_after(1ms, 1), returns_after(40ms, 2)));
  EXPECT_EQ(w, 1u);
}

TEST(RaceTest, FailureOfTheFirstLoopIsRethrownAfterAllUnwind) {
  EventLoop loop;
  std::atomic<int> unwound{0};
  EXPECT_THROW(
      {
        try {
          // The failure comes at 1 ms, while the other two are still asleep. Only those two carry
          // an Unwound, hence the expected count of 2. The inner catch checks the message and
          // count, then rethrows for EXPECT_THROW.
          run(loop, race(throws_after(1ms, "scheduler connection lost"), ends_soon(unwound),
                         [](std::atomic<int>& u) -> asio::awaitable<void> {
                           Unwound mark{&u};
                           co_await sleep_for(std::chrono::hours(1));
                         }(unwound)));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "scheduler connection lost");
          EXPECT_EQ(unwound.load(), 2);
          throw;
        }
      },
      std::runtime_error);
}

// A loop that fails while being cancelled is not silently lost either.
TEST(RaceTest, FailureWhileUnwindingIsRethrown) {
  EventLoop loop;
  auto unwinds_badly = []() -> asio::awaitable<void> {
    try {
      co_await sleep_for(std::chrono::hours(1));
    } catch (...) {
    }
    // Swallowing the cancellation and then throwing makes this loser fail after returns_after has
    // already won with index 0; the logic_error must replace that successful result.
    throw std::logic_error("broken during shutdown");
  };
  EXPECT_THROW(run(loop, race(returns_after(1ms, 0), unwinds_badly())), std::logic_error);
}

// Cancelling the race itself cancels every loop.
TEST(RaceTest, CancellingTheRaceCancelsEveryLoop) {
  EventLoop loop;
  std::atomic<int> unwound{0};
  // The counter is a parameter rather than a capture, so the reference is stored in the coroutine
  // frame.
  auto forever = [](std::atomic<int>& u) -> asio::awaitable<void> {
    Unwound mark{&u};
    co_await sleep_for(std::chrono::hours(1));
  };
  auto result = run(loop, [&]() -> asio::awaitable<error_code> {
    asio::cancellation_signal cancel;
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    // Spawning the race as its own operation gives it a cancellation slot. The tuple then holds an
    // exception_ptr and the index, so the exception is rethrown below to extract its error code.
    auto [e, w] = co_await asio::co_spawn(co_await asio::this_coro::executor, race(forever(unwound), forever(unwound)),
                                          asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    try {
      if (e) std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      co_return err.code();
    }
    // Reached only if the race ended without an exception; the empty code then fails the
    // comparison with operation_aborted.
    co_return error_code{};
  }());
  EXPECT_EQ(result, asio::error::operation_aborted);
  EXPECT_EQ(unwound.load(), 2);
}

}  // namespace
}  // namespace lorvik::runtime
