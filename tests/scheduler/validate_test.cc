// State validation: a healthy state built through the public operations
// passes, and each corruption below breaks exactly one invariant, reported
// with its fixed text. Per-task rows go through validate_task so the task
// map's iteration order cannot pick a different violation first.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "scheduler/sim.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

using sim::spec;

// a-1 (Memory) <- b-1 (Processing) <- c-1 (Waiting); e-1 Erred; r-1 Released;
// q-1 Queued; a grouped Released task; two workers, one client.
class Healthy : public ::testing::Test {
 protected:
  // Ingesting, finishing and erring go through drive, so each call relies on the placement left by
  // the one before. Only the speculation depth and the queued task are set through access.
  void SetUp() override {
    // c-1 must stay Waiting behind b-1, not be sent ahead to b-1's worker.
    access(st).tables().speculate_depth = 0;
    // Two workers are the least that work here: several corruptions need a registered worker that
    // does not hold a-1, or one that does not run b-1.
    for (const char* w : {"tcp://w0", "tcp://w1"}) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(w);
      reg.nthreads = 4;
      ASSERT_TRUE(drive(st).register_worker(reg).ok());
    }
    (void)drive(st).ingest_graph({spec("a-1"), spec("b-1", {"a-1"}, 1), spec("c-1", {"b-1"}, 2), spec("e-1", {}, 3)},
                          {Key("c-1"), Key("e-1")}, ClientId("c1"));
    // Placement is the scheduler's choice, so the address is read back instead of assumed. It has
    // to be read before the finish report, because a task in Memory has no processing_on left to
    // follow.
    wa = T("a-1").processing_on->address;
    TaskFinishedSpec done;
    done.key = Key("a-1");
    done.nbytes = 10;
    (void)drive(st).handle_tasks_finished(wa, {done});
    // b-1 gets a worker only once its input a-1 is in memory, so this read must come after the
    // finish report above.
    wb = T("b-1").processing_on->address;
    // wo is whichever of the two workers did not compute a-1. It is defined against wa, not wb, so
    // wb may equal either of them.
    wo = wa == Address("tcp://w0") ? Address("tcp://w1") : Address("tcp://w0");
    // The error report has to name the worker that e-1 is on, and that link is gone once the task
    // is Erred.
    Address we = T("e-1").processing_on->address;
    (void)drive(st).handle_task_erred(Key("e-1"), we, Bytes{'x'}, "tb");
    (void)drive(st).ingest_graph({spec("r-1"), spec("q-1"), spec("('grp-x', 0)")}, {}, ClientId("c1"));
    // A queued task needs both steps. The state alone would fail the "not in queued set" check,
    // and the push alone would leave a Released task in the queue.
    access(st).set_task_state(Key("q-1"), S::Queued);
    access(st).push_queued(Key("q-1"), Priority{});
    // The corruption tables address tasks by key and rely on these exact states, so a change in
    // scheduling shows up here and not as a puzzling mismatch in some table row.
    ASSERT_EQ(T("a-1").state, S::Memory);
    ASSERT_EQ(T("b-1").state, S::Processing);
    ASSERT_EQ(T("c-1").state, S::Waiting);
    ASSERT_EQ(T("e-1").state, S::Erred);
    ASSERT_EQ(T("r-1").state, S::Released);
    // Proves the starting point has no violation, so whatever a test finds after its corruption
    // was caused by that corruption.
    auto e = st.try_validate_state();
    ASSERT_FALSE(e.has_value()) << e->display();
  }

  // Dereferences the lookup directly, so the key must belong to a task in the state. For a key
  // without a record use ghost instead.
  TaskState& T(const char* key) { return *access(st).task(Key(key)); }
  // As with T, the address must be that of a registered worker; use ghost_worker for one that is
  // not.
  SchedWorkerState& W(const Address& a) { return *access(st).worker(a); }
  // The id indexes the prefixes table and keys queued_by_prefix, which is how the global cases
  // reach a task's prefix records.
  uint32_t P(const char* key) { return T(key).prefix_id; }
  // A record outside the state's table: a link to it names no task.
  TaskState* ghost(const char* key) {
    // Growing a deque at its end leaves references to earlier elements valid, so the pointers
    // handed out stay good while more ghosts are added. A vector could move them.
    TaskState& g = ghosts.emplace_back();
    g.key = Key(key);
    return &g;
  }

  // A worker record outside the state's table: a link to it names no
  // registered worker.
  SchedWorkerState* ghost_worker(const char* address) {
    SchedWorkerState& g = ghost_workers.emplace_back();
    g.address = Address(address);
    return &g;
  }

  // Both deques are declared before st and so are destroyed after it. Links from the state to
  // these records therefore stay valid for as long as the state exists.
  std::deque<TaskState> ghosts;
  std::deque<SchedWorkerState> ghost_workers;

  SchedulerState st{Settings{}, std::make_shared<ManualClock>()};
  // wa computed and holds a-1, wb runs b-1, and wo is the worker other than wa. SetUp fills them
  // in, so they mean nothing before it has run.
  Address wa, wb, wo;
};

