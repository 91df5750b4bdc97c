// The worker rows, worker list and detail, and the progress report.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/progress.h"
#include "scheduler/observability/workers.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::keys_of;
using testing::ReportFixture;
using testing::S;

using WorkerReports = ReportFixture;

// Builds a scheduler state through ReportFixture and compares the reports computed from it with
// values worked out by hand. Workers and tasks enter through the state machine; tests then
// overwrite sets, counts, metrics or states directly where the state machine would not give one
// exact value. Reports are checked as structs, and as JSON where field names, nulls or number
// types matter. WorkerReports and ProgressReports are both aliases of the fixture, and every test
// gets a fresh state.
TEST_F(WorkerReports, RowBeforeAnyHeartbeatHasZerosAndTheRegisteredLimit) {
  add_worker("tcp://a:1", 2, 1000, 800);
  add_worker("tcp://b:1", 2, 1000);
  auto json = boost::json::parse(to_json(worker_progress(*st.worker(Address("tcp://a:1"))))).as_object();
  const std::vector<std::string> expected = {
      "address", "cpu_percent", "memory_bytes", "managed_memory_bytes", "data_count", "processing", "in_memory",
      "occupancy", "bytes_produced", "bytes_received", "bytes_sent", "tasks_with_data", "spilled_count",
      "spilled_bytes", "spill_count", "spill_write_ns", "unspill_count", "unspill_bytes", "unspill_read_ns",
      "ready_count", "executing_count", "waiting_on_disk_count", "waiting_count", "paused", "active_io",
      "inbound_in_flight_bytes", "transfer_send_serialized_bytes", "transfer_send_compressed_bytes",
      "spill_serialized_bytes", "spill_compressed_bytes", "unspill_current_compressed_bytes",
      "unspill_decompressed_bytes", "transient_memory_bytes", "allocator_arena_bytes", "allocator_allocated_bytes",
      "allocator_free_bytes", "allocator_mmap_bytes", "allocator_releasable_top_bytes", "memory_limit", "prefixes",
      "prefixes_truncated"};
  EXPECT_EQ(keys_of(json), expected);
  EXPECT_EQ(json["cpu_percent"].as_double(), 0.0);
  EXPECT_EQ(json["paused"].as_bool(), false);
  EXPECT_EQ(json["memory_limit"].as_int64(), 800);
  EXPECT_TRUE(json["prefixes"].as_object().empty());
  auto other = boost::json::parse(to_json(worker_progress(*st.worker(Address("tcp://b:1"))))).as_object();
  EXPECT_TRUE(other["memory_limit"].is_null());
}

TEST_F(WorkerReports, PrefixCountsCountAKeyInBothSetsTwice) {
  auto& ws = add_worker("tcp://a:1");
  // These keys were never ingested, so task_link hands out records from the fixture's ghosts. The
  // prefix counts therefore have only the key text to go by.
  ws.processing.insert(task_link("inc-1"));
  ws.processing.insert(task_link("inc-2"));
  ws.has_what.insert(task_link("inc-2"));
  ws.has_what.insert(task_link("('load-abc', 0)"));
  WorkerProgress p = worker_progress(ws);
  EXPECT_EQ(p.processing, 2u);
  EXPECT_EQ(p.in_memory, 2u);
  EXPECT_EQ(p.tasks_with_data, p.in_memory);
  // inc-1 and inc-2 are processing, which makes 2; inc-2 is also held in memory, which makes 1
  // there. The tuple-style key counts under load, the part of its name before the dash.
  EXPECT_EQ(p.prefixes.at("inc").processing, 2u);
  EXPECT_EQ(p.prefixes.at("inc").memory, 1u);
  EXPECT_EQ(p.prefixes.at("load").memory, 1u);
  EXPECT_FALSE(p.prefixes_truncated);
}

