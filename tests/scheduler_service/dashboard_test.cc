// The dashboard as a scheduler service serves it: started with the service
// on 127.0.0.1, fed by the publisher on the scheduler thread, answering
// reports from the live state, and gone with the service's stop.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "comm/comm_test_util.h"
#include "comm/tcp.h"
#include "dashboard/dashboard_test_util.h"
#include "scheduler/observability/fanout.h"
#include "scheduler/service/service.h"
#include "scheduler/sim.h"
#include "scheduler_service/fake_cluster.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;
using comm::testing::run;
using comm::testing::run_until;
using dashboard::testing::http_get;
using dashboard::testing::WsClient;
namespace json = boost::json;

SchedulerOptions tcp_options(DashboardOptions dashboard) {
  SchedulerOptions options;
  options.transport = std::make_shared<comm::TcpTransport>();
  options.address = "127.0.0.1:0";
  options.dashboard = std::move(dashboard);
  return options;
}

DashboardOptions dashboard_at(std::optional<std::string> address, bool enabled = true) {
  DashboardOptions d;
  d.enabled = enabled;
  d.address = std::move(address);
  return d;
}

uint16_t port_of(const std::string& url) {
  return static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

// Whether anything still accepts connections on the port.
bool listening(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

class ServedDashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SchedulerService::start(tcp_options(dashboard_at("127.0.0.1:0")));
    ASSERT_TRUE(started.ok()) << started.error().message;
    service = std::move(started).value();
    cluster.transport = std::make_shared<comm::TcpTransport>();
    cluster.scheduler_address = service->address();
    for (int i = 0; i < 2; ++i) {
      auto w = std::make_shared<FakeWorkerPeer>(cluster, str_cat("w", i), 2);
      ASSERT_TRUE(run(loop, w->start()).ok());
      workers.push_back(w);
    }
    client = std::make_shared<FakeClient>(cluster, "client-1");
    ASSERT_TRUE(run(loop, client->start()).ok());
    run_until(loop, [&] { return service->cells().n_workers->load() == 2; });
    const auto url = service->dashboard_address();
    ASSERT_TRUE(url.has_value());
    ASSERT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
    port = port_of(*url);
  }

  void TearDown() override {
    if (service) service->stop();
    for (auto& w : workers) w->stop();
    if (client) client->stop();
    run_until(loop, [&] { return cluster.running == 0; });
  }

  runtime::EventLoop loop;
  FakeCluster cluster;
  std::unique_ptr<SchedulerService> service;
  std::vector<std::shared_ptr<FakeWorkerPeer>> workers;
  std::shared_ptr<FakeClient> client;
  uint16_t port = 0;
};

// Reports come from the live state through the answerer on the scheduler
// thread; the feed follows a workload to its end; the stop closes the feed,
// withdraws the address and frees the port.
TEST_F(ServedDashboardTest, ServesTheLiveClusterUntilTheStop) {
  EXPECT_EQ(http_get(port, "/health").status, 200u);
  const auto list = http_get(port, "/api/workers");
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_NE(list.body.find("\"w0\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"w1\""), std::string::npos) << list.body;

  WsClient feed(port);
  const json::object first = json::parse(feed.read()).as_object();
  EXPECT_EQ(first.at("status").at("workers").as_int64(), 2);
  EXPECT_EQ(first.at("workers").as_array().size(), 2u);

  SchedulerMessage::UpdateGraph g;
  g.client = SharedString("client-1");
  g.tasks = sim::independent(40);
  for (const auto& s : g.tasks) g.keys.push_back(s.key);
  const size_t n = g.keys.size();
  ASSERT_TRUE(run(loop, client->send(SchedulerMessage(std::move(g)))).ok());
  run_until(loop, [&] { return client->in_memory.size() == n; });
  // Every finished task shows in the stream, and the status counts them.
  size_t streamed = 0;
  int64_t in_memory = 0;
  for (int i = 0; i < 100 && (streamed < n || in_memory != static_cast<int64_t>(n)); ++i) {
    const json::object u = json::parse(feed.read()).as_object();
    streamed += u.at("task_stream").as_array().size();
    in_memory = u.at("status").at("tasks_memory").as_int64();
  }
  EXPECT_EQ(streamed, n);
  EXPECT_EQ(in_memory, static_cast<int64_t>(n));
  EXPECT_EQ(http_get(port, "/api/progress").status, 200u);

  // The browser answers the close frame while the service stops.
  auto closed = std::async(std::launch::async, [&] { return feed.read_until_closed(); });
  service->stop();
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(service->dashboard_address(), std::nullopt);
  EXPECT_FALSE(listening(port));
}

