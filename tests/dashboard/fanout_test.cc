// The span and log reports that ask the workers, over a fake fan-out whose
// workers answer, answer twice, never answer or have no connection; and the
// merges on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/logs.h"
#include "scheduler/observability/spans.h"

namespace lorvik::scheduler::observability {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Bounds a whole run of the loop, so a report that never finishes fails the test. It must stay
// well above kFanoutWait, which some cases wait out in full.
constexpr auto kTimeout = std::chrono::seconds(10);

// How a fake worker reacts to a query. Gone reports a failed send at once, while Silent gives no
// sign at all; the collector can stop waiting for the first but not for the second.
enum class Acts { Answers, AnswersTwice, Silent, Gone, AnswersAnotherQuery };

// Workers behind a fake service: each acts as told, answering with its rows.
class FakeFanout final : public WorkerFanout {
 public:
  explicit FakeFanout(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Registers the channel on which answers to this query arrive. The two overloads keep separate
  // maps because span and log answers have different types.
  void open(uint64_t id, runtime::UnboundedSender<SpanAnswer> tx) override { spans_.emplace(id, std::move(tx)); }
  void open(uint64_t id, runtime::UnboundedSender<LogAnswer> tx) override { logs_.emplace(id, std::move(tx)); }
  // The id does not tell which kind of query it was, so it is erased from both maps; erasing an
  // absent id does nothing. The counter lets tests check that a registration was taken back
  // exactly once.
  void close(uint64_t id) override {
    spans_.erase(id);
    logs_.erase(id);
    ++closed;
  }
  // Records the message before acting on it, so sent_to and sent also list the workers that are
  // gone or silent.
  void send(const SharedString& worker, WorkerMessage msg, std::chrono::nanoseconds,
            std::function<void()> failed) override {
    sent_to.push_back(worker.str());
    sent.push_back(msg);
    // A worker without an entry in behaviour answers normally, so tests list just the exceptions.
    const Acts acts = behaviour.contains(worker.str()) ? behaviour.at(worker.str()) : Acts::Answers;
    if (acts == Acts::Gone) {
      // Called from inside send(), so the caller must cope with a failure that arrives before
      // send() has returned.
      failed();
      return;
    }
    if (acts == Acts::Silent) return;
    const int times = acts == Acts::AnswersTwice ? 2 : 1;
    // Answers come later, as the batch handler routes them.
    asio::post(ex_, [this, worker, msg, acts, times] {
      for (int i = 0; i < times; ++i) deliver(worker, msg, acts == Acts::AnswersAnotherQuery);
    });
  }
  void spawn(std::string name, asio::awaitable<void> task) override {
    runtime::spawn_detached(ex_, std::move(task), std::move(name));
  }
  runtime::BlockingPool* pool() override { return pool_; }

  std::map<std::string, Acts> behaviour;
  std::map<std::string, std::vector<SpanEventWire>> span_rows;
  std::map<std::string, std::vector<LogEntry>> log_rows;
  std::vector<std::string> sent_to;
  // Grows over the whole test and is not reset between reports, so back() is the latest message
  // and the sizes are running totals.
  std::vector<WorkerMessage> sent;
  size_t closed = 0;
  // Not owned. While it is null the fan-out offers no pool; a test that sets it must keep the pool
  // alive for as long as reports run.
  runtime::BlockingPool* pool_ = nullptr;

 private:
  // Sends the worker's rows on the channel registered for the query. If the query was closed in
  // the meantime the answer is dropped, as for a late reply. With `another` set, the answer goes
  // out on the right channel but carries a wrong id: a query 77 is answered as 1077. A worker with
  // no rows set answers with an empty list, and the reported buffer totals are fixed at 10 for
  // spans and 20 for logs.
  void deliver(const SharedString& worker, const WorkerMessage& msg, bool another) {
    if (const auto* q = std::get_if<WorkerMessage::QuerySpans>(&msg)) {
      auto it = spans_.find(q->query_id);
      if (it == spans_.end()) return;
      (void)it->second.send(SpanAnswer{q->query_id + (another ? 1000 : 0), worker, span_rows[worker.str()], 10, false});
    } else if (const auto* l = std::get_if<WorkerMessage::QueryLogs>(&msg)) {
      auto it = logs_.find(l->query_id);
      if (it == logs_.end()) return;
      (void)it->second.send(LogAnswer{l->query_id + (another ? 1000 : 0), worker, log_rows[worker.str()], 20, false});
    }
  }

  asio::any_io_executor ex_;
  std::map<uint64_t, runtime::UnboundedSender<SpanAnswer>> spans_;
  std::map<uint64_t, runtime::UnboundedSender<LogAnswer>> logs_;
};

// Builds a span lasting 5 ns. The trace id is the same throughout, so the spans in these tests are
// told apart by span_id.
SpanEventWire span(uint64_t id, uint64_t start, std::string name = "fake.x") {
  SpanEventWire s;
  s.trace_id = 1;
  s.span_id = id;
  s.name = std::move(name);
  s.start_ns = start;
  s.end_ns = start + 5;
  return s;
}

// Builds a log line whose label is the worker's address, or empty for a line of the scheduler
// itself. The level stays at its default, which the report writes as "info".
LogEntry entry(uint64_t ts, std::string message, std::optional<std::string> label) {
  LogEntry e;
  e.timestamp_ns = ts;
  e.target = "t";
  e.message = std::move(message);
  e.label = std::move(label);
  return e;
}

// Runs the report coroutines on a loop driven by the test's own thread. The fake posts its answers
// to the same loop, so they are delivered just while run() is blocking on it.
class Fanout : public testing::ReportFixture {
 protected:
  Fanout() : fake(std::make_shared<FakeFanout>(loop.executor())) {}

