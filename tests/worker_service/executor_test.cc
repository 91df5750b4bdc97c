// The executor queue and threads, and the placeholder callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/wait.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

TEST(ExecutorQueue, ReceiversDrainThenSeeTheEndOnceEverySenderIsGone) {
  auto [tx, rx] = blocking_queue<int>();
  auto rx2 = rx;
  ASSERT_TRUE(tx.send(1));
  // A batch keeps its order, behind what was queued before it.
  std::vector<int> more{2, 3};
  ASSERT_TRUE(tx.send_all(more));
  EXPECT_TRUE(more.empty());
  tx.reset();
  EXPECT_EQ(rx.recv(), std::optional(1));
  EXPECT_EQ(rx2.recv(), std::optional(2));
  EXPECT_EQ(rx.recv(), std::optional(3));
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx2.recv(), std::nullopt);
}

TEST(ExecutorQueue, ASendWithoutReceiversFails) {
  auto [tx, rx] = blocking_queue<int>();
  rx.reset();
  EXPECT_FALSE(tx.send(1));
  std::vector<int> batch{1, 2};
  EXPECT_FALSE(tx.send_all(batch));
  EXPECT_TRUE(batch.empty());
}

TEST(ExecutorQueue, ABlockedReceiverWakesForAnItemAndForTheEnd) {
  auto [tx, rx] = blocking_queue<int>();
  std::optional<int> first, second = 0;
  std::thread consumer([&, r = rx] () mutable {
    first = r.recv();
    second = r.recv();
  });
  std::this_thread::sleep_for(5ms);  // let it block (the test holds either way)
  ASSERT_TRUE(tx.send(7));
  tx.reset();
  consumer.join();
  EXPECT_EQ(first, std::optional(7));
  EXPECT_EQ(second, std::nullopt);
}

// A burst reaches every sleeping consumer: each item here is held until all
// four are taken at once, which only happens if the wakes are passed on
// from consumer to consumer (the producer wakes one). A lost wake would
// leave the barrier short and the test timed out.
TEST(ExecutorQueue, ABurstWakesEverySleepingConsumer) {
  constexpr int kConsumers = 4;
  auto [tx, rx] = blocking_queue<int>();
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;
  std::atomic<int> all_held{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&, r = rx]() mutable {
      while (auto item = r.recv()) {
        std::unique_lock lock(m);
        ++holding;
        cv.notify_all();
        if (cv.wait_for(lock, kTimeout / 4, [&] { return holding >= kConsumers; })) all_held.fetch_add(1);
      }
    });
  }
  rx.reset();
  std::this_thread::sleep_for(5ms);  // let them sleep (the test holds either way)
  for (int i = 0; i < kConsumers; ++i) ASSERT_TRUE(tx.send(i));
  {
    // The queue stays open meanwhile: its end would wake everyone anyway.
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, kTimeout, [&] { return holding >= kConsumers; }));
  }
  tx.reset();
  for (auto& c : consumers) c.join();
  EXPECT_EQ(all_held.load(), kConsumers);
}

// A sleeper is woken only for what the spinning consumers will not take, so
// a burst that meets consumers at any point of their wait (still spinning,
// some spinning and some asleep, all asleep) must still reach all of them:
// each item is held until every consumer holds one, so an item left queued
// behind a spinner that did not count, or a wake not passed on, leaves the
// barrier short and the row fails on its time-out.
struct BurstRow {
  const char* name;
  std::chrono::microseconds pause;  // between the consumers' start and the burst
  int rounds;                       // bursts, each after the same pause
  bool together = false;            // each burst queued with one send_all
  bool network = false;             // the consumers spin as a network worker's
};

class ExecutorQueueBurst : public ::testing::TestWithParam<BurstRow> {};

