// The worker's executor threads: OS threads, apart from the event loop, that
// run tasks through the execute callback. The instruction dispatch queues an
// ExecuteTask per execute instruction; the first idle thread takes it, calls
// the callback and sends an ExecuteResult back to the result loop.
//
// An executor thread shares only three things with the rest of the worker:
// the executor queue, the result channel and the execute callback. It never
// touches the worker state (so never its lock) and never takes the
// interpreter lock itself: the callback takes it inside, and dropping a held
// value without the lock defers its Python release.
//
// Also here: the placeholder callbacks a worker uses until its host installs
// its own, which keep a worker usable without Python (raw bytes in, raw bytes
// out).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/mpsc.h"
#include "worker/service/counters.h"
#include "worker/service/executor_queue.h"
#include "worker/state/callbacks.h"

namespace lorvik::worker {

// One task for an executor thread: the payload of an execute instruction.
struct ExecuteTask {
  Key key;
  SharedBytes run_spec;  // empty when the task has none
  DependencyValues dependencies;
  uint64_t trace_id = 0;
  uint64_t parent_span_id = 0;
  // The state machine's stamp of this execution: a result whose stamp is no
  // longer the task's current one is stale.
  uint64_t execution_id = 0;
};

// What an executor thread sends back for one ExecuteTask.
struct ExecuteResult {
  ExecuteOutcome outcome;
  Key key;
  uint64_t trace_id = 0;
  uint64_t parent_span_id = 0;
  uint64_t execution_id = 0;
};

using ExecutorSender = BlockingQueueSender<ExecuteTask>;
using ExecutorReceiver = BlockingQueueReceiver<ExecuteTask>;
using ResultSender = runtime::UnboundedSender<ExecuteResult>;

// Called by an executor thread before it runs queued tasks back to back; what
// it returns is held until the thread next waits for work (or has run for a
// while). A host whose execute callback takes a process-wide lock takes it here
// once for the run instead of once per task. Null (and the returned guard
// null) means nothing to hold.
using BeginRunFn = std::function<std::shared_ptr<void>()>;

// The callbacks a worker calls; each is shared, immutable and safe to call
// from any thread at once.
struct Callbacks {
  lorvik::ExecuteFn execute;
  lorvik::SerializeFn serialize;
  lorvik::DeserializeFn deserialize;
  BeginRunFn begin_run;

  // The placeholders: what a worker runs without a host.
  static Callbacks placeholders();
  // Each empty member replaced by its placeholder.
  Callbacks or_placeholders() &&;
};

// Placeholder execute: the result is a raw-bytes copy of the run
// specification, sized by its length, on thread id 0, with no timings.
ExecuteOutcome placeholder_execute(const SharedBytes& run_spec, const DependencyValues& dependencies,
                                   uint64_t trace_id, uint64_t parent_span_id, const Key& key);
// Placeholder serialize: raw bytes become the header; an array its header and
// data. A Python value cannot be serialized without the host: warns (target
// "lorvik_worker::setup", "default_serializer called on Python value") and
// fails, rather than passing an empty value off as the result.
Result<SerializedValue, TaskFailure> default_serializer(const DataValue& value);
// Placeholder deserialize: an array payload becomes an array, anything else
// raw bytes holding a copy of the header.
Result<DataValue> placeholder_deserialize(const SerializedValue& value);

// How long an executor thread keeps one run (and what begin_run gave it)
// before it lets go and takes it again, so that other threads waiting for the
// same lock get their turn.
inline constexpr std::chrono::microseconds kMaxRunLength{1000};

// A task that ran for less than this is short: less than waking a sleeping
// thread takes on a virtual machine. A thread whose last task was short
// passes its turn on without a wake-up (ExecutorTurns::pass_on); after a
// longer one it wakes a sleeper, so that tasks that let the lock go (numeric
// work) find two threads waiting, as a tree reduction needs.
inline constexpr std::chrono::microseconds kShortTask{15};

// The turns to wait for work, shared by the executor threads of one worker
// whose runs hold a process-wide lock. A thread with a turn waits for a task,
// then for the lock, and gives the turn back once it has the lock; the others
// wait for a turn. An executor that took a task and then waited for the lock
// would keep that task from the one holding the lock, which runs what is
// queued back to back: with every idle executor doing so, each task cost a
// hand-off of the lock. A waiter is still there to take over whenever the
// holder lets the lock go (a task that waits on I/O or computes outside
// Python), and more follow as each gets the lock. Two turns rather than one,
// and a thread that looks for a turn for up to `spin` before it sleeps, so
// that when tasks let the lock go the executors join them about as fast as
// they did when all waited for the lock (one turn cost a numeric tree
// reduction 9-13 %, two 4 %, with no loss to a map of no-op calls).
class ExecutorTurns {
 public:
  static constexpr uint32_t kTurns = 2;

