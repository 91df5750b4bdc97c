#include "runtime/task_group.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "runtime/notify.h"

namespace lorvik::runtime {

namespace asio = boost::asio;

namespace detail {

// One task's cancellation: the signal its slot is bound to and where its body
// stands. Shared by the group's table, the task's frame, its completion and
// its handles. Everything but `done` is touched on the executor only.
struct TaskControl {
  explicit TaskControl(asio::any_io_executor ex) : executor(std::move(ex)) {}

  // On the executor: a body not started yet is only told (it ends at once
  // when it starts), one that has ended is left alone.
  void cancel_here() {
    if (body_ended || done.load(std::memory_order_acquire)) return;
    if (!body_started) {
      cancel_before_start = true;
      return;
    }
    signal.emit(asio::cancellation_type::terminal);
  }

  const asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool body_started = false;
  bool body_ended = false;
  bool cancel_before_start = false;
  std::atomic<bool> done{false};
};

// A running task: its name and its cancellation.
struct RunningTask {
  std::string name;
  std::shared_ptr<TaskControl> control;
};

class TaskGroupState {
 public:
  explicit TaskGroupState(asio::any_io_executor ex) : executor_(std::move(ex)) {}

  // The id of a new task, or nothing once closed.
  std::optional<uint64_t> admit(std::string name, std::shared_ptr<TaskControl> control) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    const uint64_t id = next_id_++;
    running_.emplace(id, RunningTask{std::move(name), std::move(control)});
    return id;
  }

  std::vector<std::shared_ptr<TaskControl>> controls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TaskControl>> out;
    out.reserve(running_.size());
    for (const auto& entry : running_) out.push_back(entry.second.control);
    return out;
  }

  void finish(uint64_t id, std::exception_ptr error) {
    std::string name;
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      auto it = running_.find(id);
      if (it != running_.end()) {
        name = std::move(it->second.name);
        running_.erase(it);
      }
      idle = running_.empty();
    }
    if (error && !is_cancellation(error)) {
      LORVIK_LOG(LogLevel::Error, "lorvik_runtime::task_group", "task ", name,
                 " ended with an exception (a bug): ", describe_exception(error));
    }
    if (idle) idle_.notify_waiters();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return running_.size();
  }
  std::vector<std::string> running() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(running_.size());
    for (const auto& entry : running_) names.push_back(entry.second.name);
    return names;
  }

  const asio::any_io_executor& executor() const { return executor_; }
  Notify& idle() { return idle_; }

 private:
  const asio::any_io_executor executor_;
  Notify idle_;  // woken whenever the last running task ends
  mutable std::mutex mutex_;
  bool closed_ = false;                      // guarded by mutex_
  uint64_t next_id_ = 0;                     // guarded by mutex_
  std::map<uint64_t, RunningTask> running_;  // by start order; guarded by mutex_
};

}  // namespace detail

namespace {

// The task's body behind the marks its cancellation reads: started, and
// ended (however it ends), so a cancel never reaches the spawn machinery's
// own awaits before or after it.
asio::awaitable<void> run_body(asio::awaitable<void> task, std::shared_ptr<detail::TaskControl> control) {
  control->body_started = true;
  if (control->cancel_before_start) co_return;
  struct Ended {
    detail::TaskControl& control;
    ~Ended() { control.body_ended = true; }
  } ended{*control};
  co_await std::move(task);
}

}  // namespace

void TaskGroup::Handle::cancel() const {
  if (!task_) return;
  asio::dispatch(task_->executor, [task = task_] { task->cancel_here(); });
}

bool TaskGroup::Handle::done() const { return !task_ || task_->done.load(std::memory_order_acquire); }

TaskGroup::TaskGroup(asio::any_io_executor ex) : state_(std::make_shared<detail::TaskGroupState>(std::move(ex))) {}

TaskGroup::~TaskGroup() = default;

TaskGroup::Handle TaskGroup::spawn(std::string name, asio::awaitable<void> task) {
  auto control = std::make_shared<detail::TaskControl>(state_->executor());
  const std::optional<uint64_t> id = state_->admit(std::move(name), control);
  if (!id) return Handle();
  asio::cancellation_slot slot = control->signal.slot();
  asio::co_spawn(state_->executor(), run_body(std::move(task), control),
                 asio::bind_cancellation_slot(slot, [state = state_, id = *id, control](std::exception_ptr error) {
                   control->done.store(true, std::memory_order_release);
                   state->finish(id, error);
                   // A cancellation emitted earlier reaches the coroutine
                   // through a call posted into the signal: the signal stays
                   // until that call has run.
                   asio::post(control->executor, [control] {});
                 }));
  return Handle(std::move(control));
}

void TaskGroup::cancel() {
  asio::dispatch(state_->executor(), [controls = state_->controls()] {
    for (const auto& control : controls) control->cancel_here();
  });
}

void TaskGroup::close() { state_->close(); }
bool TaskGroup::closed() const { return state_->closed(); }
std::size_t TaskGroup::size() const { return state_->size(); }
std::vector<std::string> TaskGroup::running() const { return state_->running(); }

asio::awaitable<void> TaskGroup::wait() const {
  auto state = state_;
  for (;;) {
    // The ticket before the check: an end between the two still wakes us.
    Notify::Ticket ticket = state->idle().ticket();
    if (state->size() == 0) co_return;
    co_await state->idle().async_wait(ticket, asio::use_awaitable);
  }
}

asio::awaitable<bool> TaskGroup::stop(std::chrono::nanoseconds bound, std::string who) {
  using namespace asio::experimental::awaitable_operators;
  close();
  cancel();
  if (size() == 0) co_return true;
  asio::steady_timer limit(co_await asio::this_coro::executor, bound);
  auto ended = wait();
  auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto either = std::move(ended) || std::move(expiry);
  auto first = co_await std::move(either);
  if (first.index() == 0) co_return true;
  const std::vector<std::string> left = running();
  if (left.empty()) co_return true;
  std::string names;
  for (const auto& name : left) str_append(names, names.empty() ? "" : ", ", name);
  LORVIK_LOG(LogLevel::Warn, "lifecycle", who, " stop gave up after ",
             std::chrono::duration_cast<std::chrono::milliseconds>(bound).count(), " ms waiting for ", left.size(),
             left.size() == 1 ? " task: " : " tasks: ", names);
  co_return false;
}

}  // namespace lorvik::runtime
