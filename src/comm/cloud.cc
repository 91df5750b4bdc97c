/*
 * Asks a metadata endpoint over plain HTTP/1.1 which provider hosts the machine. detect_for is the
 * gate: it passes the address check and the environment settings before detect_cloud starts the
 * three provider probes together. Each probe sends its requests one after another through
 * http_request, which opens a new socket, races the exchange against a timer and hands the raw
 * answer to response_body. The requests share no state, so a failed one surfaces only as an empty
 * optional, and the probe decides whether that value was essential.
 */
#include "comm/cloud.h"

#include <array>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/util/env.h"
#include "core/util/text_cut.h"

namespace lorvik::comm::cloud {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes an operation's error code part of the awaited result instead of an exception, so the
// coroutines below can turn a failure into an absent answer without a try block.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A value without a slash is returned whole; one that ends in a slash gives an empty segment,
// which callers must handle.
std::string_view last_segment(std::string_view value) {
  const size_t slash = value.rfind('/');
  return slash == std::string_view::npos ? value : value.substr(slash + 1);
}

// "ip:port" or "[ip6]:port" as an endpoint; nothing for a name or no port.
std::optional<tcp::endpoint> literal_endpoint(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The length test comes before text[close + 1] is read, so a text ending at the bracket is
    // refused and not read past. For "[::1]:80", close is 4, the host is the 3 characters from 1
    // and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  // make_address parses literals only and does no look-up, so a host name ends here as an error.
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  const auto number = env::parse_int<uint16_t>(port);
  if (!number.ok() || *number == 0) return std::nullopt;
  return tcp::endpoint(address, *number);
}

// Connects, writes and reads to the end, capped at kMaxResponseBytes.
Task<std::optional<std::string>> exchange(tcp::socket& socket, tcp::endpoint endpoint, std::string request) {
  // The socket is held by reference and must outlive this coroutine; http_request keeps it in its
  // own frame until the race is over.
  auto [connect_ec] = co_await socket.async_connect(endpoint, use_tuple);
  if (connect_ec) co_return std::nullopt;
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (write_ec) co_return std::nullopt;
  (void)written;
  std::string response;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    // Appended before the error is looked at, so bytes that arrive are counted first. The cap is
    // tested after each append, so the string holds at most 16384 + 4096 bytes before the answer
    // is dropped.
    response.append(chunk.data(), n);
    if (response.size() > kMaxResponseBytes) co_return std::nullopt;
    // Only the peer closing the connection marks the end of a response; no length header is read.
    // That is why the requests send "Connection: close": on a connection left open, even a
    // complete answer would run into the time limit.
    if (read_ec == asio::error::eof) co_return response;
    if (read_ec) co_return std::nullopt;
  }
}

// Swallows the wait's error, so the timer ends normally whether it expires or is cancelled because
// the exchange finished first.
Task<void> expire(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(use_tuple);
  (void)ec;
}

// The line and headers must come without line ends; each gets its CRLF here, and the last empty
// line closes the header section. No body is ever added.
std::string request_text(std::string_view line, std::initializer_list<std::string> headers) {
  std::string out(line);
  out += "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "\r\n";
  return out;
}

// The endpoint's address as a Host header value.
std::string host_of(std::string_view endpoint) { return std::string(endpoint); }

// For answers that are usable as they stand: an empty body counts as no answer, and the rest must
// pass safe_value.
Task<std::optional<std::string>> value_of(std::string endpoint, std::string request) {
  auto asking = http_request(std::move(endpoint), std::move(request));
  auto body = co_await std::move(asking);
  if (!body || body->empty()) co_return std::nullopt;
  co_return safe_value(*body);
}

}  // namespace

