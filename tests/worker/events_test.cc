// The event arms: compute requests, executor results, peer data, frees,
// cancellations, data requests and resets.
#include <functional>

#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

using S = WorkerTaskState;

// The first request runs to completion, so the second one finds the key in Memory. It yields no
// instructions, not even a new report to the scheduler, and the record stays as it is.
TEST_F(WorkerTest, AComputeRequestForAKnownTaskIsStale) {
  compute("k");
  finish("k");
  ASSERT_EQ(state("k"), S::Memory);
  // Drops the lines logged by the first request and its finish. The comparisons below are against
  // whole vectors, so a leftover line would fail them.
  hooks->logs.clear();
  EXPECT_TRUE(compute("k").empty());
  EXPECT_EQ(hooks->texts(LogLevel::Debug, "execution"),
            std::vector<std::string>{"k: ignoring stale ComputeTask while worker task is Memory"});
  // The trace line comes from the repeated request too: receipt is logged even when the request
  // turns out to be stale.
  EXPECT_EQ(hooks->texts(LogLevel::Trace, "execution"), std::vector<std::string>{"k: received with priority (0, 0)"});
}

TEST_F(WorkerTest, ComputeRequestTracesPriorityAndRecordsItsSpan) {
  hooks->span_clock = 100;
  // The two numbers of the trace context go to different places: 77 comes back as the span's
  // trace_id, 88 as its parent_span_id.
  compute("k", {}, {-4, 2}, {}, TraceContext{77, 88});
  EXPECT_EQ(hooks->texts(LogLevel::Trace, "execution"), std::vector<std::string>{"k: received with priority (-4, 2)"});
  ASSERT_FALSE(hooks->spans.empty());
  const SpanEvent& s = hooks->spans.front();
  EXPECT_STREQ(s.name, "worker.receive_task");
  EXPECT_EQ(s.trace_id, 77u);
  EXPECT_EQ(s.parent_span_id, 88u);
  EXPECT_EQ(s.keys, std::vector<std::string>{"k"});
  hooks->spans.clear();
  // Tracing is checked in both positions. The list was emptied just above, so with tracing off a
  // single recorded span would fail the test.
  hooks->tracing = false;
  compute("quiet");
  EXPECT_TRUE(hooks->spans.empty());
}

TEST_F(WorkerTest, ARequestRepeatedAfterCancelWaitsForTheOldExecution) {
  auto first = compute("a");
  ASSERT_EQ(executed(first), std::vector<std::string>{"a"});
  // Cancelling a running task can't stop it. The record falls back to Released while the key stays
  // in `executing`, and the repeated request therefore gives no Execute until the old run has
  // reported.
  cancel("a");
  EXPECT_EQ(state("a"), S::Released);
  EXPECT_TRUE(w->executing.contains(Key("a")));
  EXPECT_TRUE(compute("a").empty());
  // The old execution's result: stored, then freed, then the request resumes.
  auto out = finish("a");
  auto ex = all_of<WorkerInstruction::Execute>(out);
  ASSERT_EQ(ex.size(), 1u);
  // The first run had id 0, so the resumed one gets 1. Instruction and record must carry the same
  // number, as it is what tells the new run's result from an old one's.
  EXPECT_EQ(ex[0]->execution_id, 1u);
  EXPECT_FALSE(w->data.contains(Key("a")));
  // The finished run was cancelled, so its result is neither kept nor reported. The scheduler
  // hears of the key again only through the run that starts now.
  EXPECT_TRUE(messages<SchedulerMessage::TaskFinished>(out).empty());
  EXPECT_EQ(state("a"), S::Executing);
  EXPECT_EQ(task("a").execution_id, 1u);
}

// Takes both ways a cancelled run can end, a result for "a" and an error for "b". With no new
// request for the key, each ends with the record gone and no instruction sent.
TEST_F(WorkerTest, ALateResultWithNothingToResumeIsAbsorbed) {
  compute("a");
  cancel("a");
  auto ok = finish("a");
  EXPECT_TRUE(ok.empty());
  EXPECT_FALSE(has_task("a"));
  EXPECT_FALSE(w->data.contains(Key("a")));
  EXPECT_TRUE(w->executing.empty());
  compute("b");
  cancel("b");
  EXPECT_TRUE(fail("b").empty());
  EXPECT_FALSE(has_task("b"));
  // `live` counts the test values that still exist, so 0 shows the late result of "a" was
  // destroyed and not merely left out of `data`.
  EXPECT_EQ(tracker->live, 0);
}

