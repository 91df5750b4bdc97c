// The dashboard: an HTTP server on a thread of its own ("lorvik-dashboard")
// that serves the embedded web interface, "/health", the reports under /api
// and /metrics, and the update feed at /ws. It never touches the scheduler
// state: it reaches the scheduler thread only through the report request
// queue, the update broadcast channel and the last-activity cell.
//
// The dashboard has no authentication: whoever reaches its address sees the
// cluster. It binds 127.0.0.1 unless the caller gives another address.
//
//   auto router = build_router(DashboardState{updates.subscriber()},
//                              api_router(obs), metrics_router(obs), cells.last_active);
//   auto server = co_await DashboardServer::start(*parse_socket_address("127.0.0.1:0"), router);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/process/process_sampler.h"
#include "core/util/result.h"
#include "runtime/oneshot.h"
#include "scheduler/observability/request.h"
#include "scheduler/observability/tasks.h"

namespace lorvik::scheduler::dashboard {

namespace obs = observability;

inline constexpr std::string_view kDefaultDashboardAddress = "127.0.0.1:8787";
// Tried when no address was configured and the default could not be bound.
inline constexpr std::string_view kFallbackDashboardAddress = "127.0.0.1:0";

// An IP address and port, shown as "127.0.0.1:8787" or "[::1]:8787".
struct SocketAddress {
  std::string ip;  // in its canonical text form
  uint16_t port = 0;

  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};
// "IP:PORT" or "[IPv6]:PORT"; the error text is "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// The scheduler's shared slot of its last activity (monotonic nanoseconds).
struct LastActiveCell {
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<std::optional<uint64_t>> instant;

  static LastActiveCell of(const SharedCells& cells) { return {cells.last_active_mu, cells.last_active}; }
};

// The state of the dashboard's own routes: where /ws subscribes to updates,
// and the process reading each feed refreshes as it takes an update, for the
// next update to carry (null: none).
struct DashboardState {
  obs::UpdateSubscriber updates;
  std::shared_ptr<HandedOffProcessSample> process = nullptr;
};

// How long a handler waits for the answerer's reply before it answers 503:
// a scheduler thread stuck in one long step must not hold the browser's
// connection (and its request) for ever.
inline constexpr std::chrono::milliseconds kReplyTimeout{30000};

// The API handlers' state: a sender of the request queue, the package
// versions (name -> version) and the reply time limit, fixed once built.
struct ObservabilityState {
  obs::RequestSender requests;
  std::map<std::string, std::string> versions;
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
};

// A set of routes, built once and then only read by the server thread.
class Router {
 public:
  struct Impl;
  explicit Router(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The reports of the list (observability/reports.h) served under /api, and
// /api/versions, for nesting under "/api".
Router api_router(std::shared_ptr<const ObservabilityState> state);
// The reports of the list served at the root: GET /metrics.
Router metrics_router(std::shared_ptr<const ObservabilityState> state);
// The complete router: "/", "/health" and "/ws", the metrics routes at the
// root, the API routes under "/api", the embedded files as the fallback, and
// every request stamped in the last-activity cell when one is given.
Router build_router(DashboardState state, std::optional<Router> api, std::optional<Router> metrics,
                    std::optional<LastActiveCell> last_active);

// A running server. Destroying it (or `stop`) stops serving, ends every
// connection and joins the thread; never from the dashboard thread itself.
class DashboardServer {
 public:
  // Spawns the thread, binds `address` and serves `router` on it. Completes,
  // without blocking the caller's thread, with the server once it listens,
  // or with the error that kept it from binding.
  static boost::asio::awaitable<Result<std::unique_ptr<DashboardServer>>> start(SocketAddress address,
                                                                                 Router router);

  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // The bound address: the real port when port 0 was asked for.
  const SocketAddress& address() const { return address_; }
  void stop();

  DashboardServer(SocketAddress address, runtime::OneshotSender<bool> shutdown, std::thread thread)
      : address_(std::move(address)), shutdown_(std::move(shutdown)), thread_(std::move(thread)) {}

 private:
  SocketAddress address_;
  runtime::OneshotSender<bool> shutdown_;
  std::thread thread_;
};

// The scheduler's published dashboard address: not yet known, none, or
// "http://" + the bound address. Any thread may read it.
class DashboardAddress {
 public:
  void set(std::optional<std::string> value);
  // Blocks until the value is known.
  std::optional<std::string> wait() const;
  // The value if known.
  std::optional<std::optional<std::string>> peek() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable known_cv_;
  bool known_ = false;                 // guarded by mutex_
  std::optional<std::string> value_;   // guarded by mutex_
};

// How the scheduler asked for its dashboard.
struct DashboardConfig {
  // The configured address; absent means the default with its fallback.
  std::optional<std::string> address;
};
// The addresses to try, in order: the configured one alone, or the default
// followed by the fallback. An error when the configured text is not an
// address ("Invalid dashboard address: " + the parse error).
Result<std::vector<SocketAddress>> dashboard_candidates(const DashboardConfig& config);

// LORVIK_TRACING_CAPACITY's value: a decimal with an optional "+"; unset,
// empty, invalid or too large gives 1000000.
size_t tracing_capacity_from(std::optional<std::string_view> text);

// Turns span recording on (with `tracing_capacity` spans; none: as
// LORVIK_TRACING_CAPACITY says now) and tries each candidate with a router
// from `make_router` until one binds, logging "Failed to start dashboard on
// ADDRESS: ERROR" at warn level for each that does not. Nothing when none
// binds.
boost::asio::awaitable<std::unique_ptr<DashboardServer>> start_dashboard(
    std::vector<SocketAddress> candidates, std::function<Router()> make_router,
    std::optional<size_t> tracing_capacity = std::nullopt);

}  // namespace lorvik::scheduler::dashboard
