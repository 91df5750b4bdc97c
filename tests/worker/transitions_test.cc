// The transition table (every pair, fallback rows included), the start of an
// execution, and the execution start's slot budget and idle bookkeeping.
#include <set>

#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

using S = WorkerTaskState;
// Eight states give 8 * 7 = 56 ordered pairs in all_pairs(). A state missing from this list is
// neither a source nor a target in the table test.
constexpr S kStates[] = {S::Released, S::Waiting, S::WaitingOnDisk, S::Ready,
                         S::Executing, S::Memory, S::Disk, S::Error};

// What one recommendation should leave behind. The four membership flags stand for the worker's
// waiting, ready, waiting_on_disk and executing collections, checked apart from `state` because a
// fallback changes the state and leaves the collections alone.
struct Expect {
  S state;
  bool waiting, ready, on_disk, executing;
  bool execute;  // one Execute for the task comes back
  bool fallback;
};

struct Pair {
  S from, to;
};

// The table's rows, as seen from a task with no inputs and a free slot: the
// rows that "start work" therefore run the task at once.
std::optional<Expect> table_row(S from, S to) {
  // The flags follow the order of Expect's fields: waiting, ready, on disk, executing, then
  // whether an Execute comes back. `fallback` is false for each row built here.
  auto row = [](S st, bool wt, bool rd, bool od, bool ex, bool run) { return Expect{st, wt, rd, od, ex, run, false}; };
  if (from == S::Released && to == S::Waiting) return row(S::Waiting, true, false, false, false, false);
  if (from == S::Released && to == S::WaitingOnDisk) return row(S::WaitingOnDisk, false, false, true, false, false);
  // The recommendation says Ready, but the expected end state is Executing: the fixture's worker
  // has two free slots, so the same process_recs() call queues the task, pops it and starts it.
  if (from == S::Released && to == S::Ready) return row(S::Executing, false, false, false, true, true);
  if (from == S::Waiting && to == S::WaitingOnDisk) return row(S::WaitingOnDisk, false, false, true, false, false);
  if (from == S::Waiting && to == S::Ready) return row(S::Executing, false, false, false, true, true);
  if (from == S::WaitingOnDisk && to == S::Ready) return row(S::Executing, false, false, false, true, true);
  // The task has to leave the ready queue as it joins the on-disk one. Left in both, it could be
  // started while an input is still on disk.
  if (from == S::Ready && to == S::WaitingOnDisk) return row(S::WaitingOnDisk, false, false, true, false, false);
  if (from == S::Ready && to == S::Executing) return row(S::Executing, false, false, false, true, true);
  // Leaving Executing only clears the slot here. Reports to the scheduler are not part of this
  // row, so no instruction is expected.
  if (from == S::Executing && to == S::Memory) return row(S::Memory, false, false, false, false, false);
  if (from == S::Executing && to == S::Error) return row(S::Error, false, false, false, false, false);
  // Ten pairs have a row, so the other 46 of the 56 end here and are checked against the fallback
  // behaviour.
  return std::nullopt;
}

std::vector<Pair> all_pairs() {
  std::vector<Pair> out;
  // Pairs of equal states are left out because a recommendation to the current state is dropped
  // before the table matters; a separate test below covers that.
  for (S a : kStates)
    for (S b : kStates)
      if (a != b) out.push_back({a, b});
  return out;
}

// Runs once per ordered pair. The record is built by hand rather than through events, so that each
// source state can be reached directly, with no instructions or log lines from getting there.
class TransitionTable : public WorkerTest, public ::testing::WithParamInterface<Pair> {
 protected:
  // A task in `from` with the memberships that state has.
  void place(S from) {
    // The key and priority are set before ready_task() is taken, as the queue entry comes from the
    // record and is pushed under its own priority.
    WorkerTaskData& t = w->tasks[Key("k")];
    t.key = Key("k");
    t.priority = Priority{3, 1};
    t.state = from;
    ReadyTask rt = t.ready_task();
    switch (from) {
      case S::Waiting: w->waiting.insert(Key("k")); break;
      case S::WaitingOnDisk: w->waiting_on_disk.push(rt, rt.priority); break;
      case S::Ready: w->ready.push(rt, rt.priority); break;
      case S::Executing: w->executing.insert(Key("k")); break;
      // Released, Memory, Disk and Error belong to none of the four collections, so the state
      // field alone places the task.
      default: break;
    }
  }
};

