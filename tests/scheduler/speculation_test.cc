// Dependents sent ahead to the worker computing their last input, and the
// reconciliation of replicas a worker dropped: which dependents qualify, the
// messages and bookkeeping of an assignment ahead, how such a task turns
// runnable, is released or erred with its input, and how a dropped copy moves
// client requests, transfers and dependents elsewhere or recomputes the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/logs/log.h"
#include "core/settings/settings.h"
#include "core/util/env.h"
#include "scheduler/sim.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;
using sim::spec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps every log event of this thread while alive.
class LogRecorder final : public log::Sink {
 public:
  // Owns copies of the event's text, so the lines can be read after record has returned.
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };
  // Together with wants this lets through events of every level and target, so an empty list
  // proves that nothing was logged.
  std::optional<LogLevel> min_level() const override { return LogLevel::Trace; }
  bool wants(LogLevel, std::string_view) const override { return true; }
  void record(const log::Event& e) override {
    lines.push_back(Line{e.level, std::string(e.target), std::string(e.message)});
  }
  // All three parts must match exactly; a message that merely contains the text does not count.
  bool has(LogLevel level, std::string_view target, std::string_view message) const {
    for (const auto& l : lines) {
      if (l.level == level && l.target == target && l.message == message) return true;
    }
    return false;
  }
  std::vector<Line> lines;
};

// Records the log for as long as it lives. rec must be declared before scope, whose initializer
// reads it; on destruction scope ends first, while the recorder still exists.
struct Capture {
  std::shared_ptr<LogRecorder> rec = std::make_shared<LogRecorder>();
  log::ScopedDefault scope{std::make_shared<const log::Subscriber>(std::vector<std::shared_ptr<log::Sink>>{rec})};
};

TaskSpec restricted(TaskSpec s, std::vector<std::string> workers) {
  // Creates an empty list, replacing any earlier one. Without it the optional would stay unset,
  // which means no restriction.
  s.worker_restrictions.emplace();
  for (auto& w : workers) s.worker_restrictions->push_back(SharedString(w));
  return s;
}

// Keys of the ComputeTask messages to one worker, in the order they were queued, so comparing with
// ElementsAre checks the order too. A worker without messages gives an empty list, and messages of
// other kinds are skipped.
std::vector<std::string> computes(const Outbox& out, const char* w) {
  std::vector<std::string> keys;
  auto it = out.workers.find(Address(w));
  if (it == out.workers.end()) return keys;
  for (const auto& m : it->second) {
    if (auto* c = std::get_if<WorkerMessage::ComputeTask>(&m)) keys.push_back(c->key.str());
  }
  return keys;
}

// Number of messages of type M to one worker; each match adds a bool as 0 or 1, and a worker
// without messages gives 0.
template <class M>
size_t count_of(const Outbox& out, const char* w) {
  auto it = out.workers.find(Address(w));
  if (it == out.workers.end()) return 0;
  size_t n = 0;
  for (const auto& m : it->second) n += std::holds_alternative<M>(m);
  return n;
}

// Drives one scheduler state by hand. The helpers keep the messages of their latest call in last,
// so a test can also read what a worker's registration set off. clock is declared before st
// because the constructor passes it on.
class Speculation : public ::testing::Test {
 protected:
  Speculation() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {}

  SchedWorkerState& add_worker(const char* addr, uint64_t threads = 1, std::optional<uint64_t> limit = std::nullopt) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = threads;
    reg.memory_limit = limit;
    auto out = drive(st).register_worker(reg);
    EXPECT_TRUE(out.ok());
    // Replaces last with what the registration caused, such as the placement of tasks submitted
    // before there was a worker.
    if (out.ok()) last = std::move(out.value());
    return *access(st).worker(Address(addr));
  }
  Outbox submit(std::vector<TaskSpec> tasks, std::vector<std::string> wanted, const char* client = "c") {
    std::vector<Key> keys;
    for (auto& k : wanted) keys.push_back(Key(k));
    last = drive(st).ingest_graph(std::move(tasks), std::move(keys), ClientId(client));
    return last;
  }
  // Reports key as finished by the worker it is placed on, so the task must be in Processing.
  // released lists the keys which that worker says it dropped along the way.
  Outbox finish(const char* key, int64_t nbytes = 10, std::vector<std::string> released = {}) {
    const TaskState& ts = T(key);
    EXPECT_TRUE(ts.processing_on != nullptr) << key;
    TaskFinishedSpec f;
    f.key = Key(key);
    f.nbytes = nbytes;
    for (auto& r : released) f.released_keys.push_back(Key(r));
    const Address from = ts.processing_on->address;  // the record's own field changes during the call
    last = drive(st).handle_tasks_finished(from, {f});
    return last;
  }
  // Dereferences the record without a check, so it is for keys known to exist; ahead looks the key
  // up and accepts a missing one.
  TaskState& T(const char* k) { return *access(st).task(Key(k)); }
  // A task ahead is one in Processing that still waits for an input. A task placed in the ordinary
  // way has an empty waiting_on.
  bool ahead(const char* k) {
    const TaskState* ts = st.task(Key(k));
    return ts && ts->state == S::Processing && !ts->waiting_on.empty();
  }
  void expect_valid() {
    auto e = st.try_validate_state();
    EXPECT_FALSE(e.has_value()) << e->display();
  }
  // Counts the placements that went through worker choice. Tasks sent ahead leave no Placed event,
  // so the difference from the number of tasks shows how many went ahead.
  size_t placed_events() const {
    size_t n = 0;
    for (size_t i = 0; i < st.tables().events.size(); ++i) n += st.tables().events.at(i).kind() == EventKind::Placed;
    return n;
  }

  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
  Outbox last;
};

// Builds t0, t1 and so on, each needing the one before it. The index is also the priority, so t2
// has priority (2, 0).
std::vector<TaskSpec> chain_of(size_t n, const char* prefix = "t") {
  std::vector<TaskSpec> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> deps;
    if (i > 0) deps.push_back(str_cat(prefix, i - 1));
    out.push_back(spec(str_cat(prefix, i), deps, static_cast<int64_t>(i)));
  }
  return out;
}

// ---- the setting -----------------------------------------------------------------

