/*
 * Builds the complete route table and decides what each request gets from it. build_router puts
 * the metrics routes and the API routes after its own in one list, and dispatch walks that list in
 * order: the first pattern that matches settles the request, even if its method or a parameter is
 * then refused. Patterns and request paths are cut by the same function, so they compare segment
 * by segment. A Dispatch points into the router's Impl, which must outlive it with its routes
 * unchanged.
 */
#include <chrono>

#include <boost/beast/http/field.hpp>

#include "scheduler/dashboard/http_internal.h"
#include "scheduler/observability/json.h"
#include "scheduler/observability/queries.h"

namespace lorvik::scheduler::dashboard {

namespace asio = boost::asio;

namespace {

// Empty segments are kept: "/" gives one empty segment and "/a/" gives "a" and "", so a trailing
// slash makes a different path.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches `path` against a route's pattern; the raw text of each parameter
// segment goes to `raw_params`.
bool matches(const Route& route, const std::vector<std::string>& path, std::vector<std::string_view>& raw_params) {
  if (route.segments.size() != path.size()) return false;
  // dispatch reuses one vector for all routes, and a failed match may have left segments in it.
  // The views point into `path`, which must outlive them.
  raw_params.clear();
  for (size_t i = 0; i < path.size(); ++i) {
    if (is_param(route.segments[i])) {
      if (path[i].empty()) return false;
      raw_params.push_back(path[i]);
    } else if (route.segments[i] != path[i]) {
      return false;
    }
  }
  return true;
}

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

Route route(std::string_view pattern, Handler handler) {
  return Route{split_segments(pattern), std::move(handler), nullptr};
}

asio::awaitable<Response> index_handler(const Request&, const PathParams&) { co_return serve_asset("index.html"); }

asio::awaitable<Response> health_handler(const Request&, const PathParams&) {
  co_return make_response(http::status::ok, R"({"status":"ok"})", kJson);
}

}  // namespace

Response make_response(http::status status, std::string body, std::string_view content_type) {
  Response res(status, 11);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  // Sets the length header from the body, so it must come after the body is in place.
  res.prepare_payload();
  return res;
}

std::string_view request_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string_view request_query(std::string_view target) {
  // Only the first "?" separates: "/a?x=1?y" has the query "x=1?y".
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

Dispatch dispatch(const Router::Impl& router, const Request& request) {
  // Every request counts as activity, whatever it is answered.
  if (router.last_active) {
    const uint64_t now = monotonic_ns();
    std::lock_guard lock(*router.last_active->mutex);
    *router.last_active->instant = now;
  }
  Dispatch d;
  const std::vector<std::string> path = split_segments(request_path(request.target()));
  std::vector<std::string_view> raw;
  for (const Route& r : router.routes) {
    if (!matches(r, path, raw)) continue;
    // Tested before the method, so a request with any method reaches the upgrade handler, which
    // makes its own checks.
    if (r.upgrade) {
      d.kind = Dispatch::Kind::kUpgrade;
      d.upgrade = &r.upgrade;
      return d;
    }
    const http::verb method = request.method();
    if (method != http::verb::get && method != http::verb::head) {
      d.kind = Dispatch::Kind::kMethodNotAllowed;
      return d;
    }
    for (std::string_view segment : raw) {
      // Decoding waits until the pattern has matched, so an encoded "/" inside a parameter cannot
      // add a segment. The first unreadable parameter ends the dispatch.
      auto decoded = observability::decode_path_segment(segment);
      if (!decoded.ok()) {
        d.kind = Dispatch::Kind::kBadPath;
        d.reason = decoded.error().message;
        return d;
      }
      d.params.push_back(std::move(decoded).value());
    }
    d.handler = &r.handler;
    return d;
  }
  // The kind stays kHandler and the parameters stay empty.
  d.handler = &router.fallback;
  return d;
}

Router build_router(DashboardState state, std::optional<Router> api, std::optional<Router> metrics,
                    std::optional<LastActiveCell> last_active) {
  auto impl = std::make_shared<Router::Impl>();
  impl->routes.push_back(route("/", index_handler));
  impl->routes.push_back(route("/health", health_handler));
  // The null handler is never called, because dispatch returns at the upgrade before it would use
  // it.
  Route ws = route("/ws", nullptr);
  ws.upgrade = ws_handler(std::move(state));
  impl->routes.push_back(std::move(ws));
  if (metrics) {
    for (const Route& r : metrics->impl()->routes) impl->routes.push_back(r);
  }
  if (api) {
    // Each route is copied before "api" goes in front, turning "versions" into "api", "versions",
    // so the router passed in keeps its own patterns. Only routes are taken over, not its fallback
    // or activity cell.
    for (Route r : api->impl()->routes) {
      r.segments.insert(r.segments.begin(), "api");
      impl->routes.push_back(std::move(r));
    }
  }
  impl->fallback = static_handler;
  impl->last_active = std::move(last_active);
  return Router(std::move(impl));
}

}  // namespace lorvik::scheduler::dashboard