  template <class T>
  std::pair<T, Clock::duration> run(asio::awaitable<T> task) {
    const auto start = Clock::now();
    auto out = loop.block_on_for(std::move(task), kTimeout);
    // An empty result means the time limit passed. Throwing fails the test there, before the
    // missing report is read.
    if (!out) throw std::runtime_error("no report in time");
    return {std::move(*out), Clock::now() - start};
  }
  // Runs a span report through the fake and, when `took` is given, stores how long it lasted, so
  // that tests can tell an early end from waiting out the deadline.
  SpansReport spans(SpansQuery q, Clock::duration* took = nullptr) {
    auto [r, t] = run(compute_spans_report_with_workers(std::move(q), direct_access(st), fake));
    if (took) *took = t;
    return r;
  }
  LogsReport logs(LogsQuery q, Clock::duration* took = nullptr) {
    auto [r, t] = run(compute_logs_report_with_workers(std::move(q), direct_access(st), fake));
    if (took) *took = t;
    return r;
  }

  // Must be declared before fake, which takes this loop's executor when it is constructed.
  runtime::EventLoop loop;
  std::shared_ptr<FakeFanout> fake;
};

// What each worker does, and what the report then counts and how long it
// waits: a worker that never answers holds the report to the deadline; one
// without a connection and one that answers twice do not.
struct FanoutCase {
  std::string name;
  std::vector<Acts> workers;
  uint64_t responded;
  bool waits_for_deadline;
};

class FanoutCounts : public Fanout, public ::testing::WithParamInterface<FanoutCase> {};

TEST_P(FanoutCounts, EachWorkerCountsOnceByItsConnection) {
  const FanoutCase& c = GetParam();
  for (size_t i = 0; i < c.workers.size(); ++i) {
    const std::string address = str_cat("tcp://w", i, ":1");
    add_worker(address);
    fake->behaviour[address] = c.workers[i];
    // Gives each worker one span with an id of its own, so nothing is merged away as a duplicate
    // and the number of spans equals the number of workers that responded.
    fake->span_rows[address] = {span(100 + i, 1000 + i)};
  }
  SpansQuery q;
  // Matches the fakes' spans, named fake.x, and keeps out spans with other names that would upset
  // the row count.
  q.name = "fake.";
  Clock::duration took{};
  SpansReport r = spans(q, &took);
  EXPECT_EQ(r.workers_queried, c.workers.size());
  EXPECT_EQ(r.workers_responded, c.responded);
  EXPECT_EQ(r.spans.size(), c.responded);  // a second answer adds no rows
  EXPECT_EQ(fake->sent_to.size(), c.workers.size());
  EXPECT_EQ(fake->closed, 1u);  // the registration is gone whatever happened
  if (c.waits_for_deadline) {
    // The 50 ms allow for small differences between the measured time and the collector's own
    // timer.
    EXPECT_GE(took, kFanoutWait - 50ms);
  } else {
    // Half the deadline is a wide margin: it separates returning early from waiting in full
    // without depending on the machine's speed.
    EXPECT_LT(took, kFanoutWait / 2);
  }
}

// The duplicate case has two answers arriving for two workers, both from the first one. Counting
// answers instead of distinct workers would end the wait early and report 2; the right result is 1
// after the full deadline. In the last case the answer has a foreign id, so it counts for nothing
// and the wait also runs to its end.
INSTANTIATE_TEST_SUITE_P(
    Workers, FanoutCounts,
    ::testing::Values(FanoutCase{"AllAnswer", {Acts::Answers, Acts::Answers}, 2, false},
                      FanoutCase{"ConnectionGone", {Acts::Answers, Acts::Gone}, 1, false},
                      FanoutCase{"AllGone", {Acts::Gone, Acts::Gone}, 0, false},
                      FanoutCase{"NeverAnswers", {Acts::Answers, Acts::Silent}, 1, true},
                      FanoutCase{"DuplicateDoesNotFillTheSilentOnesSlot", {Acts::AnswersTwice, Acts::Silent}, 1, true},
                      FanoutCase{"AnswerToAnotherQuery", {Acts::AnswersAnotherQuery}, 0, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Fanout, NoWorkerMeansNoFanOutAndNoWait) {
  SpansQuery q;
  // No such worker is registered, so there is nobody to ask. Naming a worker also leaves out the
  // scheduler's own spans, hence a buffer total of 0.
  q.worker = "tcp://unknown:1";
  Clock::duration took{};
  SpansReport r = spans(q, &took);
  EXPECT_EQ(r.workers_queried, 0u);
  EXPECT_EQ(r.total_in_buffer, 0u);
  EXPECT_TRUE(r.spans.empty());
  EXPECT_TRUE(fake->sent_to.empty());
  // Zero closes, in contrast to the single close per query above: with nobody to ask, no
  // registration is taken back.
  EXPECT_EQ(fake->closed, 0u);
  EXPECT_LT(took, kFanoutWait / 2);
}

TEST_F(Fanout, ANamedWorkerIsTheOnlyOneAskedAndTheSchedulerIsLeftOut) {
  add_worker("tcp://a:1");
  add_worker("tcp://b:1");
  // Listed with the later start first, so the check for 40 in the first place shows that the
  // report sorts by start.
  fake->span_rows["tcp://b:1"] = {span(1, 50), span(2, 40)};
  SpansQuery q;
  q.worker = "tcp://b:1";
  SpansReport r = spans(q);
  EXPECT_EQ(fake->sent_to, (std::vector<std::string>{"tcp://b:1"}));
  EXPECT_EQ(r.workers_queried, 1u);
  EXPECT_EQ(r.total_in_buffer, 10u);  // the worker's ring alone
  ASSERT_EQ(r.spans.size(), 2u);
  EXPECT_EQ(r.spans[0].span.start_ns, 40u);
  EXPECT_EQ(r.spans[0].worker.view(), "tcp://b:1");

  // "scheduler" names the scheduler itself, so no worker is asked and sent_to keeps the one entry
  // from the query before.
  SpansQuery own;
  own.worker = "scheduler";
  EXPECT_EQ(spans(own).workers_queried, 0u);
  EXPECT_EQ(fake->sent_to.size(), 1u);
}

// Each worker's answer is cut to the newest `limit` rows before the merge,
// and the limit the workers are sent is clamped.
TEST_F(Fanout, EachAnswerIsCutToTheLimitBeforeMerging) {
  add_worker("tcp://a:1");
  // Ids 1 to 10 in order of start. The fake ignores the requested limit and returns all ten, so
  // the cut has to be made on the receiving side.
  for (uint64_t i = 0; i < 10; ++i) fake->span_rows["tcp://a:1"].push_back(span(i + 1, 100 + i));
  // Calls the collector directly, because a finished report would not show whether the rows were
  // cut before or after merging. With a limit of 3 the newest rows 8, 9 and 10 stay, still in
  // order.
  auto collected = loop.block_on_for(
      collect_answers<SpanEventWire>(fake, {SharedString("tcp://a:1")}, 77,
                                     WorkerMessage::QuerySpans{77, SpanFilter{}}, 3, "Span"),
      kTimeout);
  ASSERT_TRUE(collected.has_value());
  ASSERT_EQ(collected->answers.size(), 1u);
  const auto& rows = collected->answers[0].rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.front().span_id, 8u);
  EXPECT_EQ(rows.back().span_id, 10u);

  SpansQuery q;
  q.worker = "tcp://a:1";
  q.limit = 1'000'000'000;
  (void)spans(q);
  // The second query is the latest message sent through the fake; std::get throws if it was not a
  // span query.
  const auto& asked = std::get<WorkerMessage::QuerySpans>(fake->sent.back());
  EXPECT_EQ(asked.filter->limit, kSpansMaxLimit);
}

// A requested limit and minimum duration, with the limit and the nanoseconds the filter should
// then hold.
struct FilterCase {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> min_duration_ms;
  uint64_t want_limit;
  std::optional<uint64_t> want_min_duration_ns;
};
class SpanFilters : public ::testing::TestWithParam<FilterCase> {};

// Besides the two converted values, checks that the remaining fields are passed through unchanged,
// using a different value for each so that a mix-up would show.
TEST_P(SpanFilters, LimitIsClampedAndDurationSaturated) {
  SpansQuery q;
  q.limit = GetParam().limit;
  q.min_duration_ms = GetParam().min_duration_ms;
  q.name = "n";
  q.task = "k";
  q.start_ns = 1;
  q.end_ns = 2;
  q.min_span_id = 3;
  SpanFilter f = span_filter_of(q);
  EXPECT_EQ(f.limit, GetParam().want_limit);
  EXPECT_EQ(f.min_duration_ns, GetParam().want_min_duration_ns);
  EXPECT_EQ(f.name_prefix, "n");
  EXPECT_EQ(f.task_key, "k");
  EXPECT_EQ(f.start_ns, 1u);
  EXPECT_EQ(f.end_ns, 2u);
  EXPECT_EQ(f.min_span_id, 3u);
}
// Milliseconds are multiplied by 1,000,000: 5 becomes 5,000,000. The largest value that fits in 64
// bits is 18,446,744,073,709 ms; one more would wrap round to a small duration and is set to
// UINT64_MAX instead. A missing limit becomes 1000 and 5001 is lowered to 5000, while an explicit
// 0 remains 0 for both fields.
INSTANTIATE_TEST_SUITE_P(
    Queries, SpanFilters,
    ::testing::Values(FilterCase{std::nullopt, std::nullopt, 1000, std::nullopt}, FilterCase{0, 5, 0, 5'000'000},
                      FilterCase{5000, 0, 5000, 0}, FilterCase{5001, 18'446'744'073'709, 5000, 18'446'744'073'709'000'000},
                      FilterCase{UINT64_MAX, 18'446'744'073'710, 5000, UINT64_MAX},
                      FilterCase{7, UINT64_MAX, 7, UINT64_MAX}));

// The merge keeps the first source's copy of a span, orders by start and
// keeps the newest `limit`.
TEST(SpanMerge, DeduplicatesSortsAndKeepsTheNewest) {
  SpanFilter f;
  // None of the answered spans, named fake.x, has this prefix, yet they are kept: the merge does
  // not test the workers' rows by name again.
  f.name_prefix = "fake.only-in-this-test.";
  f.limit = 3;
  // Span 1 is in both answers. Without the second copy the order by start is 2, 4, 1, 5, 3, and a
  // limit of 3 drops 2 and 4. Spans 1 and 5 both start at 30 and stay in the order of their
  // sources.
  std::vector<SpanAnswer> answers = {
      SpanAnswer{1, SharedString("tcp://a:1"), {span(1, 30), span(2, 10), span(3, 50)}, 4, false},
      SpanAnswer{1, SharedString("tcp://b:1"), {span(1, 30), span(4, 20), span(5, 30)}, 6, false},
  };
  SpanMerge m = merge_spans(f, false, answers, 10);
  EXPECT_EQ(m.total_in_buffer, 10u);
  ASSERT_EQ(m.spans.size(), 3u);
  std::vector<std::pair<uint64_t, std::string>> got;
  for (const auto& s : m.spans) got.emplace_back(s.span.span_id, s.worker.str());
  // Starts 10, 20, 30 (a), 30 (b), 50: the newest three, the copy of 1 from a.
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{{1, "tcp://a:1"}, {5, "tcp://b:1"}, {3, "tcp://a:1"}}));
  // A limit of zero gives an empty list and is not read as "no limit".
  f.limit = 0;
  EXPECT_TRUE(merge_spans(f, false, answers, 0).spans.empty());
}

// Span rows have a fixed set of keys: a missing value is written as null, whereas the event rows
// leave an absent field out.
TEST(SpanMerge, RowsWriteEveryKeyInOrder) {
  SpanEventWire s = span(7, 100);
  s.end_ns = 90;  // ends before it starts: no negative duration
  s.keys = {"k-1"};
  s.metadata = {{"a", "b"}};
  SpansReport r{5, {SpanInfo{s, SharedString("scheduler")}}, 3, 0, 0};
  auto json = boost::json::parse(to_json(r)).as_object();
  EXPECT_EQ(testing::keys_of(json), (std::vector<std::string>{"timestamp_ms", "spans", "total_in_buffer",
                                                              "workers_queried", "workers_responded"}));
  auto row = json["spans"].as_array()[0].as_object();
  EXPECT_EQ(testing::keys_of(row),
            (std::vector<std::string>{"trace_id", "span_id", "parent_span_id", "name", "start_ns", "end_ns",
                                      "duration_ns", "count", "keys", "metadata", "worker"}));
  // The end of 90 is before the start of 100. An unsigned 90 - 100 would wrap to a huge number, so
  // the duration is held at 0.
  EXPECT_EQ(row["duration_ns"].as_int64(), 0);
  EXPECT_TRUE(row["count"].is_null());
  // Metadata is written as pairs in an array, not as an object.
  EXPECT_EQ(boost::json::serialize(row["metadata"]), R"([["a","b"]])");
}

// ---- Logs ----------------------------------------------------------------------

TEST_F(Fanout, LogsSendEveryTestToTheSourceAndAskOnlyTheNamedWorker) {
  add_worker("tcp://a:1");
  add_worker("tcp://b:1");
  // The fake returns this row whatever the query asks. The tests sent to the source are therefore
  // checked on the recorded message, not on the rows.
  fake->log_rows["tcp://b:1"] = {entry(5, "old match", "tcp://b:1")};
  LogsQuery q;
  q.worker = "tcp://b:1";
  q.message_contains = "match";
  q.level = "WARNING";
  q.target = "lorvik";
  q.since_ns = 4;
  q.limit = 5'000'000;
  LogsReport r = logs(q);
  EXPECT_EQ(fake->sent_to, (std::vector<std::string>{"tcp://b:1"}));
  const auto& asked = std::get<WorkerMessage::QueryLogs>(fake->sent.back());
  EXPECT_EQ(*asked.message_contains, "match");
  // The level text "WARNING" has to arrive as the number of LogLevel::Warn.
  EXPECT_EQ(asked.min_level, static_cast<uint8_t>(LogLevel::Warn));
  EXPECT_EQ(asked.target_contains, "lorvik");
  EXPECT_EQ(asked.since_ns, 4u);
  EXPECT_EQ(asked.limit, kLogsMaxLimit);
  EXPECT_EQ(r.workers_queried, 1u);
  EXPECT_EQ(r.workers_responded, 1u);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0].label, "tcp://b:1");
  // Adds the scheduler's own ring to the worker's 20 even though a worker is named; the span
  // report counts the named worker's ring alone.
  EXPECT_EQ(r.total_in_buffer, st.log_buffer().total() + 20);

  LogsQuery own;
  own.worker = "scheduler";
  EXPECT_EQ(logs(own).workers_queried, 0u);
  LogsQuery unknown;
  unknown.worker = "tcp://nobody:1";
  EXPECT_EQ(logs(unknown).workers_queried, 0u);
  // Neither the scheduler's name nor an unknown address sent anything, so the first query's
  // message is still the sole one.
  EXPECT_EQ(fake->sent_to.size(), 1u);
  LogsQuery all;
  // With no worker named, both registered workers are asked.
  EXPECT_EQ(logs(all).workers_queried, 2u);
}

