#include "scheduler/observability/tasks.h"

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/process/process_sampler.h"
#include "core/tracing/clock.h"
#include "runtime/interval.h"
#include "runtime/log_drain.h"

namespace lorvik::scheduler::observability {

namespace asio = boost::asio;

namespace {

// The update the channel dropped last, kept for the next build to refill. An
// update is a few hundred kilobytes in a few dozen blocks; allocating them
// afresh on the scheduler thread ten times a second made the allocator sweep
// its small free blocks on each large request, and freeing the update the
// channel dropped (64 updates later, inside the send) cost as much again. Any
// thread may hand an update back: the last holder may be a slow session.
class UpdateRecycler : public std::enable_shared_from_this<UpdateRecycler> {
 public:
  std::unique_ptr<DashboardUpdate> take() {
    std::lock_guard lock(mutex_);
    if (spare_) return std::move(spare_);
    return std::make_unique<DashboardUpdate>();
  }

  // Shares `update` with the channel; once its last holder lets go it comes
  // back here.
  SharedUpdate share(std::unique_ptr<DashboardUpdate> update) {
    return SharedUpdate(update.release(), [self = shared_from_this()](const DashboardUpdate* dropped) {
      // Its spans walked for first, if nobody read them: the next update's
      // walk starts where its walk ends.
      settle_spans(*dropped);
      // Created without const by take(): refilling it is sound.
      self->give_back(std::unique_ptr<DashboardUpdate>(const_cast<DashboardUpdate*>(dropped)));
    });
  }

 private:
  void give_back(std::unique_ptr<DashboardUpdate> update) {
    std::lock_guard lock(mutex_);
    // One spare is all the next build needs; any other is freed outside the lock.
    if (!spare_) spare_ = std::move(update);
  }

  std::mutex mutex_;
  std::unique_ptr<DashboardUpdate> spare_;  // guarded by mutex_
};

}  // namespace

asio::awaitable<void> run_dashboard_updates(UpdateSender updates, StateAccess access, PublisherSources sources,
                                            std::chrono::steady_clock::duration period) {
  runtime::Interval ticks(co_await asio::this_coro::executor, period, runtime::MissedTickBehavior::kSkip);
  DashboardUpdateBuilder builder(sources.cloud);
  // The feed that writes an update first walks the span ring for it, on the
  // dashboard thread.
  builder.walk_spans_on_reading();
  // Reading /proc was a quarter of the build's time on the scheduler thread;
  // the dashboard thread, which wakes for each update anyway, reads it
  // between one update and the next. In steady state a reading is younger
  // than one period at the build that uses it.
  const std::shared_ptr<HandedOffProcessSample> process =
      sources.process ? sources.process : std::make_shared<HandedOffProcessSample>();
  const auto max_age_ns =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(2 * period).count());
  auto recycler = std::make_shared<UpdateRecycler>();
  for (;;) {
    auto [ec] = co_await ticks.async_tick(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (updates.receiver_count() == 0) continue;
    std::unique_ptr<DashboardUpdate> update;
    access([&](SchedulerState& st) {
      update = recycler->take();
      const uint64_t now = now_ns();
      ProcessSample sample = process->take(now, max_age_ns);
      sample.timestamp_ns = now;
      builder.build_into(*update, st, sample);
    });
    if (update) updates.send(recycler->share(std::move(update)));
  }
}

namespace {

// One borrow of the state for everything waiting: the queue holds at most
// kLogQueueCapacity entries, each a copy of its texts into the ring.
asio::awaitable<void> push_entries(const StateAccess& access, LogReceiver& logs) {
  access([&](SchedulerState& st) { logs.drain_into(st.log_buffer()); });
  co_return;
}

}  // namespace

asio::awaitable<void> run_scheduler_log_drain(LogReceiver logs, StateAccess access) {
  auto drain = runtime::run_log_drain(std::move(logs), [access = std::move(access)](LogReceiver& rx) {
    return push_entries(access, rx);
  });
  co_await std::move(drain);
}

}  // namespace lorvik::scheduler::observability
