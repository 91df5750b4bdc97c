// The dashboard update: what each build takes from the state, what it carries
// over between builds, and its JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/tracing/span.h"
#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/update.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::S;

class UpdateBuild : public testing::ReportFixture {
 protected:
  DashboardUpdate build(uint64_t now_ns = 0, LoopTimerTotals timers = {}) {
    if (now_ns == 0) now_ns = next_ns_ += 100'000'000;
    return builder.build(st, ProcessSample{now_ns, 12.5, 4096, 1 << 20}, timers);
  }
  boost::json::object json_of(const DashboardUpdate& u) { return boost::json::parse(update_json(u)).as_object(); }

  DashboardUpdateBuilder builder;
  uint64_t next_ns_ = 1'000'000'000;
};

TEST_F(UpdateBuild, EmptyClusterHasEmptyListsNullsAndZeroCounts) {
  auto json = json_of(build());
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "workers", "task_stream", "worker_activity", "scheduler_stream",
                                            "client_stream", "scheduler_timeseries", "client_timeseries",
                                            "latest_client_metric", "active_client_phases", "prefixes",
                                            "graph_generation"}));
  for (const char* list : {"workers", "task_stream", "worker_activity", "client_timeseries", "active_client_phases",
                           "prefixes"}) {
    EXPECT_TRUE(json[list].as_array().empty()) << list;
  }
  EXPECT_TRUE(json["latest_client_metric"].is_null());
  auto status = json["status"].as_object();
  EXPECT_EQ(status["workers"].as_int64(), 0);
  EXPECT_EQ(status["tasks"].as_int64(), 0);
  EXPECT_EQ(status["memory_total"].as_int64(), 1 << 20);
  EXPECT_TRUE(status["cloud"].is_null());
  EXPECT_TRUE(status["region"].is_null());
  ASSERT_EQ(json["scheduler_timeseries"].as_array().size(), 1u);  // one sample per update
  auto sample = json["scheduler_timeseries"].as_array()[0].as_object();
  EXPECT_EQ(sample.size(), 19u);
  EXPECT_EQ(sample["cpu_percent"].as_double(), 12.5);
}

// A publisher refills the updates the channel drops: a cleared update writes
// as a new one does, whatever each field held, and keeps its buffers.
TEST_F(UpdateBuild, ClearedUpdateWritesAsANewOne) {
  DashboardUpdate u;
  u.status.workers = 3;
  u.status.cloud = "aws";
  u.status.region = "eu-west-1";
  u.status.error_log_count = 2;
  u.workers.push_back(DashboardWorkerRow{.address = "tcp://a:1", .instance_type = "m5.large"});
  const Startstop interval{StartstopAction::Compute, 1, 2};
  const std::string error = "ValueError";
  const SharedString worker("tcp://a:1");
  u.task_stream.add("inc-1", worker, 7, std::span(&interval, 1), true, &error);
  u.worker_activity.push_back(ActivityBucket{1, 2, 0.5, 0.5, 0.5, {PrefixCores{"inc", 0.5}}});
  const MetadataPairs metadata{{"a", "b"}};
  const std::vector<std::string> keys{"k"};
  u.scheduler_stream.add("tasks_finished", 1, 2, std::nullopt, 4, {}, metadata);
  u.client_stream.add("map.send", 1, 2, 9, std::nullopt, keys, {});
  u.scheduler_timeseries.push_back(SchedulerSample{.timestamp_ns = 5, .tasks_completed = 1});
  u.client_timeseries.push_back(ClientMetricsPoint{5, 1.0, 2});
  u.latest_client_metric = ClientMetricsPoint{5, 1.0, 2};
  u.active_client_phases.push_back(ActiveClientPhaseEvent{"c", "compute", 1, 2, "k", {{"a", "b"}}});
  u.prefixes.push_back(PrefixProgress{.name = "inc"});
  u.graph_generation = 4;
  const size_t span_capacity = u.scheduler_stream.capacity();
  u.clear();
  EXPECT_EQ(update_json(u), update_json(DashboardUpdate{}));
  EXPECT_EQ(u.scheduler_stream.capacity(), span_capacity);
  // A row of the same worker added after the clear keeps its own text of it.
  u.task_stream.add("inc-2", worker, 7, {}, false, nullptr);
  ASSERT_EQ(u.task_stream.size(), 1u);
  EXPECT_EQ(u.task_stream[0].key, "inc-2");
  EXPECT_EQ(u.task_stream[0].worker, "tcp://a:1");
}