TEST_F(Healthy, EmptyStatePasses) {
  SchedulerState empty(Settings{}, std::make_shared<ManualClock>());
  EXPECT_FALSE(empty.try_validate_state().has_value());
}

// One corruption of a single task's row. The name becomes part of the gtest name, so it must be
// unique in the table and use only letters, digits and underscores. The number of entries in
// details is compared even where their text is not.
struct TaskCase {
  const char* name;
  const char* key;
  std::function<void(Healthy&)> corrupt;
  const char* message;
  std::vector<std::string> details;  // empty entries: don't compare that line
};

// Access for the table's lambdas.
struct H : Healthy {
  // gtest leaves TestBody pure virtual. This empty body lets a parameterized test create an H as a
  // plain local object, and the using declarations open the protected fixture members to the
  // table's lambdas.
  void TestBody() override {}
  using Healthy::SetUp;
  using Healthy::P;
  using Healthy::st;
  using Healthy::T;
  using Healthy::W;
  using Healthy::ghost;
  using Healthy::ghost_worker;
  using Healthy::wa;
  using Healthy::wb;
  using Healthy::wo;
};
// The table's lambdas take a Healthy& but need the members that H makes public. The tests that run
// the table build a local H, so the cast leads back to the object's real type.
H& h(Healthy& f) { return static_cast<H&>(f); }

