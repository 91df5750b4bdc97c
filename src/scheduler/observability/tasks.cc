#include "scheduler/observability/tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/process/process_sampler.h"
#include "runtime/interval.h"
#include "runtime/log_drain.h"

namespace lorvik::scheduler::observability {

namespace asio = boost::asio;

asio::awaitable<void> run_dashboard_updates(UpdateSender updates, StateAccess access, PublisherSources sources,
                                            std::chrono::steady_clock::duration period) {
  runtime::Interval ticks(co_await asio::this_coro::executor, period, runtime::MissedTickBehavior::kSkip);
  DashboardUpdateBuilder builder(sources.cloud);
  ProcessSampler sampler;
  for (;;) {
    auto [ec] = co_await ticks.async_tick(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (updates.receiver_count() == 0) continue;
    std::shared_ptr<DashboardUpdate> update;
    access([&](SchedulerState& st) {
      const LoopTimerTotals totals = sources.timers ? sources.timers() : state_loop_timer_totals(*st.tables().cells.counters);
      update = std::make_shared<DashboardUpdate>(builder.build(st, sampler.sample(), totals));
    });
    if (update) updates.send(std::move(update));
  }
}

namespace {

asio::awaitable<void> push_entries(const StateAccess& access, LogReceiver& logs) {
  while (auto entry = logs.try_recv()) {
    access([&](SchedulerState& st) { st.log_buffer().push(std::move(*entry)); });
  }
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