// The scheduler cancels A, A is computed elsewhere and sent here as B's
// input; then the cancelled execution of A reports back. Freeing "its" result
// would take B's input away.
TEST_F(WorkerTest, ALateResultDoesNotFreeAValueAnotherTaskReceived) {
  // The slot count changes the order of things. With one slot the cancelled run of A still holds
  // it, so B can't start until A reports back. With two, B can start as soon as A's value arrives,
  // and A's late result comes in while B is running.
  for (uint64_t threads : {1u, 2u}) {
    make(threads);
    compute("A");
    cancel("A");
    compute("B", {"A"});
    ASSERT_EQ(state("B"), S::Waiting);
    receive("A");
    finish("A");
    EXPECT_TRUE(w->data.contains(Key("A"))) << threads;
    EXPECT_FALSE(has_task("A"));
    if (threads == 1) {
      // B waited for the slot; now it runs with A's value.
      EXPECT_EQ(state("B"), S::Executing);
    }
    // B must still finish normally. Had the late result taken A's value away, B could have been
    // left without its input or ended in an error.
    auto out = finish("B");
    EXPECT_TRUE(messages<SchedulerMessage::TaskErred>(out).empty());
    EXPECT_EQ(state("B"), S::Memory);
  }
}

TEST_F(WorkerTest, CompletionReportsAndReleasesInputsNoOneElseNeeds) {
  make(1);
  receive("k1");
  receive("k2");
  // t asks for both inputs to be released on completion, but "other" still depends on k2. So only
  // k1 may go: it is the sole released key in the report, and k2 stays in `data`.
  compute("t", {"k1", "k2"}, {1, 0}, {"k1", "k2"}, TraceContext{5, 6});
  compute("other", {"k2"}, {2, 0});  // waits for the slot, needs k2
  auto out = handle(WorkerEvent::TaskFinished{Key("t"), 321, 99, {Startstop{StartstopAction::Deserialize, 10, 20}}});
  auto fin = messages<SchedulerMessage::TaskFinished>(out);
  ASSERT_EQ(fin.size(), 1u);
  // The report comes ahead of the Execute for "other", which the freed slot allows, so the
  // scheduler learns of the finish before anything that follows from it.
  EXPECT_EQ(kinds(out).front(), "SendToScheduler:TaskFinished");
  EXPECT_EQ(fin[0]->key.view(), "t");
  EXPECT_EQ(fin[0]->worker.view(), "tcp://w1:1");
  EXPECT_EQ(fin[0]->nbytes, 321);
  EXPECT_EQ(fin[0]->trace_ctx, (TraceContext{5, 6}));
  EXPECT_EQ(fin[0]->thread_id, 99u);
  EXPECT_EQ(fin[0]->startstops, (std::vector<Startstop>{Startstop{StartstopAction::Deserialize, 10, 20}}));
  EXPECT_EQ(names(fin[0]->released_keys), std::vector<std::string>{"k1"});
  EXPECT_FALSE(w->data.contains(Key("k1")));
  EXPECT_TRUE(w->data.contains(Key("k2")));
  EXPECT_EQ(task("t").nbytes, std::optional<uint64_t>(321));
  // The release list is used up by the completion. Left in place, it would still name inputs that
  // have already been dealt with.
  EXPECT_TRUE(task("t").release_on_complete.empty());
  EXPECT_EQ(executed(out), std::vector<std::string>{"other"});
  bool span = false;
  for (auto& s : hooks->spans) span |= std::string_view(s.name) == "worker.task_complete" && s.trace_id == 5;
  EXPECT_TRUE(span);
}

