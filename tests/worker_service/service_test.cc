// Workers started and stopped from C++ on their own threads, against a fake
// scheduler on the test's thread, in process and over TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/tcp.h"
#include "core/util/env.h"
#include "support/wait.h"
#include "worker/service/service.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

// The scheduler's end: listens, takes one worker's connection, and reads
// and writes messages on the test's loop.
class FakeScheduler {
 public:
  FakeScheduler(comm::TransportPtr transport, std::string address) : transport_(std::move(transport)) {
    auto listener = block(transport_->listen(address));
    if (!listener.ok()) throw std::runtime_error("listen failed: " + listener.error().to_string());
    listener_ = std::move(listener).value();
    address_ = std::string(listener_->address());
  }

  const std::string& address() const { return address_; }

  SchedulerMessage::RegisterWorker accept() {
    auto accepted = block(listener_->accept());
    if (!accepted.ok()) throw std::runtime_error("accept failed");
    comm_ = comm::CommPtr(std::move(accepted).value());
    auto first = next();
    return std::get<SchedulerMessage::RegisterWorker>(first);
  }

  SchedulerMessage next() {
    auto m = block(comm_->recv());
    if (!m.ok()) throw std::runtime_error("recv failed: " + m.error().to_string());
    return std::move(std::get<Message::ToScheduler>(*m).msg);
  }

  void send(const SharedString& worker, WorkerMessage msg) {
    auto sent = block(comm_->send(Message{Message::ToWorker{worker, std::move(msg)}}));
    if (!sent.ok()) throw std::runtime_error("send failed");
  }

  std::set<std::string> await_finished(size_t n) {
    std::set<std::string> done;
    while (done.size() < n) {
      auto m = next();
      if (auto* tf = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
        for (auto& t : tf->tasks) done.insert(t.key.str());
      }
    }
    return done;
  }

  // Drops the connection and the listener: the worker loses its scheduler.
  void vanish() {
    comm_.reset();
    listener_.reset();
  }

  template <class T>
  T block(asio::awaitable<T> task) {
    auto out = loop_.block_on_for(std::move(task), kTimeout);
    if (!out) throw std::runtime_error("fake scheduler timed out");
    return std::move(*out);
  }

 private:
  runtime::EventLoop loop_;
  comm::TransportPtr transport_;
  std::unique_ptr<comm::Listener> listener_;
  comm::CommPtr comm_;
  std::string address_;
};

WorkerOptions options_for(const comm::TransportPtr& transport, const std::string& scheduler, bool network,
                          const SharedLog& log) {
  WorkerOptions o;
  o.transport = transport;
  o.scheduler_address = scheduler;
  o.network = network;
  o.nthreads = 2;
  o.callbacks = counting_callbacks();
  o.log_subscriber = log.subscriber();
  return o;
}

struct TransportCase {
  const char* name;
  bool network;
};

class Service : public ::testing::TestWithParam<TransportCase> {
 protected:
  comm::TransportPtr transport() const {
    if (GetParam().network) return std::make_shared<comm::TcpTransport>();
    return std::make_shared<comm::ChannelTransport>();
  }
  std::string scheduler_address() const { return GetParam().network ? "127.0.0.1:0" : "inproc://scheduler"; }
  SharedLog log_;
};

