// The scheduler service object over fake connections: registrations, identity
// binding, queries, protocol errors, routing of worker responses, and chunks
// that produce nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/post.hpp>

#include "comm/connection_manager.h"
#include "scheduler/service/metrics.h"
#include "scheduler/service/queries.h"
#include "scheduler_service/service_fixture.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;
using SM = SchedulerMessage;

TEST_F(ServiceTest, RegistrationsAreLoggedWithTheirConnection) {
  worker("tcp://w1");
  client("c1");
  EXPECT_TRUE(logs.contains(LogLevel::Info, "lifecycle", "Worker tcp://w1 registered (conn: tcp://w1)"));
  EXPECT_TRUE(logs.contains(LogLevel::Info, "lifecycle", "Client c1 registered (conn: c1)"));
  EXPECT_EQ(with_state([](SchedulerState& st) { return st.worker_count(); }), 1u);
  // The same address again: the old record goes, one stays.
  chunk("tcp://w1", register_worker_msg("tcp://w1"));
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lorvik_core::scheduler::transitions",
                            "Worker tcp://w1 re-registered; discarding its previous state"));
  EXPECT_EQ(with_state([](SchedulerState& st) { return st.worker_count(); }), 1u);
}

// A connection speaks only for the identity it registered: a report naming
// another worker, a worker message from a client, a client message naming
// another client and a disconnect notice for another peer are all dropped.
TEST_F(ServiceTest, MessagesClaimingAnotherIdentityAreDropped) {
  auto w1 = worker("w1");
  auto w2 = worker("w2");
  client("c1");
  client("c2");
  chunk("c1", graph_msg("c1", {task("x", {}, "w2")}, {"x"}));
  settle();
  ASSERT_EQ(computed_keys(*w2), (std::vector<std::string>{"x"}));

  chunk("w1", finished_msg("w2", {"x"}));          // w1 reporting for w2
  chunk("c2", finished_msg("w2", {"x"}));          // a client reporting for w2
  chunk("c2", to_scheduler(SM(SM::ClientReleasesKeys{{Key("x")}, SharedString("c1")})));
  chunk("w1", to_scheduler(SM(SM::PeerDisconnected{"w2", "forged"})));
  chunk("w1", register_client_msg("w1"));          // a worker posing as a client
  chunk("w1", to_scheduler(SM(SM::KeysFreed{{Key("x")}, SharedString("w2")})));  // acknowledging for w2
  settle();
  with_state([](SchedulerState& st) {
    EXPECT_EQ(st.task(Key("x"))->state, SchedulerTaskState::Processing);
    EXPECT_EQ(st.worker_count(), 2u);
    EXPECT_TRUE(st.tables().clients.at(SharedString("c1")).wants_what.contains(Key("x")));
  });
  EXPECT_EQ(count_logs(LogLevel::Warn, "Dropping "), 6u);
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle", "Dropping TasksFinished from w1: its worker field names \"w2\""));
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle",
                            "Dropping TasksFinished from c2: a worker message on a connection registered as client"));

  // The real report goes through.
  chunk("w2", finished_msg("w2", {"x"}));
  with_state([](SchedulerState& st) { EXPECT_EQ(st.task(Key("x"))->state, SchedulerTaskState::Memory); });
}

// A connection that has not registered speaks for nobody.
TEST_F(ServiceTest, UnregisteredConnectionSpeaksForNobody) {
  auto stranger = fake_comm();
  registry->map["unknown-1"] = stranger;
  chunk("unknown-1", graph_msg("unknown-1", {task("x")}, {"x"}));
  with_state([](SchedulerState& st) { EXPECT_EQ(st.task_count(), 0u); });
}

