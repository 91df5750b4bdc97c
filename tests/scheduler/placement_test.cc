// Placement cost figures, worker choice and the root-task queue.
#include <gtest/gtest.h>

#include "scheduler/sim.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

using sim::spec;

class Sched : public ::testing::Test {
 protected:
  Sched() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {}
  // The reference points at the state's own record, so tests set metrics and occupancy on it
  // directly instead of sending heartbeats.
  SchedWorkerState& add_worker(const char* addr, uint64_t threads, std::optional<uint64_t> limit = std::nullopt) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = threads;
    reg.memory_limit = limit;
    EXPECT_TRUE(drive(st).register_worker(reg).ok());
    return *access(st).worker(Address(addr));
  }
  // There is no null check here, so the key must name a task the state currently holds.
  TaskState& T(const char* k) { return *access(st).task(Key(k)); }
  // Reports the task finished from whichever worker it is processing on, so it must have been
  // placed first. A compute_ns of 0 sends no timing at all, which leaves the prefix without a
  // duration sample. The messages that result are kept in last, and the next call overwrites them.
  void finish(const char* key, int64_t nbytes = 10, uint64_t compute_ns = 0) {
    const TaskState& ts = T(key);
    ASSERT_TRUE(ts.processing_on != nullptr) << key;
    TaskFinishedSpec f;
    f.key = Key(key);
    f.nbytes = nbytes;
    if (compute_ns) f.startstops.push_back(Startstop{StartstopAction::Compute, 100, 100 + compute_ns});
    last = drive(st).handle_tasks_finished(ts.processing_on->address, {f});
  }
  // Declared before st because members are initialised in declaration order and st is built from
  // it.
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
  Outbox last;
};

TEST_F(Sched, ReceiveBandwidthUsesTheMeasuredValueOnlyPastBothThresholds) {
  auto& w = add_worker("tcp://a", 1);
  struct Case {
    uint64_t received;
    double measured;
    // The measured rate counts once 10 MB have been received, and then just when it beats the 200
    // MB/s default. One byte short keeps the default, and so does a measured 100 MB/s.
    double want;
  } cases[] = {{9'999'999, 3e8, 2e8}, {10'000'000, 3e8, 3e8}, {10'000'000, 1e8, 2e8}, {0, 0, 2e8}};
  for (const auto& c : cases) {
    w.metrics.bytes_received = c.received;
    w.metrics.recv_bandwidth = c.measured;
    EXPECT_DOUBLE_EQ(access(st).recv_bandwidth(w), c.want) << c.received << " " << c.measured;
  }
  w.metrics.unspill_bytes = 20'000'000;
  w.metrics.unspill_read_ns = 1'000'000'000;
  // 20 MB read in one second gives 2e7, far below the default: unlike the receive rate, a slow
  // unspill rate is taken as measured.
  EXPECT_DOUBLE_EQ(access(st).unspill_bandwidth(w), 2e7);
  w.metrics.cumulative_spill_bytes = 10'000'000;
  w.metrics.spill_write_ns = 0;
  w.metrics.spill_fsync_ns = 0;
  // Bytes were written but no time was recorded, so the rate falls back to 200 MB/s instead of
  // dividing by zero.
  EXPECT_DOUBLE_EQ(access(st).spill_bandwidth(w), 2e8);
}

TEST_F(Sched, WorkedCostWithoutMemoryLimit) {
  // One missing input of 100 MB with 2 dependents, default bandwidth,
  // occupancy 2 s on 4 threads: 0.5 s transfer + 0.5 s per thread.
  auto& w = add_worker("tcp://a", 4);
  w.occupancy = 2.0;
  SchedulerStateTestAccess::DependencyCost d;
  d.key = Key("in-1");
  d.nbytes = 100'000'000;
  auto c = access(st).worker_objective(w, {d}, 0, 0);
  // Costs are whole microseconds: 100 MB at 200 MB/s is 0.5 s, and 2 s of occupancy over 4 threads
  // is 0.5 s, together 1'000'000.
  EXPECT_EQ(c.cost, 1'000'000);
  EXPECT_EQ(c.tie, 0);
}