TEST_F(UpdateBuild, WorkerRowBeforeAHeartbeatAndAWrappedReceivedCount) {
  add_worker("tcp://a:1", 4, 8000, std::nullopt, "m5.large");
  auto json = json_of(build());
  auto row = json["workers"].as_array()[0].as_object();
  EXPECT_EQ(row.size(), 55u);
  EXPECT_EQ(row["address"].as_string(), "tcp://a:1");
  EXPECT_EQ(row["instance_type"].as_string(), "m5.large");
  EXPECT_EQ(row["nthreads"].as_int64(), 4);
  EXPECT_EQ(row["memory_total"].as_int64(), 8000);
  EXPECT_EQ(row["cpu_percent"].as_double(), 0.0);
  EXPECT_EQ(row["paused"].as_bool(), false);

  SchedWorkerState& ws = *access(st).worker(Address("tcp://a:1"));
  ws.metrics.bytes_received = uint64_t{1} << 63;
  ws.metrics.spill_write_ns = 5;
  ws.metrics.spill_fsync_ns = 7;
  ws.metrics.cpu_percent = std::nan("");
  row = json_of(build())["workers"].as_array()[0].as_object();
  EXPECT_EQ(row["bytes_received"].as_int64(), 0);
  EXPECT_EQ(row["cumulative_spill_write_ns"].as_int64(), 12);
  EXPECT_TRUE(row["cpu_percent"].is_null());
}

TEST_F(UpdateBuild, TaskStreamCarriesTheNewest1000AndDrainsTheRing) {
  for (int i = 0; i < 1500; ++i) {
    TaskStreamEvent e;
    e.key = Key(str_cat("inc-", i));
    e.worker = SharedString("tcp://a:1");
    e.thread_id = 7;
    e.startstops.push_back(Startstop{StartstopAction::Compute, 1000, 2000});
    st.task_stream_buffer().record(std::move(e));
  }
  DashboardUpdate u = build();
  ASSERT_EQ(u.task_stream.size(), kUpdateTaskEvents);
  EXPECT_EQ(u.task_stream.front().key, "inc-500");
  EXPECT_EQ(u.task_stream.back().key, "inc-1499");
  EXPECT_TRUE(build().task_stream.empty());

  st.task_stream_buffer().record(task_stream_error_event(Key("bad-1"), SharedString("tcp://a:1"), 5, "Traceback\nValueError: x\n\n"));
  TaskStreamEvent ok;
  ok.key = Key("good-1");
  ok.worker = SharedString("tcp://a:1");
  st.task_stream_buffer().record(std::move(ok));
  auto events = json_of(build())["task_stream"].as_array();
  ASSERT_EQ(events.size(), 2u);
  auto erred = events[0].as_object();
  EXPECT_EQ(erred["exception_text"].as_string(), "ValueError: x");
  EXPECT_EQ(erred["startstops"].as_array()[0].as_object()["action"].as_string(), "erred");
  EXPECT_FALSE(events[1].as_object().contains("exception_text"));
}