TEST_P(Service, RunsTasksAndEndsOnACloseRequestRemovingItsSpillDirectory) {
  ScratchDir base;
  auto t = transport();
  FakeScheduler scheduler(t, scheduler_address());
  auto o = options_for(t, scheduler.address(), GetParam().network, log_);
  o.memory_limit = 1 << 30;
  o.spill_dir = base.path();
  auto started = WorkerService::start(std::move(o));
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& w = **started;
  auto reg = scheduler.accept();
  EXPECT_EQ(reg.address, SharedString(w.address()));
  if (GetParam().network) {
    EXPECT_TRUE(w.address().starts_with("127.0.0.1:"));
    EXPECT_NE(w.address(), "127.0.0.1:0");
  } else {
    EXPECT_TRUE(w.address().starts_with("inproc://"));
  }
  std::string dir;
  {
    auto guard = lock_state_blocking(*w.state());
    ASSERT_TRUE(w.state()->data.spill_directory);
    dir = *w.state()->data.spill_directory;
  }
  std::vector<ComputeTaskSpec> specs;
  for (int i = 0; i < 30; ++i) specs.push_back(compute_spec("t" + std::to_string(i)));
  scheduler.send(SharedString(w.address()), WorkerMessage::ComputeTasks{std::move(specs)});
  EXPECT_EQ(scheduler.await_finished(30).size(), 30u);
  scheduler.send(SharedString(w.address()), WorkerMessage::Close{"done"});
  ASSERT_TRUE(w.wait_finished(kTimeout));
  EXPECT_EQ(w.ended_by(), std::optional(LoopId::kScheduler));
  EXPECT_FALSE(std::filesystem::exists(dir));
  w.stop();
  EXPECT_TRUE(log_.has("lifecycle:Worker received close request: done"));
}

TEST_P(Service, EndsWhenItsSchedulerVanishes) {
  auto t = transport();
  FakeScheduler scheduler(t, scheduler_address());
  auto started = WorkerService::start(options_for(t, scheduler.address(), GetParam().network, log_));
  ASSERT_TRUE(started.ok()) << started.error().message;
  scheduler.accept();
  scheduler.vanish();
  ASSERT_TRUE((*started)->wait_finished(kTimeout));
  EXPECT_EQ((*started)->ended_by(), std::optional(LoopId::kScheduler));
  EXPECT_TRUE(log_.has_prefix(str_cat("lifecycle:Worker ", (*started)->address(), " lost scheduler connection")));
}

TEST_P(Service, StopCancelsTheRunLeavingTheSpillDirectoryForTheNextStart) {
  ScratchDir base;
  auto t = transport();
  FakeScheduler scheduler(t, scheduler_address());
  auto o = options_for(t, scheduler.address(), GetParam().network, log_);
  o.memory_limit = 1 << 30;
  o.spill_dir = base.path();
  auto started = WorkerService::start(std::move(o));
  ASSERT_TRUE(started.ok()) << started.error().message;
  scheduler.accept();
  std::string dir;
  {
    auto guard = lock_state_blocking(*(*started)->state());
    dir = *(*started)->state()->data.spill_directory;
  }
  (*started)->stop();
  EXPECT_FALSE((*started)->ended_by());
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_FALSE(log_.has_prefix("lifecycle:Worker " + (*started)->address() + " run loop exited"));
}

