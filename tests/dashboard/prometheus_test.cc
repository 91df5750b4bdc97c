// The scheduler's Prometheus text: its blocks, numbers and label escapes,
// built from a state, and served at /metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "core/util/text.h"
#include "dashboard/dashboard_test_util.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/prometheus.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::ReportFixture;
using testing::S;

// The sample lines of one metric, without the HELP and TYPE lines.
std::vector<std::string> samples_of(const std::string& text, std::string_view metric) {
  // Walks the text line by line and copies the matches, so the result outlives a text passed as a
  // temporary. Needs a line feed after each line, the last included.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.starts_with("#")) continue;
    // Cuts the name at the label brace or the space before the value and compares it whole, so
    // asking for vovo_scheduler_tasks does not also return vovo_scheduler_tasks_forgotten_total.
    const std::string_view name = line.substr(0, line.find_first_of("{ "));
    if (name == metric) out.emplace_back(line);
  }
  return out;
}

using PrometheusText = ReportFixture;

// States are a fixed set and get a sample even at 0. The per-prefix metrics have nothing to list
// yet, so they end at their HELP and TYPE lines.
TEST_F(PrometheusText, FreshSchedulerHasEveryBlockAndNoPrefixSamples) {
  const std::string text = compute_prometheus_text(st);
  // The desired worker count is asked from the state, so this test fixes the layout and not the
  // sizing rule. Comparing the whole text also fixes the order of the blocks and the final line
  // feed.
  const std::string expected =
      "# HELP vovo_scheduler_clients Number of clients connected\n"
      "# TYPE vovo_scheduler_clients gauge\n"
      "vovo_scheduler_clients 0\n"
      "# HELP vovo_scheduler_workers Number of workers known by scheduler\n"
      "# TYPE vovo_scheduler_workers gauge\n"
      "vovo_scheduler_workers{state=\"idle\"} 0\n"
      "vovo_scheduler_workers{state=\"partially_saturated\"} 0\n"
      "vovo_scheduler_workers{state=\"saturated\"} 0\n"
      "vovo_scheduler_workers{state=\"paused\"} 0\n"
      "vovo_scheduler_workers{state=\"retiring\"} 0\n"
      "# HELP vovo_scheduler_desired_workers Number of workers scheduler needs for task graph\n"
      "# TYPE vovo_scheduler_desired_workers gauge\n"
      "vovo_scheduler_desired_workers " + std::to_string(st.adaptive_target()) + "\n"
      "# HELP vovo_scheduler_tasks Number of tasks known by scheduler\n"
      "# TYPE vovo_scheduler_tasks gauge\n"
      "vovo_scheduler_tasks{state=\"memory\"} 0\n"
      "vovo_scheduler_tasks{state=\"released\"} 0\n"
      "vovo_scheduler_tasks{state=\"queued\"} 0\n"
      "vovo_scheduler_tasks{state=\"processing\"} 0\n"
      "vovo_scheduler_tasks{state=\"waiting\"} 0\n"
      "vovo_scheduler_tasks{state=\"no-worker\"} 0\n"
      "vovo_scheduler_tasks{state=\"erred\"} 0\n"
      "# HELP vovo_scheduler_tasks_forgotten_total Total number of processed tasks no longer in memory and "
      "already removed from the scheduler job queue\n"
      "# TYPE vovo_scheduler_tasks_forgotten_total counter\n"
      "vovo_scheduler_tasks_forgotten_total 0\n"
      "# HELP vovo_scheduler_task_groups Number of task groups known by scheduler\n"
      "# TYPE vovo_scheduler_task_groups gauge\n"
      "vovo_scheduler_task_groups 0\n"
      "# HELP vovo_scheduler_tasks_compute_seconds_total Total amount of compute time spent in each prefix\n"
      "# TYPE vovo_scheduler_tasks_compute_seconds_total counter\n"
      "# HELP vovo_scheduler_tasks_output_bytes Current number of bytes in memory (without duplicates) for each "
      "prefix\n"
      "# TYPE vovo_scheduler_tasks_output_bytes gauge\n";
  EXPECT_EQ(text, expected);
}

