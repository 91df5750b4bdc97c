// Shared pieces of the dashboard tests: a blocking HTTP and WebSocket client
// whose every read is bounded by a socket time-out (a broken server fails a
// test rather than hanging it), a scheduler thread that runs the answerer over
// a state the test owns, and a dashboard started on 127.0.0.1 port 0.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/event_loop.h"
#include "scheduler/dashboard/dashboard.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler::dashboard::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kTimeout = std::chrono::seconds(10);

// Sets the receive and send time-outs of a connected socket.
inline void bound_io(tcp::socket& socket, std::chrono::seconds limit = std::chrono::seconds(10)) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection; the target is sent exactly as given.
inline HttpReply http_request(uint16_t port, http::verb method, std::string target,
                              std::vector<std::pair<std::string, std::string>> headers = {}, unsigned version = 11) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bound_io(socket);
  http::request<http::string_body> req(method, target, version);
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (method == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser);
  const auto& res = parser.get();
  HttpReply out;
  out.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = res.body();
  return out;
}

inline HttpReply http_get(uint16_t port, std::string target) {
  return http_request(port, http::verb::get, std::move(target));
}

// A WebSocket client of /ws.
class WsClient {
 public:
  explicit WsClient(uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bound_io(ws_.next_layer());
    ws_.handshake("127.0.0.1", "/ws");
  }
  // The next message (text expected); throws on a time-out or a close.
  std::string read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    EXPECT_TRUE(ws_.got_text());
    return beast::buffers_to_string(buffer.data());
  }
  // Reads until the stream ends; true when it ended with the server's close frame.
  bool read_until_closed() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec == websocket::error::closed) return true;
      if (ec) return false;
    }
  }
  websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// A scheduler thread owning a state, the request queue and the update
// channel, with the dashboard started in front of them.
class DashboardHarness {
 public:
  explicit DashboardHarness(bool run_answerer = true) {
    auto [tx, rx] = observability::request_queue();
    requests_.emplace(std::move(tx));
    auto [utx, urx] = observability::update_channel();
    updates_.emplace(std::move(utx));
    (void)urx;  // the publisher's receivers come from the router; this one is not needed
    if (run_answerer) {
      runtime::spawn_detached(loop_.executor(),
                              observability::run_answerer(std::move(rx), observability::direct_access(state)),
                              "answerer");
    } else {
      parked_requests_.emplace(std::move(rx));
    }
    thread_ = std::thread([this] { loop_.run(); });
  }

  ~DashboardHarness() {
    server.reset();
    asio::post(loop_.executor(), [this] { loop_.stop(); });
    work_.reset();
    thread_.join();
  }

  // Starts the dashboard on 127.0.0.1 with a port the system picks.
  void start(std::map<std::string, std::string> versions = {},
             std::chrono::milliseconds reply_timeout = kReplyTimeout) {
    auto obs_state =
        std::make_shared<ObservabilityState>(ObservabilityState{*requests_, std::move(versions), reply_timeout});
    auto metrics_state = std::make_shared<ObservabilityState>(ObservabilityState{*requests_, {}, reply_timeout});
    Router router = build_router(DashboardState{updates_->subscriber(), process}, api_router(obs_state),
                                 metrics_router(metrics_state), LastActiveCell::of(state.tables().cells));
    runtime::EventLoop starter;
    auto started = starter.block_on(DashboardServer::start(*parse_socket_address("127.0.0.1:0"), router));
    ASSERT_TRUE(started.ok()) << started.error().message;
    server = std::move(started).value();
    port = server->address().port;
  }

  // Runs `f` on the scheduler thread and waits for it.
  template <class F>
  void on_scheduler(F f) {
    std::promise<void> done;
    asio::post(loop_.executor(), [&] {
      f(state);
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kTimeout), std::future_status::ready);
  }

  // Publishes one update as the scheduler's publisher would.
  size_t publish(observability::DashboardUpdate update) {
    return updates_->send(std::make_shared<const observability::DashboardUpdate>(std::move(update)));
  }
  size_t subscribers() const { return updates_->receiver_count(); }
  // Drops the publisher's sender: the channel closes.
  void close_updates() { updates_.reset(); }
  // Drops the start-up code's queue sender (the routers keep theirs).
  void drop_request_sender() { requests_.reset(); }
  observability::RequestSender request_sender() { return *requests_; }
  // Drops the queue's receiving end when no answerer runs: the queue closes.
  void drop_answerer_end() { parked_requests_.reset(); }
  // The next request a handler offered, when no answerer runs; nothing after
  // kTimeout.
  std::optional<observability::ObservabilityRequest> take_request() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = parked_requests_->try_recv()) return r;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  SchedulerState state{Settings{}, std::make_shared<ManualClock>()};
  // The process reading the feeds refresh, when set before start().
  std::shared_ptr<HandedOffProcessSample> process;
  std::unique_ptr<DashboardServer> server;
  uint16_t port = 0;

 private:
  runtime::EventLoop loop_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{loop_.context().get_executor()};
  std::optional<observability::RequestSender> requests_;
  std::optional<observability::RequestReceiver> parked_requests_;
  std::optional<observability::UpdateSender> updates_;
  std::thread thread_;
};

// Waits until `pred` holds, polling; false after kTimeout.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace lorvik::scheduler::dashboard::testing
