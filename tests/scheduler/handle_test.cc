// The one way into the scheduler state machine: the sender is the argument,
// never a field; refused messages leave the state alone; the tick expires
// leases on its own schedule; side effects go through the hooks; and each
// scheduler keeps its own counters and switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

// A manual clock that also keeps every span and log line.
class RecordingHooks final : public ManualClock {
 public:
  // Spans reach record_span in these tests because tracing is on from the start; several tests
  // compare the recorded names as an exact list, so an extra or missing span fails them.
  bool tracing_enabled() override { return true; }
  // Counts up before returning, so the first id handed out is 1 and not 0.
  uint64_t next_span_id() override { return ++span_ids; }
  void record_span(SpanEvent e) override { spans.push_back(std::move(e)); }
  // The target is ignored: one threshold covers all of them. A level equal to min_level passes, so
  // a filter of Warn lets warnings through and a filter of Error does not.
  bool log_enabled(LogLevel level, std::string_view) override { return level >= min_level; }
  // Stores whatever it is given, without checking min_level, and drops the level. A test that
  // finds no line therefore shows that the state machine asked log_enabled first, and a test that
  // cares about a line's level has to probe it by moving the filter.
  void log(LogLevel, std::string_view target, std::string_view message) override {
    lines.push_back(std::string(target) + ": " + std::string(message));
  }
  std::vector<std::string> span_names() const {
    std::vector<std::string> out;
    for (const auto& s : spans) out.emplace_back(s.name);
    return out;
  }
  // Tests change this between messages, with no call to tell the scheduler about it.
  LogLevel min_level = LogLevel::Info;
  uint64_t span_ids = 0;
  std::vector<SpanEvent> spans;
  std::vector<std::string> lines;
};

// All specs get the same priority, so a test built on them must not count on priority to order its
// tasks.
TaskSpec spec(std::string key, std::vector<std::string> deps = {}) {
  TaskSpec s;
  s.key = Key(key);
  s.run_spec = SharedBytes(std::string_view("run"));
  for (auto& d : deps) s.dependencies.push_back(Key(d));
  s.priority = Priority{0, 0};
  return s;
}

// The address given here must also be the sender passed to handle, or the registration is refused;
// one thread is the least a worker may register with.
SchedulerMessage::RegisterWorker registration(const char* address) {
  SchedulerMessage::RegisterWorker reg;
  reg.address = Address(address);
  reg.nthreads = 1;
  return reg;
}

// Fixture for one scheduler on recording hooks. Tests push messages in through send, then look at
// the returned outbox, at the tables and at what the hooks kept. The cluster starts empty, so each
// test adds its own workers.
class Handle : public ::testing::Test {
 protected:
  explicit Handle(Settings settings = {})
      : hooks(std::make_shared<RecordingHooks>()), st(std::move(settings), hooks) {}

  // Unwraps the result through must, so it suits only messages that should be accepted. A test of
  // refusals calls st.handle itself and inspects the error.
  Outbox send(const char* from, SchedulerMessage msg) { return must(st.handle(SharedString(from), std::move(msg))); }
  void add_worker(const char* address) { (void)send(address, registration(address)); }
  // Follows processing_on without a check, so the key must belong to a task that is on a worker at
  // that moment. Call it before reporting the task finished and keep the returned copy.
  Address where(const char* key) { return st.task(Key(key))->processing_on->address; }
  // The display call sits on the failure branch of the assertion and runs only when there is an
  // error to show; an empty result is not dereferenced.
  void expect_valid() {
    auto e = st.try_validate_state();
    EXPECT_FALSE(e.has_value()) << e->display();
  }

  // Must stay declared before st: members are built in declaration order, and st's initializer
  // reads this pointer.
  std::shared_ptr<RecordingHooks> hooks;
  SchedulerState st;
};

// Sends the same completion claim twice with sender and field swapped. First the wrong worker
// names the right one and changes nothing, then the right worker names the wrong one and the task
// reaches memory.
TEST_F(Handle, ReportsAreTakenFromTheSenderWhateverTheirFieldsSay) {
  add_worker("tcp://a");
  add_worker("tcp://b");
  (void)send("cl", SchedulerMessage::UpdateGraph{{spec("x")}, {Key("x")}, SharedString("someone-else"), {}, {}});
  // The submission belongs to the client that sent it.
  EXPECT_TRUE(st.tables().clients.at(ClientId("cl")).wants_what.contains(Key("x")));
  EXPECT_FALSE(st.tables().clients.contains(ClientId("someone-else")));
  // Placement may choose either worker, so the test asks where x went and takes the remaining one
  // as the impostor.
  const Address on = where("x");
  const char* other = on == Address("tcp://a") ? "tcp://b" : "tcp://a";

  // Another worker claiming to be the one that ran it is stale.
  SchedulerMessage::TaskFinished claim;
  claim.key = Key("x");
  claim.worker = on;
  (void)send(other, claim);
  EXPECT_EQ(st.task(Key("x"))->state, S::Processing);

  // The worker that ran it is heard, whatever name its message carries.
  claim.worker = SharedString(other);
  Outbox out = send(on.str().c_str(), claim);
  EXPECT_EQ(st.task(Key("x"))->state, S::Memory);
  // The client that wanted x hears about it in the same outbox that the completion produced.
  ASSERT_EQ(out.clients.count(ClientId("cl")), 1u);
  expect_valid();
}