// The table is built on the first call and lives until the program ends, so the references
// returned here stay valid for callers such as corruptions().
const std::vector<TaskCase>& task_cases() {
  static const std::vector<TaskCase> cases = {
      {"released_waiters", "r-1", [](Healthy& f) { h(f).T("r-1").waiters.insert(h(f).ghost("zz")); },
       "Released task has waiters", {"waiters: {\"zz\"}"}},
      {"released_waiting_on", "r-1", [](Healthy& f) { h(f).T("r-1").waiting_on.insert(Key("zz")); },
       "Released task has waiting_on", {"waiting_on: {\"zz\"}"}},
      {"released_who_has", "r-1", [](Healthy& f) { h(f).T("r-1").who_has.insert(&h(f).W(Address("tcp://w0"))); },
       "Released task has who_has", {"who_has: {\"tcp://w0\"}"}},
      {"released_processing_on", "r-1", [](Healthy& f) { h(f).T("r-1").processing_on = &h(f).W(Address("tcp://w0")); },
       "Released task has processing_on", {"processing_on: Some(\"tcp://w0\")"}},
      {"waiting_who_has", "c-1", [](Healthy& f) { h(f).T("c-1").who_has.insert(&h(f).W(Address("tcp://w0"))); },
       "Waiting task has who_has", {"who_has: {\"tcp://w0\"}"}},
      {"waiting_processing_on", "c-1", [](Healthy& f) { h(f).T("c-1").processing_on = &h(f).W(Address("tcp://w1")); },
       "Waiting task has processing_on", {"processing_on: Some(\"tcp://w1\")"}},
      {"waiting_dep_both", "c-1",
       [](Healthy& f) {
         // b-1 stays in both dependencies and waiting_on, so its side still holds. a-1 is already
         // held by wa, and adding it to waiting_on puts it on both sides at once.
         auto& c = h(f).T("c-1");
         c.dependencies = make_shared_key_list({Key("b-1"), Key("a-1")});
         c.waiting_on.insert(Key("a-1"));
       },
       "Waiting task has dep both in memory and waiting_on", {"dep a-1 is in memory but also in waiting_on"}},
      {"waiting_dep_neither", "c-1", [](Healthy& f) { h(f).T("c-1").waiting_on.erase(Key("b-1")); },
       "Waiting task has dep neither in memory nor waiting_on", {"dep b-1 state=Processing, who_has={}"}},
      {"waiting_not_in_waiters", "c-1", [](Healthy& f) { h(f).T("b-1").waiters.erase(&h(f).T("c-1")); },
       "Waiting task not in dependency's waiters", {"dep b-1 waiters: {}"}},
      {"queued_waiting_on", "q-1", [](Healthy& f) { h(f).T("q-1").waiting_on.insert(Key("zz")); },
       "Queued task has waiting_on", {"waiting_on: {\"zz\"}"}},
      {"queued_who_has", "q-1", [](Healthy& f) { h(f).T("q-1").who_has.insert(&h(f).W(Address("tcp://w0"))); },
       "Queued task has who_has", {"who_has: {\"tcp://w0\"}"}},
      {"queued_processing_on", "q-1", [](Healthy& f) { h(f).T("q-1").processing_on = &h(f).W(Address("tcp://w0")); },
       "Queued task has processing_on", {"processing_on: Some(\"tcp://w0\")"}},
      {"queued_not_in_set", "q-1", [](Healthy& f) { access(h(f).st).tables().queued.discard(Key("q-1")); },
       "Queued task not in queued set", {}},
      {"queued_dep_not_in_memory", "q-1",
       [](Healthy& f) { h(f).T("q-1").dependencies = make_shared_key_list({Key("b-1")}); },
       "Queued task has dep not in memory", {"dep b-1 state=Processing"}},
      {"noworker_waiting_on", "r-1",
       [](Healthy& f) {
         // The fixture has no NoWorker task, so the Released one is relabelled in place. Writing
         // the field directly leaves the prefix's state counts behind, which does not disturb the
         // result because only this task's row is checked for the message.
         h(f).T("r-1").state = S::NoWorker;
         h(f).T("r-1").waiting_on.insert(Key("zz"));
       },
       "NoWorker task has waiting_on", {"waiting_on: {\"zz\"}"}},
      {"noworker_processing_on", "r-1",
       [](Healthy& f) {
         h(f).T("r-1").state = S::NoWorker;
         h(f).T("r-1").processing_on = &h(f).W(Address("tcp://w0"));
       },
       "NoWorker task has processing_on", {"processing_on: Some(\"tcp://w0\")"}},
      {"noworker_who_has", "r-1",
       [](Healthy& f) {
         h(f).T("r-1").state = S::NoWorker;
         h(f).T("r-1").who_has.insert(&h(f).W(Address("tcp://w0")));
       },
       "NoWorker task has who_has", {"who_has: {\"tcp://w0\"}"}},
      {"noworker_dep_not_in_memory", "r-1",
       [](Healthy& f) {
         // b-1 is still Processing, so no worker holds it, while a NoWorker task must have its
         // inputs in memory: it lacks only a place to run.
         h(f).T("r-1").state = S::NoWorker;
         h(f).T("r-1").dependencies = make_shared_key_list({Key("b-1")});
       },
       "NoWorker task has dep not in memory", {"dep b-1 state=Processing"}},
      {"processing_who_has", "b-1", [](Healthy& f) { h(f).T("b-1").who_has.insert(&h(f).W(Address("tcp://w0"))); },
       "Processing task has who_has", {"who_has: {\"tcp://w0\"}"}},
      {"processing_no_worker", "b-1", [](Healthy& f) { h(f).T("b-1").processing_on = nullptr; },
       "Processing task has no processing_on", {}},
      {"processing_unknown_worker", "b-1", [](Healthy& f) { h(f).T("b-1").processing_on = h(f).ghost_worker("tcp://ghost"); },
       "Processing task assigned to unknown worker", {"worker_id: tcp://ghost"}},
      {"processing_not_in_worker_set", "b-1", [](Healthy& f) { h(f).W(h(f).wb).processing.erase(&h(f).T("b-1")); },
       "Processing task not in worker's processing set", {""}},
      {"processing_waiting_unknown", "b-1", [](Healthy& f) { h(f).T("b-1").waiting_on.insert(Key("ghost-1")); },
       "Processing task waiting on unknown task", {"waiting_on contains unknown key ghost-1"}},
      {"processing_waiting_non_processing", "b-1", [](Healthy& f) { h(f).T("b-1").waiting_on.insert(Key("a-1")); },
       "Processing task waiting on non-Processing dep", {"waiting on a-1 which is Memory"}},
      {"processing_waiting_other_worker", "b-1",
       [](Healthy& f) {
         // a-1 must be Processing first, or the non-Processing check would answer instead. Putting
         // it on a worker that is neither w0 nor w1 makes it differ from b-1's worker wherever b-1
         // was placed.
         h(f).T("a-1").state = S::Processing;
         h(f).T("a-1").processing_on = h(f).ghost_worker("tcp://other");
         h(f).T("b-1").waiting_on.insert(Key("a-1"));
       },
       "Processing task waiting on dep on different worker", {""}},
      {"processing_dep_not_deliverable", "b-1",
       [](Healthy& f) {
         // Moves b-1 to wo on both sides, its own link and the workers' processing sets, so the
         // membership check still passes. a-1 lives only on wa, and erasing the pending transfer
         // removes the other way it could reach wo. If b-1 was on wo already, the erase and insert
         // cancel out.
         auto& x = h(f);
         x.W(x.wb).processing.erase(&x.T("b-1"));
         x.T("b-1").processing_on = &x.W(x.wo);
         x.W(x.wo).processing.insert(&x.T("b-1"));
         access(x.st).tables().pending_transfers.erase({Key("a-1"), x.wo});
       },
       "Processing task has dep not deliverable to its worker", {""}},
      {"processing_not_in_waiters", "b-1", [](Healthy& f) { h(f).T("a-1").waiters.erase(&h(f).T("b-1")); },
       "Processing task not in dependency's waiters", {"dep a-1 waiters: {}"}},
      {"processing_desires_without_request", "b-1",
       [](Healthy& f) { h(f).T("b-1").desires_result.insert(ClientId("c9")); },
       "Processing task has client wanting result but no pending_data_request",
       {"client c9 in desires_result but not in pending_data_requests", "desires_result: {\"c9\"}",
        "pending_data_requests: {}"}},
      {"memory_empty_who_has", "a-1", [](Healthy& f) { h(f).T("a-1").who_has.clear(); }, "Memory task has empty who_has",
       {}},
      {"memory_processing_on", "a-1", [](Healthy& f) { h(f).T("a-1").processing_on = &h(f).W(Address("tcp://w0")); },
       "Memory task has processing_on", {"processing_on: Some(\"tcp://w0\")"}},
      {"memory_waiting_on", "a-1", [](Healthy& f) { h(f).T("a-1").waiting_on.insert(Key("zz")); },
       "Memory task has waiting_on", {"waiting_on: {\"zz\"}"}},
      {"memory_unknown_holder", "a-1",
       [](Healthy& f) {
         // The real holder is removed first, leaving the ghost as the only entry. That way the
         // order in which the set is walked has no say in what is reported.
         h(f).T("a-1").who_has.clear();
         h(f).T("a-1").who_has.insert(h(f).ghost_worker("tcp://ghost"));
       },
       "Memory task has unknown worker in who_has", {"worker_id: tcp://ghost"}},
      {"memory_not_in_has_what", "a-1", [](Healthy& f) { h(f).W(h(f).wa).has_what.erase(&h(f).T("a-1")); },
       "Memory task not in worker's has_what", {""}},
      {"memory_in_dependent_waiting_on", "a-1", [](Healthy& f) { h(f).T("b-1").waiting_on.insert(Key("a-1")); },
       "Memory task still in dependent's waiting_on", {"dependent b-1 waiting_on: {\"a-1\"}"}},
      {"memory_desires_without_request", "a-1",
       [](Healthy& f) { h(f).T("a-1").desires_result.insert(ClientId("c9")); },
       "Memory task has client wanting result but no pending_data_request", {"", "", ""}},
      {"erred_who_has", "e-1", [](Healthy& f) { h(f).T("e-1").who_has.insert(&h(f).W(Address("tcp://w0"))); },
       "Erred task has who_has", {"who_has: {\"tcp://w0\"}"}},
      {"waiting_on_non_dependency", "e-1", [](Healthy& f) { h(f).T("e-1").waiting_on.insert(Key("zz-1")); },
       "waiting_on contains non-dependency", {"zz-1 not in dependencies []"}},
      {"waiters_non_dependent", "e-1", [](Healthy& f) { h(f).T("e-1").waiters.insert(h(f).ghost("zz-1")); },
       "waiters contains non-dependent", {"zz-1 not in dependents {}"}},
      {"dependency_link_one_way", "e-1",
       [](Healthy& f) { h(f).T("e-1").dependencies = make_shared_key_list({Key("a-1")}); },
       "dependency link not bidirectional", {"depends on a-1 but not in its dependents"}},
      {"dependent_link_one_way", "e-1", [](Healthy& f) { h(f).T("e-1").dependents.insert(&h(f).T("a-1")); },
       "dependent link not bidirectional", {"a-1 is dependent but doesn't have e-1 in dependencies"}},
  };
  return cases;
}

