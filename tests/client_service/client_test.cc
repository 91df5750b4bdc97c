// The C++ client against a real scheduler service and real worker services
// (tasks run through C++ callbacks: a task's value is 1 + the sum of its
// inputs, "fail" fails with the exception bytes "e"), in process and over
// TCP; and its waits against a scheduler that never answers.
#include "client/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/channel.h"
#include "comm/tcp.h"
#include "core/types/key.h"
#include "core/util/text.h"
#include "scheduler/expand/expansion.h"
#include "worker/service/service.h"
#include "worker_service/scheduler_host.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::client {
namespace {

using namespace std::chrono_literals;
using worker::testing::counting_callbacks;
using worker::testing::number_of;
using worker::testing::SchedulerHost;

constexpr double kWait = 20.0;  // seconds: what a test waits for a value at most

TaskSpec task(std::string key, std::string spec = "", std::vector<Key> deps = {}) {
  TaskSpec t;
  t.key = Key(std::move(key));
  t.run_spec = SharedBytes(std::string_view(spec));
  t.dependencies = std::move(deps);
  return t;
}

std::vector<const Future*> pointers(const std::vector<Future>& futures) {
  std::vector<const Future*> out;
  for (const Future& f : futures) out.push_back(&f);
  return out;
}

// Keeps every value gather hands over.
class Collect final : public GatherSink {
 public:
  bool take(size_t index, const ValueRef& value) override {
    if (values.size() <= index) values.resize(index + 1);
    values[index] = value;
    return true;
  }
  std::vector<ValueRef> values;
};

// The numbers gather returns for `futures`, or its error.
ClientResult<std::vector<uint64_t>> gather_numbers(Client& c, const std::vector<Future>& futures,
                                                   std::optional<double> timeout = kWait) {
  Collect sink;
  auto done = c.gather(pointers(futures), timeout, Waiter::plain(), sink);
  if (!done.ok()) return std::move(done).error();
  std::vector<uint64_t> out;
  for (const ValueRef& v : sink.values) out.push_back(number_of(v->header));
  return out;
}

uint64_t number(const ClientResult<ValueRef>& r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().what();
    return 0;
  }
  return number_of(r.value()->header);
}

// Polls `done()` for up to ten seconds.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A task before finalisation with no arguments (the workers' tasks compute
// 1 + the sum of their inputs).
task_specs::Pending pending_task(std::string key, std::vector<Key> deps) {
  task_specs::Pending p;
  p.args = pickle_emit::PickleValue::tuple({});
  p.key = Key(std::move(key));
  p.deps = std::move(deps);
  p.function = SharedBytes(std::string_view("f"));
  return p;
}

// The scheduler's expander in these tests: C++ in place of the Python one,
// the payload text naming what it does.
//   "chain:P"   the graph P-c <- P-b <- P-a, output keys P-c then P-a
//   "wrong:P"   the same graph, its output keys in the other order
//   "twice:P"   the same graph, output keys P-c and P-c
//   "hold:P"    "chain:P" once `release` is called
//   "fallback"  a failure that asks the client to fall back
//   anything else fails without fallback
class FakeExpander {
 public:
  std::shared_ptr<const expand::Expander> expander() {
    return std::make_shared<const expand::Expander>(
        [this](const SharedBytes& payload, const expand::PhaseCallback& on_phase) { return expand(payload, on_phase); });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};

