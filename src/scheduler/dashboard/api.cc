// The /api routes and /metrics: each reads its path and query string, offers
// one request to the answerer without waiting for room, waits for the reply
// and writes it as JSON. A full or closed queue and a reply that never comes
// are 503, an absent optional reply 404, an unreadable query string 400.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/text.h"
#include "scheduler/dashboard/http_internal.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::dashboard {

namespace asio = boost::asio;
namespace req = obs::request;
using StatePtr = std::shared_ptr<const ObservabilityState>;

namespace {

Response bad_query(const Error& error) {
  return make_response(http::status::bad_request, str_cat(obs::kQueryErrorPrefix, ": ", error.message), kPlainText);
}

template <class T>
Response json_reply(const T& report) {
  return make_response(http::status::ok, obs::to_json(report), kJson);
}
template <class T>
Response json_reply(const std::optional<T>& report) {
  if (!report) return make_response(http::status::not_found);
  return json_reply(*report);
}
// Never sent: a report this build does not make is answered by the dropped sender.
Response json_reply(const obs::ReportNotBuilt&) { return make_response(http::status::service_unavailable); }

// Offers the request that `make` builds around a fresh reply sender, and
// answers with its reply.
template <class Reply, class Make>
asio::awaitable<Response> ask(StatePtr state, Make make) {
  auto [reply_tx, reply_rx] = runtime::oneshot<Reply>();
  obs::RequestSender sender = state->requests;
  if (sender.try_send(make(std::move(reply_tx))) != runtime::TrySendError::kNone) {
    co_return make_response(http::status::service_unavailable);
  }
  auto [ec, reply] = co_await reply_rx.async_recv(asio::as_tuple(asio::use_awaitable));
  if (ec || !reply) co_return make_response(http::status::service_unavailable);
  co_return json_reply(*reply);
}

// A route whose request carries only its reply sender.
template <class R, class Reply>
Handler plain(StatePtr state) {
  return [state](const Request&, const PathParams&) {
    return ask<Reply>(state, [](runtime::OneshotSender<Reply> tx) { return obs::ObservabilityRequest(R{std::move(tx)}); });
  };
}

template <class Query, class R, class Reply>
asio::awaitable<Response> ask_with_query(StatePtr state, std::string query_text) {
  auto query = Query::parse(query_text);
  if (!query.ok()) co_return bad_query(query.error());
  auto asked = ask<Reply>(state, [&](runtime::OneshotSender<Reply> tx) {
    return obs::ObservabilityRequest(R{std::move(*query), std::move(tx)});
  });
  co_return co_await std::move(asked);
}

// A route whose request carries a parsed query record.
template <class Query, class R, class Reply>
Handler with_query(StatePtr state) {
  return [state](const Request& request, const PathParams&) {
    return ask_with_query<Query, R, Reply>(state, std::string(request_query(request.target())));
  };
}

template <class R, class Reply>
asio::awaitable<Response> ask_with_limit(StatePtr state, std::string query_text, std::optional<std::string> param) {
  auto query = obs::LimitQuery::parse(query_text);
  if (!query.ok()) co_return bad_query(query.error());
  const uint64_t limit = query->resolved();
  auto asked = ask<Reply>(state, [&](runtime::OneshotSender<Reply> tx) {
    if constexpr (requires(std::string p, runtime::OneshotSender<Reply> t) { R{std::move(p), limit, std::move(t)}; }) {
      return obs::ObservabilityRequest(R{std::move(*param), limit, std::move(tx)});
    } else {
      return obs::ObservabilityRequest(R{limit, std::move(tx)});
    }
  });
  co_return co_await std::move(asked);
}

// A route whose request carries the resolved `limit`, after the path
// parameter when the route has one.
template <class R, class Reply>
Handler with_limit(StatePtr state) {
  return [state](const Request& request, const PathParams& params) {
    std::optional<std::string> param;
    if (!params.empty()) param = params.front();
    return ask_with_limit<R, Reply>(state, std::string(request_query(request.target())), std::move(param));
  };
}

// A route whose request carries the path parameter alone.
template <class R, class Reply>
Handler with_param(StatePtr state) {
  return [state](const Request&, const PathParams& params) {
    std::string param = params.front();
    return ask<Reply>(state, [param = std::move(param)](runtime::OneshotSender<Reply> tx) mutable {
      return obs::ObservabilityRequest(R{std::move(param), std::move(tx)});
    });
  };
}

asio::awaitable<Response> versions(StatePtr state) {
  std::string body;
  obs::JsonWriter w(body);
  w.begin_object();
  w.key("versions").begin_object();
  for (const auto& [name, version] : state->versions) w.field(name, version);
  w.end_object();
  w.end_object();
  co_return make_response(http::status::ok, std::move(body), kJson);
}

Route route(std::vector<std::string> segments, Handler handler) {
  return Route{std::move(segments), std::move(handler), nullptr};
}

}  // namespace