class TaskCheckTest : public ::testing::TestWithParam<TaskCase> {};

// Runs one table row against a fresh healthy state. The state is a local H, separate from the
// gtest object running the test, so SetUp has to be called by hand.
TEST_P(TaskCheckTest, ReportsTheBrokenInvariant) {
  const TaskCase& tc = GetParam();
  H f;
  f.SetUp();
  // A failed ASSERT inside SetUp returns only from SetUp. Without this check the corruption would
  // run on a half-built state and could follow a null link.
  if (::testing::Test::HasFatalFailure()) return;
  tc.corrupt(f);
  const TaskState* ts = f.st.task(Key(tc.key));
  ASSERT_NE(ts, nullptr);
  // Checks just this row. Walking the whole state could meet a neighbour first: erasing c-1 from
  // b-1's waiters, for example, concerns two tasks, and the case is about what c-1's row says.
  auto e = access(f.st).validate_task(Key(tc.key), *ts);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, tc.message);
  ASSERT_TRUE(e->task.has_value());
  EXPECT_EQ(e->task->view(), tc.key);
  // The number of lines is compared for every case: {} demands none, {""} exactly one of whatever
  // text, and {"", "", ""} exactly three.
  ASSERT_EQ(e->details.size(), tc.details.size()) << e->display();
  for (size_t i = 0; i < tc.details.size(); ++i) {
    if (!tc.details[i].empty()) {
      EXPECT_EQ(e->details[i], tc.details[i]);
    }
  }
  // The whole-state check sees a violation too.
  EXPECT_TRUE(f.st.try_validate_state().has_value());
}

