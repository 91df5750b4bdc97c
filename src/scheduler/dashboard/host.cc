// What the scheduler's start-up does around the server: the addresses to try,
// the start with its fallback, span recording, and the published address.
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/logs/log.h"
#include "core/tracing/span.h"
#include "core/util/env.h"
#include "core/util/text.h"
#include "scheduler/dashboard/dashboard.h"

namespace lorvik::scheduler::dashboard {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAddressSyntax = "invalid socket address syntax";
constexpr size_t kDefaultTracingCapacity = 1000000;

// Accepts digits only, up to 65535: from_chars takes no sign or leading space for an unsigned type
// and reports 65536 as out of range. It stops quietly at the first other character, so the end
// pointer is checked too, which refuses "80x".
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint16_t port = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), port);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

// A colon in the address marks it as IPv6; the brackets keep its colons apart from the port's, and
// parse_socket_address reads the result back.
std::string SocketAddress::to_string() const {
  if (ip.find(':') != std::string::npos) return str_cat("[", ip, "]:", port);
  return str_cat(ip, ":", port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  boost::system::error_code ec;
  std::string ip;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:80" the match is at 4, so the host is the 3 characters from 1, "::1", and the
    // port text starts at 6.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return Error(std::string(kAddressSyntax));
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return Error(std::string(kAddressSyntax));
    // Storing the parsed address's own text makes different spellings equal:
    // "[0:0:0:0:0:0:0:1]:80" compares the same as "[::1]:80".
    ip = v6.to_string();
  } else {
    // An IPv6 address without brackets also gets here: "::1:80" splits into "::1" and "80", and
    // the IPv4 parser then refuses the host.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error(std::string(kAddressSyntax));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return Error(std::string(kAddressSyntax));
    ip = v4.to_string();
  }
  const auto port = parse_port(port_text);
  if (!port) return Error(std::string(kAddressSyntax));
  return SocketAddress{std::move(ip), *port};
}

// Both fields change under one lock, so a reader never sees `known_` without its value. A later
// call replaces the value, but the state never returns to unknown.
void DashboardAddress::set(std::optional<std::string> value) {
  {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    known_ = true;
  }
  known_cv_.notify_all();
}

std::optional<std::string> DashboardAddress::wait() const {
  std::unique_lock lock(mutex_);
  // The predicate covers a value set before the wait began as well as spurious wake-ups.
  known_cv_.wait(lock, [&] { return known_; });
  return value_;
}

std::optional<std::optional<std::string>> DashboardAddress::peek() const {
  std::lock_guard lock(mutex_);
  if (!known_) return std::nullopt;
  // An empty `value_` still comes back inside a filled outer optional, which tells "no dashboard"
  // apart from "not yet known".
  return value_;
}

Result<std::vector<SocketAddress>> dashboard_candidates(const DashboardConfig& config) {
  auto parsed = parse_socket_address(config.address.value_or(std::string(kDefaultDashboardAddress)));
  if (!parsed.ok()) return Error(str_cat("Invalid dashboard address: ", parsed.error().message));
  std::vector<SocketAddress> out{std::move(parsed).value()};
  // A configured address gets no fallback, so its failure to bind is not hidden by a server on
  // another port.
  if (!config.address) out.push_back(*parse_socket_address(kFallbackDashboardAddress));
  return out;
}

size_t tracing_capacity_from(std::optional<std::string_view> text) {
  if (!text) return kDefaultTracingCapacity;
  auto parsed = env::parse_int<uint64_t>(*text);
  // The size check matters where size_t is narrower than 64 bits; without it the cast would cut
  // the number down.
  if (!parsed.ok() || *parsed > SIZE_MAX) return kDefaultTracingCapacity;
  return static_cast<size_t>(*parsed);
}

asio::awaitable<std::unique_ptr<DashboardServer>> start_dashboard(std::vector<SocketAddress> candidates,
                                                                  std::function<Router()> make_router,
                                                                  std::optional<size_t> tracing_capacity) {
  for (const SocketAddress& candidate : candidates) {
    // Recording is turned on before each attempt, so it is already on when a server starts, and
    // stays untouched when there are no candidates.
    if (tracing_capacity) {
      enable_tracing(*tracing_capacity);
    } else {
      const auto capacity_text = env::env_get("LORVIK_TRACING_CAPACITY");
      enable_tracing(tracing_capacity_from(capacity_text ? std::optional<std::string_view>(*capacity_text)
                                                         : std::nullopt));
    }
    auto starting = DashboardServer::start(candidate, make_router());
    auto started = co_await std::move(starting);
    if (started.ok()) co_return std::move(started).value();
    // A scheduler stopping while its dashboard starts tries no further.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return nullptr;
    LORVIK_LOG(LogLevel::Warn, "lorvik::scheduler", "Failed to start dashboard on ", candidate.to_string(),
               ": ", started.error().message);
  }
  co_return nullptr;
}

}  // namespace lorvik::scheduler::dashboard