 private:
  expand::ExpansionResult expand(const SharedBytes& payload, const expand::PhaseCallback& on_phase) {
    ++entered;
    std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
    struct Done {
      std::atomic<int>& n;
      ~Done() { ++n; }
    } done{finished};
    on_phase("unpickle");
    if (text == "fallback") return expand::raised("NotImplementedError", "cannot lower this one");
    const auto colon = text.find(':');
    if (colon == std::string::npos) return expand::ExpansionError{"ValueError: bad expression", false};
    const std::string kind = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    if (kind == "hold") {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    std::vector<task_specs::Pending> tasks{pending_task(p + "-c", {Key(p + "-b")}),
                                           pending_task(p + "-b", {Key(p + "-a")}), pending_task(p + "-a", {})};
    auto specs = expand::build_specs(tasks, 1, on_phase);
    if (!specs.ok()) return std::move(specs).error();
    expand::ExpansionOutput out;
    out.tasks = std::move(specs).value();
    out.task_groups.resize(out.tasks.size());
    out.output_keys = {Key(p + "-c"), Key(p + "-a")};
    if (kind == "wrong") std::swap(out.output_keys[0], out.output_keys[1]);
    if (kind == "twice") out.output_keys[1] = out.output_keys[0];
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A real scheduler with two workers of two threads each, and a client, over
// the in-process channel (false) or TCP on 127.0.0.1 (true).
class ClientCluster : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool network = GetParam();
    if (network) {
      transport_ = std::make_shared<comm::TcpTransport>();
    } else {
      transport_ = std::make_shared<comm::ChannelTransport>();
    }
    scheduler_ = std::make_unique<SchedulerHost>(transport_, network ? "127.0.0.1:0" : transport_->new_address(),
                                                 expander_.expander());
    for (int i = 0; i < 2; ++i) {
      worker::WorkerOptions o;
      o.transport = transport_;
      o.scheduler_address = scheduler_->address();
      o.network = network;
      o.nthreads = 2;
      o.callbacks = counting_callbacks();
      auto w = worker::WorkerService::start(std::move(o));
      ASSERT_TRUE(w.ok()) << w.error().message;
      workers_.push_back(std::move(w).value());
    }
    ASSERT_TRUE(eventually([&] { return scheduler_->workers() == 2; }));
    auto c = Client::connect({transport_, scheduler_->address(), 5s, Client::take_number()});
    ASSERT_TRUE(c.ok()) << c.error().what();
    client_ = std::move(c).value();
  }

  void TearDown() override {
    expander_.release();
    if (client_) client_->close();
    for (auto& w : workers_) w->stop();
    if (scheduler_) scheduler_->stop();
  }

  std::unique_ptr<Client> connect_client() {
    auto c = Client::connect({transport_, scheduler_->address(), 5s, Client::take_number()});
    if (!c.ok()) {
      ADD_FAILURE() << c.error().what();
      return nullptr;
    }
    return std::move(c).value();
  }

  FakeExpander expander_;
  comm::TransportPtr transport_;
  std::unique_ptr<SchedulerHost> scheduler_;
  std::vector<std::unique_ptr<worker::WorkerService>> workers_;
  std::unique_ptr<Client> client_;
};

INSTANTIATE_TEST_SUITE_P(Transports, ClientCluster, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "in_process"; });

// Pending tasks are ordered, made into specs and sent as one graph; a graph
// the ordering or the key check refuses sends nothing.
TEST_P(ClientCluster, PendingTasksAreOrderedAndDispatched) {
  Client& c = *client_;
  auto pending = pending_task;
  std::vector<task_specs::Pending> tasks{pending("t-c", {Key("t-b")}), pending("t-b", {Key("t-a")}),
                                         pending("t-a", {})};
  auto futures = c.submit_tasks(tasks, {Key("t-c"), Key("t-a")}, 0);
  ASSERT_TRUE(futures.ok()) << futures.error().what();
  auto values = gather_numbers(c, *futures);
  ASSERT_TRUE(values.ok()) << values.error().what();
  EXPECT_EQ(*values, (std::vector<uint64_t>{3, 1}));

  struct Case {
    std::vector<task_specs::Pending> tasks;
    ClientErrorCode code;
  };
  std::vector<Case> refused;
  refused.push_back({{pending("cy-a", {Key("cy-b")}), pending("cy-b", {Key("cy-a")})}, ClientErrorCode::Failed});
  refused.push_back({{pending("dup", {}), pending("dup", {})}, ClientErrorCode::Invalid});
  for (const auto& r : refused) {
    auto sent = c.submit_tasks(r.tasks, {}, 0);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().code, r.code) << sent.error().what();
  }
}