// A message not addressed to the scheduler ends its connection: logged with
// the peer, the connection closed and unregistered, the peer's departure
// applied, the rest of its chunk dropped. Other peers are untouched.
TEST_F(ServiceTest, NonSchedulerMessageEndsThatConnection) {
  auto w1 = worker("w1");
  auto w2 = worker("w2");
  std::vector<Message> bad;
  bad.push_back(Message::ToWorker{SharedString("w2"), WorkerMessage(WorkerMessage::ClearState{})});
  bad.push_back(to_scheduler(SM(SM::Heartbeat{SharedString("w1"), {}})));
  chunk("w1", std::move(bad));
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle", "Scheduler received non-scheduler message from w1"));
  EXPECT_EQ(w1->state().closes, 1u);
  EXPECT_EQ(registry->connection("w1"), nullptr);
  EXPECT_NE(registry->connection("w2"), nullptr);
  EXPECT_EQ(w2->state().closes, 0u);
  with_state([](SchedulerState& st) {
    EXPECT_EQ(st.worker_count(), 1u);
    EXPECT_NE(st.worker(Address("w2")), nullptr);
  });
}

// A registration the state refuses (no threads) ends the connection too.
TEST_F(ServiceTest, RefusedRegistrationEndsTheConnection) {
  auto w = connect("w0", register_worker_msg("w0", 0));
  EXPECT_EQ(w->state().closes, 1u);
  EXPECT_EQ(count_logs(LogLevel::Warn, "Refusing RegisterWorker from w0: "), 1u);
  with_state([](SchedulerState& st) { EXPECT_EQ(st.worker_count(), 0u); });
}

TEST_F(ServiceTest, QueriesAreAnsweredToTheRequester) {
  worker("w1");
  auto c = client("c1");
  chunk("c1", graph_msg("c1", {task("a")}, {"a"}));
  std::vector<Message> queries;
  queries.push_back(to_scheduler(SM(SM::QueryTaskState{Key("a"), 1})));
  queries.push_back(to_scheduler(SM(SM::QueryTaskState{Key("missing"), 2})));
  queries.push_back(to_scheduler(SM(SM::QuerySchedulerState{3, {}, false, false})));
  queries.push_back(to_scheduler(SM(SM::QueryDumpState{4})));
  chunk("c1", std::move(queries));
  wait_for([&] { return c->written().size() >= 4; });
  std::vector<SchedulerQueryResponse> answers;
  for (const auto& m : c->written()) {
    if (const auto* q = std::get_if<Message::QueryResponse>(&m)) answers.push_back(q->msg);
  }
  ASSERT_EQ(answers.size(), 4u);
  std::sort(answers.begin(), answers.end(), [](const auto& x, const auto& y) {
    auto id = [](const auto& r) { return std::visit([](const auto& v) { return v.query_id; }, r); };
    return id(x) < id(y);
  });
  EXPECT_EQ(std::get<SchedulerQueryResponse::TaskState>(answers[0]).state, std::optional<std::string>("Processing"));
  EXPECT_EQ(std::get<SchedulerQueryResponse::TaskState>(answers[1]).state, std::nullopt);
  const auto& info = std::get<SchedulerQueryResponse::SchedulerState>(answers[2]).state;
  EXPECT_TRUE(info.tasks.empty());
  EXPECT_TRUE(info.workers.empty());
  EXPECT_EQ(info.n_workers, 1u);
  EXPECT_EQ(info.total_threads, 1u);
  EXPECT_EQ(info.total_memory, 1ull << 34);
  const std::string& dump = std::get<SchedulerQueryResponse::DumpState>(answers[3]).dump;
  EXPECT_NE(dump.find("Workers: 1  Clients: 1  Tasks: 1\n"), std::string::npos) << dump;
}