// Runs each refused message against a scheduler holding one worker. The error text must match
// exactly, and neither the worker count nor the running event total may move, so a message that
// was half applied before its refusal would show.
TEST_F(Handle, RefusedMessagesLeaveTheStateAlone) {
  add_worker("tcp://a");
  struct Case {
    const char* from;
    SchedulerMessage msg;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"tcp://b", registration("tcp://x"),
                   "RegisterWorker for tcp://x arrived from peer tcp://b; a worker registers under its own address"});
  SchedulerMessage::RegisterWorker idle = registration("tcp://z");
  // Sender and address agree here, so the thread count is the only ground left for refusing it.
  idle.nthreads = 0;
  cases.push_back({"tcp://z", idle, "worker tcp://z registered with 0 threads; at least one is required"});
  cases.push_back({"tcp://c", SchedulerMessage::TransferFailed{{Key("k")}, SharedString("tcp://a"),
                                                                SharedString("tcp://b"), "reset"},
                   "TransferFailed from tcp://c names a transfer from tcp://a to tcp://b; only its source or "
                   "destination reports it"});
  cases.push_back({"cl", SchedulerMessage::QueryDumpState{7},
                   "QueryDumpState is answered by the scheduler service, not the state machine"});
  cases.push_back({"cl", SchedulerMessage::SubmitExpression{},
                   "SubmitExpression is answered by the scheduler service, not the state machine"});
  for (auto& c : cases) {
    // Read again for every case, so that a failure points at the message that logged something.
    const uint64_t events = st.tables().event_log_total;
    // Moves the message out of the case, which is why the loop variable is not const; the sender
    // and expected error remain usable afterwards.
    auto r = st.handle(SharedString(c.from), std::move(c.msg));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(st.worker_count(), 1u);
    EXPECT_EQ(st.tables().event_log_total, events);
  }
}

TEST_F(Handle, EitherEndOfASendReportsItsFailure) {
  for (const char* w : {"tcp://a", "tcp://b"}) add_worker(w);
  (void)send("cl", SchedulerMessage::UpdateGraph{{spec("in")}, {Key("in")}, SharedString("cl"), {}, {}});
  const Address src = where("in");
  // With two workers, the one that does not hold the key is the destination.
  const Address dest(src == Address("tcp://a") ? "tcp://b" : "tcp://a");
  TaskFinishedSpec f;
  f.key = Key("in");
  f.nbytes = 10;
  (void)send(src.str().c_str(), SchedulerMessage::TasksFinished{src, {f}});
  // The source reports in the first round and the destination in the second. The counter is
  // cumulative, hence 1 after the first report and 2 after the second.
  for (const Address& reporter : {src, dest}) {
    WorkerMsgs w;
    // Opens the transfer directly through the test access, so no dependent task is needed. The
    // send order written to w is dropped: only the pending entry, keyed by key and destination,
    // matters for the report that follows.
    access(st).issue_or_defer_send(src, Key("in"), 10, dest, std::nullopt, w);
    ASSERT_TRUE(st.tables().pending_transfers.contains({Key("in"), dest}));
    (void)send(reporter.str().c_str(), SchedulerMessage::TransferFailed{{Key("in")}, src, dest, "reset"});
    EXPECT_EQ(st.tables().cells.counters->transfer_failures_total.load(), reporter == src ? 1u : 2u);
  }
  expect_valid();
}

// Closing is a request to the worker. The count stays at 1 after the message, so the scheduler
// does not treat the worker as gone merely because it was asked to close.
TEST_F(Handle, CloseWorkerAsksTheWorkerToCloseAndKeepsItRegistered) {
  add_worker("tcp://a");
  Outbox out = send("cl", SchedulerMessage::CloseWorker{SharedString("tcp://a"), "scale down"});
  ASSERT_EQ(out.workers.at(Address("tcp://a")).size(), 1u);
  EXPECT_EQ(std::get<WorkerMessage::Close>(out.workers.at(Address("tcp://a"))[0]).reason, "scale down");
  EXPECT_EQ(st.worker_count(), 1u);
}

