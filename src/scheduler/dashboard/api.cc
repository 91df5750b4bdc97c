// The /api routes and /metrics, one per report of the list (observability/
// reports.h), and /api/versions: each reads its path and query string, offers
// one request to the answerer without waiting for room, waits for the reply
// and writes it (as JSON unless the report answers itself). A full or closed
// queue and a reply that never comes are 503, an absent optional reply 404,
// an unreadable query string 400.
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/text.h"
#include "scheduler/dashboard/http_internal.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::dashboard {

namespace asio = boost::asio;
using StatePtr = std::shared_ptr<const ObservabilityState>;

namespace {

Response bad_query(const Error& error) {
  return make_response(http::status::bad_request, str_cat(obs::kQueryErrorPrefix, ": ", error.message), kPlainText);
}

Response answered(obs::ReportAnswer answer) {
  if (!answer.found) return make_response(http::status::not_found);
  return make_response(http::status::ok, std::move(answer.body), answer.content_type);
}

template <class T>
obs::ReportAnswer json_answer(const T& reply) {
  return obs::ReportAnswer{true, kJson, obs::to_json(reply)};
}
template <class T>
obs::ReportAnswer json_answer(const std::optional<T>& reply) {
  if (!reply) return obs::ReportAnswer{false, {}, {}};
  return json_answer(*reply);
}

// The answer to a reply of report R: its own, or its JSON.
template <class R>
Response answer_reply(typename R::Reply reply, const ObservabilityState& state) {
  if constexpr (obs::AnswersItself<R>) {
    return answered(R::answer(std::move(reply), state.versions));
  } else {
    return answered(json_answer(reply));
  }
}

// The common frame of report R: reads its payload, offers its request
// without waiting for room and answers the reply.
template <class R>
asio::awaitable<Response> ask(StatePtr state, std::string query, PathParams params) {
  auto payload = obs::read_payload<typename R::Payload>(params, query);
  if (!payload.ok()) co_return bad_query(payload.error());
  auto [reply_tx, reply_rx] = runtime::oneshot<typename R::Reply>();
  obs::RequestSender sender = state->requests;
  if (sender.try_send(obs::Request<R>{std::move(payload).value(), std::move(reply_tx)}) !=
      runtime::TrySendError::kNone) {
    co_return make_response(http::status::service_unavailable);
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, state->reply_timeout);
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (reply_rx.async_recv(asio::as_tuple(asio::use_awaitable)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) co_return make_response(http::status::service_unavailable);
  auto [ec, reply] = std::get<0>(std::move(first));
  if (ec || !reply) co_return make_response(http::status::service_unavailable);
  co_return answer_reply<R>(std::move(*reply), *state);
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

// The path's segments after the leading "/".
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

constexpr std::string_view kApi = "/api/";

// The routes of the listed reports under /api (without that prefix), or of
// those at the root.
std::vector<Route> report_routes(const StatePtr& state, bool under_api) {
  std::vector<Route> routes;
  obs::Reports::for_each([&]<class R>() {
    std::string_view path = R::path;
    if (path.starts_with(kApi) != under_api) return;
    if (under_api) path.remove_prefix(kApi.size() - 1);
    Handler handler = [state](const Request& request, const PathParams& params) {
      return ask<R>(state, std::string(request_query(request.target())), params);
    };
    routes.push_back(Route{segments_of(path), std::move(handler), nullptr});
  });
  return routes;
}

}  // namespace

Router api_router(StatePtr state) {
  auto impl = std::make_shared<Router::Impl>();
  impl->routes = report_routes(state, true);
  impl->routes.push_back(Route{{"versions"},
                               [state](const Request&, const PathParams&) { return versions(state); }, nullptr});
  return Router(std::move(impl));
}

Router metrics_router(StatePtr state) {
  auto impl = std::make_shared<Router::Impl>();
  impl->routes = report_routes(state, false);
  return Router(std::move(impl));
}

}  // namespace lorvik::scheduler::dashboard