TEST_P(TransitionTable, AppliesTheRowOrFallsBack) {
  const auto [from, to] = GetParam();
  place(from);
  // Taken before process_recs(), because a fallback is expected to leave these memberships exactly
  // as they were.
  const bool was_waiting = w->waiting.contains(Key("k"));
  const bool was_ready = w->ready.contains(task("k").ready_task());
  const bool was_on_disk = w->waiting_on_disk.contains(task("k").ready_task());
  const bool was_executing = w->executing.contains(Key("k"));

  Recs recs;
  recs.insert_or_assign({Key("k"), to});
  Instructions out = w->process_recs(std::move(recs));

  auto row = table_row(from, to);
  // Without a row, the state becomes `to` and nothing else moves. Ready to Memory, for example,
  // ends in state Memory with k still in the ready queue, and with no Execute although two slots
  // are free.
  Expect e = row ? *row : Expect{to, was_waiting, was_ready, was_on_disk, was_executing, false, true};
  ReadyTask rt = task("k").ready_task();
  EXPECT_EQ(state("k"), e.state);
  EXPECT_EQ(w->waiting.contains(Key("k")), e.waiting);
  EXPECT_EQ(w->ready.contains(rt), e.ready);
  EXPECT_EQ(w->waiting_on_disk.contains(rt), e.on_disk);
  EXPECT_EQ(w->executing.contains(Key("k")), e.executing);
  EXPECT_EQ(executed(out), e.execute ? std::vector<std::string>{"k"} : std::vector<std::string>{});
  // executed() looks at Execute instructions only, so this also rules out every other kind when no
  // start is expected.
  if (!e.execute) {
    EXPECT_TRUE(out.empty());
  }
  // A fallback must log exactly one warning and a real row none, so a row dropped from the
  // worker's table shows up here even if the final state happens to match.
  auto warns = hooks->texts(LogLevel::Warn, "lifecycle");
  if (e.fallback) {
    ASSERT_EQ(warns.size(), 1u);
    // The three escapes are the UTF-8 bytes of an em dash. The space after the last one also ends
    // the hex escape, which would otherwise take in following hex digits.
    EXPECT_EQ(warns[0], str_cat("unhandled worker transition ", worker_task_state_name(from), " -> ",
                                worker_task_state_name(to), " for k \xe2\x80\x94 setting state without queue update"));
  } else {
    EXPECT_TRUE(warns.empty());
  }
}

// GoogleTest needs unique parameter names made of letters, digits and underscores. Joining both
// state names with "_to_" is unique because each ordered pair occurs once.
INSTANTIATE_TEST_SUITE_P(AllPairs, TransitionTable, ::testing::ValuesIn(all_pairs()), [](const auto& info) {
  return str_cat(worker_task_state_name(info.param.from), "_to_", worker_task_state_name(info.param.to));
});

TEST_F(WorkerTest, RecommendationsWithoutRecordOrToTheSameStateDoNothing) {
  Recs recs;
  // No record exists for this key, and the recommendation must not create work or an instruction
  // for it.
  recs.insert_or_assign({Key("ghost"), S::Ready});
  EXPECT_TRUE(w->process_recs(std::move(recs)).empty());
  EXPECT_TRUE(w->process_recs({}).empty());
  // A start attempt on an idle worker sets idle_since, as the idle span test below shows, so an
  // unset value means that neither call above got as far as trying to start work.
  EXPECT_FALSE(w->idle_since.has_value());  // an empty map does not start work
  compute("k", {"m"});
  Recs same;
  // Input m is absent, so compute() has left k in Waiting. Waiting to Waiting has no row either,
  // but it must be dropped silently instead of taking the fallback and its warning.
  same.insert_or_assign({Key("k"), S::Waiting});
  EXPECT_TRUE(w->process_recs(std::move(same)).empty());
  EXPECT_TRUE(hooks->texts(LogLevel::Warn, "lifecycle").empty());
}

