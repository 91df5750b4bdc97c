// The server thread: its own event loop, the listener, one task per
// connection. Requests are read with bounded header and body sizes and an
// idle time-out between requests; a handler waiting for its report has none.
#include <pthread.h>

#include <chrono>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/logs/log.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "runtime/interval.h"
#include "runtime/race.h"
#include "scheduler/dashboard/http_internal.h"

namespace lorvik::scheduler::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "lorvik_scheduler::dashboard";
constexpr std::string_view kThreadName = "lorvik-dashboard";
// A connection that sends no complete request for this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// A response the browser does not take within this time ends its connection.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// How long a stopping server waits for its feeds' closing handshakes.
constexpr auto kFeedCloseWait = std::chrono::seconds(1);
// How long it waits for cancelled connections and feeds to end (they end at
// once: every wait of theirs honours cancellation).
constexpr auto kConnectionStopWait = std::chrono::seconds(1);
// Every request the dashboard serves is a GET with a small header and no body.
constexpr uint32_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kBodyLimit = 64 * 1024;

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return str_cat(ec.message(), " (os error ", ec.value(), ")");
  }
  return ec.message();
}

// The answer to a request that could not be read, or nothing when the
// connection simply ended.
std::optional<Response> read_failure(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return make_response(http::status::request_header_fields_too_large);
  if (ec == http::error::body_limit) return make_response(http::status::payload_too_large);
  if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return make_response(http::status::bad_request, "Bad Request", kPlainText);
  }
  return std::nullopt;
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& res, bool head) {
  stream.expires_after(kWriteTimeout);
  if (head) {
    http::response_serializer<http::string_body> serializer(res);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router::Impl> router,
                                       std::shared_ptr<ServerLife> life) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleTimeout);
    auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec) {
      if (auto answer = read_failure(read_ec)) {
        answer->keep_alive(false);
        co_await write_response(stream, *answer, false);
      }
      co_return;
    }
    stream.expires_never();
    Request request = parser.release();
    const bool head = request.method() == http::verb::head;
    Dispatch d = dispatch(*router, request);
    Response res;
    switch (d.kind) {
      case Dispatch::Kind::kUpgrade:
        if (auto refused = check_upgrade(request)) {
          res = std::move(*refused);
          break;
        }
        {
          // The connection becomes a feed: a task of the feeds' group.
          ServerLife& server = *life;
          auto served = (*d.upgrade)(std::move(stream), std::move(request), std::move(life));
          server.feeds.spawn("dashboard feed", std::move(served));
        }
        co_return;
      case Dispatch::Kind::kMethodNotAllowed:
        res = make_response(http::status::method_not_allowed);
        res.set(http::field::allow, "GET,HEAD");
        break;
      case Dispatch::Kind::kBadPath:
        res = make_response(http::status::bad_request, std::move(d.reason), kPlainText);
        break;
      case Dispatch::Kind::kHandler: {
        auto handled = (*d.handler)(request, d.params);
        res = co_await std::move(handled);
        break;
      }
    }
    res.version(request.version());
    res.keep_alive(request.keep_alive());
    const bool keep = res.keep_alive();
    if (!co_await write_response(stream, res, head) || !keep) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router::Impl> router,
                                  std::shared_ptr<ServerLife> life) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: keep the listener and try again shortly.
      LORVIK_LOG(LogLevel::Error, kTarget, "Dashboard server error: ", io_error_text(ec));
      auto pause = runtime::sleep_for(std::chrono::seconds(1));
      co_await std::move(pause);
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    std::string name = peer_ec ? std::string("dashboard connection")
                               : str_cat("dashboard connection from ", peer.address().to_string(), ":", peer.port());
    life->connections.spawn(std::move(name), serve_connection(std::move(socket), router, life));
  }
}

asio::awaitable<void> wait_for_shutdown(runtime::OneshotReceiver<bool> shutdown) {
  auto [ec, value] = co_await shutdown.async_recv(asio::as_tuple(asio::use_awaitable));
  if (!ec) LORVIK_LOG(LogLevel::Debug, kTarget, "Dashboard server shutting down");
}

