// The pending-transfer, transfer-prefix and compression reports over a
// state with workers registered and heartbeats handled through the state
// machine, and the bounds on the per-prefix tables workers send.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/compression.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/transfers.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::keys_of;

// Tests put their input into the state by two routes, then compute a report from it and check both
// the returned struct and its JSON. Pending transfers and their start events are written straight
// into the state's tables, so no task graph has to be run. The prefix counters instead go in
// through a worker's heartbeat, which each test sends only after registering that worker with
// add_worker. The two routes meet different reports: the tables feed compute_transfers, the
// heartbeats feed compute_transfer_prefixes and compute_compression_prefixes.
class TransferReports : public testing::ReportFixture {
 protected:
  // An empty for_task makes the key stand for its own task. `nbytes` is the size of one copy and
  // `count` multiplies it in the report.
  void pending(const std::string& key, const std::string& to, const std::string& from, int64_t nbytes,
               uint64_t count = 1, const std::string& for_task = "") {
    // The table is keyed by data key and destination, so a second call with the same pair replaces
    // the first entry, even if its source differs.
    access(st).tables().pending_transfers.insert_or_assign({Key(key), Address(to)}, PendingTransfer{Key(for_task.empty() ? key : for_task), Address(from), nbytes, count});
  }
  // A transfer_start for (key, to) stamped `ago_us` before the clock's now.
  void started(const std::string& key, const std::string& from, const std::string& to, uint64_t ago_us) {
    // The subtraction below is unsigned, so `ago_us` must not exceed the state's age or the stamp
    // would wrap to a huge time.
    const uint64_t now_us = st.age_us();
    access(st).tables().events.push(
        Event{event::TransferStart{Key(key), Address(from), Address(to), 0, std::nullopt}, now_us - ago_us});
  }
  void heartbeat(const std::string& worker, std::vector<std::pair<std::string, TransferPrefixMetrics>> net,
                 std::vector<std::pair<std::string, SpillPrefixMetrics>> disk = {}) {
    // Everything but the two prefix tables keeps its default, so the heartbeat carries no other
    // figures.
    WorkerMetrics m;
    m.transfer_prefixes = std::move(net);
    m.spill_prefixes = std::move(disk);
    drive(st).handle_heartbeat(Address(worker), std::move(m));
  }
  // Only the logical byte counts are set, since these are what the tests order and sum by.
  static TransferPrefixMetrics net(uint64_t sent, uint64_t received) {
    TransferPrefixMetrics m;
    m.send_logical_bytes = sent;
    m.recv_logical_bytes = received;
    return m;
  }
  static SpillPrefixMetrics disk(uint64_t spilled, uint64_t read_back = 0) {
    SpillPrefixMetrics m;
    m.spill_logical_bytes = spilled;
    m.unspill_logical_bytes = read_back;
    return m;
  }
  // Gives the state an age before each test, so that started() can stamp events as far back as
  // 9'000'000 us.
  void SetUp() override { clock->advance(10'000'000'000); }
};

TEST_F(TransferReports, NoPendingTransfersIsAnEmptyReport) {
  EXPECT_EQ(to_json(compute_transfers(st, 50, 7)),
            R"({"timestamp_ms":7,"total":0,"returned":0,"total_bytes":0,"transfers":[]})");
}

// The two copies from a:1 share a row of 2 x 1000 bytes, which sorts before the single copy from
// z:1. `total` counts the three transfers, while `returned` counts the two rows.
TEST_F(TransferReports, CopiesOfOneKeyFromOneSourceAreOneRow) {
  pending("x-1", "tcp://c:1", "tcp://a:1", 1000);
  pending("x-1", "tcp://b:1", "tcp://a:1", 1000);
  pending("x-1", "tcp://d:1", "tcp://z:1", 1000);  // another source: another row
  started("x-1", "tcp://a:1", "tcp://c:1", 4'000'000);
  started("x-1", "tcp://a:1", "tcp://b:1", 9'000'000);
  started("x-1", "tcp://a:1", "tcp://b:1", 1'000'000);  // a retry: the newest start counts
  TransfersReport r = compute_transfers(st, 50, 1);
  EXPECT_EQ(r.total, 3u);
  ASSERT_EQ(r.returned, 2u);
  EXPECT_EQ(r.total_bytes, 3000);
  const TransferInfo& row = r.transfers[0];
  EXPECT_EQ(row.from_worker, "tcp://a:1");
  // Destinations come out sorted, although c:1 was put in before b:1.
  EXPECT_EQ(row.to_workers, (std::vector<std::string>{"tcp://b:1", "tcp://c:1"}));
  EXPECT_EQ(row.nbytes, 1000);
  EXPECT_EQ(row.total_bytes, 2000);
  // The age is the oldest among each destination's newest start: 4 s for c:1 and 1 s for b:1 give
  // 4000 ms. Counting b:1's first attempt would give 9000.
  EXPECT_EQ(row.oldest_age_ms, 4000u);
  // Held back by flow control: pending, never started.
  EXPECT_EQ(r.transfers[1].oldest_age_ms, std::nullopt);
  // An unset age leaves its key out of the JSON instead of writing null; where it is set, it is
  // the last key.
  auto json = boost::json::parse(to_json(r.transfers[1])).as_object();
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"data_key", "from_worker", "to_workers", "for_task", "nbytes",
                                                     "total_bytes"}));
  EXPECT_EQ(keys_of(boost::json::parse(to_json(r.transfers[0])).as_object()).back(), "oldest_age_ms");
}

