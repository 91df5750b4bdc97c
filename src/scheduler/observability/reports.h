// The reports of the dashboard: one descriptor each, in route order. This
// list is the only place a report is named: the request variant
// (request.h), the answerer's dispatch (answerer.cc) and the dashboard's
// route table (dashboard/api.cc) are derived from it, and a report's number
// is its place here. Adding a report is its descriptor here and its record
// and build in a file of its own.
//
// A descriptor holds:
//   path     its route: "/api/..." (served under /api) or at the root; a
//            "{name}" segment is one path parameter;
//   Payload  what the handler reads from the path and the query string: a
//            query record (anything with `parse(query)`) or one of the
//            payloads below;
//   Reply    what the answerer sends back; an absent std::optional is 404;
//   build    the reply, from the state borrowed read-only on the scheduler
//            thread and the report's `timestamp_ms`; or
//   gather   for a report that asks the workers, the task that builds the
//            reply (fanout.h). Every descriptor has one of the two;
//   answer   optionally, how the handler turns the reply into its answer
//            (JSON with status 200, or 404 for an absent reply, otherwise).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/util/result.h"
#include "scheduler/observability/cluster.h"
#include "scheduler/observability/compression.h"
#include "scheduler/observability/erred.h"
#include "scheduler/observability/events.h"
#include "scheduler/observability/graph.h"
#include "scheduler/observability/fanout.h"
#include "scheduler/observability/groups.h"
#include "scheduler/observability/logs.h"
#include "scheduler/observability/progress.h"
#include "scheduler/observability/prometheus.h"
#include "scheduler/observability/queries.h"
#include "scheduler/observability/queued.h"
#include "scheduler/observability/task_detail.h"
#include "scheduler/observability/spans.h"
#include "scheduler/observability/state_access.h"
#include "scheduler/observability/task_list.h"
#include "scheduler/observability/transfers.h"
#include "scheduler/observability/workers.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

// ---- Payloads ------------------------------------------------------------------

// The decoded path parameters of a route, in pattern order.
using PathParams = std::span<const std::string>;

// Nothing beyond the reply channel.
struct NoPayload {
  static constexpr size_t kPathParams = 0;
  static Result<NoPayload> read(PathParams, std::string_view) { return NoPayload{}; }
};

// The route's path parameter (a task key, a worker address).
struct KeyPayload {
  static constexpr size_t kPathParams = 1;
  std::string key;
  static Result<KeyPayload> read(PathParams params, std::string_view) { return KeyPayload{params[0]}; }
};

// The resolved `limit` of the query string (LimitQuery).
struct LimitPayload {
  static constexpr size_t kPathParams = 0;
  uint64_t limit = LimitQuery::kDefault;
  static Result<LimitPayload> read(PathParams, std::string_view query);
};

// The path parameter and the resolved `limit`.
struct KeyLimitPayload {
  static constexpr size_t kPathParams = 1;
  std::string key;
  uint64_t limit = LimitQuery::kDefault;
  static Result<KeyLimitPayload> read(PathParams params, std::string_view query);
};

template <class P>
concept QueryRecord = requires(std::string_view q) {
  { P::parse(q) } -> std::same_as<Result<P>>;
};

template <class P>
constexpr size_t path_params_of() {
  if constexpr (QueryRecord<P>) {
    return 0;
  } else {
    return P::kPathParams;
  }
}

// A payload from the request's path parameters and query string; the error
// is the reason a 400 answer gives.
template <class P>
Result<P> read_payload(PathParams params, std::string_view query) {
  if constexpr (QueryRecord<P>) {
    return P::parse(query);
  } else {
    return P::read(params, query);
  }
}

inline Result<LimitPayload> LimitPayload::read(PathParams, std::string_view query) {
  auto q = LimitQuery::parse(query);
  if (!q.ok()) return std::move(q).error();
  return LimitPayload{q->resolved()};
}

inline Result<KeyLimitPayload> KeyLimitPayload::read(PathParams params, std::string_view query) {
  auto q = LimitQuery::parse(query);
  if (!q.ok()) return std::move(q).error();
  return KeyLimitPayload{params[0], q->resolved()};
}

// ---- Replies and answers ---------------------------------------------------------

// Package name -> version, as the handlers hold it.
using VersionMap = std::map<std::string, std::string>;

inline constexpr std::string_view kJsonContentType = "application/json";

// How a handler answers a reply, when its descriptor says so itself.
struct ReportAnswer {
  bool found = true;              // false: 404 with an empty body
  std::string_view content_type;  // of the body
  std::string body;
};

template <class R>
concept BuiltReport = requires(const SchedulerState& st, const typename R::Payload& p) {
  { R::build(st, p, uint64_t{0}) } -> std::same_as<typename R::Reply>;
};

// A report whose build mostly runs off the scheduler thread: `collect`
// under the borrow, `finish` on the blocking pool. Its payload is none, so
// every request that arrives while one build runs is served by that build.
template <class R>
concept OffThreadReport =
    std::is_same_v<typename R::Payload, NoPayload> && std::is_copy_constructible_v<typename R::Reply> &&
    requires(const SchedulerState& st, const typename R::Payload& p, typename R::Collected c) {
      { R::collect(st, p, uint64_t{0}) } -> std::same_as<typename R::Collected>;
      { R::finish(std::move(c)) } -> std::same_as<typename R::Reply>;
    };
