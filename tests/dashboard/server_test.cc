// The dashboard over real HTTP on 127.0.0.1: routes, methods, the embedded
// files and their fallback, the /api frame's answers, and the start-up's
// address handling.
#include <gtest/gtest.h>

#include <future>

#include <boost/json/parse.hpp>

#include "core/util/text.h"
#include "dashboard/dashboard_test_util.h"
#include "scheduler/dashboard/assets.h"

namespace lorvik::scheduler::dashboard {
namespace {

using namespace testing;

// Every test gets its own harness, and so its own server and port. No test sees requests, workers
// or activity stamps left by another.
class Server : public ::testing::Test {
 protected:
  // The versions are written with python before numpy, out of name order, so the exact reply
  // expected by the versions test depends on sorting rather than on this order.
  void SetUp() override { harness.start({{"python", "3.11.2"}, {"numpy", "1.26.4"}}); }
  DashboardHarness harness;
  uint16_t port() const { return harness.port; }
};

TEST_F(Server, ListensOnTheChosenPortOfLoopback) {
  EXPECT_EQ(harness.server->address().ip, "127.0.0.1");
  // Port 0 would be only a request for a free port. The address must report the port the socket
  // really got, because clients connect to it.
  EXPECT_NE(harness.server->address().port, 0);
  auto health = http_get(port(), "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, R"({"status":"ok"})");
}

TEST_F(Server, ThePageAndItsFiles) {
  auto page = http_get(port(), "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html");
  EXPECT_NE(page.body.find("<title>Lorvik \xc2\xb7 Dashboard</title>"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_NE(page.body.find("lorvik-theme"), std::string::npos);
  // Both names must give the same bytes, so a reload of either one shows the same page.
  EXPECT_EQ(http_get(port(), "/index.html").body, page.body);
  // Every file the manifest lists is served with its type; the page names the hashed ones.
  auto manifest = http_get(port(), "/.lorvik-dashboard-files");
  EXPECT_EQ(manifest.header("content-type"), "application/octet-stream");
  size_t listed = 0;
  // Each path, the last included, must end in a newline, since start moves one past it and the
  // loop ends when start reaches the body's size. For "a\nb\n", which is 4 bytes, start goes 0, 2,
  // 4.
  for (size_t start = 0; start < manifest.body.size();) {
    const size_t end = manifest.body.find('\n', start);
    const std::string path = manifest.body.substr(start, end - start);
    start = end + 1;
    ++listed;
    auto file = http_get(port(), "/" + path);
    // The status alone proves little here, because an unknown path outside /api also gets 200 with
    // the page. The type and body checks below show that the file itself was served.
    EXPECT_EQ(file.status, 200u) << path;
    EXPECT_EQ(file.header("content-type"), std::string(content_type_for(path))) << path;
    // The dereference relies on each listed path being in the embedded table. The served bytes
    // must equal the embedded ones exactly.
    EXPECT_EQ(file.body, std::string(find_asset(path)->bytes)) << path;
    EXPECT_EQ(file.header("content-security-policy"), page.header("content-security-policy")) << path;
    if (path.starts_with("assets/")) {
      EXPECT_NE(page.body.find("./" + path), std::string::npos) << path;
    }
  }
  // The embedded table holds exactly one entry more than the manifest lists. A file that is
  // embedded but left out of the manifest makes the two sides differ and fails here.
  EXPECT_EQ(listed + 1, all_assets().size());
  // Only the page's own files run, its one inline script by digest, and nothing inline besides.
  const std::string policy = page.header("content-security-policy");
  EXPECT_NE(policy.find("default-src 'none'; script-src 'self' 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'self';"), std::string::npos) << policy;
  // Searching for the bare word rules out both 'unsafe-inline' and 'unsafe-eval', in whichever
  // directive they might appear.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  // The fallback page must carry the same policy as the root, or a page opened through a deep link
  // would run under different rules.
  EXPECT_EQ(http_get(port(), "/workers/abc").header("content-security-policy"), policy);
  EXPECT_EQ(http_get(port(), "/favicon.png").header("content-type"), "image/png");
  EXPECT_EQ(http_get(port(), "/lorvik-fox.svg").header("content-type"), "image/svg+xml");
}

// One request target and the full answer expected for it. The target is sent as written, so cases
// can hold dot segments, doubled slashes and quotes.
struct FallbackCase {
  const char* target;
  unsigned status;
  const char* content_type;
  const char* body;  // null: the page
};

// Combines the started server with a case parameter, so each case runs against a fresh server.
class Fallback : public Server, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, UnknownPathsGetThePageExceptUnderApi) {
  const FallbackCase& c = GetParam();
  auto reply = http_get(port(), c.target);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.header("content-type"), c.content_type);
  // JSON errors are compared byte for byte, which also fixes their field order. The page is only
  // recognised by its root element, since its bytes are covered by the test of the page's files.
  if (c.body) {
    EXPECT_EQ(reply.body, c.body);
    (void)boost::json::parse(reply.body);  // valid JSON whatever the path held
  } else {
    EXPECT_NE(reply.body.find(R"(<div id="root"></div>)"), std::string::npos);
  }
}

// The cases mark the edge of the /api subtree. "/apix" gets the page, so the match is on a whole
// segment and not on a prefix. "//api/x" is reported as "/api/x", so the doubled slash is folded
// before the choice is made. The reported path drops the query but keeps a trailing slash, and
// "/api/progress/" is therefore not the same route as "/api/progress".
INSTANTIATE_TEST_SUITE_P(
    Paths, Fallback,
    ::testing::Values(FallbackCase{"/workers/abc", 200, "text/html", nullptr},
                      FallbackCase{"/assets/missing.js", 200, "text/html", nullptr},
                      FallbackCase{"/INDEX.HTML", 200, "text/html", nullptr},  // case matters
                      FallbackCase{"/apix", 200, "text/html", nullptr},
                      FallbackCase{"/../../etc/passwd", 200, "text/html", nullptr},  // never the file system
                      FallbackCase{"/api", 404, "application/json", R"({"error":"not found","path":"/api"})"},
                      FallbackCase{"/api/nope?x=1", 404, "application/json",
                                   R"({"error":"not found","path":"/api/nope"})"},
                      FallbackCase{"//api/x", 404, "application/json", R"({"error":"not found","path":"/api/x"})"},
                      FallbackCase{"/api/a\"b", 404, "application/json",
                                   R"({"error":"not found","path":"/api/a\"b"})"},
                      FallbackCase{"/api/progress/", 404, "application/json",
                                   R"({"error":"not found","path":"/api/progress/"})"},
                      FallbackCase{"/api/task/", 404, "application/json",
                                   R"({"error":"not found","path":"/api/task/"})"},
                      // A report at the root is not served under /api, nor one
                      // with a parameter on a longer path.
                      FallbackCase{"/api/metrics", 404, "application/json",
                                   R"({"error":"not found","path":"/api/metrics"})"},
                      FallbackCase{"/api/workers/a/b", 404, "application/json",
                                   R"({"error":"not found","path":"/api/workers/a/b"})"},
                      FallbackCase{"/api/v1", 404, "application/json", R"({"error":"not found","path":"/api/v1"})"}));

TEST_F(Server, HeadAnswersLikeGetWithoutABody) {
  auto get = http_get(port(), "/");
  auto head = http_request(port(), http::verb::head, "/");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/html");
  // A HEAD reply announces the length of the body that GET would send, though it sends none. A
  // length of 0 would misinform clients that use HEAD to learn the size.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Server, OtherMethodsOnKnownPathsAre405WithTheAllowedOnes) {
  // The targets cover the page, a plain handler, a report, a report with a path parameter and the
  // metrics at the root, so a route set up differently from the others would show.
  for (const char* target : {"/", "/health", "/api/progress", "/api/workers/x", "/metrics"}) {
    auto reply = http_request(port(), http::verb::post, target);
    EXPECT_EQ(reply.status, 405u) << target;
    // The header is compared as one string, so the order and the missing space after the comma are
    // part of the expectation.
    EXPECT_EQ(reply.header("allow"), "GET,HEAD") << target;
    EXPECT_TRUE(reply.body.empty()) << target;
  }
}

TEST_F(Server, EveryRequestStampsTheLastActivity) {
  // The stamp is cleared first, so that the value found later can only come from the request in
  // between. That request goes to a path without a route, which shows that the stamp does not
  // depend on a report being asked for.
  harness.on_scheduler([](SchedulerState& st) { st.tables().cells.last_active->reset(); });
  (void)http_get(port(), "/no/such/page");
  std::optional<uint64_t> stamped;
  harness.on_scheduler([&](SchedulerState& st) {
    // The stamp is read under its own mutex, and copied out so that the check below needs no lock.
    std::lock_guard lock(*st.tables().cells.last_active_mu);
    stamped = *st.tables().cells.last_active;
  });
  EXPECT_TRUE(stamped.has_value());
}

TEST_F(Server, ProgressAndWorkersComeFromTheAnswerer) {
  // The worker is registered through the scheduler's own message handling, so the replies below
  // reflect real state and not a prepared report.
  harness.on_scheduler([](SchedulerState& st) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address("inproc://w/1");
    reg.nthreads = 2;
    reg.memory_bytes = 1000;
    // A failed ASSERT inside a lambda leaves only the lambda. The test would go on, and the checks
    // on the thread count and the worker list would then fail too.
    ASSERT_TRUE(drive(st).register_worker(reg).ok());
  });
  auto progress = http_get(port(), "/api/progress");
  EXPECT_EQ(progress.status, 200u);
  EXPECT_EQ(progress.header("content-type"), "application/json");
  auto json = boost::json::parse(progress.body).as_object();
  // The one registered worker has 2 threads, so the total is 2.
  EXPECT_EQ(json["total_threads"].as_int64(), 2);