struct LimitCase {
  uint64_t limit;
  size_t rows;
};
class TransferLimits : public TransferReports, public ::testing::WithParamInterface<LimitCase> {};

// Sizes run from 1 to 60, so every row has its own place in the order and the sum is 1830 whatever
// the limit.
TEST_P(TransferLimits, TotalsCoverRowsPastTheLimit) {
  for (int i = 0; i < 60; ++i) pending(str_cat("k-", i), "tcp://b:1", "tcp://a:1", i + 1);
  TransfersReport r = compute_transfers(st, GetParam().limit, 1);
  EXPECT_EQ(r.returned, GetParam().rows);
  EXPECT_EQ(r.transfers.size(), GetParam().rows);
  EXPECT_EQ(r.total, 60u);
  EXPECT_EQ(r.total_bytes, 60 * 61 / 2);
  for (size_t i = 1; i < r.transfers.size(); ++i) EXPECT_GE(r.transfers[i - 1].total_bytes, r.transfers[i].total_bytes);
  // With a limit of 0 there is no first row to look at.
  if (!r.transfers.empty()) EXPECT_EQ(r.transfers[0].total_bytes, 60);
}
// One limit that cuts the list, one that returns no rows but still the totals, and one above the
// 60 rows there are.
INSTANTIATE_TEST_SUITE_P(Limits, TransferLimits,
                         ::testing::Values(LimitCase{50, 50}, LimitCase{0, 0}, LimitCase{1000, 60}));

// The product clamps to the end of the int64_t range on the side of its sign: 2^62 x 4 is 2^64,
// which would wrap to 0 if only the low 64 bits were kept.
TEST_F(TransferReports, TotalBytesSaturate) {
  EXPECT_EQ(saturating_product(int64_t{1} << 62, 4), INT64_MAX);
  EXPECT_EQ(saturating_product(-(int64_t{1} << 62), 4), INT64_MIN);
  EXPECT_EQ(saturating_product(3, UINT64_MAX), INT64_MAX);
  EXPECT_EQ(saturating_product(0, UINT64_MAX), 0);
  EXPECT_EQ(saturating_product(-2, 3), -6);
  // The same overflow reached through a report: one transfer whose count of 4 multiplies its size.
  pending("big", "tcp://b:1", "tcp://a:1", int64_t{1} << 62, 4);
  EXPECT_EQ(compute_transfers(st, 50, 1).transfers.at(0).total_bytes, INT64_MAX);
}

