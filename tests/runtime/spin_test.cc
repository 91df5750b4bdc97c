#include "runtime/spin.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/event_loop.h"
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

TEST(LoopSpin, ZeroBudgetNeverSpins) {
  RunningLoop loop(SpinPolicy::off());
  Seen a, b;
  loop.post_and_wait(a);
  loop.post_and_wait(b);
  EXPECT_EQ(b.spins, 0u);
}

// The loop of a service: runs until stopped, as it did without spinning.
TEST(LoopSpin, EventLoopRunEndsWhenStoppedOrOutOfWork) {
  EventLoop loop;
  int ran = 0;
  asio::post(loop.executor(), [&] { ++ran; });
  loop.run();  // out of work
  EXPECT_EQ(ran, 1);
  loop.restart();
  auto guard = asio::make_work_guard(loop.context());
  asio::post(loop.executor(), [&] {
    ++ran;
    loop.stop();
  });
  loop.run();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace lorvik::runtime