// A report that asks the workers: built by a task of its own, which replies
// when the answers are in, while the answerer goes on.
template <class R>
concept AsksWorkers = requires(typename R::Payload p, StateAccess a, std::shared_ptr<WorkerFanout> f) {
  { R::gather(std::move(p), std::move(a), std::move(f)) } -> std::same_as<boost::asio::awaitable<typename R::Reply>>;
};

template <class R>
concept AnswersItself = requires(typename R::Reply reply, const VersionMap& versions) {
  { R::answer(std::move(reply), versions) } -> std::same_as<ReportAnswer>;
};

// ---- The reports ------------------------------------------------------------------

namespace report {

struct Progress {
  static constexpr std::string_view path = "/api/progress";
  using Payload = NoPayload;
  using Reply = ProgressReport;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t timestamp_ms) {
    return compute_progress(st, timestamp_ms);
  }
};

struct Groups {
  static constexpr std::string_view path = "/api/groups";
  using Payload = NoPayload;
  using Reply = GroupsReport;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t timestamp_ms) {
    return compute_groups(st, timestamp_ms);
  }
};

struct GroupGraph {
  static constexpr std::string_view path = "/api/groups/graph";
  using Payload = NoPayload;
  using Reply = GroupGraphReport;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t timestamp_ms) {
    return compute_group_graph(st, timestamp_ms);
  }
};

struct AdaptiveTarget {
  static constexpr std::string_view path = "/api/v1/adaptive_target";
  using Payload = NoPayload;
  using Reply = AdaptiveTargetReport;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t) { return {st.adaptive_target()}; }
};

struct Tasks {
  static constexpr std::string_view path = "/api/tasks";
  using Payload = TasksQuery;
  using Reply = TasksReport;
  static Reply build(const SchedulerState& st, const Payload& q, uint64_t timestamp_ms) {
    return compute_tasks(st, q, timestamp_ms);
  }
};

struct TaskDetail {
  static constexpr std::string_view path = "/api/task/{key}";
  using Payload = KeyPayload;
  using Reply = std::optional<TaskDetailReport>;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_task_detail(st, p.key, timestamp_ms);
  }
};

struct Story {
  static constexpr std::string_view path = "/api/story/{key}";
  using Payload = KeyPayload;
  using Reply = StoryReport;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_story(st, p.key, timestamp_ms);
  }
};

struct Logs {
  static constexpr std::string_view path = "/api/logs";
  using Payload = LogsQuery;
  using Reply = LogsReport;
  static boost::asio::awaitable<Reply> gather(Payload q, StateAccess access, std::shared_ptr<WorkerFanout> fanout) {
    return compute_logs_report_with_workers(std::move(q), std::move(access), std::move(fanout));
  }
};

struct Spans {
  static constexpr std::string_view path = "/api/spans";
  using Payload = SpansQuery;
  using Reply = SpansReport;
  static boost::asio::awaitable<Reply> gather(Payload q, StateAccess access, std::shared_ptr<WorkerFanout> fanout) {
    return compute_spans_report_with_workers(std::move(q), std::move(access), std::move(fanout));
  }
};

struct Cluster {
  static constexpr std::string_view path = "/api/cluster";
  using Payload = NoPayload;
  using Reply = ClusterReport;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t timestamp_ms) {
    return compute_cluster(st, timestamp_ms);
  }
  static ReportAnswer answer(Reply report, const VersionMap& versions) {
    return ReportAnswer{true, kJsonContentType, cluster_json(std::move(report), versions)};
  }
};

struct Workers {
  static constexpr std::string_view path = "/api/workers";
  using Payload = NoPayload;
  using Reply = WorkerListReport;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t timestamp_ms) {
    return compute_worker_list(st, timestamp_ms);
  }
};

struct WorkerDetail {
  static constexpr std::string_view path = "/api/workers/{address}";
  using Payload = KeyLimitPayload;
  using Reply = std::optional<WorkerDetailReport>;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_worker_detail(st, p.key, p.limit, timestamp_ms);
  }
};

struct TaskDependencies {
  static constexpr std::string_view path = "/api/task/{key}/dependencies";
  using Payload = KeyLimitPayload;
  using Reply = std::optional<TaskRelationReport>;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_task_dependencies(st, p.key, p.limit, timestamp_ms);
  }
};

struct TaskDependents {
  static constexpr std::string_view path = "/api/task/{key}/dependents";
  using Payload = KeyLimitPayload;
  using Reply = std::optional<TaskRelationReport>;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_task_dependents(st, p.key, p.limit, timestamp_ms);
  }
};

struct Events {
  static constexpr std::string_view path = "/api/events";
  using Payload = EventsQuery;
  using Reply = EventsReport;
  static Reply build(const SchedulerState& st, const Payload& q, uint64_t timestamp_ms) {
    return compute_events(st, q, timestamp_ms);
  }
};