// These helpers write the record and the collection directly and skip compute(). That allows a
// task that is Ready while an input is on disk or absent, which is the situation the start code
// has to detect again when it pops the task.
class Execution : public WorkerTest {
 protected:
  // A Ready task with the given inputs, not yet started.
  void make_ready(const std::string& key, Priority prio, std::vector<std::string> deps = {}) {
    WorkerTaskData& t = w->tasks[Key(key)];
    t.key = Key(key);
    t.priority = prio;
    for (auto& d : deps) t.dependencies.insert(Key(d));
    // The inputs are recorded as they are given, with no look at whether they are held. The task
    // is queued but not started until the test calls maybe_start_executing().
    t.state = S::Ready;
    ReadyTask rt = t.ready_task();
    w->ready.push(rt, rt.priority);
  }
  // Takes up a slot without a real start: no Execute is issued and next_execution_id does not
  // move.
  void make_executing(const std::string& key) {
    WorkerTaskData& t = w->tasks[Key(key)];
    t.key = Key(key);
    t.priority = Priority{};
    t.state = S::Executing;
    w->executing.insert(Key(key));
  }
};

TEST_F(Execution, ExecuteCarriesCopiesOfTheInputsAndCountsExecutions) {
  store("a", 10);
  store("b", 10);
  auto first = compute("t1", {"a", "b"}, {}, {}, TraceContext{11, 12});
  // The instruction list is kept in a named variable because all_of() returns pointers into it.
  auto ex = all_of<WorkerInstruction::Execute>(first);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]->execution_id, 0u);
  EXPECT_EQ(ex[0]->run_spec.view(), "spec:t1");
  EXPECT_EQ(ex[0]->trace_ctx, (TraceContext{11, 12}));
  std::vector<std::string> inputs;
  // The order of the inputs inside the Execute is not part of the contract, so they are turned
  // into text and sorted before comparing.
  for (auto& [k, v] : ex[0]->dependencies) inputs.push_back(k.str() + "=" + value_name(v));
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::string>{"a=stored:a", "b=stored:b"}));
  EXPECT_EQ(tracker->live, 4);  // two held, two copies in the instruction
  // t1 still runs, but the default worker has two slots, so t2 starts at once and takes the next
  // id, 1. The record keeps the same id as the instruction.
  Instructions list = compute("t2");
  auto second = all_of<WorkerInstruction::Execute>(list);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->execution_id, 1u);
  EXPECT_EQ(task("t2").execution_id, 1u);
  EXPECT_EQ(w->next_execution_id, 2u);
}

TEST_F(Execution, AnInputOnDiskAtStartSendsTheTaskToWaitOnDisk) {
  store("d", 4096);
  spill_now("d", "/spill/d_1.spill");
  // The input is already on disk when k enters the ready queue, so only the check made at start
  // time can notice it.
  make_ready("k", {1, 0}, {"d"});
  auto out = w->maybe_start_executing();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(state("k"), S::WaitingOnDisk);
  EXPECT_TRUE(task("k").spilled_deps.contains(Key("d")));
  EXPECT_TRUE(w->waiting_on_disk.contains(task("k").ready_task()));
  // The id counter stays at 0: an id is used up by a real start, not by popping a task that then
  // has to wait.
  EXPECT_EQ(w->next_execution_id, 0u);
  check();
}