// The client wants only y, yet both tasks must vanish: x was kept for y alone. That is why the log
// line speaks of 1 key while the task count drops from 2 to 0.
TEST_F(Handle, ADepartedClientReleasesWhatItWantedAndLeavesNoTrace) {
  add_worker("tcp://a");
  (void)send("cl", SchedulerMessage::RegisterClient{SharedString("cl")});
  (void)send("cl", SchedulerMessage::UpdateGraph{{spec("x"), spec("y", {"x"})}, {Key("y")}, SharedString("cl"), {}, {}});
  // Gives the client a metrics sample and an open phase, so the checks after the disconnect have
  // something to find gone.
  SchedulerMessage::ClientTelemetry t;
  t.metrics.push_back(ClientMetricsPoint{1, 5.0, 100});
  t.events.push_back(ClientEventWire{"client_phase_start", std::nullopt, {{"phase", "compute"}}});
  (void)send("cl", t);
  ASSERT_TRUE(st.tables().active_client_phases.contains(ClientId("cl")));
  Outbox out = send("cl", SchedulerMessage::PeerDisconnected{"cl", "eof"});
  EXPECT_FALSE(st.tables().clients.contains(ClientId("cl")));
  EXPECT_FALSE(st.tables().client_metrics.contains(ClientId("cl")));
  EXPECT_FALSE(st.tables().active_client_phases.contains(ClientId("cl")));
  EXPECT_EQ(st.task_count(), 0u);
  // The running task is cancelled.
  bool cancelled = false;
  // Searches all messages to the worker, since the outbox may hold others beside the cancel.
  for (const auto& m : out.workers.at(Address("tcp://a"))) {
    if (auto* c = std::get_if<WorkerMessage::CancelCompute>(&m)) cancelled |= c->key == Key("x");
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(hooks->lines.back(), "lifecycle: Client cl disconnected (eof); releasing 1 keys");
  expect_valid();
}

// The release line names every key, so it is written only while debug
// lines are wanted.
TEST_F(Handle, AReleaseNamesItsKeysOnlyWhenDebugLinesAreWanted) {
  add_worker("tcp://a");
  (void)send("cl", SchedulerMessage::UpdateGraph{{spec("x"), spec("y")}, {Key("x"), Key("y")}, SharedString("cl"), {}, {}});
  // The key list is part of the expected text, so the count below matches only a line that names x
  // and nothing else.
  const std::string line = R"(scheduling: Client cl releases keys: ["x"])";
  (void)send("cl", SchedulerMessage::ClientReleasesKeys{{Key("x")}, SharedString("cl")});
  EXPECT_EQ(std::count(hooks->lines.begin(), hooks->lines.end(), line), 0);
  // The same release is sent again under the new filter. The client has already let go of x by
  // then, and the line is written all the same: it follows the message, not a change in what is
  // wanted.
  hooks->min_level = LogLevel::Debug;
  (void)send("cl", SchedulerMessage::ClientReleasesKeys{{Key("x")}, SharedString("cl")});
  EXPECT_EQ(std::count(hooks->lines.begin(), hooks->lines.end(), line), 1) << ::testing::PrintToString(hooks->lines);
  expect_valid();
}

// The debug lines written for every transition and placement ask the filter
// once per message, and each message asks it again: a filter turned on or
// off between two messages is obeyed from the second on.
// Dependents start only once their inputs are done, so a completion places them.
class HandleUnspeculative : public Handle {
 protected:
  // Static because the constructor calls it to build the argument for the base class, before any
  // part of this object exists.
  static Settings unspeculative() {
    Settings s;
    // With depth 0, y in a chain x, y, z has no worker until x is reported finished. Tests use
    // this to know which message causes a placement.
    s.speculate_depth = 0;
    return s;
  }
  HandleUnspeculative() : Handle(unspeculative()) {}
};

// Walks the chain x, y, z with the filter at Info, then Debug, then Info again. Each finish places
// the next task, so the second and third messages do the same kind of work and differ only in
// whether lines are wanted.
TEST_F(HandleUnspeculative, PerTaskDebugLinesFollowTheFilterFromOneMessageToTheNext) {
  add_worker("tcp://a");
  // Counts over the lines held at the time of the call, so clearing them starts a new count.
  auto lines_of = [&](std::string_view target) {
    return std::count_if(hooks->lines.begin(), hooks->lines.end(),
                         [&](const std::string& l) { return l.starts_with(target); });
  };
  const std::string_view transitions = "lorvik_core::scheduler::transitions: ";
  const std::string_view placements = "scheduling: ";
  auto finish = [&](const char* key) {
    TaskFinishedSpec f;
    f.key = Key(key);
    (void)send("tcp://a", SchedulerMessage::TasksFinished{Address("tcp://a"), {f}});
  };
  (void)send("cl", SchedulerMessage::UpdateGraph{{spec("x"), spec("y", {"x"}), spec("z", {"y"})},
                                                 {Key("z")}, SharedString("cl"), {}, {}});
  EXPECT_EQ(lines_of(transitions), 0);
  hooks->min_level = LogLevel::Debug;
  finish("x");
  EXPECT_GT(lines_of(transitions), 0) << ::testing::PrintToString(hooks->lines);
  // Finishing x places y, and that one placement must give one line, not several.
  EXPECT_EQ(std::count(hooks->lines.begin(), hooks->lines.end(), "scheduling: y \u2192 tcp://a"), 1)
      << ::testing::PrintToString(hooks->lines);
  hooks->lines.clear();
  hooks->min_level = LogLevel::Info;
  finish("y");
  EXPECT_EQ(lines_of(transitions), 0) << ::testing::PrintToString(hooks->lines);
  EXPECT_EQ(lines_of(placements), 0) << ::testing::PrintToString(hooks->lines);
  // Shows that the quiet message did place z; without this, missing lines could also mean that
  // nothing happened.
  EXPECT_EQ(st.task(Key("z"))->state, S::Processing);
  expect_valid();
}

// A batch of completion reports stamps every event it appends, the
// transitions and placements it sets off included, with one time, taken when
// the batch starts; other messages read the clock for each event. The clock
// here moves on every read, so a second read would show.
TEST(HandleStamps, ACompletionBatchStampsAllItsEventsWithOneTime) {
  class TickingClock final : public ManualClock {
   public:
    // Steps by 1'000'000 ns, which is 1000 microseconds, so two reads still differ once stamps are
    // kept in microseconds.
    uint64_t monotonic_ns() override { return mono += 1'000'000; }
  };
  auto clock = std::make_shared<TickingClock>();
  Settings unspeculative;
  // Leaves y unplaced until x finishes, so that its placement event falls inside the completion
  // batch under test.
  unspeculative.speculate_depth = 0;
  SchedulerState ticking(unspeculative, clock);
  auto deliver = [&](const char* from, SchedulerMessage msg) {
    return must(ticking.handle(SharedString(from), std::move(msg)));
  };
  (void)deliver("tcp://a", registration("tcp://a"));
  (void)deliver("cl", SchedulerMessage::UpdateGraph{{spec("x"), spec("y", {"x"})}, {Key("y")}, SharedString("cl"),
                                                    {}, {}});
  // A live reference, not a copy: it grows with later messages, and the saved size marks where the
  // batch's own events begin.
  const EventLog& log = ticking.tables().events;
  const size_t before = log.size();
  // Ingestion read the clock for each of its events.
  std::vector<uint64_t> ingest_stamps;
  for (size_t i = 0; i < before; ++i) ingest_stamps.push_back(log.at(i).timestamp_us);
  // Guards the check further down. If the clock stood still, equal stamps in the batch would prove
  // nothing, so ingestion must first show at least two different ones.
  EXPECT_GT(std::set<uint64_t>(ingest_stamps.begin(), ingest_stamps.end()).size(), 1u);

  TaskFinishedSpec f;
  f.key = Key("x");
  (void)deliver("tcp://a", SchedulerMessage::TasksFinished{Address("tcp://a"), {f}});
  // Needs at least three new events, which also makes the read at index before valid in the loop.
  ASSERT_GT(log.size(), before + 2);  // completed, x to memory, y placed and moved on
  // Equal stamps would also come from a batch that logged only one kind of event, so the kinds are
  // collected to show that the report, a transition and a placement were all covered.
  std::set<EventKind> kinds;
  for (size_t i = before; i < log.size(); ++i) {
    kinds.insert(log.at(i).kind());
    EXPECT_EQ(log.at(i).timestamp_us, log.at(before).timestamp_us) << "event " << i;
  }
  EXPECT_TRUE(kinds.contains(EventKind::TaskCompleted));
  EXPECT_TRUE(kinds.contains(EventKind::Transition));
  EXPECT_TRUE(kinds.contains(EventKind::Placed));
}

// Checks two limits on samples, one per message and one on the whole history, then opens a phase
// and closes it with a matching span while two other spans are turned away.
TEST_F(Handle, ClientTelemetryKeepsPhasesEventsAndTheNewestSamples) {
  // One message keeps at most its newest 100 samples; many fill the history.
  SchedulerMessage::ClientTelemetry burst;
  // Samples are numbered 0 to 149. Keeping the newest 100 leaves 50 to 149, so the front must be
  // 50.
  for (uint64_t i = 0; i < 150; ++i) burst.metrics.push_back(ClientMetricsPoint{i, 1.0, i});
  (void)send("cl", burst);
  ASSERT_EQ(st.tables().client_metrics.at(ClientId("cl")).size(), 100u);
  EXPECT_EQ(st.tables().client_metrics.at(ClientId("cl")).front().timestamp_ns, 50u);
  // Sends kClientMetricsHistory + 5 samples in chunks of at most 100, so the limit per message
  // trims none of them. With the 100 left from the burst, 105 are too many: the burst goes first,
  // then samples 0 to 4, which leaves 5 at the front and kClientMetricsHistory + 4 at the back.
  for (uint64_t first = 0; first < kClientMetricsHistory + 5; first += 100) {
    SchedulerMessage::ClientTelemetry t;
    for (uint64_t i = first; i < std::min<uint64_t>(first + 100, kClientMetricsHistory + 5); ++i) {
      t.metrics.push_back(ClientMetricsPoint{i, 1.0, i});
    }
    (void)send("cl", t);
  }
  SchedulerMessage::ClientTelemetry t;
  // The trace id travels as text here and as the number 9 in the span that closes the phase; the
  // two must match.
  t.events.push_back(ClientEventWire{"client_phase_start", Key("k"), {{"phase", "gather"}, {"trace_id", "9"}}});
  (void)send("cl", t);
  const auto& history = st.tables().client_metrics.at(ClientId("cl"));
  ASSERT_EQ(history.size(), kClientMetricsHistory);
  EXPECT_EQ(history.front().timestamp_ns, 5u);
  EXPECT_EQ(history.back().timestamp_ns, kClientMetricsHistory + 4);
  // Hundreds of samples came before, yet the log holds a single event: samples go to the history
  // and not to the event log.
  ASSERT_EQ(st.tables().events.size(), 1u);
  const auto& ev = std::get<event::ClientEvent>(st.tables().events.at(0).data);
  EXPECT_EQ(ev.client_event_kind, "client_phase_start");
  EXPECT_EQ(st.tables().active_client_phases.at(ClientId("cl")).name, "gather");

  // A span of the phase's name and trace ends it; only the client's own
  // known span names are recorded.
  SchedulerMessage::ClientTelemetry spans;
  // Three outcomes in one message: a name without the client prefix, a client name that is not
  // known, and the one that ends the open phase. The refused two come first, so they must not stop
  // the third from being handled.
  for (const char* name : {"worker.idle", "client.custom", "client.gather"}) {
    SpanEventWire w;
    w.name = name;
    w.trace_id = 9;
    spans.spans.push_back(w);
  }
  hooks->lines.clear();
  (void)send("cl", spans);
  EXPECT_FALSE(st.tables().active_client_phases.contains(ClientId("cl")));
  EXPECT_EQ(hooks->span_names(), std::vector<std::string>{"client.gather"});
  EXPECT_EQ(hooks->lines, (std::vector<std::string>{
                              "lifecycle: Dropped client-pushed span with non-client name: \"worker.idle\"",
                              "lifecycle: Dropped client span with unknown name: \"client.custom\""}));
}

TEST_F(Handle, TheStateMachinesSpansGoThroughTheHooks) {
  add_worker("tcp://a");
  (void)send("cl", SchedulerMessage::UpdateGraph{{spec("x"), spec("y", {"x"})}, {Key("y")}, SharedString("cl"), {}, {}});
  // Spans appear in the order they are recorded, which puts the one covering the whole message
  // last; the check of back() below relies on that.
  EXPECT_EQ(hooks->span_names(),
            (std::vector<std::string>{"scheduler.ingest.add_tasks", "scheduler.ingest.reverse_deps",
                                      "scheduler.ingest.mark_keys", "scheduler.decide_worker",
                                      "scheduler.ingest.transitions", "scheduler.ingest.release",
                                      "scheduler.handle_update_graph"}));
  // Two tasks were submitted, and the outer span counts them.
  EXPECT_EQ(hooks->spans.back().count, 2u);
  hooks->spans.clear();
  TaskFinishedSpec f;
  f.key = Key("x");
  (void)send("tcp://a", SchedulerMessage::TasksFinished{Address("tcp://a"), {f}});
  // Asserted, not merely expected, because back() on an empty vector is undefined.
  ASSERT_FALSE(hooks->spans.empty());
  EXPECT_STREQ(hooks->spans.back().name, "scheduler.tasks_finished");
  EXPECT_EQ(hooks->spans.back().count, 1u);
  hooks->spans.clear();
  (void)send("tcp://a", SchedulerMessage::DataReceived{{Key("x"), Key("gone")}, SharedString("tcp://b"),
                                                       SharedString("tcp://a")});
  ASSERT_EQ(hooks->spans.size(), 1u);
  EXPECT_STREQ(hooks->spans[0].name, "scheduler.data_received");
  // Counts the keys in the message, not the replicas gained: "gone" belongs to no task and is
  // still counted.
  EXPECT_EQ(hooks->spans[0].count, 2u);
}

// Covers a receiver the scheduler no longer knows and then a registered one. The first must gain
// no replica, and the second must be credited once even though it reports twice.
TEST_F(Handle, TransferReportsOfAGoneReceiverFreeWhatNobodyWants) {
  add_worker("tcp://a");
  (void)send("cl", SchedulerMessage::UpdateGraph{{spec("x")}, {Key("x")}, SharedString("cl"), {}, {}});
  TaskFinishedSpec f;
  f.key = Key("x");
  // This size is what the receiver is credited with later, hence the 100 expected for
  // bytes_received.
  f.nbytes = 100;
  (void)send("tcp://a", SchedulerMessage::TasksFinished{Address("tcp://a"), {f}});
  ASSERT_EQ(st.task(Key("x"))->state, S::Memory);

  // A receiver removed while its report was on the way: a key nobody has is
  // freed on it; a key in memory elsewhere is left to its own end.
  Outbox out = send("tcp://gone", SchedulerMessage::DataReceived{{Key("x"), Key("nothing")}, SharedString("tcp://a"),
                                                                 SharedString("tcp://gone")});
  // The answer goes to an address that is not registered, so the outbox must carry messages for
  // workers outside the worker table.
  ASSERT_EQ(out.workers.count(Address("tcp://gone")), 1u);
  const auto& msgs = out.workers.at(Address("tcp://gone"));
  ASSERT_EQ(msgs.size(), 1u);
  const auto* freed = std::get_if<WorkerMessage::FreeKeys>(&msgs[0]);
  ASSERT_NE(freed, nullptr);
  EXPECT_EQ(freed->keys, std::vector<Key>{Key("nothing")});
  // Still one holder: the departed receiver was not recorded as having a copy of x.
  EXPECT_EQ(st.task(Key("x"))->who_has.size(), 1u);

  // A registered receiver's bytes received rise with each new replica, once.
  add_worker("tcp://b");
  // The second report names a replica that is already known. Had it counted again, the total would
  // be 200.
  for (int i = 0; i < 2; ++i) {
    (void)send("tcp://b", SchedulerMessage::DataReceived{{Key("x")}, SharedString("tcp://a"), SharedString("tcp://b")});
  }
  EXPECT_EQ(st.worker(Address("tcp://b"))->metrics.bytes_received, 100u);
  EXPECT_EQ(st.task(Key("x"))->who_has.size(), 2u);
  expect_valid();
}

// Depth 0 matters for the y case: its input x is unfinished, so y is still waiting without a
// worker when the client asks for it.
TEST_F(HandleUnspeculative, HeartbeatAndResultRequestLinesAtTheirLevels) {
  add_worker("tcp://a");
  (void)send("cl", SchedulerMessage::UpdateGraph{{spec("x"), spec("y", {"x"})}, {Key("y")}, SharedString("cl"), {}, {}});
  hooks->min_level = LogLevel::Trace;
  hooks->lines.clear();
  WorkerMetrics m;
  // Chosen to show the rounding to one decimal: 12.36 is printed as 12.4.
  m.cpu_percent = 12.36;
  m.memory_bytes = 2048;
  (void)send("tcp://a", SchedulerMessage::Heartbeat{SharedString("tcp://a"), m});
  (void)send("tcp://nobody", SchedulerMessage::Heartbeat{SharedString("tcp://nobody"), m});  // not registered: no line
  // Comparing the whole list also proves that the heartbeat from the unregistered worker wrote
  // nothing.
  EXPECT_EQ(hooks->lines, std::vector<std::string>{"memory: Heartbeat from tcp://a: cpu=12.4% mem=2048 bytes"});

  // Unknown keys warn; the others tell at info what will happen.
  struct Case {
    const char* key;
    LogLevel level;
    std::string line;
  } cases[] = {
      {"nope", LogLevel::Warn, "client: ClientDesires for unknown key nope from client cl \u2014 silently dropped"},
      {"x", LogLevel::Info, "client: ClientDesires for key x (client cl): state=Processing, sending GetData to tcp://a"},
      {"y", LogLevel::Info,
       "client: ClientDesires for key y (client cl): state=Waiting, no worker yet \u2014 GetData will fire when the "
       "task is assigned"},
  };
  for (const Case& c : cases) {
    // The hooks do not keep a line's level, so it is pinned from both sides. The line must appear
    // with the filter at its own level, which rules out a lower one, and vanish at Error, which
    // rules out Error itself.
    for (LogLevel filter : {c.level, LogLevel::Error}) {
      hooks->min_level = filter;
      hooks->lines.clear();
      (void)send("cl", SchedulerMessage::ClientDesires{{Key(c.key)}, SharedString("cl")});
      if (filter == c.level) {
        EXPECT_EQ(hooks->lines, std::vector<std::string>{c.line}) << c.key;
      } else {
        EXPECT_TRUE(hooks->lines.empty()) << c.key;
      }
    }
  }
}

// The placement times itself; its span is stamped from the same two clock
// readings (converted by the hooks), not from two more reads of the span
// clock.
TEST(HandleSpans, APlacementsSpanIsStampedFromItsTimersReadings) {
  // The span clock stands still at this value, so a span stamped from it can be told from one
  // stamped from converted readings.
  constexpr uint64_t kRead = 7;
  class SpanClock final : public ManualClock {
   public:
    // Moves on every read, so the start and end of the placement come from two different readings.
    uint64_t monotonic_ns() override { return mono += 1'000; }
    bool tracing_enabled() override { return true; }
    uint64_t span_now_ns() override { return kRead; }
    // Keeps each reading it is asked to convert and scales it by 10. A span stamped with the raw
    // reading, without conversion, would then fail the comparison.
    uint64_t span_ns_at(uint64_t monotonic) override {
      converted.push_back(monotonic);
      return monotonic * 10;
    }
    void record_span(SpanEvent e) override { spans.push_back(std::move(e)); }
    std::vector<uint64_t> converted;
    std::vector<SpanEvent> spans;
  };
  auto clock = std::make_shared<SpanClock>();
  SchedulerState st(Settings{}, clock);
  (void)must(st.handle(SharedString("tcp://a"), registration("tcp://a")));
  (void)must(st.handle(SharedString("cl"),
                       SchedulerMessage::UpdateGraph{{spec("x")}, {Key("x")}, SharedString("cl"), {}, {}}));
  // Points into the recorded spans, which is valid because no further message is handled and the
  // vector no longer grows.
  const SpanEvent* decide = nullptr;
  for (const SpanEvent& e : clock->spans) {
    if (std::string_view(e.name) == "scheduler.decide_worker") decide = &e;
    else EXPECT_EQ(e.start_ns, kRead) << e.name;  // the other spans read the span clock
  }
  ASSERT_NE(decide, nullptr);
  // One task gives one placement, so two conversions are expected: its start and then its end. A
  // third would mean that another span was stamped this way too.
  ASSERT_EQ(clock->converted.size(), 2u);
  EXPECT_LT(clock->converted[0], clock->converted[1]);
  EXPECT_EQ(decide->start_ns, clock->converted[0] * 10);
  EXPECT_EQ(decide->end_ns, clock->converted[1] * 10);
  EXPECT_EQ(st.task(Key("x"))->state, S::Processing);
}

// Starts every test with key "in" in memory on src and one transfer of it to dest pending, so a
// test only has to move the clock and tick.
class HandleLeases : public Handle {
 protected:
  static Settings with_timeout(uint64_t ns) {
    Settings s;
    s.transfer_timeout_ns = ns;
    return s;
  }
  // The defaults come to 10 seconds. The body may send messages because the base class, with its
  // scheduler, is already built. The send order in w is discarded, so dest never reports and the
  // lease can end only by expiry.
  explicit HandleLeases(uint64_t timeout_ns = 10'000'000'000) : Handle(with_timeout(timeout_ns)) {
    for (const char* w : {"tcp://a", "tcp://b"}) add_worker(w);
    (void)send("cl", SchedulerMessage::UpdateGraph{{spec("in")}, {Key("in")}, SharedString("cl"), {}, {}});
    src = where("in");
    dest = Address(src == Address("tcp://a") ? "tcp://b" : "tcp://a");
    TaskFinishedSpec f;
    f.key = Key("in");
    (void)send(src.str().c_str(), SchedulerMessage::TasksFinished{src, {f}});
    WorkerMsgs w;
    access(st).issue_or_defer_send(src, Key("in"), 10, dest, std::nullopt, w);
  }
  uint64_t failures() const { return st.tables().cells.counters->transfer_failures_total.load(); }
  Address src, dest;
};

TEST_F(HandleLeases, TheTickFailsLeasesOlderThanTheSettingAtMostEveryHundredMilliseconds) {
  (void)st.tick(hooks->wall);  // a scan with nothing overdue
  // With the lease issued at T, the clock now reads T + 10 s. The next tick, at T + 9.95 s, scans
  // and finds the lease too young; the one at T + 10 s comes 50 ms after that scan and is skipped.
  hooks->advance(10'000'000'000);
  (void)st.tick(hooks->wall - 50'000'000);  // the lease is not yet that old
  (void)st.tick(hooks->wall);  // old enough, but within 100 ms of the last scan
  EXPECT_EQ(failures(), 0u);
  // Now T + 10.1 s: 150 ms after the last scan, so a new one runs, and the lease is 10.1 s old
  // against a limit of 10 s.
  hooks->advance(100'000'000);
  Outbox out = st.tick(hooks->wall);
  EXPECT_EQ(failures(), 1u);
  // Retried from the same source, under a fresh lease.
  EXPECT_EQ(st.tables().pending_transfer_started.at({Key("in"), dest}), hooks->wall);
  // The new send order is addressed to the source, which has to do the sending again.
  EXPECT_EQ(out.workers.count(src), 1u);
  expect_valid();
}

class HandleLeasesOff : public HandleLeases {
 protected:
  HandleLeasesOff() : HandleLeases(0) {}
};

TEST_F(HandleLeasesOff, ATimeoutOfZeroNeverExpiresALease) {
  // 1000 seconds, a hundred times the fixture's default timeout, so a zero that fell back to that
  // default would show as a failure.
  hooks->advance(1'000'000'000'000);
  EXPECT_TRUE(st.tick(hooks->wall).workers.empty());
  EXPECT_EQ(failures(), 0u);
  EXPECT_EQ(st.tables().pending_transfers.size(), 1u);
}

TEST(HandleHooks, AStateWithoutHooksIsRefused) {
  // The threadsafe style runs the test again in a fresh child process up to the statement that
  // should die.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ SchedulerState st(Settings{}, nullptr); }, "SchedulerState needs hooks");
}

// Both schedulers use the same hooks and run one after the other, so only counters or switches
// held in common could let one run show up in the other.
TEST(HandleCells, TwoSchedulersInOneProcessShareNothing) {
  // Returns void because the ASSERT macros require it. A failed ASSERT leaves only this lambda and
  // not the test, so the counter checks after the call still run.
  auto run = [](SchedulerState& st, int tasks) {
    ASSERT_TRUE(st.handle(Address("tcp://w"), registration("tcp://w")).ok());
    std::vector<TaskSpec> specs;
    std::vector<Key> keys;
    for (int i = 0; i < tasks; ++i) {
      specs.push_back(spec(str_cat("t-", i)));
      keys.emplace_back(str_cat("t-", i));
    }
    ASSERT_TRUE(st.handle(ClientId("c"), SchedulerMessage::UpdateGraph{specs, keys, ClientId("c"), {}, {}}).ok());
  };
  // Validation is switched on through the settings of one scheduler only; the other must still
  // read false afterwards.
  Settings checked;
  checked.validate = true;
  auto hooks = std::make_shared<ManualClock>();
  SchedulerState one(checked, hooks);
  SchedulerState two(Settings{}, hooks);
  run(one, 3);
  EXPECT_EQ(one.tables().cells.counters->tasks_submitted.load(), 3u);
  EXPECT_EQ(two.tables().cells.counters->tasks_submitted.load(), 0u);
  EXPECT_EQ(two.tables().cells.counters->first_progress_ns.load(), 0u);
  EXPECT_NE(one.tables().cells.counters->first_progress_ns.load(), 0u);
  EXPECT_TRUE(one.tables().cells.validate->load());
  EXPECT_FALSE(two.tables().cells.validate->load());
  // Runs the second scheduler after the first has been checked, so leaks in the other direction
  // are tested too: 3 must stay 3, not become 5.
  run(two, 2);
  EXPECT_EQ(one.tables().cells.counters->tasks_submitted.load(), 3u);
  EXPECT_EQ(two.tables().cells.counters->tasks_submitted.load(), 2u);
}

TEST(HandleCellsDeathTest, TheProcessValidationSwitchReachesARunningScheduler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto hooks = std::make_shared<ManualClock>();
  SchedulerState st(Settings{}, hooks);
  ASSERT_TRUE(st.handle(Address("tcp://w"), registration("tcp://w")).ok());
  // Returns success as a bool, so a caller can assert on it or, inside the death statement, ignore
  // it.
  auto submit = [&st](const char* key) {
    return st.handle(ClientId("c"), SchedulerMessage::UpdateGraph{{spec(key)}, {Key(key)}, ClientId("c"), {}, {}}).ok();
  };
  ASSERT_TRUE(submit("a"));
  // A broken record goes unnoticed while the switch is off ...
  access(st).worker(Address("tcp://w"))->processing.clear();  // "a" runs there all the same
  // Accepted although the worker's record no longer lists "a": with validation off, nothing
  // compares the two.
  ASSERT_TRUE(submit("b"));
  // The switch is turned on only inside the death statement, which runs in the child process, so
  // it stays off here and for tests that run later in this process.
  EXPECT_FALSE(process_validation());
  // ... and stops the process at the next batch once it is on.
  EXPECT_DEATH(
      {
        set_process_validation(true);
        (void)submit("c");
      },
      "Scheduler state validation failed");
}

}  // namespace
}  // namespace lorvik::scheduler