TEST_F(TransferReports, PrefixesMostReceivedFirstThenMostSent) {
  add_worker("tcp://a:1");
  add_worker("tcp://b:1");
  // Both ties received 7 bytes, so the bytes sent, 9 against 1, decide between them. "one" comes
  // from both workers and must be merged before the sort.
  heartbeat("tcp://a:1", {{"one", net(1, 1'000'000'000)}, {"five", net(0, 5'000'000'000)}, {"tie-low", net(1, 7)}});
  heartbeat("tcp://b:1", {{"tie-high", net(9, 7)}, {"one", net(2, 0)}});
  // The 3 is no row limit: all four prefixes come back.
  TransferPrefixesReport r = compute_transfer_prefixes(st, 3);
  std::vector<std::string> order;
  for (const auto& row : r.prefixes) order.push_back(row.prefix);
  EXPECT_EQ(order, (std::vector<std::string>{"five", "one", "tie-high", "tie-low"}));
  EXPECT_EQ(r.prefixes[1].metrics.send_logical_bytes, 3u);  // summed over the workers
  auto json = boost::json::parse(to_json(r)).as_object();
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"timestamp_ms", "prefixes"}));
  auto first = json["prefixes"].as_array()[0].as_object();
  auto keys = keys_of(first);
  ASSERT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys.front(), "prefix");
  EXPECT_EQ(keys[1], "send_msgs");
  EXPECT_EQ(keys.back(), "codecs");
  EXPECT_EQ(keys_of(first["codecs"].as_object()), (std::vector<std::string>{"logical", "wire", "count"}));
  EXPECT_EQ(first["codecs"].as_object()["logical"].as_array().size(), 5u);
}

// A whole count must still be written as 3.0, not 3. The raw text is searched, with the comma, so
// that the exact spelling is checked.
TEST_F(TransferReports, MessageCountsAreFloatsWithTheirPoint) {
  add_worker("tcp://a:1");
  TransferPrefixMetrics m;
  m.send_msgs = 3.0;
  m.recv_msgs = 0.25;
  heartbeat("tcp://a:1", {{"x", m}});
  const std::string json = to_json(compute_transfer_prefixes(st, 1));
  EXPECT_NE(json.find(R"("send_msgs":3.0,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("recv_msgs":0.25,)"), std::string::npos) << json;
}

TEST_F(TransferReports, ARemovedWorkersCountersStayInTheTotals) {
  EXPECT_TRUE(compute_transfer_prefixes(st, 1).prefixes.empty());
  add_worker("tcp://a:1");
  // "only-spilled" has no network counters, so it shows up in the compression report but not among
  // the transfer prefixes.
  heartbeat("tcp://a:1", {{"x", net(5, 6)}}, {{"x", disk(7)}, {"only-spilled", disk(1)}});
  drive(st).remove_worker(Address("tcp://a:1"));
  add_worker("tcp://b:1");
  heartbeat("tcp://b:1", {{"x", net(1, 1)}});
  auto prefixes = compute_transfer_prefixes(st, 1).prefixes;
  ASSERT_EQ(prefixes.size(), 1u);
  // 5 bytes from the removed worker plus 1 from its successor.
  EXPECT_EQ(prefixes[0].metrics.send_logical_bytes, 6u);
  auto rows = compute_compression_prefixes(st, 1).prefixes;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].prefix, "x");
  EXPECT_EQ(rows[0].disk->spill_logical_bytes, 7u);
}