TEST_F(WorkerReports, PrefixCountsStopAboveFiftyThousandKeys) {
  auto& ws = add_worker("tcp://a:1");
  // Exactly at the limit the counts are still given; only the next key goes over it.
  for (size_t i = 0; i < kWorkerPrefixKeyLimit; ++i) ws.processing.insert(task_link(str_cat("x-", i)));
  EXPECT_EQ(worker_progress(ws).prefixes.at("x").processing, kWorkerPrefixKeyLimit);
  // This key goes into the other set, so the limit must apply to both sets added together: neither
  // one exceeds it alone.
  ws.has_what.insert(task_link("y-1"));
  WorkerProgress p = worker_progress(ws);
  EXPECT_TRUE(p.prefixes_truncated);
  // Above the limit the map is emptied and not left half counted. The flag is what tells this row
  // from that of a worker with no keys.
  EXPECT_TRUE(p.prefixes.empty());
  EXPECT_NE(to_json(p).find(R"("prefixes":{},"prefixes_truncated":true)"), std::string::npos);
}

TEST_F(WorkerReports, ListIsSortedByAddressAndIdleKeepsItsOrder) {
  WorkerListReport empty = compute_worker_list(st, 5);
  EXPECT_EQ(to_json(empty), R"({"timestamp_ms":5,"idle":[],"workers":[]})");
  for (const char* a : {"tcp://b:1", "tcp://a:2", "tcp://ab:1", "tcp://a:1"}) add_worker(a);
  WorkerListReport list = compute_worker_list(st, 7);
  std::vector<std::string> order;
  for (const auto& w : list.workers) order.push_back(w.address);
  EXPECT_EQ(order, (std::vector<std::string>{"tcp://a:1", "tcp://a:2", "tcp://ab:1", "tcp://b:1"}));
  // The expected idle list is read from the state itself, so the test fixes only that the report
  // keeps that order, whatever it is.
  std::vector<std::string> idle;
  for (const Address& a : st.idle()) idle.push_back(a.str());
  EXPECT_EQ(list.idle, idle);
}

TEST_F(WorkerReports, DetailOfAnUnknownWorkerIsAbsent) {
  add_worker("tcp://a:1");
  EXPECT_FALSE(compute_worker_detail(st, "tcp://nobody:1", 50, 0).has_value());
  EXPECT_FALSE(compute_worker_detail(st, "tcp://a:1 ", 50, 0).has_value());  // byte for byte
}

TEST_F(WorkerReports, DetailListsAreSortedLimitedAndLabelled) {
  auto& ws = add_worker("tcp://a:1");
  ingest({spec("big-1"), spec("big-2"), spec("small-1")});
  for (const char* k : {"big-1", "big-2", "small-1"}) {
    TaskState* ts = access(st).task(Key(k));
    ts->state = S::Memory;
  }
  access(st).task(Key("big-1"))->nbytes = 500;
  access(st).task(Key("big-2"))->nbytes = 500;
  access(st).task(Key("small-1"))->nbytes = 10;
  // Ingesting may already have assigned tasks to this worker. Both sets are cleared so that the
  // totals below come only from the keys inserted here.
  ws.has_what = {};
  ws.processing = {};
  // The smallest task goes in first and big-2 before big-1, so insertion order cannot pass for the
  // sorted one. gone-1 has no task and counts as 0 bytes, which puts it fourth, where the limit of
  // 3 drops it.
  for (const char* k : {"small-1", "big-2", "big-1", "gone-1"}) ws.has_what.insert(task_link(k));
  for (const char* k : {"p-3", "p-1", "p-2"}) ws.processing.insert(task_link(k));

  auto detail = compute_worker_detail(st, "tcp://a:1", 3, 9);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->in_memory_total, 4u);
  ASSERT_EQ(detail->in_memory.size(), 3u);
  // Larger first; equal sizes by key.
  EXPECT_EQ(detail->in_memory[0].key, "big-1");
  EXPECT_EQ(detail->in_memory[1].key, "big-2");
  EXPECT_EQ(detail->in_memory[2].key, "small-1");
  EXPECT_EQ(detail->in_memory[0].state, "Memory");
  ASSERT_EQ(detail->processing.size(), 3u);
  EXPECT_EQ(detail->processing[0].key, "p-1");
  // Keys the task table does not hold: the list's label, zero counts, no average.
  EXPECT_EQ(detail->processing[0].state, "Processing");
  EXPECT_EQ(detail->processing[0].nbytes, 0u);
  EXPECT_EQ(detail->processing[0].duration_avg, -1.0);

  // A limit of 0 empties the lists but leaves the totals, so a caller can ask for counts alone.
  auto none = compute_worker_detail(st, "tcp://a:1", 0, 9);
  EXPECT_TRUE(none->processing.empty() && none->in_memory.empty() && none->erred.empty());
  EXPECT_EQ(none->processing_total, 3u);
  EXPECT_EQ(none->in_memory_total, 4u);
}

