// Cloud detection: the address and value helpers as tables, and the probes
// against a fake metadata server of the test's own on 127.0.0.1 (never the
// real link-local endpoint).
#include "comm/cloud.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/event_loop.h"
#include "support/loop.h"
#include "support/scoped_env.h"

namespace lorvik::comm::cloud {
namespace {

using namespace std::chrono_literals;

// The expectations fix the parsing: a scheme is dropped, the host is what precedes the last colon,
// letter case is ignored, and any 127.x.x.x address counts. "::1" without brackets or port is
// therefore cut to ":" and does not match.
TEST(CloudHelpers, IsLoopback) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"inproc://abc", true},
      {"LocalHost:8786", true},
      {"127.4.5.6:1", true},
      {"tcp://127.0.0.1:8786", true},
      {"tls://[::1]:8786", true},
      {"0.0.0.0:8786", false},
      {"tcp://10.1.2.3:8786", false},
      {"tcp://example.org:8786", false},
      {"::1", false},  // cut at its last ":"
      {"[::ffff:127.0.0.1]:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback(c.address), c.loopback) << c.address;
}

TEST(CloudHelpers, ZonesPathsBodiesAndValues) {
  // The region is the last path segment up to its last dash, so "us-central1-a" gives
  // "us-central1" and not "us".
  EXPECT_EQ(gcp_zone_to_region("projects/123/zones/us-central1-a"), "us-central1");
  EXPECT_EQ(gcp_zone_to_region("nodash"), std::nullopt);
  // With nothing before the dash the region would be empty, and that is reported as no region.
  EXPECT_EQ(gcp_zone_to_region("zones/-a"), std::nullopt);
  EXPECT_EQ(gcp_path_tail("projects/123/machineTypes/e2-standard-4"), "e2-standard-4");
  EXPECT_EQ(gcp_path_tail("projects/123/"), std::nullopt);
  // The newline that ends the body is trimmed, while a status other than 200 or a header block
  // with no blank line gives no body at all.
  EXPECT_EQ(response_body("HTTP/1.1 200 OK\r\nA: b\r\n\r\neu-west-1\n"), "eu-west-1");
  EXPECT_EQ(response_body("HTTP/1.1 404 Not Found\r\n\r\nx"), std::nullopt);
  EXPECT_EQ(response_body("HTTP/1.1 200 OK\r\nno end"), std::nullopt);
  EXPECT_EQ(safe_value("m5.large"), "m5.large");
  EXPECT_EQ(safe_value("bad\x1b[2Jtext"), std::nullopt);
  // An overlong value is cut to the limit and still returned, unlike one with control characters,
  // which is refused whole.
  EXPECT_EQ(safe_value(std::string(500, 'x'))->size(), kMaxValueBytes);
}

// One canned answer per path.
struct Answer {
  // Only 200 is sent with the reason "OK"; every other status goes out as "Not Found".
  int status = 200;
  std::string body;
  // Waited out after the request is recorded and before the status line is sent, so the client
  // sees no byte of the answer until then.
  std::chrono::milliseconds delay{0};
  bool endless = false;
};

// A metadata server on 127.0.0.1 that records every request it reads.
class FakeMetadata {
 public:
  // The socket is bound and listening before the accept thread starts, so a client may connect as
  // soon as the constructor returns. Port 0 lets the kernel pick a free port, which getsockname
  // then reads back for endpoint().
  explicit FakeMetadata(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. Setting stop_ ends an endless answer early, and shutting the listening
  // socket down wakes the accept call that thread_ blocks in. Only after thread_ is joined can
  // handlers_ no longer grow, so only then is it walked.
  ~FakeMetadata() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (std::thread& t : handlers_) t.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because handler threads may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      // Each connection gets its own thread, so a delayed or endless answer does not hold up other
      // requests. The handler owns the descriptor c and closes it.
      handlers_.emplace_back([this, c] { handle(c); });
    }
  }
  void handle(int c) {
    std::string request;
    char buf[4096];
    // The blank line is taken as the end of the request; a body would not be waited for. If the
    // peer hangs up first, what did arrive is still recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before anything is sent back, so a client that has its answer can rely on its
      // request being in the list.
      requests_.push_back(request);
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    // Takes what lies between the first and last space of the request line: in "GET /a HTTP/1.1"
    // these are at 3 and 6, so two characters from 4 give "/a". A query string stays part of the
    // path and must be in the key of answers_.
    const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    auto it = answers_.find(path);
    const Answer a = it == answers_.end() ? Answer{404, "", 0ms, false} : it->second;
    std::this_thread::sleep_for(a.delay);
    // No Content-Length is sent, so the client learns where the body ends only from the connection
    // closing.
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Not Found") +
                       "\r\nConnection: close\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    if (a.endless) {
      const std::string chunk(4096, 'x');
      // Until the client hangs up (or a bound, so the test always ends).
      for (int i = 0; i < 10'000 && !stop_; ++i) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error that ends the loop,
        // where SIGPIPE would otherwise kill the test process.
        if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      }
    } else {
      (void)::send(c, a.body.data(), a.body.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  // Not changed after construction, so handler threads look answers up without taking mu_, which
  // guards only requests_.
  std::map<std::string, Answer> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> handlers_;  // accept thread only, joined after it
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The token and region end in a newline on purpose: the tests expect both without it.
const std::map<std::string, Answer> kAws = {
    {"/latest/api/token", {200, "tok-123\n"}},
    {"/latest/meta-data/placement/region", {200, "eu-west-1\n"}},
    {"/latest/meta-data/instance-type", {200, "m5.large"}},
};

// Runs one detection to its end on an event loop of its own, so no loop state carries over between
// cases.
std::optional<CloudInfo> detect(const std::string& endpoint) {
  runtime::EventLoop loop;
  return testing::run(loop, detect_cloud(endpoint));
}

TEST(CloudProbe, AwsWithTokenAndHeaders) {
  FakeMetadata fake(kAws);
  EXPECT_EQ(detect(fake.endpoint()), (CloudInfo{"aws", "eu-west-1", "m5.large"}));
  bool put = false, region = false;
  for (const std::string& r : fake.requests()) {
    if (r.starts_with("PUT /latest/api/token HTTP/1.1\r\n")) {
      put = r.find("X-aws-ec2-metadata-token-ttl-seconds: 60\r\n") != std::string::npos &&
            r.find("Content-Length: 0\r\n") != std::string::npos &&
            r.find("Host: " + fake.endpoint() + "\r\n") != std::string::npos;
    }
    if (r.starts_with("GET /latest/meta-data/placement/region HTTP/1.1\r\n")) {
      // The token must come back exactly as issued but without its newline, or the header line
      // would be broken in two.
      region = r.find("X-aws-ec2-metadata-token: tok-123\r\n") != std::string::npos;
    }
    // These headers are checked only on requests that were made; the test does not demand that
    // this provider is asked. The Host is the public name although the connection goes to the
    // fake.
    if (r.starts_with("GET /computeMetadata/")) {
      EXPECT_NE(r.find("Metadata-Flavor: Google\r\n"), std::string::npos);
      EXPECT_NE(r.find("Host: metadata.google.internal\r\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(put);
  EXPECT_TRUE(region);
}

// A provider counts only if its region is usable, while a missing size is tolerated. That is why a
// token without a region falls through to Azure, and why a bad or late location leaves nothing.
TEST(CloudProbe, ProviderOrderAndFailures) {
  const std::string loc = "/metadata/instance/compute/location?api-version=2021-02-01&format=text";
  const std::string size = "/metadata/instance/compute/vmSize?api-version=2021-02-01&format=text";
  struct Case {
    const char* name;
    std::map<std::string, Answer> answers;
    std::optional<CloudInfo> want;
  } cases[] = {
      {"aws wins over azure",
       [&] {
         auto a = kAws;
         a[loc] = {200, "westeurope"};
         return a;
       }(),
       CloudInfo{"aws", "eu-west-1", "m5.large"}},
      {"gcp", {{"/computeMetadata/v1/instance/zone", {200, "projects/1/zones/us-central1-a"}},
               {"/computeMetadata/v1/instance/machine-type", {200, "projects/1/machineTypes/e2-small"}}},
       CloudInfo{"gcp", "us-central1", "e2-small"}},
      {"azure without a size", {{loc, {200, "westeurope"}}}, CloudInfo{"azure", "westeurope", std::nullopt}},
      {"aws token but no region: azure", {{"/latest/api/token", {200, "t"}}, {loc, {200, "westeurope"}}, {size, {200, "B2s"}}},
       CloudInfo{"azure", "westeurope", "B2s"}},
      {"404 everywhere", {}, std::nullopt},
      {"slower than 100 ms", {{loc, {200, "westeurope", 400ms}}}, std::nullopt},
      {"endless body", {{loc, {200, "", 0ms, true}}}, std::nullopt},
      {"control characters", {{loc, {200, "west\x1b[2Jeurope"}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps its answers and any handler still sleeping apart from the
    // next one.
    FakeMetadata fake(c.answers);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(detect(fake.endpoint()), c.want) << c.name;
    // Every request is bounded: three in a row at most, with slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
}

TEST(CloudProbe, SwitchedOffOrLoopbackSendsNothing) {
  FakeMetadata fake(kAws);
  runtime::EventLoop loop;
  {
    testing::ScopedEnv endpoint("LORVIK_CLOUD_METADATA_ENDPOINT", fake.endpoint());
    testing::ScopedEnv off("LORVIK_CLOUD_DETECT", "0");
    EXPECT_EQ(testing::run(loop, detect_for("tcp://0.0.0.0:8786")), std::nullopt);
  }
  {
    testing::ScopedEnv endpoint("LORVIK_CLOUD_METADATA_ENDPOINT", fake.endpoint());
    testing::ScopedEnv on("LORVIK_CLOUD_DETECT", "1");
    EXPECT_EQ(testing::run(loop, detect_for("tcp://127.0.0.1:8786")), std::nullopt);
    // Covers both blocks, since they share one fake: neither the switch nor the loopback address
    // let a connection through.
    EXPECT_EQ(fake.connections(), 0);
    // The counterpart that gives the zero above its meaning: with the same endpoint and switch, an
    // address that is not loopback does reach the fake.
    EXPECT_EQ(testing::run(loop, detect_for("tcp://0.0.0.0:8786")), (CloudInfo{"aws", "eu-west-1", "m5.large"}));
    EXPECT_GT(fake.connections(), 0);
  }
}

// A refused override falls back to the default endpoint and does not turn detection off. Both a
// missing port and port 0 are refused. Only the settings are read here, so nothing connects to the
// default endpoint.
TEST(CloudProbe, EndpointOverrideTakesOnlyIpLiterals) {
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"127.0.0.1:9", "127.0.0.1:9"},
      {"[::1]:80", "[::1]:80"},
      {"metadata.google.internal:80", std::string(kDefaultEndpoint)},  // a name is never resolved
      {"127.0.0.1", std::string(kDefaultEndpoint)},
      {"127.0.0.1:0", std::string(kDefaultEndpoint)},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv endpoint("LORVIK_CLOUD_METADATA_ENDPOINT", c.value);
    EXPECT_EQ(probe_settings().endpoint, c.want) << c.value;
  }
}

}  // namespace
}  // namespace lorvik::comm::cloud
