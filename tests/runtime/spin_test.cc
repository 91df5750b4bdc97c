#include "runtime/spin.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/event_loop.h"
#include "runtime/mpsc.h"
#include "support/wait.h"

namespace lorvik::runtime {
namespace {

using namespace testing;
using namespace std::chrono_literals;

SpinPolicy policy(std::chrono::nanoseconds budget, std::size_t max_spinners = 8,
                  std::chrono::nanoseconds idle_after = 1ms) {
  SpinPolicy p;
  p.budget = budget;
  p.max_spinners = max_spinners;
  p.idle_after = idle_after;
  // Only the back-off cases test displacement: elsewhere a loaded machine
  // taking the processor from a spin must not change what a case sees.
  p.displaced_after = std::chrono::hours(1);
  return p;
}

struct GateCase {
  const char* name;
  SpinPolicy policy;
  std::optional<std::chrono::nanoseconds> slept;  // reported before the spin
  int ready_on_look;                              // 0: never ready
  bool found;
  bool looked;
};

class SpinGateTable : public ::testing::TestWithParam<GateCase> {};

TEST_P(SpinGateTable, SpinsOnlyWhenAllowedAndStopsAtTheBudgetOrTheWork) {
  const GateCase& c = GetParam();
  SpinGate gate(c.policy);
  if (c.slept) gate.slept(*c.slept);
  int looks = 0;
  const bool found = gate.spin([&] { return ++looks == c.ready_on_look; });
  EXPECT_EQ(found, c.found);
  EXPECT_EQ(looks > 0, c.looked);
  if (c.found) {
    EXPECT_EQ(looks, c.ready_on_look);
  }
  EXPECT_EQ(gate.found(), c.found ? 1u : 0u);
  EXPECT_EQ(gate.spins(), c.looked ? 1u : 0u);
  // Every spin gives its place back.
  EXPECT_EQ(SpinSlot::taken(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinGateTable,
    ::testing::Values(
        GateCase{"FindsWorkOnTheThirdLook", policy(10s), std::nullopt, 3, true, true},
        GateCase{"GivesUpWhenTheBudgetIsSpent", policy(200us), std::nullopt, 0, false, true},
        GateCase{"ZeroBudgetNeverSpins", policy(0ns), std::nullopt, 1, false, false},
        GateCase{"NoPlaceNeverSpins", policy(10s, 0), std::nullopt, 1, false, false},
        GateCase{"ALongSleepMakesTheThreadIdle", policy(10s), 5ms, 1, false, false},
        GateCase{"AShortSleepKeepsItActive", policy(10s), 100us, 1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A clock the displacement cases move by hand.
std::chrono::steady_clock::time_point fake_now{std::chrono::hours(1)};
std::chrono::steady_clock::time_point read_fake_now() { return fake_now; }

// One spin of a back-off scenario: the time that passes before it, and
// whether its first look loses the processor (the clock jumps 5 ms inside
// it) or finds work.
struct SpinStep {
  std::chrono::milliseconds wait_before;
  bool displaced;
  bool looks;  // expected: whether the spin looked at all
};

struct BackoffCase {
  const char* name;
  std::vector<SpinStep> steps;
};

class SpinBackoffTable : public ::testing::TestWithParam<BackoffCase> {};

// Back-offs of 10 ms first, doubling up to 40 ms: a spinner that lost its
// processor waits out the other thread's time slice, so under contention
// the gate sleeps instead, for longer while the contention lasts.
TEST_P(SpinBackoffTable, ADisplacedSpinEndsAndTheGateBacksOff) {
  SpinPolicy p = policy(1s);
  p.displaced_after = 1ms;
  p.backoff_first = 10ms;
  p.backoff_longest = 40ms;
  p.now = &read_fake_now;
  SpinGate gate(p);
  std::size_t displaced = 0;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const SpinStep& step = GetParam().steps[i];
    fake_now += step.wait_before;
    int looks = 0;
    const bool found = gate.spin([&] {
      ++looks;
      if (!step.displaced) return true;
      fake_now += 5ms;
      return false;
    });
    EXPECT_EQ(looks > 0, step.looks) << "step " << i;
    if (step.looks) {
      EXPECT_EQ(looks, 1) << "step " << i << ": a displaced spin ends at its first look";
      EXPECT_EQ(found, !step.displaced) << "step " << i;
      if (step.displaced) ++displaced;
    }
    EXPECT_EQ(gate.displacements(), displaced) << "step " << i;
  }
  EXPECT_EQ(SpinSlot::taken(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinBackoffTable,
    // Each back-off runs from the end of the look that was displaced, 5 ms
    // after the spin began.
    ::testing::Values(
        BackoffCase{"UndisturbedSpinsNeverBackOff", {{0ms, false, true}, {0ms, false, true}, {1ms, false, true}}},
        BackoffCase{"SpinsAgainOnceTheFirstBackoffHasPassed",
                    {{0ms, true, true}, {0ms, false, false}, {9ms, false, false}, {1ms, false, true}}},
        BackoffCase{"DisplacementsThatKeepComingDoubleTheBackoff",
                    // 10 ms, then 20, then 40.
                    {{0ms, true, true},
                     {10ms, true, true},
                     {10ms, false, false},
                     {10ms, true, true},
                     {30ms, false, false},
                     {10ms, false, true}}},
        BackoffCase{"TheBackoffStopsGrowingAtItsLongest",
                    {{0ms, true, true},
                     {10ms, true, true},
                     {20ms, true, true},
                     {40ms, true, true},
                     {35ms, false, false},
                     {5ms, false, true}}},
        BackoffCase{"AQuietStretchStartsTheBackoffOver",
                    // 85 ms after the last back-off (20 ms) ended.
                    {{0ms, true, true}, {10ms, true, true}, {100ms, true, true}, {5ms, false, false},
                     {5ms, false, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One wait of `total` on the fake clock: found by the spin when it comes
// within the spin's budget, else after the sleep that follows the spin.
void wait_once(SpinGate& gate, std::chrono::nanoseconds total) {
  const auto start = fake_now;
  const bool found = gate.spin([&] {
    const auto elapsed = fake_now - start;
    if (elapsed >= total) return true;
    fake_now += std::min<std::chrono::nanoseconds>(10us, total - elapsed);
    return false;
  });
  if (found) return;
  const auto spun = fake_now - start;
  fake_now = start + total;
  gate.slept(total - spun);
}

struct StretchCase {
  const char* name;
  std::chrono::nanoseconds stretch;
  std::vector<std::pair<int, std::chrono::nanoseconds>> waits;  // (how many, each)
  std::chrono::nanoseconds lowest;                              // the budget after them
  std::chrono::nanoseconds highest;
};

class SpinStretchTable : public ::testing::TestWithParam<StretchCase> {};

// A 100 us budget, stretched to twice the moving average of the recent waits
// (weight 1/4) while that average is within the stretch.
TEST_P(SpinStretchTable, TheBudgetFollowsTheRecentWaits) {
  const StretchCase& c = GetParam();
  SpinPolicy p = policy(100us);
  p.stretch = c.stretch;
  p.now = &read_fake_now;
  SpinGate gate(p);
  EXPECT_EQ(gate.budget(), 100us) << "nothing learned yet";
  for (const auto& [count, each] : c.waits) {
    for (int i = 0; i < count; ++i) wait_once(gate, each);
  }
  EXPECT_GE(gate.budget(), c.lowest);
  EXPECT_LE(gate.budget(), c.highest);
  EXPECT_EQ(SpinSlot::taken(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinStretchTable,
    ::testing::Values(
        StretchCase{"NoStretchKeepsTheBudget", 0ns, {{16, 300us}}, 100us, 100us},
        StretchCase{"AStretchNotAboveTheBudgetKeepsIt", 100us, {{16, 300us}}, 100us, 100us},
        // Average 300 us x (1 - 0.75^16) = 296 us.
        StretchCase{"SteadyRepliesStretchTheSpinToTwiceTheirWait", 1ms, {{16, 300us}}, 585us, 595us},
        StretchCase{"TheStretchIsTheLongestSpin", 1ms, {{16, 800us}}, 1ms, 1ms},
        StretchCase{"ShortWaitsNeverSpinLessThanTheBudget", 1ms, {{16, 20us}}, 100us, 100us},
        StretchCase{"WaitsPastTheStretchSpinThePlainBudget", 1ms, {{16, 3ms}}, 100us, 100us},
        // The 50 ms sleep counts as 2 ms (average 500 us) and leaves the
        // thread idle for one wait; six of 300 us: 300 + 200 x 0.75^6 = 336 us.
        StretchCase{"AFewShortWaitsAfterALongSleepStretchAgain", 1ms, {{1, 50ms}, {6, 300us}}, 665us, 680us}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpinSlot, TheCapCountsPlacesHeldAcrossThreads) {
  auto first = SpinSlot::take(2);
  ASSERT_TRUE(first);
  std::optional<SpinSlot> second;
  std::thread([&] {
    if (auto slot = SpinSlot::take(2)) second.emplace(std::move(*slot));
  }).join();
  ASSERT_TRUE(second);
  EXPECT_FALSE(SpinSlot::take(2));
  second.reset();
  EXPECT_EQ(SpinSlot::taken(), 1u);
  EXPECT_TRUE(SpinSlot::take(2));
}

// What the loop's gate said when a handler ran, read on the loop's thread.
struct Seen {
  std::size_t spins = 0;
  std::size_t found = 0;
  std::atomic<bool> ran{false};
};

// A loop run with its own gate on a thread of its own, work kept, stopped
// and joined however the test ends.
class RunningLoop {
 public:
  explicit RunningLoop(const SpinPolicy& spin) : gate(spin), guard_(asio::make_work_guard(context)) {
    thread_ = std::thread([this] { run_spinning(context, gate); });
  }
  ~RunningLoop() { stop(); }
  void stop() {
    context.stop();
    if (thread_.joinable()) thread_.join();
  }

  void post_and_wait(Seen& seen) {
    asio::post(context, [&] {
      seen.spins = gate.spins();
      seen.found = gate.found();
      seen.ran = true;
    });
    ASSERT_TRUE(wait_until([&] { return seen.ran.load(); }));
  }

  asio::io_context context{1};
  SpinGate gate;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A loop whose spin ran out sleeps, and after a long sleep it does not spin
// again until it is busy. (A handler found by a spin runs inside that spin:
// the count it adds shows in the next handler.)
TEST(LoopSpin, SpinsAfterWorkThenSleepsAndStaysAsleepWhenIdle) {
  RunningLoop loop(policy(1ms, 8, 50ms));
  Seen a, b, c;
  loop.post_and_wait(a);
  // Far past the budget: the spin after `a` has ended and the loop sleeps.
  std::this_thread::sleep_for(200ms);
  loop.post_and_wait(b);
  EXPECT_EQ(b.spins, a.spins + 1) << "one spin after the work";
  std::this_thread::sleep_for(200ms);
  loop.post_and_wait(c);
  EXPECT_EQ(c.found, b.found) << "b woke a sleeping loop, not a spinning one";
  EXPECT_EQ(c.spins, b.spins) << "a sleep past idle_after leaves the loop idle: no spin";
}

TEST(LoopSpin, AnActiveLoopTakesAHandOffWhileSpinning) {
  RunningLoop loop(policy(10s));
  Seen a, b, c;
  loop.post_and_wait(a);
  loop.post_and_wait(b);
  loop.post_and_wait(c);
  EXPECT_EQ(c.found, b.found + 1) << "b was taken by the spin after a";
  // A stop ends a spin at once, budget or not (else the join takes 10 s).
  loop.stop();
  EXPECT_EQ(SpinSlot::taken(), 0u);
}

// Every kind of work must be found within the spin, not only after it (a
// spin that missed it runs out its budget and the loop takes the work from
// its sleep): a look that skipped the sockets or the timers, or found only
// some posts, would show here.
struct HandOffCase {
  const char* name;
  // Delivers work to `loop` from the test's thread; the work calls `done`.
  void (*deliver)(RunningLoop& loop, std::function<void()> done);
};

class LoopSpinHandOffs : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(LoopSpinHandOffs, WorkOfEveryKindIsFoundWhileTheLoopSpins) {
  // Shorter than the test's wait: a spin that never finds the work ends,
  // and the sleep that follows still runs it, too late to count as found.
  RunningLoop loop(policy(5s));
  Seen warm;
  loop.post_and_wait(warm);
  std::atomic<bool> done{false};
  GetParam().deliver(loop, [&] { done = true; });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  loop.stop();
  // Joined: the gate is the test's to read. Every spin found its work (the
  // last one the stop), none ran out, so the loop never slept.
  EXPECT_GE(loop.gate.spins(), 1u);
  EXPECT_EQ(loop.gate.found(), loop.gate.spins());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopSpinHandOffs,
    ::testing::Values(
        // The context's queue.
        HandOffCase{"APlainPostFromAnotherThread",
                    [](RunningLoop& loop, std::function<void()> done) { asio::post(loop.context, std::move(done)); }},
        // A runtime waiter's completion, posted by another thread.
        HandOffCase{"AChannelSendToAParkedReceive",
                    [](RunningLoop& loop, std::function<void()> done) {
                      auto [tx, rx] = unbounded_channel<int>();
                      std::atomic<bool> parked{false};
                      asio::co_spawn(
                          loop.context,
                          [](Receiver<int> rx, std::atomic<bool>& parked, std::function<void()> done)
                              -> asio::awaitable<void> {
                            parked = true;
                            co_await rx.async_recv(asio::use_awaitable);
                            done();
                          }(std::move(rx), parked, std::move(done)),
                          asio::detached);
                      ASSERT_TRUE(wait_until([&] { return parked.load(); }));
                      (void)tx.send(1);
                    }},
        // The reactor's: found once the timer has expired.
        HandOffCase{"ATimerExpiring",
                    [](RunningLoop& loop, std::function<void()> done) {
                      asio::post(loop.context, [&loop, done = std::move(done)] {
                        auto timer = std::make_shared<asio::steady_timer>(loop.context, 2ms);
                        timer->async_wait([timer, done](error_code) { done(); });
                      });
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopSpin, ZeroBudgetNeverSpins) {
  RunningLoop loop(SpinPolicy::off());
  Seen a, b;
  loop.post_and_wait(a);
  loop.post_and_wait(b);
  EXPECT_EQ(b.spins, 0u);
}

// The loop of a service, with the process's policy or its own: runs until
// stopped, as it did without spinning.
TEST(LoopSpin, EventLoopRunEndsWhenStoppedOrOutOfWork) {
  const std::vector<std::pair<const char*, std::function<void(EventLoop&)>>> runs{
      {"process policy", [](EventLoop& loop) { loop.run(); }},
      {"replies policy", [](EventLoop& loop) { loop.run(SpinPolicy::replies()); }},
  };
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    EventLoop loop;
    int ran = 0;
    asio::post(loop.executor(), [&] { ++ran; });
    run(loop);  // out of work
    EXPECT_EQ(ran, 1);
    loop.restart();
    auto guard = asio::make_work_guard(loop.context());
    asio::post(loop.executor(), [&] {
      ++ran;
      loop.stop();
    });
    run(loop);
    EXPECT_EQ(ran, 2);
  }
}

}  // namespace
}  // namespace lorvik::runtime