// The dump: a header and the counts; the workers by address; the tasks of
// four states by key, Memory's on one line; a failed validation in front.
TEST(DumpText, CountsWorkersTasksByStateAndAValidationFailure) {
  auto clock = std::make_shared<ManualClock>();
  Settings unspeculative;
  unspeculative.speculate_depth = 0;
  SchedulerState st(unspeculative, clock);
  EXPECT_EQ(dump_state_text(st), "=== Scheduler State ===\nWorkers: 0  Clients: 0  Tasks: 0\n");

  auto send = [&](const char* from, SchedulerMessage m) { (void)must(st.handle(SharedString(from), std::move(m))); };
  SchedulerMessage::RegisterWorker reg;
  reg.address = SharedString("tcp://b");
  reg.nthreads = 8;
  send("tcp://b", reg);
  reg.address = SharedString("tcp://a");
  reg.nthreads = 1;
  send("tcp://a", reg);
  // Everything runs on b: a takes nothing.
  std::vector<TaskSpec> tasks;
  for (const char* k : {"b", "a", "ab", "p"}) tasks.push_back(task(k, {}, "tcp://b"));
  tasks.push_back(task("w", {"p"}, "tcp://b"));
  send("c", SchedulerMessage::UpdateGraph{tasks, {Key("b"), Key("a"), Key("ab"), Key("w")}, SharedString("c"), {}, {}});
  SchedulerMessage::TasksFinished done;
  done.worker = SharedString("tcp://b");
  for (const char* k : {"b", "a", "ab"}) done.tasks.push_back(TaskFinishedSpec{Key(k), 10, {}, 0, {}, {}});
  send("tcp://b", done);
  EXPECT_EQ(dump_state_text(st),
            "=== Scheduler State ===\n"
            "Workers: 2  Clients: 1  Tasks: 5\n"
            "\n--- Workers ---\n"
            "tcp://a: processing=0 has=0\n"
            "tcp://b: processing=1 has=3\n"
            "\n--- Processing (1) ---\n"
            "\n  p\n"
            "    processing_on: tcp://b\n"
            "    waiters: w\n"
            "\n--- Waiting (1) ---\n"
            "\n  w\n"
            "    waiting_on: p\n"
            "    who_wants: c\n"
            "\n--- Memory (3) ---\n"
            "a, ab, b\n");

  access(st).worker(Address("tcp://b"))->processing.clear();  // "p" runs there all the same: refused
  const std::string dump = dump_state_text(st);
  ASSERT_TRUE(dump.starts_with("!!! VALIDATION ERROR !!!\n")) << dump;
  EXPECT_NE(dump.find("\n\n=== Scheduler State ===\nWorkers: 2  Clients: 1  Tasks: 5\n"), std::string::npos) << dump;
}

// A requester whose writes stall gets no answer: the reply is given up after
// its bound, with the debug line, and the connection (which may hold half a
// frame) is closed.
TEST_F(ServiceTest, StalledQueryReplyIsAbandoned) {
  ServiceSettings settings;
  settings.reply_timeout = std::chrono::milliseconds(20);
  start(settings);
  auto c = client("c1");
  c->set_mode(FakeComm::Mode::Stall);
  chunk("c1", to_scheduler(SM(SM::QueryDumpState{1})));
  wait_for([&] { return logs.contains(LogLevel::Debug, "client", "query response send to c1 timed out"); });
  EXPECT_EQ(c->state().closes, 1u);
}

TEST_F(ServiceTest, ExpressionWithoutExpanderFailsWithFallback) {
  auto c = client("c1");
  SM::SubmitExpression s;
  s.client = SharedString("c1");
  s.submission_id = 9;
  chunk("c1", to_scheduler(SM(std::move(s))));
  wait_for([&] { return !c->written().empty(); });
  auto failed = client_msgs<ClientMessage::SubmissionFailed>(*c);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].submission_id, 9u);
  EXPECT_TRUE(failed[0].fallback);
  EXPECT_EQ(std::string(failed[0].exception->begin(), failed[0].exception->end()),
            "scheduler does not support expression submission (no expander configured)");
}

// Worker log responses reach the waiter of their query; responses to unknown
// or abandoned queries are dropped.
TEST_F(ServiceTest, LogResponsesReachTheirQuery) {
  worker("w1");
  auto [tx, rx] = runtime::unbounded_channel<LogResponseItem>();
  sched->register_log_query(7, std::move(tx));
  auto response = [](uint64_t id) {
    SM::LogsResponse r;
    r.query_id = id;
    r.worker = SharedString("w1");
    r.logs.resize(2);
    r.total_in_buffer = 5;
    return to_scheduler(SM(std::move(r)));
  };
  chunk("w1", response(7));
  chunk("w1", response(8));
  auto item = rx.try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->rows.size(), 2u);
  EXPECT_EQ(item->worker.view(), "w1");
  EXPECT_EQ(item->total_in_buffer, 5u);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(logs.contains(LogLevel::Debug, "lorvik_scheduler", "Received LogsResponse from w1 with 2 logs"));
}

