// The background tasks of one service: each started with a name and its own
// cancellation, counted while it runs, so that a stop can cancel every one
// and wait until none is left. Single-threaded: every call on the loop
// thread that owns the executor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "runtime/notify.h"

namespace lorvik::scheduler {

// One running task, as its starter sees it.
class TaskHandle {
 public:
  // Requests cancellation: the task ends at its next wait. Harmless once it
  // has ended.
  void cancel();
  bool done() const { return done_; }

 private:
  friend class TaskSet;
  boost::asio::cancellation_signal signal_;
  bool done_ = false;
  // A spawned coroutine passes one await of the spawn machinery before its
  // body runs, outside the body's exception handling: a cancellation that
  // reaches it there escapes the event loop. Until the body starts, a cancel
  // is only noted, and the body then ends at once.
  bool started_ = false;
  bool cancel_before_start_ = false;
};

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task`; a task refused after close() is dropped unstarted and
  // its handle reads done. `name` identifies it if an exception escapes.
  std::shared_ptr<TaskHandle> spawn(std::string name, boost::asio::awaitable<void> task);
  // Refuses new tasks and cancels every running one.
  void close();
  size_t running() const { return running_; }
  bool closed() const { return closed_; }
  // Completes once no task is running.
  boost::asio::awaitable<void> wait_idle();

 private:
  boost::asio::any_io_executor ex_;
  size_t running_ = 0;
  bool closed_ = false;
  // Every running task's handle, to cancel them on close.
  boost::unordered_flat_set<std::shared_ptr<TaskHandle>> handles_;
  runtime::Notify idle_;
};

}  // namespace lorvik::scheduler