TEST_P(ClientCluster, AGraphsValuesComeBackInOrderAndAreForgottenOnceGathered) {
  Client& c = *client_;
  std::vector<TaskSpec> tasks{task("a"), task("b", "", {Key("a")}), task("c", "", {Key("b")}), task("d", "", {Key("a"), Key("c")})};
  auto futures = c.dispatch(std::move(tasks), {Key("d"), Key("a"), Key("c")});
  ASSERT_TRUE(futures.ok()) << futures.error().what();
  const uint64_t scanned_before = gather_futures_scanned();
  auto values = gather_numbers(c, *futures);
  ASSERT_TRUE(values.ok()) << values.error().what();
  EXPECT_EQ(*values, (std::vector<uint64_t>{5, 1, 3}));
  // A look-up per future found, plus one per pass that stopped short.
  EXPECT_LE(gather_futures_scanned() - scanned_before, 3u + 50u);
  // Gathered outcomes are dropped where the gather returned; asked again,
  // the scheduler sends them once more.
  c.records().settle_collected();
  {
    std::lock_guard lock(c.records().results_mu);
    EXPECT_TRUE(c.records().results.empty());
  }
  values = gather_numbers(c, *futures);
  ASSERT_TRUE(values.ok()) << values.error().what();
  EXPECT_EQ(*values, (std::vector<uint64_t>{5, 1, 3}));
}

TEST_P(ClientCluster, SubmittedTasksGiveTheirValueOrTheirRemoteFailure) {
  Client& c = *client_;
  auto ok = c.submit(task("one"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(number(ok->result(kWait)), 1u);
  EXPECT_TRUE(ok->done());
  auto bad = c.submit(task("bad", "fail"));
  ASSERT_TRUE(bad.ok());
  auto failed = bad->result(kWait);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ClientErrorCode::Remote);
  EXPECT_EQ(failed.error().exception, Bytes{'e'});
  // Asked again, the stored failure is raised again.
  EXPECT_EQ(bad->result(kWait).error().code, ClientErrorCode::Remote);
  std::vector<Future> both;
  both.push_back(std::move(*ok));
  both.push_back(std::move(*bad));
  auto gathered = gather_numbers(c, both);
  ASSERT_FALSE(gathered.ok());
  EXPECT_EQ(gathered.error().code, ClientErrorCode::Remote);
}

TEST_P(ClientCluster, ARestartCancelsTheFuturesMadeBeforeIt) {
  Client& c = *client_;
  auto old = c.submit(task("kept"));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(number(old->result(kWait)), 1u);
  auto restarted = c.restart(*Timeout::from_seconds(kWait));
  ASSERT_TRUE(restarted.ok()) << restarted.error().what();
  auto cancelled = old->wait_for_result(kWait);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, ClientErrorCode::Cancelled);
  EXPECT_EQ(cancelled.error().what(), "Future kept was cancelled by client.restart()");
  // The same key submitted again works; a gather holding the old future
  // still fails on it.
  auto fresh = c.submit(task("kept"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(number(fresh->result(kWait)), 1u);
  std::vector<Future> both;
  both.push_back(std::move(*fresh));
  both.push_back(std::move(*old));
  auto gathered = gather_numbers(c, both);
  ASSERT_FALSE(gathered.ok());
  EXPECT_EQ(gathered.error().code, ClientErrorCode::Cancelled);
  EXPECT_EQ(c.records().restart_waiters.size(), 0u);
}

TEST_P(ClientCluster, ScatteredValuesComeBackAndTheirKeysCannotBeScatteredAgain) {
  Client& c = *client_;
  std::vector<ScatterDataSpec> data;
  SerializedValue x;
  x.header = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
  data.push_back(ScatterDataSpec{Key("x"), x, 8});
  data.push_back(ScatterDataSpec{Key(c.scatter_key(c.take_scatter_number())), x, 8});
  EXPECT_EQ(data.back().key.view(), str_cat("scatter-", c.number(), "-1"));
  auto futures = c.scatter(std::move(data), std::nullopt);
  ASSERT_TRUE(futures.ok());
  auto values = gather_numbers(c, *futures);
  ASSERT_TRUE(values.ok()) << values.error().what();
  EXPECT_EQ(*values, (std::vector<uint64_t>{number_of(x.header), number_of(x.header)}));
  // A task consumes a scattered value like any other.
  auto sum = c.submit(task("sum", "", {Key("x")}));
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(number(sum->result(kWait)), 1 + number_of(x.header));

  struct Case {
    std::vector<std::string> keys;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{"new-1", "new-2"}, ""},
      {{}, ""},
      {{"a", "b", "a", "a"}, "Cannot scatter duplicate keys: [\"a\", \"a\"]"},
      {{"fresh", "x"}, "Cannot scatter to existing keys: [\"x\"]"},
  };
  for (const Case& k : cases) {
    auto checked = c.check_scatter_keys(k.keys);
    if (k.refusal.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().what();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().what(), k.refusal);
    }
  }
}

