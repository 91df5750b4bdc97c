#include "worker/service/executor.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/logs/log.h"
#include "core/types/array_meta.h"
#include "runtime/spin.h"
#include "worker/service/counters.h"
#include "worker/state/value_forms.h"

namespace lorvik::worker {

namespace {

TaskFailure failure_text(std::string text) {
  TaskFailure f;
  f.exception.assign(text.begin(), text.end());
  f.traceback = std::move(text);
  return f;
}

// A callback that throws is the host's bug, but one task's bug: it becomes
// that task's failure.
ExecuteOutcome guarded_execute(const lorvik::ExecuteFn& execute, const ExecuteTask& task) {
  try {
    return execute(task.run_spec, task.dependencies, task.trace_id, task.parent_span_id, task.key);
  } catch (const std::exception& e) {
    return failure_text(str_cat("execute callback failed: ", e.what()));
  } catch (...) {
    return failure_text("execute callback failed with an unknown exception");
  }
}

}  // namespace

ExecuteOutcome placeholder_execute(const SharedBytes& run_spec, const DependencyValues&, uint64_t, uint64_t,
                                   const Key&) {
  const auto bytes = run_spec.view();
  ExecuteSuccess out;
  out.value = RawBytesValue::make(Bytes(bytes.begin(), bytes.end()));
  out.nbytes = bytes.size();
  return out;
}

Result<SerializedValue, TaskFailure> default_serializer(const DataValue& value) {
  if (const auto* raw = value.as<RawBytesValue>()) {
    SerializedValue out;
    out.header = raw->bytes();
    return out;
  }
  if (const auto* array = value.as<ArrayValue>()) {
    auto out = array->meta().to_serialized();
    if (!out.ok()) return failure_text(str_cat("array serialization failed: ", out.error().message));
    return std::move(out).value();
  }
  LORVIK_LOG(LogLevel::Warn, "lorvik_worker::setup", "default_serializer called on Python value");
  return failure_text("default_serializer called on Python value");
}

Result<DataValue> placeholder_deserialize(const SerializedValue& value) {
  if (auto array = ArrayMeta::from_serialized(value)) return ArrayValue::make(std::move(*array));
  return RawBytesValue::make(value.header);
}

Callbacks Callbacks::placeholders() { return Callbacks{placeholder_execute, default_serializer, placeholder_deserialize, {}}; }

Callbacks Callbacks::or_placeholders() && {
  if (!execute) execute = placeholder_execute;
  if (!serialize) serialize = default_serializer;
  if (!deserialize) deserialize = placeholder_deserialize;
  return std::move(*this);
}

void ExecutorTurns::take() {
  if (try_take() || spin_for_turn()) return;
  std::unique_lock lock(mutex_);
  // Counted before looking again: a giver that then finds no sleeper gave
  // its turn back before that look (both sides are sequentially consistent).
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  while (!try_take()) free_cv_.wait(lock);
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void ExecutorTurns::give() {
  taken_.fetch_sub(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  wake_one();
}

void ExecutorTurns::pass_on() {
  // The other turn's holder, if any, is the waiter: it wakes a sleeper when
  // it passes its own turn on with none left held.
  if (taken_.fetch_sub(1, std::memory_order_seq_cst) > 1) return;
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  wake_one();
}

void ExecutorTurns::wake_one() {
  // Taken once so that a sleeper counted but not yet asleep is waiting by
  // the time of the wake.
  { std::lock_guard lock(mutex_); }
  free_cv_.notify_one();
}

bool ExecutorTurns::spin_for_turn() {
  if (spin_.count() <= 0) return false;
  // Per thread, as for the queue: one that lost its processor while
  // spinning sleeps for a while instead (runtime/spin.h).
  thread_local runtime::SpinBackoff backoff(runtime::SpinPolicy::process());
  auto last = std::chrono::steady_clock::now();
  if (backoff.quiet(last)) return false;
  const auto until = last + spin_;
  for (unsigned i = 1;; ++i) {
    if (taken_.load(std::memory_order_relaxed) < kTurns && try_take()) return true;
    runtime::cpu_relax();
    if (i % 64 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (backoff.displaced(last, now) || now >= until) return false;
      last = now;
      std::this_thread::yield();
    }
  }
}

namespace {

std::atomic<size_t>& left_running() {
  static auto* n = new std::atomic<size_t>(0);  // detached threads may outlive static destruction
  return *n;
}

}  // namespace

void ExecutorSlot::started(uint64_t thread_id) {
  std::lock_guard lock(mutex_);
  thread_id_ = thread_id;
}

void ExecutorSlot::running(const Key& key) {
  std::lock_guard lock(mutex_);
  task_ = key;
}

void ExecutorSlot::idle() {
  std::lock_guard lock(mutex_);
  task_.reset();
}

uint64_t ExecutorSlot::thread_id() const {
  std::lock_guard lock(mutex_);
  return thread_id_;
}

std::optional<Key> ExecutorSlot::task() const {
  std::lock_guard lock(mutex_);
  return task_;
}

size_t executor_threads_left_running() { return left_running().load(std::memory_order_acquire); }

void run_executor_thread(ExecutorReceiver tasks, lorvik::ExecuteFn execute, ResultSender results,
                         std::shared_ptr<WorkerCounters> counters, BeginRunFn begin_run,
                         std::shared_ptr<ExecutorTurns> turns, ExecutorSlot* slot) {
  metrics::Timer& timer = counters->task_execute;
  struct HeldTurn {
    ExecutorTurns* turns = nullptr;
    // With a task and the lock in hand.
    void release(bool short_tasks) {
      if (!turns) return;
      ExecutorTurns* t = std::exchange(turns, nullptr);
      short_tasks ? t->pass_on() : t->give();
    }
    // Leaving without a task (the queue's end): a sleeper is woken, so that
    // every thread finds the end.
    ~HeldTurn() {
      if (turns) turns->give();
    }
  };
  // How long this thread's last task ran; none yet counts as long.
  std::chrono::steady_clock::duration last_task = std::chrono::steady_clock::duration::max();
  for (;;) {
    HeldTurn held;
    if (turns) {
      turns->take();
      held.turns = turns.get();
    }
    std::optional<ExecuteTask> task = tasks.recv();
    // The end of the queue: the turn passes on, so every thread finds it.
    if (!task) break;
    std::shared_ptr<void> run = begin_run ? begin_run() : nullptr;
    held.release(last_task < kShortTask);
    const auto run_start = std::chrono::steady_clock::now();
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      if (slot) slot->running(task->key);
      ExecuteOutcome outcome = guarded_execute(execute, *task);
      if (slot) slot->idle();
      const auto end = std::chrono::steady_clock::now();
      last_task = end - start;
      timer.add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
      // A closed result channel means the run is over: the result is dropped.
      (void)results.send(ExecuteResult{std::move(outcome), std::move(task->key), task->trace_id,
                                       task->parent_span_id, task->execution_id});
      // The inputs and run specification go here, on this thread; held Python
      // values release their references through their owners.
      task.reset();
      // A long run lets go before it takes more: the next starts afresh.
      if (end - run_start >= kMaxRunLength) break;
      task = tasks.try_recv();
      if (!task) break;
    }
  }
}

void ExecutorThreads::start(size_t count, const ExecutorReceiver& tasks, const lorvik::ExecuteFn& execute,
                            const ResultSender& results, const std::shared_ptr<WorkerCounters>& counters,
                            const BeginRunFn& begin_run) {
  threads_.reserve(threads_.size() + count);
  slots_.reserve(slots_.size() + count);
  // Only runs that hold a lock need turns; without one the threads run side by side.
  auto turns = begin_run ? std::make_shared<ExecutorTurns>(tasks.spin_budget()) : nullptr;
  for (size_t i = 0; i < count; ++i) {
    auto slot = std::make_shared<ExecutorSlot>();
    {
      std::lock_guard lock(ends_->mutex);
      ++ends_->running;
    }
    try {
      threads_.emplace_back([tasks, execute, results, counters, begin_run, turns, slot, ends = ends_]() mutable {
        slot->started(static_cast<uint64_t>(::gettid()));
        // The handles go when the body returns, before the thread says it ended.
        run_executor_thread(std::move(tasks), std::move(execute), std::move(results), std::move(counters),
                            std::move(begin_run), std::move(turns), slot.get());
        {
          std::lock_guard lock(slot->mutex_);
          slot->ended_ = true;
          if (slot->left_) left_running().fetch_sub(1, std::memory_order_acq_rel);
        }
        std::lock_guard lock(ends->mutex);
        --ends->running;
        ends->ended.notify_all();
      });
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
    slots_.push_back(std::move(slot));
  }
}

void ExecutorThreads::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  slots_.clear();
}

std::vector<ExecutorThreads::LeftRunning> ExecutorThreads::join_within(std::chrono::nanoseconds limit) {
  {
    std::unique_lock lock(ends_->mutex);
    ends_->ended.wait_for(lock, limit, [&] { return ends_->running == 0; });
  }
  std::vector<LeftRunning> left;
  for (size_t i = 0; i < threads_.size(); ++i) {
    std::thread& t = threads_[i];
    if (!t.joinable()) continue;
    ExecutorSlot& slot = *slots_[i];
    {
      std::lock_guard lock(slot.mutex_);
      if (!slot.ended_) {
        slot.left_ = true;
        left_running().fetch_add(1, std::memory_order_acq_rel);
        left.push_back(LeftRunning{slot.thread_id_, slot.task_});
        t.detach();
        continue;
      }
    }
    t.join();  // it has ended: only its exit is left
  }
  threads_.clear();
  slots_.clear();
  return left;
}

}  // namespace lorvik::worker
