// The transition engine, ingestion, completion, release and error handlers:
// the exact figures and messages of each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "scheduler/sim.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

using sim::spec;

class Engine : public ::testing::Test {
 protected:
  Engine() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {}
  void add_worker(const char* addr, uint64_t threads = 4) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = threads;
    ASSERT_TRUE(drive(st).register_worker(reg).ok());
  }
  TaskState& T(const char* k) { return *access(st).task(Key(k)); }
  Outbox finish(const char* key, int64_t nbytes = 10, uint64_t compute_ns = 0, const char* from = nullptr) {
    TaskFinishedSpec f;
    f.key = Key(key);
    f.nbytes = nbytes;
    if (compute_ns) f.startstops.push_back(Startstop{StartstopAction::Compute, 1000, 1000 + compute_ns});
    Address w = from ? Address(from) : T(key).processing_on->address;
    return drive(st).handle_tasks_finished(w, {f});
  }
  void expect_valid() {
    auto e = st.try_validate_state();
    EXPECT_FALSE(e.has_value()) << e->display();
  }
  template <class M>
  static std::vector<const M*> of(const std::vector<ClientMessage>& list) {
    std::vector<const M*> out;
    for (const auto& m : list) {
      if (auto* p = std::get_if<M>(&m)) out.push_back(p);
    }
    return out;
  }
  template <class M>
  static std::vector<const M*> of(const std::vector<WorkerMessage>& list) {
    std::vector<const M*> out;
    for (const auto& m : list) {
      if (auto* p = std::get_if<M>(&m)) out.push_back(p);
    }
    return out;
  }
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
};

TEST_F(Engine, LaterRecommendationForAKeyReplacesTheEarlier) {
  (void)drive(st).ingest_graph({spec("a-1")}, {}, ClientId("c"));
  Recommendations recs;
  recs.set(Key("a-1"), S::Erred);
  recs.set(Key("a-1"), S::Waiting);
  (void)access(st).transitions(std::move(recs));
  EXPECT_EQ(T("a-1").state, S::Waiting);  // no worker: stays Waiting
}

// A recommendation may name a task's record instead of its key. Once that
// task is forgotten its slot can go to another key: the recommendation then
// names nothing, neither moving the new task nor answering for either key.
TEST_F(Engine, RecommendationNamingARecordLapsesWhenItsTaskIsForgotten) {
  (void)drive(st).ingest_graph({spec("a-1"), spec("b-1")}, {}, ClientId("c"));
  TaskState* slot = &T("a-1");
  Recommendations recs;
  recs.set(T("a-1"), S::Waiting);
  recs.set(T("b-1"), S::Waiting);
  EXPECT_TRUE(recs.contains(Key("a-1")));
  EXPECT_EQ(recs.target(Key("b-1")), S::Waiting);
  EXPECT_EQ(recs.size(), 2u);
  Recommendations none;
  WorkerMsgs wmsgs;
  access(st).forget_task(Key("a-1"), none, wmsgs);
  (void)drive(st).ingest_graph({spec("c-1")}, {}, ClientId("c"));
  ASSERT_EQ(&T("c-1"), slot);  // the new task took the forgotten one's slot
  EXPECT_FALSE(recs.contains(Key("a-1")));
  EXPECT_FALSE(recs.contains(Key("c-1")));
  EXPECT_EQ(recs.target(Key("c-1")), std::nullopt);
  EXPECT_EQ(recs.size(), 1u);
  (void)access(st).transitions(std::move(recs));
  EXPECT_EQ(T("c-1").state, S::Released);
  EXPECT_EQ(T("b-1").state, S::Waiting);  // no worker: stays Waiting
}

// A key's shared bytes remember where a state last found its record. Two
// states holding the very same key objects in different slots, a slot
// reused by another key and an equal key in other bytes must each still
// find exactly the record of that key, or none.
TEST_F(Engine, KeysSharedBetweenStatesAndReusedSlotsFindOnlyTheirOwnRecord) {
  const Key a("a-1"), b("b-1"), c("c-1");
  auto with_key = [](const Key& k) {
    TaskSpec s = spec("x");
    s.key = k;
    return s;
  };
  (void)drive(st).ingest_graph({with_key(a), with_key(b)}, {}, ClientId("c"));
  Recommendations recs;
  WorkerMsgs wmsgs;
  access(st).forget_task(a, recs, wmsgs);
  (void)drive(st).ingest_graph({with_key(c)}, {}, ClientId("c"));  // takes the slot `a` still names
  EXPECT_EQ(access(st).task(a), nullptr);
  EXPECT_EQ(access(st).task(Key("a-1")), nullptr);
  EXPECT_FALSE(st.has_task(a));
  ASSERT_NE(access(st).task(c), nullptr);
  EXPECT_EQ(access(st).task(c)->key.view(), "c-1");
  // `b` sits in the second slot here and in the first one there.
  SchedulerState other(Settings{}, clock);
  (void)drive(other).ingest_graph({with_key(b), with_key(a)}, {}, ClientId("c"));
  for (int round = 0; round < 2; ++round) {
    ASSERT_NE(access(st).task(b), nullptr);
    EXPECT_TRUE(access(st).task(b)->key.same_storage(b));
    EXPECT_EQ(access(st).task(a), nullptr);
    for (const Key& k : {a, b}) {
      ASSERT_NE(access(other).task(k), nullptr);
      EXPECT_TRUE(access(other).task(k)->key.same_storage(k));
      EXPECT_EQ(access(other).task(Key(k.view()))->key.view(), k.view());
    }
  }
  EXPECT_EQ(st.task_count(), 2u);
  expect_valid();
}

// Long lists of wanted or released keys are walked with each key's record
// fetched ahead through the slot its shared bytes name. That slot may be one
// another state wrote (past this state's arena), one since given to another
// key, or none (a key without a task, the empty key, equal text in other
// bytes): each key must still reach exactly its own task.
TEST_F(Engine, LongKeyListsReachTheirOwnTasksWhateverSlotTheirBytesName) {
  std::vector<Key> keys;
  for (int i = 0; i < 300; ++i) keys.emplace_back(str_cat("k-", i));
  auto specs_of = [&](size_t from, size_t to) {
    std::vector<TaskSpec> out;
    for (size_t i = from; i < to; ++i) {
      TaskSpec s = spec("x");
      s.key = keys[i];
      out.push_back(std::move(s));
    }
    return out;
  };
  SchedulerState big(Settings{}, clock);
  (void)drive(big).ingest_graph(specs_of(0, 300), {}, ClientId("c"));
  (void)drive(st).ingest_graph(specs_of(260, 300), {}, ClientId("c"));
  Recommendations none;
  WorkerMsgs wmsgs;
  access(st).forget_task(keys[260], none, wmsgs);
  (void)drive(st).ingest_graph({spec("fresh-0")}, {}, ClientId("c"));  // takes the slot keys[260] names
  std::vector<Key> listed = keys;
  listed.insert(listed.begin() + 150, Key());
  listed.insert(listed.begin(), Key("k-270"));
  (void)drive(st).ingest_graph({}, listed, ClientId("w"));
  for (int i = 0; i < 300; ++i) {
    const TaskState* ts = access(st).task(keys[i]);
    ASSERT_EQ(ts != nullptr, i > 260) << i;
    if (ts) {
      EXPECT_EQ(ts->key.view(), keys[i].view());
      EXPECT_TRUE(ts->who_wants.contains(ClientId("w"))) << i;
    }
  }
  EXPECT_FALSE(T("fresh-0").who_wants.contains(ClientId("w")));
  EXPECT_EQ(st.task_count(), 40u);
  expect_valid();
  (void)drive(st).handle_client_releases_keys(listed, ClientId("w"));
  EXPECT_EQ(st.task_count(), 1u);
  EXPECT_NE(access(st).task(Key("fresh-0")), nullptr);
  expect_valid();
  // The other state's tasks were never touched.
  EXPECT_EQ(big.task_count(), 300u);
  EXPECT_EQ(access(big).task(keys[5])->key.view(), "k-5");
}