TEST_F(WorkerTest, PeerDataIsReportedBeforeTheTasksItWakes) {
  // t needs both keys and they arrive in one event, so exactly one Execute is expected, not one
  // for each key.
  compute("t", {"x", "y"});
  WorkerEvent::DataReceived e;
  e.items.push_back({Key("y"), value("y"), 10});
  e.items.push_back({Key("x"), value("x"), 20});
  e.from_worker = "tcp://w2:1";
  auto out = handle(std::move(e));
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"SendToScheduler:DataReceived", "Execute"}));
  auto msg = messages<SchedulerMessage::DataReceived>(out);
  // The report keeps the order of arrival, y then x, and not the order in which t names its
  // inputs.
  EXPECT_EQ(names(msg[0]->keys), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(msg[0]->from_worker.view(), "tcp://w2:1");
  // Both sizes are counted: 10 for y and 20 for x make 30.
  EXPECT_EQ(w->managed_bytes, 30u);
}

TEST_F(WorkerTest, FilesFromPeersAreReportedAfterTheirEffects) {
  w->spill_directory = "/spill";
  w->receiving_to_disk.insert(Key("x"));
  compute("t", {"x"});
  auto dir = std::exchange(w->spill_directory, std::nullopt);  // keep the unspill out of it
  auto out = receive_on_disk("x", "/spill/x_peer", 4096);
  w->spill_directory = dir;
  // The only input of t is now held as a file, so t has nothing left to wait for from a peer but
  // can't run until the value is back in memory.
  EXPECT_EQ(state("t"), S::WaitingOnDisk);
  EXPECT_EQ(kinds(out), std::vector<std::string>{"SendToScheduler:DataReceived"});
  EXPECT_EQ(w->spilled.at(Key("x")).size, 4096u);
  EXPECT_EQ(w->current_spilled_bytes, 4096u);
  // The landing clears the mark. If it stayed, the key would look as if a transfer were still
  // under way.
  EXPECT_FALSE(w->receiving_to_disk.contains(Key("x")));

  // The same key again: the new file is redundant but the key is reported.
  auto again = receive_on_disk("x", "/spill/x_peer2", 4096);
  // The deletion comes before the report, and the byte count of the first file is not what this
  // second call is about.
  EXPECT_EQ(kinds(again), (std::vector<std::string>{"DeleteSpillFile", "SendToScheduler:DataReceived"}));
}

TEST_F(WorkerTest, AFileForAKeyFreedWhileItWasReceivedIsDeleted) {
  // The mark is set by hand, standing for a transfer that has been announced but has not landed.
  // The free then can't remove anything yet and leaves a note in `freed_while_receiving` for the
  // landing to act on.
  w->receiving_to_disk.insert(Key("x"));
  free_keys({"x"});
  ASSERT_TRUE(w->freed_while_receiving.contains(Key("x")));
  auto out = receive_on_disk("x", "/spill/x_peer");
  // No DataReceived is sent: the scheduler has already ordered the key dropped and must not be
  // told that it is held here.
  EXPECT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_EQ(all_of<WorkerInstruction::DeleteSpillFile>(out)[0]->path, "/spill/x_peer");
  EXPECT_TRUE(w->spilled.empty());
  EXPECT_TRUE(w->freed_while_receiving.empty());
}

TEST_F(WorkerTest, SendDataIsPassedOnAndChangesNothing) {
  receive("a");
  auto before = w->data.size();
  // "zz" is not held, yet it is passed on with "a". The state machine doesn't filter the list, so
  // whoever carries out the instruction has to cope with absent keys.
  auto out = handle(WorkerEvent::SendData{{Key("a"), Key("zz")}, "tcp://w3:1"});
  ASSERT_EQ(out.size(), 1u);
  auto* s = out[0].get_if<WorkerInstruction::SendDataToWorker>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(names(s->keys), (std::vector<std::string>{"a", "zz"}));
  EXPECT_EQ(s->to_worker.view(), "tcp://w3:1");
  EXPECT_EQ(w->data.size(), before);
}

TEST_F(WorkerTest, GetDataServesMemoryAndDiskAndParksTheRest) {
  receive("mem");
  store("disk", 4096);
  spill_now("disk", "/spill/disk_1.spill");
  auto out = get({"mem", "disk", "missing"}, "c9");
  // One request splits by where each value lies: the file is sent from disk without an unspill,
  // and the in-memory keys go in one instruction. "missing" yields no instruction at all and is
  // parked in `pending_sends`.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"SendSpilledForClient", "SendDataForClients"}));
  auto spilled = all_of<WorkerInstruction::SendSpilledForClient>(out)[0];
  EXPECT_EQ(spilled->path, "/spill/disk_1.spill");
  EXPECT_EQ(spilled->key.view(), "disk");
  EXPECT_EQ(spilled->client.view(), "c9");
  auto mem = all_of<WorkerInstruction::SendDataForClients>(out)[0];
  EXPECT_EQ(names(mem->keys), std::vector<std::string>{"mem"});
  ASSERT_TRUE(w->pending_sends.contains(Key("missing")));
  EXPECT_EQ(w->pending_sends.at(Key("missing")).size(), 1u);
}

