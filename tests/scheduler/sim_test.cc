// Whole graphs run to completion through the simulator, with the state
// validated after every scheduler call. These catch the faults no single
// handler test shows: lost wake-ups, missing transfers, leaked records.
#include <gtest/gtest.h>

#include "scheduler/sim.h"

namespace lorvik::scheduler::sim {
namespace {

using S = SchedulerTaskState;

// Every task is forgotten once its client lets go, and nothing is left behind.
void expect_drained(Simulator& sim) {
  EXPECT_EQ(sim.st.task_count(), 0u);
  EXPECT_TRUE(access(sim.st).tables().pending_transfers.empty());
  EXPECT_EQ(access(sim.st).tables().queued.len(), 0u);
  EXPECT_TRUE(access(sim.st).tables().queued_by_prefix.empty());
  // This count is stored apart from the task table, so it is checked as well: a count not lowered
  // along with a forgotten task would stay above zero here.
  EXPECT_EQ(access(sim.st).tables().cells.n_tasks->load(), 0u);
  for (const auto& w : sim.st.workers()) {
    EXPECT_TRUE(w->processing.empty()) << w->address.view();
    EXPECT_TRUE(w->has_what.empty()) << w->address.view();
    EXPECT_EQ(w->incoming_count, 0u);
    EXPECT_EQ(w->incoming_bytes, 0);
    // Occupancy is a floating-point sum, raised and lowered as tasks come and go, so rounding may
    // leave a tiny remainder and exact zero is not demanded.
    EXPECT_NEAR(w->occupancy, 0.0, 1e-9);
  }
}

// One graph and the cluster it runs on. build returns the specs and fills wanted with the keys the
// client holds on to. threads is per worker, so 4 workers with 2 threads give 8 threads in all.
struct Shape {
  const char* name;
  std::function<std::vector<TaskSpec>(std::vector<Key>& wanted)> build;
  size_t workers;
  uint64_t threads;
};

std::vector<Key> keys_of(const std::vector<TaskSpec>& specs) {
  std::vector<Key> out;
  for (const auto& s : specs) out.push_back(s.key);
  return out;
}

const Shape kShapes[] = {
    {"independent_maps",
     [](std::vector<Key>& wanted) {
       // All 300 results are wanted, so none may be freed before the client releases them, and 300
       // tasks meet only 8 threads.
       auto t = independent(300);
       wanted = keys_of(t);
       return t;
     },
     4, 2},
    {"tree_reduction",
     [](std::vector<Key>& wanted) {
       // tree_reduction sets root through its reference parameter. Only root is wanted, so the
       // other results must be freed during the run.
       Key root;
       auto t = tree_reduction(256, root);
       wanted = {root};
       return t;
     },
     5, 3},
    {"diamond",
     [](std::vector<Key>& wanted) {
       // b-0 and c-0 both read a-0, so a-0 has to outlive whichever of them finishes first. The
       // last argument of spec is the priority, where smaller goes first.
       std::vector<TaskSpec> t{spec("a-0"), spec("b-0", {"a-0"}, 1), spec("c-0", {"a-0"}, 2),
                               spec("d-0", {"b-0", "c-0"}, 3)};
       wanted = {Key("d-0")};
       return t;
     },
     2, 1},
    {"chain",
     [](std::vector<Key>& wanted) {
       auto t = chain(200);
       wanted = {t.back().key};
       return t;
     },
     3, 2},
    {"wide_fan_in",
     [](std::vector<Key>& wanted) {
       std::vector<TaskSpec> t;
       std::vector<std::string> deps;
       for (int i = 0; i < 500; ++i) {
         // The name goes into deps first and the spec takes it from there, so the 500 inputs of
         // total-0 match the tasks exactly.
         deps.push_back(str_cat("part-", i));
         t.push_back(spec(deps.back(), {}, i));
       }
       t.push_back(spec("total-0", deps, 1000));
       wanted = {Key("total-0")};
       return t;
     },
     6, 4},
    {"many_dependents",
     [](std::vector<Key>& wanted) {
       std::vector<TaskSpec> t{spec("src-0")};
       for (int i = 0; i < 60; ++i) t.push_back(spec(str_cat("use-", i), {"src-0"}, i + 1));
       wanted = keys_of(t);
       // The first spec is src-0. Dropping its key leaves 60 wanted results, so src-0 and any
       // copies of it on the 3 workers must be freed once the last reader is done.
       wanted.erase(wanted.begin());
       return t;
     },
     3, 2},
};

class GraphShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(GraphShapes, RunsToCompletionThenForgetsEverything) {
  const Shape& shape = GetParam();
  Simulator sim;
  for (size_t i = 0; i < shape.workers; ++i) sim.add_worker(str_cat("tcp://w", i), shape.threads);
  std::vector<Key> wanted;
  auto specs = shape.build(wanted);
  // wanted is passed without a move because the checks and the release below still read it.
  sim.submit(std::move(specs), wanted);
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  ASSERT_EQ(sim.failure, "");
  auto& log = sim.client("c1");
  for (const Key& k : wanted) {
    EXPECT_TRUE(log.in_memory.contains(k)) << k.view();
    const TaskState* ts = sim.st.task(k);
    // Stops the test here on a missing record, since the next line dereferences it.
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->state, S::Memory);
  }
  // Only wanted results stay held; intermediates were released on the way.
  size_t held = 0;
  // This counts copies, not keys. As each wanted key is in Memory, equality means that each has
  // one copy and that nothing else is held: 60 for many_dependents, with no copy of src-0 left.
  for (const auto& w : sim.st.workers()) held += w->has_what.size();
  EXPECT_EQ(held, wanted.size());
  sim.release(wanted);
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_EQ(sim.failure, "");
  expect_drained(sim);
}

// The shape's name becomes the test's suffix, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sim, GraphShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimErrors, FailureMidChainErrsEveryDownstreamTaskWithTheFirstException) {
  Simulator sim;
  sim.add_worker("tcp://w0", 2);
  sim.add_worker("tcp://w1", 2);
  sim.fail_keys["step-3"] = "ZeroDivisionError";
  auto t = chain(8);
  // Copied before t is moved into submit, after which t can no longer be read.
  Key last = t.back().key;
  sim.submit(std::move(t), {last});
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  ASSERT_EQ(sim.failure, "");
  auto& log = sim.client("c1");
  ASSERT_TRUE(log.erred.contains(last));
  EXPECT_EQ(log.erred[last], "ZeroDivisionError");
  // step-3 failed itself and steps 4 to 7 never ran, yet all five must carry the same exception.
  for (int i = 3; i < 8; ++i) {
    const TaskState* ts = sim.st.task(Key(str_cat("step-", i)));
    ASSERT_NE(ts, nullptr) << i;
    EXPECT_EQ(ts->state, S::Erred) << i;
    ASSERT_TRUE(ts->exception().has_value());
    EXPECT_EQ(ts->exception()->view(), "ZeroDivisionError");
  }
  // Inputs of the failed task are no longer needed: their data is freed,
  // while the records stay (Released) as long as dependents name them.
  for (int i = 0; i < 3; ++i) {
    const TaskState* ts = sim.st.task(Key(str_cat("step-", i)));
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->state, S::Released) << i;
  }
  // Steps 0 to 2 did run before the failure, so this shows that their results were freed and not
  // merely that nothing was computed.
  for (const auto& w : sim.st.workers()) EXPECT_TRUE(w->has_what.empty());
  sim.release({last});
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_EQ(sim.failure, "");
  expect_drained(sim);
}