TEST_F(Fanout, TheSchedulersOwnRingIsFilteredAtTheSource) {
  for (uint64_t i = 0; i < 100; ++i) st.log_buffer().push(entry(10 + i, i == 3 ? "needle" : "hay", std::nullopt));
  LogsQuery q;
  q.message_contains = "needle";
  q.limit = 5;
  LogsReport r = logs(q);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0].timestamp_ns, 13u);
  // Counts the lines held in the ring, not the ones that match.
  EXPECT_EQ(r.total_in_buffer, 100u);
  auto json = boost::json::parse(to_json(r)).as_object();
  EXPECT_EQ(testing::keys_of(json), (std::vector<std::string>{"timestamp_ms", "logs", "total_in_buffer",
                                                              "workers_queried", "workers_responded"}));
  // A line without a label is attributed to the scheduler in its source field.
  EXPECT_EQ(boost::json::serialize(json["logs"]),
            R"([{"timestamp_ns":13,"level":"info","target":"t","message":"needle","source":{"type":"Scheduler"}}])");
}

// Arguments for one call of merge_logs and the messages it should return.
struct LogMergeCase {
  std::string name;
  std::optional<std::string> worker;
  std::optional<std::string> message_contains;
  size_t limit;
  std::vector<std::string> want;  // messages, in report order
};
class LogMerge : public ::testing::TestWithParam<LogMergeCase> {};