TEST_F(WorkerTest, GetDataWaitsForAValueAboutToBeFreed) {
  store("k", 2048);
  // With the spill marked as in flight, the free can't settle the key at once. A client asking in
  // between is parked and not served from a value that is on its way out.
  w->spilling.insert(Key("k"));
  free_keys({"k"});
  EXPECT_TRUE(get({"k"}).empty());
  EXPECT_TRUE(w->pending_sends.contains(Key("k")));
}

// A client's request for a key the worker does not hold yet is answered
// when the key arrives from a peer, into memory or straight to disk, not
// only when a task of that key finishes here.
TEST_F(WorkerTest, AParkedRequestIsAnsweredWhenTheKeyArrivesFromAPeer) {
  // c1 asks for two absent keys and is parked under each of them, so it gets its answer in two
  // parts, each when that key arrives. "mem" has two clients waiting, c1 first.
  EXPECT_TRUE(get({"mem", "disk"}, "c1").empty());
  EXPECT_TRUE(get({"mem"}, "c2").empty());
  auto out = receive("mem");
  auto sends = all_of<WorkerInstruction::SendDataForClients>(out);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(names(sends[0]->keys), std::vector<std::string>{"mem"});
  EXPECT_EQ(sends[0]->client.view(), "c1");
  EXPECT_EQ(sends[1]->client.view(), "c2");
  // Only the entry for "mem" is used up; the one for "disk" has to survive until the second
  // arrival below.
  EXPECT_FALSE(w->pending_sends.contains(Key("mem")));

  out = receive_on_disk("disk", "/spill/disk_1_recv.spill");
  auto spilled = all_of<WorkerInstruction::SendSpilledForClient>(out);
  ASSERT_EQ(spilled.size(), 1u);
  EXPECT_EQ(spilled[0]->path, "/spill/disk_1_recv.spill");
  EXPECT_EQ(spilled[0]->client.view(), "c1");
  EXPECT_TRUE(w->pending_sends.empty());
}

TEST_F(WorkerTest, ClearStateKeepsWhatInFlightIOProtects) {
  w->spill_directory = "/spill";
  store("spilling", 2048);
  w->spilling.insert(Key("spilling"));
  store("plain", 10);
  store("disk", 4096);
  spill_now("disk", "/spill/disk_1.spill");
  compute("t", {"nowhere"});
  w->receiving_to_disk.insert(Key("incoming"));
  w->pause_count = 3;
  w->spill_seq = 5;
  w->spill_stats.spill_count = 9;
  w->paused = true;
  w->paused_since = 1;
  auto out = clear();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(kinds(out).back(), "SendToScheduler:StateCleared");
  auto cleared = messages<SchedulerMessage::StateCleared>(out)[0];
  // The counts describe what is left after the reset, not what was removed. "spilling" is still
  // held because its write is in flight, which gives 1; "plain" is gone, and so is the entry for
  // "disk", which gives 0.
  EXPECT_EQ(cleared->data_count, 1u);
  EXPECT_EQ(cleared->spilled_count, 0u);
  EXPECT_EQ(cleared->worker.view(), "tcp://w1:1");
  EXPECT_EQ(all_of<WorkerInstruction::DeleteSpillFile>(out).size(), 1u);
  EXPECT_TRUE(w->data.contains(Key("spilling")));
  EXPECT_TRUE(w->spilling.contains(Key("spilling")));
  // Keys with an operation in flight can't simply be forgotten, as its outcome will still arrive.
  // These marks tell the handler of that outcome that the key was freed meanwhile.
  EXPECT_TRUE(w->freed_while_spilling.contains(Key("spilling")));
  EXPECT_TRUE(w->freed_while_receiving.contains(Key("incoming")));
  EXPECT_TRUE(w->tasks.empty());
  EXPECT_TRUE(w->waiting.empty());
  EXPECT_FALSE(w->paused);
  EXPECT_FALSE(w->paused_since.has_value());
  // The reset is not a return to a fresh record: `pause_count` and `spill_seq` carry on from 3 and
  // 5, while the spill statistics start again from 0.
  EXPECT_EQ(w->pause_count, 3u);
  EXPECT_EQ(w->spill_seq, 5u);
  EXPECT_EQ(w->spill_stats.spill_count, 0u);
  EXPECT_EQ(hooks->discards, 1);
}