TEST_P(ClientCluster, StateQueriesAnswerWithTasksWorkersAndTotals) {
  Client& c = *client_;
  auto f = c.submit(task("queried"));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->result(kWait).ok());
  auto state = c.scheduler_state({Key("queried"), Key("unknown")}, true);
  ASSERT_TRUE(state.ok()) << state.error().what();
  ASSERT_EQ(state->tasks.size(), 1u);
  EXPECT_EQ(state->tasks[0].key, Key("queried"));
  EXPECT_EQ(state->workers.size(), 2u);
  state = c.scheduler_state({}, false);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->workers.empty());
  auto dump = c.dump_state();
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(dump->rfind("=== Scheduler State ===", 0), 0u);
  auto totals = c.cluster_totals();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->n_workers, 2u);
  EXPECT_EQ(totals->total_threads, 4u);
  EXPECT_EQ(c.records().pending_queries.size(), 0u);
}

TEST_P(ClientCluster, TheSchedulerGoingAwayEndsEveryWaitWithItsReason) {
  Client& c = *client_;
  // Restricted to a worker that does not exist: it never runs.
  TaskSpec stuck = task("stuck");
  stuck.worker_restrictions = std::vector<SharedString>{SharedString("nowhere:1")};
  auto f = c.submit(std::move(stuck));
  ASSERT_TRUE(f.ok());
  std::optional<ClientResult<ValueRef>> waited;
  std::thread waiter([&] { waited.emplace(f->wait_for_result(std::nullopt)); });
  for (auto& w : workers_) w->stop();
  scheduler_->stop();
  waiter.join();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error().code, ClientErrorCode::Disconnected);
  EXPECT_EQ(waited->error().what().rfind("Connection to scheduler closed before stuck was delivered (scheduler ", 0), 0u)
      << waited->error().what();
  std::vector<Future> one;
  one.push_back(std::move(*f));
  auto gathered = gather_numbers(c, one, std::nullopt);
  ASSERT_FALSE(gathered.ok());
  EXPECT_EQ(gathered.error().what().rfind("Connection to scheduler closed before gather completed (", 0), 0u);
  // Requests end too: refused once the connection thread ended, "Query
  // failed" while it still takes messages.
  auto state = c.scheduler_state({}, false);
  ASSERT_FALSE(state.ok());
  EXPECT_TRUE(state.error().what() == "Query failed" || state.error().code == ClientErrorCode::Refused)
      << state.error().what();
  ASSERT_TRUE(eventually([&] { return !c.send(Message::ToScheduler{SchedulerMessage(scheduler_message::ClientDesires{{}, c.id()})}).ok(); }));
  auto refused = c.close_worker("w", "why");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ClientErrorCode::Refused);
  EXPECT_EQ(refused.error().what(), "Failed to send: channel closed");
  auto restart = c.restart(*Timeout::from_seconds(kWait));
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().code, ClientErrorCode::Refused);
}

// ---- Expressions ----------------------------------------------------------------

SharedBytes payload(std::string_view text) { return SharedBytes(text); }

// After a failed submission: no reply slot, and (once the dropped futures
// are counted out) no record of its keys.
void expect_nothing_kept(Client& c, const std::vector<std::string>& keys) {
  EXPECT_EQ(c.records().submission_waiters.size(), 0u);
  c.records().settle_gone();
  std::lock_guard lock(c.records().pending_mu);
  for (const std::string& k : keys) EXPECT_FALSE(c.records().futures.contains(Key(k))) << k;
}