TEST_F(Execution, AMissingInputAtStartErrsTheTaskAndFreesTheSlot) {
  store("d", 4096);
  spill_now("d", "/spill/d_1.spill");
  // One input is on disk and one is nowhere. The missing one decides the outcome, an error instead
  // of a wait. Its name contains a quote to exercise the escaping in the message.
  make_ready("k", {1, 0}, {"d", "gone\"1"});
  auto out = w->maybe_start_executing();
  auto erred = messages<SchedulerMessage::TaskErred>(out);
  ASSERT_EQ(erred.size(), 1u);
  // After C++ unescaping, the list in the message reads ["gone\"1"], so the key's own quote is
  // still escaped within its quoted form.
  EXPECT_EQ(erred[0]->traceback, "Worker invariant violation: task k was Ready but missing dependencies [\"gone\\\"1\"]");
  EXPECT_EQ(std::string(erred[0]->exception.begin(), erred[0]->exception.end()), erred[0]->traceback);
  EXPECT_EQ(erred[0]->worker.view(), "tcp://w1:1");
  EXPECT_EQ(state("k"), S::Error);
  // Both kinds of input are sorted into their sets before the task fails, so the record still
  // tells which one was missing and which one was only spilled.
  EXPECT_TRUE(task("k").missing_deps.contains(Key("gone\"1")));
  EXPECT_TRUE(task("k").spilled_deps.contains(Key("d")));
  EXPECT_TRUE(w->executing.empty());
  EXPECT_EQ(w->next_execution_id, 0u);
}

TEST_F(Execution, CompletionServesWaitingClientsFirstThenStartsWokenTasks) {
  compute("p");
  compute("child", {"p"}, {5, 0});
  get({"p"}, "c1");
  get({"p"}, "c2");
  // p takes one slot and child waits for it. The finish has to report to the scheduler, then
  // answer both clients in the order they asked, and only then start child. store_data() adds no
  // instruction of its own here.
  auto out = finish("p");
  std::vector<std::string> k = kinds(out);
  EXPECT_EQ(k, (std::vector<std::string>{"SendToScheduler:TaskFinished", "SendDataForClients", "SendDataForClients",
                                         "Execute"}));
  auto sends = all_of<WorkerInstruction::SendDataForClients>(out);
  EXPECT_EQ(sends[0]->client.view(), "c1");
  EXPECT_EQ(sends[1]->client.view(), "c2");
  EXPECT_EQ(names(sends[0]->keys), std::vector<std::string>{"p"});
  // Once served, the entry must go, or a later event for p could answer the same clients again.
  EXPECT_FALSE(w->pending_sends.contains(Key("p")));
}

TEST_F(Execution, FailureKeepsWaitingClientsAndWakesNobody) {
  compute("p");
  compute("child", {"p"});
  get({"p"}, "c1");
  // Only the report comes back. child stays Waiting although a slot is now free, and c1's request
  // stays registered because there is no value to send.
  auto out = fail("p");
  EXPECT_EQ(kinds(out), std::vector<std::string>{"SendToScheduler:TaskErred"});
  EXPECT_EQ(state("p"), S::Error);
  EXPECT_EQ(state("child"), S::Waiting);
  EXPECT_TRUE(w->pending_sends.contains(Key("p")));
}

TEST_F(Execution, TargetTreatsAValueAboutToBeFreedAsMissing) {
  store("d", 10);
  // d is still held in memory, but it is marked as freed while its spill is in flight. A task that
  // counted on it would lose its input once the spill ends.
  w->spilling.insert(Key("d"));
  w->freed_while_spilling.insert(Key("d"));
  WorkerTaskData& t = w->tasks[Key("k")];
  t.key = Key("k");
  t.dependencies.insert(Key("d"));
  EXPECT_EQ(w->compute_task_target(Key("k")), S::Waiting);
  // compute_task_target() also records what it found: besides returning Waiting, it notes d in the
  // task's missing_deps. For a key without a record it returns no target.
  EXPECT_TRUE(t.missing_deps.contains(Key("d")));
  EXPECT_EQ(w->compute_task_target(Key("nobody")), std::nullopt);
}

// The fields up to unspill_in_flight set the scene; `started` and idle_untouched are the expected
// outcome.
struct BudgetCase {
  const char* name;
  uint64_t nthreads;
  int executing;
  int ready;
  bool paused;
  bool spill_in_flight;
  bool unspill_in_flight;
  int started;
  bool idle_untouched;  // returned before the idle bookkeeping
};