TEST_P(ExecutorQueueBurst, ReachesEveryConsumerWhetherItSpinsOrSleeps) {
  constexpr int kConsumers = 4;
  const BurstRow row = GetParam();
  auto [tx, rx] = blocking_queue<int>(executor_spin_budget(row.network));
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;
  int released = 0;  // rounds whose barrier every consumer passed
  bool short_barrier = false;
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&, r = rx]() mutable {
      while (auto item = r.recv()) {
        std::unique_lock lock(m);
        const int round = released;
        if (++holding == kConsumers) {
          holding = 0;
          ++released;
          cv.notify_all();
        } else if (!cv.wait_for(lock, kTimeout, [&] { return released > round; })) {
          short_barrier = true;
          return;
        }
      }
    });
  }
  rx.reset();
  for (int round = 0; round < row.rounds; ++round) {
    std::this_thread::sleep_for(row.pause);
    if (row.together) {
      std::vector<int> burst;
      for (int i = 0; i < kConsumers; ++i) burst.push_back(i);
      EXPECT_TRUE(tx.send_all(burst));
      EXPECT_TRUE(burst.empty());
    } else {
      for (int i = 0; i < kConsumers; ++i) EXPECT_TRUE(tx.send(i));
    }
    std::unique_lock lock(m);
    // A short barrier ends the row; the end of the queue then frees the
    // consumers still waiting for an item.
    if (!cv.wait_for(lock, kTimeout, [&] { return released > round || short_barrier; }) || short_barrier) break;
  }
  tx.reset();
  for (auto& c : consumers) c.join();
  EXPECT_FALSE(short_barrier) << row.name;
  EXPECT_EQ(released, row.rounds);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, ExecutorQueueBurst,
    ::testing::ValuesIn(std::vector<BurstRow>{
        // Straight after the last burst: most consumers still spin.
        {"NoPause", 0us, 200},
        // Within the spin: some spin, some may already sleep.
        {"WithinTheSpin", 30us, 100},
        // Past the spin: everyone sleeps and the wakes are relayed.
        {"PastTheSpin", 2ms, 20},
        // The same, each burst queued at once: one wake decision for all.
        {"NoPauseTogether", 0us, 200, true},
        {"WithinTheSpinTogether", 30us, 100, true},
        {"PastTheSpinTogether", 2ms, 20, true},
        // A network worker's consumers spin longer: the same points of their
        // wait, and about where their spin ends.
        {"NetworkWithinTheSpin", 300us, 40, false, true},
        {"NetworkAtTheSpinsEnd", 800us, 40, false, true},
        {"NetworkPastTheSpin", 2ms, 20, false, true},
        {"NetworkWithinTheSpinTogether", 300us, 40, true, true},
    }),
    [](const ::testing::TestParamInfo<BurstRow>& info) { return std::string(info.param.name); });

// Runs `tasks` through `threads` executor threads and returns the results.
std::vector<ExecuteResult> execute_all(size_t threads, std::vector<ExecuteTask> tasks, lorvik::ExecuteFn execute,
                                       std::shared_ptr<WorkerCounters> counters = std::make_shared<WorkerCounters>()) {
  runtime::EventLoop loop;
  auto [tx, rx] = blocking_queue<ExecuteTask>();
  auto [results_tx, results_rx] = runtime::unbounded_channel<ExecuteResult>();
  std::vector<ExecuteResult> out;
  {
    ExecutorThreads pool;
    pool.start(threads, rx, execute, results_tx, counters);
    rx.reset();
    { auto dropped = std::move(results_tx); }
    for (auto& t : tasks) EXPECT_TRUE(tx.send(std::move(t)));
    tx.reset();
    pool.join();
  }
  while (auto r = results_rx.try_recv()) out.push_back(std::move(*r));
  EXPECT_TRUE(results_rx.is_closed());
  return out;
}

ExecuteTask task(std::string key, uint64_t id) {
  ExecuteTask t;
  t.key = Key(key);
  t.run_spec = SharedBytes(std::string_view(key));
  t.execution_id = id;
  t.trace_id = 100 + id;
  return t;
}

TEST(ExecutorThreads, EveryTaskRunsOnceAndKeepsItsStampAndTrace) {
  auto counters = std::make_shared<WorkerCounters>();
  std::vector<ExecuteTask> tasks;
  for (uint64_t i = 0; i < 3; ++i) tasks.push_back(task("t" + std::to_string(i), i));
  std::atomic<int> calls{0};
  auto results = execute_all(2, std::move(tasks), [&](const SharedBytes& s, const DependencyValues& d, uint64_t a,
                                                      uint64_t b, const Key& k) {
    ++calls;
    return placeholder_execute(s, d, a, b, k);
  }, counters);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(calls.load(), 3);
  std::set<std::string> keys;
  for (const auto& r : results) {
    keys.insert(r.key.str());
    EXPECT_EQ(r.trace_id, 100 + r.execution_id);
    EXPECT_EQ("t" + std::to_string(r.execution_id), r.key.str());
  }
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(counters->task_execute.count.load(), 3u);
}

