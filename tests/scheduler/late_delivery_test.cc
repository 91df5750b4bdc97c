// Deliveries and losses that arrive out of step with the scheduler's view:
// a send delivered after its pair was re-sent under flow control, a copy
// landing after its key left memory, scattered data needed again after its
// value was freed, and reports that crossed an order to drop their key. Each case was first found by the fault simulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

class LateDelivery : public ::testing::Test {
 protected:
  explicit LateDelivery(uint64_t credits = 0) {
    Settings settings;
    settings.transfer_credit_count = credits;
    st = std::make_unique<SchedulerState>(settings, clock);
  }
  void add_worker(std::string_view w) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(w);
    reg.nthreads = 1;
    ASSERT_TRUE(drive(*st).register_worker(reg).ok());
  }
  // A task run to memory on `on`, wanted by client "cl".
  void computed(std::string_view key, std::string_view on, std::vector<std::string> deps = {}) {
    TaskSpec s;
    s.key = Key(key);
    s.run_spec = SharedBytes(std::string_view("fn"));
    s.priority = Priority{0, 0};
    for (auto& d : deps) s.dependencies.push_back(Key(d));
    s.worker_restrictions = std::vector<Address>{Address(on)};
    (void)drive(*st).ingest_graph({s}, {Key(key)}, ClientId("cl"));
    ASSERT_EQ(st->task(Key(key))->state, S::Processing);
    TaskFinishedSpec f;
    f.key = Key(key);
    f.nbytes = 10;
    (void)drive(*st).handle_tasks_finished(Address(on), {f});
    ASSERT_EQ(st->task(Key(key))->state, S::Memory);
  }
  static std::vector<Key> freed(const Outbox& out, std::string_view w) {
    std::vector<Key> keys;
    auto it = out.workers.find(Address(w));
    if (it == out.workers.end()) return keys;
    for (const auto& m : it->second) {
      if (auto* f = std::get_if<WorkerMessage::FreeKeys>(&m)) keys.insert(keys.end(), f->keys.begin(), f->keys.end());
    }
    return keys;
  }
  void expect_valid() {
    auto e = st->try_validate_state();
    EXPECT_FALSE(e.has_value()) << e->display();
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<SchedulerState> st;
};

class LateDeliveryOneCredit : public LateDelivery {
 protected:
  LateDeliveryOneCredit() : LateDelivery(1) {}
};

// The pair (k, dest) was re-sent from the same source and deferred by flow
// control when the first send from that source lands. The delivery closes
// the deferred record and its queued send, and leaves the charge of the
// other send into dest alone: no lease without a record, no send of data
// dest already has.
TEST_F(LateDeliveryOneCredit, DeliveryFromTheSourceOfADeferredReSendClosesIt) {
  add_worker("tcp://src");
  add_worker("tcp://dst");
  computed("k-1", "tcp://src");
  computed("x-1", "tcp://src");
  WorkerMsgs w;
  access(*st).issue_or_defer_send(Address("tcp://src"), Key("x-1"), 10, Address("tcp://dst"), std::nullopt, w);
  access(*st).issue_or_defer_send(Address("tcp://src"), Key("k-1"), 10, Address("tcp://dst"), std::nullopt, w);
  ASSERT_EQ(st->worker(Address("tcp://dst"))->outbound.entries.size(), 1u);

  auto out = drive(*st).handle_data_received({Key("k-1")}, Address("tcp://src"), Address("tcp://dst"));
  const SchedWorkerState* dst = st->worker(Address("tcp://dst"));
  EXPECT_FALSE(access(*st).tables().pending_transfers.contains({Key("k-1"), Address("tcp://dst")}));
  EXPECT_FALSE(access(*st).tables().pending_transfer_started.contains({Key("k-1"), Address("tcp://dst")}));
  EXPECT_TRUE(dst->outbound.entries.empty());
  EXPECT_EQ(dst->outbound.queued_bytes, 0);
  EXPECT_EQ(dst->incoming_count, 1u);  // the send of x-1
  EXPECT_EQ(dst->incoming_bytes, 10);
  EXPECT_EQ(access(*st).tables().pending_transfer_bytes, 10);
  EXPECT_TRUE(holds(*st->task(Key("k-1")), Address("tcp://dst")));
  EXPECT_FALSE(out.workers.contains(Address("tcp://src")));  // nothing sent again
  expect_valid();
}