TEST(SpeculateDependentLimit, ParsesPlainDigitsAndFallsBackSilently) {
  // The default is 5. Plain digits with an optional plus are accepted up to the largest 64-bit
  // value; one more than that, a minus, spaces, an underscore, a hex prefix or words all give the
  // default.
  struct Case {
    std::optional<std::string> text;
    uint64_t want;
  } cases[] = {
      {std::nullopt, 5},
      {"", 5},
      {"0", 0},
      {"3", 3},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 5},
      {"-1", 5},
      {"+", 5},
      {" 4", 5},
      {"4 ", 5},
      {"1_0", 5},
      {"0x10", 5},
      {"four", 5},
  };
  // Must be in place before the first parse, as the empty list at the end is what proves that bad
  // values are passed over without a log line.
  Capture cap;
  for (const auto& c : cases) {
    EXPECT_EQ(settings::kSpeculateDependentLimit.parse(c.text), c.want) << (c.text ? *c.text : "<unset>");
  }
  EXPECT_THAT(cap.rec->lines, IsEmpty());
}

// The limit is read once per process, so it is checked in a fresh process.
TEST(SpeculateDependentLimitProcess, ZeroTurnsSpeculationOffAndIsReadOnce) {
  // In this style the child process starts the test binary anew instead of continuing from a fork,
  // so a limit that another test has already read does not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 10 for the registration, 11 when anything but t0 was
  // sent although the limit is 0, and 12 when the changed variable was read again. 0 means all
  // held.
  EXPECT_EXIT(
      {
        env::env_set("LORVIK_SPECULATE_DEPENDENT_LIMIT", "0");
        SchedulerState st(Settings::from_env(), std::make_shared<ManualClock>());
        SchedulerMessage::RegisterWorker reg;
        reg.address = Address("tcp://w");
        reg.nthreads = 1;
        if (!drive(st).register_worker(reg).ok()) std::exit(10);
        Outbox out = drive(st).ingest_graph(chain_of(4), {Key("t3")}, ClientId("c"));
        if (computes(out, "tcp://w") != std::vector<std::string>{"t0"}) std::exit(11);
        env::env_set("LORVIK_SPECULATE_DEPENDENT_LIMIT", "9");
        if (settings::once<settings::kSpeculateDependentLimit>() != 0) std::exit(12);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the walk ----------------------------------------------------------------------

TEST_F(Speculation, DepthZeroAssignsNothingAhead) {
  // Set before the graph arrives, since the walk starts as soon as a task is placed.
  access(st).tables().speculate_depth = 0;
  add_worker("tcp://w");
  auto out = submit(chain_of(4), {"t3"});
  EXPECT_THAT(computes(out, "tcp://w"), ElementsAre("t0"));
  EXPECT_EQ(T("t1").state, S::Waiting);
  expect_valid();
}

TEST_F(Speculation, ChainOfFourGoesToTheWorkerInOneBatch) {
  auto& w = add_worker("tcp://w");
  // Taken before the submit, so that just the difference counts. It must be 4: tasks sent ahead
  // are counted like the one that went through worker choice.
  const uint64_t seen = access(st).tables().cells.total_tasks_seen->load();
  auto out = submit(chain_of(4), {"t3"});
  EXPECT_THAT(computes(out, "tcp://w"), ElementsAre("t0", "t1", "t2", "t3"));
  EXPECT_EQ(access(st).tables().cells.total_tasks_seen->load(), seen + 4);
  for (const char* k : {"t1", "t2", "t3"}) {
    EXPECT_TRUE(ahead(k)) << k;
    EXPECT_EQ(T(k).processing_on->address.view(), "tcp://w");
  }
  // The direct input alone is listed. t0 is further up the chain and reaches t2 only through t1.
  EXPECT_THAT(T("t2").waiting_on.to_vector(), ElementsAre(Key("t1")));
  EXPECT_EQ(w.processing.size(), 4u);
  // processing holds all four links, while processing_unrunnable counts those still waiting for an
  // input, which is all but t0.
  EXPECT_EQ(w.processing_unrunnable, 3u);
  EXPECT_DOUBLE_EQ(w.occupancy, 0.4);  // four unknown durations of 0.1 s
  EXPECT_EQ(placed_events(), 1u);      // only t0 went through worker choice
  // The messages of the tasks sent ahead carry their priority and inputs.
  const auto& msgs = out.workers.at(Address("tcp://w"));
  // Messages follow the chain, so index 2 is t2.
  const auto& ct = std::get<WorkerMessage::ComputeTask>(msgs[2]);
  EXPECT_EQ(ct.key.view(), "t2");
  EXPECT_EQ(ct.priority, (Priority{2, 0}));
  ASSERT_TRUE(ct.dependencies);
  EXPECT_THAT(*ct.dependencies, ElementsAre(Key("t1")));
  // A task sent ahead names no key to drop, as its input does not exist yet. A task placed once
  // its input is in memory may name it, as the tests on stale reports below show.
  EXPECT_THAT(ct.release_on_complete, IsEmpty());
  expect_valid();

  // Each completion makes the next link runnable; nothing is sent twice.
  for (int i = 0; i < 3; ++i) {
    const std::string k = str_cat("t", i);
    auto done = finish(k.c_str());
    EXPECT_THAT(computes(done, "tcp://w"), IsEmpty()) << k;
    // Finishing t0 makes t1 runnable and leaves t2 and t3 waiting, so the count goes 2, 1, 0 as i
    // goes 0, 1, 2.
    EXPECT_EQ(w.processing_unrunnable, static_cast<uint64_t>(2 - i));
    expect_valid();
  }
  (void)finish("t3");
  EXPECT_EQ(T("t3").state, S::Memory);
  EXPECT_TRUE(w.processing.empty());
  expect_valid();
}

TEST_F(Speculation, WalkStopsAtDepthAndResumesFromTheLinkThatTurnsRunnable) {
  auto& w = add_worker("tcp://w");
  auto out = submit(chain_of(12), {"t11"});
  // The default depth is 8 links beyond the placed task: t0 and then t1 to t8, nine messages in
  // all. t9 has to wait.
  EXPECT_THAT(computes(out, "tcp://w"), ElementsAre("t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"));
  EXPECT_EQ(T("t9").state, S::Waiting);
  EXPECT_EQ(w.processing_unrunnable, 8u);
  // t1 turns runnable: its walk meets t2 already Processing.
  EXPECT_THAT(computes(finish("t0"), "tcp://w"), IsEmpty());
  // Finishing t1 to t6 turns t2 to t7 runnable. Each of their walks meets a next link that is
  // already in Processing and ends there, so nothing is sent.
  for (int i = 1; i < 7; ++i) EXPECT_THAT(computes(finish(str_cat("t", i).c_str()), "tcp://w"), IsEmpty()) << i;
  // t8 turns runnable: the walk from it takes the rest of the chain.
  EXPECT_THAT(computes(finish("t7"), "tcp://w"), ElementsAre("t9", "t10", "t11"));
  // t8 is runnable now, which leaves t9, t10 and t11 waiting on the worker.
  EXPECT_EQ(w.processing_unrunnable, 3u);
  expect_valid();
}

TEST_F(Speculation, FanOutAtTheLimitStopsTheWalk) {
  // The limit is 5 by default: four dependents are below it and one is still taken ahead, five
  // reach it and none is.
  for (int n : {4, 5}) {
    SchedulerState fresh(Settings{}, clock);
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address("tcp://w");
    reg.nthreads = 1;
    ASSERT_TRUE(drive(fresh).register_worker(reg).ok());
    std::vector<TaskSpec> tasks{spec("k")};
    std::vector<Key> wanted;
    for (int i = 0; i < n; ++i) {
      tasks.push_back(spec(str_cat("d", i), {"k"}, 10 - i));  // the last one has the smallest priority
      wanted.push_back(Key(str_cat("d", i)));
    }
    Outbox out = drive(fresh).ingest_graph(std::move(tasks), std::move(wanted), ClientId("c"));
    if (n == 4) {
      // The walk takes one dependent and not all that qualify. The priorities are 10, 9, 8 and 7,
      // so d3 is chosen.
      EXPECT_THAT(computes(out, "tcp://w"), ElementsAre("k", "d3"));
    } else {
      EXPECT_THAT(computes(out, "tcp://w"), ElementsAre("k"));
    }
    EXPECT_FALSE(fresh.try_validate_state().has_value());
  }
}

// c depends on k (placed on W) and on e; W has two threads so it stays idle.
TEST_F(Speculation, OtherInputsMustBeOnTheWorkerAndRestrictionsMustAllowIt) {
  // Where the second input e is, and whether it is done, when c is considered for W.
  enum class Where { MemoryOnW, MemoryOnX, ProcessingOnX, ProcessingOnW };
  struct Case {
    const char* name;
    Where e;
    std::vector<std::string> c_restrictions;  // empty: any worker
    bool sent_ahead;
  } cases[] = {
      {"input on W", Where::MemoryOnW, {}, true},
      {"input in memory elsewhere", Where::MemoryOnX, {}, false},
      {"input processing elsewhere", Where::ProcessingOnX, {}, false},
      {"input still computing on W", Where::ProcessingOnW, {}, false},
      {"restricted to W", Where::MemoryOnW, {"tcp://w"}, true},
      {"restricted elsewhere", Where::MemoryOnW, {"tcp://x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerState s(Settings{}, clock);
    // Both workers have a thread to spare even with e or k running, so a case fails on its inputs
    // or restrictions and not for want of room.
    for (auto [addr, threads] : {std::pair{"tcp://w", 2}, std::pair{"tcp://x", 2}}) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(addr);
      reg.nthreads = threads;
      ASSERT_TRUE(drive(s).register_worker(reg).ok());
    }
    // The restriction pins e to the worker the case asks for instead of leaving it to worker
    // choice.
    const bool e_on_w = c.e == Where::MemoryOnW || c.e == Where::ProcessingOnW;
    (void)drive(s).ingest_graph({restricted(spec("e"), {e_on_w ? "tcp://w" : "tcp://x"})}, {Key("e")}, ClientId("c"));
    // In the other two cases e is left in Processing. It is wanted by the client, so once finished
    // it stays in Memory.
    if (c.e == Where::MemoryOnW || c.e == Where::MemoryOnX) {
      TaskFinishedSpec f;
      f.key = Key("e");
      f.nbytes = 5;
      (void)drive(s).handle_tasks_finished(Address(e_on_w ? "tcp://w" : "tcp://x"), {f});
      ASSERT_EQ(s.task(Key("e"))->state, S::Memory);
    }
    TaskSpec cs = spec("c", {"k", "e"}, 2);
    if (!c.c_restrictions.empty()) cs = restricted(cs, c.c_restrictions);
    // k is pinned to W because the walk starts from the worker k was placed on, and c then waits
    // for k and possibly for e.
    Outbox out = drive(s).ingest_graph({restricted(spec("k", {}, 1), {"tcp://w"}), cs}, {Key("c")}, ClientId("c"));
    ASSERT_EQ(s.task(Key("k"))->processing_on->address.view(), "tcp://w");
    // The input just placed is the one that may be unfinished. e must already be in memory on W:
    // still computing there is not enough, even though both would end up on the same worker.
    EXPECT_EQ(s.task(Key("c"))->state == S::Processing, c.sent_ahead);
    // Two messages are k and c, one is k alone. When e runs on W its message went out with the
    // earlier call and is not counted here.
    EXPECT_EQ(computes(out, "tcp://w").size(), c.sent_ahead ? 2u : 1u);
    auto e = s.try_validate_state();
    EXPECT_FALSE(e.has_value()) << e->display();
  }
}

TEST_F(Speculation, SmallestPriorityWinsAndAMissingPriorityLoses) {
  // The first number decides and the second breaks ties: (-4, 9) beats (0, 0), and (0, 1) beats
  // (0, 3). A missing priority loses even to (5, 0), although it is sent to the worker as (0, 0),
  // which would have won.
  struct Case {
    std::optional<Priority> p;
    std::optional<Priority> q;
    const char* winner;
  } cases[] = {
      {Priority{0, 3}, Priority{0, 1}, "q"},
      {Priority{0, 1}, Priority{0, 3}, "p"},
      {Priority{-4, 9}, Priority{0, 0}, "p"},
      {std::nullopt, Priority{5, 0}, "q"},
      {Priority{5, 0}, std::nullopt, "p"},
  };
  for (const auto& c : cases) {
    SchedulerState s(Settings{}, clock);
    // Submitted before any worker exists, so the priorities can be set first.
    (void)drive(s).ingest_graph({spec("k"), spec("p", {"k"}), spec("q", {"k"})}, {Key("p"), Key("q")}, ClientId("c"));
    access(s).task(Key("p"))->priority = c.p;
    access(s).task(Key("q"))->priority = c.q;
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address("tcp://w");
    reg.nthreads = 1;
    auto out = drive(s).register_worker(reg);
    ASSERT_TRUE(out.ok());
    // The registration itself places k and starts the walk, so its outbox holds both messages. The
    // loser stays behind because the walk takes one dependent at a time.
    EXPECT_THAT(computes(*out, "tcp://w"), ElementsAre("k", c.winner)) << c.winner;
    // An absent priority goes to the worker as (0, 0).
    const auto& msgs = out->workers.at(Address("tcp://w"));
    // The winner's message is the last one, as k is sent before anything that depends on it.
    const auto& ct = std::get<WorkerMessage::ComputeTask>(msgs.back());
    EXPECT_EQ(ct.priority, s.task(Key(c.winner))->priority.value_or(Priority{}));
  }
}

TEST_F(Speculation, OnlyAWorkerWithRoomOrAClusterWithoutIdleWorkersTakesWorkAhead) {
  // With one thread W is full once k runs there. While x is idle d is then held back; with x busy,
  // or with a second thread on W, it goes ahead.
  struct Case {
    const char* name;
    uint64_t w_threads;
    bool other_busy;
    bool sent_ahead;
  } cases[] = {
      {"another worker idle", 1, false, false},
      {"no worker idle", 1, true, true},
      {"W has a free thread", 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerState s(Settings{}, clock);
    for (auto [addr, threads] : {std::pair{"tcp://w", c.w_threads}, std::pair{"tcp://x", uint64_t{1}}}) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(addr);
      reg.nthreads = threads;
      ASSERT_TRUE(drive(s).register_worker(reg).ok());
    }
    // Pinned to x, this task takes its single thread, so that no idle worker is left.
    if (c.other_busy) (void)drive(s).ingest_graph({restricted(spec("busy"), {"tcp://x"})}, {Key("busy")}, ClientId("c"));
    Outbox out = drive(s).ingest_graph({restricted(spec("k"), {"tcp://w"}), spec("d", {"k"})}, {Key("d")}, ClientId("c"));
    EXPECT_EQ(s.task(Key("d"))->state == S::Processing, c.sent_ahead);
    EXPECT_EQ(computes(out, "tcp://w").size(), c.sent_ahead ? 2u : 1u);
  }
}

TEST_F(Speculation, WorkerAboveItsSpillThresholdTakesNoWorkAhead) {
  // The threshold is 500 for a limit of 1000, and only a value above it stops the walk: 501 does,
  // 500 does not.
  struct Case {
    uint64_t in_use;
    bool sent_ahead;
  } cases[] = {{600, false}, {501, false}, {500, true}, {0, true}};
  for (const auto& c : cases) {
    SchedulerState s(Settings{}, clock);
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address("tcp://w");
    reg.nthreads = 1;
    reg.memory_limit = 1000;
    ASSERT_TRUE(drive(s).register_worker(reg).ok());
    // k takes an input so that it is not held back as a root task.
    (void)drive(s).ingest_graph({spec("r")}, {Key("r")}, ClientId("c"));
    TaskFinishedSpec f;
    f.key = Key("r");
    f.nbytes = 1;
    (void)drive(s).handle_tasks_finished(Address("tcp://w"), {f});
    SchedWorkerState& w = *access(s).worker(Address("tcp://w"));
    // Both figures get the same value, so the outcome does not hang on which of them is compared
    // with the threshold.
    w.metrics.memory_bytes = c.in_use;
    w.metrics.managed_memory_bytes = c.in_use;
    // r is already in memory on W, so k can be placed at once and the walk reaches d in the same
    // call.
    Outbox out = drive(s).ingest_graph({spec("k", {"r"}), spec("d", {"k"})}, {Key("d")}, ClientId("c"));
    // Holds in all four cases: memory use at these levels keeps back the dependent, not the
    // runnable task itself.
    ASSERT_EQ(s.task(Key("k"))->state, S::Processing) << c.in_use;
    EXPECT_EQ(access(s).spill_threshold(w), 500);
    EXPECT_EQ(s.task(Key("d"))->state == S::Processing, c.sent_ahead) << c.in_use;
  }
}

TEST_F(Speculation, ClientWaitingForAResultGetsItRequestedFromTheWorkerAhead) {
  Capture cap;
  (void)submit({spec("k"), spec("d", {"k"}, 1)}, {"d"});
  (void)drive(st).handle_client_desires({Key("d")}, ClientId("cl"));
  // k and d were submitted without a worker, so this call does the placing, and last then holds
  // its messages.
  add_worker("tcp://w");
  const auto& msgs = last.workers.at(Address("tcp://w"));
  // The request for d comes after the message that assigns it, so the worker has been told of d
  // before it is asked for the result.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<WorkerMessage::ComputeTask>(msgs[0]).key.view(), "k");
  EXPECT_EQ(std::get<WorkerMessage::ComputeTask>(msgs[1]).key.view(), "d");
  const auto& gd = std::get<WorkerMessage::GetData>(msgs[2]);
  EXPECT_THAT(gd.keys, ElementsAre(Key("d")));
  EXPECT_EQ(gd.for_client.view(), "cl");
  // The request is also noted on the record, by client and worker, which lets it be moved if that
  // worker loses the data.
  ASSERT_NE(T("d").pending_data_requests.get(ClientId("cl")), nullptr);
  EXPECT_EQ(T("d").pending_data_requests.get(ClientId("cl"))->view(), "tcp://w");
  EXPECT_TRUE(cap.rec->has(LogLevel::Info, "client",
                           "Preemptive GetData (speculative) for key d -> worker tcp://w on behalf of client cl"));
  expect_valid();
}

// ---- tasks placed ahead meet the rest of the state machine ---------------------------

TEST_F(Speculation, FailedInputErrsTheTasksAheadAndFreesTheirSlots) {
  auto& w = add_worker("tcp://w");
  (void)submit(chain_of(3), {"t2"});
  ASSERT_TRUE(ahead("t2"));
  // The failure travels down the chain: t1 errs with t0 and t2 with t1, though neither of them has
  // started.
  auto out = drive(st).handle_task_erred(Key("t0"), Address("tcp://w"), Bytes{'x'}, "tb");
  EXPECT_EQ(T("t1").state, S::Erred);
  EXPECT_EQ(T("t2").state, S::Erred);
  // One cancel for each link, t0 included. Without them the worker would keep t1 and t2, whose
  // input will never come.
  EXPECT_EQ(count_of<WorkerMessage::CancelCompute>(out, "tcp://w"), 3u);
  EXPECT_EQ(w.processing_unrunnable, 0u);
  EXPECT_TRUE(w.processing.empty());
  // The worker's single thread is free again, so it must be listed as idle or new work would pass
  // it by.
  EXPECT_TRUE(st.is_idle(Address("tcp://w")));
  expect_valid();
}

TEST_F(Speculation, ReleasingTheChainCancelsEveryTaskAhead) {
  auto& w = add_worker("tcp://w");
  (void)submit(chain_of(3), {"t2"});
  // t2 is the one wanted key. With it gone nothing needs t1 or t0, so the release takes all three
  // records, including t0 that is already running.
  auto out = drive(st).handle_client_releases_keys({Key("t2")}, ClientId("c"));
  EXPECT_EQ(count_of<WorkerMessage::CancelCompute>(out, "tcp://w"), 3u);
  EXPECT_EQ(st.task_count(), 0u);
  EXPECT_EQ(w.processing_unrunnable, 0u);
  // Three estimates were added and taken off again, so the sum may miss zero by a rounding error.
  EXPECT_NEAR(w.occupancy, 0.0, 1e-9);
  expect_valid();
}

TEST_F(Speculation, InputReleasedFromProcessingReleasesItsTasksAhead) {
  add_worker("tcp://w");
  (void)submit(chain_of(3), {"t2"});
  // t0 is taken back (as for a reassignment): the tasks waiting on it there go too.
  auto out = access(st).transitions(Recommendations{{Key("t0"), S::Released}});
  EXPECT_EQ(count_of<WorkerMessage::CancelCompute>(out, "tcp://w"), 3u);
  // t0 is placed again before its dependents are back in Waiting, so they
  // wait for it in the ordinary way.
  EXPECT_THAT(computes(out, "tcp://w"), ElementsAre("t0"));
  // The new message for t0 and the three cancels share one outbox, yet t1 and t2 are not sent a
  // second time.
  EXPECT_EQ(T("t1").state, S::Waiting);
  EXPECT_EQ(T("t2").state, S::Waiting);
  // Both tasks ahead left Processing, so their share of the count must have been given back.
  EXPECT_EQ(st.worker(Address("tcp://w"))->processing_unrunnable, 0u);
  expect_valid();
  // The worker reads the cancels before the new order, and says so.
  (void)drive(st).handle_keys_freed({Key("t0"), Key("t1"), Key("t2")}, Address("tcp://w"));
  // t1 is placed when t0 is done, and t2 goes ahead with it.
  EXPECT_THAT(computes(finish("t0"), "tcp://w"), ElementsAre("t1", "t2"));
  EXPECT_TRUE(ahead("t2"));
  // t1 was placed with its input in memory and is runnable, so t2 is the one that counts.
  EXPECT_EQ(st.worker(Address("tcp://w"))->processing_unrunnable, 1u);
  expect_valid();
}

TEST_F(Speculation, RemovedWorkerTakesItsTasksAheadWithItAndTheChainRestartsElsewhere) {
  add_worker("tcp://w");
  (void)submit(chain_of(3), {"t2"});
  // Joins after the whole chain went to W, so it has nothing to do until W is removed.
  add_worker("tcp://x");
  auto out = drive(st).remove_worker(Address("tcp://w"));
  // The restart is an ordinary placement of t0 followed by a walk on the new worker, which again
  // takes the rest of the chain.
  EXPECT_THAT(computes(out, "tcp://x"), ElementsAre("t0", "t1", "t2"));
  EXPECT_EQ(T("t2").processing_on->address.view(), "tcp://x");
  EXPECT_EQ(st.worker(Address("tcp://x"))->processing_unrunnable, 2u);
  expect_valid();
}

TEST_F(Speculation, StallSnapshotDoesNotReportTasksAheadAsMissingTransfers) {
  add_worker("tcp://w");
  (void)submit(chain_of(3), {"t2"});
  // t1 and t2 are in Processing without their inputs and without a transfer on its way. That is
  // normal here, since the input is being computed on the same worker, so neither entry may
  // appear.
  const std::string snap = st.stall_snapshot();
  EXPECT_EQ(snap.find("processing_missing_transfers"), std::string::npos) << snap;
  EXPECT_EQ(snap.find("processing_with_remote_deps"), std::string::npos) << snap;
}

// ---- dropped replicas ------------------------------------------------------------------

TEST_F(Speculation, ReleaseOfAKeyTheWorkerNeverHeldChangesNothing) {
  add_worker("tcp://w");
  add_worker("tcp://x");
  (void)submit({restricted(spec("k"), {"tcp://w"})}, {"k"});
  (void)finish("k");
  // The event count and the log recorder are both set up before the calls, so that even a silent
  // trace in the history would show.
  const size_t events = access(st).tables().events.size();
  Capture cap;
  Recommendations recs;
  ClientMsgs cmsgs;
  WorkerMsgs wmsgs;
  // x is registered but never held k, and the next call names a key without a record. Both must
  // return before they touch any of the three outputs.
  access(st).process_speculative_release(Key("k"), Address("tcp://x"), recs, cmsgs, wmsgs);
  access(st).process_speculative_release(Key("nope"), Address("tcp://w"), recs, cmsgs, wmsgs);
  EXPECT_TRUE(recs.empty());
  EXPECT_TRUE(cmsgs.empty());
  EXPECT_TRUE(wmsgs.empty());
  EXPECT_EQ(access(st).tables().events.size(), events);
  EXPECT_THAT(cap.rec->lines, IsEmpty());
  EXPECT_EQ(T("k").who_has.size(), 1u);
  expect_valid();
}

// k lives on W and H; a client's request is served by W; d runs on W with k.
class DroppedReplica : public Speculation {
 protected:
  // The order matters: k has to be finished before it can be copied to H, and both copies must
  // exist before the request is noted and d is placed.
  void SetUp() override {
    add_worker("tcp://w", 2);
    add_worker("tcp://h", 2);
    (void)submit({restricted(spec("k"), {"tcp://w"})}, {"k"});
    (void)finish("k", 40);
    (void)drive(st).handle_data_received({Key("k")}, Address("tcp://w"), Address("tcp://h"));
    ASSERT_EQ(T("k").who_has.size(), 2u);
    (void)drive(st).handle_client_desires({Key("k")}, ClientId("cl"));
    // Notes W as the source of the client's request. With two holders the request could otherwise
    // have gone to H, and the drop would have nothing to move.
    access(st).note_data_request(T("k"), ClientId("cl"), Address("tcp://w"));
    (void)submit({restricted(spec("d", {"k"}), {"tcp://w"})}, {"d"});
    ASSERT_EQ(T("d").processing_on->address.view(), "tcp://w");
    expect_valid();
  }
};

TEST_F(DroppedReplica, NonLastCopyMovesRequestsToTheOtherHolderAndReleasesDependentsThere) {
  Capture cap;
  SchedWorkerState& w = *access(st).worker(Address("tcp://w"));
  // Read before the drop; k was reported with 40 bytes, so that much must come off.
  const int64_t w_bytes = w.nbytes;
  Recommendations recs;
  ClientMsgs cmsgs;
  WorkerMsgs wmsgs;
  access(st).process_speculative_release(Key("k"), Address("tcp://w"), recs, cmsgs, wmsgs);
  EXPECT_THAT(T("k").who_has.to_vector(), ElementsAre(Address("tcp://h")));
  EXPECT_FALSE(lists(w.has_what, Key("k")));
  EXPECT_EQ(w.nbytes, w_bytes - 40);
  EXPECT_EQ(T("k").state, S::Memory);
  // d is merely recommended here and changes state later, in transitions. k is not in the list
  // because H still has it.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs.target(Key("d")), S::Released);
  ASSERT_EQ(wmsgs.size(), 1u);
  // The client's request is sent again, now to H, and the note on the record follows it two lines
  // on. Otherwise the client would wait for an answer from a worker without the data.
  const auto& gd = std::get<WorkerMessage::GetData>(wmsgs.at(Address("tcp://h")).at(0));
  EXPECT_THAT(gd.keys, ElementsAre(Key("k")));
  EXPECT_EQ(gd.for_client.view(), "cl");
  EXPECT_EQ(T("k").pending_data_requests.get(ClientId("cl"))->view(), "tcp://h");
  const auto& freed = std::get<event::DataFreed>(access(st).tables().events.at(access(st).tables().events.size() - 1).data);
  EXPECT_EQ(freed.key.view(), "k");
  EXPECT_EQ(freed.worker.view(), "tcp://w");
  EXPECT_TRUE(cap.rec->has(LogLevel::Debug, "scheduling", "Speculative release: k freed from tcp://w"));
  // d goes back through Released and is placed again, its input moving from H.
  (void)access(st).transitions(std::move(recs));
  // d is restricted to W and so returns there, which now needs k sent over from H.
  EXPECT_EQ(T("d").state, S::Processing);
  EXPECT_TRUE(access(st).tables().pending_transfers.contains({Key("k"), Address("tcp://w")}));
  expect_valid();
  // A second release of the same copy is a no-op.
  Recommendations again;
  // W is no longer among the holders, so the call ends at once, as for a worker that never had the
  // key.
  access(st).process_speculative_release(Key("k"), Address("tcp://w"), again, cmsgs, wmsgs);
  EXPECT_TRUE(again.empty());
}

TEST_F(Speculation, LastCopyIsRecomputedInTheSameCall) {
  add_worker("tcp://w");
  (void)submit({spec("k")}, {"k"});
  (void)finish("k");
  (void)drive(st).handle_client_desires({Key("k")}, ClientId("cl"));
  // k is in Memory when the client asks, so the request goes to the holder right away and is noted
  // under it.
  ASSERT_EQ(T("k").pending_data_requests.get(ClientId("cl"))->view(), "tcp://w");
  Capture cap;
  Recommendations recs;
  ClientMsgs cmsgs;
  WorkerMsgs wmsgs;
  access(st).process_speculative_release(Key("k"), Address("tcp://w"), recs, cmsgs, wmsgs);
  EXPECT_TRUE(cap.rec->has(LogLevel::Info, "lorvik_core::scheduler::transitions",
                           "Task k speculatively released its last replica, will recompute"));
  // The move to Released happens inside the call, while the next step is handed back as a
  // recommendation for the caller to apply.
  EXPECT_EQ(T("k").state, S::Released);
  EXPECT_EQ(recs.target(Key("k")), S::Waiting);  // still wanted
  // The request turns back into an open wish. Had it stayed noted under W, the new placement would
  // not know that a client is waiting.
  EXPECT_TRUE(T("k").desires_result.contains(ClientId("cl")));
  EXPECT_FALSE(T("k").pending_data_requests.contains(ClientId("cl")));
  // Placed again, the client's wish is asked of the new assignment.
  auto out = access(st).transitions(std::move(recs));
  EXPECT_EQ(T("k").state, S::Processing);
  // Exactly one request goes out with the new placement, though it is the same worker as before.
  EXPECT_EQ(count_of<WorkerMessage::GetData>(out, "tcp://w"), 1u);
  expect_valid();
}

TEST_F(Speculation, LostLastCopyOfScatteredDataErrsItAndItsWaiters) {
  add_worker("tcp://w");
  // Scattered data comes from a client and has no task that could compute it, so losing the last
  // copy is final.
  ScatterDataSpec item;
  item.key = Key("s");
  item.nbytes = 8;
  (void)drive(st).handle_scatter_data({item}, ClientId("c"), std::nullopt);
  (void)drive(st).handle_data_received({Key("s")}, Address("client:c"), Address("tcp://w"));
  // The scatter alone is not enough to make s available; the receipt by W comes first.
  ASSERT_EQ(T("s").state, S::Memory);
  add_worker("tcp://x");
  (void)submit({restricted(spec("t", {"s"}, 1), {"tcp://x"})}, {"t"});
  ASSERT_EQ(T("t").state, S::Processing);
  // t is placed on X while s is still on its way from W, which is the state the failure below must
  // undo.
  ASSERT_TRUE(access(st).tables().pending_transfers.contains({Key("s"), Address("tcp://x")}));
  // The only holder turns out not to have it any more.
  auto out = drive(st).handle_transfer_failed({Key("s")}, Address("tcp://w"), Address("tcp://x"), "data not found on source worker");
  EXPECT_EQ(T("s").state, S::Erred);
  EXPECT_EQ(T("s").exception()->view(), "Scattered data s was lost after worker receipt");
  EXPECT_EQ(T("t").state, S::Erred);
  ASSERT_EQ(out.clients.count(ClientId("c")), 1u);
  size_t erred = 0;
  for (const auto& m : out.clients.at(ClientId("c"))) erred += std::holds_alternative<ClientMessage::TaskErred>(m);
  // The same client is told twice because it has an interest in both keys.
  EXPECT_EQ(erred, 2u);  // s, which the client scattered, and t
  expect_valid();
}

TEST_F(Speculation, ReleasedKeysOfACompletionReportAreReconciled) {
  add_worker("tcp://w");
  // k's only waiter is t, so t's message lets the worker drop k afterwards.
  (void)submit({spec("k"), spec("t", {"k"}, 1)}, {"t"});
  // t went ahead; once k is done, t's own message would list it.
  (void)finish("k");
  // t was sent ahead with k, and finishing k made it runnable without a new message.
  ASSERT_EQ(T("t").state, S::Processing);
  // never-held has no record at all and must be skipped without upsetting the rest of the report.
  auto out = finish("t", 10, {"k", "never-held"});
  // The worker already dropped k: no FreeKeys for it, and t still names it.
  EXPECT_EQ(T("k").state, S::Released);
  EXPECT_TRUE(T("k").who_has.empty());
  // A FreeKeys message would ask the worker to drop what it has just said it dropped.
  EXPECT_EQ(count_of<WorkerMessage::FreeKeys>(out, "tcp://w"), 0u);
  EXPECT_TRUE(lists(st.worker(Address("tcp://w"))->has_what, Key("t")));
  // With t as the single entry, k is gone from the worker's list and never-held was not added.
  EXPECT_EQ(st.worker(Address("tcp://w"))->has_what.size(), 1u);
  expect_valid();
}

// t's message lets W drop k. t is cancelled, but W has already run it and
// dropped k; its report is stale, yet what it says about W's memory holds.
TEST_F(Speculation, StaleReportStillTellsWhichCopiesTheWorkerDropped) {
  access(st).tables().speculate_depth = 0;  // t is placed once k is in memory, so its message may release k
  add_worker("tcp://w");
  (void)submit({spec("k"), spec("t", {"k"}, 1)}, {"t"});
  auto placed = finish("k");
  const auto& ct = std::get<WorkerMessage::ComputeTask>(placed.workers.at(Address("tcp://w")).at(0));
  ASSERT_EQ(ct.key.view(), "t");
  // This message is what permits W to drop k by itself when t completes, without asking first.
  ASSERT_THAT(ct.release_on_complete, ElementsAre(Key("k")));
  (void)submit({spec("k")}, {"k"}, "c2");  // k is now wanted for itself
  (void)drive(st).handle_client_releases_keys({Key("t")}, ClientId("c"));
  // The release of t alone would free k, but c2 wants it, so as far as the scheduler knows W still
  // has a copy.
  ASSERT_EQ(T("k").state, S::Memory);
  TaskFinishedSpec f;
  f.key = Key("t");
  f.nbytes = 10;
  f.released_keys.push_back(Key("k"));
  // The result of t is no longer wanted, but the list of released keys is acted on regardless.
  auto out = drive(st).handle_tasks_finished(Address("tcp://w"), {f});
  // W no longer has k: it is computed again rather than served from nowhere.
  EXPECT_TRUE(T("k").who_has.empty());
  EXPECT_FALSE(lists(st.worker(Address("tcp://w"))->has_what, Key("k")));
  // k is back in Processing within the same call, because c2 wants it and no copy is left.
  EXPECT_EQ(T("k").state, S::Processing);
  EXPECT_THAT(computes(out, "tcp://w"), ElementsAre("k"));
  expect_valid();
}

TEST_F(Speculation, SendsFromTheDroppedCopyMoveToAnotherHolder) {
  // deferred tells whether the send still waits for credit or is already charged to the receiver;
  // other_holder tells whether H has a copy that can take over.
  struct Case {
    const char* name;
    bool deferred;
    bool other_holder;
  } cases[] = {{"in flight", false, true}, {"deferred", true, true}, {"in flight, no other copy", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerState s(Settings{}, clock);
    for (const char* addr : {"tcp://w", "tcp://h", "tcp://d"}) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(addr);
      reg.nthreads = 1;
      ASSERT_TRUE(drive(s).register_worker(reg).ok());
    }
    (void)drive(s).ingest_graph({restricted(spec("k"), {"tcp://w"})}, {Key("k")}, ClientId("c"));
    TaskFinishedSpec f;
    f.key = Key("k");
    f.nbytes = 70;
    (void)drive(s).handle_tasks_finished(Address("tcp://w"), {f});
    if (c.other_holder) (void)drive(s).handle_data_received({Key("k")}, Address("tcp://w"), Address("tcp://h"));
    SchedWorkerState& d = *access(s).worker(Address("tcp://d"));
    WorkerMsgs wmsgs;
    if (c.deferred) {
      // One credit that is already in use forces the next send into the receiver's queue.
      access(s).tables().transfer_credit_count = 1;
      d.incoming_count = 1;  // a send already charged against the only credit
    }
    // x has no record here; it is merely the task name that the transfer carries along, which must
    // survive the change of source.
    access(s).issue_or_defer_send(Address("tcp://w"), Key("k"), 70, Address("tcp://d"), Key("x"), wmsgs);
    ASSERT_EQ(d.outbound.entries.size(), c.deferred ? 1u : 0u);
    // Clears the original send, so that what is found later comes from the drop.
    wmsgs.clear();
    Recommendations recs;
    ClientMsgs cmsgs;
    access(s).process_speculative_release(Key("k"), Address("tcp://w"), recs, cmsgs, wmsgs);
    // A transfer is looked up by key and receiver, not by source, so the same entry is found
    // whichever worker sends.
    auto it = access(s).tables().pending_transfers.find({Key("k"), Address("tcp://d")});
    if (!c.other_holder) {
      // Nobody can serve it: the charge comes back and k is computed again.
      EXPECT_EQ(it, access(s).tables().pending_transfers.end());
      EXPECT_EQ(d.incoming_bytes, 0);
      // A charge left behind would hold one of the receiver's credits for a send that can never
      // arrive.
      EXPECT_EQ(d.incoming_count, 0u);
      EXPECT_EQ(access(s).tables().pending_transfer_bytes, 0);
      EXPECT_EQ(recs.target(Key("k")), S::Waiting);
      continue;
    }
    // The send now comes from the remaining holder, for the same task.
    ASSERT_NE(it, access(s).tables().pending_transfers.end());
    EXPECT_EQ(it->second.source.view(), "tcp://h");
    EXPECT_EQ(it->second.for_task.view(), "x");
    if (c.deferred) {
      // Still waiting for credit.
      ASSERT_EQ(d.outbound.entries.size(), 1u);
      EXPECT_EQ(d.outbound.entries[0].source.view(), "tcp://h");
      EXPECT_EQ(d.outbound.entries[0].for_task.view(), "x");
      // The queued entry changes its source in place. Queuing it anew without removing the old one
      // would give 140.
      EXPECT_EQ(d.outbound.queued_bytes, 70);
      EXPECT_TRUE(wmsgs.empty());
      // Frees the credit by hand, and the drain then sends the queued entry from its new source.
      d.incoming_count = 0;
      access(s).drain_outbound(Address("tcp://d"), wmsgs);
    } else {
      // W's charge is given back and the new send charged once.
      EXPECT_EQ(d.incoming_bytes, 70);
      // W's charge of 70 is returned before H's is added, so the count stays at 1 and the bytes do
      // not become 140.
      EXPECT_EQ(d.incoming_count, 1u);
      EXPECT_EQ(access(s).tables().pending_transfer_bytes, 70);
    }
    // Both remaining cases end the same way, with H asked to send k to D.
    ASSERT_EQ(wmsgs.count(Address("tcp://h")), 1u);
    const auto& sd = std::get<WorkerMessage::SendData>(wmsgs.at(Address("tcp://h"))[0]);
    EXPECT_EQ(sd.to_worker.view(), "tcp://d");
    EXPECT_THAT(sd.keys, ElementsAre(Key("k")));
  }
}

// t's message lets W drop k; before t is done, u arrives on X and k starts
// moving there from W. W's drop must not leave u without a way to get k.
TEST_F(Speculation, SendInFlightFromADroppedCopyIsServedByAnotherHolder) {
  access(st).tables().speculate_depth = 0;  // t is placed once k is in memory, so its message may release k
  add_worker("tcp://w");
  add_worker("tcp://h");
  add_worker("tcp://x");
  (void)submit({restricted(spec("k"), {"tcp://w"}), restricted(spec("t", {"k"}, 1), {"tcp://w"})}, {"t"});
  auto placed = finish("k", 30);
  const auto& msgs = placed.workers.at(Address("tcp://w"));
  const auto& ct = std::get<WorkerMessage::ComputeTask>(msgs.at(0));
  ASSERT_EQ(ct.key.view(), "t");
  // Without this entry W would have no leave to drop k, and the race below could not arise.
  ASSERT_THAT(ct.release_on_complete, ElementsAre(Key("k")));
  (void)drive(st).handle_data_received({Key("k")}, Address("tcp://w"), Address("tcp://h"));
  (void)submit({restricted(spec("u", {"k"}, 2), {"tcp://x"})}, {"u"}, "c2");
  auto rec = access(st).tables().pending_transfers.find({Key("k"), Address("tcp://x")});
  ASSERT_NE(rec, access(st).tables().pending_transfers.end());
  // The test needs W as the source, since it is W's copy that goes away.
  ASSERT_EQ(rec->second.source.view(), "tcp://w");
  auto out = finish("t", 10, {"k"});
  EXPECT_THAT(T("k").who_has.to_vector(), ElementsAre(Address("tcp://h")));
  // u keeps its placement: its input still comes, just from another worker.
  EXPECT_EQ(T("u").state, S::Processing);
  rec = access(st).tables().pending_transfers.find({Key("k"), Address("tcp://x")});
  ASSERT_NE(rec, access(st).tables().pending_transfers.end());
  EXPECT_EQ(rec->second.source.view(), "tcp://h");
  EXPECT_EQ(count_of<WorkerMessage::SendData>(out, "tcp://h"), 1u);
  // The change of source must not count the transfer twice against X.
  EXPECT_EQ(st.worker(Address("tcp://x"))->incoming_count, 1u);
  expect_valid();
  // W answers its old send: it no longer had the data. Nothing more to do.
  auto failed = drive(st).handle_transfer_failed({Key("k")}, Address("tcp://w"), Address("tcp://x"), "data not found on source worker");
  // The failure names W while the transfer now comes from H, so it is out of date. Acting on it
  // would send k again or take away the live transfer.
  EXPECT_EQ(count_of<WorkerMessage::SendData>(failed, "tcp://h"), 0u);
  EXPECT_EQ(access(st).tables().pending_transfers.find({Key("k"), Address("tcp://x")})->second.source.view(), "tcp://h");
  expect_valid();
  (void)drive(st).handle_data_received({Key("k")}, Address("tcp://h"), Address("tcp://x"));
  EXPECT_TRUE(access(st).tables().pending_transfers.empty());
  // The arrival from H closes the one entry and returns its charge, so nothing of the abandoned
  // send remains.
  EXPECT_EQ(st.worker(Address("tcp://x"))->incoming_count, 0u);
  expect_valid();
}

TEST_F(Speculation, DataNotFoundOnTheOnlyHolderRecomputesAndReplacesTheWaitingTask) {
  add_worker("tcp://w");
  add_worker("tcp://d");
  (void)submit({restricted(spec("k"), {"tcp://w"})}, {"k"});
  (void)finish("k", 30);
  (void)submit({restricted(spec("t", {"k"}, 1), {"tcp://d"})}, {"t"});
  // t was placed on D because k was in memory on W, and the transfer is already under way when W
  // reports the loss.
  ASSERT_TRUE(access(st).tables().pending_transfers.contains({Key("k"), Address("tcp://d")}));
  auto out = drive(st).handle_transfer_failed({Key("k")}, Address("tcp://w"), Address("tcp://d"),
                                       "data not found on source worker");
  EXPECT_EQ(T("k").state, S::Processing);
  // k may run only on W, so it is computed again on the very worker that lost it.
  EXPECT_EQ(T("k").processing_on->address.view(), "tcp://w");
  // t is taken back from D. It cannot go ahead with k this time, as it is restricted to D and k
  // runs on W.
  EXPECT_EQ(T("t").state, S::Waiting);
  EXPECT_TRUE(access(st).tables().pending_transfers.empty());
  EXPECT_EQ(st.worker(Address("tcp://d"))->incoming_count, 0u);
  expect_valid();
}

// ---- whole runs with speculation at its defaults ------------------------------------

TEST(SpeculationRuns, ChainAndTreeFinishWithEveryTaskComputedOnce) {
  // Runs the simulator with the default limits. some_ahead is left false where the graph does not
  // guarantee that a task goes ahead, so that the check is skipped rather than made to depend on
  // placement.
  struct Case {
    const char* name;
    size_t workers;
    bool tree;
    bool some_ahead;  // whether the run must send some task ahead
  } cases[] = {{"chain, one worker", 1, false, true},
               {"chain, three workers", 3, false, true},
               {"tree, one worker", 1, true, true},
               // Spread over four workers, a sum's two inputs rarely meet
               // on one worker before either is done.
               {"tree, four workers", 4, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator sim;
    for (size_t i = 0; i < c.workers; ++i) sim.add_worker(str_cat("tcp://w", i), 2);
    Key last;
    std::vector<TaskSpec> tasks;
    if (c.tree) {
      tasks = sim::tree_reduction(32, last);
    } else {
      tasks = sim::chain(40);
      last = tasks.back().key;
    }
    const size_t n = tasks.size();
    // tasks is copied here, while last is also needed for the checks and the release.
    sim.submit(tasks, {last});
    ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
    ASSERT_EQ(sim.failure, "");
    const TaskState* ts = sim.st.task(last);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->state, S::Memory);
    EXPECT_EQ(ts->who_has.size(), 1u);
    EXPECT_TRUE(sim.client("c1").in_memory.contains(last));
    uint64_t computed = 0;
    for (size_t i = 0; i < c.workers; ++i) computed += sim.fake(str_cat("tcp://w", i)).computed;
    // Each task counts once across all workers: tasks sent ahead were neither run twice nor left
    // out.
    EXPECT_EQ(computed, n);
    // Tasks sent ahead skip worker choice and its Placed event.
    size_t placed = 0;
    for (size_t i = 0; i < access(sim.st).tables().events.size(); ++i) placed += access(sim.st).tables().events.at(i).kind() == EventKind::Placed;
    if (c.some_ahead) {
      // All n tasks have run, so fewer than n Placed events means that at least one was sent
      // ahead.
      EXPECT_LT(placed, n);
    }
    sim.release({last});
    ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
    EXPECT_EQ(sim.st.task_count(), 0u);
  }
}

}  // namespace
}  // namespace lorvik::scheduler