// Rows from workers that take turns, some with the same worker text in
// values of their own, each keep their own worker, key, thread and intervals
// in the JSON.
TEST_F(UpdateBuild, TaskStreamRowsKeepEachWorkerAndInterval) {
  const SharedString a("tcp://a:1");
  const SharedString b("tcp://b:2");
  const std::vector<SharedString> workers = {a, a, b, a, SharedString("tcp://b:2"), b, SharedString("")};
  for (size_t i = 0; i < workers.size(); ++i) {
    TaskStreamEvent e;
    e.key = Key(str_cat("k-", i));
    e.worker = workers[i];
    e.thread_id = i;
    for (size_t j = 0; j < i % 4; ++j) e.startstops.push_back(Startstop{StartstopAction::Transfer, i, i + j + 1});
    st.task_stream_buffer().record(std::move(e));
  }
  auto events = json_of(build())["task_stream"].as_array();
  ASSERT_EQ(events.size(), workers.size());
  for (size_t i = 0; i < workers.size(); ++i) {
    SCOPED_TRACE(i);
    auto e = events[i].as_object();
    EXPECT_EQ(e["key"].as_string(), str_cat("k-", i));
    EXPECT_EQ(e["worker"].as_string(), workers[i].view());
    EXPECT_EQ(e["thread_id"].as_int64(), static_cast<int64_t>(i));
    auto intervals = e["startstops"].as_array();
    ASSERT_EQ(intervals.size(), i % 4);
    for (size_t j = 0; j < intervals.size(); ++j) {
      EXPECT_EQ(intervals[j].as_object()["stop_ns"].as_int64(), static_cast<int64_t>(i + j + 1));
    }
  }
}

TEST_F(UpdateBuild, ActivityBucketsSplitPhasesAndOrderPrefixes) {
  auto record = [&](const char* key, uint64_t start, uint64_t stop, StartstopAction action = StartstopAction::Compute) {
    TaskStreamEvent e;
    e.key = Key(key);
    e.worker = SharedString("tcp://a:1");
    e.startstops.push_back(Startstop{action, start, stop});
    st.task_stream_buffer().record(std::move(e));
  };
  record("split-1", 250'000'000, 750'000'000);
  record("beta-1", 0, 100'000'000);
  record("alpha-1", 0, 100'000'000);  // equal cores: by name
  record("tiny-1", 0, 0);              // nothing
  st.task_stream_buffer().activity[0].prefixes[SharedString("dust")] = 1e-9;  // not above the floor
  record("move-1", 0, 250'000'000, StartstopAction::Transfer);
  DashboardUpdate u = build();
  ASSERT_EQ(u.worker_activity.size(), 2u);
  const ActivityBucket& first = u.worker_activity[0];
  EXPECT_EQ(first.start_ns, 0u);
  EXPECT_EQ(first.end_ns, 500'000'000u);
  ASSERT_EQ(first.prefixes.size(), 3u);
  EXPECT_EQ(first.prefixes[0].prefix, "split");
  EXPECT_DOUBLE_EQ(first.prefixes[0].cores, 0.5);
  EXPECT_EQ(first.prefixes[1].prefix, "alpha");
  EXPECT_EQ(first.prefixes[2].prefix, "beta");
  EXPECT_DOUBLE_EQ(first.compute_cores, 0.9);
  EXPECT_DOUBLE_EQ(first.transfer_cores, 0.5);
  EXPECT_DOUBLE_EQ(u.worker_activity[1].prefixes[0].cores, 0.5);
  EXPECT_TRUE(build().worker_activity.empty());  // taken whole
}