// A copy landing after its key left memory has no holder record: the
// receiver is told to drop it. A copy landing on the worker computing the
// key, or of a key in memory, stays.
TEST_F(LateDelivery, CopyLandingAfterItsKeyLeftMemoryIsFreed) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  computed("gone-1", "tcp://a");
  computed("kept-1", "tcp://a");
  (void)drive(*st).handle_client_releases_keys({Key("gone-1")}, ClientId("cl"));
  ASSERT_FALSE(st->has_task(Key("gone-1")));

  auto out = drive(*st).handle_data_received({Key("gone-1"), Key("kept-1")}, Address("tcp://a"), Address("tcp://b"));
  EXPECT_EQ(freed(out, "tcp://b"), std::vector<Key>{Key("gone-1")});
  EXPECT_TRUE(holds(*st->task(Key("kept-1")), Address("tcp://b")));

  // A key being computed on the receiver keeps the copy; the result replaces it.
  TaskSpec s;
  s.key = Key("busy-1");
  s.run_spec = SharedBytes(std::string_view("fn"));
  s.worker_restrictions = std::vector<Address>{Address("tcp://b")};
  (void)drive(*st).ingest_graph({s}, {Key("busy-1")}, ClientId("cl"));
  ASSERT_EQ(st->task(Key("busy-1"))->state, S::Processing);
  out = drive(*st).handle_data_received({Key("busy-1")}, Address("tcp://a"), Address("tcp://b"));
  EXPECT_TRUE(freed(out, "tcp://b").empty());
  // Anywhere else, a key on its way back to memory: dropped.
  out = drive(*st).handle_data_received({Key("busy-1")}, Address("tcp://b"), Address("tcp://a"));
  EXPECT_EQ(freed(out, "tcp://a"), std::vector<Key>{Key("busy-1")});
  expect_valid();
}

// Scattered data has nothing to run. Once the client let go of it and the
// only copy of a result computed from it is lost, the result cannot be
// recomputed: it errs with the stated reason instead of waiting forever.
TEST_F(LateDelivery, ResultOfFreedScatteredDataErrsWhenLost) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  ScatterDataSpec item;
  item.key = Key("data-1");
  item.nbytes = 10;
  (void)drive(*st).handle_scatter_data({item}, ClientId("cl"), std::vector<Address>{Address("tcp://a")});
  (void)drive(*st).handle_data_received({Key("data-1")}, Address("client:cl"), Address("tcp://a"));
  ASSERT_EQ(st->task(Key("data-1"))->state, S::Memory);
  computed("use-1", "tcp://a", {"data-1"});
  (void)drive(*st).handle_client_releases_keys({Key("data-1")}, ClientId("cl"));
  ASSERT_EQ(st->task(Key("data-1"))->state, S::Released);

  auto out = drive(*st).remove_worker(Address("tcp://a"));
  const std::string text = "Scattered data data-1 was lost after worker receipt";
  ASSERT_EQ(st->task(Key("data-1"))->state, S::Erred);
  EXPECT_EQ(st->task(Key("data-1"))->exception()->view(), text);
  ASSERT_EQ(st->task(Key("use-1"))->state, S::Erred);
  EXPECT_EQ(st->task(Key("use-1"))->exception()->view(), text);
  bool told = false;
  for (const auto& m : out.clients[ClientId("cl")]) {
    if (auto* e = std::get_if<ClientMessage::TaskErred>(&m); e && e->key == Key("use-1")) {
      told = std::string(e->exception.begin(), e->exception.end()) == text;
    }
  }
  EXPECT_TRUE(told);
  expect_valid();
}