TEST_P(LogMerge, FiltersKeepsTheNewestAndListsThemOldestFirst) {
  // Times are in the messages: s1, a2, b3, then a4 and s4 both at 4. The tie fixes how equal times
  // are ordered.
  std::vector<LogEntry> own = {entry(1, "s1", std::nullopt), entry(4, "s4 tie", std::nullopt)};
  std::vector<LogAnswer> answers = {
      LogAnswer{1, SharedString("tcp://a:1"), {entry(2, "a2", "tcp://a:1"), entry(4, "a4 tie", "tcp://a:1")}, 0, false},
      LogAnswer{1, SharedString("tcp://b:1"), {entry(3, "b3", "tcp://b:1")}, 0, false},
  };
  const LogMergeCase& c = GetParam();
  std::vector<std::string> got;
  for (const LogEntry& e : merge_logs(own, answers, c.worker, c.message_contains, c.limit)) got.push_back(e.message);
  EXPECT_EQ(got, c.want);
}
// On the tie the worker's a4 is listed before the scheduler's s4, so a limit of 1 keeps s4 as the
// newest. Naming "scheduler" removes no rows in the merge, whereas a worker's address keeps just
// the rows with that label. An empty search text matches everything, and one longer than a message
// simply does not match it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogMerge,
    ::testing::Values(LogMergeCase{"All", std::nullopt, std::nullopt, 50, {"s1", "a2", "b3", "a4 tie", "s4 tie"}},
                      LogMergeCase{"NewestTwo", std::nullopt, std::nullopt, 2, {"a4 tie", "s4 tie"}},
                      LogMergeCase{"LimitZero", std::nullopt, std::nullopt, 0, {}},
                      LogMergeCase{"OneWorker", "tcp://a:1", std::nullopt, 50, {"a2", "a4 tie"}},
                      LogMergeCase{"SchedulerKeepsEveryRow", "scheduler", std::nullopt, 50,
                                   {"s1", "a2", "b3", "a4 tie", "s4 tie"}},
                      LogMergeCase{"Message", std::nullopt, "tie", 50, {"a4 tie", "s4 tie"}},
                      LogMergeCase{"EmptyMessageTestsNothing", std::nullopt, "", 1, {"s4 tie"}},
                      LogMergeCase{"LongerThanAnyMessage", std::nullopt, "a4 tie and more", 50, {}}),
    [](const auto& info) { return info.param.name; });

