// What the Python Scheduler and Worker classes share: the services they own
// (kept where the exit hook can stop them), waits that let Ctrl-C through,
// transports from addresses, and the dashboard address slot.
//
// Lifetimes: a Python object holds its host by shared pointer; an in-process
// worker's host is also held by its scheduler's host, because the worker
// keeps running after its Python object is gone, until its scheduler stops.
// Stopping never happens with the interpreter lock held: executor threads may
// be waiting for it.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm.h"
#include "comm/transport_select.h"
#include "core/logs/log.h"

// The scheduler's and the worker's state headers cannot meet in one unit:
// each host's own file includes its service.
namespace lorvik::scheduler {
class SchedulerService;
}
namespace lorvik::worker {
class WorkerService;
struct SharedState;
}  // namespace lorvik::worker

namespace lorvik::python {

// How often a blocking call wakes to run Python's signal handlers.
inline constexpr std::chrono::milliseconds kSignalSlice{100};

// Calls `slice(limit)` with the interpreter lock released until it returns
// true, running pending signal handlers between calls; a handler that raises
// (KeyboardInterrupt on Ctrl-C) ends the wait with its exception. `slice`
// waits at most `limit` for its condition. Requires the interpreter lock.
void wait_interruptibly(const std::function<bool(std::chrono::milliseconds limit)>& slice);

// Runs `fn` (plain C++, no Python) on a thread of its own and waits for it as
// above. When the wait is interrupted, `fn` finishes on its own; the exit hook
// waits for such stragglers.
void run_interruptibly(std::function<void()> fn);

// Runs `fn` on a thread of its own without waiting (an object released
// without close stops its service this way, never blocking the releaser).
void run_in_background(std::function<void()> fn);

// The transport for a network address, or ValueError with the refusal.
comm::TransportPtr transport_or_raise(std::string_view address, const comm::TransportTlsOptions& options);

// The slot through which the dashboard's URL reaches Python threads: pending
// until set, then known (a URL or none); later sets overwrite.
class DashboardAddress {
 public:
  void set(std::optional<std::string> url);
  // Waits while pending, at most `limit`; nothing when still pending.
  std::optional<std::optional<std::string>> wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool known_ = false;
  std::optional<std::string> url_;
};

// One running worker service and what its getters need after it stopped
// (methods in worker_host.cc).
struct WorkerHost {
  std::mutex mu;
  std::shared_ptr<worker::WorkerService> service;  // null once stopped
  std::shared_ptr<worker::SharedState> state;
  std::string address;
  bool network = false;

  // Whether the run ended on its own (close request, lost scheduler).
  bool finished();
  // Waits up to `limit` for the run to end on its own; true when it has.
  bool wait_finished(std::chrono::milliseconds limit);
  // Cancels the run unless it ended, tears down and joins. Idempotent.
  void stop();
};

// One running scheduler service and its in-process workers (methods in
// scheduler_host.cc).
struct SchedulerHost {
  std::mutex mu;
  std::shared_ptr<scheduler::SchedulerService> service;  // null once stopped
  std::vector<std::shared_ptr<WorkerHost>> local_workers;
  comm::TransportPtr transport;
  std::string address;
  bool in_process = false;

  // Adopts an in-process worker: it is stopped with the scheduler.
  void adopt(std::shared_ptr<WorkerHost> worker);
  // Stops the service, then its workers (each ends on its own once its
  // connection drops; a bounded wait gives it the chance). Idempotent.
  void stop();
};

// The exit hook's lists; hosts are held weakly there.
void track(const std::shared_ptr<SchedulerHost>& host);
void track(const std::shared_ptr<WorkerHost>& host);

// The log subscriber of a service thread: a console layer filtered by the
// log-filter variable, passing error events when it is unset.
std::shared_ptr<const log::Subscriber> service_thread_subscriber();

// The environment variable that filters console logging.
inline constexpr const char* kLogFilterVariable = "LORVIK_LOG";

// An unsigned 64-bit integer argument: TypeError for a non-integer,
// OverflowError for a negative or too large one, each naming `arg`.
uint64_t u64_argument(PyObject* obj, const char* arg);

// `_exc_type` of __exit__: None or a type, else TypeError.
void check_exit_type(PyObject* exc_type);

// A str-or-None argument; TypeError naming `arg` otherwise.
std::optional<std::string> optional_str(nanobind::handle obj, const char* arg);

// __enter__ returning the object, and __exit__ calling `close` and returning
// False so exceptions of the with block propagate.
template <class T, class Close>
void def_context_manager(nanobind::class_<T>& cls, Close close) {
  namespace nb = nanobind;
  cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def(
          "__exit__",
          [close](T& self, nb::handle exc_type, nb::handle, nb::handle) {
            check_exit_type(exc_type.ptr());
            close(self);
            return false;
          },
          nb::arg("_exc_type") = nb::none(), nb::arg("_exc_val") = nb::none(), nb::arg("_exc_tb") = nb::none());
}

// What a client takes from a Python Scheduler object: its transport, bound
// address and dashboard slot; nullopt for any other object.
struct SchedulerEndpoint {
  comm::TransportPtr transport;
  std::string address;
  std::shared_ptr<DashboardAddress> dashboard;
};
std::optional<SchedulerEndpoint> scheduler_endpoint(nanobind::handle obj);

// The dashboard URL once the slot is decided (none without a dashboard),
// waiting as wait_interruptibly does.
std::optional<std::string> wait_for_dashboard(std::shared_ptr<DashboardAddress> slot);

void register_scheduler_class(nanobind::module_& m);
void register_worker_class(nanobind::module_& m);

}  // namespace lorvik::python
