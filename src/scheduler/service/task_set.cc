#include "scheduler/service/task_set_internal.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event_loop.h"

namespace lorvik::scheduler {

namespace asio = boost::asio;

void TaskHandle::cancel() {
  if (done_) return;
  if (!started_) {
    cancel_before_start_ = true;
    return;
  }
  signal_.emit(asio::cancellation_type::terminal);
}

namespace {

// `started` and `cancelled` live in the task's handle, which the spawn's
// completion keeps until the task has ended.
asio::awaitable<void> run_unless_cancelled(asio::awaitable<void> task, bool& started, const bool& cancelled) {
  started = true;
  if (cancelled) co_return;
  co_await std::move(task);
}

}  // namespace

std::shared_ptr<TaskHandle> TaskSet::spawn(std::string name, asio::awaitable<void> task) {
  auto handle = std::make_shared<TaskHandle>();
  if (closed_) {
    handle->done_ = true;
    return handle;
  }
  ++running_;
  handles_.insert(handle);
  auto body = run_unless_cancelled(std::move(task), handle->started_, handle->cancel_before_start_);
  asio::co_spawn(ex_, std::move(body),
                 asio::bind_cancellation_slot(handle->signal_.slot(),
                                              [this, handle, name = std::move(name)](std::exception_ptr e) {
                                                handle->done_ = true;
                                                handles_.erase(handle);
                                                // A cancellation emitted earlier reaches the coroutine
                                                // through a posted call into the handle's signal; keep
                                                // the signal alive until that call has run.
                                                asio::post(ex_, [handle] {});
                                                if (--running_ == 0) idle_.notify_waiters();
                                                if (e) runtime::report_detached_exception(name, e);
                                              }));
  return handle;
}

void TaskSet::close() {
  closed_ = true;
  // Cancelling completes nothing inline, but a copy keeps the walk safe anyway.
  std::vector<std::shared_ptr<TaskHandle>> running(handles_.begin(), handles_.end());
  for (auto& handle : running) handle->cancel();
}

asio::awaitable<void> TaskSet::wait_idle() {
  while (running_ > 0) {
    auto ticket = idle_.ticket();
    if (running_ == 0) break;
    co_await idle_.async_wait(ticket, asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace lorvik::scheduler