TEST(ExecutorThreads, AThrowingCallbackFailsItsTaskAndTheThreadGoesOn) {
  auto counters = std::make_shared<WorkerCounters>();
  std::vector<ExecuteTask> tasks;
  tasks.push_back(task("throws", 1));
  tasks.push_back(task("fine", 2));
  auto results = execute_all(1, std::move(tasks), [](const SharedBytes& s, const DependencyValues& d, uint64_t a,
                                                     uint64_t b, const Key& k) -> ExecuteOutcome {
    if (k == Key("throws")) throw std::runtime_error("host bug");
    return placeholder_execute(s, d, a, b, k);
  }, counters);
  ASSERT_EQ(results.size(), 2u);
  auto* failure = std::get_if<TaskFailure>(&results[0].outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->traceback, "execute callback failed: host bug");
  EXPECT_TRUE(std::holds_alternative<ExecuteSuccess>(results[1].outcome));
  // Failures count as executions too.
  EXPECT_EQ(counters->task_execute.count.load(), 2u);
}

// A task held until its test lets it go; shared with the thread running it,
// which may outlive the pool.
struct HeldTask {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::atomic<int> calls{0};

  lorvik::ExecuteFn execute() {
    return [self = this](const SharedBytes& s, const DependencyValues& d, uint64_t a, uint64_t b,
                         const Key& k) -> ExecuteOutcome {
      ++self->calls;
      if (k == Key("held")) {
        std::unique_lock lock(self->mu);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->released; });
      }
      return placeholder_execute(s, d, a, b, k);
    };
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTimeout, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// A bounded join leaves a thread whose task does not return to finish it on
// its own, naming the task; the tasks queued behind it, dropped, never run.
TEST(ExecutorThreads, ABoundedJoinLeavesAHeldTaskToFinishOnItsOwn) {
  auto held = std::make_shared<HeldTask>();
  auto [tx, rx] = blocking_queue<ExecuteTask>();
  auto [results_tx, results_rx] = runtime::unbounded_channel<ExecuteResult>();
  auto counters = std::make_shared<WorkerCounters>();
  ExecutorThreads pool;
  pool.start(1, rx, [held](const SharedBytes& s, const DependencyValues& d, uint64_t a, uint64_t b,
                           const Key& k) { return held->execute()(s, d, a, b, k); },
             results_tx, counters);
  rx.reset();
  { auto dropped = std::move(results_tx); }
  for (const char* key : {"held", "queued-1", "queued-2"}) ASSERT_TRUE(tx.send(task(key, 1)));
  ASSERT_TRUE(held->wait_entered());
  tx.discard_queued();
  tx.reset();
  const auto left = pool.join_within(std::chrono::milliseconds(50));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].task, std::optional<Key>(Key("held")));
  EXPECT_NE(left[0].thread_id, 0u);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(executor_threads_left_running(), 1u);
  held->release();
  ASSERT_TRUE(lorvik::testing::wait_until([] { return executor_threads_left_running() == 0; }));
  EXPECT_EQ(held->calls.load(), 1);
  // Its counters, which it holds, outlived the pool for it.
  EXPECT_EQ(counters->task_execute.count.load(), 1u);
}

TEST(ExecutorThreads, QueuedTasksRunInsideOneHeldRun) {
  // Every task runs while what begin_run gave is held, and a thread that
  // finds more queued keeps its run instead of beginning one per task.
  constexpr uint64_t kTasks = 50;
  std::atomic<int> runs{0}, held{0}, unheld_calls{0};
  auto [tx, rx] = blocking_queue<ExecuteTask>();
  for (uint64_t i = 0; i < kTasks; ++i) ASSERT_TRUE(tx.send(task("t" + std::to_string(i), i)));
  tx.reset();
  auto [results_tx, results_rx] = runtime::unbounded_channel<ExecuteResult>();
  BeginRunFn begin_run = [&]() -> std::shared_ptr<void> {
    ++runs;
    ++held;
    return std::shared_ptr<void>(nullptr, [&](void*) { --held; });
  };
  run_executor_thread(std::move(rx), [&](const SharedBytes& s, const DependencyValues& d, uint64_t a, uint64_t b,
                                         const Key& k) {
    if (held.load() != 1) ++unheld_calls;
    return placeholder_execute(s, d, a, b, k);
  }, std::move(results_tx), std::make_shared<WorkerCounters>(), begin_run);
  size_t results = 0;
  while (results_rx.try_recv()) ++results;
  EXPECT_EQ(results, kTasks);
  EXPECT_EQ(unheld_calls.load(), 0);
  EXPECT_EQ(held.load(), 0);
  EXPECT_GE(runs.load(), 1);
  EXPECT_LT(runs.load(), static_cast<int>(kTasks));
}