TEST_F(ServiceTest, ChunkWithoutOutputQueuesNothing) {
  worker("w1");
  const metrics::Timer& queued = sched->metrics().loop->queue_outbound;
  const uint64_t before = queued.count.load();
  chunk("w1", to_scheduler(SM(SM::Heartbeat{SharedString("w1"), {}})));
  EXPECT_EQ(queued.count.load(), before);
}

// A disconnect retires the peer's sender before the state hears of it.
// Full chunks of reports handled one after another, as a busy worker
// connection delivers them: the client hears of all their tasks in one write.
TEST_F(ServiceTest, ClientHearsOfChunksHandledBackToBackInOneWrite) {
  constexpr size_t kChunks = 3;
  constexpr size_t kPerChunk = comm::ConnectionManager::kChunkMax;
  auto w = worker("w1", kChunks * kPerChunk);
  auto c = client("c1");
  std::vector<TaskSpec> tasks;
  std::vector<std::string> keys;
  for (size_t i = 0; i < kChunks * kPerChunk; ++i) {
    keys.push_back(str_cat("t", i));
    tasks.push_back(task(keys.back()));
  }
  chunk("c1", graph_msg("c1", tasks, keys));
  settle();
  ASSERT_EQ(computed_keys(*w).size(), keys.size());
  const size_t writes_before = c->state().batches.size();
  std::function<void(size_t)> report = [&](size_t i) {
    if (i == kChunks) return;
    boost::asio::post(loop.executor(), [&, i] {
      std::vector<Message> msgs;
      for (size_t k = i * kPerChunk; k < (i + 1) * kPerChunk; ++k) msgs.push_back(finished_msg("w1", {keys[k]}));
      chunk("w1", std::move(msgs));
      report(i + 1);
    });
  };
  report(0);
  settle();
  ASSERT_EQ(c->state().batches.size(), writes_before + 1);
  std::string all;
  for (const std::string& k : keys) all += (all.empty() ? "" : ",") + k;
  EXPECT_EQ(describe_all(c->state().batches.back()), (std::vector<std::string>{str_cat("KeysInMemory[", all, "]")}));
}

