// The death dump's documents: the full one built under the state lock and
// the reduced one, their member order, the capped top lists and samples,
// the spillable estimate and the shared scan budget.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "worker/memory/death_dump.h"
#include "worker/worker_fixture.h"

namespace lorvik::worker {
namespace {

namespace json = boost::json;

// Goes through the written text on purpose, so that the tests see what a reader of the dump gets,
// including the order of the members. Text that is not valid JSON throws and fails the test.
json::object parsed(const Json& doc) { return json::parse(doc.dump()).as_object(); }

std::vector<std::string> strings(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.emplace_back(v.as_string());
  return out;
}

// Boost.JSON reads an integer that fits as int64 even if it was written from an unsigned value,
// which is why sizes are fetched with as_int64() throughout.
std::vector<std::pair<std::string, int64_t>> top(const json::value& list) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& v : list.as_array()) out.emplace_back(v.at("key").as_string(), v.at("nbytes").as_int64());
  return out;
}

// Boost.JSON objects keep insertion order, so this is the order of the members in the text.
std::vector<std::string> member_names(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// Adds a fixed snapshot and counters to the worker fixture. Tests change the state, the snapshot
// or the counters and then call full(), so each figure in the document can be traced to one known
// input.
class DeathDumpTest : public WorkerTest {
 public:
  // A value held in memory with a recorded size.
  void hold(const std::string& key, uint64_t size) {
    // Writes the slot directly and raises managed_bytes with it, so the two agree. No task record
    // is made. Holding the same key twice would add its size twice.
    w->data[Key(key)] = DataSlot{value(key), size};
    w->managed_bytes += size;
  }
  // The lock wait is fixed at 1234 ns. The clock drives the scan budget and can be replaced, so a
  // test can use the budget up without real time passing.
  Json full(DumpClock clock = dump_mono_ns) { return build_locked_dump(*w, snapshot, counters, 1234, clock); }

  // A cgroup reading and allocator figures are not set here; tests that need them add them.
  DumpSnapshot snapshot = [] {
    DumpSnapshot s;
    s.timestamp_ns = 1'700'000'000'000'000'000;
    s.pid = 4242;
    s.fresh_rss_bytes = 9000;
    s.inbound_in_flight_bytes = 100;
    return s;
  }();
  DumpCounters counters;
};

TEST_F(DeathDumpTest, AnIdleWorkerGivesEmptyListsAndZeroCounts) {
  json::object doc = parsed(full());
  EXPECT_EQ(doc.at("kind"), "lorvik_worker_sigterm_dump");
  EXPECT_EQ(doc.at("signal"), "SIGTERM");
  EXPECT_EQ(doc.at("worker"), "tcp://w1:1");
  EXPECT_EQ(doc.at("pid").as_int64(), 4242);
  // to_number() accepts either integer kind, so the check does not depend on whether the parser
  // stored this large value as signed or unsigned.
  EXPECT_EQ(doc.at("timestamp_ns").to_number<uint64_t>(), 1'700'000'000'000'000'000u);
  EXPECT_EQ(doc.at("state_lock_acquired"), true);
  EXPECT_EQ(doc.at("state_lock_wait_ns").as_int64(), 1234);
  EXPECT_EQ(doc.at("state_lock_timeout_ms").as_int64(), 50);
  for (const char* list : {"top_in_memory", "top_spilled"}) EXPECT_TRUE(doc.at(list).as_array().empty());
  for (const char* flag : {"top_in_memory_truncated", "top_spilled_truncated"}) EXPECT_EQ(doc.at(flag), false);
  for (const auto& m : doc.at("task_state_counts").as_object()) EXPECT_EQ(m.value().as_int64(), 0) << m.key();
  // All eight states are listed even when their count is zero, so a reader need not tell a missing
  // state from an empty one.
  EXPECT_EQ(member_names(doc.at("task_state_counts").as_object()),
            (std::vector<std::string>{"disk", "error", "executing", "memory", "ready", "released", "waiting",
                                      "waiting_on_disk"}));
  for (const auto& m : doc.at("samples").as_object()) EXPECT_TRUE(m.value().as_array().empty()) << m.key();
  EXPECT_EQ(doc.at("spill").at("spillable_estimate_truncated"), false);
  // No memory limit: no fraction either.
  EXPECT_TRUE(doc.at("memory").at("limit_bytes").is_null());
  // Without a limit there is nothing to divide by, so the fraction is null instead of 0, which
  // would look like no pressure.
  EXPECT_TRUE(doc.at("memory").at("pressure_fraction").is_null());
  EXPECT_TRUE(doc.at("memory").at("allocator").is_null());
}

TEST_F(DeathDumpTest, MembersAreWrittenInSortedKeyOrder) {
  // Six different values make it visible which field ends up under which name; the last one, 6,
  // has to appear as releasable_top_bytes. Without these figures the allocator member would be
  // null.
  snapshot.allocator = AllocatorStats{1, 2, 3, 4, 5, 6};
  json::object doc = parsed(full());
  std::vector<std::string> top_level = member_names(doc);
  EXPECT_TRUE(std::is_sorted(top_level.begin(), top_level.end()));
  // The nested object is checked as well, since sorting the top level alone says nothing about it.
  std::vector<std::string> memory = member_names(doc.at("memory").as_object());
  EXPECT_TRUE(std::is_sorted(memory.begin(), memory.end()));
  EXPECT_EQ(memory.front(), "allocator");
  EXPECT_EQ(memory.back(), "worker_process_rss_bytes");
  EXPECT_EQ(doc.at("memory").at("allocator").at("kind"), "glibc_mallinfo2_limited");
  EXPECT_EQ(doc.at("memory").at("allocator").at("releasable_top_bytes").as_int64(), 6);
}

TEST_F(DeathDumpTest, MemoryFiguresAndTheirFloors) {
  // The state's process RSS of 12000 is above both the snapshot's 9000 and the 10000 managed
  // bytes, and it is the effective figure. Against the limit of 20000 that gives 0.6.
  w->memory_limit = 20000;
  w->process_rss_bytes = 12000;
  hold("a", 10000);
  counters.transfer_send_serialized_bytes = 500;
  counters.transient_bytes = 500;
  json::object m = parsed(full()).at("memory").as_object();
  EXPECT_EQ(m.at("fresh_effective_memory_bytes").as_int64(), 12000);
  EXPECT_EQ(m.at("rss_minus_managed_bytes").as_int64(), 0);  // 9000 - 10000, floored
  // The sum is 600 and not 1100: only one of the two 500-byte counters goes into it, and the
  // serialized send bytes are reported in a member of their own.
  EXPECT_EQ(m.at("known_transient_bytes").as_int64(), 600);  // 100 inbound + 500
  EXPECT_EQ(m.at("transfer_send_serialized_bytes").as_int64(), 500);
  EXPECT_DOUBLE_EQ(m.at("pressure_fraction").as_double(), 0.6);
  // No cgroup reading anywhere.
  EXPECT_TRUE(m.at("cgroup_memory_max_bytes").is_null());
  EXPECT_TRUE(m.at("cgroup_nonreclaimable_fraction").is_null());
}

TEST_F(DeathDumpTest, CgroupFiguresComeFromTheSnapshotElseTheState) {
  // The snapshot has no cgroup reading yet, so all three figures come from the state, and 2000 /
  // 8000 gives 0.25.
  w->cgroup_memory_max = 8000;
  w->cgroup_current_bytes = 3000;
  w->cgroup_nonreclaimable_bytes = 2000;
  json::object m = parsed(full()).at("memory").as_object();
  EXPECT_EQ(m.at("cgroup_memory_max_bytes").as_int64(), 8000);
  EXPECT_EQ(m.at("cgroup_current_bytes").as_int64(), 3000);
  EXPECT_DOUBLE_EQ(m.at("cgroup_nonreclaimable_fraction").as_double(), 0.25);

  // A reading without a limit keeps the state's limit but its own usage.
  snapshot.cgroup = CgroupReading{std::nullopt, 500, 400};
  m = parsed(full()).at("memory").as_object();
  EXPECT_EQ(m.at("cgroup_memory_max_bytes").as_int64(), 8000);
  EXPECT_EQ(m.at("cgroup_current_bytes").as_int64(), 500);
  EXPECT_EQ(m.at("cgroup_nonreclaimable_bytes").as_int64(), 400);

  // A limit of 0 has no fraction.
  snapshot.cgroup = CgroupReading{0, 500, 400};
  m = parsed(full()).at("memory").as_object();
  EXPECT_EQ(m.at("cgroup_memory_max_bytes").as_int64(), 0);
  EXPECT_TRUE(m.at("cgroup_nonreclaimable_fraction").is_null());
}

TEST_F(DeathDumpTest, TopListsKeepTheTwentyLargestWithTiesByKey) {
  // Sizes run from 1000 for k100 to 1024 for k124. The two ties also have 1024, so three values
  // share the top size and the order among them depends on the key.
  for (int i = 0; i < 25; ++i) hold("k" + std::to_string(100 + i), 1000 + static_cast<uint64_t>(i));
  hold("tie-b", 1024);
  hold("tie-a", 1024);
  hold("unsized", 0);
  // The slot stays in the map but loses its size, which is different from a recorded size of 0.
  w->data[Key("unsized")].size.reset();
  json::object doc = parsed(full());
  auto list = top(doc.at("top_in_memory"));
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), (std::pair<std::string, int64_t>{"k124", 1024}));
  // Equal sizes: ascending key order, by bytes.
  EXPECT_EQ(list[1].first, "tie-a");
  EXPECT_EQ(list[2].first, "tie-b");
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].second, list[i].second);
  // Three entries have 1024 and the other 17 run from 1023 down, so the twentieth is 1024 - 17 =
  // 1007.
  EXPECT_EQ(list.back().second, 1000 + 24 - 17);
  // The unsized value is skipped and not counted.
  EXPECT_EQ(doc.at("top_in_memory_scanned").as_int64(), 27);
  // The state counts include the value without a size, 25 + 2 + 1 = 28, while the counts of sizes
  // and of scanned values stop at 27.
  EXPECT_EQ(doc.at("state").at("data").as_int64(), 28);
  EXPECT_EQ(doc.at("state").at("data_sizes").as_int64(), 27);
}

