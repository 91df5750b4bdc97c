// /ws: the update feed. After the upgrade, one push task writes every
// published update as one JSON text message while the connection's reader
// discards whatever the browser sends; a browser that falls more than the
// channel's 64 updates behind skips what it missed, so a slow or stalled
// browser never holds the scheduler back.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "core/logs/log.h"
#include "runtime/race.h"
#include "scheduler/dashboard/http_internal.h"

namespace lorvik::scheduler::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WebSocket = websocket::stream<beast::tcp_stream>;

namespace {

constexpr std::string_view kTarget = "lorvik_scheduler::dashboard";

// Whether a comma-separated header value holds `token`, compared without case.
bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Reads until the stream ends, into a small buffer that is overwritten: what
// the browser sends is never held, whatever its size.
asio::awaitable<void> discard_until_end(WebSocket& ws) {
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Writes each update as it comes; on the channel's end, the server's
// shutdown or a failed write, sends a close frame and then waits to be
// cancelled by the reader's end. A write in progress is never cut short, so
// the close frame always follows a whole message.
asio::awaitable<void> push_updates(WebSocket& ws, obs::UpdateReceiver updates, HandedOffProcessSample* process,
                                   ServerLife& life) {
  using namespace asio::experimental::awaitable_operators;
  const auto since = life.closing.ticket();
  while (!life.shutting_down) {
    auto next = co_await (updates.async_recv(asio::as_tuple(asio::use_awaitable)) ||
                          life.closing.async_wait(since, asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) {
      auto [wait_ec] = std::get<1>(next);
      if (!wait_ec) break;  // the shutdown
      co_return;            // cancelled: the reader has ended
    }
    auto [ec, received] = std::get<0>(std::move(next));
    if (ec) co_return;  // cancelled: the reader has ended
    // The next update's process reading, read here rather than on the
    // scheduler thread; the first feed to wake after an update reads it.
    if (process) process->refresh_if_asked();
    if (received.is_lagged()) {
      LORVIK_LOG(LogLevel::Debug, kTarget, "Dashboard WebSocket lagged ", received.lagged(), " frames; resyncing");
      continue;
    }
    if (received.is_closed()) break;
    const std::string json = obs::update_json(*received.value());
    ws.text(true);
    auto [write_ec, written] = co_await ws.async_write(asio::buffer(json), asio::as_tuple(asio::use_awaitable));
    if (write_ec == asio::error::operation_aborted) co_return;
    if (write_ec) break;
  }
  auto [close_ec] = co_await ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
  if (close_ec == asio::error::operation_aborted) co_return;
  asio::steady_timer park(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await park.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve_feed(beast::tcp_stream stream, Request request, DashboardState state,
                                 std::shared_ptr<ServerLife> life) {
  WebSocket ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // One frame per update, as the browser reads it: split into the library's
  // 4 KiB frames, a busy cluster's update costs dozens of writes here and as
  // many frames to take apart in the browser, ten times a second.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto reader = discard_until_end(ws);
  auto pusher = push_updates(ws, state.updates.subscribe(), state.process.get(), *life);
  auto both = runtime::race(std::move(reader), std::move(pusher));
  co_await std::move(both);
  LORVIK_LOG(LogLevel::Debug, kTarget, "Dashboard WebSocket client disconnected");
}

Response refusal(http::status status, std::string_view text) {
  return make_response(status, std::string(text), kPlainText);
}

}  // namespace

std::optional<Response> check_upgrade(const Request& request) {
  if (request.method() != http::verb::get) {
    Response res = refusal(http::status::method_not_allowed, "Request method must be `GET`");
    res.set(http::field::allow, "GET,HEAD");
    return res;
  }
  if (!header_has_token(request[http::field::connection], "upgrade")) {
    return refusal(http::status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!header_has_token(request[http::field::upgrade], "websocket")) {
    return refusal(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  if (request[http::field::sec_websocket_version] != "13") {
    return refusal(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (request.find(http::field::sec_websocket_key) == request.end()) {
    return refusal(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  // An HTTP/1.0 connection has no upgrade to take over.
  if (request.version() < 11) {
    return refusal(http::status::upgrade_required,
                   "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

UpgradeHandler ws_handler(DashboardState state) {
  return [state](beast::tcp_stream stream, Request request, std::shared_ptr<ServerLife> life) {
    return serve_feed(std::move(stream), std::move(request), state, std::move(life));
  };
}

}  // namespace lorvik::scheduler::dashboard
