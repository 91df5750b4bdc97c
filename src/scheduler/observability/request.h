// The report requests the dashboard's handlers send to the observability
// answerer on the scheduler thread, and the bounded queue that carries them.
//
// Each request carries its payload and the sending end of a one-shot reply
// channel. The answerer sends exactly one reply for every report it builds;
// for a report this build does not make yet it drops the sender, which the
// handler answers with 503 like any reply that never comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "scheduler/observability/progress.h"
#include "scheduler/observability/queries.h"
#include "scheduler/observability/workers.h"

namespace lorvik::scheduler::observability {

// The reply type of a report that is not built yet: never sent.
struct ReportNotBuilt {};

template <class T>
using Reply = runtime::OneshotSender<T>;

// The variants, in route order; the index of each in ObservabilityRequest is
// its number.
namespace request {
struct Progress {
  Reply<ProgressReport> reply;
};
struct Groups {
  Reply<ReportNotBuilt> reply;
};
struct GroupGraph {
  Reply<ReportNotBuilt> reply;
};
struct AdaptiveTarget {
  Reply<ReportNotBuilt> reply;
};
struct Tasks {
  TasksQuery query;
  Reply<ReportNotBuilt> reply;
};
struct TaskDetail {
  std::string key;
  Reply<ReportNotBuilt> reply;
};
struct Story {
  std::string key;
  Reply<ReportNotBuilt> reply;
};
struct Logs {
  LogsQuery query;
  Reply<ReportNotBuilt> reply;
};
struct Spans {
  SpansQuery query;
  Reply<ReportNotBuilt> reply;
};
struct Cluster {
  Reply<ReportNotBuilt> reply;
};
struct Workers {
  Reply<WorkerListReport> reply;
};
struct WorkerDetail {
  std::string address;
  uint64_t limit = LimitQuery::kDefault;
  Reply<std::optional<WorkerDetailReport>> reply;
};
struct TaskDependencies {
  std::string key;
  uint64_t limit = LimitQuery::kDefault;
  Reply<ReportNotBuilt> reply;
};
struct TaskDependents {
  std::string key;
  uint64_t limit = LimitQuery::kDefault;
  Reply<ReportNotBuilt> reply;
};
struct Events {
  EventsQuery query;
  Reply<ReportNotBuilt> reply;
};
struct Graph {
  Reply<ReportNotBuilt> reply;
};
struct GraphTransitions {
  GraphTransitionsQuery query;
  Reply<ReportNotBuilt> reply;
};
struct Queued {
  uint64_t limit = LimitQuery::kDefault;
  Reply<ReportNotBuilt> reply;
};
struct Transfers {
  uint64_t limit = LimitQuery::kDefault;
  Reply<ReportNotBuilt> reply;
};
struct TransferPrefixes {
  Reply<ReportNotBuilt> reply;
};
struct CompressionPrefixes {
  Reply<ReportNotBuilt> reply;
};
struct Erred {
  uint64_t limit = LimitQuery::kDefault;
  Reply<ReportNotBuilt> reply;
};
struct Blocked {
  uint64_t limit = LimitQuery::kDefault;
  Reply<ReportNotBuilt> reply;
};
struct Metrics {
  Reply<ReportNotBuilt> reply;
};
}  // namespace request

using ObservabilityRequest =
    std::variant<request::Progress, request::Groups, request::GroupGraph, request::AdaptiveTarget, request::Tasks,
                 request::TaskDetail, request::Story, request::Logs, request::Spans, request::Cluster,
                 request::Workers, request::WorkerDetail, request::TaskDependencies, request::TaskDependents,
                 request::Events, request::Graph, request::GraphTransitions, request::Queued, request::Transfers,
                 request::TransferPrefixes, request::CompressionPrefixes, request::Erred, request::Blocked,
                 request::Metrics>;
static_assert(std::variant_size_v<ObservabilityRequest> == 24);

// Requests that may wait in the queue; one more is refused at once.
inline constexpr size_t kRequestQueueCapacity = 16;

using RequestSender = runtime::Sender<ObservabilityRequest>;
using RequestReceiver = runtime::Receiver<ObservabilityRequest>;

// The queue between the dashboard's handlers and the answerer.
inline std::pair<RequestSender, RequestReceiver> request_queue() {
  return runtime::channel<ObservabilityRequest>(kRequestQueueCapacity);
}

}  // namespace lorvik::scheduler::observability