  auto list = boost::json::parse(http_get(port(), "/api/workers").body).as_object();
  EXPECT_EQ(list["workers"].as_array().size(), 1u);
  // The address is one path segment: its slashes are sent as %2F.
  auto detail = http_get(port(), "/api/workers/inproc%3A%2F%2Fw%2F1?limit=5000&unknown=1");
  // Neither the large limit nor the unknown parameter in the query is an error. Only values that
  // do not parse are refused, as the BadQuery cases show.
  EXPECT_EQ(detail.status, 200u);
  EXPECT_EQ(boost::json::parse(detail.body).as_object()["worker"].as_object()["address"].as_string(),
            "inproc://w/1");
  // The route exists but the worker does not, so the 404 has an empty body, unlike the JSON error
  // that an unknown path under /api gets.
  auto unknown = http_get(port(), "/api/workers/tcp%3A%2F%2Fnobody%3A1");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_TRUE(unknown.body.empty());
  auto head = http_request(port(), http::verb::head, "/api/progress");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
}

// Only the start of the body is compared, which leaves the wording of the detailed reason free to
// change.
struct BadQueryCase {
  const char* target;
  const char* body_start;
};

class BadQuery : public Server, public ::testing::WithParamInterface<BadQueryCase> {};

TEST_P(BadQuery, AnsweredWith400AndTheReason) {
  auto reply = http_get(port(), GetParam().target);
  EXPECT_EQ(reply.status, 400u);
  // These refusals are plain text, not the JSON form used for unknown paths, so a client must look
  // at the type before it parses the body.
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(reply.body.starts_with(GetParam().body_start)) << reply.body;
}

// The limit cases are an empty value, a negative one, a word and a repeated parameter. The bytes
// ff and fe never occur in UTF-8, so the last case is refused because of its path parameter and
// has a different message.
INSTANTIATE_TEST_SUITE_P(
    Queries, BadQuery,
    ::testing::Values(BadQueryCase{"/api/workers/a?limit=", "Failed to deserialize query string: "},
                      BadQueryCase{"/api/workers/a?limit=-1", "Failed to deserialize query string: "},
                      BadQueryCase{"/api/queued?limit=abc", "Failed to deserialize query string: "},
                      BadQueryCase{"/api/erred?limit=1&limit=2", "Failed to deserialize query string: "},
                      BadQueryCase{"/api/tasks?limit=x", "Failed to deserialize query string: "},
                      BadQueryCase{"/api/graph/transitions?since=-1", "Failed to deserialize query string: "},
                      BadQueryCase{"/api/task/%ff%fe", "Invalid URL"}));

// The dashboard's public routes, by report number.
constexpr std::string_view kRoutes[] = {
    "/api/progress",          "/api/groups",           "/api/groups/graph",
    "/api/v1/adaptive_target", "/api/tasks",            "/api/task/{key}",
    "/api/story/{key}",        "/api/logs",             "/api/spans",
    "/api/cluster",            "/api/workers",          "/api/workers/{address}",
    "/api/task/{key}/dependencies", "/api/task/{key}/dependents", "/api/events",
    "/api/graph",              "/api/graph/transitions", "/api/queued",
    "/api/transfers",          "/api/transfers/prefixes", "/api/compression/prefixes",
    "/api/erred",              "/api/blocked",          "/metrics",
};

// The route of every report of the list asks for that report and no other,
// with its path parameter decoded and its limit resolved; a reply that never
// comes is 503.
TEST(ServerRoutes, EveryReportsRouteAsksForThatReport) {
  // Without the answerer nothing else takes requests from the queue, so the test can take each one
  // itself and look at it.
  DashboardHarness harness(/*run_answerer=*/false);
  harness.start();
  size_t number = 0;
  // The lambda runs once per report type, in list order, and number is the position that ties
  // together the route, the report type and the variant's alternative. An ASSERT that fails leaves
  // only the current call and skips the increment, so the count after the loop is wrong as well.
  observability::Reports::for_each([&]<class R>() {
    ASSERT_LT(number, std::size(kRoutes));
    EXPECT_EQ(R::path, kRoutes[number]);
    std::string target;
    // Copies the route up to each parameter and puts the encoded value in its place.
    // "/api/task/{key}/dependents" becomes "/api/task/a%2Fb/dependents". With no brace left,
    // substr copies the whole rest and the loop breaks.
    for (std::string_view rest = R::path; !rest.empty();) {
      const size_t open = rest.find('{');
      target += rest.substr(0, open);
      if (open == std::string_view::npos) break;
      target += "a%2Fb";  // one segment, "a/b" decoded
      rest.remove_prefix(rest.find('}', open) + 1);
    }
    target += "?limit=5000&unknown=1";
    // The call blocks until the reply arrives, and the reply waits for this thread to deal with
    // the request, so it must run on a thread of its own. The future's destructor waits for that
    // thread. The request is declared later and so is destroyed first, which lets an early return
    // finish.
    auto reply = std::async(std::launch::async, [&] { return http_get(harness.port, target); });
    auto request = harness.take_request();
    ASSERT_TRUE(request.has_value()) << target;
    EXPECT_EQ(request->index(), number) << target;
    // The pointer is null when the variant holds another report's request. It points into request,
    // so it must not be used after the reset below.
    const auto* asked = std::get_if<observability::Request<R>>(&*request);
    ASSERT_NE(asked, nullptr) << target;
    using P = typename R::Payload;
    if constexpr (observability::path_params_of<P>() == 1) {
      EXPECT_EQ(asked->payload.key, "a/b") << target;
    }
    // The check is made at compile time, so payloads without a limit field skip this block instead
    // of failing to build.
    if constexpr (requires(P p) { p.limit = uint64_t{0}; }) {
      // Resolved by the handler, or passed on as parsed in a query record.
      const uint64_t expected = observability::QueryRecord<P> ? 5000 : observability::LimitQuery::kMax;
      EXPECT_EQ(asked->payload.limit, expected) << target;
    }
    // This must come before reply.get(): while the request lives, so does its sender, and the
    // handler would keep waiting for an answer.
    request.reset();  // the reply sender goes unanswered
    EXPECT_EQ(reply.get().status, 503u) << target;
    ++number;
  });
  // The two counts catch a report that has no route in the table, a route without a report, and a
  // request alternative that the report list lacks.
  EXPECT_EQ(number, std::size(kRoutes));
  EXPECT_EQ(number, std::variant_size_v<observability::ObservabilityRequest>);
}

TEST_F(Server, VersionsComeFromTheHandlerStateInNameOrder) {
  auto reply = http_get(port(), "/api/versions");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"versions":{"numpy":"1.26.4","python":"3.11.2"}})");
}

