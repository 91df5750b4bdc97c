#include "scheduler/observability/answerer.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.h"
#include "core/util/text.h"

namespace lorvik::scheduler::observability {

namespace asio = boost::asio;

uint64_t timestamp_ms_of(int64_t wall_ns_since_epoch) {
  return wall_ns_since_epoch > 0 ? static_cast<uint64_t>(wall_ns_since_epoch) / 1'000'000 : 0;
}

uint64_t timestamp_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return timestamp_ms_of(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void answer_request(const SchedulerState& st, ObservabilityRequest request, uint64_t timestamp_ms) {
  std::visit(
      [&](auto& r) {
        using R = typename std::decay_t<decltype(r)>::Report;
        // A requester that went away gets its report built and dropped: the
        // send's result is of no interest. Reports that ask the workers never
        // come here (run_answerer starts their tasks).
        if constexpr (BuiltReport<R>) (void)r.reply.send(R::build(st, r.payload, timestamp_ms));
      },
      request);
}

runtime::BlockingPool& report_pool() {
  // Never destroyed: a build still running at exit holds only its own
  // columns and reply senders.
  static runtime::BlockingPool* pool = new runtime::BlockingPool(2);
  return *pool;
}

namespace {

// The build of an off-thread report in flight: the replies it owes. Those
// who ask while it runs join it; once it is done, the next ask starts anew.
template <class R>
struct InFlight {
  std::mutex mutex;
  std::vector<Reply<typename R::Reply>> waiting;  // guarded by mutex
  bool done = false;                              // guarded by mutex

  // Takes `reply` into the build unless it is done.
  bool join(Reply<typename R::Reply>& reply) {
    std::lock_guard lock(mutex);
    if (done) return false;
    waiting.push_back(std::move(reply));
    return true;
  }
  // Ends the build; what it owes is answered by the caller (or dropped: 503).
  std::vector<Reply<typename R::Reply>> settle() {
    std::lock_guard lock(mutex);
    done = true;
    return std::move(waiting);
  }
};

// One slot per report of the list; only off-thread reports use theirs.
using InFlightBuilds = std::array<std::shared_ptr<void>, Reports::size>;

template <class R>
void start_or_join(Request<R>& r, size_t index, InFlightBuilds& builds, const StateAccess& access,
                   const asio::any_io_executor& executor) {
  auto* current = static_cast<InFlight<R>*>(builds[index].get());
  // A requester already gone costs nothing: no build is started or joined for it.
  if (r.reply.is_closed()) return;
  if (current && current->join(r.reply)) return;
  std::optional<typename R::Collected> collected;
  access([&](SchedulerState& st) { collected.emplace(R::collect(st, r.payload, timestamp_ms_now())); });
  if (!collected) return;  // the state is gone
  auto build = std::make_shared<InFlight<R>>();
  build->waiting.push_back(std::move(r.reply));
  builds[index] = build;
  report_pool().async_run(
      [build, collected = std::move(*collected)]() mutable {
        typename R::Reply reply = R::finish(std::move(collected));
        for (auto& waiting : build->settle()) {
          if (!waiting.is_closed()) (void)waiting.send(reply);
        }
      },
      // A build that failed or never ran leaves its requests unanswered (503).
      asio::bind_executor(executor, [build](auto, auto) { (void)build->settle(); }));
}

// Starts or joins the build of an off-thread report; false for any other.
bool start_off_thread(ObservabilityRequest& request, InFlightBuilds& builds, const StateAccess& access,
                      const asio::any_io_executor& executor) {
  const size_t index = request.index();
  return std::visit(
      [&](auto& r) {
        using R = typename std::decay_t<decltype(r)>::Report;
        if constexpr (OffThreadReport<R>) {
          start_or_join(r, index, builds, access, executor);
          return true;
        } else {
          return false;
        }
      },
      request);
}

template <class R>
asio::awaitable<void> reply_when_gathered(Request<R> request, StateAccess access,
                                          std::shared_ptr<WorkerFanout> fanout) {
  auto report = co_await R::gather(std::move(request.payload), std::move(access), std::move(fanout));
  // A requester that went away: the report is dropped.
  const bool delivered = request.reply.send(std::move(report));
  (void)delivered;
}

// Starts the task of a report that asks the workers; false for any other.
bool start_gathering(ObservabilityRequest& request, const StateAccess& access,
                     const std::shared_ptr<WorkerFanout>& fanout) {
  return std::visit(
      [&](auto& r) {
        using R = typename std::decay_t<decltype(r)>::Report;
        if constexpr (AsksWorkers<R>) {
          fanout->spawn(str_cat("report ", R::path), reply_when_gathered<R>(std::move(r), access, fanout));
          return true;
        } else {
          return false;
        }
      },
      request);
}

}  // namespace

asio::awaitable<void> run_answerer(RequestReceiver requests, StateAccess access,
                                   std::shared_ptr<WorkerFanout> fanout) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!fanout) fanout = unreachable_workers(executor);
  InFlightBuilds builds;
  for (;;) {
    auto [ec, request] = co_await requests.async_recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !request) co_return;
    if (start_off_thread(*request, builds, access, executor)) continue;
    if (start_gathering(*request, access, fanout)) continue;
    access([&](SchedulerState& st) { answer_request(st, std::move(*request), timestamp_ms_now()); });
  }
}

}  // namespace lorvik::scheduler::observability