// The scheduler expands the expression and ingests its graph: the values are
// those of the same graph sent as task records.
TEST_P(ClientCluster, AnExpressionComputesWhatItsGraphComputes) {
  Client& c = *client_;
  auto futures = c.submit_expression(payload("chain:e"), {Key("e-c"), Key("e-a")});
  ASSERT_TRUE(futures.ok()) << futures.error().what();
  auto values = gather_numbers(c, *futures);
  ASSERT_TRUE(values.ok()) << values.error().what();
  EXPECT_EQ(*values, (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(c.records().submission_waiters.size(), 0u);
  // A key named twice has one slot, which both futures wait on: both finish.
  auto twice = c.submit_expression(payload("twice:d"), {Key("d-c"), Key("d-c")});
  ASSERT_TRUE(twice.ok()) << twice.error().what();
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[0].slot(), (*twice)[1].slot());
  auto wait = wait_all(pointers(*twice), kWait);
  ASSERT_TRUE(wait.ok()) << wait.error().what();
}

// Every way a submission fails gives one error and keeps nothing.
TEST_P(ClientCluster, AFailedExpressionSaysWhyAndKeepsNothing) {
  Client& c = *client_;
  struct Case {
    const char* payload;
    ClientErrorCode code;
    std::string text;  // the start of the error's text
  };
  const Case cases[] = {
      // The expander asked the client to fall back.
      {"fallback", ClientErrorCode::Fallback, "NotImplementedError: cannot lower this one"},
      // The scheduler derived other keys (another order): fall back.
      {"wrong:w", ClientErrorCode::Fallback,
       "expression output-key fingerprint mismatch: client requested OutputKeyFingerprint { count: 2, digest: "},
      // The expression itself failed: the remote error, its text as the exception bytes.
      {"broken", ClientErrorCode::Remote, "the task failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.payload);
    auto sent = c.submit_expression(payload(k.payload), {Key("w-c"), Key("w-a")});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().code, k.code);
    EXPECT_EQ(sent.error().what().rfind(k.text, 0), 0u) << sent.error().what();
    if (k.code == ClientErrorCode::Remote) {
      EXPECT_EQ(std::string(sent.error().exception.begin(), sent.error().exception.end()), "ValueError: bad expression");
    }
    expect_nothing_kept(c, {"w-c", "w-a"});
  }
  // Nothing of the refused graphs was ingested.
  auto state = c.scheduler_state({Key("w-a"), Key("w-b"), Key("w-c")}, false);
  ASSERT_TRUE(state.ok()) << state.error().what();
  EXPECT_TRUE(state->tasks.empty());
}

// A client that leaves while its expression expands gets nothing ingested.
TEST_P(ClientCluster, AClientThatLeavesDuringExpansionLeavesNoGraph) {
  std::unique_ptr<Client> leaving = connect_client();
  ASSERT_TRUE(leaving);
  std::optional<ClientResult<std::vector<Future>>> sent;
  std::thread submitter([&] { sent.emplace(leaving->submit_expression(payload("hold:l"), {Key("l-c"), Key("l-a")})); });
  ASSERT_TRUE(eventually([&] { return expander_.entered.load() == 1; }));
  leaving->close();
  submitter.join();
  ASSERT_TRUE(sent && !sent->ok());
  EXPECT_EQ(sent->error().code, ClientErrorCode::Disconnected);
  EXPECT_EQ(sent->error().what(),
            "Connection to scheduler closed before the expression submission was acknowledged.");
  expect_nothing_kept(*leaving, {"l-c", "l-a"});
  expander_.release();
  ASSERT_TRUE(eventually([&] { return expander_.finished.load() == 1; }));
  // The scheduler takes the expansion's result on its own thread after the
  // expander returned; a query a moment later sees what it did.
  std::this_thread::sleep_for(200ms);
  auto state = client_->scheduler_state({Key("l-a"), Key("l-b"), Key("l-c")}, false);
  ASSERT_TRUE(state.ok()) << state.error().what();
  EXPECT_TRUE(state->tasks.empty());
}

// A stop does not wait for an expansion still running; the waiting client
// hears of it.
TEST_P(ClientCluster, AStopDoesNotWaitForARunningExpansion) {
  Client& c = *client_;
  std::optional<ClientResult<std::vector<Future>>> sent;
  std::thread submitter([&] { sent.emplace(c.submit_expression(payload("hold:s"), {Key("s-c"), Key("s-a")})); });
  ASSERT_TRUE(eventually([&] { return expander_.entered.load() == 1; }));
  for (auto& w : workers_) w->stop();
  const auto start = std::chrono::steady_clock::now();
  scheduler_->stop();
  // Bounded by nothing the expansion does: it is still held.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(expander_.finished.load(), 0);
  submitter.join();
  ASSERT_TRUE(sent && !sent->ok());
  EXPECT_TRUE(sent->error().code == ClientErrorCode::Disconnected || sent->error().code == ClientErrorCode::Remote)
      << sent->error().what();
  expect_nothing_kept(c, {"s-c", "s-a"});
  expander_.release();
  ASSERT_TRUE(eventually([&] { return expander_.finished.load() == 1; }));
}

// Many submissions at once, from several clients and threads, each answered.
TEST_P(ClientCluster, ConcurrentExpressionsAreEachIngestedAndAnswered) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connect_client());
    ASSERT_TRUE(clients.back());
  }
  constexpr int kSubmissions = 100;
  std::vector<std::optional<std::vector<uint64_t>>> values(kSubmissions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSubmissions; ++i) {
    threads.emplace_back([&, i] {
      Client& c = *clients[static_cast<size_t>(i % 4)];
      const std::string p = str_cat("m", i);
      auto futures = c.submit_expression(payload("chain:" + p), {Key(p + "-c"), Key(p + "-a")});
      if (!futures.ok()) return;
      auto got = gather_numbers(c, *futures);
      if (got.ok()) values[static_cast<size_t>(i)] = *got;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSubmissions; ++i) {
    ASSERT_TRUE(values[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(*values[static_cast<size_t>(i)], (std::vector<uint64_t>{3, 1}));
  }
  for (auto& c : clients) c->close();
}

// Without an expander every submission falls back, at once.
TEST(ClientExpressions, WithoutAnExpanderEverySubmissionFallsBack) {
  auto transport = std::make_shared<comm::ChannelTransport>();
  SchedulerHost scheduler(transport, transport->new_address());
  auto c = Client::connect({transport, scheduler.address(), 5s, Client::take_number()});
  ASSERT_TRUE(c.ok()) << c.error().what();
  auto sent = (*c)->submit_expression(payload("chain:n"), {Key("n-c")});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code, ClientErrorCode::Fallback);
  EXPECT_EQ(sent.error().what(), "scheduler does not support expression submission (no expander configured)");
  expect_nothing_kept(**c, {"n-c"});
  (*c)->close();
}

// One client's submissions in flight are capped; one more falls back.
TEST(ClientExpressions, OneClientsSubmissionsInFlightAreCapped) {
  auto transport = std::make_shared<comm::ChannelTransport>();
  FakeExpander expander;
  SchedulerHost scheduler(transport, transport->new_address(), expander.expander(), 1);
  auto c = Client::connect({transport, scheduler.address(), 5s, Client::take_number()});
  ASSERT_TRUE(c.ok()) << c.error().what();
  std::optional<ClientResult<std::vector<Future>>> held;
  std::thread submitter([&] { held.emplace((*c)->submit_expression(payload("hold:h"), {Key("h-c"), Key("h-a")})); });
  ASSERT_TRUE(eventually([&] { return expander.entered.load() == 1; }));
  auto refused = (*c)->submit_expression(payload("chain:r"), {Key("r-c"), Key("r-a")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ClientErrorCode::Fallback);
  EXPECT_EQ(refused.error().what(),
            "too many expression submissions in flight from this client (at most 1); falling back");
  expander.release();
  submitter.join();
  ASSERT_TRUE(held && held->ok()) << (held ? held->error().what() : "no answer");
  (*c)->close();
}

// ---- Waits against a scheduler that accepts and never answers ---------------------

// A TCP listener on 127.0.0.1 whose kernel takes the client's connection and
// registration; nothing is ever read or answered.
class SilentScheduler {
 public:
  SilentScheduler() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = str_cat("127.0.0.1:", ntohs(addr.sin_port));
  }
  ~SilentScheduler() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// Stops a wait after `allowed` looks.
class CountingWaiter final : public Waiter {
 public:
  explicit CountingWaiter(int allowed) : allowed_(allowed) {}
  bool proceed() override { return ++looks <= allowed_; }
  void let_go() override { ++sleeps; }
  int looks = 0;
  int sleeps = 0;

 private:
  int allowed_;
};

class ClientWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectOptions o{std::make_shared<comm::TcpTransport>(), silent_.address(), 5s, Client::take_number()};
    o.query_deadline = 300ms;
    auto c = Client::connect(std::move(o));
    ASSERT_TRUE(c.ok()) << c.error().what();
    client_ = std::move(c).value();
  }

  SilentScheduler silent_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientWaits, UnansweredRequestsEndAtTheirDeadlineAndLeaveNoSlot) {
  Client& c = *client_;
  auto dump = c.dump_state();
  ASSERT_FALSE(dump.ok());
  EXPECT_EQ(dump.error().code, ClientErrorCode::TimedOut);
  EXPECT_EQ(dump.error().what(), "Query timed out after 0.3s");
  // A time-out of nothing still waits one slice for the completion.
  auto restart = c.restart(*Timeout::from_seconds(0));
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().what(), "client.restart() did not complete within 0s");
  EXPECT_FALSE(c.cluster_totals());
  EXPECT_EQ(c.records().pending_queries.size(), 0u);
  EXPECT_EQ(c.records().restart_waiters.size(), 0u);
  // Nothing local was reset by the failed restart.
  EXPECT_EQ(c.records().restart_epoch.load(), 0u);
}