class Budget : public Execution, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(Budget, StartsAsManyAsTheSlotsAndPauseAllow) {
  const auto& c = GetParam();
  // make() replaces the worker and its hooks, so it has to come before any task or flag is set up.
  make(c.nthreads);
  for (int i = 0; i < c.executing; ++i) make_executing("busy" + std::to_string(i));
  // Pushed in reverse so that pop order, not insertion order, decides.
  for (int i = c.ready - 1; i >= 0; --i) make_ready("r" + std::to_string(i), {i, 0});
  w->paused = c.paused;
  if (c.spill_in_flight) {
    store("s", 10);
    w->spilling.insert(Key("s"));
  }
  if (c.unspill_in_flight) {
    // u is put on disk before it is marked as being read back, so the unspill in flight refers to
    // a value the worker knows.
    ASSERT_FALSE(w->place_received_on_disk(Key("u"), "/spill/u", 10));
    w->unspilling.insert(Key("u"));
  }
  // 42 is a marker: if it is still there afterwards, the call returned before its idle
  // bookkeeping.
  w->idle_since = 42;
  auto out = w->maybe_start_executing();
  std::vector<std::string> expected;
  // Lower priority values are popped first, so the expected tasks are r0 up to r(started - 1).
  // Sorting by text matches this order while the indexes have one digit.
  for (int i = 0; i < c.started; ++i) expected.push_back("r" + std::to_string(i));
  // The popped tasks are applied in recommendation-map order: compare as sets.
  auto started = executed(out);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, expected);
  // With slots_full nothing starts, yet the running tasks still clear idle_since. With
  // paused_while_executing the 42 survives, because the pause check returns first.
  if (c.idle_untouched) {
    EXPECT_EQ(w->idle_since, std::optional<uint64_t>(42));
  } else if (c.ready > 0 || c.executing > 0) {
    EXPECT_FALSE(w->idle_since.has_value());
  }
}