// Built in two steps (see OffThreadReport): the columns under the borrow,
// the rest and its JSON on the blocking pool, shared by every request that
// arrives while one build runs.
struct Graph {
  static constexpr std::string_view path = "/api/graph";
  using Payload = NoPayload;
  using Reply = SharedJson;
  using Collected = GraphColumns;
  static Collected collect(const SchedulerState& st, const Payload&, uint64_t timestamp_ms) {
    return collect_graph(st, timestamp_ms);
  }
  static Reply finish(Collected columns) { return graph_json(std::move(columns)); }
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return finish(collect(st, p, timestamp_ms));
  }
  static ReportAnswer answer(Reply json, const VersionMap&) {
    return ReportAnswer{true, kJsonContentType, json ? *json : std::string()};
  }
};

struct GraphTransitions {
  static constexpr std::string_view path = "/api/graph/transitions";
  using Payload = GraphTransitionsQuery;
  using Reply = GraphTransitionsReport;
  static Reply build(const SchedulerState& st, const Payload& q, uint64_t) {
    return compute_graph_transitions(st, q);
  }
};

struct Queued {
  static constexpr std::string_view path = "/api/queued";
  using Payload = LimitPayload;
  using Reply = QueuedReport;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_queued(st, p.limit, timestamp_ms);
  }
};

struct Transfers {
  static constexpr std::string_view path = "/api/transfers";
  using Payload = LimitPayload;
  using Reply = TransfersReport;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_transfers(st, p.limit, timestamp_ms);
  }
};

struct TransferPrefixes {
  static constexpr std::string_view path = "/api/transfers/prefixes";
  using Payload = NoPayload;
  using Reply = TransferPrefixesReport;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t timestamp_ms) {
    return compute_transfer_prefixes(st, timestamp_ms);
  }
};

struct CompressionPrefixes {
  static constexpr std::string_view path = "/api/compression/prefixes";
  using Payload = NoPayload;
  using Reply = CompressionPrefixesReport;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t timestamp_ms) {
    return compute_compression_prefixes(st, timestamp_ms);
  }
};

struct Erred {
  static constexpr std::string_view path = "/api/erred";
  using Payload = LimitPayload;
  using Reply = ErredReport;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_erred(st, p.limit, timestamp_ms);
  }
};

struct Blocked {
  static constexpr std::string_view path = "/api/blocked";
  using Payload = LimitPayload;
  using Reply = BlockedReport;
  static Reply build(const SchedulerState& st, const Payload& p, uint64_t timestamp_ms) {
    return compute_blocked(st, p.limit, timestamp_ms);
  }
};

struct Metrics {
  static constexpr std::string_view path = "/metrics";
  using Payload = NoPayload;
  using Reply = std::string;
  static Reply build(const SchedulerState& st, const Payload&, uint64_t) { return compute_prometheus_text(st); }
  static ReportAnswer answer(Reply text, const VersionMap&) {
    return ReportAnswer{true, prometheus::kContentType, std::move(text)};
  }
};

}  // namespace report

template <class... R>
struct ReportList {
  static constexpr size_t size = sizeof...(R);
  // Calls f.template operator()<R>() for each report, in order.
  template <class F>
  static constexpr void for_each(F&& f) {
    (f.template operator()<R>(), ...);
  }
  template <template <class...> class T>
  using apply = T<R...>;
};

using Reports =
    ReportList<report::Progress, report::Groups, report::GroupGraph, report::AdaptiveTarget, report::Tasks,
               report::TaskDetail, report::Story, report::Logs, report::Spans, report::Cluster, report::Workers,
               report::WorkerDetail, report::TaskDependencies, report::TaskDependents, report::Events,
               report::Graph, report::GraphTransitions, report::Queued, report::Transfers,
               report::TransferPrefixes, report::CompressionPrefixes, report::Erred, report::Blocked,
               report::Metrics>;

// ---- What the list must hold, checked as it is built --------------------------------

// Path parameters in a route pattern.
constexpr size_t count_path_params(std::string_view path) {
  size_t n = 0;
  for (char c : path) n += c == '{' ? 1 : 0;
  return n;
}

// Two reports on one path would leave the second unreachable; a payload
// reading another number of path parameters than its route has would read
// past them; a report that can be neither built nor gathered would never
// be answered.
constexpr bool reports_are_well_formed() {
  bool ok = true;
  std::array<std::string_view, Reports::size> paths{};
  size_t i = 0;
  Reports::for_each([&]<class R>() {
    if (!BuiltReport<R> && !AsksWorkers<R>) ok = false;
    if (count_path_params(R::path) != path_params_of<typename R::Payload>()) ok = false;
    if (R::path.empty() || R::path.front() != '/') ok = false;
    for (size_t j = 0; j < i; ++j) {
      if (paths[j] == R::path) ok = false;
    }
    paths[i++] = R::path;
  });
  return ok;
}
static_assert(reports_are_well_formed(),
              "a report's path is taken twice, does not fit its payload, or the report has no build");

}  // namespace lorvik::scheduler::observability