TEST_F(ClientWaits, TheCallersWaiterStopsWaitsAndSeesEachSleep) {
  Client& c = *client_;
  CountingWaiter stop_at_once(0);
  const uint64_t id = 1'000'000;
  auto reply = c.request(c.records().pending_queries, id, SchedulerMessage(scheduler_message::QueryDumpState{id}),
                         std::chrono::hours(1), stop_at_once);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, ClientErrorCode::Interrupted);
  EXPECT_EQ(stop_at_once.sleeps, 1);
  EXPECT_EQ(c.records().pending_queries.size(), 0u);

  auto f = c.submit(task("never"));
  ASSERT_TRUE(f.ok());
  CountingWaiter three_looks(3);
  auto waited = f->wait_for_result(std::nullopt, three_looks);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().code, ClientErrorCode::Interrupted);
  EXPECT_EQ(three_looks.sleeps, 3);

  std::vector<Future> one;
  one.push_back(std::move(*f));
  Collect sink;
  CountingWaiter two_looks(2);
  auto gathered = c.gather(pointers(one), std::nullopt, two_looks, sink);
  ASSERT_FALSE(gathered.ok());
  EXPECT_EQ(gathered.error().code, ClientErrorCode::Interrupted);
  CountingWaiter none(0);
  EXPECT_EQ(wait_all(pointers(one), std::nullopt, none).error().code, ClientErrorCode::Interrupted);
}