// Unpaused, the budget is threads minus executing: 4 - 1 = 3 of five. With 1 thread and 3
// executing it must be 0, since unsigned 1 - 3 would wrap to a huge number. Paused, one task may
// start, and only if nothing is executing, spilling or unspilling. A spill in flight does not
// limit an unpaused worker.
INSTANTIATE_TEST_SUITE_P(Cases, Budget,
                         ::testing::ValuesIn(std::vector<BudgetCase>{
                             {"three_of_five", 4, 1, 5, false, false, false, 3, false},
                             {"slots_full", 2, 2, 3, false, false, false, 0, false},
                             {"more_executing_than_threads", 1, 3, 2, false, false, false, 0, false},
                             {"nothing_ready", 4, 0, 0, false, false, false, 0, false},
                             {"paused_one_at_a_time", 4, 0, 3, true, false, false, 1, false},
                             {"paused_while_executing", 4, 1, 3, true, false, false, 0, true},
                             {"paused_while_spilling", 4, 0, 3, true, true, false, 0, true},
                             {"paused_while_unspilling", 4, 0, 3, true, false, true, 0, true},
                             {"paused_nothing_ready", 4, 0, 0, true, false, false, 0, true},
                             {"spill_in_flight_not_paused", 2, 0, 3, false, true, false, 2, false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Execution, IdleSpansCoverOnlyIdlePeriodsOverOneMillisecond) {
  struct Case {
    uint64_t idle_ns;
    bool span;
  };
  // The limit is exclusive: an idle period of exactly 1'000'000 ns leaves no span.
  for (Case c : {Case{2'000'000, true}, Case{500'000, false}, Case{1'000'000, false}}) {
    make(1);
    hooks->spans.clear();
    // With nothing to run, this call opens the idle period at the current wall time.
    w->maybe_start_executing();
    ASSERT_EQ(w->idle_since, std::optional<uint64_t>(hooks->wall));
    uint64_t since = hooks->wall;
    hooks->wall += c.idle_ns / 2;
    w->maybe_start_executing();  // still idle: the period keeps its start
    EXPECT_EQ(w->idle_since, std::optional<uint64_t>(since));
    // The wait is split in two with the second part as the remainder, so both parts add up to
    // idle_ns even if that is odd.
    hooks->wall += c.idle_ns - c.idle_ns / 2;
    // A task without inputs starts at once, which ends the idle period and records the span if it
    // was long enough.
    compute("work" + std::to_string(c.idle_ns));
    EXPECT_FALSE(w->idle_since.has_value());
    std::vector<const SpanEvent*> idle;
    for (auto& s : hooks->spans)
      if (std::string_view(s.name) == "worker.idle") idle.push_back(&s);
    ASSERT_EQ(idle.size(), c.span ? 1u : 0u) << c.idle_ns;
    if (c.span) {
      // The length comes from the wall clock, but the span is placed on the span clock, which
      // stands still here. For 2'000'000 ns it ends at 5'000'000'000 and starts at 4'998'000'000.
      EXPECT_EQ(idle[0]->end_ns, hooks->span_clock);
      EXPECT_EQ(idle[0]->end_ns - idle[0]->start_ns, c.idle_ns);
      EXPECT_EQ(idle[0]->trace_id, 0u);
    }
  }
}

TEST_F(Execution, APoppedTaskWhoseInputWentAwayErrsAndLeavesItsSlotFree) {
  make(1);
  make_ready("a", {1, 0}, {"vanished"});
  make_ready("b", {2, 0});
  // The single slot gives a budget of one pop, and a uses it up by failing. b must wait for the
  // next call, which finds the slot still free.
  auto out = w->maybe_start_executing();
  EXPECT_EQ(kinds(out), std::vector<std::string>{"SendToScheduler:TaskErred"});
  EXPECT_EQ(state("b"), S::Ready);  // not popped as a replacement
  EXPECT_EQ(executed(w->maybe_start_executing()), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace lorvik::worker

namespace lorvik::worker {
namespace {

// Fills the map with Waiting for each key, then overwrites the even ones with Ready. The size must
// stay n, since an overwrite may not add a second entry.
TEST(RecsMap, LaterRecommendationsReplaceEarlierOnesAtAnySize) {
  for (int n : {1, 8, 9, 40}) {
    Recs recs;
    for (int i = 0; i < n; ++i) recs.insert_or_assign({Key("k" + std::to_string(i)), WorkerTaskState::Waiting});
    for (int i = 0; i < n; i += 2) recs.insert_or_assign({Key("k" + std::to_string(i)), WorkerTaskState::Ready});
    ASSERT_EQ(recs.size(), static_cast<size_t>(n));
    EXPECT_EQ(recs.find(Key("k0"))->second, WorkerTaskState::Ready);
    // With n = 1 only k0 exists, so there is no k1 to look up.
    if (n > 1) {
      EXPECT_EQ(recs.find(Key("k1"))->second, WorkerTaskState::Waiting);
    }
    std::set<std::string> taken;
    while (!recs.empty()) {
      auto [k, to] = recs.pop();
      // Pop order is left open. The index is read back from the key, k17 giving 17, and its parity
      // tells which state was written last.
      int i = std::stoi(k.str().substr(1));
      EXPECT_EQ(to, i % 2 == 0 ? WorkerTaskState::Ready : WorkerTaskState::Waiting);
      // A failed insert into `taken` would mean the same key was popped twice. Together with the
      // final size check, each key comes out exactly once.
      EXPECT_TRUE(taken.insert(k.str()).second);
      EXPECT_FALSE(recs.contains(k));
    }
    EXPECT_EQ(taken.size(), static_cast<size_t>(n));
  }
}

TEST_F(WorkerTest, AValueManyTasksWaitForWakesThemAll) {
  make(3);
  for (int i = 0; i < 20; ++i) compute("t" + std::to_string(i), {"shared"}, {i, 0});
  // One arrival moves all 20 tasks out of Waiting. Three fill the slots and 20 - 3 = 17 stay in
  // the ready queue.
  auto out = receive("shared");
  EXPECT_EQ(executed(out).size(), 3u);
  EXPECT_EQ(w->ready.len(), 17u);
  EXPECT_TRUE(w->waiting.empty());
}

}  // namespace
}  // namespace lorvik::worker