TEST_F(DeathDumpTest, SpilledValuesAreListedWithTheirStoredSizes) {
  // These values arrive straight on disk, so their sizes come from the record of the file and not
  // from anything held in memory.
  receive_on_disk("s1", "/spill/s1", 5000);
  receive_on_disk("s2", "/spill/s2", 7000);
  json::object doc = parsed(full());
  EXPECT_EQ(top(doc.at("top_spilled")),
            (std::vector<std::pair<std::string, int64_t>>{{"s2", 7000}, {"s1", 5000}}));
  EXPECT_EQ(doc.at("top_spilled_scanned").as_int64(), 2);
  EXPECT_EQ(doc.at("state").at("spilled").as_int64(), 2);
}

TEST_F(DeathDumpTest, TheEstimateSkipsSmallSpillingPendingAndProtectedValues) {
  // 1023 and 1024 sit on either side of the smallest size the estimate counts: the first is
  // skipped and the second is included.
  hold("small", 1023);
  hold("counted", 1024);
  hold("spilling", 4096);
  w->spilling.insert(Key("spilling"));
  hold("pending", 4096);
  // A client still waits for this value, so it is not counted as something that could be moved out
  // of memory.
  w->pending_sends[Key("pending")].push_back(SharedString("tcp://w3:1"));
  // An executing task's input, and what it releases when done.
  hold("input", 4096);
  hold("released-after", 4096);
  compute("task", {"input"}, {}, {"released-after"});
  // Makes sure the task really started. Only then do its input and its release list count as
  // protected, and without that the totals below would mean something else.
  ASSERT_TRUE(w->executing.contains(Key("task")));
  json::object spill = parsed(full()).at("spill").as_object();
  EXPECT_EQ(spill.at("spillable_estimate_count").as_int64(), 1);
  EXPECT_EQ(spill.at("spillable_estimate_bytes").as_int64(), 1024);
  // Skipped values count as scanned: one was counted and five were passed over, which makes 6.
  EXPECT_EQ(spill.at("spillable_estimate_scanned").as_int64(), 6);
  EXPECT_EQ(spill.at("spillable_estimate_truncated"), false);
}