TEST_F(Engine, RecommendationsApplyInPriorityOrderWithAbsentLast) {
  (void)drive(st).ingest_graph({spec("p-3", {}, 3), spec("p-1", {}, 1), spec("p-2", {}, 2)}, {}, ClientId("c"));
  T("p-2").priority.reset();
  Recommendations recs;
  for (const char* k : {"p-3", "p-1", "p-2"}) recs.set(Key(k), S::Waiting);
  (void)access(st).transitions(std::move(recs));
  std::vector<std::string> order;
  for (size_t i = 0; i < access(st).tables().events.size(); ++i) {
    if (auto* t = std::get_if<event::Transition>(&access(st).tables().events.at(i).data); t && t->to_state == S::Waiting) {
      order.push_back(t->key.str());
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"p-1", "p-3", "p-2"}));
}

// Equal priorities are applied in the order their keys were first
// recommended; a key recommended again keeps that place and takes its latest
// target. Runs longer than a short scan take the engine's other merging path,
// so some rows are long, among them absent priorities mixed with keys that
// have no task (which share the absent priority and are passed over).
TEST(TieOrder, EqualPrioritiesGoInTheOrderTheirKeysWereFirstRecommended) {
  constexpr std::optional<int64_t> kNone;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<int64_t>>> tasks;
    std::vector<std::pair<std::string, S>> calls;
    std::vector<std::string> applied;  // Released -> Waiting, in order
  };
  std::vector<Case> cases = {
      {"ties in call order", {{"a", 7}, {"b", 7}, {"c", 7}},
       {{"c", S::Waiting}, {"a", S::Waiting}, {"b", S::Waiting}}, {"c", "a", "b"}},
      {"a repeat keeps its first place and takes the latest target", {{"a", 7}, {"b", 7}, {"c", 7}},
       {{"b", S::Erred}, {"a", S::Waiting}, {"b", S::Waiting}, {"c", S::Erred}, {"c", S::Waiting}, {"b", S::Erred},
        {"b", S::Waiting}},
       {"b", "a", "c"}},
      {"distinct priorities sorted, ties within each in call order", {{"p0", 0}, {"p1", 1}, {"x", 5}, {"y", 5}},
       {{"y", S::Waiting}, {"p1", S::Waiting}, {"x", S::Waiting}, {"p0", S::Waiting}}, {"p0", "p1", "y", "x"}},
      {"absent priorities last in call order, a key without a task passed over",
       {{"a", 3}, {"n1", kNone}, {"n2", kNone}},
       {{"n2", S::Waiting}, {"gone", S::Waiting}, {"a", S::Waiting}, {"n1", S::Waiting}, {"gone", S::Erred}},
       {"a", "n2", "n1"}},
  };
  // Long runs: each key first called at a shuffled place, then called again
  // (first with another target) at random places after it. With priorities,
  // two of them alternate, so the engine's sort of a long pass has ties to
  // keep in place.
  for (const bool absent : {false, true}) {
    Case c{absent ? "long run of absent priorities and keys without a task" : "two long runs of equal priorities",
           {},
           {},
           {}};
    std::vector<std::string> keys;
    for (int i = 0; i < 120; ++i) keys.push_back(str_cat("t-", i));
    std::mt19937_64 rng(absent ? 2 : 1);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
      const bool has_task = !absent || i % 7 != 3;
      if (has_task) c.tasks.emplace_back(keys[i], absent ? kNone : std::optional<int64_t>(i % 2 ? 9 : 4));
      c.calls.emplace_back(keys[i], S::Erred);
      if (has_task) c.applied.push_back(keys[i]);
      // Recall one of the keys called so far, ending each repeat on Waiting.
      const std::string& again = keys[rng() % (i + 1)];
      c.calls.emplace_back(again, S::Erred);
      c.calls.emplace_back(again, S::Waiting);
    }
    // Every key's last call is Waiting.
    for (const std::string& k : keys) c.calls.emplace_back(k, S::Waiting);
    c.calls.emplace_back(keys[0], S::Waiting);
    // Priority 4 (even places) before 9, each in first-call order.
    std::stable_partition(c.applied.begin(), c.applied.end(), [&](const std::string& k) {
      return absent || (std::find(keys.begin(), keys.end(), k) - keys.begin()) % 2 == 0;
    });
    cases.push_back(std::move(c));
  }
  // Long ties with few or no repeats: a long run that names each key once
  // skips the set that finds repeats, so one repeat (of a key with a task, or
  // of one without) must still be found among many single calls.
  for (const char* shape : {"long tie, no repeats", "long tie, one repeat of a task's key at its end",
                            "long tie, a key without a task called twice", "short tie, no repeats"}) {
    const std::string name = shape;
    const bool short_run = name.starts_with("short");
    Case c{name, {}, {}, {}};
    const int n = short_run ? 5 : 100;
    for (int i = 0; i < n; ++i) {
      const std::string k = str_cat("u-", (i * 37) % n);
      c.tasks.emplace_back(k, 6);
      c.calls.emplace_back(k, name.find("one repeat") != std::string::npos && i == 40 ? S::Erred : S::Waiting);
      c.applied.push_back(k);
      if (name.find("without a task") != std::string::npos && (i == 10 || i == 70)) c.calls.emplace_back("gone", S::Waiting);
    }
    if (name.find("one repeat") != std::string::npos) c.calls.emplace_back(str_cat("u-", (40 * 37) % n), S::Waiting);
    cases.push_back(std::move(c));
  }
  // Runs of both kinds in one pass: a short tie with a repeat, a long tie
  // that names each key once, then a long tie whose first key comes again
  // at the pass's end, after every other key of its run has been marked.
  {
    Case c{"a short tie, a long tie once each and a long tie with a late repeat", {}, {}, {}};
    for (int i = 0; i < 4; ++i) c.tasks.emplace_back(str_cat("s-", i), 2);
    for (int i = 0; i < 30; ++i) c.tasks.emplace_back(str_cat("l-", i), 5);
    for (int i = 0; i < 30; ++i) c.tasks.emplace_back(str_cat("r-", i), 8);
    for (int i = 29; i >= 0; --i) {
      c.calls.emplace_back(str_cat("r-", i), i == 29 ? S::Erred : S::Waiting);
      c.calls.emplace_back(str_cat("l-", i), S::Waiting);
      if (i < 4) c.calls.emplace_back(str_cat("s-", i), i == 2 ? S::Erred : S::Waiting);
    }
    c.calls.emplace_back("s-2", S::Waiting);
    c.calls.emplace_back("r-29", S::Waiting);
    for (int i = 3; i >= 0; --i) c.applied.push_back(str_cat("s-", i));
    for (int i = 29; i >= 0; --i) c.applied.push_back(str_cat("l-", i));
    for (int i = 29; i >= 0; --i) c.applied.push_back(str_cat("r-", i));
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    SchedulerState st(Settings{}, clock);
    std::vector<TaskSpec> specs;
    for (const auto& [key, prio] : c.tasks) specs.push_back(spec(key, {}, prio.value_or(0)));
    (void)drive(st).ingest_graph(std::move(specs), {}, ClientId("c"));
    for (const auto& [key, prio] : c.tasks) {
      if (!prio) access(st).task(Key(key))->priority.reset();
    }
    Recommendations recs;
    for (const auto& [key, target] : c.calls) recs.set(Key(key), target);
    (void)access(st).transitions(std::move(recs));
    std::vector<std::string> applied;
    const auto& events = access(st).tables().events;
    for (size_t i = 0; i < events.size(); ++i) {
      if (auto* t = std::get_if<event::Transition>(&events.at(i).data); t && t->from_state == S::Released) {
        EXPECT_EQ(t->to_state, S::Waiting) << t->key.view();
        applied.push_back(t->key.str());
      }
    }
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(access(st).task(Key("gone")), nullptr);
  }
}