TEST_F(WorkerTest, CancelWithdrawsAQueuedTaskAndFreesAFinishedOne) {
  make(1);
  compute("busy");
  // "busy" holds the only slot, so this task stays in the ready queue. With no run to wait for,
  // the cancel can remove its record at once, unlike that of a running task.
  compute("queued", {}, {3, 0});
  ASSERT_EQ(state("queued"), S::Ready);
  cancel("queued");
  EXPECT_FALSE(has_task("queued"));
  EXPECT_EQ(w->ready.len(), 0u);
  finish("busy");
  ASSERT_EQ(state("busy"), S::Memory);
  cancel("busy");
  EXPECT_FALSE(has_task("busy"));
  EXPECT_FALSE(w->data.contains(Key("busy")));
  EXPECT_EQ(w->managed_bytes, 0u);
  EXPECT_EQ(kinds(cancel("unknown")), std::vector<std::string>{"SendToScheduler:KeysFreed"});
}

// Every FreeKeys and CancelCompute is acknowledged with the keys it named,
// known or not, after the worker acted on it: the scheduler takes reports
// about those keys that reach it before the acknowledgement for stale ones.
TEST_F(WorkerTest, DropOrdersAreAcknowledgedWithTheirKeys) {
  make(1);
  compute("done");
  finish("done");
  // The repeated name is deliberate. The acknowledgement gives the list back as it came, duplicate
  // and unknown key included, in a single message.
  auto freed = free_keys({"done", "unknown", "done"});
  auto acks = messages<SchedulerMessage::KeysFreed>(freed);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(names(acks[0]->keys), (std::vector<std::string>{"done", "unknown", "done"}));
  EXPECT_EQ(acks[0]->worker, w->address);
  EXPECT_EQ(kinds(freed).back(), "SendToScheduler:KeysFreed");
  EXPECT_FALSE(w->data.contains(Key("done")));

  compute("running");
  auto cancelled = cancel("running");
  acks = messages<SchedulerMessage::KeysFreed>(cancelled);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(names(acks[0]->keys), std::vector<std::string>{"running"});
}

TEST_F(WorkerTest, CancelWhileExecutingDropsTheRequestButKeepsTheSlot) {
  receive("in");
  compute("t", {"in"}, {4, 0}, {"in"});
  get({"t"}, "c1");
  cancel("t");
  // The record stays, stripped down, because the run still holds the slot. Inputs, release list,
  // priority and run_spec belong to the dropped request; a new request for the key brings its own.
  EXPECT_EQ(state("t"), S::Released);
  EXPECT_TRUE(task("t").dependencies.empty());
  EXPECT_TRUE(task("t").release_on_complete.empty());
  EXPECT_FALSE(task("t").priority.has_value());
  EXPECT_FALSE(task("t").run_spec.has_value());
  EXPECT_TRUE(w->executing.contains(Key("t")));
  // The client parked on t goes with the cancel, and so does the link from "in" back to t, which
  // would otherwise make "in" look needed.
  EXPECT_FALSE(w->pending_sends.contains(Key("t")));
  EXPECT_FALSE(w->dependents.contains(Key("in")));
}

}  // namespace
}  // namespace lorvik::worker

