// A task group: the one gate every background task of a service goes
// through, so the service has one shutdown path. `spawn(name, task)` starts
// a task on the group's executor and hands back its handle; `close()`
// refuses new tasks from then on; `wait()` completes once no task of the
// group is running (after `close()`, for good). A service stops by ending
// what feeds its loops (listeners, channels, connections), then `stop(bound,
// who)`: close, cancel, and wait at most `bound`, naming in the log every
// task still running when the bound passes.
//
// `cancel()` asks every running task to stop, and a handle's `cancel()` one
// task (terminal cancellation, as the runtime's waits honour it); a task
// that must finish a step first masks cancellation around that step and
// checks its own stop condition after it. A task cancelled before its body
// first ran never runs it: the spawn machinery's own first await sits
// outside the body's error handling, and a cancellation reaching it there
// would escape the event loop.
//
// An exception escaping a task is a bug: it is logged at error level with the
// task's name (target "lorvik_runtime::task_group") and the task counts as
// ended; a task ended by cancellation (operation_aborted) ends quietly.
//
// Thread-safety: any thread may spawn, cancel, close and wait; the tasks run
// on the group's executor. Tasks still running when the group is destroyed
// keep running; their ends are then only counted by the shared state they
// hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace lorvik::runtime {

namespace detail {
class TaskGroupState;
struct TaskControl;
}  // namespace detail

class TaskGroup {
 public:
  // One task of a group, as its starter sees it. An empty handle (a task the
  // closed group refused) names no task and reads done.
  class Handle {
   public:
    Handle() = default;
    // Cancels this task alone, on the group's executor (at once when called
    // there). Harmless once the task has ended.
    void cancel() const;
    bool done() const;
    // Whether the group took the task.
    explicit operator bool() const { return task_ != nullptr; }
    friend bool operator==(const Handle&, const Handle&) = default;

   private:
    friend class TaskGroup;
    explicit Handle(std::shared_ptr<detail::TaskControl> task) : task_(std::move(task)) {}
    std::shared_ptr<detail::TaskControl> task_;
  };

  explicit TaskGroup(boost::asio::any_io_executor ex);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task` under `name`. Once the group is closed the task is dropped
  // without having run, and the handle is empty.
  Handle spawn(std::string name, boost::asio::awaitable<void> task);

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

  // The stop every service makes: close, cancel, then wait at most `bound`.
  // True when every task ended; otherwise a warning (target "lifecycle")
  // says "<who> stop gave up after <ms> ms waiting for <n> task(s): <names>"
  // and the tasks are left to the event loop's end.
  boost::asio::awaitable<bool> stop(std::chrono::nanoseconds bound, std::string who);

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace lorvik::runtime