// The engine marks the records of a long run of equal priority to tell
// whether any key repeats in it. No mark may outlive its pass, whatever the
// pass did to its tasks: a left mark would make a later run look repeated.
TEST(PassMarks, NoRecordKeepsItsMarkAfterThePass) {
  struct Case {
    std::string name;
    std::vector<TaskSpec> tasks;
    std::vector<Key> wanted;
    // Recommendations for the first pass, given the state after ingestion.
    std::function<void(SchedulerState&, Recommendations&)> pass;
    std::vector<std::string> gone;  // forgotten by the pass
  };
  auto unwant = [](SchedulerState& st, const char* k) {
    access(st).tables().clients[ClientId("c")].wants_what.erase(Key(k));
    access(st).task(Key(k))->who_wants.remove(ClientId("c"));
  };
  // The tasks given plus 24 of priority 1, a long run of their own.
  auto with_ties = [](std::vector<TaskSpec> specs) {
    for (int i = 0; i < 24; ++i) specs.push_back(spec(str_cat("f-", i), {}, 1));
    return specs;
  };
  std::vector<TaskSpec> many = with_ties({});
  for (int i = 0; i < 64; ++i) many.push_back(spec(str_cat("m-", i)));
  std::vector<Case> cases = {
      {"every key once", many, {},
       [](SchedulerState&, Recommendations& r) {
         for (int i = 0; i < 64; ++i) r.set(Key(str_cat("m-", i)), S::Waiting);
       },
       {}},
      {"repeats and a key without a task", many, {},
       [](SchedulerState&, Recommendations& r) {
         for (int i = 0; i < 64; ++i) r.set(Key(str_cat("m-", i % 40)), i < 40 ? S::Erred : S::Waiting);
         r.set(Key("none"), S::Waiting);
       },
       {}},
      // The first entry forgets the task the second names: the second finds
      // its record reset, and the next ingestion takes that slot.
      {"a key forgotten by an earlier entry of the pass",
       {spec("y-1", {}, 1), spec("x-1", {"y-1"}, 0)}, {Key("x-1"), Key("y-1")},
       [&](SchedulerState& st, Recommendations& r) {
         unwant(st, "x-1");
         unwant(st, "y-1");
         r.set(Key("x-1"), S::NoWorker);
         r.set(Key("y-1"), S::Released);
       },
       {"x-1", "y-1"}},
      // The same with the forgotten task's entry in a long run, whose
      // records were marked before the earlier entry reset one of them.
      {"a key forgotten before its marked long run is applied", with_ties({spec("y-1", {}, 1), spec("x-1", {"y-1"}, 0)}),
       {Key("x-1"), Key("y-1")},
       [&](SchedulerState& st, Recommendations& r) {
         unwant(st, "x-1");
         unwant(st, "y-1");
         r.set(Key("x-1"), S::NoWorker);
         r.set(Key("y-1"), S::Released);
         for (int i = 0; i < 24; ++i) r.set(Key(str_cat("f-", i)), S::Waiting);
       },
       {"x-1", "y-1"}},
      // Marks set before a repeat sends the run to the set: the first run is
      // marked through, the second stops at its repeat.
      {"a long run once each, then one that repeats", many, {},
       [](SchedulerState&, Recommendations& r) {
         for (int i = 0; i < 64; ++i) {
           r.set(Key(str_cat("m-", i)), S::Waiting);
           r.set(Key(str_cat("f-", i % 24)), S::Waiting);
         }
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    SchedulerState st(Settings{}, clock);
    auto marked = [&] {
      std::vector<std::string> out;
      access(st).for_each_task_mut([&](const Key& k, TaskState& ts) {
        if (ts.in_pass) out.push_back(k.str());
      });
      return out;
    };
    (void)drive(st).ingest_graph(c.tasks, c.wanted, ClientId("c"));
    EXPECT_EQ(marked(), std::vector<std::string>{});
    Recommendations recs;
    c.pass(st, recs);
    (void)access(st).transitions(std::move(recs));
    EXPECT_EQ(marked(), std::vector<std::string>{});
    for (const std::string& k : c.gone) EXPECT_EQ(access(st).task(Key(k)), nullptr) << k;
    // Fresh tasks in any freed slots, then a pass over every key once.
    (void)drive(st).ingest_graph({spec("z-1"), spec("z-2")}, {}, ClientId("c"));
    Recommendations again;
    access(st).for_each_task_mut([&](const Key& k, TaskState&) { again.set(k, S::Waiting); });
    (void)access(st).transitions(std::move(again));
    EXPECT_EQ(marked(), std::vector<std::string>{});
    auto e = st.try_validate_state();
    EXPECT_FALSE(e.has_value()) << e->display();
  }
}

TEST_F(Engine, ReleasedToUnservableTargetsLogsAndKeepsState) {
  (void)drive(st).ingest_graph({spec("a-1")}, {}, ClientId("c"));
  for (S target : {S::Queued, S::NoWorker, S::Memory}) {
    Recommendations recs;
    recs.set(Key("a-1"), target);
    (void)access(st).transitions(std::move(recs));
    ASSERT_NE(st.task(Key("a-1")), nullptr);
    EXPECT_EQ(T("a-1").state, S::Released);
  }
}

TEST_F(Engine, WaitingToNoWorkerReleasesAndForgetsAnUnreferencedTask) {
  (void)drive(st).ingest_graph({spec("a-1")}, {Key("a-1")}, ClientId("c"));  // no workers: Waiting
  ASSERT_EQ(T("a-1").state, S::Waiting);
  access(st).tables().clients[ClientId("c")].wants_what.erase(Key("a-1"));
  T("a-1").who_wants.remove(ClientId("c"));
  Recommendations recs;
  recs.set(Key("a-1"), S::NoWorker);
  (void)access(st).transitions(std::move(recs));
  EXPECT_EQ(st.task(Key("a-1")), nullptr);
  EXPECT_EQ(access(st).tables().prefixes[0].state_counts[7], 1u);
}

TEST_F(Engine, FirstErredDependencyErrsTheTaskWithoutPullingInReleasedOnes) {
  add_worker("tcp://a");
  (void)drive(st).ingest_graph({spec("bad-1")}, {Key("bad-1")}, ClientId("c"));
  (void)drive(st).handle_task_erred(Key("bad-1"), Address("tcp://a"), Bytes{'E'}, "tb");
  (void)drive(st).ingest_graph({spec("rel-1"), spec("t-1", {"rel-1", "bad-1"}), spec("bad-1")}, {}, ClientId("c"));
  // rel-1 comes first but is Released; bad-1 is Erred: t-1 errs, rel-1 is not woken.
  Recommendations recs;
  recs.set(Key("t-1"), S::Waiting);
  auto out = access(st).transitions(std::move(recs));
  EXPECT_EQ(T("t-1").state, S::Erred);
  EXPECT_EQ(T("t-1").exception()->view(), "E");
  EXPECT_EQ(T("rel-1").state, S::Released);
}

TEST_F(Engine, ProgressStampsBothCellsAndFirstOnlyOnce) {
  add_worker("tcp://a");
  (void)drive(st).ingest_graph({spec("x-1")}, {Key("x-1")}, ClientId("c"));
  uint64_t first = st.tables().cells.counters->first_progress_ns.load();
  EXPECT_EQ(first, clock->wall);
  clock->advance(1000);
  (void)finish("x-1");
  EXPECT_EQ(st.tables().cells.counters->first_progress_ns.load(), first);
  EXPECT_EQ(st.tables().cells.counters->last_progress_ns.load(), clock->wall);
  EXPECT_FALSE(access(st).tables().progress);
}

TEST_F(Engine, SendDataIsSplitByKeyAndByteCaps) {
  Settings s;
  s.senddata_max_keys = 2;
  s.senddata_max_bytes = 100;
  SchedulerState cap(s, clock);
  (void)drive(cap).ingest_graph({spec("k-1"), spec("k-2"), spec("k-3"), spec("k-4")}, {}, ClientId("c"));
  int64_t sizes[] = {60, 60, 10, 500};
  for (int i = 0; i < 4; ++i) access(cap).task(Key(str_cat("k-", i + 1)))->nbytes = sizes[i];
  WorkerMsgs msgs;
  auto& list = msgs[Address("tcp://src")];
  for (int i = 1; i <= 4; ++i) list.push_back(WorkerMessage::SendData{{Key(str_cat("k-", i))}, Address("tcp://d")});
  list.push_back(WorkerMessage::FreeKeys{{Key("k-1")}});
  list.push_back(WorkerMessage::SendData{{Key("k-1")}, Address("tcp://d")});
  list.push_back(WorkerMessage::SendData{{Key("k-2")}, Address("tcp://e")});
  list.push_back(WorkerMessage::SendData{{}, Address("tcp://e")});
  access(cap).split_send_data(msgs);
  const auto& got = msgs.at(Address("tcp://src"));
  auto keys_of = [](const WorkerMessage& m) {
    std::vector<std::string> out;
    for (const Key& k : std::get<WorkerMessage::SendData>(m).keys) out.push_back(k.str());
    return out;
  };
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(keys_of(got[0]), (std::vector<std::string>{"k-1"}));
  EXPECT_EQ(keys_of(got[1]), (std::vector<std::string>{"k-2", "k-3"}));
  EXPECT_EQ(keys_of(got[2]), (std::vector<std::string>{"k-4"}));
  EXPECT_TRUE(std::holds_alternative<WorkerMessage::FreeKeys>(got[3]));
  EXPECT_EQ(keys_of(got[4]), (std::vector<std::string>{"k-1"}));  // no merging across the FreeKeys
  EXPECT_EQ(keys_of(got[5]), (std::vector<std::string>{"k-2"}));  // the empty SendData is dropped
  EXPECT_EQ(std::get<WorkerMessage::SendData>(got[5]).to_worker.view(), "tcp://e");
}

TEST_F(Engine, PendingTransferSizeOverridesTheTaskSizeWhenSplitting) {
  Settings s;
  s.senddata_max_bytes = 100;
  SchedulerState cap(s, clock);
  (void)drive(cap).ingest_graph({spec("k-1"), spec("k-2")}, {}, ClientId("c"));
  access(cap).task(Key("k-1"))->nbytes = 10;
  access(cap).task(Key("k-2"))->nbytes = 10;
  access(cap).tables().pending_transfers.insert_or_assign({Key("k-1"), Address("tcp://d")}, PendingTransfer{Key("k-1"), Address("tcp://src"), 95, 1});
  WorkerMsgs msgs;
  msgs[Address("tcp://src")].push_back(WorkerMessage::SendData{{Key("k-1")}, Address("tcp://d")});
  msgs[Address("tcp://src")].push_back(WorkerMessage::SendData{{Key("k-2")}, Address("tcp://d")});
  access(cap).split_send_data(msgs);
  EXPECT_EQ(msgs.at(Address("tcp://src")).size(), 2u);
}

// Packing against a plain model of it, over random lists: runs already one
// batch per message (left in place), runs to merge or split, empty orders,
// other orders between runs, and a start before which a list is the
// caller's and stays as it is.
TEST_F(Engine, SendDataPackingMatchesTheModelFromEachListsStart) {
  auto text = [](const WorkerMessage& m) {
    std::string out;
    if (const auto* sd = std::get_if<WorkerMessage::SendData>(&m)) {
      out = str_cat("send ", sd->to_worker.view(), ":");
      for (const Key& k : sd->keys) out += str_cat(" ", k.view());
    } else {
      out = str_cat("free ", std::get<WorkerMessage::FreeKeys>(m).keys[0].view());
    }
    return out;
  };
  std::mt19937 rng(7);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    Settings s;
    s.senddata_max_keys = 1 + pick(4);
    s.senddata_max_bytes = 20 + pick(200);
    SchedulerState cap(s, clock);
    std::vector<TaskSpec> specs;
    for (int i = 0; i < 8; ++i) specs.push_back(spec(str_cat("k-", i)));
    (void)drive(cap).ingest_graph(std::move(specs), {}, ClientId("c"));
    std::vector<int64_t> sizes;
    for (int i = 0; i < 8; ++i) {
      sizes.push_back(static_cast<int64_t>(pick(120)));
      access(cap).task(Key(str_cat("k-", i)))->nbytes = sizes.back();
    }
    const char* dests[] = {"tcp://d", "tcp://e"};
    std::vector<WorkerMessage> list;
    const size_t n = pick(10);
    for (size_t i = 0; i < n; ++i) {
      if (pick(6) == 0) {
        list.push_back(WorkerMessage::FreeKeys{{Key(str_cat("k-", pick(8)))}});
        continue;
      }
      // Mostly one key, the shape the engine sends; sometimes none or several.
      const uint32_t nkeys = pick(4) == 0 ? pick(4) : 1;
      std::vector<Key> keys;
      for (uint32_t j = 0; j < nkeys; ++j) keys.push_back(Key(str_cat("k-", pick(8))));
      list.push_back(WorkerMessage::SendData{std::move(keys), Address(dests[pick(4) == 0 ? 1 : 0])});
    }
    const size_t start = list.empty() ? 0 : pick(static_cast<uint32_t>(list.size() + 1));

    std::vector<std::string> want;
    for (size_t i = 0; i < start; ++i) want.push_back(text(list[i]));
    for (size_t i = start; i < list.size();) {
      const auto* sd = std::get_if<WorkerMessage::SendData>(&list[i]);
      if (!sd) {
        want.push_back(text(list[i++]));
        continue;
      }
      const Address to = sd->to_worker;
      std::vector<std::string> batch;
      int64_t bytes = 0;
      auto emit = [&] {
        if (batch.empty()) return;
        std::string line = str_cat("send ", to.view(), ":");
        for (const auto& k : batch) line += str_cat(" ", k);
        want.push_back(line);
        batch.clear();
        bytes = 0;
      };
      for (; i < list.size(); ++i) {
        const auto* cur = std::get_if<WorkerMessage::SendData>(&list[i]);
        if (!cur || cur->to_worker != to) break;
        for (const Key& k : cur->keys) {
          const int64_t size = sizes[static_cast<size_t>(std::stoi(std::string(k.view().substr(2))))];
          if (!batch.empty() && (batch.size() >= s.senddata_max_keys || bytes + size > s.senddata_max_bytes)) emit();
          batch.push_back(k.str());
          bytes += size;
        }
      }
      emit();
    }

    WorkerMsgs msgs;
    msgs[Address("tcp://src")] = std::move(list);
    SchedulerStateTestAccess::ListStarts starts;
    if (start > 0) starts.emplace_back(Address("tcp://src"), start);
    access(cap).split_send_data(msgs, starts);
    std::vector<std::string> got;
    for (const auto& m : msgs.at(Address("tcp://src"))) got.push_back(text(m));
    ASSERT_EQ(got, want) << "round " << round << ", keys cap " << s.senddata_max_keys << ", bytes cap "
                         << s.senddata_max_bytes << ", start " << start;
  }
}

// A handler's own orders, given before its transitions run, are not packed
// with what the transitions add.
TEST_F(Engine, TransitionsLeaveTheCallersOrdersAsTheyAre) {
  (void)drive(st).ingest_graph({spec("k-1"), spec("k-2")}, {}, ClientId("c"));
  Outbox out;
  auto& list = out.workers[Address("tcp://src")];
  list.push_back(WorkerMessage::SendData{{Key("k-1")}, Address("tcp://d")});
  list.push_back(WorkerMessage::SendData{{Key("k-2")}, Address("tcp://d")});
  access(st).transitions(Recommendations{}, out);
  const auto& got = out.workers.at(Address("tcp://src"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<WorkerMessage::SendData>(got[0]).keys, std::vector<Key>{Key("k-1")});
  EXPECT_EQ(std::get<WorkerMessage::SendData>(got[1]).keys, std::vector<Key>{Key("k-2")});
}

TEST_F(Engine, CompletionUpdatesPrefixAverageAndTotals) {
  add_worker("tcp://a");
  (void)drive(st).ingest_graph({spec("x-1"), spec("x-2"), spec("x-3")}, {Key("x-1"), Key("x-2"), Key("x-3")}, ClientId("c"));
  auto& p = access(st).tables().prefixes[T("x-1").prefix_id];
  EXPECT_EQ(p.duration_average, -1.0);
  (void)finish("x-1", 100, 2'000'000'000);
  EXPECT_DOUBLE_EQ(p.duration_average, 2.0);
  (void)finish("x-2", 200, 1'000'000'000);
  EXPECT_DOUBLE_EQ(p.duration_average, 1.9);
  EXPECT_DOUBLE_EQ(p.total_duration, 3.0);
  (void)finish("x-3", 300, 0);  // no compute phase: average and duration total unchanged
  EXPECT_DOUBLE_EQ(p.duration_average, 1.9);
  EXPECT_EQ(p.total_nbytes, 600);
  EXPECT_EQ(p.memory_bytes, 600);
  const auto* w = access(st).worker(Address("tcp://a"));
  EXPECT_EQ(w->nbytes, 600);
  EXPECT_EQ(w->bytes_produced, 600);
  expect_valid();
}

TEST_F(Engine, StaleAndDuplicateReportsAreIgnored) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  (void)drive(st).ingest_graph({spec("x-1")}, {Key("x-1")}, ClientId("c"));
  Address on = T("x-1").processing_on->address;
  const char* other = on == Address("tcp://a") ? "tcp://b" : "tcp://a";
  uint64_t count0 = st.tables().cells.counters->task_finished.count.load();
  uint64_t done0 = st.tables().cells.counters->tasks_completed.load();
  (void)finish("x-1", 10, 0, other);
  EXPECT_EQ(T("x-1").state, S::Processing);
  TaskFinishedSpec f;
  f.key = Key("x-1");
  (void)drive(st).handle_tasks_finished(on, {f, f});
  EXPECT_EQ(T("x-1").state, S::Memory);
  EXPECT_EQ(st.tables().cells.counters->tasks_completed.load() - done0, 1u);
  EXPECT_EQ(st.tables().cells.counters->task_finished.count.load() - count0, 3u);
  auto empty = drive(st).handle_tasks_finished(on, {});
  EXPECT_TRUE(empty.workers.empty() && empty.clients.empty());
  EXPECT_EQ(st.tables().cells.counters->task_finished.count.load() - count0, 3u);
}

TEST_F(Engine, UnwantedResultIsReleasedAndForgottenInTheSameCall) {
  add_worker("tcp://a");
  (void)drive(st).ingest_graph({spec("x-1")}, {Key("x-1")}, ClientId("c"));
  T("x-1").who_wants.remove(ClientId("c"));
  access(st).tables().clients[ClientId("c")].wants_what.erase(Key("x-1"));
  auto out = finish("x-1");
  EXPECT_EQ(st.task(Key("x-1")), nullptr);
  auto frees = of<WorkerMessage::FreeKeys>(out.workers.at(Address("tcp://a")));
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0]->keys.size(), 1u);
}

TEST_F(Engine, ResubmittingMemoryAndErredKeysAnswersAtOnce) {
  add_worker("tcp://a");
  (void)drive(st).ingest_graph({spec("m-1"), spec("e-1")}, {Key("m-1"), Key("e-1")}, ClientId("c"));
  (void)finish("m-1");
  (void)drive(st).handle_task_erred(Key("e-1"), Address("tcp://a"), Bytes{'b', 'o', 'o', 'm'}, "tb");
  auto out = drive(st).ingest_graph({spec("m-1"), spec("e-1"), spec("n-1")}, {Key("n-1"), Key("m-1"), Key("e-1")}, ClientId("c2"));
  const auto& list = out.clients.at(ClientId("c2"));
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(std::get<ClientMessage::KeyInMemory>(list[list.size() - 2]).key.view(), "m-1");
  const auto& err = std::get<ClientMessage::TaskErred>(list.back());
  EXPECT_EQ(std::string(err.exception.begin(), err.exception.end()), "boom");
  EXPECT_EQ(T("e-1").state, S::Erred);
  EXPECT_EQ(st.worker(Address("tcp://a"))->processing.count(&T("m-1")), 0u);
  expect_valid();
}

TEST_F(Engine, SameKeyTwiceInOneSubmissionIsOneTaskWithTheLaterDefinition) {
  TaskSpec first = spec("x-1", {}, 5);
  TaskSpec second = spec("x-1", {}, 9);
  (void)drive(st).ingest_graph({first, second}, {}, ClientId("c"));
  EXPECT_EQ(st.task_count(), 1u);
  EXPECT_EQ(T("x-1").priority, (Priority{9, 0}));
  EXPECT_EQ(access(st).tables().prefixes[T("x-1").prefix_id].state_counts[0], 1u);
  EXPECT_EQ(access(st).tables().cells.n_tasks->load(), 1u);
}

// Runs of one prefix, a prefix coming back after others, and a prefix a
// later submission names first: every task lands in its own prefix, and
// each prefix is made once.
TEST_F(Engine, EveryTaskJoinsThePrefixItsKeyNames) {
  (void)drive(st).ingest_graph({spec("a-1"), spec("a-2"), spec("b-1"), spec("a-3"), spec("c-1"), spec("b-2")},
                               {}, ClientId("c"));
  (void)drive(st).ingest_graph({spec("c-2"), spec("a-4"), spec("d-1")}, {}, ClientId("c"));
  struct Case {
    const char* key;
    const char* prefix;
  };
  const Case cases[] = {{"a-1", "a"}, {"a-2", "a"}, {"b-1", "b"}, {"a-3", "a"}, {"c-1", "c"},
                        {"b-2", "b"}, {"c-2", "c"}, {"a-4", "a"}, {"d-1", "d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(access(st).tables().prefixes.at(T(c.key).prefix_id).name.view(), c.prefix);
  }
  EXPECT_EQ(access(st).tables().prefixes.size(), 4u);
  expect_valid();
}

// Repeats of a key within one submission, before and after other new keys:
// each task takes the input list of its last definition, and every other
// task keeps its own. A second submission defining them again is read as
// fresh definitions, not as repeats of the first one's.
TEST_F(Engine, RepeatedKeysInOneSubmissionEachTakeTheirLastInputList) {
  auto deps_of = [&](const char* k) {
    std::vector<std::string> out;
    for (const Key& d : T(k).deps()) out.push_back(d.str());
    return out;
  };
  using L = std::vector<std::string>;
  (void)drive(st).ingest_graph({spec("in-1"), spec("in-2"), spec("x-1", {"in-1"}), spec("y-1", {"in-1"}),
                                spec("x-1", {"in-2"}), spec("z-1", {"in-2"}), spec("y-1", {"in-1", "in-2"}),
                                spec("x-1", {"in-1", "in-2"}), spec("w-1", {"x-1"})},
                               {}, ClientId("c"));
  EXPECT_EQ(st.task_count(), 6u);
  EXPECT_EQ(deps_of("x-1"), (L{"in-1", "in-2"}));
  EXPECT_EQ(deps_of("y-1"), (L{"in-1", "in-2"}));
  EXPECT_EQ(deps_of("z-1"), (L{"in-2"}));
  EXPECT_EQ(deps_of("w-1"), (L{"x-1"}));
  EXPECT_TRUE(T("in-2").dependents.contains(&T("x-1")));
  expect_valid();
  (void)drive(st).ingest_graph({spec("x-1", {"in-2"}), spec("y-1")}, {}, ClientId("c"));
  EXPECT_EQ(deps_of("x-1"), (L{"in-2"}));
  EXPECT_EQ(deps_of("y-1"), L{});
  EXPECT_FALSE(T("in-1").dependents.contains(&T("x-1")));
  expect_valid();
}

TEST_F(Engine, ResubmittedReleasedKeyDropsLinksToInputsItNoLongerLists) {
  (void)drive(st).ingest_graph({spec("old-1"), spec("t-1", {"old-1"})}, {}, ClientId("c"));
  (void)drive(st).ingest_graph({spec("new-1"), spec("t-1", {"new-1"})}, {}, ClientId("c"));
  EXPECT_FALSE(T("old-1").dependents.contains(&T("t-1")));
  EXPECT_TRUE(T("new-1").dependents.contains(&T("t-1")));
  EXPECT_EQ(access(st).tables().prefixes[T("old-1").prefix_id].dependents.count(SharedString("t")), 0u);
  expect_valid();
}

TEST_F(Engine, ResubmittedActiveKeyKeepsTheInputsItRunsWith) {
  (void)drive(st).ingest_graph({spec("old-1"), spec("t-1", {"old-1"})}, {Key("t-1")}, ClientId("c"));
  ASSERT_EQ(T("t-1").state, S::Waiting);
  (void)drive(st).ingest_graph({spec("new-1"), spec("t-1", {"new-1"}, 7)}, {Key("t-1")}, ClientId("c"));
  ASSERT_EQ(T("t-1").deps().size(), 1u);
  EXPECT_EQ(T("t-1").deps()[0].view(), "old-1");
  EXPECT_FALSE(T("new-1").dependents.contains(&T("t-1")));
  EXPECT_EQ(T("t-1").priority, (Priority{7, 0}));  // the rest of the definition is replaced
  expect_valid();
}

// A failure and placement restrictions are kept apart from the rest of a
// record: neither may outlive the definition it belongs to, whether the key
// comes back in a reused slot or a released task is defined again.
TEST_F(Engine, FailuresAndRestrictionsDoNotOutliveTheirDefinition) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  TaskSpec only_a = spec("t-1");
  only_a.worker_restrictions = std::vector<SharedString>{SharedString("tcp://a")};
  (void)drive(st).ingest_graph({only_a}, {Key("t-1")}, ClientId("c"));
  ASSERT_EQ(T("t-1").state, S::Processing);
  ASSERT_EQ(T("t-1").processing_on->address.view(), "tcp://a");
  (void)drive(st).handle_task_erred(Key("t-1"), Address("tcp://a"), Bytes{'E'}, "tb");
  ASSERT_EQ(T("t-1").exception()->view(), "E");
  (void)drive(st).handle_client_releases_keys({Key("t-1")}, ClientId("c"));
  ASSERT_EQ(access(st).task(Key("t-1")), nullptr);

  (void)drive(st).ingest_graph({spec("t-1")}, {}, ClientId("c"));
  EXPECT_FALSE(T("t-1").exception().has_value());
  EXPECT_FALSE(T("t-1").traceback().has_value());
  EXPECT_EQ(T("t-1").worker_restrictions(), nullptr);

  TaskSpec only_b = spec("u-1");
  only_b.worker_restrictions = std::vector<SharedString>{SharedString("tcp://b")};
  (void)drive(st).ingest_graph({only_b}, {}, ClientId("c"));
  ASSERT_NE(T("u-1").worker_restrictions(), nullptr);
  (void)drive(st).ingest_graph({spec("u-1")}, {Key("u-1"), Key("t-1")}, ClientId("c"));
  EXPECT_EQ(T("u-1").worker_restrictions(), nullptr);
  EXPECT_EQ(T("u-1").state, S::Processing);
  EXPECT_EQ(T("t-1").state, S::Processing);
  expect_valid();
}

TEST_F(Engine, ReleasedInputMetAtPlacementIsComputedAgain) {
  access(st).tables().speculate_depth = 0;  // t-1 waits in Waiting, not ahead on a-1's worker
  (void)drive(st).ingest_graph({spec("a-1"), spec("t-1", {"a-1"}, 1)}, {Key("t-1")}, ClientId("c"));
  ASSERT_EQ(T("a-1").state, S::Waiting);  // no worker yet
  // Force the inconsistency placement has to cope with: the input went back
  // to Released while its dependent no longer lists it as missing.
  access(st).set_task_state(Key("a-1"), S::Released);
  T("t-1").waiting_on.clear();
  add_worker("tcp://a");
  EXPECT_EQ(T("t-1").state, S::Waiting);
  EXPECT_TRUE(T("t-1").waiting_on.contains(Key("a-1")));
  EXPECT_TRUE(T("a-1").waiters.contains(&T("t-1")));
  EXPECT_EQ(T("a-1").state, S::Processing);  // recommended Waiting, then placed
  expect_valid();
  (void)finish("a-1");
  EXPECT_EQ(T("t-1").state, S::Processing);
  expect_valid();
}

TEST_F(Engine, GroupMetadataUpToTheLimitIsKept) {
  std::string exact(16384, 'm');
  (void)drive(st).ingest_graph({spec("a-1")}, {}, ClientId("c"), SharedString("g1"), SharedString(exact));
  (void)drive(st).ingest_graph({spec("b-1")}, {}, ClientId("c"), SharedString("g2"), SharedString(exact + "m"));
  (void)drive(st).ingest_graph({spec("c-1")}, {}, ClientId("c"), std::nullopt, SharedString("ignored"));
  ASSERT_EQ(access(st).tables().groups.size(), 2u);
  ASSERT_TRUE(access(st).tables().groups[0].metadata.has_value());
  EXPECT_EQ(access(st).tables().groups[0].metadata->size(), 16384u);
  EXPECT_FALSE(access(st).tables().groups[1].metadata.has_value());
  EXPECT_EQ(access(st).tables().groups[0].first_key.view(), "a-1");
  EXPECT_FALSE(T("c-1").group_id.has_value());
}

TEST_F(Engine, ScatterRefusalsAndPlacement) {
  auto texts = [](const Outbox& o) {
    std::vector<std::string> out;
    for (const auto& m : o.clients.at(ClientId("c"))) {
      const auto& e = std::get<ClientMessage::TaskErred>(m);
      out.push_back(std::string(e.exception.begin(), e.exception.end()));
    }
    return out;
  };
  auto item = [](const char* k) {
    ScatterDataSpec s;
    s.key = Key(k);
    s.nbytes = 1000;
    return s;
  };
  auto none = drive(st).handle_scatter_data({item("a"), item("b")}, ClientId("c"), std::nullopt);
  EXPECT_EQ(texts(none), (std::vector<std::string>{"No workers available for scatter", "No workers available for scatter"}));
  add_worker("tcp://w2");
  add_worker("tcp://w1");
  auto dup = drive(st).handle_scatter_data({item("a"), item("b"), item("a")}, ClientId("c"), std::nullopt);
  EXPECT_EQ(texts(dup), std::vector<std::string>(3, "Cannot scatter duplicate keys: [\"a\"]"));
  auto unknown = drive(st).handle_scatter_data({item("a")}, ClientId("c"), std::vector<Address>{Address("tcp://zz")});
  EXPECT_EQ(texts(unknown), std::vector<std::string>{"Unknown scatter workers: [\"tcp://zz\"]"});
  EXPECT_EQ(st.task_count(), 0u);
  auto ok = drive(st).handle_scatter_data({item("s-0"), item("s-1"), item("s-2")}, ClientId("c"),
                                   std::vector<Address>{Address("tcp://w2"), Address("tcp://w1")});
  EXPECT_TRUE(ok.clients.empty());
  EXPECT_EQ(T("s-0").processing_on->address.view(), "tcp://w1");
  EXPECT_EQ(T("s-1").processing_on->address.view(), "tcp://w2");
  EXPECT_EQ(T("s-2").processing_on->address.view(), "tcp://w1");
  const auto& rd = std::get<WorkerMessage::ReceiveData>(ok.workers.at(Address("tcp://w1"))[0]);
  EXPECT_EQ(rd.from_worker.view(), "client:c");
  auto existing = drive(st).handle_scatter_data({item("s-0")}, ClientId("c"), std::nullopt);
  EXPECT_EQ(texts(existing), std::vector<std::string>{"Cannot scatter to existing keys: [\"s-0\"]"});
  expect_valid();
  // The worker confirms: the scattered value reaches Memory and counts as received.
  (void)drive(st).handle_data_received({Key("s-0")}, Address("client:c"), Address("tcp://w1"));
  EXPECT_EQ(T("s-0").state, S::Memory);
  EXPECT_EQ(st.worker(Address("tcp://w1"))->metrics.bytes_received, 1000u);
  EXPECT_EQ(st.worker(Address("tcp://w1"))->bytes_produced, 0);
  expect_valid();
}

TEST_F(Engine, FailureTellsEachClientOnceAndSpreadsDownTheChain) {
  access(st).tables().speculate_depth = 0;  // b-1 and c-1 wait unplaced, so only a-1 is cancelled
  add_worker("tcp://a");
  (void)drive(st).ingest_graph({spec("a-1"), spec("b-1", {"a-1"}), spec("c-1", {"b-1"})}, {Key("c-1")}, ClientId("A"));
  (void)drive(st).ingest_graph({spec("a-1")}, {Key("a-1")}, ClientId("A"));
  (void)drive(st).handle_client_desires({Key("a-1")}, ClientId("A"));
  (void)drive(st).handle_client_desires({Key("a-1")}, ClientId("B"));
  T("c-1").set_exception(SharedBytes(std::string_view("own")));
  auto out = drive(st).handle_task_erred(Key("a-1"), Address("tcp://a"), Bytes{'X'}, "Traceback\nX\n");
  EXPECT_EQ(out.clients.at(ClientId("A")).size(), 2u);  // a-1 once, c-1 once
  EXPECT_EQ(out.clients.at(ClientId("B")).size(), 1u);
  EXPECT_TRUE(T("a-1").desires_result.empty());
  EXPECT_FALSE(T("a-1").pending_data_requests.allocated());
  EXPECT_TRUE(T("a-1").who_wants.contains(ClientId("A")));
  EXPECT_EQ(T("b-1").state, S::Erred);
  EXPECT_EQ(T("b-1").exception()->view(), "X");
  EXPECT_EQ(T("c-1").state, S::Erred);
  EXPECT_EQ(T("c-1").exception()->view(), "own");  // a waiter with its own exception keeps it
  auto cancels = of<WorkerMessage::CancelCompute>(out.workers.at(Address("tcp://a")));
  EXPECT_EQ(cancels.size(), 1u);
  size_t deps_erred = 0;
  for (size_t i = 0; i < access(st).tables().events.size(); ++i) {
    if (auto* d = std::get_if<event::DepsErred>(&access(st).tables().events.at(i).data)) {
      ++deps_erred;
      if (d->key.view() == "c-1") {
        EXPECT_EQ(d->cause_key.view(), "b-1");
      }
    }
  }
  EXPECT_EQ(deps_erred, 2u);
  auto stale = drive(st).handle_task_erred(Key("a-1"), Address("tcp://a"), Bytes{}, "");
  EXPECT_TRUE(stale.clients.empty());
  auto again = drive(st).handle_client_desires({Key("a-1")}, ClientId("B"));
  EXPECT_EQ(std::get<ClientMessage::TaskErred>(again.clients.at(ClientId("B"))[0]).exception, Bytes{'X'});
  expect_valid();
}

TEST_F(Engine, MemoryReleaseFreesEveryReplica) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  (void)drive(st).ingest_graph({spec("x-1")}, {Key("x-1")}, ClientId("c"));
  Address first = T("x-1").processing_on->address;
  Address second = first == Address("tcp://a") ? Address("tcp://b") : Address("tcp://a");
  (void)finish("x-1", 100);
  access(st).tables().pending_transfers.insert_or_assign({Key("x-1"), second}, PendingTransfer{Key("x-1"), first, 100, 1});
  access(st).worker(second)->incoming_bytes = 100;
  access(st).worker(second)->incoming_count = 1;
  access(st).tables().pending_transfer_bytes = 100;
  (void)drive(st).handle_data_received({Key("x-1")}, first, second);
  ASSERT_EQ(T("x-1").who_has.size(), 2u);
  auto out = drive(st).handle_client_releases_keys({Key("x-1")}, ClientId("c"));
  EXPECT_EQ(st.task(Key("x-1")), nullptr);
  for (const Address& w : {first, second}) {
    auto frees = of<WorkerMessage::FreeKeys>(out.workers.at(w));
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(st.worker(w)->nbytes, 0);
  }
  size_t freed = 0;
  for (size_t i = 0; i < access(st).tables().events.size(); ++i) freed += access(st).tables().events.at(i).kind() == EventKind::DataFreed;
  EXPECT_EQ(freed, 2u);
}