// Every read of this clock moves it 1 ms on: the 20 ms budget lasts 20 reads.
uint64_t g_fake_now = 0;
// Keeps its time in a global, so a test has to reset it before use.
uint64_t jumping_clock() { return g_fake_now += 1'000'000; }

TEST_F(DeathDumpTest, AnExhaustedBudgetCutsTheScansShortAndAbandonsTheEstimate) {
  // 64 entries between clock reads: 2000 values need 32 reads for the top list.
  for (int i = 0; i < 2000; ++i) hold("v" + std::to_string(i), 2000);
  g_fake_now = 0;
  json::object doc = parsed(full(jumping_clock));
  // The top list would need 32 reads but the budget ends after about 20, so the scan stops early
  // and says so.
  EXPECT_EQ(doc.at("top_in_memory_truncated"), true);
  const int64_t scanned = doc.at("top_in_memory_scanned").as_int64();
  EXPECT_GT(scanned, 0);
  EXPECT_LT(scanned, 2000);
  // The clock is read only once per 64 entries, so a cut can fall only on a multiple of 64.
  EXPECT_EQ(scanned % 64, 0);
  // A cut scan still gives a full list, but it holds the largest of the values seen so far and not
  // of all 2000.
  EXPECT_EQ(top(doc.at("top_in_memory")).size(), 20u);
  json::object spill = doc.at("spill").as_object();
  // The estimate draws on the same budget, which the top list has already used up. It reports
  // zeros with the flag set, so a partial sum cannot be taken for the real one.
  EXPECT_EQ(spill.at("spillable_estimate_truncated"), true);
  EXPECT_EQ(spill.at("spillable_estimate_count").as_int64(), 0);
  EXPECT_EQ(spill.at("spillable_estimate_bytes").as_int64(), 0);
  EXPECT_EQ(spill.at("spillable_estimate_scanned").as_int64(), 0);
  // The full passes are not budgeted.
  EXPECT_EQ(doc.at("state").at("data").as_int64(), 2000);
}