struct ServerInputs {
  tcp::endpoint endpoint;
  Router router;
  runtime::OneshotSender<Result<SocketAddress>> bound;
  runtime::OneshotReceiver<bool> shutdown;
};

SocketAddress from_endpoint(const tcp::endpoint& ep) { return SocketAddress{ep.address().to_string(), ep.port()}; }

asio::awaitable<void> server_task(ServerInputs in) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.open(in.endpoint.protocol(), ec);
  // As the usual listeners do, so a restarted scheduler can bind its port
  // while old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(in.endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    (void)in.bound.send(Error(io_error_text(ec)));
    co_return;
  }
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    (void)in.bound.send(Error(io_error_text(ec)));
    co_return;
  }
  // Nobody waits for the address any more (the start was abandoned): never serve.
  if (!in.bound.send(from_endpoint(local))) co_return;
  auto life = std::make_shared<ServerLife>(co_await asio::this_coro::executor);
  auto accepting = accept_loop(acceptor, in.router.impl(), life);
  auto stopping = wait_for_shutdown(std::move(in.shutdown));
  auto serving = runtime::race(std::move(accepting), std::move(stopping));
  co_await std::move(serving);
  acceptor.close(ec);
  // Every open feed sends its close frame; plain connections end now (a
  // connection upgrading meanwhile finds the feeds closed and goes).
  life->shutting_down = true;
  life->closing.notify_waiters();
  auto plain = life->connections.stop(kConnectionStopWait, "Dashboard connections");
  co_await std::move(plain);
  // The browsers get a moment to answer the close frames; then the feeds
  // still waiting are cancelled.
  life->feeds.close();
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, kFeedCloseWait);
    auto answered = life->feeds.wait();
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(answered) || std::move(expiry);
    co_await std::move(either);
  }
  auto feeds = life->feeds.stop(kConnectionStopWait, "Dashboard feeds");
  co_await std::move(feeds);
}

void thread_body(ServerInputs in) {
  // Linux keeps 15 bytes of a thread's name: "lorvik-dashboar".
  pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
  runtime::EventLoop loop;
  loop.block_on(server_task(std::move(in)));
  // The loop goes with this frame, and with it every open connection.
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<DashboardServer>>> DashboardServer::start(SocketAddress address,
                                                                                  Router router) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) co_return Error(str_cat("invalid dashboard address ", address.to_string()));
  auto [bound_tx, bound_rx] = runtime::oneshot<Result<SocketAddress>>();
  auto [stop_tx, stop_rx] = runtime::oneshot<bool>();
  std::thread thread;
  try {
    thread = std::thread(thread_body,
                         ServerInputs{tcp::endpoint(ip, address.port), std::move(router), std::move(bound_tx),
                                      std::move(stop_rx)});
  } catch (const std::system_error&) {
    co_return Error("failed to spawn thread");
  }
  auto [recv_ec, bound] = co_await bound_rx.async_recv(asio::as_tuple(asio::use_awaitable));
  if (recv_ec || !bound || !bound->ok()) {
    // The thread has ended or ends now: it has nobody to report to or nothing to serve.
    stop_tx = runtime::OneshotSender<bool>(nullptr);
    bound_rx = runtime::OneshotReceiver<Result<SocketAddress>>(nullptr);
    thread.join();
    if (recv_ec) co_return Error("dashboard start abandoned");
    if (!bound) co_return Error("dashboard thread exited before binding");
    co_return std::move(*bound).error();
  }
  SocketAddress local = std::move(*bound).value();
  LORVIK_LOG(LogLevel::Info, kTarget, "Dashboard server listening on http://", local.to_string());
  co_return std::make_unique<DashboardServer>(std::move(local), std::move(stop_tx), std::move(thread));
}

DashboardServer::~DashboardServer() { stop(); }

void DashboardServer::stop() {
  (void)shutdown_.send(true);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) fatal("the dashboard server cannot be stopped from its own thread");
  thread_.join();
}

}  // namespace lorvik::scheduler::dashboard