TEST_F(Engine, ForgettingDependentsUpdatesPrefixEdgesAndCascades) {
  (void)drive(st).ingest_graph({spec("y-1"), spec("x-1", {"y-1"}), spec("x-2", {"y-1"})}, {Key("x-1"), Key("x-2")},
                        ClientId("c"));
  auto& y = access(st).tables().prefixes[T("y-1").prefix_id];
  EXPECT_EQ(y.dependents.at(SharedString("x")), 2u);
  (void)drive(st).handle_client_releases_keys({Key("x-1")}, ClientId("c"));
  EXPECT_EQ(y.dependents.at(SharedString("x")), 1u);
  (void)drive(st).handle_client_releases_keys({Key("x-2")}, ClientId("c"));
  EXPECT_EQ(y.dependents.count(SharedString("x")), 0u);
  EXPECT_EQ(st.task_count(), 0u);  // y-1 forgotten with its last dependent
  EXPECT_EQ(y.state_counts[7], 1u);
}

TEST_F(Engine, ClientDesiresRequestsFromTheHolderOrOnAssignment) {
  (void)drive(st).ingest_graph({spec("x-1")}, {Key("x-1")}, ClientId("c"));
  auto early = drive(st).handle_client_desires({Key("x-1"), Key("nope")}, ClientId("c"));
  EXPECT_TRUE(early.workers.empty());
  add_worker("tcp://a");
  // Placement on registration sends the preemptive request after the compute.
  ASSERT_EQ(T("x-1").state, S::Processing);
  EXPECT_EQ(T("x-1").pending_data_requests.get(ClientId("c"))->view(), "tcp://a");
  (void)finish("x-1");
  auto out = drive(st).handle_data_for_client(Key("x-1"), SerializedValue{}, ClientId("c"));
  EXPECT_EQ(out.clients.at(ClientId("c")).size(), 1u);
  EXPECT_TRUE(T("x-1").desires_result.empty());
  auto held = drive(st).handle_client_desires({Key("x-1")}, ClientId("c"));
  auto gets = of<WorkerMessage::GetData>(held.workers.at(Address("tcp://a")));
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]->for_client.view(), "c");
  auto gone = drive(st).handle_data_for_client(Key("zzz"), SerializedValue{}, ClientId("c"));
  EXPECT_EQ(gone.clients.at(ClientId("c")).size(), 1u);
  expect_valid();
}

TEST_F(Engine, RegistrationPlacesWaitingWork) {
  (void)drive(st).ingest_graph({spec("x-1"), spec("x-2")}, {Key("x-1"), Key("x-2")}, ClientId("c"));
  EXPECT_EQ(T("x-1").state, S::Waiting);
  add_worker("tcp://a", 1);
  EXPECT_EQ(T("x-1").state, S::Processing);
  EXPECT_EQ(T("x-2").state, S::Processing);  // target min(2, 2) x 1 = 2
  expect_valid();
}

}  // namespace
}  // namespace lorvik::scheduler