INSTANTIATE_TEST_SUITE_P(Validate, TaskCheckTest, ::testing::ValuesIn(task_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Repeats the processing_dep_not_deliverable corruption, whose table row leaves the text open
// because wa and wo are known only after SetUp. Here the expected line is put together from them.
TEST_F(Healthy, DetailLinesThatNameWorkersUseTheirAddresses) {
  auto& x = static_cast<H&>(static_cast<Healthy&>(*this));
  x.W(x.wb).processing.erase(&x.T("b-1"));
  x.T("b-1").processing_on = &x.W(x.wo);
  x.W(x.wo).processing.insert(&x.T("b-1"));
  access(x.st).tables().pending_transfers.erase({Key("a-1"), x.wo});
  auto e = access(st).validate_task(Key("b-1"), T("b-1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->details[0], str_cat("dep a-1 state=Memory, who_has={\"", wa.view(), "\"} \u2014 not resident on ",
                                   wo.view(), ", no transfer to it, not Processing there"));
  EXPECT_EQ(e->display(), str_cat("Processing task has dep not deliverable to its worker (task: b-1)\n  - ",
                                  e->details[0]));
}

// Pins the text that the processing_waiting_other_worker row leaves open. The dependency's worker
// prints as an optional, Some("..."), because a task may have none, while this task's own worker
// prints as a bare address.
TEST_F(Healthy, ProcessingWaitingOnDepElsewhereNamesBothWorkers) {
  T("a-1").state = S::Processing;
  T("a-1").processing_on = ghost_worker("tcp://other");
  T("b-1").waiting_on.insert(Key("a-1"));
  auto e = access(st).validate_task(Key("b-1"), T("b-1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->details[0], str_cat("waiting on a-1 which is on Some(\"tcp://other\"), but this task is on ", wb.view()));
}

TEST_F(Healthy, InputStillComputingElsewhereIsDeliverableByItsPush) {
  // b-1 placed on wo while a-1 is still Processing on wa: the result reaches
  // wo through a-1's push on completion.
  T("a-1").state = S::Processing;  // counts are off, but only the task rows are checked
  // Puts a-1 back to how it looked before it finished: assigned to wa and held nowhere. With
  // who_has cleared, b-1 cannot pass on the strength of an existing copy.
  T("a-1").processing_on = &W(wa);
  T("a-1").who_has.clear();
  W(wb).processing.erase(&T("b-1"));
  T("b-1").processing_on = &W(wo);
  W(wo).processing.insert(&T("b-1"));
  // Removes the last other route to wo. The violation expected next shows that a-1 merely being
  // computed elsewhere is not enough.
  access(st).tables().pending_transfers.erase({Key("a-1"), wo});
  EXPECT_TRUE(access(st).validate_task(Key("b-1"), T("b-1")).has_value());
  // The single change between the two checks, so the switch from violation to none is due to this
  // push entry alone.
  T("a-1").push_on_complete.insert(wo);
  EXPECT_FALSE(access(st).validate_task(Key("b-1"), T("b-1")).has_value());
}

// One corruption seen by the whole-state check. The detail is a function because its text can
// depend on worker addresses and prefix ids that exist only after SetUp; it is called on the same
// H that was corrupted.
struct GlobalCase {
  const char* name;
  std::function<void(H&)> corrupt;
  const char* message;
  std::function<std::string(H&)> detail;
  const char* task;  // nullptr: no task key
};

// The count rows raise a true count of one, giving counted=2 actual=1. Prefix "a" has the single
// task a-1 in Memory, at index 5, and group "grp-x" has a single Released task, at index 0. Each
// corruption should break one rule only, since the check returns a single violation.
const std::vector<GlobalCase>& global_cases() {
  static const std::vector<GlobalCase> cases = {
      {"worker_has_unknown", [](H& x) { x.W(Address("tcp://w0")).has_what.insert(x.ghost("ghost-1")); },
       "Worker has_what contains unknown task", [](H&) { return std::string("worker tcp://w0 has unknown task ghost-1"); },
       nullptr},
      {"worker_has_not_reflected", [](H& x) { x.W(x.wo).has_what.insert(&x.T("a-1")); },
       "Worker has_what not reflected in task who_has",
       [](H& x) { return str_cat("worker ", x.wo.view(), " has a-1, but task who_has: {\"", x.wa.view(), "\"}"); },
       nullptr},
      {"worker_processing_unknown", [](H& x) { x.W(Address("tcp://w0")).processing.insert(x.ghost("ghost-1")); },
       "Worker processing contains unknown task",
       [](H&) { return std::string("worker tcp://w0 processing unknown task ghost-1"); }, nullptr},
      {"worker_processing_not_reflected",
       [](H& x) {
         // Picks the worker that does not run b-1. wo will not do, because it is the complement of
         // wa and may be wb itself. b-1 stays in wb's set, so its own row still holds.
         Address other = x.wb == Address("tcp://w0") ? Address("tcp://w1") : Address("tcp://w0");
         x.W(other).processing.insert(&x.T("b-1"));
       },
       "Worker processing not reflected in task processing_on",
       [](H& x) {
         // Works out the same worker again. The corruption leaves wb untouched, so both lambdas
         // arrive at the same address.
         Address other = x.wb == Address("tcp://w0") ? Address("tcp://w1") : Address("tcp://w0");
         return str_cat("worker ", other.view(), " processing b-1, but task processing_on: Some(\"", x.wb.view(), "\")");
       },
       nullptr},
      {"worker_unrunnable_drift", [](H& x) { x.W(Address("tcp://w1")).processing_unrunnable = 1; },
       "Worker processing_unrunnable count drifted from task scan",
       [](H&) { return std::string("worker tcp://w1 counter 1 but 0 processing tasks have non-empty waiting_on"); },
       nullptr},
      {"client_wants_unknown", [](H& x) { access(x.st).tables().clients[ClientId("c1")].wants_what.insert(Key("ghost-1")); },
       "Client wants_what contains unknown task", [](H&) { return std::string("client c1 wants unknown task ghost-1"); },
       nullptr},
      {"client_wants_not_reflected", [](H& x) { access(x.st).tables().clients[ClientId("c1")].wants_what.insert(Key("r-1")); },
       "Client wants_what not reflected in task who_wants",
       [](H&) { return std::string("client c1 wants r-1, but task who_wants: {}"); }, nullptr},
      {"prefix_counts", [](H& x) { access(x.st).tables().prefixes[x.P("a-1")].state_counts[5] += 1; },
       "prefix state_counts drifted from live task scan",
       [](H&) { return std::string("prefix=\"a\" state_index=5 counted=2 actual=1"); }, nullptr},
      {"group_counts", [](H& x) { access(x.st).tables().groups.at(0).state_counts[0] += 1; },
       "group state_counts drifted from live task scan",
       [](H&) { return std::string("group=\"grp-x\" state_index=0 counted=2 actual=1"); }, nullptr},
      {"prefix_dependents_wrong_count", [](H& x) { access(x.st).tables().prefixes[x.P("a-1")].dependents[SharedString("b")] = 5; },
       "prefix dependents drifted from live task scan",
       [](H&) { return std::string("prefix=\"a\" dependent_prefix=\"b\" counted=5 actual=1"); }, nullptr},
      {"prefix_dependents_stale_zero", [](H& x) { access(x.st).tables().prefixes[x.P("a-1")].dependents[SharedString("zzz")] = 0; },
       "prefix dependents drifted from live task scan",
       [](H&) { return std::string("prefix=\"a\" dependent_prefix=\"zzz\" counted=0 actual=0"); }, nullptr},
      {"queued_set_not_queued", [](H& x) { access(x.st).tables().queued.push(Key("r-1"), Priority{}); },
       "Queued set task is not in Queued state", [](H&) { return std::string("state=Released"); }, "r-1"},
      {"queued_missing_from_prefix_queue", [](H& x) { access(x.st).tables().queued_by_prefix.erase(x.P("q-1")); },
       "Queued task missing from prefix queue", [](H& x) { return str_cat("prefix_id=", x.P("q-1")); }, "q-1"},
      {"prefix_queue_not_in_queued",
       [](H& x) { access(x.st).tables().queued_by_prefix[x.P("r-1")].push(Key("r-1"), Priority{}); },
       "Prefix queue task missing from queued set", [](H& x) { return str_cat("prefix_id=", x.P("r-1")); }, "r-1"},
      {"prefix_queue_wrong_prefix", [](H& x) { access(x.st).tables().queued_by_prefix[x.P("a-1")].push(Key("q-1"), Priority{}); },
       "Prefix queue task has wrong prefix",
       [](H& x) { return str_cat("indexed_prefix_id=", x.P("a-1"), " actual_prefix_id=Some(", x.P("q-1"), ")"); }, "q-1"},
      {"prefix_queue_without_task",
       [](H& x) {
         // The key goes into the queued set as well, so the "missing from queued set" rule holds
         // and the prefix rule is what fails. With no task behind the key there is no prefix to
         // compare, hence None.
         access(x.st).tables().queued.push(Key("ghost-1"), Priority{});
         access(x.st).tables().queued_by_prefix[x.P("a-1")].push(Key("ghost-1"), Priority{});
       },
       "Prefix queue task has wrong prefix",
       [](H& x) { return str_cat("indexed_prefix_id=", x.P("a-1"), " actual_prefix_id=None"); }, "ghost-1"},
  };
  return cases;
}

class GlobalCheckTest : public ::testing::TestWithParam<GlobalCase> {};

// Unlike the per-task test, this one takes the violation from try_validate_state, since these
// rules tie workers, clients, counts and queues to the tasks and belong to no single row.
TEST_P(GlobalCheckTest, ReportsTheBrokenInvariant) {
  const GlobalCase& gc = GetParam();
  H f;
  f.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  gc.corrupt(f);
  auto e = f.st.try_validate_state();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, gc.message);
  // Violations about workers, clients and counts carry no task key, while those about the queues
  // name the key at fault. Both outcomes are checked, so a stray key fails the test too.
  if (gc.task) {
    ASSERT_TRUE(e->task.has_value());
    EXPECT_EQ(e->task->view(), gc.task);
  } else {
    EXPECT_FALSE(e->task.has_value());
  }
  ASSERT_EQ(e->details.size(), 1u);
  EXPECT_EQ(e->details[0], gc.detail(f));
}

INSTANTIATE_TEST_SUITE_P(Validate, GlobalCheckTest, ::testing::ValuesIn(global_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Validation's quick walk cut into slices, taken in turn by a few threads,
// answers as the walk in one piece does wherever the broken record falls:
// every corruption of the two tables above (and none), with the state cut
// into 1 to 9 slices, so that each record is in turn first, last, inside a
// slice and alone in one, and links and counts cross slice boundaries.
struct Corruption {
  std::string name;
  std::function<void(H&)> corrupt;  // null: the healthy state
};

// Joins the two tables and the untouched state into one list. The task_ and global_ prefixes keep
// names from different tables apart, since gtest needs them unique within the suite.
std::vector<Corruption> corruptions() {
  std::vector<Corruption> out{{"healthy", nullptr}};
  for (const TaskCase& tc : task_cases()) {
    // The task table's functions take a Healthy&, so each is copied into a lambda that takes an H&
    // and passes it on as its base.
    out.push_back({str_cat("task_", tc.name), [c = tc.corrupt](H& x) { c(x); }});
  }
  for (const GlobalCase& gc : global_cases()) out.push_back({str_cat("global_", gc.name), gc.corrupt});
  return out;
}

class SlicedWalkTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(SlicedWalkTest, AnswersAsTheWalkInOnePiece) {
  const Corruption& c = GetParam();
  H f;
  f.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  // The healthy entry carries an empty std::function, and calling one throws, so it must be tested
  // first.
  if (c.corrupt) c.corrupt(f);
  // A reference into the state's own settings: each assignment below changes how the next
  // validation is cut, with no need to rebuild the state.
  size_t& slices = access(f.st).tables().settings.validation_slices;
  slices = 1;
  // validation_clear gives only yes or no, and try_validate_state the full report. Both are taken
  // with one slice as the yardstick for every other count, and both are checked against whether
  // the state was corrupted at all.
  const bool whole = access(f.st).validation_clear({});
  const auto first = f.st.try_validate_state();
  const bool healthy = c.corrupt == nullptr;
  EXPECT_EQ(whole, healthy);
  EXPECT_EQ(first.has_value(), !healthy);
  // SetUp leaves seven tasks, so 7 slices allow one task each, while 8 and 9 exceed the number of
  // tasks and cover slices with nothing in them.
  for (size_t n = 2; n <= 9; ++n) {
    slices = n;
    EXPECT_EQ(access(f.st).validation_clear({}), whole) << n << " slices";
    const auto e = f.st.try_validate_state();
    // Comparing the displayed text covers message, task and details together, so the sliced walk
    // must report the very same violation and not just some violation.
    EXPECT_EQ(e ? e->display() : "", first ? first->display() : "") << n << " slices";
  }
}

INSTANTIATE_TEST_SUITE_P(Validate, SlicedWalkTest, ::testing::ValuesIn(corruptions()),
                         [](const auto& info) { return info.param.name; });

// Each slice's visit sees its own tasks in walk order, and the slices, in the
// order their visits were made, make up the walk in one piece.
TEST_F(Healthy, SliceVisitsTogetherSeeTheWholeWalkInOrder) {
  std::vector<std::string> walk;
  st.for_each_task([&](const Key& k, const TaskState&) { walk.push_back(k.str()); });
  // Four tasks come from SetUp's first graph and three from its second. A change there must be
  // matched here, and the loop's upper bound should stay above this number.
  ASSERT_EQ(walk.size(), 7u);
  for (size_t n = 1; n <= 9; ++n) {
    access(st).tables().settings.validation_slices = n;
    // Each visit keeps a reference to its own vector while more are added. A deque's emplace_back
    // leaves those references valid, which a vector of vectors would not.
    std::deque<std::vector<std::string>> seen;
    // The outer lambda is called once per slice and returns that slice's visit. It appends to seen
    // without a lock, so it relies on visits being made one at a time; the visits themselves may
    // run on different threads because each writes to its own vector.
    ASSERT_TRUE(access(st).validation_clear([&]() -> TaskDepsVisit {
      std::vector<std::string>& mine = seen.emplace_back();
      return [&mine](const Key& k, const TaskState&, const TaskState* const*) { mine.push_back(k.str()); };
    }));
    ASSERT_EQ(seen.size(), n);
    std::vector<std::string> joined;
    // Joined in the order the visits were made, the parts must equal the plain walk. A task
    // skipped, seen twice or out of order at a slice boundary shows up as a difference.
    for (const auto& part : seen) joined.insert(joined.end(), part.begin(), part.end());
    EXPECT_EQ(joined, walk) << n << " slices";
  }
}

// A state large enough that validation picks slices by itself still answers
// as one slice does, sound and with its last record broken.
TEST(SlicedWalk, LargeStateSplitByItselfAnswersAsOneSlice) {
  SchedulerState st{Settings{}, std::make_shared<ManualClock>()};
  Key root;
  (void)drive(st).ingest_graph(sim::tree_reduction(40'000, root), {root}, ClientId("c1"));
  // Guards the premise of the test: were the generated graph to shrink, the run with 0 slices
  // might no longer split, and the comparison would prove nothing.
  ASSERT_GT(st.task_count(), 65'536u);
  auto& slices = access(st).tables().settings.validation_slices;
  // 0 leaves the number of slices to validation, and 1 forces the walk in one piece.
  for (size_t n : {size_t{0}, size_t{1}}) {
    slices = n;
    EXPECT_TRUE(access(st).validation_clear({})) << n;
  }
  // Each visit overwrites the pointer, so it ends on the final task of the walk. With the state
  // split, that task falls at the far end, where a walk that stops short would miss it.
  const TaskState* last = nullptr;
  st.for_each_task([&](const Key&, const TaskState& ts) { last = &ts; });
  ASSERT_NE(last, nullptr);
  SchedWorkerState gone;  // a worker record outside the table
  gone.address = Address("tcp://gone");
  // The walk hands out const records, so the task is looked up again by key to get one that can be
  // changed. No worker was ever registered, so no task can be in Memory, and a holder is a
  // violation.
  access(st).task(last->key)->who_has.insert(&gone);
  for (size_t n : {size_t{0}, size_t{1}}) {
    slices = n;
    EXPECT_FALSE(access(st).validation_clear({})) << n;
    const auto e = st.try_validate_state();
    ASSERT_TRUE(e.has_value());
    // The message starts with the name of the task's state. It is built from the record because
    // the test does not fix which state the last task is in.
    EXPECT_EQ(e->message, str_cat(to_string(last->state), " task has who_has"));
  }
}

// Covers the three shapes of the text: with task and detail, without a task, and without details.
// The task goes in parentheses after the message, and each detail gets its own line starting with
// "  - ".
TEST(ValidationError, DisplayForm) {
  ValidationError e{"Waiting task has who_has", Key("x"), {"who_has: {\"w\"}"}};
  EXPECT_EQ(e.display(), "Waiting task has who_has (task: x)\n  - who_has: {\"w\"}");
  ValidationError n{"Worker has_what contains unknown task", std::nullopt, {"a", "b"}};
  EXPECT_EQ(n.display(), "Worker has_what contains unknown task\n  - a\n  - b");
  ValidationError bare{"Memory task has empty who_has", Key("k"), {}};
  EXPECT_EQ(bare.display(), "Memory task has empty who_has (task: k)");
}

TEST_F(Healthy, ForgottenTaskWithEmptyLinksPassesAndOutOfRangePrefixIsNotCounted) {
  T("r-1").state = S::Forgotten;  // index 7 is never compared
  // The reference is taken while r-1 still has its real prefix id. Once the id is set to 999
  // below, P("r-1") no longer leads to this record.
  auto& p = access(st).tables().prefixes[P("r-1")];
  // Moves r-1's count along with its state: index 0 drops from 1 to 0, which matches a scan that
  // finds no Released task under this prefix.
  p.state_counts[0] -= 1;
  p.state_counts[7] += 1;
  EXPECT_FALSE(st.try_validate_state().has_value());
  // No prefix has this id, so the scan has nowhere to count the task and must skip it, not index
  // past the table.
  T("r-1").prefix_id = 999;
  p.state_counts[7] -= 1;
  EXPECT_FALSE(st.try_validate_state().has_value());
}

// The whole-state check settles a link's far side by counting links from both
// ends; a dependency listed twice must not make up for a one-way dependent.
TEST_F(Healthy, DuplicatedDependencyDoesNotHideAOneWayDependent) {
  // One prefix throughout, so no cross-prefix count notices either.
  (void)drive(st).ingest_graph({spec("x-1"), spec("x-2", {"x-1"}), spec("x-3")}, {}, ClientId("c1"));
  // x-2 now lists x-1 twice, while x-1 still has x-2 as a dependent once. The check that follows
  // shows that a repeated dependency is accepted by itself.
  T("x-2").dependencies = make_shared_key_list({Key("x-1"), Key("x-1")});
  EXPECT_FALSE(st.try_validate_state().has_value());
  // x-3 does not depend on x-1, so this link is one-way. Plain totals would now agree, two
  // dependency entries from x-2 against the two dependents x-2 and x-3, so the repeated entry must
  // be counted once for the fault to show.
  T("x-1").dependents.insert(&T("x-3"));
  auto e = st.try_validate_state();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "dependent link not bidirectional");
  EXPECT_EQ(e->task->view(), "x-1");
}

// A dependent without a task is skipped by the link checks but still counts
// as a cross-prefix edge.
TEST_F(Healthy, DependentWithoutATaskCountsAsAPrefixEdge) {
  // The ghost has no record in the table, so there are no dependencies to compare and the
  // bidirectional check stays silent. Its prefix, "ghost", comes from its key.
  T("a-1").dependents.insert(ghost("ghost-1"));
  auto e = st.try_validate_state();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "prefix dependents drifted from live task scan");
  // counted=0 because prefix "a" has no stored entry for "ghost", and actual=1 because the scan
  // found the one link added above.
  EXPECT_EQ(e->details.at(0), "prefix=\"a\" dependent_prefix=\"ghost\" counted=0 actual=1");
}

}  // namespace
}  // namespace lorvik::scheduler
