// Failed and timed-out sends between workers: which record closes, which
// holder the retry uses, and what the destination stays charged with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

// Three one-thread workers share a finished task "in-1" whose single copy sits on `holder0`;
// `dest` and `other` name the two workers without it. Tests order sends by hand, report the result
// through `drive(st)`, then read the record for the destination, its `incoming_count` and
// `pending_transfer_bytes`, which have to agree after each step.
class TransferFailure : public ::testing::Test {
 protected:
  TransferFailure() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {
    for (const char* w : {"tcp://a", "tcp://b", "tcp://c"}) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(w);
      reg.nthreads = 1;
      EXPECT_TRUE(drive(st).register_worker(reg).ok());
    }
    TaskSpec s;
    s.key = Key("in-1");
    s.run_spec = SharedBytes(std::string_view("fn"));
    s.priority = Priority{0, 0};
    (void)drive(st).ingest_graph({s}, {Key("in-1")}, ClientId("cl"));
    TaskFinishedSpec f;
    f.key = Key("in-1");
    f.nbytes = 10;
    // Read before the finish report, because leaving Processing clears `processing_on`.
    holder0 = st.task(Key("in-1"))->processing_on->address;
    (void)drive(st).handle_tasks_finished(holder0, {f});
    EXPECT_EQ(st.task(Key("in-1"))->state, S::Memory);
    // Name the other two workers by role.
    for (const char* w : {"tcp://a", "tcp://b", "tcp://c"}) {
      if (holder0 == Address(w)) continue;
      (dest.empty() ? dest : other) = Address(w);
    }
  }
  // The messages gathered in `w` are dropped, so an Outbox checked later holds just what the
  // failure handler produced. The size of 10 matches the task's `nbytes`, so byte totals in the
  // tests are multiples of 10.
  void send(const Address& src, const Address& to) {
    WorkerMsgs w;
    access(st).issue_or_defer_send(src, Key("in-1"), 10, to, std::nullopt, w);
  }
  // Null means no send to `to` is outstanding. The pointer leads into the map, so look it up again
  // after each handler call, which may erase the entry.
  const PendingTransfer* record(const Address& to) {
    auto it = access(st).tables().pending_transfers.find({Key("in-1"), to});
    return it == access(st).tables().pending_transfers.end() ? nullptr : &it->second;
  }
  // Counts messages, not keys; a worker with no entry in the Outbox counts as 0.
  static size_t sends_from(const Outbox& out, const Address& src) {
    auto it = out.workers.find(src);
    return it == out.workers.end() ? 0 : it->second.size();
  }
  // The message is evaluated only when the check fails, so an empty `e` is never dereferenced.
  void expect_valid() {
    auto e = st.try_validate_state();
    EXPECT_FALSE(e.has_value()) << e->display();
  }
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
  Address holder0, dest, other;
};

