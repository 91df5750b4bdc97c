// Transfer bookkeeping beyond single sends: per-prefix counter totals that
// survive departing workers, the grouping of overdue transfer leases, and the
// order and cost of dropping a key's transfers when the key goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/settings/settings.h"
#include "scheduler/state/counter_sum.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"
#include "sim.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

// ---- per-prefix totals -------------------------------------------------------

// Every field set to a distinct multiple of `k`, so that sample(a) + sample(b)
// equals sample(a + b) field by field, and a field left out of a sum shows.
TransferPrefixMetrics transfer_sample(uint64_t k) {
  TransferPrefixMetrics m;
  m.send_msgs = 0.5 * static_cast<double>(k);
  m.send_keys = 2 * k;
  m.send_logical_bytes = 3 * k;
  m.send_wire_bytes = 4 * k;
  m.send_serialize_ns = 5 * k;
  m.send_queue_ns = 6 * k;
  m.send_compress_ns = 7 * k;
  m.send_write_queue_ns = 8 * k;
  m.send_write_ns = 9 * k;
  m.recv_msgs = 0.25 * static_cast<double>(k);
  m.recv_keys = 11 * k;
  m.recv_logical_bytes = 12 * k;
  m.recv_wire_ns = 13 * k;
  m.recv_queue_ns = 14 * k;
  m.recv_decompress_ns = 15 * k;
  m.recv_deserialize_ns = 16 * k;
  for (size_t i = 0; i < CodecBuckets::kSlots; ++i) {
    m.codecs.logical[i] = (20 + i) * k;
    m.codecs.wire[i] = (30 + i) * k;
    m.codecs.count[i] = (40 + i) * k;
  }
  return m;
}

SpillPrefixMetrics spill_sample(uint64_t k) {
  SpillPrefixMetrics m;
  m.spill_keys = 1 * k;
  m.spill_logical_bytes = 2 * k;
  m.spill_disk_bytes = 3 * k;
  m.spill_serialize_ns = 4 * k;
  m.spill_compress_ns = 5 * k;
  m.spill_write_ns = 6 * k;
  m.unspill_keys = 7 * k;
  m.unspill_logical_bytes = 8 * k;
  m.unspill_read_ns = 9 * k;
  m.unspill_decompress_ns = 10 * k;
  m.unspill_deserialize_ns = 11 * k;
  for (size_t i = 0; i < CodecBuckets::kSlots; ++i) {
    m.codecs.logical[i] = (20 + i) * k;
    m.codecs.wire[i] = (30 + i) * k;
    m.codecs.count[i] = (40 + i) * k;
  }
  return m;
}

TEST(CounterSum, AddsEveryFieldAndSaturatesIntegers) {
  TransferPrefixMetrics t = transfer_sample(1);
  add_counters(t, transfer_sample(2));
  EXPECT_EQ(t, transfer_sample(3));
  SpillPrefixMetrics s = spill_sample(4);
  add_counters(s, spill_sample(5));
  EXPECT_EQ(s, spill_sample(9));

  // A cumulative counter that would overflow stays at the largest value
  // instead of wrapping to a small one; floats just add.
  TransferPrefixMetrics big;
  big.send_keys = UINT64_MAX - 1;
  big.codecs.wire[3] = UINT64_MAX;
  big.send_msgs = 1e300;
  add_counters(big, transfer_sample(1));
  EXPECT_EQ(big.send_keys, UINT64_MAX);
  EXPECT_EQ(big.codecs.wire[3], UINT64_MAX);
  EXPECT_EQ(big.codecs.wire[2], 32u);
  EXPECT_EQ(big.send_msgs, 1e300 + 0.5);
}

class PrefixTotals : public ::testing::Test {
 protected:
  PrefixTotals() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {
    for (const char* w : {"tcp://a", "tcp://b", "tcp://c"}) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(w);
      reg.nthreads = 1;
      EXPECT_TRUE(drive(st).register_worker(reg).ok());
    }
  }
  void report(const char* worker, std::vector<std::pair<std::string, TransferPrefixMetrics>> transfers,
              std::vector<std::pair<std::string, SpillPrefixMetrics>> spills = {}) {
    WorkerMetrics m;
    m.transfer_prefixes = std::move(transfers);
    m.spill_prefixes = std::move(spills);
    (void)drive(st).handle_heartbeat(Address(worker), std::move(m));
  }
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
};

