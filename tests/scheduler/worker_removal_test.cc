// A worker leaving: its tasks are placed again, results only it held are
// recomputed, and transfers and data requests move to surviving holders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

// Tests run against a real state on a manual clock. Workers join through add_worker, tasks enter
// through ingest and complete through finish; then a worker is removed, and both the returned
// outbox and the remaining links are checked. drive(st) runs the scheduler's handlers, while
// access(st) reaches tables and steps that the tests set up or read directly.
class Removal : public ::testing::Test {
 protected:
  Removal() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {}
  // A failed ASSERT here returns from this helper only, so the calling test would carry on without
  // the worker.
  void add_worker(const char* addr) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = 1;
    ASSERT_TRUE(drive(st).register_worker(reg).ok());
  }
  // Submits a one-task graph for client "cl" and drops the outbox. Dependencies are given by key
  // alone, so the tests ingest those tasks first.
  void ingest(const char* key, std::vector<std::string> deps = {}) {
    TaskSpec s;
    s.key = Key(key);
    s.run_spec = SharedBytes(std::string_view("fn"));
    s.priority = Priority{0, 0};
    for (const auto& d : deps) s.dependencies.push_back(Key(d));
    (void)drive(st).ingest_graph({s}, {Key(key)}, ClientId("cl"));
  }
  // Reports the task finished by whichever worker is running it, and returns that worker's
  // address. The task must be Processing, since processing_on is dereferenced unchecked. The
  // address is copied out before the report changes the task's state.
  Address finish(const char* key) {
    TaskFinishedSpec f;
    f.key = Key(key);
    // The transfer tests pass this same size to issue_or_defer_send and expect it in the pending
    // byte total.
    f.nbytes = 10;
    Address w = st.task(Key(key))->processing_on->address;
    (void)drive(st).handle_tasks_finished(w, {f});
    EXPECT_EQ(st.task(Key(key))->state, S::Memory);
    return w;
  }
  // Counts the messages of kind M queued for one worker. An address with no entry in the outbox
  // counts as 0, so a removed worker can be asked about too.
  template <class M>
  static size_t count(const Outbox& out, const Address& w) {
    auto it = out.workers.find(w);
    if (it == out.workers.end()) return 0;
    size_t n = 0;
    for (const auto& m : it->second) n += std::holds_alternative<M>(m);
    return n;
  }
  void expect_valid() {
    auto e = st.try_validate_state();
    EXPECT_FALSE(e.has_value()) << e->display();
  }
  // True when no worker record, idle entry, replica, running task or pending transfer refers to w.
  // A data request from "cl" makes it false whichever holder it names, so this does not fit a test
  // where a request survives by moving.
  bool nothing_names(const Address& w) {
    bool clean = !st.worker(w) && !st.is_idle(w);
    st.for_each_task([&](const Key&, const TaskState& ts) {
      clean = clean && !holds(ts, w) && !(ts.processing_on && ts.processing_on->address == w) &&
              !ts.pending_data_requests.contains(ClientId("cl"));
    });
    // The key pairs a task with its destination, and the record holds the source; w must be
    // neither.
    for (const auto& [pair, rec] : access(st).tables().pending_transfers) clean = clean && pair.second != w && rec.source != w;
    return clean;
  }
  // Declared before st because members are initialised in declaration order and st's initialiser
  // takes the clock.
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
};

TEST_F(Removal, UnknownAddressOnlyLogsTheEvent) {
  auto out = access(st).remove_worker(Address("tcp://nobody"));
  EXPECT_TRUE(out.workers.empty());
  EXPECT_TRUE(out.clients.empty());
  ASSERT_EQ(access(st).tables().events.size(), 1u);
  EXPECT_EQ(access(st).tables().events.at(0).kind(), EventKind::WorkerRemoved);
}