// The worker's own log lines reach its log ring (labelled with its address,
// answering the scheduler's log queries) and still the caller's sinks.
TEST_P(Service, ItsLogLinesAnswerLogQueriesAndReachTheCallersSinks) {
  auto t = transport();
  FakeScheduler scheduler(t, scheduler_address());
  auto started = WorkerService::start(options_for(t, scheduler.address(), GetParam().network, log_));
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& w = **started;
  scheduler.accept();
  const std::string registering = str_cat("Worker ", w.address(), " registering with scheduler");
  std::optional<LogEntry> found;
  // The drain moves entries every 10 ms: ask again until the line is in.
  for (uint64_t id = 1; !found && id <= 500; ++id) {
    WorkerMessage::QueryLogs q;
    q.query_id = id;
    q.target_contains = "lifecycle";
    q.limit = 100;
    scheduler.send(SharedString(w.address()), std::move(q));
    SchedulerMessage m = scheduler.next();
    auto* reply = std::get_if<SchedulerMessage::LogsResponse>(&m);
    if (!reply) continue;
    EXPECT_EQ(reply->worker, SharedString(w.address()));
    for (auto& e : reply->logs) {
      if (e.message.starts_with(registering)) found = e;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(found) << "the worker's log ring never got its registration line";
  EXPECT_EQ(found->label, std::optional<std::string>(w.address()));
  EXPECT_EQ(found->level, LogLevel::Info);
  EXPECT_TRUE(log_.has_prefix("lifecycle:" + registering)) << log_.dump();
}

INSTANTIATE_TEST_SUITE_P(Transports, Service,
                         ::testing::Values(TransportCase{"in_process", false}, TransportCase{"tcp", true}),
                         [](const auto& info) { return info.param.name; });

// ---- Start-up failures -----------------------------------------------------------

TEST(ServiceStart, NoSchedulerAtTheAddressFailsTheStart) {
  SharedLog log;
  auto t = std::make_shared<comm::ChannelTransport>();
  auto started = WorkerService::start(options_for(t, "inproc://nobody", false, log));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Failed to connect to scheduler: Io(\"no listener at inproc://nobody\")");
}

// A transport whose dials never finish.
class SilentTransport final : public comm::Transport {
 public:
  comm::Task<comm::CommResult<std::unique_ptr<comm::Listener>>> listen(std::string_view a) const override {
    co_return co_await inner_.listen(a);
  }
  comm::Task<comm::CommResult<std::unique_ptr<comm::Comm>>> connect(std::string_view) const override {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return comm::CommError::channel_closed();
  }

 private:
  comm::TcpTransport inner_;
};

TEST(ServiceStart, ADialThatTakesTooLongTimesOut) {
  SharedLog log;
  auto o = options_for(std::make_shared<SilentTransport>(), "10.255.255.1:9", true, log);
  o.connect_timeout = std::chrono::milliseconds(50);
  auto started = WorkerService::start(std::move(o));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Timed out connecting to scheduler at 10.255.255.1:9 after 0.05s");
}

TEST(ServiceStart, AListenAddressInUseFailsTheStart) {
  SharedLog log;
  auto t = std::make_shared<comm::TcpTransport>();
  FakeScheduler scheduler(t, "127.0.0.1:0");
  auto o = options_for(t, scheduler.address(), true, log);
  o.listen_address = scheduler.address();
  auto started = WorkerService::start(std::move(o));
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().message.starts_with("Failed to bind worker listener: Io(")) << started.error().message;
}

TEST(ServiceStart, ASecondWorkerOnALiveWorkersAddressGetsNoSpillDirectory) {
  // Two in-process clusters in one process: each transport numbers its
  // workers from 0, so both workers are "inproc://0".
  ScratchDir base;
  SharedLog log;
  auto a = std::make_shared<comm::ChannelTransport>();
  auto b = std::make_shared<comm::ChannelTransport>();
  FakeScheduler first_scheduler(a, "inproc://scheduler");
  FakeScheduler second_scheduler(b, "inproc://scheduler");
  auto oa = options_for(a, "inproc://scheduler", false, log);
  auto ob = options_for(b, "inproc://scheduler", false, log);
  for (auto* o : {&oa, &ob}) {
    o->memory_limit = 1 << 30;
    o->spill_dir = base.path();
  }
  auto first = WorkerService::start(std::move(oa));
  ASSERT_TRUE(first.ok());
  first_scheduler.accept();
  auto second = WorkerService::start(std::move(ob));
  ASSERT_TRUE(second.ok());
  second_scheduler.accept();
  ASSERT_EQ((*first)->address(), (*second)->address());
  std::string dir;
  {
    auto guard = lock_state_blocking(*(*first)->state());
    dir = *(*first)->state()->data.spill_directory;
  }
  {
    auto guard = lock_state_blocking(*(*second)->state());
    EXPECT_FALSE((*second)->state()->data.spill_directory);
  }
  bool refused = false;
  for (const auto& l : log.lines()) {
    refused |= l.starts_with(str_cat("lifecycle:Failed to acquire lock on \"", dir, ".lock\": ")) &&
               l.ends_with(". Another worker may be using this address.");
  }
  EXPECT_TRUE(refused) << log.dump();
  // The second stops in order; the first's directory and lock are untouched.
  second_scheduler.send(SharedString((*second)->address()), WorkerMessage::Close{"bye"});
  ASSERT_TRUE((*second)->wait_finished(kTimeout));
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(dir + ".lock"));
}