TEST_F(DeathDumpTest, SamplesTakeFiftyKeysThenSortThem) {
  // The keys go into the collection without task records, which is enough for the sample and the
  // count.
  for (int i = 0; i < 60; ++i) w->waiting.insert(Key("w" + std::to_string(i)));
  json::object doc = parsed(full());
  std::vector<std::string> sample = strings(doc.at("samples").at("waiting"));
  // The cut to fifty comes before the sort, so the result is fifty of the sixty keys in order, not
  // the first fifty by name. The full count of 60 is still reported.
  ASSERT_EQ(sample.size(), 50u);
  EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
  EXPECT_EQ(doc.at("state").at("waiting").as_int64(), 60);
}

TEST_F(DeathDumpTest, TaskStateCountsAndSamples) {
  hold("dep", 10);
  compute("run1", {"dep"});
  compute("run2", {"dep"});
  // run1 and run2 have taken both slots, so this task has its input but stays Ready. `waits` lacks
  // its input and does not count as ready.
  compute("queued", {"dep"});  // two threads: ready
  compute("waits", {"missing"});
  json::object doc = parsed(full());
  const json::object& counts = doc.at("task_state_counts").as_object();
  EXPECT_EQ(counts.at("executing").as_int64(), 2);
  EXPECT_EQ(counts.at("ready").as_int64(), 1);
  EXPECT_EQ(strings(doc.at("task_state_samples").at("executing")), (std::vector<std::string>{"run1", "run2"}));
  EXPECT_EQ(strings(doc.at("samples").at("ready")), (std::vector<std::string>{"queued"}));
  // Calling the sampler directly has to give the same keys as the document.
  EXPECT_EQ(sorted_sample(*w, WorkerTaskState::Ready), (std::vector<std::string>{"queued"}));
}

TEST_F(DeathDumpTest, TheReducedDocumentHasOnlyLockFreeFigures) {
  snapshot.cgroup = CgroupReading{std::nullopt, 700, 600};
  counters.send_count = 3;
  // Takes no worker state, as it is meant for the case where the lock was not obtained. It has
  // only the address, the snapshot, the counters and the time spent waiting.
  Json reduced = build_minimal_dump("tcp://w1:1", snapshot, counters, 50'000'123);
  json::object doc = parsed(reduced);
  EXPECT_EQ(member_names(doc),
            (std::vector<std::string>{"kind", "memory", "pid", "signal", "state_lock_acquired", "state_lock_timeout_ms",
                                      "state_lock_wait_ns", "timestamp_ns", "transfer", "worker"}));
  EXPECT_EQ(doc.at("state_lock_acquired"), false);
  EXPECT_EQ(doc.at("state_lock_wait_ns").as_int64(), 50'000'123);
  const json::object& m = doc.at("memory").as_object();
  // Figures that need the state are left out altogether instead of being written as null, which in
  // this document means that a reading was not available.
  for (const char* absent : {"limit_bytes", "managed_bytes", "pressure_fraction"}) EXPECT_FALSE(m.contains(absent));
  EXPECT_TRUE(m.at("cgroup_memory_max_bytes").is_null());  // no fallback to the state
  // The usage comes from the snapshot's own reading. With no limit beside it the fraction has to
  // be null.
  EXPECT_EQ(m.at("cgroup_current_bytes").as_int64(), 700);
  EXPECT_TRUE(m.at("cgroup_nonreclaimable_fraction").is_null());
  EXPECT_EQ(member_names(doc.at("transfer").as_object()),
            (std::vector<std::string>{"counter_bytes_received", "send_bytes", "send_count", "send_ns",
                                      "send_serialize_ns"}));
  EXPECT_EQ(doc.at("transfer").at("send_count").as_int64(), 3);
}

TEST(DumpJson, StringsAreEscapedAndBadBytesReplaced) {
  Json doc = Json::object();
  // Nine bytes covering a quote, a backslash, a newline, a control character, DEL and a byte that
  // is not valid UTF-8.
  doc.set("k", Json::str(std::string("a\"b\\c\n\x01\x7f\xff", 9)));
  // A zero denominator gives null, as JSON has no way to write infinity.
  doc.set("f", Json::fraction(1.0, 0.0));
  doc.set("g", Json::f64(3.0));
  // The members come out as f, g, k although k was set first. DEL passes through as it is, the
  // invalid byte becomes the three-byte replacement character, and 3.0 keeps its decimal point so
  // that it still reads as a floating-point number.
  EXPECT_EQ(doc.dump(), "{\"f\":null,\"g\":3.0,\"k\":\"a\\\"b\\\\c\\n\\u0001\x7f\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace lorvik::worker