TEST_F(UpdateBuild, SpanStreamsTakeOnlyNewSpansAndDropTheMetricsSpan) {
  enable_tracing(10000);
  auto record = [](const char* name, uint64_t trace, std::vector<std::string> keys = {}) {
    SpanEvent s;
    s.trace_id = trace;
    s.span_id = next_span_id();
    s.name = intern_span_name(name);
    s.start_ns = 10;
    s.end_ns = 20;
    s.keys = std::move(keys);
    record_span(std::move(s));
  };
  (void)build();  // moves the cursors past anything recorded before
  record("scheduler.metrics", 1);
  record("scheduler.metrics_extra", 1);
  record("client.compute_submit", 42, {"k-1"});
  record("scheduler.tasks_finished", 1);
  DashboardUpdate u = build();
  ASSERT_EQ(u.scheduler_stream.size(), 2u);
  EXPECT_EQ(u.scheduler_stream[0].name, "metrics_extra");  // oldest first
  EXPECT_EQ(u.scheduler_stream[1].name, "tasks_finished");
  ASSERT_EQ(u.client_stream.size(), 1u);
  EXPECT_EQ(u.client_stream[0].name, "compute_submit");
  auto json = json_of(u);
  EXPECT_EQ(boost::json::serialize(json["scheduler_stream"]),
            R"([{"name":"metrics_extra","start_ns":10,"stop_ns":20},{"name":"tasks_finished","start_ns":10,"stop_ns":20}])");
  EXPECT_EQ(boost::json::serialize(json["client_stream"]),
            R"([{"name":"compute_submit","start_ns":10,"stop_ns":20,"trace_id":42,"keys":["k-1"]}])");
  DashboardUpdate again = build();
  EXPECT_TRUE(again.scheduler_stream.empty());
  EXPECT_TRUE(again.client_stream.empty());
}

// A publisher's builder leaves the span walk to the update's first reading:
// each update must still carry exactly the spans recorded after the previous
// build and up to its own, whichever update is read first and however late.
TEST_F(UpdateBuild, SpansWalkedOnReadingAreThoseRecordedBeforeTheBuild) {
  enable_tracing(10000);
  auto record = [](const char* name) {
    SpanEvent s;
    s.span_id = next_span_id();
    s.name = intern_span_name(name);
    s.start_ns = 10;
    s.end_ns = 20;
    record_span(std::move(s));
  };
  auto names = [](const DashboardSpans& spans) {
    std::vector<std::string> out;
    for (size_t i = 0; i < spans.size(); ++i) out.emplace_back(spans[i].name);
    return out;
  };
  using Names = std::vector<std::string>;
  builder.walk_spans_on_reading();
  // Where a publisher keeps them: updates built in place, never moved.
  std::array<DashboardUpdate, 4> u;
  auto build_in = [&](DashboardUpdate& into) {
    builder.build_into(into, st, ProcessSample{next_ns_ += 100'000'000, 12.5, 4096, 1 << 20}, {});
  };
  build_in(u[0]);
  settle_spans(u[0]);  // past anything recorded before
  record("scheduler.a");
  record("client.a");
  build_in(u[1]);
  record("scheduler.b");
  build_in(u[2]);
  record("scheduler.c");
  build_in(u[3]);
  record("scheduler.d");
  EXPECT_TRUE(u[1].scheduler_stream.empty());  // not walked at the build
  // The second read first: the first is walked for before it.
  settle_spans(u[2]);
  EXPECT_EQ(names(u[1].scheduler_stream), Names{"a"});
  EXPECT_EQ(names(u[1].client_stream), Names{"a"});
  EXPECT_EQ(names(u[2].scheduler_stream), Names{"b"});
  EXPECT_TRUE(u[2].client_stream.empty());
  EXPECT_TRUE(u[3].scheduler_stream.empty());  // not yet read
  // The JSON reads its update's streams whole, whatever was recorded since.
  EXPECT_EQ(boost::json::serialize(json_of(u[3])["scheduler_stream"]),
            R"([{"name":"c","start_ns":10,"stop_ns":20}])");
  settle_spans(u[1]);  // already walked: unchanged
  EXPECT_EQ(names(u[1].scheduler_stream), Names{"a"});
  // An update built by value is walked for before it is handed back.
  record("scheduler.e");
  DashboardUpdate by_value = build();
  EXPECT_EQ(names(by_value.scheduler_stream), (Names{"d", "e"}));
}