// ---- A start that reports only a worker that registered ---------------------------

// A TCP transport that counts the worker's listens. A second listen fails as
// one at a port that another process took in the meantime.
class CountingListens final : public comm::Transport {
 public:
  comm::Task<comm::CommResult<std::unique_ptr<comm::Listener>>> listen(std::string_view a) const override {
    if (listens.fetch_add(1) > 0) co_return comm::CommError::io("Address already in use (os error 98)");
    co_return co_await inner_.listen(a);
  }
  comm::Task<comm::CommResult<std::unique_ptr<comm::Comm>>> connect(std::string_view a) const override {
    co_return co_await inner_.connect(a);
  }

  mutable std::atomic<int> listens{0};

 private:
  comm::TcpTransport inner_;
};

// The address a network worker reports is the one it listens on: it binds
// it once, so no other process can take the port before the run opens it.
TEST(ServiceStart, ANetworkWorkerListensWhereItBoundAtStart) {
  SharedLog log;
  auto t = std::make_shared<CountingListens>();
  FakeScheduler scheduler(std::make_shared<comm::TcpTransport>(), "127.0.0.1:0");
  auto started = WorkerService::start(options_for(t, scheduler.address(), true, log));
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& w = **started;
  auto reg = scheduler.accept();
  EXPECT_EQ(reg.address, SharedString(w.address()));
  EXPECT_EQ(t->listens.load(), 1);
  EXPECT_FALSE(w.finished());
  // A peer reaches it there.
  runtime::EventLoop peer_loop;
  comm::TcpTransport peer_transport;
  auto dialled = peer_loop.block_on_for(peer_transport.connect(w.address()), kTimeout);
  ASSERT_TRUE(dialled && dialled->ok()) << log.dump();
  EXPECT_TRUE(log.has(str_cat("lifecycle:Worker ", w.address(), " registered, listening for peers on ", w.address())))
      << log.dump();
}

// Over another transport, refusing what `refuse` names: the worker's
// listens, or every send on its connections.
class Refusing final : public comm::Transport {
 public:
  enum class What { kListen, kSend };
  Refusing(std::shared_ptr<comm::ChannelTransport> inner, What what) : inner_(std::move(inner)), what_(what) {}

  comm::Task<comm::CommResult<std::unique_ptr<comm::Listener>>> listen(std::string_view a) const override {
    if (what_ == What::kListen) co_return comm::CommError::io("listening refused");
    co_return co_await inner_->listen(a);
  }
  comm::Task<comm::CommResult<std::unique_ptr<comm::Comm>>> connect(std::string_view a) const override {
    auto c = co_await inner_->connect(a);
    if (!c.ok() || what_ != What::kSend) co_return c;
    co_return std::unique_ptr<comm::Comm>(std::make_unique<SendsRefused>(std::move(c).value()));
  }
  std::string new_address() const override { return inner_->new_address(); }

 private:
  class SendsRefused final : public comm::Comm {
   public:
    explicit SendsRefused(std::unique_ptr<comm::Comm> inner) : inner_(std::move(inner)) {}
    comm::Task<comm::CommStatus> send(Message) const override { co_return comm::CommError::io("sending refused"); }
    comm::Task<comm::CommResult<Message>> recv() const override { co_return co_await inner_->recv(); }
    comm::Task<comm::CommStatus> send_batch(std::vector<Message>) const override {
      co_return comm::CommError::io("sending refused");
    }
    comm::Task<comm::CommResult<std::vector<Message>>> recv_batch(size_t max) const override {
      co_return co_await inner_->recv_batch(max);
    }
    void close() const override { inner_->close(); }