// A task sent ahead of its input finishes first: a copy of the input landed
// on the worker from an earlier send while the input itself is computed
// there again. The result exists, so the task waits on nothing.
TEST_F(LateDelivery, TaskSentAheadFinishingBeforeItsInputWaitsOnNothing) {
  add_worker("tcp://a");
  TaskSpec in, out_spec;
  in.key = Key("in-1");
  in.run_spec = SharedBytes(std::string_view("fn"));
  out_spec.key = Key("out-1");
  out_spec.run_spec = SharedBytes(std::string_view("fn"));
  out_spec.dependencies = {Key("in-1")};
  out_spec.priority = Priority{1, 0};
  (void)drive(*st).ingest_graph({in, out_spec}, {Key("out-1")}, ClientId("cl"));
  const TaskState* out = st->task(Key("out-1"));
  ASSERT_EQ(out->state, S::Processing);  // sent ahead to the worker computing in-1
  ASSERT_TRUE(out->waiting_on.contains(Key("in-1")));
  ASSERT_EQ(st->worker(Address("tcp://a"))->processing_unrunnable, 1u);

  TaskFinishedSpec f;
  f.key = Key("out-1");
  f.nbytes = 10;
  (void)drive(*st).handle_tasks_finished(Address("tcp://a"), {f});
  ASSERT_EQ(out->state, S::Memory);
  EXPECT_TRUE(out->waiting_on.empty());
  EXPECT_EQ(st->worker(Address("tcp://a"))->processing_unrunnable, 0u);
  expect_valid();
}

// A worker drops its copy while a send from it is in flight. The send is
// re-issued from another holder at once: the destination's task keeps a way
// to its input, and the first send's charge is given back.
TEST_F(LateDelivery, DroppedReplicasInFlightSendIsReissuedFromAnotherHolder) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  add_worker("tcp://c");
  computed("k-1", "tcp://a");
  (void)drive(*st).handle_data_received({Key("k-1")}, Address("tcp://a"), Address("tcp://b"));
  WorkerMsgs w;
  access(*st).issue_or_defer_send(Address("tcp://a"), Key("k-1"), 10, Address("tcp://c"), Key("use-1"), w);

  Recommendations recs;
  ClientMsgs cm;
  WorkerMsgs wm;
  access(*st).process_speculative_release(Key("k-1"), Address("tcp://a"), recs, cm, wm);
  auto it = access(*st).tables().pending_transfers.find({Key("k-1"), Address("tcp://c")});
  ASSERT_NE(it, access(*st).tables().pending_transfers.end());
  EXPECT_EQ(it->second.source, Address("tcp://b"));
  EXPECT_EQ(it->second.for_task, Key("use-1"));
  EXPECT_TRUE(access(*st).tables().pending_transfer_started.contains({Key("k-1"), Address("tcp://c")}));
  EXPECT_EQ(st->worker(Address("tcp://c"))->incoming_count, 1u);
  EXPECT_EQ(access(*st).tables().pending_transfer_bytes, 10);
  ASSERT_TRUE(wm.contains(Address("tcp://b")));
  EXPECT_TRUE(std::holds_alternative<WorkerMessage::SendData>(wm[Address("tcp://b")].front()));

  // The dropped copy's own failure report then changes nothing.
  auto out = drive(*st).handle_transfer_failed({Key("k-1")}, Address("tcp://a"), Address("tcp://c"),
                                        "data not found on source worker");
  EXPECT_EQ(access(*st).tables().pending_transfers.at({Key("k-1"), Address("tcp://c")}).source, Address("tcp://b"));
  EXPECT_FALSE(out.workers.contains(Address("tcp://b")));
  expect_valid();
}

// One batch recommends releasing a task (its only waiter erred) and, later
// in the batch, gives it a new waiter (another task of the same submission
// reaches it). The release must not leave the new waiter waiting on a
// released task forever: the task waits again.
TEST_F(LateDelivery, ReleaseRecommendedBeforeANewWaiterArrivesWaitsAgain) {
  add_worker("tcp://a");
  auto spec = [](std::string key, std::vector<std::string> deps, int64_t prio) {
    TaskSpec s;
    s.key = Key(key);
    s.run_spec = SharedBytes(std::string_view("fn"));
    for (auto& d : deps) s.dependencies.push_back(Key(d));
    s.priority = Priority{prio, 0};
    return s;
  };
  (void)drive(*st).ingest_graph({spec("bad-1", {}, 0)}, {Key("bad-1")}, ClientId("cl"));
  const std::string boom = "boom";
  (void)drive(*st).handle_task_erred(Key("bad-1"), Address("tcp://a"), Bytes(boom.begin(), boom.end()), "");
  ASSERT_EQ(st->task(Key("bad-1"))->state, S::Erred);
  (void)drive(*st).remove_worker(Address("tcp://a"));  // nothing below runs: mid-1 stays waiting

  // lose-1 needs mid-1 and x-1 (which errs through bad-1); top-1 reaches
  // mid-1 three levels down, so late-1 joins mid-1's waiters in the pass that
  // applies lose-1's error, after lose-1 has recommended releasing mid-1.
  (void)drive(*st).ingest_graph({spec("lose-1", {"mid-1", "x-1"}, 0), spec("mid-1", {"root-1"}, 5), spec("root-1", {}, 5),
                          spec("x-1", {"bad-1"}, 1), spec("top-1", {"up-1"}, 2), spec("up-1", {"hi-1"}, 3),
                          spec("hi-1", {"late-1"}, 4), spec("late-1", {"mid-1"}, 10)},
                         {Key("lose-1"), Key("top-1")}, ClientId("cl"));
  const TaskState* mid = st->task(Key("mid-1"));
  ASSERT_EQ(st->task(Key("lose-1"))->state, S::Erred);
  EXPECT_EQ(st->task(Key("late-1"))->state, S::Waiting);
  EXPECT_TRUE(mid->waiters.contains(link_to(*st->task(Key("late-1")))));
  EXPECT_EQ(mid->state, S::Waiting);
  expect_valid();
}