namespace lorvik::worker {
namespace {

// Freeing a task that is running must not forget that it runs: a new request
// for the key would otherwise start a second copy beside the first.
TEST_F(WorkerTest, FreeingARunningTaskKeepsItsSlotUntilItReportsBack) {
  auto first = compute("t");
  uint64_t id = all_of<WorkerInstruction::Execute>(first)[0]->execution_id;
  free_keys({"t"});
  EXPECT_TRUE(w->executing.contains(Key("t")));
  EXPECT_EQ(state("t"), S::Released);
  // The run's id is still current after the free, so its result is accepted when it comes and can
  // give back the slot.
  EXPECT_TRUE(w->is_current_execution(Key("t"), id));
  EXPECT_TRUE(compute("t").empty());  // waits for the running copy
  auto out = finish("t");
  EXPECT_EQ(executed(out), std::vector<std::string>{"t"});
  // One entry, not two: the new run takes the place of the old one, and the two never overlap.
  EXPECT_EQ(w->executing.size(), 1u);
}

// Execution ids start at 0, as does a fresh record's: after a reset, an old
// execution numbered 0 must not pass for the new record's.
TEST_F(WorkerTest, AResultFromBeforeAResetIsNotTakenForTheNewRecords) {
  compute("t");  // execution 0
  clear();
  // The absent input keeps the new record from starting, so it has no run of its own. Its id field
  // still reads 0, the number of the old run, so comparing ids alone would accept the old result.
  compute("t", {"missing"});
  ASSERT_EQ(state("t"), S::Waiting);
  EXPECT_FALSE(w->is_current_execution(Key("t"), 0));
  // Even if a result does get through, it changes nothing.
  auto out = handle(WorkerEvent::TaskFinished{Key("t"), 10, 1, {}});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(state("t"), S::Waiting);
  EXPECT_TRUE(handle(WorkerEvent::TaskErred{Key("t"), {}, "tb"}).empty());
  EXPECT_EQ(state("t"), S::Waiting);
}

TEST_F(WorkerTest, FreeingAQueuedTaskTakesItOutOfItsQueue) {
  make(1);
  compute("busy");
  compute("ready");
  compute("waits", {"absent"});
  // The two tasks sit in different places: "ready" lacks a slot and is in the ready queue, "waits"
  // lacks an input and is in `waiting`. The free must clear both, and also the entry that "absent"
  // holds for its dependent.
  free_keys({"ready", "waits"});
  EXPECT_EQ(w->ready.len(), 0u);
  EXPECT_TRUE(w->waiting.empty());
  EXPECT_FALSE(w->dependents.contains(Key("absent")));
}

// A task asked for again while a copy of its value is held keeps its own
// state when that copy moves to disk and back.
TEST_F(WorkerTest, SpillOutcomesLeaveAQueuedTaskOfTheSameKeyAlone) {
  w->spill_directory = "/spill";
  receive("k", 2048);
  // k is now two things at once: a held value and a task waiting for "absent". The spill and
  // unspill outcomes below concern the value alone, so the state must read Waiting after each.
  compute("k", {"absent"});
  ASSERT_EQ(state("k"), S::Waiting);
  w->spilling.insert(Key("k"));
  spill_ok("k", "/spill/k_1.spill");
  EXPECT_EQ(state("k"), S::Waiting);
  w->unspilling.insert(Key("k"));
  unspill_ok("k");
  EXPECT_EQ(state("k"), S::Waiting);
}

TEST_F(WorkerTest, AFileForAKeyFreedByAResetLeavesItsRunningSpillAlone) {
  store("k", 2048);
  w->spilling.insert(Key("k"));
  w->receiving_to_disk.insert(Key("k"));
  // The reset finds two operations in flight for the same key, a spill and a receive. Each has to
  // be settled by its own outcome, whichever comes first.
  clear();
  auto out = receive_on_disk("k", "/spill/peer_k");
  EXPECT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_TRUE(w->data.contains(Key("k")));  // the spill's outcome settles it
  auto done = spill_ok("k", "/spill/k_1.spill");
  EXPECT_FALSE(w->data.contains(Key("k")));
  // The spill succeeded for a key that was freed, so the file it has just written is of no use.
  // The value is dropped and that file is deleted.
  EXPECT_EQ(all_of<WorkerInstruction::DeleteSpillFile>(done).size(), 1u);
}

// The form of handle_event that appends to a caller's list (the service's
// batch) leaves what the list held and adds exactly what the returning form
// returns, event by event, over a run that takes every arm the service's
// hot path takes and some it rarely does.
TEST(HandleEventInto, AppendsWhatTheReturningFormReturns) {
  auto deps = [](std::vector<std::string> names) {
    auto d = std::make_shared<std::vector<Key>>();
    for (auto& n : names) d->push_back(Key(n));
    return d;
  };
  // Returns a function that builds the event, not the event itself. Each step is fed to two
  // records and handling consumes the event, so a fresh one is needed for each.
  auto compute = [&](const char* key, std::vector<std::string> on, std::vector<Key> release = {}) {
    return [=] {
      return WorkerEvent(WorkerEvent::ComputeTask{Key(key), Priority{}, SharedBytes(std::string_view("spec")), deps(on),
                                                  release, {}});
    };
  };
  auto finished = [](const char* key) {
    return [=] { return WorkerEvent(WorkerEvent::TaskFinished{Key(key), 8, 1, {}}); };
  };
  auto freed = [](std::vector<Key> keys) { return [=] { return WorkerEvent(WorkerEvent::FreeKeys{keys}); }; };
  struct Step {
    const char* what;
    std::function<WorkerEvent()> event;
    // Null for steps without a new value. "a stale result" has none either, so that finish arrives
    // with nothing stored.
    const char* stored = nullptr;  // the executor's value, stored first as the service does
  };
  // With two slots, a and b run at once, c waits for both and d is queued. Finishing a starts d,
  // finishing b starts c, and finishing c releases a, so the later request for a has to compute it
  // again.
  const std::vector<Step> steps = {
      {"three tasks on one slot-limited worker", compute("a", {})},
      {"", compute("b", {})},
      {"a task that waits for two others", compute("c", {"a", "b"}, {Key("a")})},
      {"", compute("d", {})},
      {"a finished task starts the next", finished("a"), "a"},
      {"", finished("b"), "b"},
      {"a finish that releases an input", finished("c"), "c"},
      {"a stale result", finished("zz")},
      {"a cancel while executing", [] { return WorkerEvent(WorkerEvent::CancelCompute{Key("d")}); }},
      {"its late result", finished("d"), "d"},
      {"a free of held and unknown keys", freed({Key("b"), Key("c"), Key("nope")})},
      {"a repeated compute after a free", compute("a", {})},
      {"a data request", [] { return WorkerEvent(WorkerEvent::GetData{{Key("a"), Key("q")}, "client"}); }},
      {"a reset", [] { return WorkerEvent(WorkerEvent::ClearState{}); }},
  };

  Settings s;
  s.address = "tcp://w1:1";
  s.nthreads = 2;
  // Each record has its own hooks and sees the same events in the same order, so any difference
  // between the two comes from the form of the call.
  WorkerStateData returning(s, std::make_shared<FakeHooks>());
  WorkerStateData appending(s, std::make_shared<FakeHooks>());
  Instructions list;
  // An entry that is there before the first step. It shows at the end that no call cleared or
  // overwrote what the list already held.
  list.emplace_back(WorkerInstruction::DeleteSpillFile{"held before"});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.stored) {
      auto a = returning.store_data(Key(step.stored), DataValue(std::make_unique<TestValue>("v", nullptr)), 8);
      auto b = appending.store_data(Key(step.stored), DataValue(std::make_unique<TestValue>("v", nullptr)), 8);
      ASSERT_EQ(kinds(a), kinds(b));
    }
    auto r = returning.handle_event(step.event());
    ASSERT_TRUE(r.ok());
    // The list is not emptied between steps, so each step's own part starts at the size the list
    // had before the call.
    const size_t before = list.size();
    ASSERT_TRUE(appending.handle_event(step.event(), list).ok());
    // Moves this step's instructions out for comparison. Their emptied slots stay in the list,
    // which keeps later offsets right, and they are not read again.
    Instructions added(std::make_move_iterator(list.begin() + static_cast<ptrdiff_t>(before)),
                       std::make_move_iterator(list.end()));
    EXPECT_EQ(kinds(added), kinds(r->instructions));
    EXPECT_EQ(executed(added), executed(r->instructions));
    // Agreement between the two forms is not enough, as both could be wrong alike, so the record's
    // own invariants are checked after each step too.
    EXPECT_FALSE(appending.validate().has_value());
    EXPECT_EQ(appending.tasks.size(), returning.tasks.size());
  }
  ASSERT_FALSE(list.empty());
  // The first entry lies before each step's starting offset, the lowest of which is 1, so it was
  // never moved from and its path can still be read.
  auto* first = list.front().get_if<WorkerInstruction::DeleteSpillFile>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->path, "held before");
}

}  // namespace
}  // namespace lorvik::worker
