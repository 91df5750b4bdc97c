// A task group: the gate every background task of a service goes through, so
// the service has one shutdown path. `spawn(name, task)` starts a task on the
// group's executor; `close()` refuses new tasks from then on; `wait()`
// completes once no task of the group is running (after `close()`, for good).
// A service stops by ending its loops (closing their channels and
// connections), then `close()` and `co_await wait()`.
//
// `cancel()` asks every running task to stop (terminal cancellation, as the
// runtime's waits honour it); a task that must finish a step first masks
// cancellation around that step and checks its own stop condition after it.
//
// An exception escaping a task is a bug: it is logged at error level with the
// task's name (target "lorvik_runtime::task_group") and the task counts as
// ended; a task ended by cancellation (operation_aborted) ends quietly.
//
// Thread-safety: any thread may spawn, close and wait; the tasks run on the
// group's executor. Tasks still running when the group is destroyed keep
// running; their ends are then only counted by the shared state they hold.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace lorvik::runtime {

namespace detail {
class TaskGroupState;
}  // namespace detail

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task` under `name`. False once the group is closed: the task is
  // then dropped without having run.
  bool spawn(std::string name, boost::asio::awaitable<void> task);

  // Refuses every later spawn. Running tasks are left to end on their own.
  void close();
  bool closed() const;

  // Cancels every task running now, on the group's executor (at once when
  // called there). Tasks spawned later are not affected.
  void cancel();

  // The number of running tasks, and their names in the order they started
  // (what a stuck shutdown is waiting for).
  std::size_t size() const;
  std::vector<std::string> running() const;

  // Completes once no task of the group is running. Cancellable: a cancelled
  // wait ends with operation_aborted and leaves the tasks alone.
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace lorvik::runtime