// Reports cross drop orders on the wire: a worker's report sent before it
// read a FreeKeys or CancelCompute can arrive after the key was placed or
// copied there again. Until the worker acknowledges the order (KeysFreed),
// such a report is stale; after it, the same report is news.
TEST_F(LateDelivery, ResultSentBeforeACancelIsNotTakenForALaterPlacement) {
  add_worker("tcp://a");
  TaskSpec s;
  s.key = Key("t-1");
  s.run_spec = SharedBytes(std::string_view("fn"));
  s.worker_restrictions = std::vector<Address>{Address("tcp://a")};
  (void)drive(*st).ingest_graph({s}, {Key("t-1")}, ClientId("cl"));
  (void)drive(*st).handle_client_releases_keys({Key("t-1")}, ClientId("cl"));  // CancelCompute t-1
  (void)drive(*st).ingest_graph({s}, {Key("t-1")}, ClientId("cl"));            // placed on a again
  ASSERT_EQ(st->task(Key("t-1"))->state, S::Processing);

  TaskFinishedSpec f;
  f.key = Key("t-1");
  f.nbytes = 10;
  (void)drive(*st).handle_tasks_finished(Address("tcp://a"), {f});  // the cancelled run's result
  (void)drive(*st).handle_task_erred(Key("t-1"), Address("tcp://a"), Bytes{1}, "");
  EXPECT_EQ(st->task(Key("t-1"))->state, S::Processing);
  expect_valid();

  (void)drive(*st).handle_keys_freed({Key("t-1")}, Address("tcp://a"));
  (void)drive(*st).handle_tasks_finished(Address("tcp://a"), {f});  // the new run's result
  EXPECT_EQ(st->task(Key("t-1"))->state, S::Memory);
  EXPECT_TRUE(st->worker(Address("tcp://a"))->unacked_drops.empty());
  expect_valid();
}

TEST_F(LateDelivery, CopySentBeforeAFreeIsNotCountedOnceTheKeyIsBack) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  computed("x-1", "tcp://a");
  (void)drive(*st).handle_data_received({Key("x-1")}, Address("tcp://a"), Address("tcp://b"));
  ASSERT_TRUE(holds(*st->task(Key("x-1")), Address("tcp://b")));
  auto out = drive(*st).handle_client_releases_keys({Key("x-1")}, ClientId("cl"));
  ASSERT_EQ(freed(out, "tcp://b"), std::vector<Key>{Key("x-1")});
  (void)drive(*st).handle_keys_freed({Key("x-1")}, Address("tcp://a"));
  computed("x-1", "tcp://a");  // back in memory, on a only

  // b's report of its old copy, sent before it read the FreeKeys.
  (void)drive(*st).handle_data_received({Key("x-1")}, Address("tcp://a"), Address("tcp://b"));
  EXPECT_FALSE(holds(*st->task(Key("x-1")), Address("tcp://b")));
  expect_valid();

  // Acknowledged twice over is as once: a stray KeysFreed changes nothing.
  (void)drive(*st).handle_keys_freed({Key("x-1"), Key("x-1")}, Address("tcp://b"));
  (void)drive(*st).handle_data_received({Key("x-1")}, Address("tcp://a"), Address("tcp://b"));  // a new copy
  EXPECT_TRUE(holds(*st->task(Key("x-1")), Address("tcp://b")));
  expect_valid();
}