TEST_F(PrefixTotals, RemovedWorkersAddUpPerPrefix) {
  report("tcp://a", {{"x", transfer_sample(1)}, {"y", transfer_sample(7)}}, {{"x", spill_sample(1)}});
  report("tcp://b", {{"x", transfer_sample(2)}}, {{"x", spill_sample(2)}, {"z", spill_sample(3)}});
  (void)drive(st).remove_worker(Address("tcp://a"));
  // A prefix met for the first time starts from zeros.
  ASSERT_EQ(access(st).tables().retired_transfer_prefixes.size(), 2u);
  EXPECT_EQ(access(st).tables().retired_transfer_prefixes.at("y"), transfer_sample(7));
  (void)drive(st).remove_worker(Address("tcp://b"));
  EXPECT_EQ(access(st).tables().retired_transfer_prefixes.at("x"), transfer_sample(3));
  EXPECT_EQ(access(st).tables().retired_transfer_prefixes.at("y"), transfer_sample(7));
  ASSERT_EQ(access(st).tables().retired_spill_prefixes.size(), 2u);
  EXPECT_EQ(access(st).tables().retired_spill_prefixes.at("x"), spill_sample(3));
  EXPECT_EQ(access(st).tables().retired_spill_prefixes.at("z"), spill_sample(3));

  // Removing an address that is no longer registered adds nothing twice.
  (void)drive(st).remove_worker(Address("tcp://b"));
  EXPECT_EQ(access(st).tables().retired_transfer_prefixes.at("x"), transfer_sample(3));
}

TEST_F(PrefixTotals, TotalsAreRetiredPlusLiveReports) {
  EXPECT_TRUE(st.transfer_prefix_totals().empty());
  report("tcp://a", {{"x", transfer_sample(1)}});
  (void)drive(st).remove_worker(Address("tcp://a"));
  // One report may list a prefix twice; both entries count.
  report("tcp://b", {{"x", transfer_sample(2)}, {"w", transfer_sample(5)}, {"x", transfer_sample(10)}});
  report("tcp://c", {{"w", transfer_sample(1)}});

  for (int round = 0; round < 2; ++round) {  // reading the totals changes nothing
    TransferPrefixTotals totals = st.transfer_prefix_totals();
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals.at("x"), transfer_sample(13));
    EXPECT_EQ(totals.at("w"), transfer_sample(6));
  }
  EXPECT_EQ(access(st).tables().retired_transfer_prefixes.size(), 1u);
  EXPECT_EQ(access(st).tables().retired_transfer_prefixes.at("x"), transfer_sample(1));

  // A later heartbeat replaces the live figures; only the retired part stays.
  report("tcp://b", {});
  report("tcp://c", {});
  TransferPrefixTotals totals = st.transfer_prefix_totals();
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals.at("x"), transfer_sample(1));
}

// ---- looking a transfer up by reference ----------------------------------------