TEST_F(ClientWaits, TimeoutsEndWaitsAndOnlySecondsAreTaken) {
  Client& c = *client_;
  auto f = c.submit(task("never"));
  ASSERT_TRUE(f.ok());
  auto waited = f->wait_for_result(0.05);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().what(),
            "Future result not ready after 0.05s (task: never)\nUse client.dump_state() to inspect scheduler state");
  std::vector<Future> one;
  one.push_back(std::move(*f));
  EXPECT_EQ(wait_all(pointers(one), 0.05).error().what(), "wait() timed out after 0.05s");
  EXPECT_EQ(gather_numbers(c, one, 0.05).error().what(), "gather() timed out after 0.05s");
  // The deadline is tested before anything else, even with nothing to gather.
  EXPECT_EQ(gather_numbers(c, {}, 0.0).error().code, ClientErrorCode::TimedOut);
  EXPECT_TRUE(gather_numbers(c, {}, std::nullopt).ok());
  // Nothing to wait for: the timeout is not looked at.
  EXPECT_TRUE(wait_all({}, -1.0).ok());

  struct Case {
    double seconds;
    const char* refusal;  // null: taken
  };
  const Case cases[] = {
      {0, nullptr},
      {2.5, nullptr},
      // Beyond what a clock counts to: taken, and waits as long as it can.
      {1e11, nullptr},
      {1e12, nullptr},
      {-1, "cannot convert float seconds to Duration: value is negative"},
      {std::nan(""), "cannot convert float seconds to Duration: value is either too big or NaN"},
      {2e12, "cannot convert float seconds to Duration: value is either too big or NaN"},
  };
  for (const Case& k : cases) {
    auto t = Timeout::from_seconds(k.seconds);
    if (k.refusal == nullptr) {
      ASSERT_TRUE(t.ok()) << k.seconds;
      EXPECT_EQ(t->seconds, k.seconds);
      EXPECT_GT(t->limit.count(), -1) << k.seconds;
      EXPECT_LE(Clock::now().time_since_epoch().count(),
                std::numeric_limits<Clock::rep>::max() - t->limit.count());
    } else {
      ASSERT_FALSE(t.ok()) << k.seconds;
      EXPECT_EQ(t.error().code, ClientErrorCode::Invalid);
      EXPECT_EQ(t.error().what(), k.refusal);
    }
  }
  // A limit beyond the clock's count is no limit: the wait goes on until
  // something else ends it.
  CountingWaiter one_look(1);
  EXPECT_EQ(wait_all(pointers(one), 1e11, one_look).error().code, ClientErrorCode::Interrupted);
  EXPECT_EQ(one_look.sleeps, 1);
}

