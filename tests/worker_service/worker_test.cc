// The Worker against a fake scheduler on one in-process connection: its
// registration, the tasks it runs and reports, how its run ends, and what
// it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/tracing/span.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

using WorkerRun = WorkerFixture;

// The task "slow" holds its executor thread until the gate opens (or the
// test's time-out passes, so that a failing test cannot hang).
struct Gate {
  std::atomic<bool> started{false};
  std::atomic<bool> open{false};
};

// One executor thread, with the gate on "slow".
WorkerSetup gated_setup(Gate& gate) {
  WorkerSetup setup;
  setup.nthreads = 1;
  setup.callbacks.execute = [&gate](const SharedBytes& s, const DependencyValues& d, uint64_t a, uint64_t b,
                                    const Key& k) {
    if (k == Key("slow")) {
      gate.started = true;
      const auto deadline = std::chrono::steady_clock::now() + kTimeout;
      while (!gate.open.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return counting_execute(s, d, a, b, k);
  };
  return setup;
}

TEST_F(WorkerRun, RegistersWithItsFiguresAndNoProbeForALoopbackAddress) {
  bool probed = false;
  WorkerSetup setup;
  setup.nthreads = 3;
  setup.probe = [&probed]() -> Task<std::optional<std::string>> {
    probed = true;
    co_return std::string("m5.large");
  };
  auto reg = start_worker(std::move(setup));
  EXPECT_EQ(reg.address, worker_->address());
  EXPECT_EQ(reg.nthreads, 3u);
  // No limit: the machine's memory is reported, the limit is absent, and no
  // spill directory is made.
  EXPECT_GT(reg.memory_bytes, 0u);
  EXPECT_FALSE(reg.memory_limit);
  EXPECT_FALSE(*reg.instance_type);
  EXPECT_FALSE(probed);
  EXPECT_TRUE(log_.has(str_cat("lifecycle:Worker ", worker_->address().view(),
                               " registering with scheduler (memory_limit: None bytes, instance_type: None)")))
      << log_.dump();
  EXPECT_TRUE(log_.has_prefix(str_cat("lifecycle:Worker ", worker_->address().view(), " registered, listening for peers on ")));
  auto guard = run(lock_state(*worker_->state()));
  EXPECT_FALSE(worker_->state()->data.spill_directory);
}

TEST_F(WorkerRun, RegistersItsMemoryLimitAndMakesASpillDirectory) {
  ScratchDir base;
  WorkerSetup setup;
  setup.memory_limit = 4000000000;
  setup.spill_base = base.path();
  auto reg = start_worker(std::move(setup));
  EXPECT_EQ(reg.memory_bytes, 4000000000u);
  EXPECT_EQ(reg.memory_limit, std::optional<uint64_t>(4000000000));
  EXPECT_TRUE(log_.has_prefix("lifecycle:Worker inproc://0 registering with scheduler (memory_limit: Some(4000000000) bytes"));
  auto guard = run(lock_state(*worker_->state()));
  ASSERT_TRUE(worker_->state()->data.spill_directory);
  EXPECT_TRUE(std::filesystem::is_directory(*worker_->state()->data.spill_directory));
}

TEST_F(WorkerRun, RunsTasksAndReportsThemInOneMergedMessage) {
  start_worker();
  std::vector<ComputeTaskSpec> specs;
  for (int i = 0; i < 5; ++i) specs.push_back(compute_spec("t-" + std::to_string(i)));
  send(WorkerMessage::ComputeTasks{std::move(specs)});
  auto done = await_finished({"t-0", "t-1", "t-2", "t-3", "t-4"});
  for (const auto& [key, spec] : done) {
    EXPECT_EQ(spec.nbytes, 8);
    EXPECT_EQ(held_number(key), std::optional<uint64_t>(1));
  }
  EXPECT_EQ(counters().tasks_executed.load(), 5u);
  EXPECT_EQ(counters().task_execute.count.load(), 5u);
  EXPECT_GE(counters().wire_sends_to_scheduler.load(), 1u);
}

// Storing a result and handling its completion are timed back to back: the
// second span starts where the first ended, at one clock reading.
TEST_F(WorkerRun, StoringAndHandlingAResultMeetAtOneInstant) {
  disable_tracing();
  enable_tracing(1000);
  start_worker();
  send(compute_task("t-span"));
  await_finished({"t-span"});
  SpanFilter by_key;
  by_key.task_key = "t-span";
  std::optional<SpanEvent> stored, handled;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while ((!stored || !handled) && std::chrono::steady_clock::now() < deadline) {
    for (SpanEvent& e : query_spans(by_key).events) {
      if (std::string_view(e.name) == "worker.store_data") stored = e;
      if (std::string_view(e.name) == "worker.handle_event") handled = e;
    }
    if (!stored || !handled) std::this_thread::sleep_for(1ms);
  }
  disable_tracing();
  (void)take_spans();
  ASSERT_TRUE(stored && handled);
  EXPECT_LE(stored->start_ns, stored->end_ns);
  EXPECT_EQ(handled->start_ns, stored->end_ns);
  EXPECT_LE(handled->start_ns, handled->end_ns);
  EXPECT_LT(stored->span_id, handled->span_id);
  EXPECT_EQ(handled->keys, std::vector<std::string>{"t-span"});
}

// Compute requests that arrive together are applied together; the messages
// between them keep their place.
TEST_F(WorkerRun, ComputeRequestsInOneBatchKeepTheirPlaceAroundOtherMessages) {
  start_worker();
  std::vector<WorkerMessage> batch;
  batch.push_back(compute_task("a"));
  batch.push_back(compute_task("b"));
  batch.push_back(WorkerMessage::CancelCompute{Key("a")});
  std::vector<ComputeTaskSpec> specs;
  specs.push_back(compute_spec("c"));
  specs.push_back(compute_spec("d"));
  batch.push_back(WorkerMessage::ComputeTasks{std::move(specs)});
  batch.push_back(compute_task("e"));
  batch.push_back(WorkerMessage::GetData{{Key("zz")}, SharedString("client-1")});
  batch.push_back(compute_task("f"));
  send_together(std::move(batch));
  await_finished({"b", "c", "d", "e", "f"});
  for (const char* key : {"b", "c", "d", "e", "f"}) EXPECT_EQ(held_number(key), std::optional<uint64_t>(1)) << key;
  // Cancelled after it was asked for: whether or not it ran, it is not
  // kept (the other order would leave it computed and held).
  EXPECT_EQ(held_number("a"), std::nullopt);
  auto frees_a = [](const SchedulerMessage& m) {
    auto* f = std::get_if<SchedulerMessage::KeysFreed>(&m);
    return f != nullptr && f->keys == std::vector<Key>{Key("a")};
  };
  bool freed = std::any_of(others.begin(), others.end(), frees_a);
  while (!freed) freed = frees_a(next());  // next() gives up after its time-out
  EXPECT_TRUE(freed);
  EXPECT_EQ(counters().messages_received.load(), 7u);
  EXPECT_EQ(counters().wire_recv_from_scheduler.load(), 7u);
}

TEST_F(WorkerRun, ACloseAfterComputeRequestsInOneBatchStillEndsTheRunFirst) {
  start_worker();
  std::vector<WorkerMessage> batch;
  batch.push_back(compute_task("x"));
  batch.push_back(compute_task("y"));
  batch.push_back(WorkerMessage::Close{"bye"});
  batch.push_back(compute_task("late"));
  batch.push_back(compute_task("later"));
  send_together(std::move(batch));
  run_until([&] { return run_done(); });
  EXPECT_EQ(ended_by(), std::optional(LoopId::kScheduler));
  auto guard = run(lock_state(*worker_->state()));
  const auto& tasks = worker_->state()->data.tasks;
  EXPECT_TRUE(tasks.contains(Key("x")));
  EXPECT_TRUE(tasks.contains(Key("y")));
  EXPECT_FALSE(tasks.contains(Key("late")));
  EXPECT_FALSE(tasks.contains(Key("later")));
  EXPECT_EQ(counters().messages_received.load(), 3u);
}

TEST_F(WorkerRun, ADependentTaskSeesItsInputs) {
  start_worker();
  send(compute_task("a"));
  send(compute_task("b", "", {"a"}));
  send(compute_task("c", "", {"a", "b"}));
  await_finished({"a", "b", "c"});
  EXPECT_EQ(held_number("c"), std::optional<uint64_t>(4));  // 1 + a(1) + b(2)
}

TEST_F(WorkerRun, AFailedTaskIsReportedWithItsTraceback) {
  start_worker();
  send(compute_task("bad", "fail"));
  SchedulerMessage m = next();
  auto* erred = std::get_if<SchedulerMessage::TaskErred>(&m);
  ASSERT_NE(erred, nullptr);
  EXPECT_EQ(erred->key, Key("bad"));
  EXPECT_EQ(erred->worker, worker_->address());
  EXPECT_EQ(erred->traceback, "boom");
  EXPECT_EQ(erred->exception, Bytes{'e'});
  EXPECT_TRUE(log_.has("execution:Task bad failed:\nboom"));
  EXPECT_EQ(counters().tasks_failed.load(), 1u);
  EXPECT_EQ(counters().task_execute.count.load(), 1u);
}

TEST_F(WorkerRun, AResultForATaskFreedWhileItRanIsNeitherStoredNorReported) {
  // One thread: the task holds it on a gate while the scheduler frees it.
  Gate gate;
  start_worker(gated_setup(gate));
  send(compute_task("slow"));
  run_until([&] { return gate.started.load(); });
  send(WorkerMessage::FreeKeys{{Key("slow")}});
  send(compute_task("next"));
  gate.open = true;
  // "next" runs on the same thread after "slow", so its report comes after
  // the freed task's result was handled.
  auto done = await_finished({"next"});
  EXPECT_FALSE(done.count("slow"));
  EXPECT_EQ(held_number("slow"), std::nullopt);
  EXPECT_EQ(counters().tasks_executed.load(), 1u);
  EXPECT_EQ(counters().task_execute.count.load(), 2u);
}

TEST_F(WorkerRun, AnswersGetDataWithTheSerializedValue) {
  start_worker();
  send(compute_task("x"));
  await_finished({"x"});
  send(WorkerMessage::GetData{{Key("x"), Key("missing")}, SharedString("client-1")});
  SchedulerMessage m = next();
  auto* data = std::get_if<SchedulerMessage::DataForClients>(&m);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->data.size(), 1u);
  EXPECT_EQ(data->data[0].key, Key("x"));
  EXPECT_EQ(data->data[0].client, SharedString("client-1"));
  EXPECT_EQ(number_of(data->data[0].value.header), 1u);
}

// A client asking for a value while its task runs is answered once the task
// is done: the report that the task finished reaches the scheduler first.
TEST_F(WorkerRun, AValueAskedForWhileItsTaskRunsLeavesAfterItsReport) {
  Gate gate;
  start_worker(gated_setup(gate));
  send(compute_task("slow"));
  run_until([&] { return gate.started.load(); });
  send(WorkerMessage::GetData{{Key("slow")}, SharedString("client-1")});
  gate.open = true;
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "value") {
    SchedulerMessage m = next();
    if (auto* f = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
      for (const auto& t : f->tasks) seen.push_back("report " + t.key.str());
    } else if (auto* v = std::get_if<SchedulerMessage::DataForClients>(&m)) {
      ASSERT_EQ(v->data.size(), 1u);
      EXPECT_EQ(v->data[0].key, Key("slow"));
      seen.push_back("value");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"report slow", "value"}));
}

