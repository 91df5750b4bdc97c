// The state model's small rules: settings, the event log, idle membership,
// prefixes and groups, registration, clients, and the numeric helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "core/settings/settings.h"
#include "core/util/numeric.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;
using OptS = std::optional<std::string>;

// Parsing trims surrounding whitespace, including the no-break and ideographic spaces of the ninth
// case, and accepts a leading plus and underscores between digits. Whatever is left must be a
// positive number that fits in 64 bits: zero, a negative, a lone underscore, trailing letters and
// a twenty-digit overflow all give the same 200000 as an unset variable.
TEST(Settings, EventLogCapacity) {
  struct Case {
    OptS text;
    uint64_t want;
  } cases[] = {
      {"1_000", 1000}, {" +7 ", 7}, {"0", 200000}, {"-5", 200000}, {"", 200000}, {"_", 200000},
      {"12abc", 200000}, {std::nullopt, 200000}, {"\u00a012\u3000", 12}, {"99999999999999999999", 200000},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::kEventLogCapacity.parse(c.text), c.want) << c.text.value_or("<unset>");
}

// These rules differ from the event log's in two ways. Whitespace is not trimmed, so " 4" falls
// back to 8, and zero is a valid value that comes back as 0 and not as the default.
TEST(Settings, UsizeSettingsWarnOnlyOnInvalidText) {
  struct Case {
    OptS text;
    uint64_t want;
  } cases[] = {{"4", 4}, {" 4", 8}, {"0", 0}, {"+3", 3}, {"", 8}, {"-1", 8}, {"3.0", 8}, {std::nullopt, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(settings::kSpeculateDepth.parse(c.text), c.want) << c.text.value_or("<unset>");
  }
}

// Both caps treat zero as unusable and fall back to the default, unlike the speculation depth,
// where zero is kept. A leading plus is accepted, while a leading space makes the text invalid.
TEST(Settings, SendDataCaps) {
  EXPECT_EQ(settings::kSendDataMaxKeys.parse(OptS("0")), 4096u);
  EXPECT_EQ(settings::kSendDataMaxKeys.parse(OptS("+12")), 12u);
  EXPECT_EQ(settings::kSendDataMaxKeys.parse(OptS(" 12")), 4096u);
  EXPECT_EQ(settings::kSendDataMaxBytes.parse(OptS("-5")), 1048576);
  EXPECT_EQ(settings::kSendDataMaxBytes.parse(OptS("0")), 1048576);
  EXPECT_EQ(settings::kSendDataMaxBytes.parse(OptS("+100")), 100);
  EXPECT_EQ(settings::kSendDataMaxBytes.parse(std::nullopt), 1048576);
}

// The gate fraction is the first argument and the multiplier the fifth. The default backlog is
// derived, not fixed: a multiplier of 8 gives 0.8 s and a multiplier of 4 gives 0.4 s, a tenth of
// a second for each unit.
TEST(Settings, RootishDefaultsFollowTheMultiplier) {
  auto d = RootishSettings::parse({}, {}, {}, {}, {});
  EXPECT_DOUBLE_EQ(d.gate_fraction, 0.4);
  EXPECT_DOUBLE_EQ(d.target_backlog_secs, 0.8);
  EXPECT_DOUBLE_EQ(d.min_multiplier, 2.0);
  EXPECT_DOUBLE_EQ(d.unknown_multiplier, 2.0);
  EXPECT_DOUBLE_EQ(d.multiplier, 8.0);
  auto m4 = RootishSettings::parse({}, {}, {}, {}, OptS("4"));
  EXPECT_DOUBLE_EQ(m4.target_backlog_secs, 0.4);
  // The fraction must lie strictly between 0 and 1, so both ends are refused. "nan" has to be
  // turned away as well, although it reads as a floating-point value, and " 0.5" shows that spaces
  // are not trimmed here.
  for (const char* bad : {"1", "0", "abc", " 0.5", "nan", "-0.2"}) {
    EXPECT_DOUBLE_EQ(RootishSettings::parse(OptS(bad), {}, {}, {}, {}).gate_fraction, 0.4) << bad;
  }
  EXPECT_DOUBLE_EQ(RootishSettings::parse(OptS("0.25"), {}, {}, {}, {}).gate_fraction, 0.25);
  EXPECT_DOUBLE_EQ(RootishSettings::parse({}, {}, {}, {}, OptS("-1")).multiplier, 8.0);
  // Infinity counts as a positive multiplier and is kept, whereas -1 in the line above falls back
  // to 8.
  EXPECT_TRUE(std::isinf(RootishSettings::parse({}, {}, {}, {}, OptS("inf")).multiplier));
}

// Casting a double that is out of range, or NaN, to an integer is undefined behaviour in C++, so
// these helpers must test the value before they convert it. Values in range are cut toward zero:
// -2.9 becomes -2.
TEST(Numeric, FloatToIntegerSaturatesAndMapsNanToZero) {
  EXPECT_EQ(f64_to_i64(std::nan("")), 0);
  EXPECT_EQ(f64_to_i64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(f64_to_i64(-1e300), std::numeric_limits<int64_t>::min());
  // 2^63 is one more than the largest int64_t, yet that maximum itself rounds up to 2^63 as a
  // double. A bound written as "greater than max" would let this value through to the cast, so
  // equality must saturate too.
  EXPECT_EQ(f64_to_i64(0x1p63), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(f64_to_i64(-2.9), -2);
  EXPECT_EQ(f64_to_u64(-3.0), 0u);
  EXPECT_EQ(f64_to_u64(std::nan("")), 0u);
  EXPECT_EQ(f64_to_u64(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ceil_to_u64(2.1), 3u);
  EXPECT_EQ(ceil_to_u64(-0.5), 0u);
  EXPECT_EQ(sat_add_i64(std::numeric_limits<int64_t>::max(), 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sat_mul_i64(std::numeric_limits<int64_t>::min(), 2), std::numeric_limits<int64_t>::min());
  // The sign of the true product picks the end to saturate at: two negatives overflow upward to
  // the maximum, while the minimum times 2 above overflows downward.
  EXPECT_EQ(sat_mul_i64(-3, std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sat_sub_u64(1, 5), 0u);
  EXPECT_EQ(sub_floor0_i64(3, 5), 0);
  EXPECT_EQ(u64_to_i64_sat(std::numeric_limits<uint64_t>::max()), std::numeric_limits<int64_t>::max());
}

class Model : public ::testing::Test {
 protected:
  // TEST_F builds the fixture without arguments, so st gets a capacity of 200000. The tests that
  // need a tiny log build a second state of their own and share this clock with it.
  explicit Model(uint64_t capacity = 200000) : clock(std::make_shared<ManualClock>()) {
    Settings s;
    s.event_log_capacity = capacity;
    st = std::make_unique<SchedulerState>(s, clock);
  }
  // The assertion stops this helper alone, not the test that called it. The error text is read
  // just when registration failed, because the streamed part of a gtest assertion is not evaluated
  // on success.
  void add_worker(const char* addr, uint64_t threads, std::optional<uint64_t> limit = std::nullopt) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = threads;
    reg.memory_limit = limit;
    auto r = drive(*st).register_worker(reg);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<SchedulerState> st;
};

TEST_F(Model, EventLogOfCapacityOneKeepsTheNewestAndCountsAll) {
  Settings s;
  s.event_log_capacity = 1;
  SchedulerState small(s, clock);
  access(small).append_event(event::WorkerAdded{Address("a")});
  // The clock advances in nanoseconds and events are stamped in microseconds, so 5'000 here shows
  // up as a timestamp of 5 below.
  clock->advance(5'000);
  access(small).append_event(event::WorkerAdded{Address("b")});
  EXPECT_EQ(access(small).tables().events.size(), 1u);
  EXPECT_EQ(access(small).tables().event_log_total, 2u);
  EXPECT_EQ(std::get<event::WorkerAdded>(access(small).tables().events.at(0).data).worker.view(), "b");
  EXPECT_EQ(access(small).tables().events.at(0).timestamp_us, 5u);
}

TEST_F(Model, EventLogRingKeepsOrderAcrossWrap) {
  Settings s;
  s.event_log_capacity = 3;
  SchedulerState ring(s, clock);
  // Five events go into three slots, so k0 and k1 are overwritten. Index 0 then means the oldest
  // event still held, k2, wherever the ring happens to store it, while the total still counts all
  // five.
  for (int i = 0; i < 5; ++i) access(ring).append_event(event::DepsErred{Key(str_cat("k", i)), Key("c")});
  ASSERT_EQ(access(ring).tables().events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<event::DepsErred>(access(ring).tables().events.at(i).data).key.view(), str_cat("k", i + 2));
  }
  EXPECT_EQ(access(ring).tables().event_log_total, 5u);
}

// Worker addresses and client ids share their spelling with the key on purpose: a match must come
// from a key field, not from equal text in another field. A transfer start matches on both the
// data key and the task it is sent for, and a client event matches on its optional key.
TEST(Events, InvolvesKey) {
  Event added{event::WorkerAdded{Address("k")}, 0};
  EXPECT_FALSE(added.involves_key("k"));
  Event removed{event::WorkerRemoved{Address("k")}, 0};
  EXPECT_FALSE(removed.involves_key("k"));
  Event start{event::TransferStart{Key("data"), Address("a"), Address("b"), 1, Key("k")}, 0};
  EXPECT_TRUE(start.involves_key("k"));
  EXPECT_TRUE(start.involves_key("data"));
  EXPECT_FALSE(start.involves_key("a"));
  Event complete{event::TransferComplete{Key("data"), Address("b"), std::nullopt}, 0};
  EXPECT_FALSE(complete.involves_key("k"));
  Event deps{event::DepsErred{Key("w"), Key("k")}, 0};
  EXPECT_TRUE(deps.involves_key("k"));
  Event client{event::ClientEvent{ClientId("k"), "phase", {}, std::nullopt}, 0};
  EXPECT_FALSE(client.involves_key("k"));
  client = Event{event::ClientEvent{ClientId("c"), "phase", {}, Key("k")}, 0};
  EXPECT_TRUE(client.involves_key("k"));
  EXPECT_EQ(event_kind_name(EventKind::TransferComplete), "transfer_complete");
  EXPECT_EQ(event_kind_name(EventKind::ClientEvent), "client_event");
  EXPECT_EQ(start.kind(), EventKind::TransferStart);
}

TEST_F(Model, RefreshIdleUsesTheLargerOfUnrunnableAndReportedWaiting) {
  add_worker("tcp://w", 2);
  auto* w = access(*st).worker(Address("tcp://w"));
  std::deque<TaskState> tasks(3);  // records outside the table stand for three tasks
  for (TaskState& t : tasks) w->processing.insert(&t);
  // Busy tasks are those processing minus the larger of the two counts, and a worker is idle while
  // busy is below its threads. Here that is 3 - max(1, 0) = 2 on 2 threads, so not idle; with 2
  // reported waiting it is 3 - max(1, 2) = 1, so idle.
  w->processing_unrunnable = 1;
  access(*st).refresh_idle(w->address);
  EXPECT_FALSE(st->is_idle(w->address));  // busy = 2
  w->metrics.waiting_count = 2;
  access(*st).refresh_idle(w->address);
  EXPECT_TRUE(st->is_idle(w->address));  // busy = 1
  // Refreshing an address that is not registered must neither fail nor add an entry to the idle
  // list.
  access(*st).refresh_idle(Address("tcp://unknown"));
  EXPECT_FALSE(st->is_idle(Address("tcp://unknown")));
}

TEST_F(Model, IdleRemovalSwapsTheLastIntoTheGap) {
  for (const char* a : {"tcp://a", "tcp://b", "tcp://c"}) add_worker(a, 1);
  auto* a = access(*st).worker(Address("tcp://a"));
  TaskState t;  // a record outside the table stands for a task
  a->processing.insert(&t);
  access(*st).refresh_idle(a->address);
  // The list was a, b, c. Taking out a moves c into slot 0 and leaves b in place, so a position in
  // the list does not survive a removal and callers cannot rely on registration order.
  ASSERT_EQ(st->idle().size(), 2u);
  EXPECT_EQ(st->idle()[0].view(), "tcp://c");
  EXPECT_EQ(st->idle()[1].view(), "tcp://b");
}

// Each worker's record remembers whether it is listed idle, so a refresh that
// changes nothing looks nothing up: the list must still name every idle
// worker once through repeated refreshes, a restart (which lists every
// worker again) and a re-registration (a new record at the same address).
TEST_F(Model, IdleListNamesEachIdleWorkerOnceThroughRestartAndReRegistration) {
  add_worker("tcp://a", 1);
  add_worker("tcp://b", 1);
  auto idle_list = [&] {
    std::vector<std::string> out;
    for (const Address& a : st->idle()) out.push_back(a.str());
    return out;
  };
  using List = std::vector<std::string>;
  TaskState t;  // a record outside the table stands for a task
  auto* a = access(*st).worker(Address("tcp://a"));
  a->processing.insert(&t);
  access(*st).refresh_idle(a->address);
  // The repeated refresh checks that a worker already off the list is not removed a second time,
  // which under swap removal could take out its neighbour.
  access(*st).refresh_idle(a->address);
  EXPECT_EQ(idle_list(), (List{"tcp://b"}));
  a->processing.clear();
  access(*st).refresh_idle(a->address);
  access(*st).refresh_idle(a->address);
  // A worker that becomes idle again is appended, so a now stands behind b.
  EXPECT_EQ(idle_list(), (List{"tcp://b", "tcp://a"}));

  (void)drive(*st).handle_restart(ClientId("c"), 1);
  // Before the restart the order was b, a. Getting a, b back shows that the list is built afresh
  // and not just topped up.
  EXPECT_EQ(idle_list(), (List{"tcp://a", "tcp://b"}));
  a = access(*st).worker(Address("tcp://a"));
  a->processing.insert(&t);
  access(*st).refresh_idle(a->address);
  EXPECT_EQ(idle_list(), (List{"tcp://b"}));

  // Busy when it registers again: the new record starts idle.
  add_worker("tcp://a", 1);
  EXPECT_EQ(idle_list(), (List{"tcp://b", "tcp://a"}));
  // Registering again made a new record, so the pointer must be looked up again before it is used.
  a = access(*st).worker(Address("tcp://a"));
  access(*st).refresh_idle(a->address);
  EXPECT_EQ(idle_list(), (List{"tcp://b", "tcp://a"}));
  a->processing.insert(&t);
  access(*st).refresh_idle(a->address);
  EXPECT_EQ(idle_list(), (List{"tcp://b"}));
  // The set holds a pointer to the local t, so it is emptied before t goes out of scope.
  a->processing.clear();
}

// The returned number is an index into the prefix table. "load-3f2a" and "load-77b0" both reduce
// to "load", and the tuple key reduces to "sum" through its first element, so three calls make two
// entries. A duration of -1.0 marks a prefix with no average yet, which keeps it apart from a
// measured 0.0.
TEST_F(Model, PrefixesAreSharedAndNewOnesStartWithoutDuration) {
  uint32_t a = access(*st).get_or_create_prefix("load-3f2a");
  uint32_t b = access(*st).get_or_create_prefix("load-77b0");
  uint32_t c = access(*st).get_or_create_prefix("('sum-1', 3)");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(access(*st).tables().prefixes.size(), 2u);
  EXPECT_EQ(access(*st).tables().prefixes[c].name.view(), "sum");
  EXPECT_EQ(access(*st).tables().prefixes[c].duration_average, -1.0);
}

// The group is the quoted first element of a tuple key, with its suffix kept, so "('load-3f2a',
// 0)" gives "load-3f2a". Either quote style and spaces after the parenthesis are accepted. A plain
// key, an empty name, an unclosed quote or a first element that is not a string has no group.
TEST(GroupNames, FromTupleKeys) {
  struct Case {
    const char* key;
    std::optional<std::string_view> want;
  } cases[] = {
      {"('load-3f2a', 0)", "load-3f2a"}, {"(  \"x-1\", 2)", "x-1"}, {"('', 2)", std::nullopt},
      {"load-3f2a", std::nullopt},       {"", std::nullopt},          {"('open", std::nullopt},
      {"(5, 'a')", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(group_name_from_key(c.key), c.want) << c.key;
}

TEST_F(Model, ZeroThreadWorkerIsRefused) {
  SchedulerMessage::RegisterWorker reg;
  reg.address = Address("tcp://zero");
  reg.nthreads = 0;
  auto r = drive(*st).register_worker(reg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "worker tcp://zero registered with 0 threads; at least one is required");
  // A refusal must leave no trace, so the check has to come before the worker table, the thread
  // total or the event log is touched.
  EXPECT_EQ(st->worker_count(), 0u);
  EXPECT_EQ(access(*st).tables().total_nthreads, 0u);
  EXPECT_EQ(access(*st).tables().event_log_total, 0u);
}

TEST_F(Model, RegistrationCountsAndSignals) {
  add_worker("tcp://a", 3);
  add_worker("tcp://b", 5);
  EXPECT_EQ(access(*st).tables().total_nthreads, 8u);
  EXPECT_EQ(access(*st).tables().cells.n_workers->load(), 2u);
  EXPECT_EQ(access(*st).tables().cells.worker_count_signal->count, 2u);
  EXPECT_EQ(access(*st).tables().events.at(0).kind(), EventKind::WorkerAdded);
  EXPECT_EQ(st->idle().size(), 2u);
  // Registering again under the same address replaces the record.
  add_worker("tcp://a", 1);
  EXPECT_EQ(st->worker_count(), 2u);
  // The old record's 3 threads are taken off before the new one is added: 8 - 3 + 1 = 6.
  EXPECT_EQ(access(*st).tables().total_nthreads, 6u);
}

TEST_F(Model, AddClientKeepsAKnownClientsWantedKeys) {
  TaskSpec t;
  t.key = Key("x-1");
  (void)drive(*st).ingest_graph({t}, {Key("x-1")}, ClientId("c1"));
  access(*st).add_client(ClientId("c1"));
  // Ingesting the graph already made c1 known with x-1 wanted, so adding it again must not replace
  // its entry with an empty one.
  EXPECT_TRUE(access(*st).tables().clients.at(ClientId("c1")).wants_what.contains(Key("x-1")));
  EXPECT_FALSE(st->try_validate_state().has_value());
  access(*st).add_client(ClientId("c2"));
  EXPECT_TRUE(access(*st).tables().clients.at(ClientId("c2")).wants_what.empty());
}

TEST_F(Model, HeartbeatReplacesMetricsWholesale) {
  add_worker("tcp://a", 1);
  WorkerMetrics m;
  m.transfer_prefixes.push_back({});
  m.bytes_received = 7;
  (void)drive(*st).handle_heartbeat(Address("tcp://a"), m);
  // Moving the clock between the two heartbeats makes the last check tell the second arrival from
  // the first.
  clock->advance(10);
  WorkerMetrics m2;
  m2.bytes_received = 9;
  (void)drive(*st).handle_heartbeat(Address("tcp://a"), m2);
  const auto* w = access(*st).worker(Address("tcp://a"));
  EXPECT_EQ(w->metrics.bytes_received, 9u);
  // The second report carries no prefixes, so the list from the first must be gone: metrics are
  // replaced, not merged.
  EXPECT_TRUE(w->metrics.transfer_prefixes.empty());
  EXPECT_EQ(w->last_heartbeat_ns, clock->mono);
}

TEST_F(Model, RestartClearsEventsAndWaitsForEveryWorker) {
  auto none = drive(*st).handle_restart(ClientId("c1"), 7);
  // With no worker to wait for, a pending entry could not be completed by any worker's report, so
  // none is recorded.
  EXPECT_TRUE(access(*st).tables().pending_restarts.empty());
  EXPECT_TRUE(none.workers.empty());
  add_worker("tcp://a", 1);
  add_worker("tcp://b", 1);
  auto out = drive(*st).handle_restart(ClientId("c1"), 7);
  EXPECT_EQ(access(*st).tables().events.size(), 0u);
  EXPECT_EQ(access(*st).tables().event_log_total, 0u);
  EXPECT_EQ(out.workers.size(), 2u);
  (void)drive(*st).handle_restart(ClientId("c2"), 8);
  ASSERT_EQ(access(*st).tables().pending_restarts.size(), 2u);
  // Both restarts wait on a and b. The report from a crosses it off in each but completes neither;
  // the one from b completes both, and each client gets its own request id back.
  EXPECT_TRUE(drive(*st).complete_restarts_no_longer_waiting_on(Address("tcp://a")).empty());
  auto done = drive(*st).complete_restarts_no_longer_waiting_on(Address("tcp://b"));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(std::get<ClientMessage::RestartComplete>(done.at(ClientId("c1"))[0]).request_id, 7u);
  EXPECT_EQ(std::get<ClientMessage::RestartComplete>(done.at(ClientId("c2"))[0]).request_id, 8u);
  EXPECT_TRUE(access(*st).tables().pending_restarts.empty());
}

}  // namespace
}  // namespace lorvik::scheduler