Router api_router(StatePtr state) {
  using NB = obs::ReportNotBuilt;
  auto impl = std::make_shared<Router::Impl>();
  auto& r = impl->routes;
  r.push_back(route({"progress"}, plain<req::Progress, obs::ProgressReport>(state)));
  r.push_back(route({"groups"}, plain<req::Groups, NB>(state)));
  r.push_back(route({"groups", "graph"}, plain<req::GroupGraph, NB>(state)));
  r.push_back(route({"v1", "adaptive_target"}, plain<req::AdaptiveTarget, NB>(state)));
  r.push_back(route({"tasks"}, with_query<obs::TasksQuery, req::Tasks, NB>(state)));
  r.push_back(route({"task", "{key}"}, with_param<req::TaskDetail, NB>(state)));
  r.push_back(route({"story", "{key}"}, with_param<req::Story, NB>(state)));
  r.push_back(route({"logs"}, with_query<obs::LogsQuery, req::Logs, NB>(state)));
  r.push_back(route({"spans"}, with_query<obs::SpansQuery, req::Spans, NB>(state)));
  r.push_back(route({"cluster"}, plain<req::Cluster, NB>(state)));
  r.push_back(route({"versions"}, [state](const Request&, const PathParams&) { return versions(state); }));
  r.push_back(route({"workers"}, plain<req::Workers, obs::WorkerListReport>(state)));
  r.push_back(route({"workers", "{address}"},
                    with_limit<req::WorkerDetail, std::optional<obs::WorkerDetailReport>>(state)));
  r.push_back(route({"task", "{key}", "dependencies"}, with_limit<req::TaskDependencies, NB>(state)));
  r.push_back(route({"task", "{key}", "dependents"}, with_limit<req::TaskDependents, NB>(state)));
  r.push_back(route({"events"}, with_query<obs::EventsQuery, req::Events, NB>(state)));
  r.push_back(route({"graph"}, plain<req::Graph, NB>(state)));
  r.push_back(route({"graph", "transitions"},
                    with_query<obs::GraphTransitionsQuery, req::GraphTransitions, NB>(state)));
  r.push_back(route({"queued"}, with_limit<req::Queued, NB>(state)));
  r.push_back(route({"transfers"}, with_limit<req::Transfers, NB>(state)));
  r.push_back(route({"transfers", "prefixes"}, plain<req::TransferPrefixes, NB>(state)));
  r.push_back(route({"compression", "prefixes"}, plain<req::CompressionPrefixes, NB>(state)));
  r.push_back(route({"erred"}, with_limit<req::Erred, NB>(state)));
  r.push_back(route({"blocked"}, with_limit<req::Blocked, NB>(state)));
  return Router(std::move(impl));
}

Router metrics_router(StatePtr state) {
  auto impl = std::make_shared<Router::Impl>();
  impl->routes.push_back(route({"metrics"}, plain<req::Metrics, obs::ReportNotBuilt>(state)));
  return Router(std::move(impl));
}

}  // namespace lorvik::scheduler::dashboard