TEST(SimErrors, FailureOfOneBranchLeavesTheOtherBranchResultAlone) {
  Simulator sim;
  sim.add_worker("tcp://w0", 1);
  sim.fail_keys["bad-0"] = "boom";
  std::vector<TaskSpec> t{spec("ok-0"), spec("bad-0"), spec("join-0", {"ok-0", "bad-0"}, 5)};
  // ok-0 is wanted in its own right. That is what keeps it in Memory after join-0 errs; an input
  // wanted by nobody would drop to Released as in the chain above.
  sim.submit(std::move(t), {Key("ok-0"), Key("join-0")});
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  auto& log = sim.client("c1");
  EXPECT_TRUE(log.in_memory.contains(Key("ok-0")));
  EXPECT_TRUE(log.erred.contains(Key("join-0")));
  EXPECT_EQ(sim.st.task(Key("ok-0"))->state, S::Memory);
  sim.release({Key("ok-0"), Key("join-0")});
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  expect_drained(sim);
}

TEST(SimRelease, ClientReleasingMidRunStopsWorkAndForgets) {
  Simulator sim;
  sim.add_worker("tcp://w0", 2);
  sim.add_worker("tcp://w1", 2);
  Key root;
  auto t = tree_reduction(64, root);
  sim.submit(std::move(t), {root});
  // Three steps get the run going without finishing it, so the release below meets a graph that
  // still has records and work under way.
  for (int i = 0; i < 3; ++i) sim.step();
  ASSERT_EQ(sim.failure, "");
  EXPECT_GT(sim.st.task_count(), 0u);
  sim.release({root});
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_EQ(sim.failure, "");
  EXPECT_FALSE(sim.client("c1").in_memory.contains(root));
  expect_drained(sim);
}