// A stream's rows keep their keys and metadata in shared lists: each row
// must see its own, in order, whichever rows around it have none, after the
// rows are put in order and after a clear.
TEST(DashboardSpans, EachRowKeepsItsOwnKeysAndMetadata) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    MetadataPairs metadata;
    const char* json;
  };
  const std::vector<Row> rows = {
      {"a", {"k-1", "k-2"}, {}, R"({"name":"a","start_ns":1,"stop_ns":2,"keys":["k-1","k-2"]})"},
      {"b", {}, {}, R"({"name":"b","start_ns":1,"stop_ns":2})"},
      {"c", {"k-3"}, {{"m", "v"}, {"n", "w"}}, R"({"name":"c","start_ns":1,"stop_ns":2,"keys":["k-3"],"metadata":[["m","v"],["n","w"]]})"},
      {"d", {}, {{"o", "x"}}, R"({"name":"d","start_ns":1,"stop_ns":2,"metadata":[["o","x"]]})"},
  };
  const auto json_of_spans = [](const DashboardSpans& spans) {
    std::string out;
    JsonWriter w(out);
    write_json(w, spans);
    return out;
  };
  DashboardSpans spans;
  for (const Row& r : rows) spans.add(r.name, 1, 2, std::nullopt, std::nullopt, r.keys, r.metadata);
  spans.reverse();
  std::string expected = "[";
  for (size_t i = rows.size(); i-- > 0;) {
    const StreamSpan s = spans[rows.size() - 1 - i];
    EXPECT_EQ(s.name, rows[i].name);
    EXPECT_TRUE(std::ranges::equal(s.keys, rows[i].keys)) << rows[i].name;
    EXPECT_TRUE(std::ranges::equal(s.metadata, rows[i].metadata)) << rows[i].name;
    expected += rows[i].json;
    expected += i > 0 ? "," : "]";
  }
  EXPECT_EQ(json_of_spans(spans), expected);

  // Nothing of the cleared rows' lists shows in the next ones.
  spans.clear();
  EXPECT_EQ(json_of_spans(spans), "[]");
  spans.add(rows[2].name, 1, 2, std::nullopt, std::nullopt, rows[2].keys, rows[2].metadata);
  EXPECT_EQ(json_of_spans(spans), std::string("[") + rows[2].json + "]");
}