// A restart discards every task and every figure counted from its tasks, not
// only the task table; workers and clients stay. Until a worker confirms
// with StateCleared, its reports predate the clear: a result it sent before
// reading ClearState is not taken for a task placed on it since.
TEST_F(LateDelivery, RestartResetsEveryTaskFigureAndIgnoresReportsSentBeforeTheClear) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  computed("x-1", "tcp://a");
  TaskSpec y;
  y.key = Key("y-1");
  y.run_spec = SharedBytes(std::string_view("fn"));
  y.dependencies.push_back(Key("x-1"));
  y.worker_restrictions = std::vector<Address>{Address("tcp://b")};
  (void)drive(*st).ingest_graph({y}, {Key("y-1")}, ClientId("cl"));
  ASSERT_EQ(st->task(Key("y-1"))->state, S::Processing);
  ASSERT_FALSE(st->tables().pending_transfers.empty());
  const uint64_t dispatched = st->tables().cells.total_tasks_seen->load();
  const uint64_t generation = st->tables().graphs_ingested;

  auto out = drive(*st).handle_restart(ClientId("cl"), 3);
  EXPECT_EQ(out.workers.size(), 2u);
  EXPECT_EQ(st->task_count(), 0u);
  EXPECT_EQ(st->tables().cells.n_tasks->load(), 0u);
  // Counts since start go on: dispatches stay, and the submission count moves
  // forward so that a viewer of the old graph reloads.
  EXPECT_EQ(st->tables().cells.total_tasks_seen->load(), dispatched);
  EXPECT_GT(st->tables().graphs_ingested, generation);
  EXPECT_TRUE(st->tables().pending_transfers.empty());
  EXPECT_TRUE(st->tables().pending_transfer_started.empty());
  EXPECT_EQ(st->tables().pending_transfer_bytes, 0);
  EXPECT_EQ(st->tables().total_occupancy, 0.0);
  EXPECT_EQ(st->idle().size(), 2u);
  for (const auto& w : st->workers()) {
    EXPECT_TRUE(w->processing.empty() && w->has_what.empty()) << w->address.view();
    EXPECT_EQ(w->nbytes, 0);
    EXPECT_EQ(w->occupancy, 0.0);
    EXPECT_EQ(w->memory_estimate, 0);
    EXPECT_EQ(w->incoming_count, 0u);
    EXPECT_EQ(w->incoming_bytes, 0);
    EXPECT_EQ(w->processing_unrunnable, 0u);
  }
  EXPECT_TRUE(st->tables().clients.at(ClientId("cl")).wants_what.empty());
  for (const auto& p : st->tables().prefixes) {
    for (uint32_t n : p.state_counts) EXPECT_EQ(n, 0u) << p.name.view();
    EXPECT_EQ(p.memory_bytes, 0);
    EXPECT_EQ(p.total_nbytes, 0);
  }
  EXPECT_TRUE(st->tables().groups.empty());
  EXPECT_EQ(st->tables().events.size(), 0u);
  EXPECT_EQ(st->tables().event_log_total, 0u);
  EXPECT_TRUE(st->tables().task_stream.events.empty());
  expect_valid();

  TaskSpec x;
  x.key = Key("x-1");
  x.run_spec = SharedBytes(std::string_view("fn"));
  x.worker_restrictions = std::vector<Address>{Address("tcp://a")};
  (void)drive(*st).ingest_graph({x}, {Key("x-1")}, ClientId("cl"));
  ASSERT_EQ(st->task(Key("x-1"))->state, S::Processing);
  TaskFinishedSpec f;
  f.key = Key("x-1");
  f.nbytes = 10;
  (void)drive(*st).handle_tasks_finished(Address("tcp://a"), {f});  // from before the clear
  EXPECT_EQ(st->task(Key("x-1"))->state, S::Processing);
  EXPECT_TRUE(drive(*st).handle_state_cleared(Address("tcp://a"), 0, 0).empty());
  (void)drive(*st).handle_tasks_finished(Address("tcp://a"), {f});
  EXPECT_EQ(st->task(Key("x-1"))->state, S::Memory);
  auto done = drive(*st).handle_state_cleared(Address("tcp://b"), 0, 0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<ClientMessage::RestartComplete>(done.at(ClientId("cl"))[0]).request_id, 3u);
  expect_valid();
}

}  // namespace
}  // namespace lorvik::scheduler