TEST(SimRelease, TwoClientsShareAKeyUntilBothRelease) {
  Simulator sim;
  sim.add_worker("tcp://w0", 1);
  sim.submit({spec("x-0")}, {Key("x-0")}, "c1");
  // The second submit names a key that already has a record and has not run yet. It must add a
  // second client to that record, which the single computation below confirms.
  sim.submit({spec("x-0")}, {Key("x-0")}, "c2");
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_TRUE(sim.client("c1").in_memory.contains(Key("x-0")));
  EXPECT_TRUE(sim.client("c2").in_memory.contains(Key("x-0")));
  EXPECT_EQ(sim.fake("tcp://w0").computed, 1u);
  sim.release({Key("x-0")}, "c1");
  ASSERT_TRUE(sim.run_until_quiet());
  // c2 still wants the key, so the release by c1 may neither forget the record nor free the data.
  ASSERT_NE(sim.st.task(Key("x-0")), nullptr);
  EXPECT_EQ(sim.st.task(Key("x-0"))->state, S::Memory);
  sim.release({Key("x-0")}, "c2");
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  expect_drained(sim);
}

TEST(SimRelease, ReleasingAnInputWhileADependentIsQueuedKeepsTheInput) {
  Simulator sim;
  sim.add_worker("tcp://w0", 1);
  std::vector<TaskSpec> t{spec("in-0"), spec("out-0", {"in-0"}, 1)};
  sim.submit(std::move(t), {Key("in-0"), Key("out-0")});
  // Released before anything has run. in-0 loses its client but out-0 still depends on it, so it
  // has to be computed all the same.
  sim.release({Key("in-0")});
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_TRUE(sim.client("c1").in_memory.contains(Key("out-0")));
  ASSERT_NE(sim.st.task(Key("in-0")), nullptr);
  // Computed for out-0, then freed once out-0 no longer needed it.
  EXPECT_EQ(sim.st.task(Key("in-0"))->state, S::Released);
  // One run for in-0 and one for out-0: the early release neither skipped the input nor caused it
  // to run twice.
  EXPECT_EQ(sim.fake("tcp://w0").computed, 2u);
  EXPECT_FALSE(sim.st.task(Key("in-0"))->who_wants.contains(ClientId("c1")));
  sim.release({Key("out-0")});
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  expect_drained(sim);
}

TEST(SimResults, ClientDesiresGetsTheValueForwarded) {
  Simulator sim;
  sim.add_worker("tcp://w0", 1);
  sim.submit({spec("v-0")}, {Key("v-0")});
  sim.desire({Key("v-0")});  // before placement completes: requested on assignment
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_TRUE(sim.client("c1").results.contains(Key("v-0")));
  // The pointer is used again after the second run. It stays valid because c1 still wants v-0, so
  // the record is not forgotten.
  const TaskState* ts = sim.st.task(Key("v-0"));
  ASSERT_NE(ts, nullptr);
  EXPECT_TRUE(ts->desires_result.empty());
  EXPECT_TRUE(ts->pending_data_requests.empty());
  sim.desire({Key("v-0")});  // in Memory: requested from the holder at once
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_TRUE(ts->desires_result.empty());
}

TEST(SimWorkers, WorkerJoiningLaterPicksUpQueuedWork) {
  Simulator sim;
  auto t = independent(40);
  auto wanted = keys_of(t);
  sim.submit(std::move(t), wanted);  // no worker: everything waits
  ASSERT_EQ(sim.failure, "");
  EXPECT_EQ(sim.st.task(wanted[0])->state, S::Waiting);
  sim.add_worker("tcp://w0", 2);
  sim.add_worker("tcp://w1", 2);
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  for (const Key& k : wanted) EXPECT_TRUE(sim.client("c1").in_memory.contains(k)) << k.view();
  // With 40 tasks and 2 threads on each worker, a worker that computed nothing would mean that its
  // arrival did not wake the waiting tasks.
  EXPECT_GT(sim.fake("tcp://w0").computed, 0u);
  EXPECT_GT(sim.fake("tcp://w1").computed, 0u);
}

TEST(SimWorkers, ReRegisteringAWorkerRecomputesItsLostResults) {
  Simulator sim;
  sim.add_worker("tcp://w0", 1);
  auto t = chain(3);
  Key last = t.back().key;
  sim.submit(std::move(t), {last});
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  ASSERT_EQ(sim.st.task(last)->state, S::Memory);
  // Empties the fake worker's memory first, so that registering the same address again stands for
  // a restart that lost everything. The results of the earlier links were freed during the first
  // run, so getting the last one back takes the whole chain again.
  sim.fake("tcp://w0").data.clear();
  sim.add_worker("tcp://w0", 1);
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_EQ(sim.failure, "");
  EXPECT_EQ(sim.st.task(last)->state, S::Memory);
}

}  // namespace
}  // namespace lorvik::scheduler::sim
