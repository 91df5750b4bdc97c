// Completions that other threads hand straight to an awake loop: none lost
// or run twice whether the loop spins, sleeps or flips between the two
// while senders race it, each sender's in its order, and those a dying loop
// never ran are destroyed unrun.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/detail/wait.h"
#include "runtime/event_loop.h"
#include "runtime/mpsc.h"
#include "runtime/spin.h"
#include "support/loop.h"
#include "support/wait.h"

namespace lorvik::runtime {
namespace {

using namespace testing;
using namespace std::chrono_literals;

SpinPolicy spinning(std::chrono::nanoseconds budget) {
  SpinPolicy p;
  p.budget = budget;
  p.max_spinners = 64;
  // The test's threads take processors from one another all the time; a
  // back-off would only make the loop sleep more, which another case covers.
  p.displaced_after = std::chrono::hours(1);
  return p;
}

struct RaceCase {
  const char* name;
  SpinPolicy policy;
  // A sender pauses this long every `pause_every` values, so that the loop
  // runs out of work, spins, and sleeps between bursts.
  int pause_every;
  std::chrono::microseconds pause;
};

class HandoffRace : public ::testing::TestWithParam<RaceCase> {};

// Several receivers, each parked on its own channel most of the time, fed
// by senders on other threads; a receiver checks each sender's values come
// in order and counts them.
TEST_P(HandoffRace, EveryValueArrivesOnceInEachSendersOrder) {
  constexpr int kChannels = 3;
  constexpr int kSenders = 3;  // per channel
  constexpr int kPerSender = 3000;
  const auto& c = GetParam();
  EventLoop loop;
  std::vector<std::optional<UnboundedSender<std::pair<int, int>>>> senders;
  std::atomic<int> receivers_done{0};
  std::atomic<int> faults{0};
  for (int ch = 0; ch < kChannels; ++ch) {
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    senders.emplace_back(std::move(tx));
    asio::co_spawn(
        loop.context(),
        [](Receiver<std::pair<int, int>> rx, std::atomic<int>& done, std::atomic<int>& faults) -> asio::awaitable<void> {
          std::vector<int> next(kSenders, 0);
          while (auto v = co_await rx.async_recv(asio::use_awaitable)) {
            if (v->second != next[static_cast<std::size_t>(v->first)]++) ++faults;
          }
          for (int n : next) {
            if (n != kPerSender) ++faults;
          }
          ++done;
        }(std::move(rx), receivers_done, faults),
        asio::detached);
  }
  JoinedThread runner([&] { loop.run(c.policy); });
  {
    std::vector<std::unique_ptr<JoinedThread>> threads;
    for (int ch = 0; ch < kChannels; ++ch) {
      for (int s = 0; s < kSenders; ++s) {
        threads.push_back(std::make_unique<JoinedThread>([&c, s, tx = *senders[static_cast<std::size_t>(ch)]]() mutable {
          for (int i = 0; i < kPerSender; ++i) {
            if (!tx.send({s, i})) return;
            if (c.pause_every > 0 && i % c.pause_every == 0) std::this_thread::sleep_for(c.pause);
          }
        }));
      }
    }
  }
  senders.clear();  // every channel closes: its receiver ends
  const bool finished = wait_until([&] { return receivers_done.load() == kChannels; });
  loop.stop();
  runner.join();
  ASSERT_TRUE(finished) << "a value was lost, or its receiver never woke";
  EXPECT_EQ(faults.load(), 0) << "a value came out of order, twice, or not at all";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandoffRace,
    ::testing::Values(
        // Senders usually find the loop busy or spinning.
        RaceCase{"ALoopThatSpinsLong", spinning(10ms), 0, 0us},
        // Spins end often: senders race the loop going to sleep.
        RaceCase{"ALoopThatSpinsBriefly", spinning(5us), 16, 20us},
        RaceCase{"ALoopThatSleepsBetweenBursts", spinning(20us), 64, 200us},
        // No spin: every completion is posted.
        RaceCase{"ALoopThatNeverSpins", SpinPolicy::off(), 16, 20us}),
    [](const auto& info) { return std::string(info.param.name); });

// A loop stopped while it still held completions handed to it runs them
// after a restart; one destroyed with them destroys their tasks unrun.
TEST(Handoff, CompletionsLeftAtAStopWaitForTheRestartOrGoWithTheLoop) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "restarted" : "destroyed");
    std::atomic<bool> resumed{false};
    std::atomic<bool> unwound{false};
    auto [tx, rx] = unbounded_channel<int>();
    {
      EventLoop loop;
      asio::co_spawn(
          loop.context(),
          [](Receiver<int> rx, std::atomic<bool>& resumed, std::atomic<bool>& unwound) -> asio::awaitable<void> {
            struct Mark {
              std::atomic<bool>* f;
              ~Mark() { *f = true; }
            } mark{&unwound};
            co_await rx.async_recv(asio::use_awaitable);
            resumed = true;
          }(std::move(rx), resumed, unwound),
          asio::detached);
      run_until(loop, [&] { return loop.pending_waits() == 1; });
      auto& handoff = asio::use_service<detail::WaitRegistry>(loop.context()).core()->handoff;
      {
        // This thread stands in for the loop's, awake, as another thread
        // completes the wait: the completion is handed over, not posted.
        detail::Handoff::Scope awake(handoff);
        JoinedThread([&tx] { ASSERT_TRUE(tx.send(1)); }).join();
        ASSERT_FALSE(handoff.empty());
        loop.stop();
        awake.leave();
        // What a loop does as it stops with completions left over.
        SpinGate gate(spinning(1ms));
        EXPECT_EQ(run_one_spinning(loop.context(), gate), 0u);
      }
      EXPECT_FALSE(resumed);
      if (restart) {
        run_until(loop, [&] { return resumed.load(); });
        EXPECT_TRUE(handoff.empty());
      }
    }
    EXPECT_EQ(resumed.load(), restart);
    EXPECT_TRUE(unwound);
  }
}

}  // namespace
}  // namespace lorvik::runtime
