// The spill planner: when it spills, which value it picks and why it rejects
// the others, spill file names, and when and what it unspills.
#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

using S = WorkerTaskState;

// Worker fixture with spilling enabled at a limit of 100,000 bytes. The helpers build the states
// the planner reads, and the tests call maybe_do_io directly and look at the instructions and logs
// it returns or leaves behind.
class Spill : public WorkerTest {
 public:
  Spill() { enable_spill(100'000); }

  // Memory well above the spill fraction, however few values are held.
  void pressure() { w->process_rss_bytes = 0, w->spill_fraction = 0.0001, w->spill_target_fraction = 0.0001; }

  // Keeps the order of the instructions, which is the order in which the planner chose the values.
  std::vector<std::string> spilled_keys(const Instructions& out) {
    std::vector<std::string> k;
    for (auto* s : all_of<WorkerInstruction::SpillToDisk>(out)) k.push_back(s->key.str());
    return k;
  }
  std::vector<std::string> unspilled_keys(const Instructions& out) {
    std::vector<std::string> k;
    for (auto* s : all_of<WorkerInstruction::UnspillFromDisk>(out)) k.push_back(s->key.str());
    return k;
  }
  // A Ready task that is not started (as when a paused worker holds it back).
  void hold_ready(const std::string& key, Priority prio, std::vector<std::string> deps) {
    // Fills the records by hand, because going through compute could start the task at once.
    WorkerTaskData& t = w->tasks[Key(key)];
    t.key = Key(key);
    t.priority = prio;
    for (auto& d : deps) {
      t.dependencies.insert(Key(d));
      // The ranking looks tasks up through this reverse index, so it must be filled along with the
      // dependencies.
      w->dependents[Key(d)].insert(Key(key));
    }
    t.state = S::Ready;
    ReadyTask rt = t.ready_task();
    w->ready.push(rt, rt.priority);
  }
  // A task waiting on disk for `dep`, which is spilled.
  // The planner is switched off meanwhile, so nothing is unspilled yet.
  void wait_on_disk(const std::string& key, const std::string& dep, uint64_t size = 2048) {
    auto dir = std::exchange(w->spill_directory, std::nullopt);
    // Several tasks may wait for the same value; it is stored and spilled for the first of them.
    if (!w->spilled.contains(Key(dep))) {
      store(dep, size);
      spill_now(dep, "/spill/" + dep + ".spill");
    }
    compute(key, {dep});
    // Restored before the assertion, which returns from the helper when it fails and would
    // otherwise leave the planner switched off.
    w->spill_directory = dir;
    ASSERT_EQ(state(key), S::WaitingOnDisk);
  }
};

TEST_F(Spill, NothingHappensWithoutASpillDirectory) {
  wait_on_disk("t", "d");
  // Comes after wait_on_disk, since that helper puts the directory back when it is done.
  w->spill_directory.reset();
  pressure();
  hooks->logs.clear();
  EXPECT_TRUE(w->maybe_do_io().empty());
  EXPECT_EQ(hooks->texts(LogLevel::Debug, "spill"), std::vector<std::string>{"No spill directory configured"});
  EXPECT_EQ(hooks->logs.size(), 1u);
}

// One memory situation in bytes and whether it calls for a spill; a missing limit means that
// memory is unbounded.
struct PressureCase {
  const char* name;
  std::optional<uint64_t> limit;
  uint64_t managed, rss;
  bool spills;
};

class MemoryTest : public Spill, public ::testing::WithParamInterface<PressureCase> {};

TEST_P(MemoryTest, DecidesWhetherToSpill) {
  const auto& c = GetParam();
  w->memory_limit = c.limit;
  store("v", c.managed);
  w->process_rss_bytes = c.rss;
  // The worker holds a single value, so the number of spills is the yes or no of the memory test.
  EXPECT_EQ(spilled_keys(w->maybe_do_io()).size(), c.spills ? 1u : 0u);
}

// Two conditions can trigger a spill, and both bounds are strict. With a limit of 100,000, managed
// memory above 50,000 is enough by itself; otherwise the process must be above 60,000 and managed
// memory above 40,000. So 61,000 with 41,000 spills, while 90,000 with 40,000 does not.
INSTANTIATE_TEST_SUITE_P(Cases, MemoryTest,
                         ::testing::ValuesIn(std::vector<PressureCase>{
                             {"managed_exactly_half", 100'000, 50'000, 0, false},
                             {"managed_above_half", 100'000, 50'001, 0, true},
                             {"process_61_managed_41", 100'000, 41'000, 61'000, true},
                             {"process_60_managed_41", 100'000, 41'000, 60'000, false},
                             {"process_60_managed_above_half", 100'000, 50'001, 60'000, true},
                             {"process_90_managed_40", 100'000, 40'000, 90'000, false},
                             {"no_limit", std::nullopt, 90'000, 90'000, false},
                             {"zero_limit", 0, 90'000, 90'000, false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spill, SizeThresholdIsOneKibibyte) {
  pressure();
  store("small", 1023);
  store("unsized", 5000);
  // Takes the size away after storing, to check that a value of unknown size is rejected as small.
  w->data.at(Key("unsized")).size.reset();
  // The size was removed behind the accounting's back, so the total is set to what is still known,
  // the 1023 bytes of "small".
  w->managed_bytes = 1023;
  EXPECT_TRUE(spilled_keys(w->maybe_do_io()).empty());
  EXPECT_TRUE(hooks->logged("spill_candidate rejections: small=2, exec=0, ready=0, pending=0, release=0, active=0, "
                            "waiting_unspill=0"));
  WorkerStateData& st = *w;
  st.data.erase(Key("unsized"));
  // Exactly 1024 bytes is the first size that may be spilled.
  store("big", 1024);
  EXPECT_EQ(spilled_keys(w->maybe_do_io()), std::vector<std::string>{"big"});
}

// A setup that gives the value v a reason to stay, and the rejection counts the planner must then
// log.
struct RejectCase {
  const char* name;
  std::function<void(Spill&, WorkerStateData&)> setup;
  const char* counts;
};

class Rejection : public Spill, public ::testing::WithParamInterface<RejectCase> {
 public:
  using Spill::compute;
  using Spill::get;
  using Spill::hold_ready;
  using Spill::store;
  using Spill::wait_on_disk;
};

TEST_P(Rejection, KeepsValuesThatAreAboutToBeUsed) {
  store("v", 4096);
  GetParam().setup(*this, *w);
  // Pressure comes after the setup, so that storing values or adding tasks there does not already
  // spill something.
  pressure();
  hooks->logs.clear();
  EXPECT_TRUE(spilled_keys(w->maybe_do_io()).empty());
  EXPECT_TRUE(w->data.contains(Key("v")));
  auto info = hooks->texts(LogLevel::Info, "spill");
  // The planner logs two lines when it wants to spill and finds nothing: the counts by reason,
  // then a summary of the worker.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], str_cat("spill_candidate rejections: ", GetParam().counts));
  EXPECT_EQ(info[1].rfind("should_spill=true but no spill candidate found (data=", 0), 0u) << info[1];
}

// Each case but the last gives v one reason to stay, and the last gives it two. The counts still
// add up to 1, because a value is counted under the first reason that applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rejection,
    ::testing::ValuesIn(std::vector<RejectCase>{
        {"executing_input",
         [](Spill&, WorkerStateData& w) {
           auto& t = w.tasks[Key("e")];
           t.key = Key("e");
           t.dependencies.insert(Key("v"));
           t.state = S::Executing;
           w.executing.insert(Key("e"));
         },
         "small=0, exec=1, ready=0, pending=0, release=0, active=0, waiting_unspill=0"},
        {"next_task_input", [](Spill& f, WorkerStateData&) { f.hold_ready("r", {1, 0}, {"v"}); },
         "small=0, exec=0, ready=1, pending=0, release=0, active=0, waiting_unspill=0"},
        {"pending_send", [](Spill&, WorkerStateData& w) { w.pending_sends[Key("v")].push_back("c"); },
         "small=0, exec=0, ready=0, pending=1, release=0, active=0, waiting_unspill=0"},
        {"released_by_executing_task",
         [](Spill&, WorkerStateData& w) {
           auto& t = w.tasks[Key("e")];
           t.key = Key("e");
           // The task lists v for release but not as a dependency, so v counts under release and
           // not under exec.
           t.release_on_complete.insert(Key("v"));
           t.state = S::Executing;
           w.executing.insert(Key("e"));
         },
         "small=0, exec=0, ready=0, pending=0, release=1, active=0, waiting_unspill=0"},
        {"input_of_task_waiting_on_disk",
         [](Spill& f, WorkerStateData&) {
           f.store("d", 2048);
           // With d on disk, t has to wait there, and its other input v is kept in memory for it.
           f.spill_now("d", "/spill/d");
           f.compute("t", {"v", "d"});
         },
         "small=0, exec=0, ready=0, pending=0, release=0, active=0, waiting_unspill=1"},
        {"spill_in_flight", [](Spill&, WorkerStateData& w) { w.spilling.insert(Key("v")); },
         "small=0, exec=0, ready=0, pending=0, release=0, active=1, waiting_unspill=0"},
        {"exec_before_pending",
         [](Spill&, WorkerStateData& w) {
           auto& t = w.tasks[Key("e")];
           t.key = Key("e");
           t.dependencies.insert(Key("v"));
           t.state = S::Executing;
           w.executing.insert(Key("e"));
           // v is now both an input of an executing task and a pending send; the executing task is
           // tested first, so pending stays 0.
           w.pending_sends[Key("v")].push_back("c");
         },
         "small=0, exec=1, ready=0, pending=0, release=0, active=0, waiting_unspill=0"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A set of values with the priorities of their users, and the order in which they must be spilled.
struct RankCase {
  const char* name;
  // (key, size, priority of its earliest dependent, if any)
  std::vector<std::tuple<std::string, uint64_t, std::optional<Priority>>> values;
  std::vector<std::string> order;
};

class Ranking : public Spill, public ::testing::WithParamInterface<RankCase> {};

TEST_P(Ranking, PicksTheValueNeededLeastUrgently) {
  int n = 0;
  for (auto& [key, size, prio] : GetParam().values) {
    store(key, size);
    if (prio) {
      // A dependent that waits for another input, so it does not run.
      std::string t = "t" + std::to_string(n++);
      compute(t, {key, "absent"}, *prio);
    }
  }
  pressure();
  // One call plans up to four spills, one per pass, so the list shows the whole ranking and not
  // just the first choice.
  EXPECT_EQ(spilled_keys(w->maybe_do_io()), GetParam().order);
}

// Priorities are compared component by component and the smaller one is spilled first: {5, 1}
// before {5, 2}, and {-3, 0} before {0, 0}. Size decides between equal priorities, the larger
// first. In the last case the fifth value stays because four slots are filled.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ranking,
    ::testing::ValuesIn(std::vector<RankCase>{
        {"no_dependent_first", {{"a", 2048, Priority{1, 0}}, {"b", 2048, std::nullopt}}, {"b", "a"}},
        {"sooner_dependent_first", {{"late", 2048, Priority{7, 0}}, {"soon", 2048, Priority{5, 0}}}, {"soon", "late"}},
        {"second_component", {{"x", 2048, Priority{5, 2}}, {"y", 2048, Priority{5, 1}}}, {"y", "x"}},
        {"negative_first", {{"x", 2048, Priority{0, 0}}, {"y", 2048, Priority{-3, 0}}}, {"y", "x"}},
        {"larger_first_on_ties", {{"small", 2048, Priority{5, 0}}, {"large", 4096, Priority{5, 0}}}, {"large", "small"}},
        {"larger_first_without_dependents", {{"s", 2048, std::nullopt}, {"l", 8192, std::nullopt}}, {"l", "s"}},
        {"four_at_most",
         {{"a", 5000, std::nullopt}, {"b", 4000, std::nullopt}, {"c", 3000, std::nullopt}, {"d", 2000, std::nullopt},
          {"e", 1500, std::nullopt}},
         {"a", "b", "c", "d"}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spill, EarliestDependentIgnoresTasksWithoutRecordOrPriority) {
  store("a", 2048);
  store("b", 2048);
  compute("ta", {"a", "absent"}, {9, 0});
  // A dependent without a task record must be skipped, which leaves ta's priority to rank a.
  w->dependents[Key("a")].insert(Key("no-record"));
  compute("tb", {"b", "absent"}, {1, 0});
  task("tb").priority.reset();  // as after a cancelled execution
  pressure();
  // b's only dependent has no priority, so b ranks as a value nobody needs.
  EXPECT_EQ(spilled_keys(w->maybe_do_io()), (std::vector<std::string>{"b", "a"}));
}

TEST_F(Spill, TwoCandidatesForFourSlotsLogTheEmptyThirdPass) {
  pressure();
  store("a", 2048);
  store("b", 4096);
  hooks->logs.clear();
  auto out = w->maybe_do_io();
  EXPECT_EQ(spilled_keys(out), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(unspilled_keys(out).empty());
  auto info = hooks->texts(LogLevel::Info, "spill");
  ASSERT_EQ(info.size(), 2u);
  // The third pass finds both values already in flight, hence active=2, and ends the planning with
  // two slots unused.
  EXPECT_EQ(info[0], "spill_candidate rejections: small=0, exec=0, ready=0, pending=0, release=0, active=2, "
                     "waiting_unspill=0");
  EXPECT_EQ(info[1], "should_spill=true but no spill candidate found (data=2, ready=0, waiting=0, exec=0, "
                     "pending_sends=0)");
  // The concurrent count includes the spill being logged, so it starts at 1.
  EXPECT_EQ(hooks->texts(LogLevel::Trace, "spill"),
            (std::vector<std::string>{"Spilling b (data=2, ready=0, waiting=0, exec=0, concurrent=1)",
                                      "Spilling a (data=2, ready=0, waiting=0, exec=0, concurrent=2)"}));
  EXPECT_EQ(w->spilling.size(), 2u);
  EXPECT_TRUE(w->data.contains(Key("a")));  // still in memory until the spill succeeds
  // 2048 + 4096 bytes are still managed, since planning a spill frees nothing yet.
  EXPECT_EQ(w->managed_bytes, 6144u);
}

// The tasks that would start next are taken out and put back on every pass,
// so among equal priorities a different one is "next" on the following pass.
TEST_F(Spill, NextTasksRotateBetweenPasses) {
  // One thread means one next task per pass, which is what makes the rotation visible. Spilling is
  // enabled again for the worker that make sets up.
  make(1);
  enable_spill(100'000);
  pressure();
  store("x", 2048);
  store("y", 4096);
  hold_ready("A", {1, 0}, {"x"});
  hold_ready("B", {1, 0}, {"y"});
  // Pass 1: A is next, so x stays and y goes. Pass 2: B is next (A was put
  // back behind it), so x may go.
  EXPECT_EQ(spilled_keys(w->maybe_do_io()), (std::vector<std::string>{"y", "x"}));
}

TEST_F(Spill, SpillsInFlightFillTheSlots) {
  pressure();
  // Fills all four slots, so v, which could otherwise be spilled, has to wait.
  for (int i = 0; i < 4; ++i) {
    store("s" + std::to_string(i), 2048);
    w->spilling.insert(Key("s" + std::to_string(i)));
  }
  store("v", 4096);
  hooks->logs.clear();
  EXPECT_TRUE(w->maybe_do_io().empty());
  EXPECT_EQ(hooks->texts(LogLevel::Debug, "spill"),
            std::vector<std::string>{"Skipping unspill while spills are in flight: spilling=4 waiting_on_disk=0"});
}

TEST_F(Spill, FileNamesFollowTheKeyAndSequence) {
  pressure();
  w->spill_seq = 9;
  store("a/b/c", 2048);
  // Kept in a variable because all_of returns pointers to the instructions inside it.
  Instructions list = w->maybe_do_io();
  auto out = all_of<WorkerInstruction::SpillToDisk>(list);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->path, "/spill/a_b_c_10.spill");
  EXPECT_EQ(out[0]->key.view(), "a/b/c");
  // The sequence number is raised before it is used, so 9 becomes the 10 in the file name.
  EXPECT_EQ(w->spill_seq, 10u);
}

TEST(SpillFileName, OrdinaryKeysKeepTheirTextAndOthersGetASafeName) {
  const std::string long_key(300, 'k');
  // The explicit length keeps the zero byte; without it the string would end after "a".
  const std::string nul_key("a\0b", 3);
  struct Case {
    std::string key;
    uint64_t seq;
    std::string expected;  // empty: a hashed name
  };
  // A name may have 255 bytes. The suffix "_1.spill" takes 8, so a key of 247 still fits and one
  // of 248 gets a hashed name.
  for (const Case& c : std::vector<Case>{
           {"x/y", 7, "x_y_7.spill"},
           {"('sum-abc', 3)", 1, "('sum-abc', 3)_1.spill"},
           {"", 2, "_2.spill"},
           {"..", 3, ".._3.spill"},
           {std::string(247, 'k'), 1, std::string(247, 'k') + "_1.spill"},  // 255 bytes: fits
           {std::string(248, 'k'), 1, ""},
           {long_key, 12, ""},
           {nul_key, 4, ""},
       }) {
    std::string name = spill_file_name(c.key, c.seq);
    if (!c.expected.empty()) {
      EXPECT_EQ(name, c.expected);
      continue;
    }
    // A hashed name is checked by its form: within the limit, no slash or zero byte, the prefix
    // "key-", and the sequence number still readable at the end.
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_EQ(name.rfind("key-", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with("_" + std::to_string(c.seq) + ".spill")) << name;
    EXPECT_EQ(name, spill_file_name(c.key, c.seq));  // stable
  }
  // The sequence number is the same on both sides, so the difference must come from the keys
  // themselves.
  EXPECT_NE(spill_file_name(long_key, 1), spill_file_name(std::string(301, 'k'), 1));
  EXPECT_NE(spill_file_name(nul_key, 1), spill_file_name(std::string("a\0c", 3), 1));
}

// Data received straight to disk is named by the same rule: a key that
// cannot make a safe name gets a hashed one.
TEST(SpillFileName, ReceivedFilesFollowTheSpillRule) {
  EXPECT_EQ(received_file_name("x/y", 7), "x_y_7_recv.spill");
  // x/y and x_y turn into the same text, so the sequence number is what keeps their files apart.
  EXPECT_EQ(received_file_name("x_y", 8), "x_y_8_recv.spill");
  // The suffix "_1_recv.spill" takes 13 bytes, so the longest key that keeps its text is 242
  // bytes: 242 + 13 = 255.
  EXPECT_EQ(received_file_name(std::string(242, 'k'), 1), std::string(242, 'k') + "_1_recv.spill");
  for (const std::string& key : {std::string(243, 'k'), std::string("a\0/b", 4), std::string(4000, '/')}) {
    const std::string name = received_file_name(key, 4);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_EQ(name.rfind("key-", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with("_4_recv.spill")) << name;
  }
}

// A disk that keeps failing must not be hit with the same spill again and
// again: the failed key sits out while the others may still go.
TEST_F(Spill, AFailedSpillIsNotRetriedAtOnce) {
  pressure();
  store("big", 8192);
  store("other", 2048);
  // The small values serve to occupy slots; at 10 bytes they could not be chosen anyway.
  store("x1", 10);
  store("x2", 10);
  // Three slots taken, so each call spills one key at a time.
  w->spilling.insert(Key("other"));
  w->spilling.insert(Key("x1"));
  w->spilling.insert(Key("x2"));
  auto out = w->maybe_do_io();
  ASSERT_EQ(spilled_keys(out), std::vector<std::string>{"big"});
  // The failure frees a slot and the planner runs again, yet big must not come back in the
  // instructions it returns.
  out = spill_failed("big");
  EXPECT_TRUE(hooks->logged("Spill failed: disk full"));
  EXPECT_TRUE(spilled_keys(out).empty());
  EXPECT_TRUE(w->data.contains(Key("big")));
  EXPECT_TRUE(spilled_keys(w->maybe_do_io()).empty());
  // Moves the fake clock forward by exactly the retry delay, after which the key may be chosen
  // again.
  hooks->wall += kSpillRetryDelayNs;
  EXPECT_EQ(spilled_keys(w->maybe_do_io()), std::vector<std::string>{"big"});
}

TEST_F(Spill, AnIdleWorkerUnspillsDespitePressureAndPause) {
  wait_on_disk("t1", "d1", 30'000);
  wait_on_disk("t2", "d2", 30'000);
  // Pressure and pause are set after both tasks are waiting, so they do not affect how the state
  // is built.
  w->memory_limit = 100'000;
  w->process_rss_bytes = 60'000;  // + 30000 incoming = 0.9, above the pause fraction
  w->paused = true;
  w->spill_fraction = 0.0001;
  hooks->logs.clear();
  auto out = w->maybe_do_io();
  // The first passes the guard unconditionally; the second sees it in flight.
  EXPECT_EQ(unspilled_keys(out).size(), 1u);
  auto debug = hooks->texts(LogLevel::Debug, "spill");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].rfind("Unspilling d", 0), 0u);
  // "Unspilling d" and one digit make 13 characters; the rest shows 60,000 of 100,000 bytes as 60%
  // and no ready task for two wanted.
  EXPECT_EQ(debug[0].substr(13), " (memory=60%, ready=0/2, deficit=2, concurrent=1)");
  EXPECT_EQ(debug[1].rfind("Skipping unspill of d", 0), 0u);
  EXPECT_TRUE(debug[1].ends_with(" - would exceed pause threshold"));
}

TEST_F(Spill, UnspillsUpToEightWhenThereIsRoom) {
  // Two more than the eight slots, so the limit decides the number and not the supply.
  for (int i = 0; i < 10; ++i) wait_on_disk("t" + std::to_string(i), "d" + std::to_string(i));
  auto out = w->maybe_do_io();
  EXPECT_EQ(unspilled_keys(out).size(), 8u);
  EXPECT_EQ(w->unspilling.size(), 8u);
  for (auto* u : all_of<WorkerInstruction::UnspillFromDisk>(out)) {
    EXPECT_EQ(u->path, w->spilled.at(u->key).path);
  }
  // Idle with the slots full: say so, and why nothing more is done.
  hooks->logs.clear();
  EXPECT_TRUE(w->maybe_do_io().empty());
  auto debug = hooks->texts(LogLevel::Debug, "spill");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].rfind("Idle but unspill slots full: unspilling={\"d", 0), 0u);
  // Eight keys in the list are separated by seven commas.
  EXPECT_EQ(std::count(debug[0].begin(), debug[0].end(), ','), 7);
  // All ten tasks still wait on disk, since an unspill that was only planned has not brought
  // anything back.
  EXPECT_EQ(debug[1], "Idle with waiting_on_disk=10 but want_unspill=true unspill_slots=0");
}

TEST_F(Spill, ABusyWorkerDoesNotUnspill) {
  make(1);
  enable_spill(100'000);
  wait_on_disk("t", "d");
  // Without inputs this task starts at once and takes the single thread, so the worker is not idle
  // and has no use for another ready task.
  compute("busy");
  ASSERT_EQ(w->executing.size(), 1u);
  hooks->logs.clear();
  EXPECT_TRUE(w->maybe_do_io().empty());
  EXPECT_TRUE(hooks->logs.empty());
}

TEST_F(Spill, OptionalUnspillYieldsToPressureAndPause) {
  make(3);
  enable_spill(100'000);
  wait_on_disk("t", "d");
  // One of three threads is busy, so the worker is no longer idle. An unspill is then optional and
  // gives way to pressure and pause.
  compute("busy");
  store("tiny", 100);  // too small to spill, but it counts as managed memory
  for (int variant = 0; variant < 2; ++variant) {
    w->paused = variant == 1;
    w->process_rss_bytes = variant == 0 ? 90'000 : 0;
    // In the first variant the threshold is 10 bytes, below the 100 of "tiny". In the second it is
    // 50,000, so the pause alone holds the unspill back.
    w->spill_fraction = variant == 0 ? 0.0001 : 0.5;
    w->spill_target_fraction = variant == 0 ? 0.0001 : 0.4;
    hooks->logs.clear();
    auto out = w->maybe_do_io();
    EXPECT_TRUE(unspilled_keys(out).empty());
    auto debug = hooks->texts(LogLevel::Debug, "spill");
    EXPECT_EQ(debug, std::vector<std::string>{variant == 0
                                                  ? "Skipping optional unspill while managed memory is above spill "
                                                    "threshold"
                                                  : "Skipping optional unspill while worker is paused: "
                                                    "waiting_on_disk=1"});
  }
}

TEST_F(Spill, AValueAboutToBeFreedIsNeverUnspilled) {
  wait_on_disk("t", "d");
  // Tries the three marks one at a time through member pointers and removes each afterwards, so
  // that each is shown to be enough by itself.
  for (auto mark : {&WorkerStateData::freed_while_spilling, &WorkerStateData::freed_while_unspilling,
                    &WorkerStateData::freed_while_receiving}) {
    ((*w).*mark).insert(Key("d"));
    hooks->logs.clear();
    EXPECT_TRUE(w->maybe_do_io().empty());
    EXPECT_TRUE(hooks->logged("Idle with waiting_on_disk=1 but no unspill candidate (already unspilling={})"));
    ((*w).*mark).erase(Key("d"));
  }
  // With the marks gone the same value is chosen, so nothing else was holding it back.
  EXPECT_EQ(unspilled_keys(w->maybe_do_io()), std::vector<std::string>{"d"});
}

TEST_F(Spill, AnIdleWorkerWithOnlyWaitingTasksSaysSo) {
  // The input is not held here, so the task waits and the planner has nothing to spill, unspill or
  // run.
  compute("t", {"remote"});
  hooks->logs.clear();
  EXPECT_TRUE(w->maybe_do_io().empty());
  EXPECT_EQ(hooks->texts(LogLevel::Debug, "spill"),
            std::vector<std::string>{"No runnable work: ready=0, exec=0, waiting=1, waiting_on_disk=0, spilled=0"});
}

}  // namespace
}  // namespace lorvik::worker