TEST_F(Removal, ProcessingTaskIsPlacedAgain) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  ingest("x-1");
  const Address p = st.task(Key("x-1"))->processing_on->address;
  const Address other = p == Address("tcp://a") ? Address("tcp://b") : Address("tcp://a");
  auto out = drive(st).remove_worker(p);
  EXPECT_EQ(st.worker_count(), 1u);
  EXPECT_EQ(access(st).tables().total_nthreads, 1u);
  ASSERT_EQ(st.task(Key("x-1"))->state, S::Processing);
  EXPECT_EQ(st.task(Key("x-1"))->processing_on->address, other);
  EXPECT_EQ(count<WorkerMessage::ComputeTask>(out, other), 1u);
  EXPECT_EQ(count<WorkerMessage::ComputeTask>(out, p), 0u);
  EXPECT_TRUE(nothing_names(p));
  expect_valid();
}

TEST_F(Removal, OnlyReplicaIsRecomputed) {
  add_worker("tcp://a");
  ingest("in-1");
  const Address p = finish("in-1");
  add_worker("tcp://b");
  auto out = drive(st).remove_worker(p);
  ASSERT_EQ(st.task(Key("in-1"))->state, S::Processing);
  EXPECT_EQ(st.task(Key("in-1"))->processing_on->address, Address("tcp://b"));
  EXPECT_TRUE(nothing_names(p));
  expect_valid();
}

// A worker that leaves and registers again under its address gets a new
// record: what runs and is held there afterwards links that record, and
// nothing links the one that went.
TEST_F(Removal, WorkerBackUnderItsAddressIsLinkedAnew) {
  add_worker("tcp://a");
  ingest("in-1");
  finish("in-1");
  add_worker("tcp://b");
  ingest("x-1", {"in-1"});
  (void)drive(st).remove_worker(Address("tcp://a"));
  EXPECT_TRUE(nothing_names(Address("tcp://a")));
  expect_valid();
  add_worker("tcp://a");
  (void)drive(st).remove_worker(Address("tcp://b"));
  EXPECT_TRUE(nothing_names(Address("tcp://b")));
  const SchedWorkerState* a = st.worker(Address("tcp://a"));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(st.task(Key("in-1"))->state, S::Processing);
  // Compares record pointers, not addresses: the old and new records share an address, so only the
  // pointer tells them apart.
  EXPECT_EQ(st.task(Key("in-1"))->processing_on, a);
  EXPECT_TRUE(lists(a->processing, Key("in-1")));
  finish("in-1");
  const TaskState& in = *st.task(Key("in-1"));
  ASSERT_EQ(in.who_has.size(), 1u);
  EXPECT_EQ(in.who_has.front().get(), a);
  EXPECT_TRUE(lists(a->has_what, Key("in-1")));
  // x-1 needs in-1, so it runs again only after the finish above put its input back in memory.
  ASSERT_EQ(st.task(Key("x-1"))->state, S::Processing);
  EXPECT_EQ(st.task(Key("x-1"))->processing_on, a);
  EXPECT_TRUE(lists(a->processing, Key("x-1")));
  expect_valid();
}

TEST_F(Removal, TransfersFromTheWorkerMoveToAnotherHolder) {
  add_worker("tcp://a");
  ingest("in-1");
  const Address p = finish("in-1");
  add_worker("tcp://b");
  add_worker("tcp://c");
  WorkerMsgs w;
  access(st).issue_or_defer_send(p, Key("in-1"), 10, Address("tcp://b"), std::nullopt, w);
  (void)drive(st).handle_data_received({Key("in-1")}, p, Address("tcp://b"));
  access(st).issue_or_defer_send(p, Key("in-1"), 10, Address("tcp://c"), std::nullopt, w);
  ASSERT_EQ(st.worker(Address("tcp://c"))->incoming_count, 1u);
  auto out = drive(st).remove_worker(p);
  auto it = access(st).tables().pending_transfers.find({Key("in-1"), Address("tcp://c")});
  ASSERT_NE(it, access(st).tables().pending_transfers.end());
  EXPECT_EQ(it->second.source, Address("tcp://b"));
  // Only the removal's own outbox is counted; the sends issued above went into w.
  EXPECT_EQ(count<WorkerMessage::SendData>(out, Address("tcp://b")), 1u);
  EXPECT_EQ(st.worker(Address("tcp://c"))->incoming_count, 1u);
  // The transfer is redirected, not added: the total stays 10 rather than dropping to 0 or growing
  // to 20.
  EXPECT_EQ(access(st).tables().pending_transfer_bytes, 10);
  EXPECT_EQ(st.task(Key("in-1"))->state, S::Memory);  // another copy survives
  EXPECT_TRUE(nothing_names(p));
  expect_valid();
}

