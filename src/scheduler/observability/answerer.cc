#include "scheduler/observability/answerer.h"

#include <chrono>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        using R = std::decay_t<decltype(r)>;
        // A requester that went away gets its report built and dropped: the
        // send's result is of no interest.
        if constexpr (std::is_same_v<R, request::Progress>) {
          (void)r.reply.send(compute_progress(st, timestamp_ms));
        } else if constexpr (std::is_same_v<R, request::Workers>) {
          (void)r.reply.send(compute_worker_list(st, timestamp_ms));
        } else if constexpr (std::is_same_v<R, request::WorkerDetail>) {
          (void)r.reply.send(compute_worker_detail(st, r.address, r.limit, timestamp_ms));
        } else {
          // Not built yet: the sender is dropped with the request.
        }
      },
      request);
}

asio::awaitable<void> run_answerer(RequestReceiver requests, StateAccess access) {
  for (;;) {
    auto [ec, request] = co_await requests.async_recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !request) co_return;
    access([&](SchedulerState& st) { answer_request(st, std::move(*request), timestamp_ms_now()); });
  }
}

}  // namespace lorvik::scheduler::observability
