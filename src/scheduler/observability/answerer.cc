#include "scheduler/observability/answerer.h"

#include <chrono>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        // send's result is of no interest. A report not built yet has its
        // sender dropped with the request.
        if constexpr (BuiltReport<R>) (void)r.reply.send(R::build(st, r.payload, timestamp_ms));
      },
      request);
}

namespace {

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
  if (!fanout) fanout = unreachable_workers(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, request] = co_await requests.async_recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !request) co_return;
    if (start_gathering(*request, access, fanout)) continue;
    access([&](SchedulerState& st) { answer_request(st, std::move(*request), timestamp_ms_now()); });
  }
}

}  // namespace lorvik::scheduler::observability