// A lookup by a pair of references must hash and compare exactly as the
// stored pair does, or a pending transfer would be missed and sent twice.
TEST(TransferMapLookup, ReferencePairFindsWhatThePairStored) {
  const Key a("('x', 0)"), b("('x', 1)");
  const Address w1("tcp://10.0.0.1:1"), w2("tcp://10.0.0.2:1");
  TransferMap<int> m;
  m.emplace(std::pair<Key, Address>(a, w1), 1);
  m.emplace(std::pair<Key, Address>(b, w2), 2);
  struct Row {
    const char* what;
    Key key;
    Address dest;
    int want;  // 0: absent
  };
  const Row rows[] = {
      {"stored pair", a, w1, 1},
      {"other stored pair", b, w2, 2},
      {"equal texts in new storage", Key("('x', 0)"), Address("tcp://10.0.0.1:1"), 1},
      {"key of one, destination of the other", a, w2, 0},
      {"key and destination swapped over pairs", b, w1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(TransferPairHash{}(transfer_ref(r.key, r.dest)), TransferPairHash{}(std::pair<Key, Address>(r.key, r.dest)));
    auto it = m.find(transfer_ref(r.key, r.dest));
    EXPECT_EQ(it == m.end() ? 0 : it->second, r.want);
    EXPECT_EQ(m.contains(transfer_ref(r.key, r.dest)), r.want != 0);
  }
}

// ---- lease expiry ----------------------------------------------------------------

TEST(LeaseExpirySettings, TimeoutTextParses) {
  struct Case {
    std::optional<std::string> text;
    uint64_t ns;
  };
  const uint64_t def = settings::kTransferTimeout.fallback;
  const Case cases[] = {
      {std::nullopt, def},
      {"30", 30'000'000'000},
      {"30s", 30'000'000'000},
      {" 30 s ", 30'000'000'000},
      {"500ms", 500'000'000},
      {"  250 ms", 250'000'000},
      {"+5", 5'000'000'000},
      {"0", 0},
      {"0ms", 0},
      {"", def},
      {"ms", def},
      {"s", def},
      {"1.5", def},
      {"-1", def},
      {"5S", def},
      {"5 m", def},
      {"99999999999999999999", def},             // beyond 64 bits
      {"18446744073709551615s", UINT64_MAX},      // fits as a count, saturates as nanoseconds
      {"18446744073709551615ms", UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::kTransferTimeout.parse(c.text), c.ns) << (c.text ? *c.text : "<unset>");
  }
}

TEST(LeaseExpirySettings, ReasonShowsSecondsWithThreeDecimals) {
  EXPECT_EQ(transfer_timeout_reason(30'000'000'000),
            "transfer timed out after 30.000s without DataReceived or TransferFailed");
  struct Case {
    uint64_t ns;
    const char* number;
  };
  const Case cases[] = {
      {settings::kTransferTimeout.fallback, "120.000"},
      {500'000'000, "0.500"},
      {1'000'000, "0.001"},
      {1, "0.000"},
      {1'234'567'890, "1.235"},
      {3'600'000'000'000, "3600.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer_timeout_reason(c.ns),
              str_cat("transfer timed out after ", c.number, "s without DataReceived or TransferFailed"));
  }
  // The timeout handler recognises its own reason.
  EXPECT_NE(transfer_timeout_reason(1).find("transfer timed out"), std::string::npos);
}

TEST(LeaseExpirySettings, ScanRunsAtMostEvery100ms) {
  struct Case {
    uint64_t last, now;
    bool due;
  };
  const uint64_t t = 5'000'000'000;
  const Case cases[] = {
      {0, kLeaseScanIntervalNs, true},            // the first scan
      {t, t + 50'000'000, false},                 // 50 ms later
      {t, t + kLeaseScanIntervalNs - 1, false},
      {t, t + kLeaseScanIntervalNs, true},
      {t + 1'000'000'000, t, false},              // a last scan in the future
  };
  for (const Case& c : cases) EXPECT_EQ(lease_scan_due(c.last, c.now), c.due) << c.last << " " << c.now;
}

// Workers a, b, c; keys in Memory on a chosen holder; sends issued by hand.
class LeaseExpiry : public ::testing::Test {
 protected:
  static constexpr uint64_t kSec = 1'000'000'000;
  LeaseExpiry() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {
    for (const char* w : {"tcp://a", "tcp://b", "tcp://c"}) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(w);
      reg.nthreads = 1;
      EXPECT_TRUE(drive(st).register_worker(reg).ok());
    }
  }
  // `n` finished tasks "<prefix>-i" held by whichever worker ran them.
  std::vector<Key> in_memory(size_t n, std::string_view prefix) {
    auto specs = sim::independent(n, prefix);
    std::vector<Key> keys;
    for (const auto& s : specs) keys.push_back(s.key);
    (void)drive(st).ingest_graph(std::move(specs), keys, ClientId("cl"));
    // Finishing tasks pulls queued ones onto the workers; go until none is left.
    for (bool any = true; any;) {
      any = false;
      for (const Key& k : keys) {
        const TaskState* ts = st.task(k);
        if (ts->state != S::Processing) continue;
        TaskFinishedSpec f;
        f.key = k;
        f.nbytes = 10;
        const Address worker = ts->processing_on->address;  // the call clears the field
        (void)drive(st).handle_tasks_finished(worker, {f});
        any = true;
      }
    }
    for (const Key& k : keys) EXPECT_EQ(st.task(k)->state, S::Memory) << k.view();
    return keys;
  }
  Address holder(const Key& k) {
    const TaskState* ts = st.task(k);
    return ts && !ts->who_has.empty() ? ts->who_has.front() : Address();
  }
  // A destination that does not hold the key.
  Address other_than(const Address& a, int skip = 0) {
    for (const char* w : {"tcp://a", "tcp://b", "tcp://c"}) {
      if (Address(w) == a) continue;
      if (skip-- == 0) return Address(w);
    }
    return {};
  }
  void send(const Key& k, const Address& from, const Address& to) {
    WorkerMsgs w;
    access(st).issue_or_defer_send(from, k, 10, to, std::nullopt, w);
  }
  size_t total_keys(const std::vector<TransferLeaseGroup>& groups) {
    size_t n = 0;
    for (const auto& g : groups) n += g.keys.size();
    return n;
  }
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
};

TEST_F(LeaseExpiry, AgeAgainstTimeout) {
  auto keys = in_memory(1, "in");
  const Address src = holder(keys[0]);
  const Address dst = other_than(src);
  send(keys[0], src, dst);
  const uint64_t started = access(st).tables().pending_transfer_started.at({keys[0], dst});
  struct Case {
    uint64_t now, timeout;
    size_t keys;
  };
  const Case cases[] = {
      {started + 30 * kSec, 30 * kSec, 1},      // exactly T old
      {started + 30 * kSec - 1, 30 * kSec, 0},  // 1 ns short
      {started + 1000 * kSec, 30 * kSec, 1},
      {started + 1000 * kSec, 0, 0},            // 0 switches expiry off
      {started - kSec, 1, 0},                   // a stamp in the future is no age
      {started, 1, 0},
  };
  for (const Case& c : cases) {
    auto groups = access(st).overdue_transfer_leases(c.now, c.timeout);
    EXPECT_EQ(total_keys(groups), c.keys) << c.now - started << " " << c.timeout;
  }
}

TEST_F(LeaseExpiry, GroupsBySourceAndDestinationInFirstSeenOrder) {
  // Three keys from holder A to B and one from C to B make two groups.
  auto keys = in_memory(12, "in");
  // Name the workers by what they hold: a holds three or more keys, c at least one.
  std::map<Address, std::vector<Key>> held;
  for (const Key& k : keys) held[holder(k)].push_back(k);
  Address a, b, c;
  for (const auto& [w, ks] : held) {
    if (a.empty() && ks.size() >= 3) a = w;
  }
  for (const auto& [w, ks] : held) {
    if (w != a && c.empty()) c = w;
  }
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(c.empty());
  for (const char* w : {"tcp://a", "tcp://b", "tcp://c"}) {
    if (Address(w) != a && Address(w) != c) b = Address(w);
  }
  std::vector<Key> from_a(held[a].begin(), held[a].begin() + 3), from_c{held[c].front()};
  for (const Key& k : from_a) send(k, a, b);
  send(from_c[0], c, b);
  // A lease whose record is gone is neither gathered nor removed.
  const Key orphan = held[a].back();
  access(st).tables().pending_transfer_started[{orphan, c}] = 1;

  clock->advance(60 * kSec);
  auto groups = access(st).overdue_transfer_leases(clock->wall, 30 * kSec);
  ASSERT_EQ(groups.size(), 2u);
  // First-seen order follows the lease map's own order.
  std::vector<Key> scan;
  for (const auto& [pair, t] : access(st).tables().pending_transfer_started) scan.push_back(pair.first);
  auto pos = [&](const Key& k) { return std::find(scan.begin(), scan.end(), k) - scan.begin(); };
  EXPECT_LT(pos(groups[0].keys[0]), pos(groups[1].keys[0]));
  for (const auto& g : groups) {
    EXPECT_EQ(g.destination, b);
    for (size_t i = 1; i < g.keys.size(); ++i) EXPECT_LT(pos(g.keys[i - 1]), pos(g.keys[i]));
    std::vector<Key> got = g.keys, want = g.source == a ? from_a : from_c;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << g.source.view();
  }
  // The same state gives the same groups.
  auto again = access(st).overdue_transfer_leases(clock->wall, 30 * kSec);
  ASSERT_EQ(again.size(), groups.size());
  for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(again[i].keys, groups[i].keys);

  // Expiry fails both groups: each key is sent again from its only holder
  // with the timeout reason, and its lease starts over.
  const size_t events_before = access(st).tables().events.size();
  Outbox out = access(st).expire_transfer_leases(clock->wall, 30 * kSec);
  std::vector<std::string> reasons;
  for (size_t i = events_before; i < access(st).tables().events.size(); ++i) {
    if (auto* f = std::get_if<event::TransferFailed>(&access(st).tables().events.at(i).data)) reasons.push_back(f->reason);
  }
  ASSERT_EQ(reasons.size(), 4u);
  for (const auto& r : reasons) EXPECT_EQ(r, transfer_timeout_reason(30 * kSec));
  for (const Key& k : from_a) {
    EXPECT_EQ(access(st).tables().pending_transfers.at({k, b}).count, 2u);
    EXPECT_EQ(access(st).tables().pending_transfer_started.at({k, b}), clock->wall);
  }
  auto keys_sent = [&](const Address& from) {
    size_t n = 0;
    for (const auto& m : out.workers[from]) {
      if (auto* sd = std::get_if<WorkerMessage::SendData>(&m)) n += sd->keys.size();
    }
    return n;
  };
  EXPECT_EQ(keys_sent(a), 3u);
  EXPECT_EQ(keys_sent(c), 1u);
  EXPECT_TRUE(access(st).tables().pending_transfer_started.contains({orphan, c}));
  EXPECT_TRUE(access(st).overdue_transfer_leases(clock->wall, 30 * kSec).empty());
}

TEST_F(LeaseExpiry, OneScanFailsAtMost1024Keys) {
  auto keys = in_memory(1500, "in");
  for (const Key& k : keys) send(k, holder(k), other_than(holder(k)));
  clock->advance(200 * kSec);
  auto groups = access(st).overdue_transfer_leases(clock->wall, settings::kTransferTimeout.fallback);
  EXPECT_EQ(total_keys(groups), kLeaseScanMaxKeys);
  (void)access(st).expire_transfer_leases(clock->wall, settings::kTransferTimeout.fallback);
  // The failed ones were sent again with fresh leases; the rest wait their turn.
  clock->advance(kLeaseScanIntervalNs);
  groups = access(st).overdue_transfer_leases(clock->wall, settings::kTransferTimeout.fallback);
  EXPECT_EQ(total_keys(groups), 1500 - kLeaseScanMaxKeys);
  (void)access(st).expire_transfer_leases(clock->wall, settings::kTransferTimeout.fallback);
  EXPECT_TRUE(access(st).overdue_transfer_leases(clock->wall, settings::kTransferTimeout.fallback).empty());
  auto e = st.try_validate_state();
  EXPECT_FALSE(e.has_value()) << e->display();
}

// ---- dropping a key's transfers ---------------------------------------------------

// Releasing a key drops its transfers destination by destination in worker
// order, whatever order the transfers were issued in; each drop frees credit
// that starts the destination's next deferred send.
TEST_F(LeaseExpiry, ReleasedKeyDropsTransfersInWorkerOrder) {
  access(st).tables().transfer_credit_count = 1;
  auto keys = in_memory(3, "in");
  const Key gone = keys[0];
  const Address src = holder(gone);
  const Address first = other_than(src, 0), second = other_than(src, 1);
  // Issued to the later worker first.
  send(gone, src, second);
  send(gone, src, first);
  send(keys[1], holder(keys[1]), second);  // deferred behind `gone`
  send(keys[2], holder(keys[2]), first);   // deferred behind `gone`
  ASSERT_EQ(st.worker(first)->outbound.entries.size(), 1u);
  ASSERT_EQ(st.worker(second)->outbound.entries.size(), 1u);

  const size_t events_before = access(st).tables().events.size();
  (void)drive(st).handle_client_releases_keys({gone}, ClientId("cl"));
  EXPECT_FALSE(st.has_task(gone));
  EXPECT_FALSE(access(st).tables().pending_transfers.contains({gone, first}));
  EXPECT_FALSE(access(st).tables().pending_transfers.contains({gone, second}));
  std::vector<Address> started;
  for (size_t i = events_before; i < access(st).tables().events.size(); ++i) {
    if (auto* t = std::get_if<event::TransferStart>(&access(st).tables().events.at(i).data)) started.push_back(t->to_worker);
  }
  EXPECT_EQ(started, (std::vector<Address>{first, second}));
  EXPECT_EQ(st.worker(first)->incoming_count, 1u);
  EXPECT_EQ(st.worker(second)->incoming_count, 1u);
}

// ---- deep chains -------------------------------------------------------------------

// A million released steps, each referenced only by the next, are forgotten
// at once when the last one goes: the descent must not use a native frame per
// step (a million frames overflow an 8 MB stack).
TEST(DeepChain, MillionStepChainIsForgottenInOneCall) {
  constexpr size_t n = 1'000'000;
  SchedulerState st(Settings{}, std::make_shared<ManualClock>());
  auto specs = sim::chain(n);
  const Key last = specs.back().key;
  (void)drive(st).ingest_graph(std::move(specs), {}, ClientId("cl"));
  ASSERT_EQ(st.task_count(), n);
  ASSERT_EQ(st.task(last)->state, S::Released);
  Outbox out = drive(st).handle_client_releases_keys({last}, ClientId("cl"));
  EXPECT_EQ(st.task_count(), 0u);
  EXPECT_EQ(access(st).tables().cells.n_tasks->load(), 0u);
  EXPECT_TRUE(out.workers.empty());
  const auto& counts = access(st).tables().prefixes.at(access(st).get_or_create_prefix("step-0")).state_counts;
  EXPECT_EQ(counts[static_cast<size_t>(S::Forgotten)], n);
  EXPECT_EQ(counts[static_cast<size_t>(S::Released)], 0u);
}

// The explicit descent visits tasks in the order the nested walk would: depth
// first, dependencies in list order. The drains each forgotten key sets off
// show that order.
TEST_F(LeaseExpiry, ForgettingDescendsDepthFirstInDependencyOrder) {
  access(st).tables().transfer_credit_count = 1;
  auto held = in_memory(2, "q");
  // root depends on [a, b]; a depends on [a1]; all released and unwanted.
  (void)drive(st).ingest_graph({sim::spec("a1"), sim::spec("a", {"a1"}), sim::spec("b"), sim::spec("root", {"a", "b"})}, {},
                        ClientId("cl"));
  // a1 and b each hold the only credit of a destination, with a send queued behind.
  const Address d1("tcp://b"), d2("tcp://c");
  send(Key("a1"), Address("tcp://a"), d1);
  send(held[0], holder(held[0]), d1);
  send(Key("b"), Address("tcp://a"), d2);
  send(held[1], holder(held[1]), d2);
  ASSERT_EQ(st.worker(d1)->outbound.entries.size(), 1u);
  ASSERT_EQ(st.worker(d2)->outbound.entries.size(), 1u);

  const size_t events_before = access(st).tables().events.size();
  (void)drive(st).handle_client_releases_keys({Key("root")}, ClientId("cl"));
  for (const char* k : {"root", "a", "a1", "b"}) EXPECT_FALSE(st.has_task(Key(k))) << k;
  std::vector<Key> started;
  for (size_t i = events_before; i < access(st).tables().events.size(); ++i) {
    if (auto* t = std::get_if<event::TransferStart>(&access(st).tables().events.at(i).data)) started.push_back(t->key);
  }
  // a1 (under a) is forgotten before b, its sibling's sibling.
  EXPECT_EQ(started, (std::vector<Key>{held[0], held[1]}));
}

}  // namespace
}  // namespace lorvik::scheduler