TEST(ServerQueue, FullQueueIs503AtOnceWhileVersionsStillAnswer) {
  // Nothing drains the queue, so it stays full once the loop below has filled it.
  DashboardHarness harness(/*run_answerer=*/false);
  harness.start();
  // Fill the queue as 16 waiting requests would.
  auto sender = harness.request_sender();
  // The receivers are kept alive for the whole test, so each queued request still has someone
  // waiting for its answer.
  std::vector<runtime::OneshotReceiver<observability::ProgressReport>> waiting;
  for (size_t i = 0; i < observability::kRequestQueueCapacity; ++i) {
    auto [tx, rx] = runtime::oneshot<observability::ProgressReport>();
    ASSERT_EQ(sender.try_send(observability::Request<observability::report::Progress>{{}, std::move(tx)}), runtime::TrySendError::kNone);
    waiting.push_back(std::move(rx));
  }
  // This request is one more than the queue holds. It must be refused right away and not wait for
  // a free place.
  auto refused = http_get(harness.port, "/api/progress");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_TRUE(refused.body.empty());
  // The versions need no place in the queue, so they still answer when every report is refused.
  EXPECT_EQ(http_get(harness.port, "/api/versions").status, 200u);
}

TEST(ServerQueue, ClosedQueueIs503) {
  DashboardHarness harness(/*run_answerer=*/false);
  harness.start();
  // With the receiving end gone, a request can never be answered. The handler must notice that and
  // reply, not hang.
  harness.drop_answerer_end();
  auto reply = http_get(harness.port, "/api/workers");
  EXPECT_EQ(reply.status, 503u);
  EXPECT_TRUE(reply.body.empty());
}