TEST_F(ClientWaits, CloseWakesAWaitingThreadAndCanBeCalledAgain) {
  Client& c = *client_;
  auto f = c.submit(task("never"));
  ASSERT_TRUE(f.ok());
  std::optional<ClientResult<ValueRef>> waited;
  std::thread waiter([&] { waited.emplace(f->wait_for_result(std::nullopt)); });
  // Give the thread a chance to sleep on the slot; either way it must wake.
  std::this_thread::sleep_for(20ms);
  c.close();
  waiter.join();
  ASSERT_TRUE(waited && !waited->ok());
  EXPECT_EQ(waited->error().what(), "Connection to scheduler closed before never was delivered.");
  EXPECT_TRUE(f->done());
  c.close();
  // The connection's end after the close adds no reason either.
  EXPECT_EQ(f->wait_for_result(std::nullopt).error().what(),
            "Connection to scheduler closed before never was delivered.");
  EXPECT_EQ(c.send(Message::ToScheduler{SchedulerMessage(scheduler_message::ClientDesires{{}, c.id()})}).error().what(),
            "Failed to send: channel closed");
}

TEST(ClientConnect, FailuresNameTheAddressAndNumbersAreTakenInOrder) {
  auto transport = std::make_shared<comm::ChannelTransport>();
  const uint64_t first = Client::take_number();
  auto c = Client::connect({transport, "inproc://nobody-listens", 1s, Client::take_number()});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code, ClientErrorCode::Disconnected);
  EXPECT_EQ(c.error().what().rfind("connect to inproc://nobody-listens", 0), 0u) << c.error().what();
  EXPECT_EQ(Client::take_number(), first + 2);

  SilentScheduler silent;
  auto ok = Client::connect({std::make_shared<comm::TcpTransport>(), silent.address(), 5s, 41});
  ASSERT_TRUE(ok.ok()) << ok.error().what();
  Client& cl = **ok;
  const std::string& token = Client::process_token();
  ASSERT_EQ(token.size(), 8u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(cl.id().view(), "client-41-" + token);
  EXPECT_EQ(cl.number(), "41-" + token);
  EXPECT_EQ(key_split(str_cat("inc-", cl.number(), "-1")), "inc");
  EXPECT_EQ(cl.address(), silent.address());
  // Task numbers: one at a time from 1; a map's worth checked against the
  // signed 32-bit range first; scattered values share the count.
  EXPECT_EQ(cl.next_task_number().value(), 1u);
  EXPECT_EQ(cl.take_scatter_number(), 2u);
  EXPECT_TRUE(cl.check_task_numbers(2147483645).ok());
  EXPECT_EQ(cl.check_task_numbers(2147483646).error().what(),
            "task priority 2147483648 is outside the supported i32 range");
  EXPECT_EQ(cl.take_task_number().value(), 3u);
  EXPECT_EQ(cl.take_map_number(), 1u);
  EXPECT_EQ(cl.take_map_number(), 2u);
}

}  // namespace
}  // namespace lorvik::client