bool is_loopback(std::string_view address) {
  if (address.starts_with("inproc://")) return true;
  if (const size_t scheme = address.rfind("://"); scheme != std::string_view::npos) address = address.substr(scheme + 3);
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    host = address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    const size_t colon = address.rfind(':');
    host = colon == std::string_view::npos ? address : address.substr(0, colon);
  }
  if (env::equals_ignore_ascii_case(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return v4.to_bytes()[0] == 127;
  const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
  if (!ec) return v6.is_loopback();
  return false;
}

std::optional<std::string> gcp_zone_to_region(std::string_view zone) {
  const std::string_view segment = last_segment(zone);
  const size_t dash = segment.rfind('-');
  // In "us-central1-a" the last dash is at 11, which leaves "us-central1". A dash at 0 would leave
  // an empty region, so it is refused like a missing one.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(segment.substr(0, dash));
}

std::optional<std::string> gcp_path_tail(std::string_view value) {
  const std::string_view tail = trim_blanks(last_segment(value));
  if (tail.empty()) return std::nullopt;
  return std::string(tail);
}

std::optional<std::string> response_body(std::string_view response) {
  const size_t end = response.find("\r\n\r\n");
  // Without the blank line the headers never ended, so a truncated response is absent, not an
  // empty body.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view status = response.substr(0, response.find('\n'));
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  if (status.find(" 200") == std::string_view::npos) return std::nullopt;
  return std::string(trim_blanks(response.substr(end + 4)));
}

std::optional<std::string> safe_value(std::string_view text) {
  // The whole text is checked before the cut, so a control character beyond the kept length still
  // rejects the value.
  if (text_cut::has_control(text)) return std::nullopt;
  return std::string(text_cut::cut(text, kMaxValueBytes));
}

ProbeSettings probe_settings() {
  ProbeSettings s;
  if (auto flag = env::env_get("LORVIK_CLOUD_DETECT"); flag && trim_blanks(*flag) == "0") s.enabled = false;
  if (auto endpoint = env::env_get("LORVIK_CLOUD_METADATA_ENDPOINT")) {
    const std::string_view text = trim_blanks(*endpoint);
    // An override that does not parse is ignored without notice and the default endpoint stays.
    if (literal_endpoint(text)) s.endpoint = std::string(text);
  }
  return s;
}

Task<std::optional<std::string>> http_request(std::string endpoint, std::string request) {
  const auto target = literal_endpoint(endpoint);
  if (!target) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  // One deadline covers connecting, writing and reading together; it is not restarted between
  // them.
  timer.expires_after(kRequestLimit);
  using namespace asio::experimental::awaitable_operators;
  auto asking = exchange(socket, *target, std::move(request));
  auto waiting = expire(timer);
  auto either = std::move(asking) || std::move(waiting);
  // Whichever side finishes first cancels the other, and the await resumes only when both have
  // ended, so their references to socket and timer stay valid. Index 1 means the timer won; index
  // 0 can still hold an empty optional, from an exchange that failed.
  auto outcome = co_await std::move(either);
  if (outcome.index() != 0) co_return std::nullopt;
  auto response = std::move(std::get<0>(outcome));
  if (!response) co_return std::nullopt;
  co_return response_body(*response);
}

Task<std::optional<CloudInfo>> detect_aws(std::string endpoint) {
  const std::string host = "Host: " + host_of(endpoint);
  auto asking_token = http_request(endpoint, request_text("PUT /latest/api/token HTTP/1.1",
                                                         {host, "X-aws-ec2-metadata-token-ttl-seconds: 60",
                                                          "Content-Length: 0", "Connection: close"}));
  auto token = co_await std::move(asking_token);
  // safe_value serves only as a test here: a line break in the token would split the header built
  // from it. The header carries the token whole, since a cut one would no longer be the token
  // issued.
  if (!token || !safe_value(*token)) co_return std::nullopt;
  const std::string token_header = "X-aws-ec2-metadata-token: " + *token;
  auto asking_region = value_of(
      endpoint, request_text("GET /latest/meta-data/placement/region HTTP/1.1", {host, token_header, "Connection: close"}));
  auto region = co_await std::move(asking_region);
  if (!region) co_return std::nullopt;
  auto asking_type = value_of(
      endpoint, request_text("GET /latest/meta-data/instance-type HTTP/1.1", {host, token_header, "Connection: close"}));
  auto type = co_await std::move(asking_type);
  // The region is required but the type is not: if the last request fails, the result still names
  // the provider and region.
  co_return CloudInfo{"aws", std::move(*region), std::move(type)};
}

Task<std::optional<CloudInfo>> detect_gcp(std::string endpoint) {
  // The Host header names the metadata host even though the connection goes to `endpoint`, which
  // may be overridden.
  const std::string host = "Host: " + std::string(kGcpMetadataHost);
  auto asking_zone = http_request(endpoint, request_text("GET /computeMetadata/v1/instance/zone HTTP/1.1",
                                                         {host, "Metadata-Flavor: Google", "Connection: close"}));
  auto zone = co_await std::move(asking_zone);
  if (!zone) co_return std::nullopt;
  // The zone is fetched with http_request, not value_of, because the region sits at the end of a
  // path and a cut made first could remove it.
  auto region = gcp_zone_to_region(*zone);
  if (!region || !safe_value(*region)) co_return std::nullopt;
  auto asking_type = http_request(endpoint, request_text("GET /computeMetadata/v1/instance/machine-type HTTP/1.1",
                                                         {host, "Metadata-Flavor: Google", "Connection: close"}));
  auto machine = co_await std::move(asking_type);
  std::optional<std::string> type;
  if (machine) {
    if (auto tail = gcp_path_tail(*machine)) type = safe_value(*tail);
  }
  // Dereferencing is sound because the same unchanged region passed safe_value above.
  co_return CloudInfo{"gcp", *safe_value(*region), std::move(type)};
}

Task<std::optional<CloudInfo>> detect_azure(std::string endpoint) {
  const std::string host = "Host: " + host_of(endpoint);
  auto asking_location = value_of(
      endpoint, request_text("GET /metadata/instance/compute/location?api-version=2021-02-01&format=text HTTP/1.1",
                             {host, "Metadata: true", "Connection: close"}));
  auto location = co_await std::move(asking_location);
  if (!location) co_return std::nullopt;
  auto asking_size = value_of(
      endpoint, request_text("GET /metadata/instance/compute/vmSize?api-version=2021-02-01&format=text HTTP/1.1",
                             {host, "Metadata: true", "Connection: close"}));
  auto size = co_await std::move(asking_size);
  co_return CloudInfo{"azure", std::move(*location), std::move(size)};
}

Task<std::optional<CloudInfo>> detect_cloud(std::string endpoint) {
  using namespace asio::experimental::awaitable_operators;
  auto aws = detect_aws(endpoint);
  auto gcp = detect_gcp(endpoint);
  auto azure = detect_azure(endpoint);
  // A probe that finds nothing still completes normally, so it does not cancel the others. All
  // three are awaited, and the longest chain, AWS with three requests of up to 100 ms, bounds the
  // wait at about 300 ms.
  auto all = std::move(aws) && std::move(gcp) && std::move(azure);
  auto [a, g, z] = co_await std::move(all);
  // The fixed order settles the result if more than one probe accepts the answers, whichever
  // finished first.
  if (a) co_return a;
  if (g) co_return g;
  co_return z;
}

Task<std::optional<CloudInfo>> detect_for(std::string own_address) {
  // Tested before the settings are read, so a loopback service never reaches the environment or
  // the network.
  if (is_loopback(own_address)) co_return std::nullopt;
  const ProbeSettings settings = probe_settings();
  if (!settings.enabled) co_return std::nullopt;
  auto detecting = detect_cloud(settings.endpoint);
  co_return co_await std::move(detecting);
}

}  // namespace lorvik::comm::cloud
