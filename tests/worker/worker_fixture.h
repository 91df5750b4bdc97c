// Shared test scaffolding for the worker state machine: fake hooks with a
// settable clock and captured logs and spans, a counting value type, and a
// fixture whose verbs read like scenarios and check the record's invariants
// after every call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "worker/state/state.h"

namespace lorvik::worker {

// Holds its own copies of target and text, because log() receives string views that need not
// outlive the call.
struct CapturedLog {
  LogLevel level;
  std::string target;
  std::string text;
};

// Stands in for the clocks, the tracer and the logger. The clocks are plain fields that move only
// when a test changes them, so durations can be checked exactly.
class FakeHooks : public Hooks {
 public:
  // The two clocks are independent and start at different values. A test that advances `wall`
  // leaves span_clock where it was, so mixing them up changes the result.
  uint64_t wall = 1'000'000'000'000;
  uint64_t span_clock = 5'000'000'000;
  bool tracing = true;
  uint64_t span_ids = 0;
  std::vector<SpanEvent> spans;
  std::vector<CapturedLog> logs;
  int discards = 0;

  uint64_t wall_now_ns() override { return wall; }
  uint64_t span_now_ns() override { return span_clock; }
  bool tracing_enabled() override { return tracing; }
  // Increments before returning, so the first id is 1.
  uint64_t next_span_id() override { return ++span_ids; }
  void record_span(SpanEvent ev) override { spans.push_back(std::move(ev)); }
  // Only counts the calls. Spans recorded earlier stay in `spans`, so a test can still look at
  // them.
  void discard_spans() override { ++discards; }
  // Every level and target is enabled, so a message guarded by this check also reaches `logs`.
  bool log_enabled(LogLevel, std::string_view) override { return true; }
  void log(LogLevel level, std::string_view target, std::string_view message) override {
    logs.push_back({level, std::string(target), std::string(message)});
  }

  // Texts logged so far under `target` at `level`.
  std::vector<std::string> texts(LogLevel level, std::string_view target) const {
    // Level and target must both match exactly, and the texts keep the order in which they were
    // logged.
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.level == level && l.target == target) out.push_back(l.text);
    return out;
  }
  // Searches all levels and targets, for tests that care only that something was said.
  bool logged(std::string_view fragment) const {
    return std::any_of(logs.begin(), logs.end(),
                       [&](const CapturedLog& l) { return l.text.find(fragment) != std::string::npos; });
  }
};

// A value that knows its name and counts live copies, so tests see what was
// dropped and what an Execute carries.
struct Tracker {
  // Shared through a shared_ptr by the fixture and its values, so a value inside an instruction
  // list can still update the count after the worker is gone. The plain int expects all of them on
  // one thread.
  int live = 0;
};
class TestValue : public DataValueImpl {
 public:
  // A null tracker is allowed and leaves the value uncounted. The body tests the member, because
  // the parameter has been moved from by then.
  TestValue(std::string name, std::shared_ptr<Tracker> t) : name_(std::move(name)), tracker_(std::move(t)) {
    if (tracker_) ++tracker_->live;
  }
  ~TestValue() override {
    if (tracker_) --tracker_->live;
  }
  // Goes through the counting constructor, so a copy adds one to `live` until its own destructor
  // takes it off again.
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<TestValue>(name_, tracker_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Tracker> tracker_;
};

inline std::string value_name(const DataValue& v) {
  auto* t = v.as<TestValue>();
  return t ? t->name() : std::string("<none>");
}

// Pointers into `list`: keep the list alive while they are used.
template <class T>
std::vector<const T*> all_of(const Instructions&& list) = delete;
// Collects the instructions of kind T in list order. The deleted overload above turns a call on a
// temporary list into a compile error, where the pointers would otherwise dangle.
template <class T>
std::vector<const T*> all_of(const Instructions& list) {
  std::vector<const T*> out;
  for (const auto& i : list)
    if (auto* x = i.get_if<T>()) out.push_back(x);
  return out;
}

template <class M>
std::vector<const M*> messages(const Instructions&& list) = delete;
// Like all_of(), but one level deeper: it picks the scheduler messages that hold an M. The cast
// hands get_if the message's variant base. The pointers again need the list to stay alive.
template <class M>
std::vector<const M*> messages(const Instructions& list) {
  std::vector<const M*> out;
  for (const auto& i : list)
    if (auto* s = i.get_if<WorkerInstruction::SendToScheduler>())
      if (auto* m = std::get_if<M>(static_cast<const SchedulerMessage::WireVariant*>(s->msg.get()))) out.push_back(m);
  return out;
}

template <class Keys>
inline std::vector<std::string> names(const Keys& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.str());
  return out;
}