TEST_F(WorkerReports, ErredTasksBelongToTheWorkerTheyLastFailedOn) {
  add_worker("tcp://a:1");
  add_worker("tcp://b:1");
  ingest({spec("f-1"), spec("f-2"), spec("f-3")});
  // The failures are written straight into the event log, and the states are set separately below.
  // A task is listed only when both agree: its latest failure names this worker and its present
  // state is Erred.
  access(st).append_event(event::TaskErred{Key("f-1"), Address("tcp://a:1")});
  access(st).append_event(event::TaskErred{Key("f-1"), Address("tcp://b:1")});  // retried, failed again on b
  access(st).append_event(event::TaskErred{Key("f-2"), Address("tcp://a:1")});
  access(st).append_event(event::TaskErred{Key("f-3"), Address("tcp://a:1")});
  access(st).task(Key("f-1"))->state = S::Erred;
  access(st).task(Key("f-2"))->state = S::Erred;
  access(st).task(Key("f-3"))->state = S::Released;  // failed, then released: not listed

  auto a = compute_worker_detail(st, "tcp://a:1", 50, 0);
  // Of the three tasks that failed on a, f-1 failed later on b and f-3 is no longer erred, which
  // leaves f-2. The total counts after that filtering, so it is 1 as well.
  ASSERT_EQ(a->erred.size(), 1u);
  EXPECT_EQ(a->erred[0].key, "f-2");
  EXPECT_EQ(a->erred_total, 1u);
  auto b = compute_worker_detail(st, "tcp://b:1", 50, 0);
  ASSERT_EQ(b->erred.size(), 1u);
  EXPECT_EQ(b->erred[0].key, "f-1");
  EXPECT_EQ(b->erred[0].state, "Erred");
}

using ProgressReports = ReportFixture;

TEST_F(ProgressReports, RowsSkipForgottenOnlyPrefixesAndEstimateTimeLeft) {
  auto& slow = prefix("slow");
  slow.duration_average = 2.0;
  slow.state_counts = {0, 3, 1, 4, 2, 0, 0, 0};  // waiting 3, queued 1, no-worker 4, processing 2
  auto& gone = prefix("gone");
  gone.state_counts[static_cast<size_t>(S::Forgotten)] = 9;
  auto& failed = prefix("failed");
  failed.state_counts[static_cast<size_t>(S::Erred)] = 1;

  auto rows = compute_task_prefix_progress(access(st).tables().prefixes);
  // A prefix whose only tasks are forgotten gets no row, while a single erred task is enough to
  // keep one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "slow");
  // Ten tasks are unfinished, 3 + 1 + 4 + 2, at 2.0 each: 20.
  EXPECT_EQ(rows[0].time_remaining, 20.0);
  EXPECT_EQ(rows[1].name, "failed");
  // No average was set for this prefix, so there is nothing to estimate from and -1.0 stands for
  // unknown.
  EXPECT_EQ(rows[1].time_remaining, -1.0);
  EXPECT_EQ(to_json(rows[1]),
            R"({"name":"failed","state_counts":[0,0,0,0,0,0,1,0],"duration_average":-1.0,"memory_bytes":0,)"
            R"("cumulative_duration":0.0,"cumulative_bytes":0,"time_remaining":-1.0})");

  ProgressReport report = compute_progress(st, 1);
  // The same counts without the four no-worker tasks give (3 + 1 + 2) * 2.0 = 12. The two
  // estimates differ on purpose and should not be merged.
  EXPECT_EQ(report.prefix_stats.at("slow").time_estimate, 12.0);  // no-worker tasks left out
  EXPECT_EQ(report.queued.at("slow"), 1u);
  EXPECT_FALSE(report.prefix_stats.contains("gone"));
}