TEST_F(Removal, IncomingTransfersEndWithTheWorker) {
  add_worker("tcp://a");
  ingest("in-1");
  const Address p = finish("in-1");
  add_worker("tcp://b");
  WorkerMsgs w;
  // Here the worker that leaves is the destination, so there is nowhere to redirect to: the entry
  // and its start time go, and the byte total returns from 10 to 0.
  access(st).issue_or_defer_send(p, Key("in-1"), 10, Address("tcp://b"), std::nullopt, w);
  ASSERT_EQ(access(st).tables().pending_transfer_bytes, 10);
  (void)drive(st).remove_worker(Address("tcp://b"));
  EXPECT_TRUE(access(st).tables().pending_transfers.empty());
  EXPECT_TRUE(access(st).tables().pending_transfer_started.empty());
  EXPECT_EQ(access(st).tables().pending_transfer_bytes, 0);
  expect_valid();
}

TEST_F(Removal, DataRequestIsSentToAnotherHolder) {
  add_worker("tcp://a");
  ingest("in-1");
  const Address p = finish("in-1");
  add_worker("tcp://b");
  WorkerMsgs w;
  access(st).issue_or_defer_send(p, Key("in-1"), 10, Address("tcp://b"), std::nullopt, w);
  (void)drive(st).handle_data_received({Key("in-1")}, p, Address("tcp://b"));
  access(st).note_data_request(*access(st).task(Key("in-1")), ClientId("cl"), p);
  auto out = drive(st).remove_worker(p);
  const Address* h = st.task(Key("in-1"))->pending_data_requests.get(ClientId("cl"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(*h, Address("tcp://b"));
  ASSERT_EQ(count<WorkerMessage::GetData>(out, Address("tcp://b")), 1u);
  const auto& g = std::get<WorkerMessage::GetData>(out.workers.at(Address("tcp://b")).back());
  EXPECT_EQ(g.for_client.view(), "cl");
  ASSERT_EQ(g.keys.size(), 1u);
  EXPECT_EQ(g.keys[0].view(), "in-1");
}

}  // namespace
}  // namespace lorvik::scheduler

namespace lorvik::scheduler {
namespace {

TEST_F(Removal, ScatteredDataLostOnTheWayErrs) {
  add_worker("tcp://a");
  ScatterDataSpec item;
  item.key = Key("s-1");
  item.nbytes = 8;
  (void)drive(st).handle_scatter_data({item}, ClientId("cl"), std::nullopt);
  const TaskState* ts = st.task(Key("s-1"));
  ASSERT_NE(ts, nullptr);
  ASSERT_EQ(ts->state, S::Processing);  // sent, not yet confirmed
  add_worker("tcp://b");
  auto out = drive(st).remove_worker(Address("tcp://a"));
  // Looked up afresh rather than reusing the pointer from before the removal.
  ts = st.task(Key("s-1"));
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->state, S::Erred);
  ASSERT_TRUE(ts->exception().has_value());
  EXPECT_EQ(ts->exception()->view(), "Scattered data s-1 was lost before reaching a worker");
  EXPECT_EQ(ts->traceback()->view(), "Scattered data s-1 was lost before reaching a worker");
  EXPECT_FALSE(out.clients.empty());
  expect_valid();
}

}  // namespace
}  // namespace lorvik::scheduler