// Several messages of one chunk each add to the same worker's and client's
// lists: each peer hears what the handlers produced in their order, exactly
// as when every report comes in a chunk of its own, whatever the chunk sizes
// and however far a chunk's first output had room for the rest.
TEST_F(ServiceTest, OutputsOfAChunkKeepTheirOrderPerPeer) {
  struct Heard {
    std::vector<std::string> computed;  // keys of the worker's compute orders
    std::vector<std::string> in_memory;  // keys of the client's notices
    std::vector<std::string> results;    // keys of the client's results
  };
  // Reports, in turn, the first `n` computed and not yet reported tasks,
  // with their results,
  // of a 40-task graph on one 8-thread worker, for each `n` of `sizes`.
  auto run = [&](const std::vector<size_t>& sizes) {
    start(ServiceSettings{});
    auto w = worker("w1", 8);
    auto c = client("c1");
    std::vector<TaskSpec> tasks;
    std::vector<std::string> keys;
    for (size_t i = 0; i < 40; ++i) {
      keys.push_back(str_cat("t", i));
      tasks.push_back(task(keys.back()));
    }
    chunk("c1", graph_msg("c1", tasks, keys));
    settle();
    size_t reported = 0;
    for (size_t n : sizes) {
      const std::vector<std::string> computed = computed_keys(*w);
      EXPECT_GE(computed.size(), reported + n);
      std::vector<Message> msgs;
      for (; n > 0 && reported < computed.size(); --n) {
        // A report and its result, as a busy worker sends them: nothing in
        // the chunk merges, so its messages meet the state one by one.
        const std::string& key = computed[reported++];
        msgs.push_back(finished_msg("w1", {key}));
        SerializedValue value;
        value.header = {1, 2, 3};
        msgs.push_back(to_scheduler(SM(SM::DataForClient{Key(key), std::move(value), SharedString("c1")})));
      }
      chunk("w1", std::move(msgs));
      settle();
    }
    Heard heard{computed_keys(*w), {}, {}};
    for (const auto& m : client_msgs<ClientMessage::KeysInMemory>(*c)) {
      for (const Key& k : m.keys) heard.in_memory.emplace_back(k.view());
    }
    for (const auto& m : client_msgs<ClientMessage::TaskResults>(*c)) {
      for (const auto& [k, v] : m.results) heard.results.emplace_back(k.view());
    }
    return heard;
  };
  struct Case {
    const char* name;
    std::vector<size_t> chunk_sizes;  // reports per chunk, in turn
  };
  const Case cases[] = {
      {"a full chunk", {5}},
      {"uneven chunks", {2, 1, 4, 3}},
      {"full chunks back to back", {5, 5, 5}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t total = 0;
    for (size_t n : tc.chunk_sizes) total += n;
    const Heard one_by_one = run(std::vector<size_t>(total, 1));
    ASSERT_EQ(one_by_one.in_memory.size(), total);
    ASSERT_EQ(one_by_one.results.size(), total);
    const Heard chunked = run(tc.chunk_sizes);
    EXPECT_EQ(chunked.computed, one_by_one.computed);
    EXPECT_EQ(chunked.in_memory, one_by_one.in_memory);
    EXPECT_EQ(chunked.results, one_by_one.results);
  }
}

// Every report and every batch of results of a chunk has its debug line,
// the later messages of the chunk too.
TEST_F(ServiceTest, EachReportOfAChunkHasItsDebugLine) {
  worker("w1", 2);
  client("c1");
  chunk("c1", graph_msg("c1", {task("a"), task("b")}, {"a", "b"}));
  settle();
  std::vector<Message> msgs;
  for (const char* key : {"a", "b"}) {
    msgs.push_back(finished_msg("w1", {key}));
    SerializedValue value;
    value.header = {1, 2, 3};
    msgs.push_back(to_scheduler(SM(SM::DataForClient{Key(key), std::move(value), SharedString("c1")})));
  }
  chunk("w1", std::move(msgs));
  EXPECT_EQ(count_logs(LogLevel::Debug, "TasksFinished: 1 tasks from w1"), 2u) << logs.dump();
  EXPECT_EQ(count_logs(LogLevel::Debug, "DataForClients: 1 items"), 2u) << logs.dump();
}

TEST_F(ServiceTest, DisconnectRetiresTheSender) {
  auto w = worker("w1");
  client("c1");
  chunk("c1", graph_msg("c1", {task("a")}, {"a"}));
  ASSERT_NE(sched->senders().entry(SharedString("w1")), nullptr);
  auto task_handle = sched->senders().entry(SharedString("w1"))->task;
  registry->map.erase("w1");
  chunk("w1", to_scheduler(SM(SM::PeerDisconnected{"w1", "channel closed"})));
  EXPECT_EQ(sched->senders().entry(SharedString("w1")), nullptr);
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle", "Worker w1 disconnected unexpectedly: channel closed"));
  wait_for([&] { return task_handle.done(); });
  with_state([](SchedulerState& st) { EXPECT_EQ(st.worker_count(), 0u); });
}

TEST_F(ServiceTest, PriorDeathIsReported) {
  SM::RegisterWorker r;
  r.address = SharedString("w1");
  r.nthreads = 1;
  r.prior_death = std::optional<std::string>("dump text");
  ::testing::internal::CaptureStderr();
  connect("w1", to_scheduler(SM(std::move(r))));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("LORVIK_WORKER_PRIOR_DEATH Worker w1 restarted after a prior-incarnation death dump: dump text\n"),
            std::string::npos);
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle",
                            "Worker w1 restarted after a prior-incarnation death dump: dump text"));
}

}  // namespace
}  // namespace lorvik::scheduler

namespace lorvik::scheduler {
namespace {

// A second borrow of the state while one is live means a task awaited while
// holding it: a bug, which aborts.
TEST(StateCellDeathTest, SecondBorrowAborts) {
  StateCell cell(std::make_unique<SchedulerState>(Settings{}, std::make_shared<ManualClock>()));
  {
    auto first = cell.borrow();
    EXPECT_TRUE(cell.borrowed());
  }
  EXPECT_FALSE(cell.borrowed());
  EXPECT_DEATH(
      {
        auto first = cell.borrow();
        auto second = cell.borrow();
      },
      "scheduler state already borrowed");
}

}  // namespace
}  // namespace lorvik::scheduler