  explicit ExecutorTurns(std::chrono::nanoseconds spin = {}) : spin_(spin) {}
  void take();
  // Gives the turn back and wakes a thread waiting for one.
  void give();
  // Gives the turn back, from a thread that has its task and the lock and
  // will be back for a turn sooner than a sleeper woken now would arrive
  // (its tasks are short). Another thread still holding a turn waits for
  // work meanwhile, so no sleeper is woken unless none does: waking one per
  // short task (a system call on the path from a task to its run, for a
  // thread that only went back to sleep) was the largest share of a round
  // trip's wake-ups.
  void pass_on();

 private:
  bool try_take() {
    uint32_t held = taken_.load(std::memory_order_seq_cst);
    while (held < kTurns) {
      if (taken_.compare_exchange_weak(held, held + 1, std::memory_order_seq_cst)) return true;
    }
    return false;
  }
  bool spin_for_turn();
  void wake_one();

  std::chrono::nanoseconds spin_;
  std::atomic<uint32_t> taken_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::mutex mutex_;  // only for sleeping and its wake-up
  std::condition_variable free_cv_;
};

// What one executor thread is doing, for whoever waits for it to end: the
// thread's OS id, the key of the task in hand, and whether it has ended.
// Each thread has its own, so the lock it takes around every task is never
// contended but by a reader.
class ExecutorSlot {
 public:
  void started(uint64_t thread_id);
  void running(const Key& key);
  void idle();

  uint64_t thread_id() const;
  std::optional<Key> task() const;

 private:
  friend class ExecutorThreads;
  mutable std::mutex mutex_;
  uint64_t thread_id_ = 0;     // guarded by mutex_
  std::optional<Key> task_;    // guarded by mutex_
  bool ended_ = false;         // guarded by mutex_
  bool left_ = false;          // left running by join_within; guarded by mutex_
};

// The body of one executor thread: runs tasks until the queue has no sender
// left. A callback that throws reports the exception's text as the task's
// failure instead of ending the thread. Tasks found queued when one ends run
// in the same run (see BeginRunFn). With `turns`, the thread waits for work
// only while it holds a turn. With `slot`, the key of each task is kept
// there while it runs. Each execution is timed into `counters`.
void run_executor_thread(ExecutorReceiver tasks, lorvik::ExecuteFn execute, ResultSender results,
                         std::shared_ptr<WorkerCounters> counters, BeginRunFn begin_run = {},
                         std::shared_ptr<ExecutorTurns> turns = nullptr, ExecutorSlot* slot = nullptr);

// The executor threads of one worker run. A thread ends once every sender of
// its queue is gone, finishing the task in hand first. Each holds only its
// own handles (the queue, the callback, a result sender and its slot), never
// the worker, so one may be left to finish a task after the worker is gone.
// Destroying the pool waits for every thread.
class ExecutorThreads {
 public:
  // A thread that had not ended when join_within stopped waiting.
  struct LeftRunning {
    uint64_t thread_id = 0;   // the OS thread id
    std::optional<Key> task;  // what it runs; none between two tasks
  };

  ExecutorThreads() = default;
  ExecutorThreads(const ExecutorThreads&) = delete;
  ExecutorThreads& operator=(const ExecutorThreads&) = delete;
  ~ExecutorThreads() { join(); }

  // Starts `count` threads, each with its own handles.
  void start(size_t count, const ExecutorReceiver& tasks, const lorvik::ExecuteFn& execute,
             const ResultSender& results, const std::shared_ptr<WorkerCounters>& counters,
             const BeginRunFn& begin_run = {});
  // Waits for every thread.
  void join();
  // Waits at most `limit` for the threads to end, then leaves those still
  // running to end on their own, and says what each was running.
  std::vector<LeftRunning> join_within(std::chrono::nanoseconds limit);
  size_t size() const { return threads_.size(); }

 private:
  // Counts the threads not yet ended, for the bounded wait.
  struct Ends {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;  // guarded by mutex
  };

  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<ExecutorSlot>> slots_;  // one per thread, in order
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
};

// Executor threads that join_within left running and that have not ended
// yet, across the process.
size_t executor_threads_left_running();

}  // namespace lorvik::worker