// A row's weight is its bytes sent, received, spilled and read back together. "net-only" leads
// with 6 + 4 = 10 GB against 8 GB; either direction alone would put it behind "disk-only".
TEST_F(TransferReports, CompressionRowsByWeightThenName) {
  add_worker("tcp://a:1");
  const uint64_t gb = 1'000'000'000;
  heartbeat("tcp://a:1", {{"net-only", net(6 * gb, 4 * gb)}, {"b-tie", net(1, 1)}, {"zero", net(0, 0)}},
            {{"disk-only", disk(8 * gb)}, {"a-tie", disk(2)}, {"B-tie", disk(1, 1)}});
  CompressionPrefixesReport r = compute_compression_prefixes(st, 9);
  std::vector<std::string> order;
  for (const auto& row : r.prefixes) order.push_back(row.prefix);
  // The three ties weigh 2 each and fall back to byte order, where the capital B sorts before a. A
  // prefix with weight 0 still gets its row.
  EXPECT_EQ(order, (std::vector<std::string>{"net-only", "disk-only", "B-tie", "a-tie", "b-tie", "zero"}));
  auto json = boost::json::parse(to_json(r)).as_object();
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"timestamp_ms", "codecs", "prefixes"}));
  EXPECT_EQ(boost::json::serialize(json["codecs"]), R"(["raw","lz4","lz4+shuffle","zstd","zstd+shuffle"])");
  auto rows = json["prefixes"].as_array();
  // A row has only the sections for which counters were reported; the other is left out, not
  // written as null.
  EXPECT_EQ(keys_of(rows[0].as_object()), (std::vector<std::string>{"prefix", "net"}));
  EXPECT_EQ(keys_of(rows[1].as_object()), (std::vector<std::string>{"prefix", "disk"}));
  auto disk_keys = keys_of(rows[1].as_object()["disk"].as_object());
  ASSERT_EQ(disk_keys.size(), 12u);
  EXPECT_EQ(disk_keys.front(), "spill_keys");
  EXPECT_EQ(disk_keys.back(), "codecs");
  EXPECT_EQ(to_json(CompressionPrefixesReport{5, {}}),
            R"({"timestamp_ms":5,"codecs":["raw","lz4","lz4+shuffle","zstd","zstd+shuffle"],"prefixes":[]})");
}

// A worker that sends more prefixes than a worker keeps has the rest rolled
// up into "(other)"; the cluster's map is bounded the same way.
TEST_F(TransferReports, PrefixTablesAreBoundedWithAnOtherRollUp) {
  add_worker("tcp://a:1");
  std::vector<std::pair<std::string, TransferPrefixMetrics>> many;
  for (size_t i = 0; i < 2000; ++i) many.emplace_back(str_cat("p", i), net(1, 1));
  // The worker's own "(other)" row must be merged with the rows rolled up here, not kept beside
  // them or counted against the limit.
  many.emplace_back(std::string(kOtherPrefix), net(10, 10));
  heartbeat("tcp://a:1", many);
  const auto& kept = st.worker(Address("tcp://a:1"))->metrics.transfer_prefixes;
  ASSERT_EQ(kept.size(), kPrefixTableLimit + 1);
  EXPECT_EQ(kept.back().first, kOtherPrefix);
  // The prefixes past the limit bring 1 byte each, and the sent "(other)" row adds its 10.
  EXPECT_EQ(kept.back().second.send_logical_bytes, 2000 - kPrefixTableLimit + 10);

  // Workers with distinct prefixes each, beyond the cluster's bound.
  const size_t workers = kClusterPrefixLimit / kPrefixTableLimit + 2;
  // The quotient plus 2 makes the distinct prefixes exceed the cluster's bound even when the
  // division rounds down.
  for (size_t w = 0; w < workers; ++w) {
    const std::string address = str_cat("tcp://w", w, ":1");
    add_worker(address);
    std::vector<std::pair<std::string, TransferPrefixMetrics>> own;
    // Exactly the per-worker limit, so no worker's table is rolled up and only the cluster's bound
    // is at work.
    for (size_t i = 0; i < kPrefixTableLimit; ++i) own.emplace_back(str_cat("w", w, "-", i), net(1, 0));
    heartbeat(address, own);
    drive(st).remove_worker(Address(address));  // retired totals are bounded too
  }
  TransferPrefixTotals totals = st.transfer_prefix_totals();
  // The one extra entry is "(other)" itself.
  EXPECT_EQ(totals.size(), kClusterPrefixLimit + 1);
  uint64_t sent = 0;
  for (const auto& [name, m] : totals) sent += m.send_logical_bytes;
  // 2010 bytes come from a:1, which is still registered, and one byte from each prefix of the
  // removed workers.
  EXPECT_EQ(sent, 2000 + 10 + workers * kPrefixTableLimit);  // nothing lost in the roll-up
  EXPECT_GT(totals.at(std::string(kOtherPrefix)).send_logical_bytes, 0u);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