   private:
    std::unique_ptr<comm::Comm> inner_;
  };

  std::shared_ptr<comm::ChannelTransport> inner_;
  What what_;
};

struct EarlyEnd {
  const char* name;
  Refusing::What refuse;
  const char* error;
};
void PrintTo(const EarlyEnd& e, std::ostream* os) { *os << e.name; }

class RunEndingBeforeRegistering : public ::testing::TestWithParam<EarlyEnd> {};

// A run that ends before the worker has registered fails the start with
// that run's error, instead of reporting a worker that is already gone.
TEST_P(RunEndingBeforeRegistering, FailsTheStartWithItsError) {
  SharedLog log;
  auto channels = std::make_shared<comm::ChannelTransport>();
  FakeScheduler scheduler(channels, "inproc://scheduler");
  auto t = std::make_shared<Refusing>(channels, GetParam().refuse);
  auto started = WorkerService::start(options_for(t, scheduler.address(), false, log));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RunEndingBeforeRegistering,
    ::testing::Values(EarlyEnd{"peer_listener", Refusing::What::kListen,
                               "Failed to start peer listener: Io(\"listening refused\")"},
                      EarlyEnd{"registration", Refusing::What::kSend,
                               "Failed to register with scheduler: Io(\"sending refused\")"}),
    [](const auto& info) { return info.param.name; });

// ---- A task that does not return ---------------------------------------------------

// A task held until the test lets it go. Shared with the executor thread,
// which may outlive the worker.
struct HeldTask {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Stopping a worker waits at most its close wait for a task that does not
// return, names the task and its thread, and leaves that thread to finish
// it on its own.
TEST(ServiceStop, DoesNotWaitForATaskThatDoesNotReturn) {
  SharedLog log;
  auto held = std::make_shared<HeldTask>();
  auto channels = std::make_shared<comm::ChannelTransport>();
  FakeScheduler scheduler(channels, "inproc://scheduler");
  auto o = options_for(channels, scheduler.address(), false, log);
  o.settings.close_wait = std::chrono::milliseconds(200);
  o.callbacks.execute = [held](const SharedBytes& spec, const DependencyValues& deps, uint64_t trace,
                               uint64_t span, const Key& key) {
    if (spec.view() == "hold") {
      std::unique_lock lock(held->mu);
      held->entered = true;
      held->cv.notify_all();
      held->cv.wait(lock, [&] { return held->released; });
    }
    return counting_execute(spec, deps, trace, span, key);
  };
  auto started = WorkerService::start(std::move(o));
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& w = **started;
  scheduler.accept();
  scheduler.send(SharedString(w.address()), compute_task("stuck", "hold"));
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, kTimeout, [&] { return held->entered; }));
  }
  // Stopped on a thread of its own: a stop that waits for the task is let
  // go by releasing it after the test's own time-out.
  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread stopper([&] {
    w.stop();
    stopped.set_value();
  });
  const bool in_time = done.wait_for(kTimeout) == std::future_status::ready;
  held->release();
  stopper.join();
  ASSERT_TRUE(in_time) << "the stop waited for the task";
  EXPECT_TRUE(log.has_prefix(str_cat("lifecycle:Worker ", w.address(),
                                     " closed with 1 task still running after a 200 ms wait; their threads finish "
                                     "them on their own: \"stuck\" on thread ")))
      << log.dump();
  // Released, the thread finishes the task and ends, touching nothing of the
  // worker that is gone.
  EXPECT_TRUE(lorvik::testing::wait_until([] { return executor_threads_left_running() == 0; }));
}

// ---- Settings read from the environment --------------------------------------------