// Returns copies of the keys, so unlike all_of() it can be called on a temporary list. The order
// is that of the instructions.
inline std::vector<std::string> executed(const Instructions& list) {
  std::vector<std::string> out;
  for (auto* e : all_of<WorkerInstruction::Execute>(list)) out.push_back(e->key.str());
  return out;
}

// A short name for the kind of each instruction, in order.
inline std::vector<std::string> kinds(const Instructions& list) {
  // Indexed by the position of the alternative in the instruction's variant, so this order has to
  // match the variant's. An alternative added there needs its name at the same place here. The
  // "SendToScheduler" entry is not read, but it keeps the later ones aligned.
  static const char* const kNames[] = {"Execute",   "SendDataToWorker", "SendToScheduler", "SendDataForClients",
                                       "SendSpilledForClient", "SpillToDisk", "UnspillFromDisk", "DeleteSpillFile"};
  std::vector<std::string> out;
  for (const auto& i : list) {
    // Scheduler messages are named by their content as well, for example
    // "SendToScheduler:TaskErred". One outside the five kinds tested becomes "other". The message
    // pointer must not be null.
    if (auto* s = i.get_if<WorkerInstruction::SendToScheduler>()) {
      const SchedulerMessage& m = *s->msg;
      const char* name = std::holds_alternative<SchedulerMessage::TaskFinished>(m)   ? "TaskFinished"
                          : std::holds_alternative<SchedulerMessage::TaskErred>(m)    ? "TaskErred"
                          : std::holds_alternative<SchedulerMessage::DataReceived>(m) ? "DataReceived"
                          : std::holds_alternative<SchedulerMessage::StateCleared>(m) ? "StateCleared"
                          : std::holds_alternative<SchedulerMessage::KeysFreed>(m)    ? "KeysFreed"
                                                                                     : "other";
      out.push_back(std::string("SendToScheduler:") + name);
    } else {
      out.push_back(kNames[i.v.index()]);
    }
  }
  return out;
}

// Builds a fresh worker for each test. Most verbs create an event and pass it to handle(), which
// applies it and validates the record; finish() and store() also write values straight into the
// worker.
class WorkerTest : public ::testing::Test {
 public:
  // Two slots by default, so with two tasks running a third runnable one stays in the ready queue.
  explicit WorkerTest(uint64_t nthreads = 2) { make(nthreads); }

  // Can be called again within a test for another thread count. It drops the old worker with its
  // tasks, values and settings, and also the captured logs and clock changes, so references from
  // task() do not survive it. The tracker is kept.
  void make(uint64_t nthreads) {
    hooks = std::make_shared<FakeHooks>();
    Settings s;
    s.address = "tcp://w1:1";
    s.nthreads = nthreads;
    w = std::make_unique<WorkerStateData>(s, hooks);
  }

  DataValue value(std::string name) { return DataValue(std::make_unique<TestValue>(std::move(name), tracker)); }

  // Applies an event and checks the invariants afterwards.
  Instructions handle(WorkerEvent e) {
    auto r = w->handle_event(std::move(e));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // A failed event is a non-fatal test failure, so the scenario goes on with an empty list
    // instead of reading a result that is not there.
    if (!r.ok()) return {};
    // handle_event() has to apply its recommendations itself; a leftover one would be a transition
    // that nobody carries out.
    EXPECT_TRUE(r->recs.empty());
    check();
    return std::move(r->instructions);
  }
  // validate() returns a description of the first problem, or nothing. The streamed `*broken` is
  // evaluated only when the expectation fails, which is when it holds a value.
  void check() {
    auto broken = w->validate();
    EXPECT_FALSE(broken.has_value()) << *broken;
  }