TEST(LogLimits, DefaultAndClamp) {
  EXPECT_EQ(logs_limit_of(LogsQuery{}), kLogsDefaultLimit);
  LogsQuery q;
  q.limit = 10'000'000;
  EXPECT_EQ(logs_limit_of(q), kLogsMaxLimit);
  // An explicit zero is kept and does not fall back to the default.
  q.limit = 0;
  EXPECT_EQ(logs_limit_of(q), 0u);
}

// The merge runs on the pool when the fan-out has one.
TEST_F(Fanout, MergesRunOnThePool) {
  // Has to outlive both reports below, since the fake holds just a plain pointer to it.
  runtime::BlockingPool pool(1);
  fake->pool_ = &pool;
  add_worker("tcp://a:1");
  fake->span_rows["tcp://a:1"] = {span(1, 1)};
  fake->log_rows["tcp://a:1"] = {entry(1, "x", "tcp://a:1")};
  SpansQuery sq;
  sq.worker = "tcp://a:1";
  EXPECT_EQ(spans(sq).spans.size(), 1u);
  LogsQuery lq;
  lq.worker = "tcp://a:1";
  EXPECT_EQ(logs(lq).logs.size(), 1u);
}

// A span request does not hold up the answerer: a progress request after it
// is answered while the span fan-out still waits for a silent worker.
TEST_F(Fanout, TheAnswererGoesOnWhileAFanOutWaits) {
  add_worker("tcp://silent:1");
  fake->behaviour["tcp://silent:1"] = Acts::Silent;
  auto [tx, rx] = request_queue();
  auto [spans_tx, spans_rx] = runtime::oneshot<SpansReport>();
  auto [progress_tx, progress_rx] = runtime::oneshot<ProgressReport>();
  // Both requests are queued before the answerer starts, with the span request first, so the
  // progress request can be answered early only if the answerer does not wait for the fan-out.
  ASSERT_EQ(tx.try_send(Request<report::Spans>{SpansQuery{}, std::move(spans_tx)}), runtime::TrySendError::kNone);
  ASSERT_EQ(tx.try_send(Request<report::Progress>{{}, std::move(progress_tx)}), runtime::TrySendError::kNone);
  runtime::spawn_detached(loop.executor(), run_answerer(std::move(rx), direct_access(st), fake), "answerer");
  auto first = loop.block_on_for(
      [](runtime::OneshotReceiver<ProgressReport>& p,
         runtime::OneshotReceiver<SpansReport>& s) -> asio::awaitable<std::pair<bool, bool>> {
        // as_tuple returns a closed channel as an error value, so the failure shows up as an empty
        // result in the checks instead of an exception.
        auto [ec, progress] = co_await p.async_recv(asio::as_tuple(asio::use_awaitable));
        // Looks at the span channel without waiting, at the moment the progress report has
        // arrived.
        co_return std::pair{progress.has_value(), s.try_recv().has_value()};
      }(progress_rx, spans_rx),
      kTimeout);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->first);
  EXPECT_FALSE(first->second);  // still waiting for the silent worker
  // Runs the loop again until the fan-out reaches its deadline; the span report is delayed, not
  // lost.
  auto later = loop.block_on_for(
      [](runtime::OneshotReceiver<SpansReport>& s) -> asio::awaitable<std::optional<SpansReport>> {
        auto [ec, v] = co_await s.async_recv(asio::as_tuple(asio::use_awaitable));
        co_return v;
      }(spans_rx),
      kTimeout);
  // The outer optional is empty when the time limit passed, the inner one when the channel closed
  // without a report.
  ASSERT_TRUE(later.has_value() && later->has_value());
  EXPECT_EQ((*later)->workers_queried, 1u);
  // The silent worker counts as asked but not as having responded, which tells the reader that the
  // report is incomplete.
  EXPECT_EQ((*later)->workers_responded, 0u);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