// No thread of a worker reads the environment for a setting: the options read
// them where they are built, and the start reads the once-per-process ones on
// the starting thread. (Python changes the environment without any lock of
// ours, and getenv racing setenv is undefined behaviour.)
TEST(ServiceSettings, NoThreadOfTheWorkerReadsTheEnvironment) {
  SharedLog log;
  ScratchDir base;
  const auto starter = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::string> read_elsewhere;
  env::set_read_watch([&](std::string_view name) {
    if (std::this_thread::get_id() == starter) return;
    std::lock_guard lock(mu);
    read_elsewhere.emplace(name);
  });
  {
    auto channels = std::make_shared<comm::ChannelTransport>();
    FakeScheduler scheduler(channels, "inproc://scheduler");
    auto o = options_for(channels, scheduler.address(), false, log);
    // Small enough that a value spills and comes back for its dependent.
    o.memory_limit = 100'000;
    o.spill_dir = base.path();
    auto started = WorkerService::start(std::move(o));
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto& w = **started;
    scheduler.accept();
    scheduler.send(SharedString(w.address()), compute_task("big", "size:80000"));
    EXPECT_EQ(scheduler.await_finished(1), std::set<std::string>{"big"});
    bool spilled = false;
    for (int i = 0; i < 1000 && !spilled; ++i) {
      {
        auto guard = lock_state_blocking(*w.state());
        spilled = w.state()->data.spilled.contains(Key("big"));
      }
      if (!spilled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(spilled);
    scheduler.send(SharedString(w.address()), compute_task("use", "", {"big"}));
    EXPECT_EQ(scheduler.await_finished(1), std::set<std::string>{"use"});
    scheduler.send(SharedString(w.address()), WorkerMessage::Close{"done"});
    EXPECT_TRUE(w.wait_finished(kTimeout));
    w.stop();
  }
  env::set_read_watch({});
  // Read at each spill, as their rule says, on the thread doing the spill.
  const std::set<std::string> read_at_each_use{"LORVIK_SPILL_FSYNC", "LORVIK_SPILL_NO_COMPRESS", "LORVIK_NO_COMPRESS"};
  for (const auto& name : read_elsewhere) {
    EXPECT_TRUE(read_at_each_use.contains(name)) << name << " was read on a thread of the worker";
  }
}

// ---- The state lock and the interpreter lock -------------------------------------

TEST(StateLock, AThreadHoldingTheInterpreterLockMayNotWaitForTheStateLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto state = make_shared_state(Settings{SharedString("inproc://0"), 1});
  EXPECT_DEATH(
      {
        set_interpreter_lock_probe([] { return true; });
        (void)lock_state_blocking(*state);
      },
      "the worker-state lock was awaited by a thread holding the interpreter lock");
  // Without the interpreter lock the wait is fine.
  set_interpreter_lock_probe([] { return false; });
  EXPECT_TRUE(lock_state_blocking(*state).owns_lock());
  set_interpreter_lock_probe(nullptr);
}

// A free lock is taken without giving way to other work on the loop (so what
// one loop queues under it leaves in one send); a held one is waited for, in
// order, and handed over when released.
TEST(StateLock, AFreeLockIsTakenAtOnceAndAHeldOneWaitedFor) {
  auto state = make_shared_state(Settings{SharedString("inproc://0"), 1});
  asio::io_context io;
  std::vector<std::string> order;
  auto take = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await lock_state(*state);
    order.push_back(name);
  };
  auto free_take = [&]() -> asio::awaitable<void> {
    asio::post(io, [&] { order.push_back("posted"); });
    co_await take("free");
  };
  asio::co_spawn(io, free_take(), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"free", "posted"}));

  order.clear();
  io.restart();
  auto held = lock_state_blocking(*state);
  asio::co_spawn(io, take("first"), asio::detached);
  asio::co_spawn(io, take("second"), asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty());
  held.unlock();
  io.run_for(kTimeout);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace lorvik::worker::testing