// A worker can be idle and paused at once, so taking both counts from the number of workers can
// pass below zero. Three workers less one idle and one paused leave 1 partially saturated; two
// less two idle and two paused would be -2, and 0 is expected.
TEST_F(PrometheusText, WorkerStatesNeverGoNegative) {
  struct Case {
    const char* name;
    std::vector<bool> paused;  // per worker
    size_t idle;               // the first `idle` workers stay idle
    // In the order of the labels array below.
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"three, one paused, one idle", {false, true, false}, 1, {"1", "1", "0", "1", "0"}},
      {"two, both idle and paused", {true, true}, 2, {"2", "0", "0", "2", "0"}},
      {"one busy", {false}, 0, {"0", "1", "0", "0", "0"}},
  };
  for (const Case& c : cases) {
    // A new state for each case, so workers of one case do not count in the next.
    SchedulerState local(Settings{}, clock);
    // The worker's processing set holds pointers to these tasks. A deque keeps its elements in
    // place as it grows at the end, which a vector would not.
    std::deque<TaskState> running;
    for (size_t i = 0; i < c.paused.size(); ++i) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(str_cat("tcp://w", i, ":1"));
      reg.nthreads = 1;
      reg.memory_bytes = 1 << 20;
      ASSERT_TRUE(drive(local).register_worker(reg).ok());
      SchedWorkerState& ws = *access(local).worker(reg.address);
      // Set without refreshing the idle set, so a worker that is already idle stays there while
      // paused, as the second case needs.
      ws.metrics.paused = c.paused[i];
      if (i >= c.idle) {
        // One task on its one thread: no longer idle.
        TaskState& ts = running.emplace_back();
        ts.key = Key(str_cat("run-", i));
        ws.processing.insert(&ts);
        // Must follow the insert, since idleness is judged again from what the worker is now
        // processing.
        access(local).refresh_idle(ws);
      }
    }
    // Confirms the setup before the text is checked, so a wrong idle set is not mistaken for a
    // wrong sample.
    ASSERT_EQ(local.idle().size(), c.idle) << c.name;
    const auto lines = samples_of(compute_prometheus_text(local), "vovo_scheduler_workers");
    ASSERT_EQ(lines.size(), 5u) << c.name;
    const char* labels[] = {"idle", "partially_saturated", "saturated", "paused", "retiring"};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(lines[i], str_cat("vovo_scheduler_workers{state=\"", labels[i], "\"} ", c.expected[i])) << c.name;
    }
  }
}

TEST_F(PrometheusText, PrefixesCountByStateAndWriteTheirTotals) {
  auto& done = prefix("done");
  // This prefix has nothing but forgotten tasks. It still gets its compute and byte samples, but
  // does not count as a task group.
  done.state_counts[static_cast<size_t>(S::Forgotten)] = 7;
  done.total_duration = 3.0;
  // A negative size must come out as 0.
  done.memory_bytes = -5;
  auto& busy = prefix("busy");
  // Different numbers from 1 to 8, so a count printed under the wrong state label shows up.
  // Released is 1, waiting 2, queued 3, no-worker 4, processing 5, memory 6, erred 7, forgotten 8.
  busy.state_counts = {1, 2, 3, 4, 5, 6, 7, 8};
  busy.total_duration = 0.25;
  busy.memory_bytes = 4096;
  const std::string text = compute_prometheus_text(st);
  EXPECT_EQ(samples_of(text, "vovo_scheduler_tasks"),
            (std::vector<std::string>{
                "vovo_scheduler_tasks{state=\"memory\"} 6", "vovo_scheduler_tasks{state=\"released\"} 1",
                "vovo_scheduler_tasks{state=\"queued\"} 3", "vovo_scheduler_tasks{state=\"processing\"} 5",
                "vovo_scheduler_tasks{state=\"waiting\"} 2", "vovo_scheduler_tasks{state=\"no-worker\"} 4",
                "vovo_scheduler_tasks{state=\"erred\"} 7"}));
  // The sum over both prefixes, 7 + 8. Forgotten tasks have their own counter and no line among
  // the states above.
  EXPECT_EQ(samples_of(text, "vovo_scheduler_tasks_forgotten_total"),
            std::vector<std::string>{"vovo_scheduler_tasks_forgotten_total 15"});
  // Only "busy" has tasks outside Forgotten.
  EXPECT_EQ(samples_of(text, "vovo_scheduler_task_groups"), std::vector<std::string>{"vovo_scheduler_task_groups 1"});
  // Samples follow the order in which the prefixes were made, not their names, and a whole number
  // has no ".0".
  EXPECT_EQ(samples_of(text, "vovo_scheduler_tasks_compute_seconds_total"),
            (std::vector<std::string>{"vovo_scheduler_tasks_compute_seconds_total{task_prefix_name=\"done\"} 3",
                                      "vovo_scheduler_tasks_compute_seconds_total{task_prefix_name=\"busy\"} 0.25"}));
  EXPECT_EQ(samples_of(text, "vovo_scheduler_tasks_output_bytes"),
            (std::vector<std::string>{"vovo_scheduler_tasks_output_bytes{task_prefix_name=\"done\"} 0",
                                      "vovo_scheduler_tasks_output_bytes{task_prefix_name=\"busy\"} 4096"}));
}

