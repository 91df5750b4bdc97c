// The process the SIGTERM tests signal. It runs one or two workers' dump
// loops over small worker states, prints "listening" once every worker has
// subscribed to SIGTERM, and waits to be signalled.
//
//   dump_child free     one worker, state lock free
//   dump_child held     one worker whose state lock another task holds
//   dump_child two      two workers on two threads, one dump each
//   dump_child leave    a bare subscription that sees SIGTERM and leaves
//                       without dumping: the signal must still end it
//   dump_child blocked  SIGTERM blocked, then reraise_sigterm()
//
// The dump directory comes from LORVIK_DEATH_DUMP_DIR. Any other ending
// exits 3.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event_loop.h"
#include "runtime/semaphore.h"
#include "worker/memory/sigterm.h"
#include "worker/memory/sigterm_loop.h"

namespace asio = boost::asio;
using namespace lorvik;
using namespace lorvik::worker;

namespace {

class Value : public DataValueImpl {
 public:
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<Value>(); }
};

asio::awaitable<void> hold_forever(runtime::AsyncMutex& mutex) {
  auto [ec, guard] = co_await mutex.async_lock(asio::as_tuple(asio::use_awaitable));
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

void run_worker(const std::string& address, bool hold_lock, const DumpLocation& where) {
  runtime::EventLoop loop;
  Settings settings;
  settings.address = address;
  WorkerStateData state(settings);
  state.memory_limit = 1'000'000;
  for (int i = 0; i < 30; ++i) {
    const uint64_t size = 1000 + static_cast<uint64_t>(i);
    state.data[Key("x-" + std::to_string(i))] = DataSlot{DataValue(std::make_unique<Value>()), size};
    state.managed_bytes += size;
  }
  runtime::AsyncMutex mutex;
  auto metrics = std::make_shared<WorkerIoMetrics>();
  DumpSources sources{address, metrics, where,
                      [&](const DumpSnapshot& snap, const DumpCounters& counters, uint64_t wait_ns)
                          -> std::optional<Json> {
                        runtime::MutexGuard guard = mutex.try_lock();
                        if (!guard.owns_lock()) return std::nullopt;
                        return build_locked_dump(state, snap, counters, wait_ns);
                      }};
  if (hold_lock) runtime::spawn_detached(loop.executor(), hold_forever(mutex), "hold");
  runtime::spawn_detached(loop.executor(), sigterm_dump_loop(std::move(sources)), "sigterm_dump_loop");
  loop.run();
}

void announce_when_subscribed(int workers) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sigterm_subscribers() < workers) {
    if (std::chrono::steady_clock::now() > deadline) std::exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("listening\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  const std::string mode = argv[1];
  if (mode == "blocked") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    reraise_sigterm();
  }
  if (mode == "leave") {
    {
      Result<SigtermSubscription> sub = SigtermSubscription::subscribe();
      if (!sub.ok()) return 3;
      announce_when_subscribed(1);
      pollfd p{sub->fd(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return 3;
    }
    // The subscription is gone without a dump; the signal was raised again.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 3;
  }
  const DumpLocation where = read_dump_location();
  const int workers = mode == "two" ? 2 : 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back(run_worker, "tcp://127.0.0.1:" + std::to_string(40001 + i), mode == "held", where);
  }
  announce_when_subscribed(workers);
  for (auto& t : threads) t.join();
  return 3;
}
