// The report requests the dashboard's handlers send to the observability
// answerer on the scheduler thread, and the bounded queue that carries them.
//
// One request type per report of the list (reports.h), in its order: the
// report's payload and the sending end of a one-shot reply channel. The
// answerer sends exactly one reply for every report it builds; a reply that
// never comes (a build that failed, a state already gone) is answered 503 by
// the handler.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "scheduler/observability/reports.h"

namespace lorvik::scheduler::observability {

template <class T>
using Reply = runtime::OneshotSender<T>;

// The request of report R.
template <class R>
struct Request {
  using Report = R;
  typename R::Payload payload;
  Reply<typename R::Reply> reply;
};

template <class... R>
using RequestVariant = std::variant<Request<R>...>;

// Every request; the index of each is its report's number.
using ObservabilityRequest = Reports::apply<RequestVariant>;

// Requests that may wait in the queue; one more is refused at once.
inline constexpr size_t kRequestQueueCapacity = 16;

using RequestSender = runtime::Sender<ObservabilityRequest>;
using RequestReceiver = runtime::Receiver<ObservabilityRequest>;

// The queue between the dashboard's handlers and the answerer.
inline std::pair<RequestSender, RequestReceiver> request_queue() {
  return runtime::channel<ObservabilityRequest>(kRequestQueueCapacity);
}

}  // namespace lorvik::scheduler::observability