// The span and log queries over real connections: a worker that answers
// twice counts once, one that never answers holds the reply to the deadline,
// one whose connection is gone does not.
TEST_F(ServedDashboardTest, QueriesAskTheWorkersAndCountEachOnce) {
  auto get = [&](const std::string& target) {
    auto reply = std::async(std::launch::async, [&, target] { return http_get(port, target); });
    run_until(loop, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto got = reply.get();
    EXPECT_EQ(got.status, 200u) << target << got.body;
    return json::parse(got.body).as_object();
  };
  workers[0]->query_answers = 2;
  workers[1]->query_answers = 0;
  auto t0 = std::chrono::steady_clock::now();
  json::object spans = get("/api/spans?name=fake.");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, observability::kFanoutWait - std::chrono::milliseconds(50));
  EXPECT_EQ(spans.at("workers_queried").as_int64(), 2);
  EXPECT_EQ(spans.at("workers_responded").as_int64(), 1);
  ASSERT_EQ(spans.at("spans").as_array().size(), 1u);
  EXPECT_EQ(spans.at("spans").as_array()[0].at("worker").as_string(), "w0");

  workers[1]->query_answers = 1;
  json::object logs = get("/api/logs?worker=w1&limit=5");
  EXPECT_EQ(logs.at("workers_queried").as_int64(), 1);
  EXPECT_EQ(logs.at("workers_responded").as_int64(), 1);
  ASSERT_EQ(logs.at("logs").as_array().size(), 1u);
  EXPECT_EQ(json::serialize(logs.at("logs").as_array()[0].at("source")), R"({"type":"Worker","address":"w1"})");

  // Gone: once the scheduler has seen the connection close, the reply does
  // not wait for it. (Asked before that, the query could still be written
  // into the closing socket and wait out the deadline on a loaded machine.)
  workers[1]->stop();
  run_until(loop, [&] { return service->cells().n_workers->load() == 1; });
  t0 = std::chrono::steady_clock::now();
  json::object after = get("/api/spans?name=fake.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, observability::kFanoutWait);
  EXPECT_EQ(after.at("workers_queried").as_int64(), 1);
  EXPECT_EQ(after.at("workers_responded").as_int64(), 1);
}

struct OptionsCase {
  const char* name;
  DashboardOptions options;
  // What dashboard_address() gives: none, or an "http://" address.
  bool served;
  const char* start_error;  // nullptr when the start succeeds
};

class DashboardOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(DashboardOptionsTest, StartAndAddress) {
  const OptionsCase& c = GetParam();
  auto started = SchedulerService::start(tcp_options(c.options));
  if (c.start_error) {
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, c.start_error);
    return;
  }
  ASSERT_TRUE(started.ok()) << started.error().message;
  const auto url = (*started)->dashboard_address();
  EXPECT_EQ(url.has_value(), c.served);
  if (url) {
    EXPECT_EQ(http_get(port_of(*url), "/health").status, 200u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashboardOptionsTest,
    ::testing::Values(OptionsCase{"off", {}, false, nullptr},
                      OptionsCase{"on_any_port", dashboard_at("127.0.0.1:0"), true, nullptr},
                      // The address is checked even while the dashboard is off.
                      OptionsCase{"off_bad_address",
                                  dashboard_at("localhost:8787", false),
                                  false,
                                  "Invalid dashboard address: invalid socket address syntax"},
                      OptionsCase{"on_bad_address",
                                  dashboard_at("127.0.0.1:99999"),
                                  false,
                                  "Invalid dashboard address: invalid socket address syntax"}),
    [](const auto& info) { return std::string(info.param.name); });

// A configured address that is taken leaves the scheduler without a
// dashboard (only the default address falls back to a free port), and
// without failing its start.
TEST(DashboardAddressTest, TakenConfiguredAddressGivesNoDashboard) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = str_cat("127.0.0.1:", taken.local_endpoint().port());

  auto configured = SchedulerService::start(tcp_options(dashboard_at(busy)));
  ASSERT_TRUE(configured.ok()) << configured.error().message;
  EXPECT_EQ((*configured)->dashboard_address(), std::nullopt);
}

// The start's outcome is told once: the URL of a served dashboard (the later
// stop is not news to a caller that keeps the last URL), none for one that
// is off or cannot bind.
TEST(DashboardAddressTest, TheStartsOutcomeIsToldOnce) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = str_cat("127.0.0.1:", taken.local_endpoint().port());
  for (auto [options, served] : {std::pair{dashboard_at("127.0.0.1:0"), true},
                                 std::pair{dashboard_at(std::nullopt, false), false},
                                 std::pair{dashboard_at(busy), false}}) {
    std::mutex mu;
    std::vector<std::optional<std::string>> told;
    options.on_settled = [&](const std::optional<std::string>& url) {
      std::lock_guard lock(mu);
      told.push_back(url);
    };
    auto started = SchedulerService::start(tcp_options(options));
    ASSERT_TRUE(started.ok()) << started.error().message;
    const auto url = (*started)->dashboard_address();
    EXPECT_EQ(url.has_value(), served);
    (*started)->stop();
    EXPECT_EQ((*started)->dashboard_address(), std::nullopt);
    std::lock_guard lock(mu);
    EXPECT_EQ(told, std::vector<std::optional<std::string>>{url});
  }
}

}  // namespace
}  // namespace lorvik::scheduler
