// The dashboard's HTTP plumbing on Beast: requests, responses, routes and the
// router's dispatch. Internal to the dashboard library; everything here runs
// on the dashboard thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "runtime/notify.h"
#include "runtime/task_group.h"
#include "scheduler/dashboard/dashboard.h"

namespace lorvik::scheduler::dashboard {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A response with `status`, and with a body and content type when given.
Response make_response(http::status status, std::string body = {}, std::string_view content_type = {});

// Path parameters of the matched route, percent-decoded, in pattern order.
using PathParams = std::vector<std::string>;
using Handler = std::function<boost::asio::awaitable<Response>(const Request&, const PathParams&)>;
// What the connections of one server share on its thread: the shutdown,
// which every open feed answers with a close frame, and the server's tasks.
// A connection runs in `connections` until it asks for an upgrade; its feed
// then runs in `feeds`, so a stopping server ends the plain connections at
// once and gives the feeds a moment to finish their closing handshake.
struct ServerLife {
  explicit ServerLife(const boost::asio::any_io_executor& ex) : connections(ex), feeds(ex) {}
  bool shutting_down = false;
  runtime::Notify closing;  // notified once, at the shutdown
  runtime::TaskGroup connections;
  runtime::TaskGroup feeds;
};
// Takes over the connection of a WebSocket upgrade request.
using UpgradeHandler =
    std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, Request, std::shared_ptr<ServerLife>)>;

struct Route {
  std::vector<std::string> segments;  // "{name}" matches one non-empty segment
  Handler handler;                    // GET and HEAD
  UpgradeHandler upgrade;             // set for the WebSocket route instead
};

struct Router::Impl {
  std::vector<Route> routes;
  Handler fallback;  // every method on a path no route matches
  std::optional<LastActiveCell> last_active;
};

// What the router decided for one request.
struct Dispatch {
  enum class Kind { kHandler, kUpgrade, kMethodNotAllowed, kBadPath };
  Kind kind = Kind::kHandler;
  const Handler* handler = nullptr;
  const UpgradeHandler* upgrade = nullptr;
  PathParams params;
  std::string reason;  // kBadPath: why a path parameter could not be read
};

// The request's path without its query string, as received ("/" when empty).
std::string_view request_path(std::string_view target);
// The query string after the first "?", or empty.
std::string_view request_query(std::string_view target);

// Stamps the last-activity cell (when the router has one) and matches the
// request's path and method.
Dispatch dispatch(const Router::Impl& router, const Request& request);

// The WebSocket route's handler: checks the upgrade request, completes the
// handshake and serves the update feed on the connection.
UpgradeHandler ws_handler(DashboardState state);
// The answer to a request to /ws that cannot be upgraded (method, headers,
// protocol version), or nothing when it can.
std::optional<Response> check_upgrade(const Request& request);

// The Content-Security-Policy every embedded file is served with: only the
// page's own scripts (its inline one by digest), styles and images, and
// requests to its own server.
const std::string& page_policy();
// The embedded files: the page, a file by path, and /api's JSON 404.
Response serve_asset(std::string_view path);
boost::asio::awaitable<Response> static_handler(const Request& request, const PathParams& params);

}  // namespace lorvik::scheduler::dashboard