// A stand-in for an interpreter lock: what begin_run takes, which a task may
// let go while it waits outside (as Python code doing I/O does).
struct RunLock {
  std::mutex mutex;
  BeginRunFn begin_run() {
    return [this]() -> std::shared_ptr<void> {
      mutex.lock();
      return std::shared_ptr<void>(nullptr, [this](void*) { mutex.unlock(); });
    };
  }
};

TEST(ExecutorThreads, WhileOneHoldsTheRunLockOnlyTwoOthersTakeATask) {
  // The holder runs what is queued back to back once it is free; idle
  // threads that each took a task to wait for the lock would keep those
  // tasks from it, and every task would cost a hand-off of the lock.
  RunLock lock;
  std::atomic<bool> first_started{false}, release_first{false};
  std::mutex ran_mutex;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  auto [tx, rx] = blocking_queue<ExecuteTask>();
  auto [results_tx, results_rx] = runtime::unbounded_channel<ExecuteResult>();
  ExecutorThreads pool;
  pool.start(5, rx, [&](const SharedBytes& s, const DependencyValues& d, uint64_t a, uint64_t b, const Key& k) {
    if (k == Key("t0")) {
      first_started = true;
      EXPECT_TRUE(lorvik::testing::wait_until([&] { return release_first.load(); }));
    }
    {
      std::lock_guard g(ran_mutex);
      ran.emplace_back(k.str(), std::this_thread::get_id());
    }
    return placeholder_execute(s, d, a, b, k);
  }, results_tx, std::make_shared<WorkerCounters>(), lock.begin_run());
  { auto dropped = std::move(results_tx); }
  ASSERT_TRUE(tx.send(task("t0", 0)));
  ASSERT_TRUE(lorvik::testing::wait_until([&] { return first_started.load(); }));
  std::vector<ExecuteTask> more;
  for (uint64_t i = 1; i <= 5; ++i) more.push_back(task("t" + std::to_string(i), i));
  ASSERT_TRUE(tx.send_all(more));
  // Two of the four idle threads take a task each and wait for the lock;
  // the other two wait for a turn and leave the rest queued.
  ASSERT_TRUE(lorvik::testing::wait_until([&] { return rx.queued() <= 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rx.queued(), 3u);
  release_first = true;
  rx.reset();
  tx.reset();
  pool.join();
  size_t results = 0;
  while (results_rx.try_recv()) ++results;
  EXPECT_EQ(results, 6u);
  // t0's run ended with it (it ran past the run's length); the waiters, once
  // they had the lock, ran what was queued back to back, beside at most the
  // one task the next waiter took meanwhile.
  ASSERT_EQ(ran.size(), 6u);
  EXPECT_EQ(ran[0].first, "t0");
  std::set<std::thread::id> threads;
  for (size_t i = 1; i < ran.size(); ++i) threads.insert(ran[i].second);
  EXPECT_LE(threads.size(), 3u);
}

TEST(ExecutorThreads, TasksThatLetTheRunLockGoRunSideBySide) {
  // Each task lets the lock go and waits until all four have started: they
  // only can if every idle thread in turn takes a task as the one before it
  // gets the lock. A turn not passed on leaves them short and times out.
  constexpr int kThreads = 4;
  RunLock lock;
  std::atomic<int> started{0};
  std::vector<ExecuteTask> tasks;
  for (uint64_t i = 0; i < kThreads; ++i) tasks.push_back(task("t" + std::to_string(i), i));
  auto [tx, rx] = blocking_queue<ExecuteTask>();
  auto [results_tx, results_rx] = runtime::unbounded_channel<ExecuteResult>();
  std::atomic<int> all_started{0};
  {
    ExecutorThreads pool;
    pool.start(kThreads, rx, [&](const SharedBytes& s, const DependencyValues& d, uint64_t a, uint64_t b,
                                 const Key& k) {
      lock.mutex.unlock();
      ++started;
      if (lorvik::testing::wait_until([&] { return started.load() == kThreads; })) ++all_started;
      lock.mutex.lock();
      return placeholder_execute(s, d, a, b, k);
    }, results_tx, std::make_shared<WorkerCounters>(), lock.begin_run());
    rx.reset();
    { auto dropped = std::move(results_tx); }
    for (auto& t : tasks) ASSERT_TRUE(tx.send(std::move(t)));
    tx.reset();
    pool.join();
  }
  EXPECT_EQ(all_started.load(), kThreads);
  size_t results = 0;
  while (results_rx.try_recv()) ++results;
  EXPECT_EQ(results, static_cast<size_t>(kThreads));
}

TEST(ExecutorTurns, ASleeperIsWokenByAGivenTurnButByAPassedOneOnlyWhenNoOtherIsHeld) {
  // A thread whose tasks are short passes its turn on without a wake while
  // the other turn's holder waits for work; the last holder to pass its
  // turn on wakes a sleeper, so that someone always waits for work. A turn
  // given back wakes one at once.
  for (const bool passed : {false, true}) {
    SCOPED_TRACE(passed ? "passed on" : "given");
    ExecutorTurns turns;  // no spin: a thread without a turn sleeps at once
    turns.take();
    turns.take();
    std::atomic<bool> got{false};
    std::thread sleeper([&] {
      turns.take();
      got = true;
      turns.give();
    });
    // Asleep by then (both turns are held).
    std::this_thread::sleep_for(200ms);
    if (passed) {
      turns.pass_on();
      std::this_thread::sleep_for(50ms);
      // A turn is free, but the sleeper was not woken for it.
      EXPECT_FALSE(got.load());
      turns.pass_on();
    } else {
      turns.give();
    }
    EXPECT_TRUE(lorvik::testing::wait_until([&] { return got.load(); }));
    sleeper.join();
    if (!passed) turns.give();
  }
}

// ---- Placeholders -------------------------------------------------------------

TEST(Placeholders, ExecuteReturnsItsRunSpecificationAsRawBytes) {
  auto out = placeholder_execute(SharedBytes(std::string_view("abc")), {}, 1, 2, Key("k"));
  auto& s = std::get<ExecuteSuccess>(out);
  EXPECT_EQ(s.nbytes, 3u);
  EXPECT_EQ(s.thread_id, 0u);
  EXPECT_TRUE(s.startstops.empty());
  EXPECT_EQ(s.value.as<RawBytesValue>()->bytes(), (Bytes{'a', 'b', 'c'}));
}

TEST(Placeholders, SerializeAndDeserializeRoundTripRawBytesAndArrays) {
  auto raw = default_serializer(RawBytesValue::make(Bytes{1, 2, 3}));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->header, (Bytes{1, 2, 3}));
  EXPECT_TRUE(raw->buffers.empty());

  ArrayMeta meta;
  meta.data = SharedBytes(std::string_view("\x01\x00\x02\x00", 4));
  meta.dtype = "<u2";
  meta.shape = {2};
  meta.strides = {2};
  meta.itemsize = 2;
  auto array = default_serializer(ArrayValue::make(meta));
  ASSERT_TRUE(array.ok());
  auto back = placeholder_deserialize(*array);
  ASSERT_TRUE(back.ok());
  const auto* restored = back->as<ArrayValue>();
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->meta().shape, meta.shape);
  EXPECT_EQ(restored->meta().dtype, "<u2");

  // Anything that is not an array payload comes back as its header; the
  // buffers do not matter.
  SerializedValue other;
  other.header = {9, 9};
  other.buffers = {{1}, {2}};
  auto plain = placeholder_deserialize(other);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->as<RawBytesValue>()->bytes(), (Bytes{9, 9}));
}

// A value only a host could serialize.
class HostOnlyValue final : public DataValueImpl {
 public:
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<HostOnlyValue>(); }
  bool holds_python_object() const override { return true; }
};

TEST(Placeholders, SerializingAHostValueFailsWithAWarningInsteadOfAnEmptyValue) {
  lorvik::testing::LogRecorder logs;
  auto out = default_serializer(DataValue(std::make_unique<HostOnlyValue>()));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().traceback, "default_serializer called on Python value");
  EXPECT_TRUE(logs.contains("lorvik_worker::setup:default_serializer called on Python value"));
}

}  // namespace
}  // namespace lorvik::worker::testing