// The retry joins the timed-out send in the same record instead of replacing it: count 2 and 2 x
// 10 = 20 bytes stay charged until two arrivals are reported.
TEST_F(TransferFailure, TimedOutSendFromOnlyHolderIsSentAgain) {
  send(holder0, dest);
  // Moves time on so that the retry's lease stamp differs from the first send's.
  clock->advance(30'000'000'000);
  auto out = drive(st).handle_transfer_failed({Key("in-1")}, holder0, dest, "transfer timed out after 30.000s");
  ASSERT_NE(record(dest), nullptr);
  EXPECT_EQ(record(dest)->count, 2u);
  EXPECT_EQ(record(dest)->source, holder0);
  EXPECT_EQ(sends_from(out, holder0), 1u);
  EXPECT_EQ(st.worker(dest)->incoming_count, 2u);
  EXPECT_EQ(access(st).tables().pending_transfer_bytes, 20);
  EXPECT_EQ(access(st).tables().pending_transfer_started.at({Key("in-1"), dest}), clock->wall);
  (void)drive(st).handle_data_received({Key("in-1")}, holder0, dest);
  // The first arrival settles one of the two sends, so the record survives with count 1.
  ASSERT_NE(record(dest), nullptr);
  EXPECT_EQ(record(dest)->count, 1u);
  (void)drive(st).handle_data_received({Key("in-1")}, holder0, dest);
  EXPECT_EQ(record(dest), nullptr);
  EXPECT_EQ(access(st).tables().pending_transfer_bytes, 0);
  expect_valid();
}

// One key has a record and the other is unknown to the scheduler, yet both count as failures and
// log an event. The record, lease and bytes go away, and nothing is sent.
TEST_F(TransferFailure, DestinationAlreadyRemoved) {
  const Address gone("tcp://gone");
  send(holder0, gone);
  ASSERT_NE(record(gone), nullptr);
  const uint64_t before = st.tables().cells.counters->transfer_failures_total.load();
  auto out = drive(st).handle_transfer_failed({Key("in-1"), Key("zz-9")}, holder0, gone, "connection reset");
  EXPECT_TRUE(out.workers.empty());
  EXPECT_TRUE(out.clients.empty());
  EXPECT_EQ(record(gone), nullptr);
  EXPECT_FALSE(access(st).tables().pending_transfer_started.contains({Key("in-1"), gone}));
  EXPECT_EQ(access(st).tables().pending_transfer_bytes, 0);
  EXPECT_EQ(st.tables().cells.counters->transfer_failures_total.load() - before, 2u);
  size_t failed_events = 0;
  for (size_t i = 0; i < access(st).tables().events.size(); ++i) failed_events += access(st).tables().events.at(i).kind() == EventKind::TransferFailed;
  EXPECT_EQ(failed_events, 2u);
}

// A second holder: `other` receives a copy first.
class TwoHolders : public TransferFailure {
 protected:
  // The base constructor has already named the roles. Reporting the arrival closes this send's
  // record, so the tests start with two holders and nothing pending.
  TwoHolders() {
    send(holder0, other);
    (void)drive(st).handle_data_received({Key("in-1")}, holder0, other);
    EXPECT_TRUE(holds(*st.task(Key("in-1")), other));
  }
};

TEST_F(TwoHolders, RetriesFromAnotherHolder) {
  for (const char* reason : {"connection reset", "data not found on source worker"}) {
    SCOPED_TRACE(reason);
    send(holder0, dest);
    auto out = drive(st).handle_transfer_failed({Key("in-1")}, holder0, dest, reason);
    ASSERT_NE(record(dest), nullptr);
    EXPECT_EQ(record(dest)->source, other);
    // Count 1 rather than 2: the failed send was closed before the retry from `other` opened its
    // own.
    EXPECT_EQ(record(dest)->count, 1u);
    EXPECT_EQ(sends_from(out, other), 1u);
    EXPECT_EQ(sends_from(out, holder0), 0u);
    EXPECT_EQ(st.worker(dest)->incoming_count, 1u);  // the failed send's charge is gone
    EXPECT_EQ(access(st).tables().pending_transfer_bytes, 10);
    (void)drive(st).handle_data_received({Key("in-1")}, other, dest);
    EXPECT_EQ(record(dest), nullptr);
    EXPECT_EQ(access(st).tables().pending_transfer_bytes, 0);
    // Back to one copy at `dest`-less state for the next reason.
    access(st).task(Key("in-1"))->who_has.erase(access(st).worker(dest));
    // Both directions of the holder relation are undone; if `dest` still held the key, the second
    // round would have nothing to retry.
    access(st).worker(dest)->has_what.erase(access(st).task(Key("in-1")));
  }
}

// The record names `other` as its source, so a failure reported for `holder0` must neither close
// it nor start a retry. The same record has to outlast both reasons.
TEST_F(TwoHolders, FailureFromSupersededSourceIsIgnored) {
  send(other, dest);
  for (const char* reason : {"connection reset", "data not found"}) {
    SCOPED_TRACE(reason);
    auto out = drive(st).handle_transfer_failed({Key("in-1")}, holder0, dest, reason);
    ASSERT_NE(record(dest), nullptr);
    EXPECT_EQ(record(dest)->source, other);
    EXPECT_EQ(st.worker(dest)->incoming_count, 1u);
    EXPECT_TRUE(out.workers.empty());
  }
  expect_valid();
}

TEST_F(TransferFailure, NothingToRetryWhenDestinationHoldsTheKey) {
  send(holder0, dest);
  (void)drive(st).handle_data_received({Key("in-1")}, holder0, dest);
  send(holder0, dest);  // a late duplicate order
  // The failure still closes the duplicate's record and returns its charge, but no new send
  // follows.
  auto out = drive(st).handle_transfer_failed({Key("in-1")}, holder0, dest, "connection reset");
  EXPECT_EQ(record(dest), nullptr);
  EXPECT_EQ(st.worker(dest)->incoming_count, 0u);
  EXPECT_EQ(access(st).tables().pending_transfer_bytes, 0);
  EXPECT_TRUE(out.workers.empty());
}

// Walks one record through the outcomes: a different source leaves it alone, a matching one lowers
// the count, and the last outstanding send erases it.
TEST_F(TransferFailure, TakeCurrentPendingTransfer) {
  using O = SchedulerStateTestAccess::TakeOutcome;
  EXPECT_EQ(access(st).take_current_pending_transfer(Key("in-1"), dest, holder0).second, O::Closed);  // no record
  send(holder0, dest);
  EXPECT_EQ(access(st).take_current_pending_transfer(Key("in-1"), dest, other).second, O::OtherSource);
  {
    auto& pending = access(st).tables().pending_transfers;
    // Sets up two outstanding sends without issuing a second one, so the next take goes from 2 to
    // 1.
    pending.set_count(pending.find({Key("in-1"), dest}), 2);
  }
  auto [ft, outcome] = access(st).take_current_pending_transfer(Key("in-1"), dest, holder0);
  EXPECT_EQ(outcome, O::StillOutstanding);
  ASSERT_TRUE(ft.has_value());
  EXPECT_EQ(ft->view(), "in-1");
  EXPECT_EQ(record(dest)->count, 1u);
  // Taking the last send gives the same outcome as finding no record at all.
  EXPECT_EQ(access(st).take_current_pending_transfer(Key("in-1"), dest, holder0).second, O::Closed);
  EXPECT_EQ(record(dest), nullptr);
  EXPECT_EQ(st.worker(dest)->incoming_count, 0u);
}

}  // namespace
}  // namespace lorvik::scheduler