// Totals are written in plain digits at any size: 1e-7 becomes 0.0000001 and 1e21 a 1 with 21
// zeros. Negative values, infinities and NaN become 0, and so does -0.0, which loses its sign.
TEST(PrometheusNumbers, TotalsHaveADigitFormOrAreZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},   {-0.0, "0"},     {3.0, "3"},          {0.25, "0.25"},          {12.5, "12.5"},
      {0.1, "0.1"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {-2.5, "0"},
      {inf, "0"},   {-inf, "0"},     {nan, "0"},
  };
  for (const auto& [v, expected] : cases) {
    std::string out;
    prometheus::append_total(out, v);
    EXPECT_EQ(out, expected) << v;
  }
  std::string big;
  prometheus::append_total(big, std::numeric_limits<double>::max());
  // The largest double is about 1.8e308, which takes 309 digits before the point; the exact length
  // rules out an exponent or a trailing ".0".
  EXPECT_EQ(big.size(), 309u);
}

// The backslash needs its own escape so that two names stay apart: a line feed becomes \n, while a
// backslash followed by "n" becomes \\n. Tabs, carriage returns and UTF-8 bytes pass unchanged.
TEST(PrometheusLabels, EscapesBackslashLineFeedAndQuoteOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\\n", "\\\\n"},  // a backslash then "n" stays two characters apart from a line feed
      {"tab\there\r", "tab\there\r"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\"\\\n", "\\\"\\\\\\n"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(prometheus::label_value(in), expected) << in;
}

TEST_F(PrometheusText, OddPrefixNamesStayOnOneLine) {
  // One name with all three characters that need an escape: a quote, a backslash and a line feed.
  auto& odd = prefix("we\"ird\\na\nme");
  // Combines an odd name with a total that has no digits, so the sample must still end in 0.
  odd.total_duration = std::numeric_limits<double>::infinity();
  odd.state_counts[static_cast<size_t>(S::Memory)] = 1;
  const std::string text = compute_prometheus_text(st);
  EXPECT_NE(text.find("vovo_scheduler_tasks_compute_seconds_total{task_prefix_name=\"we\\\"ird\\\\na\\nme\"} 0\n"),
            std::string::npos)
      << text;
  // Every line is a comment or a complete sample.
  size_t at = 0;
  // A raw line feed in the name would split the sample and leave a line starting with me, which
  // has neither of the accepted beginnings.
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // Fatal, since without a line feed there is no end to cut the line at or to move on from.
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + at, end - at);
    EXPECT_TRUE(line.starts_with("# ") || line.starts_with("vovo_scheduler_")) << line;
    at = end + 1;
  }
}

}  // namespace
}  // namespace lorvik::scheduler::observability

namespace lorvik::scheduler::dashboard {
namespace {

using testing::DashboardHarness;

TEST(MetricsRoute, ServesTheTextAsPrometheusReadsIt) {
  DashboardHarness harness;
  // The worker is registered before the server starts, so the first request already sees it.
  harness.on_scheduler([](SchedulerState& st) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address("tcp://w:1");
    reg.nthreads = 1;
    reg.memory_bytes = 1 << 20;
    ASSERT_TRUE(drive(st).register_worker(reg).ok());
  });
  harness.start();
  const auto reply = testing::http_get(harness.port, "/metrics");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4");
  // The line feed in the searched text makes the value exactly 1, not the start of a longer
  // number.
  EXPECT_NE(reply.body.find("vovo_scheduler_workers{state=\"idle\"} 1\n"), std::string::npos) << reply.body;
  // HEAD must answer with the same status and content type as GET, but without the body.
  const auto head = testing::http_request(harness.port, testing::http::verb::head, "/metrics");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("content-type"), "text/plain; version=0.0.4");
}

TEST(ReplyTimeout, AReplyThatNeverComesIs503AfterTheLimit) {
  // With no answerer running, requests stay in the queue until the test takes them.
  DashboardHarness harness(/*run_answerer=*/false);
  // The 200 ms limit is what the replies below run into; it has to be well under kTimeout, which
  // bounds the waiting.
  harness.start({}, std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  for (const char* target : {"/metrics", "/api/workers", "/api/progress"}) {
    // The request blocks until its reply arrives, so it runs on another thread while this one
    // takes it from the queue. The target is captured by value because the loop variable changes.
    auto reply = std::async(std::launch::async, [&, target] { return testing::http_get(harness.port, target); });
    // The request reaches the queue and is held there, its sender alive.
    auto held = harness.take_request();
    // Shows that the request did get as far as the queue, so the 503 is not an early refusal. It
    // is held to the end of this pass, past the reply, which leaves the time limit as the cause.
    ASSERT_TRUE(held.has_value()) << target;
    ASSERT_EQ(reply.wait_for(testing::kTimeout), std::future_status::ready) << target;
    const auto got = reply.get();
    EXPECT_EQ(got.status, 503u) << target;
    EXPECT_TRUE(got.body.empty()) << target;
  }
  // Covers the three waits together, about 600 ms at the set limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kTimeout);
}

}  // namespace
}  // namespace lorvik::scheduler::dashboard