TEST(ServerStart, TakenAddressFailsAndTheDefaultFallsBack) {
  DashboardHarness first;
  first.start();
  // The first server stays alive to the end of the test, so this address remains in use for every
  // attempt below.
  const SocketAddress taken = first.server->address();
  runtime::EventLoop loop;
  Router router = build_router(DashboardState{observability::update_channel().first.subscriber()}, std::nullopt,
                               std::nullopt, std::nullopt);
  auto failed = loop.block_on(DashboardServer::start(taken, router));
  ASSERT_FALSE(failed.ok());
  // On Linux, error 98 is EADDRINUSE. The message must keep the system's number so that the cause
  // can be recognised.
  EXPECT_NE(failed.error().message.find("(os error 98)"), std::string::npos) << failed.error().message;

  // No address configured: the default, then 127.0.0.1:0.
  auto defaults = dashboard_candidates(DashboardConfig{});
  ASSERT_TRUE(defaults.ok());
  ASSERT_EQ(defaults->size(), 2u);
  EXPECT_EQ((*defaults)[0].to_string(), "127.0.0.1:8787");
  EXPECT_EQ((*defaults)[1].to_string(), "127.0.0.1:0");
  // The first candidate is in use, so the start moves on to port 0, where the system picks a free
  // port. The result must be neither the taken port nor 0.
  auto started = loop.block_on(start_dashboard({taken, (*defaults)[1]}, [&] { return router; }));
  ASSERT_NE(started, nullptr);
  EXPECT_NE(started->address().port, taken.port);
  EXPECT_NE(started->address().port, 0);

  // A configured address is tried alone.
  auto configured = dashboard_candidates(DashboardConfig{"[::1]:9000"});
  ASSERT_EQ(configured->size(), 1u);
  EXPECT_EQ((*configured)[0].to_string(), "[::1]:9000");
  // A host name is refused, not looked up: only a literal IP address with a port is accepted.
  auto bad = dashboard_candidates(DashboardConfig{"localhost:80"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Invalid dashboard address: invalid socket address syntax");
  // When the last candidate fails too, the result is a null pointer and not an error, so callers
  // must check for null.
  EXPECT_EQ(loop.block_on(start_dashboard({taken}, [&] { return router; })), nullptr);
}

TEST(DashboardAddressSlot, UnknownThenSetOnceForEveryWaiter) {
  DashboardAddress slot;
  // The value is an optional inside an optional. An empty outer one means not known yet, and an
  // empty inner one means known to have no address.
  EXPECT_FALSE(slot.peek().has_value());
  std::optional<std::string> seen;
  // The waiter may reach wait before or after the set below, and must get the address in both
  // orders. The join comes before seen is read, so seen needs no lock.
  std::thread waiter([&] { seen = slot.wait(); });
  slot.set("http://127.0.0.1:8787");
  waiter.join();
  EXPECT_EQ(seen, "http://127.0.0.1:8787");
  // A second set replaces the stored address, and setting nothing still counts as known.
  slot.set(std::nullopt);
  ASSERT_TRUE(slot.peek().has_value());
  EXPECT_FALSE(slot.peek()->has_value());
}

TEST(SocketAddresses, ParseAndShow) {
  EXPECT_EQ(parse_socket_address("127.0.0.1:8787")->to_string(), "127.0.0.1:8787");
  EXPECT_EQ(parse_socket_address("[::1]:0")->to_string(), "[::1]:0");
  // The bad forms include a missing or empty port, a port one above 65535, an IPv6 address without
  // brackets, a missing colon after the bracket, too few octets, a sign before the port and a
  // leading space.
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]80", "1.2.3:4",
                          "127.0.0.1:+80", " 127.0.0.1:80"}) {
    EXPECT_FALSE(parse_socket_address(bad).ok()) << bad;
  }
}

TEST(TracingCapacity, DefaultsForAnythingUnusable) {
  EXPECT_EQ(tracing_capacity_from(std::nullopt), 1000000u);
  EXPECT_EQ(tracing_capacity_from(""), 1000000u);
  EXPECT_EQ(tracing_capacity_from("x"), 1000000u);
  // A leading plus is accepted here, though it is refused in a port.
  EXPECT_EQ(tracing_capacity_from("+500"), 500u);
  // Twenty nines exceed the largest 64-bit value, about 1.8e19, so the default is used and the
  // number is not cut to fit.
  EXPECT_EQ(tracing_capacity_from("99999999999999999999"), 1000000u);
}

}  // namespace
}  // namespace lorvik::scheduler::dashboard
