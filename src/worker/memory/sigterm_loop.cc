#include "worker/memory/sigterm_loop.h"

#include <unistd.h>

#include <chrono>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "runtime/interval.h"
#include "worker/memory/sigterm.h"

namespace lorvik::worker {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kLockTimeoutNs = kDumpLockTimeoutMs * 1'000'000;

uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
}

asio::awaitable<void> wait_until_cancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Json> build_best_effort_dump(const DumpSources& sources, const DumpSnapshot& snapshot,
                                             const DumpCounters& counters) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auto doc = sources.try_locked_dump(snapshot, counters, elapsed_since(start))) co_return std::move(*doc);
    if (elapsed_since(start) >= kLockTimeoutNs) break;
    // Other loops of this worker run meanwhile; the holder may finish.
    co_await runtime::sleep_for(std::chrono::nanoseconds(kDumpLockRetryNs));
  }
  co_return build_minimal_dump(sources.worker, snapshot, counters, elapsed_since(start));
}

asio::awaitable<void> sigterm_dump_loop(DumpSources sources) {
  Result<SigtermSubscription> subscribed = SigtermSubscription::subscribe();
  if (!subscribed.ok()) {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "failed to install SIGTERM death dump handler: ",
               subscribed.error().message);
    co_await wait_until_cancelled();
    co_return;
  }
  SigtermSubscription subscription = std::move(*subscribed);
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, ::dup(subscription.fd()));
  char byte = 0;
  // A read, not a readiness wait: a wake-up written before the wait began
  // is found at once.
  co_await wake.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);

  subscription.begin_dump();
  const DumpSnapshot snapshot = take_dump_snapshot();
  const DumpCounters counters = copy_dump_counters(*sources.metrics);
  Json doc = co_await build_best_effort_dump(sources, snapshot, counters);
  write_dump(std::move(doc), sources.location);
  subscription.end_dump();
  // The other workers of the process write theirs before it ends; they may
  // share this event loop, so the wait sleeps instead of blocking.
  const auto done = std::chrono::steady_clock::now();
  while (subscription.others_dumping() && elapsed_since(done) < kDumpBarrierNs) {
    co_await runtime::sleep_for(std::chrono::nanoseconds(kDumpLockRetryNs));
  }
  reraise_sigterm();
}

}  // namespace lorvik::worker