  // The spec is "spec:" plus the key, so a test can recognise it in the Execute. If the inputs are
  // in memory and a slot is free, that Execute is already in the returned list.
  Instructions compute(const std::string& key, std::vector<std::string> deps = {}, Priority prio = {},
                       std::vector<std::string> release = {}, TraceContext ctx = {}) {
    auto d = std::make_shared<std::vector<Key>>();
    for (auto& s : deps) d->push_back(Key(s));
    std::vector<Key> r;
    for (auto& s : release) r.push_back(Key(s));
    return handle(WorkerEvent::ComputeTask{Key(key), prio, SharedBytes(std::string_view("spec:" + key)), d,
                                           std::move(r), ctx});
  }
  // The executor's result: stored first, then reported, as the service does.
  Instructions finish(const std::string& key, uint64_t nbytes = 100) {
    Instructions out = w->store_data(Key(key), value("result:" + key), nbytes);
    // The invariants must also hold between the two steps, when the value is stored but the task
    // still counts as executing.
    check();
    // The instructions from storing the value stay ahead of those from the event, so kinds() shows
    // the order in which they arose.
    append(out, handle(WorkerEvent::TaskFinished{Key(key), nbytes, 7, {}}));
    return out;
  }
  Instructions fail(const std::string& key) {
    return handle(WorkerEvent::TaskErred{Key(key), Bytes{'e'}, "Traceback: boom"});
  }
  // Each source of a value has its own prefix: "peer:" here, "result:" from finish(), "stored:"
  // from store() and "disk:" from unspill_ok(). value_name() thus tells which copy a test is
  // looking at.
  Instructions receive(const std::string& key, int64_t size = 100, const std::string& from = "tcp://w2:1") {
    WorkerEvent::DataReceived e;
    e.items.push_back({Key(key), value("peer:" + key), size});
    e.from_worker = from;
    return handle(std::move(e));
  }
  // Carries only a path and a size, as the bytes are already in a file and no value enters memory.
  Instructions receive_on_disk(const std::string& key, const std::string& path, uint64_t size = 2048,
                               const std::string& from = "tcp://w2:1") {
    WorkerEvent::DataReceivedOnDisk e;
    e.items.push_back({Key(key), path, size});
    e.from_worker = from;
    return handle(std::move(e));
  }
  Instructions free_keys(std::vector<std::string> keys) {
    std::vector<Key> k;
    for (auto& s : keys) k.push_back(Key(s));
    return handle(WorkerEvent::FreeKeys{std::move(k)});
  }
  Instructions cancel(const std::string& key) { return handle(WorkerEvent::CancelCompute{Key(key)}); }
  Instructions clear() { return handle(WorkerEvent::ClearState{}); }
  // A key whose task is still running gives no value yet. The request is then kept in
  // pending_sends and answered when the task finishes.
  Instructions get(std::vector<std::string> keys, const std::string& client = "client-1") {
    std::vector<Key> k;
    for (auto& s : keys) k.push_back(Key(s));
    return handle(WorkerEvent::GetData{std::move(k), client});
  }
  Instructions spill_ok(const std::string& key, const std::string& path) {
    return handle(WorkerEvent::SpillSucceeded{Key(key), path});
  }
  Instructions spill_failed(const std::string& key, bool not_started = false) {
    return handle(WorkerEvent::SpillFailed{Key(key), "disk full", not_started});
  }
  Instructions unspill_ok(const std::string& key) {
    return handle(WorkerEvent::UnspillSucceeded{Key(key), value("disk:" + key)});
  }
  // Puts a value in memory without a task or an event, which is how tests prepare inputs before
  // computing anything that needs them.
  Instructions store(const std::string& key, uint64_t size) {
    auto out = w->store_data(Key(key), value("stored:" + key), size);
    check();
    return out;
  }

  // Looks the record up with at(), so asking for an unknown key does not quietly create one as
  // tasks[...] would.
  WorkerTaskData& task(const std::string& key) { return w->tasks.at(Key(key)); }
  WorkerTaskState state(const std::string& key) { return task(key).state; }
  bool has_task(const std::string& key) { return w->tasks.contains(Key(key)); }
  // Sets up spilling: a spill directory and a memory limit.
  void enable_spill(uint64_t limit = 1'000'000) {
    // Written to the current worker only; after make() it has to be called again.
    w->spill_directory = "/spill";
    w->memory_limit = limit;
  }
  // Puts `key` (already in memory) on disk through a spill round trip.
  void spill_now(const std::string& key, const std::string& path) {
    // The key is marked as spilling first, so the success report finds the spill in flight that it
    // completes.
    w->spilling.insert(Key(key));
    spill_ok(key, path);
  }

  std::shared_ptr<FakeHooks> hooks;
  // Set by its own initializer and untouched by make(), so the count carries on when the worker is
  // replaced, and the values dropped with the old one are taken off it.
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  std::unique_ptr<WorkerStateData> w;
};

}  // namespace lorvik::worker