TEST_F(ProgressReports, EmptyClusterGivesEmptyCollectionsAndZeroTotals) {
  ProgressReport report = compute_progress(st, 3);
  auto json = boost::json::parse(to_json(report)).as_object();
  EXPECT_TRUE(json["workers"].as_array().empty());
  EXPECT_TRUE(json["queued"].as_object().empty());
  EXPECT_TRUE(json["prefixes"].as_array().empty());
  EXPECT_TRUE(json["prefix_stats"].as_object().empty());
  // The totals row is written even without workers; it has the shape of a worker row with an empty
  // address.
  EXPECT_EQ(json["totals"].as_object()["address"].as_string(), "");
  EXPECT_TRUE(json["totals"].as_object()["memory_limit"].is_null());
  EXPECT_EQ(json["totals"].as_object()["cpu_percent"].as_double(), 0.0);
}

TEST_F(ProgressReports, TotalsSumTheWorkersAndTakePrefixesFromTheCounts) {
  // The reference to a is used after b is registered, so worker records must not move when another
  // worker is added.
  auto& a = add_worker("tcp://a:1", 2);
  auto& b = add_worker("tcp://b:1", 3);
  a.metrics.cpu_percent = 50.0;
  b.metrics.cpu_percent = 25.5;
  a.metrics.memory_bytes = 100;
  b.metrics.memory_bytes = 23;
  a.processing.insert(task_link("zzz-1"));  // a worker's own keys do not feed the totals' prefixes
  auto& p = prefix("inc");
  p.state_counts[static_cast<size_t>(S::Processing)] = 4;
  p.state_counts[static_cast<size_t>(S::Memory)] = 6;
  ProgressReport report = compute_progress(st, 1);
  EXPECT_EQ(report.total_threads, 5u);
  // The load is summed, not averaged, so it can pass 100 with several workers. Both inputs are
  // exact in binary, which allows the plain equality.
  EXPECT_EQ(report.totals.cpu_percent, 75.5);
  EXPECT_EQ(report.totals.memory_bytes, 123u);
  // This count comes from the workers' sets, here the one zzz key, while the 4 below comes from
  // the prefix's state counts. The two need not match.
  EXPECT_EQ(report.totals.processing, 1u);
  ASSERT_EQ(report.totals.prefixes.size(), 1u);
  EXPECT_EQ(report.totals.prefixes.at("inc").processing, 4u);
  EXPECT_EQ(report.totals.prefixes.at("inc").memory, 6u);
  ASSERT_EQ(report.workers.size(), 2u);
  EXPECT_EQ(report.workers[0].address, "tcp://a:1");  // worker-table order
}

TEST_F(ProgressReports, FanOutFallsBackToCountingTasksWhenEdgesStayInOnePrefix) {
  ingest({spec("step-1"), spec("step-2", {"step-1"}), spec("step-3", {"step-1"})});
  ProgressReport report = compute_progress(st, 1);
  // step-2 and step-3 both depend on step-1, so counting task by task finds two dependents inside
  // the prefix.
  EXPECT_EQ(report.prefix_stats.at("step").dependents.at("step"), 2u);  // lists itself

  ingest({spec("other-1", {"step-3"})});  // a maintained cross-prefix edge: no fallback
  report = compute_progress(st, 1);
  // With one cross-prefix edge present, the maintained edges are used alone, so step no longer
  // appears among its own dependents.
  EXPECT_EQ(report.prefix_stats.at("step").dependents.size(), 1u);
  EXPECT_EQ(report.prefix_stats.at("step").dependents.at("other"), 1u);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
