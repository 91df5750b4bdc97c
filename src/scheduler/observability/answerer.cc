#include "scheduler/observability/answerer.h"

#include <chrono>
#include <type_traits>
#include <variant>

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
        using R = typename std::decay_t<decltype(r)>::Report;
        // A requester that went away gets its report built and dropped: the
        // send's result is of no interest. A report not built yet has its
        // sender dropped with the request.
        if constexpr (BuiltReport<R>) (void)r.reply.send(R::build(st, r.payload, timestamp_ms));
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
