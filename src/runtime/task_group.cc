#include "runtime/task_group.h"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "runtime/event_loop.h"
#include "runtime/notify.h"

namespace lorvik::runtime {

namespace asio = boost::asio;

namespace detail {

// A running task: its name and the signal its cancellation slot is bound to.
// The signal is shared with the task's completion handler, which outlives
// the task's use of the slot.
struct RunningTask {
  std::string name;
  std::shared_ptr<asio::cancellation_signal> cancel;
};

class TaskGroupState {
 public:
  explicit TaskGroupState(asio::any_io_executor ex) : executor_(std::move(ex)) {}

  // The id and cancellation signal of a new task, or nothing once closed.
  std::optional<std::pair<uint64_t, std::shared_ptr<asio::cancellation_signal>>> admit(std::string name) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    const uint64_t id = next_id_++;
    running_.emplace(id, RunningTask{std::move(name), signal});
    return std::make_pair(id, std::move(signal));
  }

  std::vector<std::shared_ptr<asio::cancellation_signal>> signals() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<asio::cancellation_signal>> out;
    out.reserve(running_.size());
    for (const auto& entry : running_) out.push_back(entry.second.cancel);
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
  bool closed_ = false;                     // guarded by mutex_
  uint64_t next_id_ = 0;                    // guarded by mutex_
  std::map<uint64_t, RunningTask> running_;  // by start order; guarded by mutex_
};

}  // namespace detail

TaskGroup::TaskGroup(asio::any_io_executor ex) : state_(std::make_shared<detail::TaskGroupState>(std::move(ex))) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(std::string name, asio::awaitable<void> task) {
  auto admitted = state_->admit(std::move(name));
  if (!admitted) return false;
  const uint64_t id = admitted->first;
  std::shared_ptr<asio::cancellation_signal> signal = std::move(admitted->second);
  asio::cancellation_slot slot = signal->slot();
  asio::co_spawn(state_->executor(), std::move(task),
                 asio::bind_cancellation_slot(
                     slot, [state = state_, id, signal = std::move(signal)](std::exception_ptr error) {
                       state->finish(id, error);
                     }));
  return true;
}

void TaskGroup::cancel() {
  // A signal is emitted only on the thread that runs its task.
  asio::dispatch(state_->executor(), [signals = state_->signals()] {
    for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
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

}  // namespace lorvik::runtime