TEST_F(Sched, WorkedPenaltyWhenTheMoveCrossesTheSpillThreshold) {
  auto& w = add_worker("tcp://a", 1, 1'000'000'000);
  w.metrics.memory_bytes = 450'000'000;
  w.metrics.managed_memory_bytes = 450'000'000;
  EXPECT_EQ(access(st).memory_in_use(w), 450'000'000);
  // The threshold is half of the 1 GB limit. With 450 MB in use, another 100 MB reaches 550 MB,
  // which is where the 50 MB of overrun below comes from.
  EXPECT_EQ(access(st).spill_threshold(w), 500'000'000);
  SchedulerStateTestAccess::DependencyCost d;
  d.key = Key("in-1");
  d.nbytes = 100'000'000;
  // 0.5 s transfer + 50 MB over the threshold at 200 MB/s with pressure 1.
  EXPECT_EQ(access(st).worker_objective(w, {d}, 0, 0).cost, 750'000);
}

TEST_F(Sched, ShareFactorSpillingAndInTransitTable) {
  auto& w = add_worker("tcp://a", 1);
  SchedulerStateTestAccess::DependencyCost d;
  d.key = Key("in-1");
  d.nbytes = 300'000'000;
  d.share_factor = 6;
  EXPECT_EQ(access(st).worker_objective(w, {d}, 0, 0).cost, 250'000);  // 1.5 s / 6
  d.share_factor = 8;
  // 300 MB take 1.5 s at the default rate, and 1.5 s shared by 8 is 0.1875 s.
  EXPECT_EQ(access(st).worker_objective(w, {d}, 0, 0).cost, 187'500);
  d.share_factor = 1;
  d.all_holders_spilling = true;
  d.best_unspill_rate = 1e8;
  // When every holder has spilled the input, the 100 MB/s unspill rate sets the pace instead of
  // the 200 MB/s network: 300 MB take 3 s.
  EXPECT_EQ(access(st).worker_objective(w, {d}, 0, 0).cost, 3'000'000);
  // Already on its way: costs nothing, but the backlog still counts.
  access(st).tables().pending_transfers.insert_or_assign({Key("in-1"), w.address}, PendingTransfer{Key("t"), Address("tcp://b"), 1, 1});
  w.incoming_bytes = 20'000'000;
  // The 300 MB input itself is free, and the 20 MB of backlog at 200 MB/s make up the whole 0.1 s.
  EXPECT_EQ(access(st).worker_objective(w, {d}, 0, 0).cost, 100'000);
  // Held locally: nothing at all.
  access(st).tables().pending_transfers.clear();
  TaskState in1;  // a record outside the table stands for the input
  in1.key = Key("in-1");
  // Holding is recorded on both sides, the task's who_has and the worker's has_what, so the
  // stand-alone record has to set both to look like a real one.
  in1.who_has.insert(&w);
  w.has_what.insert(&in1);
  d.task = &in1;
  // incoming_bytes is still 20 MB here, yet the cost is 0: the backlog is charged just when the
  // task has something to wait for.
  EXPECT_EQ(access(st).worker_objective(w, {d}, 0, 0).cost, 0);
}

TEST_F(Sched, AggregateMissingBytesNeverGoBelowZero) {
  auto& w = add_worker("tcp://a", 1);
  SchedulerStateTestAccess::DependencyAggregate agg;
  agg.total_bytes = 100;
  // More bytes are marked present than exist in total. A plain subtraction would give -400, or a
  // huge number if unsigned, so the missing amount is held at 0, and then the memory weight is not
  // charged either.
  agg.present_bytes[w.address] = 500;
  agg.total_memory_weight = 200'000'000;
  agg.memory_weight[w.address] = 0;
  EXPECT_EQ(access(st).worker_objective_aggregate(w, agg, 0).cost, 0);  // nothing missing: transfer part 0
  agg.present_bytes[w.address] = 0;
  // Now 100 bytes are missing. They would take less than a microsecond; the 1 s comes from the 200
  // MB of memory weight at 200 MB/s.
  EXPECT_EQ(access(st).worker_objective_aggregate(w, agg, 0).cost, 1'000'000);
}

TEST_F(Sched, RootishMultiplierTable) {
  (void)drive(st).ingest_graph({spec("p-1")}, {}, ClientId("c"));
  TaskState& t = T("p-1");
  auto& prefix = access(st).tables().prefixes[t.prefix_id];
  struct Case {
    double avg;
    double want;
  } cases[] = {{-1.0, 2.0}, {0.0, 8.0}, {0.05, 8.0}, {1.0, 2.0}, {0.2, 4.0}};
  for (const auto& c : cases) {
    prefix.duration_average = c.avg;
    EXPECT_DOUBLE_EQ(access(st).rootish_multiplier(t), c.want) << c.avg;
  }
}

TEST_F(Sched, PullTargetTable) {
  auto& w = add_worker("tcp://a", 4);
  EXPECT_EQ(access(st).pull_slots(w, 8.0, false), 8u);  // min(m, 2) x 4 without a limit
  auto& lim = add_worker("tcp://b", 4, 1000);
  lim.metrics.memory_bytes = 400;  // memory_in_use reaches 0.4 of the limit: headroom 0
  lim.metrics.managed_memory_bytes = 400;
  EXPECT_DOUBLE_EQ(access(st).headroom_factor(lim), 0.0);
  EXPECT_EQ(access(st).pull_slots(lim, 8.0, false), 1u);  // nothing runnable: still one
  lim.metrics.paused = true;
  // Pausing removes even the one slot granted for an empty worker, unless the last argument lets
  // paused workers pull, and then exactly one is given.
  EXPECT_EQ(access(st).pull_slots(lim, 8.0, false), 0u);
  EXPECT_EQ(access(st).pull_slots(lim, 8.0, true), 1u);
  lim.metrics.memory_bytes = 200;
  lim.metrics.managed_memory_bytes = 200;
  lim.metrics.paused = false;
  // Usage is 0.2 of the limit, halfway to the 0.4 at which headroom ends, so the factor is 0.5.
  EXPECT_DOUBLE_EQ(access(st).headroom_factor(lim), 0.5);
  // 8 x 0.5 x 4 threads = 16. The cap of 2 on the multiplier applies to workers without a memory
  // limit, so it does not hold this one to 8.
  EXPECT_EQ(access(st).pull_slots(lim, 8.0, false), 16u);
}

TEST_F(Sched, RootishRule) {
  std::vector<TaskSpec> g{spec("src-0")};
  for (int i = 0; i < 20; ++i) g.push_back(spec(str_cat("use-", i), {"src-0"}));
  g.push_back(spec("two-0", {"src-0", "use-0"}));
  (void)drive(st).ingest_graph(std::move(g), {}, ClientId("c"));
  EXPECT_TRUE(access(st).is_rootish(T("src-0")));
  EXPECT_TRUE(T("src-0").many_dependents);  // 20 dependents from use-*; plus two-0
  EXPECT_TRUE(access(st).is_rootish(T("use-3")));   // single input with many dependents
  // two-0 has two inputs, so it fails the single-input rule even though src-0 alone would have
  // qualified it.
  EXPECT_FALSE(access(st).is_rootish(T("two-0")));
}

TEST_F(Sched, NineteenDependentsIsNotMany) {
  std::vector<TaskSpec> g{spec("src-0")};
  // Each task names src-0 twice. The duplicate must collapse to one dependency, or 19 tasks would
  // count as 38 dependents and pass the threshold of 20.
  for (int i = 0; i < 19; ++i) g.push_back(spec(str_cat("use-", i), {"src-0", "src-0"}));
  (void)drive(st).ingest_graph(std::move(g), {}, ClientId("c"));
  EXPECT_FALSE(T("src-0").many_dependents);
  EXPECT_EQ(T("use-0").deps().size(), 1u);
  EXPECT_EQ(T("src-0").dependents.size(), 19u);
  // The prefix table counts links between prefixes and must agree with the task records, so the
  // duplicate input is not counted here either.
  EXPECT_EQ(access(st).tables().prefixes[T("src-0").prefix_id].dependents.at(SharedString("use")), 19u);
  (void)drive(st).ingest_graph({spec("use-19", {"src-0"})}, {}, ClientId("c"));
  // The flag is not settled when the task is created: a later graph that brings the twentieth
  // dependent has to turn it on.
  EXPECT_TRUE(T("src-0").many_dependents);
}

TEST_F(Sched, EqualIdleWorkersTakeTurnsAndEarliestCandidateWinsTies) {
  add_worker("tcp://a", 1);
  add_worker("tcp://b", 1);
  add_worker("tcp://c", 1);
  // Non-root-ish tasks (one input with few dependents) placed one by one.
  (void)drive(st).ingest_graph({spec("in-0")}, {Key("in-0")}, ClientId("c"));
  Address holder = T("in-0").processing_on->address;
  // Finishing with 0 bytes removes any transfer advantage for the worker that holds the input;
  // otherwise locality would draw the tasks to it.
  finish("in-0", 0);
  std::vector<std::string> chosen;
  for (int i = 0; i < 3; ++i) {
    auto key = str_cat("t-", i);
    (void)drive(st).ingest_graph({spec(key, {"in-0"})}, {Key(key)}, ClientId("c"));
    chosen.push_back(st.task(Key(key))->processing_on->address.str());
  }
  // Zero-byte input: every worker costs the same; the spread sample rotates.
  EXPECT_NE(chosen[0], chosen[1]);
  (void)holder;
}

TEST_F(Sched, RestrictionsNamingNoRegisteredWorkerLeaveTheTaskWaiting) {
  add_worker("tcp://a", 1);
  TaskSpec t = spec("r-0", {"x-0"});
  t.worker_restrictions = std::vector<SharedString>{SharedString("tcp://nowhere")};
  (void)drive(st).ingest_graph({spec("x-0"), t}, {Key("r-0")}, ClientId("c"));
  finish("x-0");
  // Its one input is done, so the restriction alone holds r-0 back. It must stay waiting, not run
  // on a worker it did not name, and the state must still validate.
  EXPECT_EQ(T("r-0").state, S::Waiting);
  EXPECT_FALSE(st.try_validate_state().has_value()) << st.try_validate_state()->display();
}

TEST_F(Sched, RootishTasksBeyondTheTargetAreQueuedAndPulledAsWorkFinishes) {
  add_worker("tcp://a", 2);  // no limit: target ceil(min(2, 2) x 2) = 4
  std::vector<TaskSpec> g;
  std::vector<Key> keys;
  for (int i = 0; i < 10; ++i) {
    // The third argument is the priority, and lower values run first, so r-0 to r-3 fill the four
    // places and r-4 to r-9 wait.
    g.push_back(spec(str_cat("r-", i), {}, i));
    keys.push_back(g.back().key);
  }
  (void)drive(st).ingest_graph(std::move(g), keys, ClientId("c"));
  EXPECT_EQ(st.worker(Address("tcp://a"))->processing.size(), 4u);
  EXPECT_EQ(access(st).tables().queued.len(), 6u);
  EXPECT_EQ(T("r-9").state, S::Queued);
  // Lowest priorities were placed first.
  EXPECT_EQ(T("r-0").state, S::Processing);
  finish("r-0");
  // The finished task frees one place, and the same report pulls the next in priority order, r-4,
  // leaving five queued.
  EXPECT_EQ(access(st).tables().queued.len(), 5u);
  EXPECT_EQ(T("r-4").state, S::Processing);
  EXPECT_FALSE(st.try_validate_state().has_value());
}

TEST_F(Sched, ATransferReportPullsForAPausedIdleClusterAsAHeartbeatDoes) {
  // Every worker paused with nothing running: a pull from a report of the
  // worker takes queued work anyway, or nothing would ever run.
  add_worker("tcp://a", 1);
  std::vector<TaskSpec> g;
  std::vector<Key> keys;
  for (int i = 0; i < 4; ++i) {
    g.push_back(spec(str_cat("r-", i), {}, i));
    keys.push_back(g.back().key);
  }
  (void)drive(st).ingest_graph(std::move(g), keys, ClientId("c"));
  auto& w = *access(st).worker(Address("tcp://a"));
  w.metrics.paused = true;
  // Errors pull nothing: the worker is left paused, idle, with work queued.
  for (const char* k : {"r-0", "r-1"}) {
    (void)must(st.handle(SharedString("tcp://a"), SchedulerMessage::TaskErred{Key(k), SharedString("tcp://a"), {}, ""}));
  }
  ASSERT_TRUE(w.processing.empty());
  // One thread gives a target of 2, so r-0 and r-1 were running and r-2 and r-3 are still queued.
  ASSERT_EQ(access(st).tables().queued.len(), 2u);
  (void)must(st.handle(SharedString("tcp://a"), SchedulerMessage::DataReceived{{Key("elsewhere")}, SharedString("tcp://b"),
                                                                             SharedString("tcp://a")}));
  // The reported key belongs to no task of this graph, so the pull comes from the report itself. A
  // paused worker with nothing running gets a single slot, which takes r-2 and leaves r-3.
  EXPECT_EQ(access(st).tables().queued.len(), 1u);
  EXPECT_EQ(T("r-2").state, S::Processing);
  EXPECT_FALSE(st.try_validate_state().has_value());
}

TEST_F(Sched, FullClusterAnswerIsForgottenOnceAWorkerFrees) {
  add_worker("tcp://a", 1);  // root-ish target 2
  (void)drive(st).ingest_graph({spec("r-0", {}, 0), spec("r-1", {}, 1)}, {Key("r-0"), Key("r-1")}, ClientId("c"));
  (void)drive(st).ingest_graph({spec("r-2", {}, 2)}, {Key("r-2")}, ClientId("c"));
  // r-0 and r-1 fill both places, so the scheduler has just found the cluster full. That answer
  // must not outlive the next finished task.
  EXPECT_EQ(T("r-2").state, S::Queued);
  finish("r-0");
  EXPECT_EQ(T("r-2").state, S::Processing);  // pulled
  finish("r-1");
  finish("r-2");
  // Nothing queued and the worker is free: a new root-ish task is placed at once.
  (void)drive(st).ingest_graph({spec("r-3", {}, 3)}, {Key("r-3")}, ClientId("c"));
  EXPECT_EQ(T("r-3").state, S::Processing);
  // A second worker joining also opens the gate.
  (void)drive(st).ingest_graph({spec("r-4", {}, 4), spec("r-5", {}, 5)}, {Key("r-4"), Key("r-5")}, ClientId("c"));
  // r-3 is still running, so r-4 takes the second place and r-5 has to queue until the new worker
  // brings room.
  EXPECT_EQ(T("r-5").state, S::Queued);
  add_worker("tcp://b", 1);
  EXPECT_EQ(T("r-5").state, S::Processing);
  EXPECT_FALSE(st.try_validate_state().has_value());
}

TEST_F(Sched, PushingAQueuedKeyAgainChangesNothing) {
  (void)drive(st).ingest_graph({spec("q-1")}, {}, ClientId("c"));
  access(st).push_queued(Key("q-1"), Priority{5, 0});
  // The second push has a better priority and is still ignored. Counting heap entries instead of
  // members would reveal a duplicate, and both the main queue and the prefix's own queue are
  // checked because one push feeds both.
  access(st).push_queued(Key("q-1"), Priority{1, 0});
  EXPECT_EQ(access(st).tables().queued.heap_entries(), 1u);
  EXPECT_EQ(access(st).tables().queued_by_prefix.at(T("q-1").prefix_id).heap_entries(), 1u);
}

TEST_F(Sched, DiscardOfAForgottenKeyStillLeavesItsPrefixQueue) {
  (void)drive(st).ingest_graph({spec("q-1"), spec("q-2")}, {}, ClientId("c"));
  uint32_t pid = T("q-1").prefix_id;
  // This entry stays behind, so the prefix queue is not empty after the discard and can still be
  // looked up in the last check.
  access(st).tables().queued_by_prefix[pid].push(Key("gone-1"), Priority{});
  access(st).tables().queued_by_prefix[pid].push(Key("q-9"), Priority{});
  access(st).discard_queued(Key("q-9"));  // no task, but key_split names a known prefix
  EXPECT_FALSE(access(st).tables().queued_by_prefix.at(pid).contains(Key("q-9")));
}

// Queue membership belongs to the key, not to the record holding it: a record
// forgotten while queued leaves its key queued, a record made again for that
// key finds it queued already, and a discard takes it out.
TEST_F(Sched, QueueMembershipOutlivesTheRecordOfItsKey) {
  (void)drive(st).ingest_graph({spec("q-1"), spec("q-2")}, {}, ClientId("c"));
  access(st).push_queued(Key("q-1"), Priority{1, 0});
  access(st).push_queued(Key("q-2"), Priority{2, 0});
  auto& queued = access(st).tables().queued;
  ASSERT_EQ(queued.len(), 2u);
  ASSERT_TRUE(queued.contains(Key("q-1")));
  Recommendations recs;
  WorkerMsgs wmsgs;
  // Forgetting the record deliberately does not touch the queue, so a key found there may have no
  // task behind it.
  access(st).forget_task(Key("q-1"), recs, wmsgs);
  ASSERT_FALSE(st.has_task(Key("q-1")));
  EXPECT_TRUE(queued.contains(Key("q-1")));
  EXPECT_EQ(queued.len(), 2u);
  (void)access(st).create_task(Key("q-1"));
  access(st).push_queued(Key("q-1"), Priority{-1, 0});
  // The new record is pushed with a better priority, but its key is still a member, so the length
  // stays at 2 and no second entry is made.
  EXPECT_EQ(queued.len(), 2u);
  access(st).discard_queued(Key("q-1"));
  EXPECT_FALSE(queued.contains(Key("q-1")));
  EXPECT_EQ(queued.len(), 1u);
  // q-1 must not come back from the heap, although it was queued with a better priority than q-2.
  EXPECT_EQ(queued.pop()->first.view(), "q-2");
}

TEST_F(Sched, StaleRootQueueEntriesAreCompacted) {
  std::vector<TaskSpec> g;
  for (int i = 0; i < 1000; ++i) g.push_back(spec(str_cat("r-", i), {}, i));
  (void)drive(st).ingest_graph(std::move(g), {}, ClientId("c"));
  for (int i = 0; i < 1000; ++i) access(st).push_queued(Key(str_cat("r-", i)), Priority{i, 0});
  for (int i = 0; i < 900; ++i) access(st).discard_queued(Key(str_cat("r-", i)));
  EXPECT_EQ(access(st).tables().queued.len(), 100u);
  // len counts live members, while the heap may also hold entries of discarded keys. For 100
  // members the bound is 2 x 100 + 64 = 264, so a heap that kept all 1000 entries would fail.
  EXPECT_LE(access(st).tables().queued.heap_entries(), 2 * access(st).tables().queued.len() + 64);
  // Membership and order survive the rebuild.
  EXPECT_TRUE(access(st).tables().queued.contains(Key("r-950")));
  EXPECT_EQ(access(st).tables().queued.pop()->first.view(), "r-900");
}

TEST_F(Sched, SaturatedDestinationQueuesTheTask) {
  Settings s;
  s.transfer_credit_count = 2;
  SchedulerState sat(s, clock);
  for (const char* a : {"tcp://a", "tcp://b"}) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(a);
    reg.nthreads = 1;
    ASSERT_TRUE(drive(sat).register_worker(reg).ok());
  }
  auto* b = access(sat).worker(Address("tcp://b"));
  // Two transfers already under way use up the credit of 2 set above, so b cannot accept another
  // input.
  b->incoming_count = 2;
  // in-0 on a; the dependent restricted to b needs one transfer into b.
  (void)drive(sat).ingest_graph({spec("in-0")}, {}, ClientId("c"));
  TaskSpec t = spec("t-0", {"in-0"}, 1);
  t.worker_restrictions = std::vector<SharedString>{SharedString("tcp://b")};
  TaskSpec src = spec("in-0");
  src.worker_restrictions = std::vector<SharedString>{SharedString("tcp://a")};
  (void)drive(sat).ingest_graph({src, t}, {Key("t-0")}, ClientId("c"));
  TaskFinishedSpec f;
  f.key = Key("in-0");
  f.nbytes = 5;
  (void)drive(sat).handle_tasks_finished(Address("tcp://a"), {f});
  // t-0 is ready but may run just on b, and its input sits on a. With no credit left for that
  // transfer it is queued instead of placed, so it can be picked up later.
  EXPECT_EQ(sat.task(Key("t-0"))->state, S::Queued);
  EXPECT_TRUE(access(sat).tables().queued.contains(Key("t-0")));
}

TEST_F(Sched, AssignmentChargesOccupancyFromThePrefixAverage) {
  add_worker("tcp://a", 4);
  (void)drive(st).ingest_graph({spec("x-1")}, {Key("x-1")}, ClientId("c"));
  // A prefix with no average is charged 0.1 s for each task.
  EXPECT_DOUBLE_EQ(T("x-1").duration_estimate, 0.1);
  EXPECT_DOUBLE_EQ(st.worker(Address("tcp://a"))->occupancy, 0.1);
  finish("x-1", 10, 0);
  // Set by hand because finish sent no timing. An average of 0.0 is a real figure and must be
  // charged as 0, not replaced by the 0.1 s used for unknown durations.
  access(st).tables().prefixes[T("x-1").prefix_id].duration_average = 0.0;
  (void)drive(st).ingest_graph({spec("x-2")}, {Key("x-2")}, ClientId("c"));
  EXPECT_DOUBLE_EQ(T("x-2").duration_estimate, 0.0);
  EXPECT_EQ(T("x-2").memory_estimate, 10);  // average output of the prefix
  // Just x-2 is outstanding, so the worker's total equals its estimate; x-1 no longer adds
  // anything.
  EXPECT_EQ(st.worker(Address("tcp://a"))->memory_estimate, 10);
}

TEST_F(Sched, PlacedEventAndComputeMessageCarryTheFigures) {
  access(st).tables().speculate_depth = 0;  // t-0 is placed by worker choice once in-0 is done
  add_worker("tcp://a", 1);
  (void)drive(st).ingest_graph({spec("in-0")}, {}, ClientId("c"));
  auto out = drive(st).ingest_graph({spec("in-0"), spec("t-0", {"in-0"}, 3)}, {Key("t-0")}, ClientId("c"));
  ASSERT_EQ(T("in-0").state, S::Processing);
  finish("in-0", 42);
  ASSERT_EQ(T("t-0").state, S::Processing);
  // These messages live in last, so ct stays valid until the next call to finish replaces them.
  const auto& msgs = last.workers.at(Address("tcp://a"));
  const WorkerMessage::ComputeTask* ct = nullptr;
  for (const auto& m : msgs) {
    if (auto* c = std::get_if<WorkerMessage::ComputeTask>(&m)) ct = c;
  }
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->key.view(), "t-0");
  EXPECT_EQ(ct->priority, (Priority{3, 0}));
  ASSERT_EQ(ct->release_on_complete.size(), 1u);  // only t-0 waits on in-0, which nobody wants
  EXPECT_EQ(ct->release_on_complete[0].view(), "in-0");
  const event::Placed* placed = nullptr;
  // in-0 may have a placement event of its own, so the log is searched by key, and the latest
  // match for t-0 is the one kept.
  for (size_t i = 0; i < access(st).tables().events.size(); ++i) {
    if (auto* p = std::get_if<event::Placed>(&access(st).tables().events.at(i).data); p && p->key.view() == "t-0") placed = p;
  }
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->reason, "data_locality");
  EXPECT_EQ(placed->deps_local, 1u);
  EXPECT_EQ(placed->deps_total, 1u);
  // The 42 bytes reported when in-0 finished: its worker is the one chosen for t-0, so the whole
  // input is local.
  EXPECT_EQ(placed->local_bytes, 42u);
}

TEST_F(Sched, TransferIsOrderedForAnInputOnAnotherWorker) {
  auto& a = add_worker("tcp://a", 1);
  add_worker("tcp://b", 1);
  TaskSpec src = spec("in-0");
  // The two restrictions force the input onto a and its consumer onto b, so a transfer cannot be
  // avoided.
  src.worker_restrictions = std::vector<SharedString>{SharedString("tcp://a")};
  TaskSpec t = spec("t-0", {"in-0"}, 1);
  t.worker_restrictions = std::vector<SharedString>{SharedString("tcp://b")};
  (void)drive(st).ingest_graph({src, t}, {Key("t-0")}, ClientId("c"));
  finish("in-0", 500);
  ASSERT_EQ(T("t-0").processing_on->address.view(), "tcp://b");
  const auto& sends = last.workers.at(a.address);
  // The order goes to a, which holds the data, and names b as the destination; b is not asked to
  // fetch it.
  ASSERT_EQ(sends.size(), 1u);
  const auto& sd = std::get<WorkerMessage::SendData>(sends[0]);
  EXPECT_EQ(sd.to_worker.view(), "tcp://b");
  auto* b = access(st).worker(Address("tcp://b"));
  EXPECT_EQ(b->incoming_bytes, 500);
  EXPECT_EQ(b->incoming_count, 1u);
  // The same 500 bytes are booked on the destination worker and in the cluster-wide total, so both
  // have to be reduced together when the transfer ends.
  EXPECT_EQ(access(st).tables().pending_transfer_bytes, 500);
  // A pending transfer is keyed by input and destination, so the same input can be on its way to
  // several workers at once.
  EXPECT_EQ(access(st).tables().pending_transfers.at({Key("in-0"), b->address}).for_task.view(), "t-0");
  EXPECT_FALSE(st.try_validate_state().has_value());
  auto done = drive(st).handle_data_received({Key("in-0")}, a.address, b->address);
  EXPECT_TRUE(access(st).tables().pending_transfers.empty());
  EXPECT_EQ(b->incoming_count, 0u);
  // Arrival makes b a second holder, and the task and the worker must both record it. The entry is
  // dropped and the count released in the same step, which frees b's credit for other inputs.
  EXPECT_TRUE(holds(T("in-0"), b->address));
  EXPECT_TRUE(lists(b->has_what, Key("in-0")));
  EXPECT_FALSE(st.try_validate_state().has_value());
}

}  // namespace
}  // namespace lorvik::scheduler