// The two big arrays write their rows in place of the rows' own writer: the
// text must be the same, row for row, for rows that need escaping, rows too
// long for the array's buffer, rows among many that cross its flushes and,
// for spans, rows with keys or metadata written by the row writer between
// those written in place.
TEST(UpdateArrays, RowsWriteAsTheirOwnWriterWritesThem) {
  struct TaskRow {
    const char* why;
    std::string key;
    std::string worker;
    uint64_t thread_id;
    std::vector<Startstop> startstops;
    bool erred;
    std::optional<std::string> exception_text;
  };
  const std::string long_text(20'000, 'k');  // longer than the buffer
  const std::vector<TaskRow> tasks = {
      {"plain", "inc-1", "tcp://a:1", 7, {{StartstopAction::Compute, 1, 2}}, false, std::nullopt},
      {"every action, erred, exception", "inc-2", "tcp://a:1", 0,
       {{StartstopAction::Compute, 1, 2}, {StartstopAction::Deserialize, 3, 4}, {StartstopAction::Transfer, 5, 6},
        {StartstopAction::Disk, 7, 8}, {StartstopAction::Erred, 9, 10}},
       true, "ValueError: \"bad\"\n"},
      {"escapes and UTF-8", "a\"b\\c\x01", "tcp://caf\xc3\xa9:1", 1, {}, false, "\xe2\x9c\x93"},
      {"bytes that are not UTF-8", "k-\xff\xfe", "w\xc3", 2, {}, true, "\x80"},
      {"an action code past the known ones", "inc-3", "tcp://b:1", 3,
       {{static_cast<StartstopAction>(9), 1, 2}}, false, std::nullopt},
      {"largest numbers", "inc-4", "tcp://b:1", UINT64_MAX, {{StartstopAction::Disk, UINT64_MAX, UINT64_MAX}}, false,
       std::nullopt},
      {"longer than the buffer", long_text, long_text, 4, {{StartstopAction::Compute, 1, 2}}, true, long_text},
      {"empty texts", "", "", 5, {}, false, ""},
  };
  struct SpanRow {
    const char* why;
    std::string name;
    std::optional<uint64_t> trace_id;
    std::optional<uint64_t> count;
    std::vector<std::string> keys;
    MetadataPairs metadata;
  };
  const std::vector<SpanRow> spans = {
      {"plain", "tasks_finished", std::nullopt, std::nullopt, {}, {}},
      {"count", "tasks_finished", std::nullopt, 4, {}, {}},
      {"trace and count", "map.send", 42, UINT64_MAX, {}, {}},
      {"keys, by the row writer", "map.send", 43, std::nullopt, {"k-1", "k\"2"}, {}},
      {"metadata, by the row writer", "spill", std::nullopt, 0, {}, {{"m", "v"}}},
      {"a name to escape", "n\"a\\m\xc3\xa9\n", std::nullopt, std::nullopt, {}, {}},
      {"a name longer than the buffer", long_text, 7, std::nullopt, {}, {}},
      {"empty name", "", std::nullopt, std::nullopt, {}, {}},
  };
  const SharedString shared_worker("tcp://a:1");
  auto add_task = [&](DashboardTaskEvents& events, const TaskRow& r) {
    // The same worker object for runs of rows, as the builder sees them.
    const SharedString worker = r.worker == "tcp://a:1" ? shared_worker : SharedString(r.worker);
    events.add(r.key, worker, r.thread_id, r.startstops, r.erred, r.exception_text ? &*r.exception_text : nullptr);
  };
  auto add_span = [](DashboardSpans& rows, const SpanRow& r, uint64_t at) {
    rows.add(r.name, at, at + 1, r.trace_id, r.count, r.keys, r.metadata);
  };
  auto text_of = [](const auto& v) {
    std::string out;
    JsonWriter w(out);
    write_json(w, v);
    return out;
  };
  // What the rows' own writer gives for each row of `v`, as one array.
  auto row_by_row = [&](const auto& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ",";
      out += text_of(v[i]);
    }
    return out + "]";
  };

  for (const TaskRow& r : tasks) {
    DashboardTaskEvents one;
    add_task(one, r);
    EXPECT_EQ(text_of(one), row_by_row(one)) << r.why;
    EXPECT_NO_THROW(boost::json::parse(text_of(one))) << r.why;
  }
  for (const SpanRow& r : spans) {
    DashboardSpans one;
    add_span(one, r, 1);
    EXPECT_EQ(text_of(one), row_by_row(one)) << r.why;
    EXPECT_NO_THROW(boost::json::parse(text_of(one))) << r.why;
  }
  // Every row, many times over, in one array each.
  DashboardTaskEvents events;
  DashboardSpans rows;
  for (uint64_t round = 0; round < 300; ++round) {
    for (const TaskRow& r : tasks) {
      if (round % 50 == 0 || r.key.size() < 100) add_task(events, r);
    }
    for (const SpanRow& r : spans) {
      if (round % 50 == 0 || r.name.size() < 100) add_span(rows, r, round * 1'000'000'007);
    }
  }
  const std::string events_text = text_of(events);
  EXPECT_GT(events_text.size(), 100'000u);  // many flushes of the buffer
  EXPECT_EQ(events_text, row_by_row(events));
  EXPECT_EQ(boost::json::parse(events_text).as_array().size(), events.size());
  const std::string spans_text = text_of(rows);
  EXPECT_GT(spans_text.size(), 100'000u);
  EXPECT_EQ(spans_text, row_by_row(rows));
  EXPECT_EQ(boost::json::parse(spans_text).as_array().size(), rows.size());
  EXPECT_EQ(text_of(DashboardTaskEvents{}), "[]");
  EXPECT_EQ(text_of(DashboardSpans{}), "[]");
}

TEST_F(UpdateBuild, LoopTimesAreDeltasAndASendInProgressCountsOnce) {
  LoopTimerTotals t;
  t.total_ns[0] = 100;
  DashboardUpdate u = build(1'000, t);
  EXPECT_EQ(u.scheduler_timeseries.back().loop_ns[0], 100u);
  t.total_ns[0] = 150;
  t.sender_busy_since_ns = 960;  // busy for 40 ns at the next sample
  u = build(1'000'000, t);
  // Only the samples later than the previous update's come along.
  ASSERT_EQ(u.scheduler_timeseries.size(), 1u);
  EXPECT_EQ(u.scheduler_timeseries[0].loop_ns[0], 50u);
  EXPECT_EQ(u.scheduler_timeseries[0].loop_ns[1], 1'000'000u - 960u);
  const uint64_t counted = 1'000'000u - 960u;
  t.total_ns[1] = 2'000'000;  // the period ended, its whole length now in the total
  t.sender_busy_since_ns = 0;
  u = build(2'000'000, t);
  EXPECT_EQ(u.scheduler_timeseries[0].loop_ns[1], 2'000'000u - counted);
  t.total_ns[0] = 10;  // a total that went back (reset) counts as 0
  u = build(3'000'000, t);
  EXPECT_EQ(u.scheduler_timeseries[0].loop_ns[0], 0u);
}

// The timers a service registers under the categories' names.
struct ServiceTimers {
  metrics::Timer busy;
  metrics::Timer sender_busy;
  metrics::Cell busy_since{0};
  static constexpr auto metric_fields() {
    return std::array{metrics::timer("loop_busy", &ServiceTimers::busy),
                      metrics::timer("loop_sender_busy", &ServiceTimers::sender_busy),
                      metrics::gauge("sender_busy_since_ns", &ServiceTimers::busy_since)};
  }
};

// An update reads the loop times of its own scheduler: the timers of its
// state's registry, by name, and its build time goes there too.
TEST_F(UpdateBuild, LoopTimesAreThoseOfTheStatesOwnRegistry) {
  auto mine = st.tables().cells.metrics->block<ServiceTimers>();
  SchedulerState other(Settings{}, clock);
  auto theirs = other.tables().cells.metrics->block<ServiceTimers>();
  mine->busy.add(700);
  mine->sender_busy.add(30);
  theirs->busy.add(5);
  theirs->busy_since.store(900);
  DashboardUpdate u = builder.build(st, ProcessSample{1'000, 0.0, 0, 0});
  EXPECT_EQ(u.scheduler_timeseries.back().loop_ns[0], 700u);
  EXPECT_EQ(u.scheduler_timeseries.back().loop_ns[kSenderBusyCategory], 30u);
  DashboardUpdateBuilder other_builder;
  DashboardUpdate v = other_builder.build(other, ProcessSample{1'000, 0.0, 0, 0});
  EXPECT_EQ(v.scheduler_timeseries.back().loop_ns[0], 5u);
  EXPECT_EQ(v.scheduler_timeseries.back().loop_ns[kSenderBusyCategory], 100u);  // in progress since 900
  EXPECT_EQ(st.tables().cells.metrics->timer("dashboard_update")->count.load(), 1u);
  EXPECT_EQ(other.tables().cells.metrics->timer("dashboard_update")->count.load(), 1u);
}

TEST_F(UpdateBuild, ClientSamplesNewerThanTheLastUpdateAndTheNewestOverall) {
  // A client's samples arrive with its telemetry.
  const auto client_samples = [&](const char* client, std::vector<ClientMetricsPoint> points) {
    access(st).add_client(ClientId(client));
    SchedulerMessage::ClientTelemetry t;
    t.client = ClientId(client);
    t.metrics = std::move(points);
    ASSERT_TRUE(st.handle(ClientId(client), SchedulerMessage(std::move(t))).ok());
  };
  client_samples("c1", {{500, 1.0, 10}, {1500, 2.0, 20}});
  client_samples("c2", {{1200, 3.0, 30}});
  (void)build(1000);
  DashboardUpdate u = build(2000);
  ASSERT_EQ(u.client_timeseries.size(), 2u);
  EXPECT_EQ(u.client_timeseries[0].timestamp_ns, 1200u);
  EXPECT_EQ(u.client_timeseries[1].timestamp_ns, 1500u);
  ASSERT_TRUE(u.latest_client_metric.has_value());
  EXPECT_EQ(u.latest_client_metric->timestamp_ns, 1500u);
  for (int i = 0; i < 3001; ++i) client_samples("c3", {{uint64_t(10'000 + i), 0.0, 0}});
  EXPECT_EQ(st.tables().client_metrics.at(ClientId("c3")).size(), kClientMetricsHistory);
  EXPECT_EQ(st.tables().client_metrics.at(ClientId("c3")).front().timestamp_ns, 10'001u);  // the first evicted
}

TEST_F(UpdateBuild, ErrorCountAddsCapturedErrorsAndWorkerIncreases) {
  add_worker("tcp://a:1");
  WorkerMetrics m;
  m.error_log_count = 5;
  (void)drive(st).handle_heartbeat(Address("tcp://a:1"), m);
  m.error_log_count = 3;  // a restarted worker counts from 0 again: adds nothing
  (void)drive(st).handle_heartbeat(Address("tcp://a:1"), m);
  m.error_log_count = 4;
  (void)drive(st).handle_heartbeat(Address("tcp://a:1"), m);
  st.log_buffer().push(LogEntry{1, LogLevel::Error, "lorvik", "boom", std::nullopt});
  st.log_buffer().push(LogEntry{2, LogLevel::Warn, "lorvik", "meh", std::nullopt});
  EXPECT_EQ(build().status.error_log_count, 5u + 1u + 1u);
}

TEST_F(UpdateBuild, CloudDetectionIsTakenOnce) {
  auto cell = std::make_shared<CloudCell>();
  cell->value = CloudInfo{"aws", "eu-west-1", std::nullopt};
  DashboardUpdateBuilder with_cloud(cell);
  ProcessSample sample{1, 0.0, 0, 0};
  auto status = with_cloud.build(st, sample, {}).status;
  EXPECT_EQ(status.cloud, "aws");
  EXPECT_EQ(status.region, "eu-west-1");
  EXPECT_FALSE(cell->value.has_value());
  sample.timestamp_ns = 2;
  EXPECT_EQ(with_cloud.build(st, sample, {}).status.cloud, "aws");
}

TEST_F(UpdateBuild, StatusCountsAndPrefixRows) {
  add_worker("tcp://a:1");
  ingest({spec("a-1"), spec("a-2", {"a-1"})});
  DashboardUpdate u = build();
  EXPECT_EQ(u.status.tasks, 2u);
  EXPECT_EQ(u.status.workers, 1u);
  EXPECT_EQ(u.status.clients, st.tables().clients.size());
  const auto& counts = access(st).tables().prefixes[access(st).get_or_create_prefix("a")].state_counts;
  EXPECT_EQ(u.status.tasks_waiting, counts[static_cast<size_t>(S::Waiting)]);
  EXPECT_EQ(u.status.tasks_processing, counts[static_cast<size_t>(S::Processing)]);
  EXPECT_EQ(u.status.tasks_processing + u.status.tasks_waiting, 2u);
  ASSERT_EQ(u.prefixes.size(), 1u);
  EXPECT_EQ(u.prefixes[0].name, "a");
  EXPECT_EQ(u.graph_generation, 1u);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