// Requests for client values join the compute requests around them; a free
// between two of them ends the run, so the values asked for before it are
// still there when they are looked up.
TEST_F(WorkerRun, ClientRequestsInOneBatchAreAnsweredAsOfTheirPlace) {
  start_worker();
  send(compute_task("x"));
  await_finished({"x"});
  std::vector<WorkerMessage> batch;
  batch.push_back(WorkerMessage::GetData{{Key("x")}, SharedString("c1")});
  batch.push_back(compute_task("y"));
  batch.push_back(WorkerMessage::GetData{{Key("x")}, SharedString("c2")});
  batch.push_back(WorkerMessage::FreeKeys{{Key("x")}});
  // After the free: held until the value is back, so not answered here.
  batch.push_back(WorkerMessage::GetData{{Key("x")}, SharedString("c3")});
  batch.push_back(compute_task("z"));
  send_together(std::move(batch));
  // Both values leave before z's report, which comes after its run.
  await_finished({"y", "z"});
  std::vector<std::string> answered;
  for (const auto& m : others) {
    if (auto* d = std::get_if<SchedulerMessage::DataForClients>(&m)) {
      for (const auto& spec : d->data) {
        EXPECT_EQ(spec.key, Key("x"));
        answered.push_back(std::string(spec.client.view()));
      }
    }
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(held_number("x"), std::nullopt);
  EXPECT_EQ(counters().messages_received.load(), 7u);
}

TEST_F(WorkerRun, AnswersLogAndSpanQueriesNamingItself) {
  start_worker();
  {
    auto guard = run(lock_state(*worker_->state()));
    auto& ring = worker_->state()->data.log_buffer;
    ring.push(LogEntry{1, LogLevel::Debug, "lorvik_worker::loops", "quiet", std::nullopt});
    ring.push(LogEntry{2, LogLevel::Error, "execution", "loud", std::nullopt});
  }
  // A level above error filters as error; no level, no filter.
  send(WorkerMessage::QueryLogs{7, uint8_t{9}, std::nullopt, std::nullopt, 100, std::optional<std::string>()});
  send(WorkerMessage::QueryLogs{8, std::nullopt, std::nullopt, std::nullopt, 100, std::optional<std::string>()});
  send(WorkerMessage::QuerySpans{9, SpanFilter{std::string("no-such-span"), {}, {}, {}, {}, {}, {}}});
  // The message test runs before the limit: the older match is found.
  send(WorkerMessage::QueryLogs{10, std::nullopt, std::nullopt, std::nullopt, 1, std::optional<std::string>("qui")});
  auto first = next(), second = next(), third = next(), fourth = next();
  auto& a = std::get<SchedulerMessage::LogsResponse>(first);
  auto& b = std::get<SchedulerMessage::LogsResponse>(second);
  auto& c = std::get<SchedulerMessage::SpansResponse>(third);
  auto& d = std::get<SchedulerMessage::LogsResponse>(fourth);
  ASSERT_EQ(d.logs.size(), 1u);
  EXPECT_EQ(d.logs[0].message, "quiet");
  EXPECT_EQ(a.query_id, 7u);
  ASSERT_EQ(a.logs.size(), 1u);
  EXPECT_EQ(a.logs[0].message, "loud");
  EXPECT_EQ(a.total_in_buffer, 2u);
  EXPECT_EQ(b.logs.size(), 2u);
  EXPECT_EQ(a.worker, worker_->address());
  EXPECT_EQ(c.query_id, 9u);
  EXPECT_EQ(c.worker, worker_->address());
  EXPECT_TRUE(c.spans.empty());
}

TEST_F(WorkerRun, IgnoresAMessageThatIsNotForAWorker) {
  start_worker();
  auto sent = run(scheduler_->send(Message{Message::PeerData{WorkerDataMessage::GetData{{Key("k")}}}}));
  ASSERT_TRUE(sent.ok());
  send(compute_task("after"));
  await_finished({"after"});
  EXPECT_TRUE(log_.has("lorvik_worker::dispatch:Worker received non-worker message"));
}

// ---- How the run ends -------------------------------------------------------

TEST_F(WorkerRun, ACloseMessageEndsTheRunAndRemovesTheSpillDirectory) {
  ScratchDir base;
  WorkerSetup setup;
  setup.memory_limit = 1 << 30;
  setup.spill_base = base.path();
  start_worker(std::move(setup));
  std::string dir;
  {
    auto guard = run(lock_state(*worker_->state()));
    dir = *worker_->state()->data.spill_directory;
  }
  ASSERT_TRUE(std::filesystem::exists(dir));
  // Both leave in one batch: nothing after the close is handled.
  std::vector<Message> batch;
  batch.emplace_back(Message::ToWorker{worker_->address(), WorkerMessage::Close{"bye"}});
  batch.emplace_back(Message::ToWorker{worker_->address(), compute_task("late")});
  ASSERT_TRUE(run(scheduler_->send_batch(std::move(batch))).ok());
  run_until([&] { return run_done(); });
  EXPECT_EQ(ended_by(), std::optional(LoopId::kScheduler));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(std::filesystem::exists(dir + ".lock"));
  EXPECT_EQ(counters().task_execute.count.load(), 0u);
  EXPECT_TRUE(log_.has("lifecycle:Worker received close request: bye"));
  EXPECT_TRUE(log_.has("lifecycle:Worker shutting down due to close message"));
  EXPECT_TRUE(log_.has("lifecycle:Worker inproc://0 run loop exited; shutting down"));
  // Only the loop that ended says why.
  EXPECT_FALSE(log_.has_prefix("lifecycle:Worker inproc://0 lost scheduler connection"));
}

// Peer connections are served by tasks of the run: when the run ends they
// end too, and the peer sees its connection close.
TEST_F(WorkerRun, TheEndOfARunEndsItsPeerConnections) {
  start_worker();
  auto dialled = run(transport_->connect(worker_->listen_address()));
  ASSERT_TRUE(dialled.ok());
  comm::CommPtr peer(std::move(dialled).value());
  ASSERT_TRUE(run(peer->send(Message{Message::PeerData{WorkerDataMessage::GetData{{Key("k")}}}})).ok());
  auto answer = run(peer->recv());
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(std::holds_alternative<Message::PeerData>(*answer));

  send(WorkerMessage::Close{"bye"});
  run_until([&] { return run_done(); });
  EXPECT_FALSE(run(peer->recv()).ok());
}

TEST_F(WorkerRun, ALostSchedulerEndsTheRunAndRemovesTheSpillDirectory) {
  ScratchDir base;
  WorkerSetup setup;
  setup.memory_limit = 1 << 30;
  setup.spill_base = base.path();
  start_worker(std::move(setup));
  std::string dir;
  {
    auto guard = run(lock_state(*worker_->state()));
    dir = *worker_->state()->data.spill_directory;
  }
  scheduler_.reset();
  listener_.reset();
  run_until([&] { return run_done(); });
  EXPECT_EQ(ended_by(), std::optional(LoopId::kScheduler));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(log_.has("lifecycle:Worker inproc://0 lost scheduler connection, shutting down: channel closed"));
}

TEST_F(WorkerRun, AHostStopUnwindsEveryLoopAndLeavesTheSpillDirectory) {
  ScratchDir base;
  WorkerSetup setup;
  setup.memory_limit = 1 << 30;
  setup.spill_base = base.path();
  start_worker(std::move(setup));
  std::string dir;
  {
    auto guard = run(lock_state(*worker_->state()));
    dir = *worker_->state()->data.spill_directory;
  }
  stop_worker();
  EXPECT_FALSE(ended_by());
  EXPECT_FALSE(log_.has_prefix("lifecycle:Worker inproc://0 run loop exited"));
  EXPECT_TRUE(std::filesystem::exists(dir));
  // The lock went with the worker: the next set-up on this base removes the
  // directory as an orphan.
  auto again = create_spill_directory(base.path(), "inproc://other", 1 << 20);
  ASSERT_TRUE(again);
  EXPECT_FALSE(std::filesystem::exists(dir));
  again->remove();
}

TEST_F(WorkerRun, ARegistrationThatCannotBeSentEndsTheRunAtOnce) {
  build_worker();
  scheduler_.reset();
  listener_.reset();
  launch();
  run_until([&] { return run_done(); });
  EXPECT_FALSE(ended_by());
  EXPECT_TRUE(log_.has("lifecycle:Failed to register with scheduler: ChannelClosed")) << log_.dump();
}

TEST_F(WorkerRun, RunTwiceIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start_worker();
  EXPECT_DEATH(run(worker_->run()), "run\\(\\) called twice");
}

}  // namespace
}  // namespace lorvik::worker::testing
