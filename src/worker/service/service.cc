#include "worker/service/service.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/cloud.h"
#include "core/logs/capture.h"
#include "core/settings/settings.h"
#include "core/util/float_text.h"
#include "core/util/text.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/interval.h"
#include "runtime/log_drain.h"
#include "runtime/notify.h"
#include "runtime/spin.h"
#include "runtime/task_group.h"
#include "worker/service/executor_queue.h"

namespace lorvik::worker {

namespace asio = boost::asio;

namespace {

// How long a stop waits for the run's tasks before it names those left.
constexpr auto kStopWait = std::chrono::seconds(10);

// The default probe: the detected machine's instance type, unless detection
// is switched off (the worker skips it for a loopback address itself).
Task<std::optional<std::string>> cloud_instance_type() {
  const comm::cloud::ProbeSettings settings = comm::cloud::probe_settings();
  if (!settings.enabled) co_return std::nullopt;
  auto detecting = comm::cloud::detect_cloud(settings.endpoint);
  auto found = co_await std::move(detecting);
  if (!found) co_return std::nullopt;
  co_return found->instance_type;
}

struct Ready {
  std::string address;
  StateHandle state;
  // The worker's metrics, readable before, during and after its run.
  std::shared_ptr<metrics::Registry> metrics = std::make_shared<metrics::Registry>("worker");
};

// The connection to the scheduler, or the failure's text.
Task<Result<comm::CommPtr>> dial(const WorkerOptions& o) {
  using namespace asio::experimental::awaitable_operators;
  // Named before the await (GCC 12 destroys a temporary of a co_await
  // expression twice).
  auto connect = o.transport->connect(o.scheduler_address);
  auto timeout = runtime::sleep_for(o.connect_timeout);
  auto either = std::move(connect) || std::move(timeout);
  auto outcome = co_await std::move(either);
  if (outcome.index() == 1) {
    const double secs = std::chrono::duration<double>(o.connect_timeout).count();
    co_return Error(str_cat("Timed out connecting to scheduler at ", o.scheduler_address, " after ",
                            f64_display(secs), "s"));
  }
  auto connected = std::move(std::get<0>(outcome));
  if (!connected.ok()) co_return Error(str_cat("Failed to connect to scheduler: ", connected.error().debug()));
  co_return comm::CommPtr(std::move(connected).value());
}

}  // namespace

struct WorkerService::Impl {
  WorkerOptions options;
  std::thread thread;
  std::string address;
  StateHandle state;
  // The worker's metrics, readable before, during and after its run.
  std::shared_ptr<metrics::Registry> metrics = std::make_shared<metrics::Registry>("worker");

  // Asked once by stop(), from any thread; the thread's driver waits for it
  // beside the end of the run's tasks (a stop asked before the loop runs
  // leaves its permit).
  runtime::Notify stop_asked;
  // The address the run took, for the stop's log line (worker thread only).
  std::string run_address;

  mutable std::mutex mutex;
  mutable std::condition_variable done_cv;
  bool done = false;                // guarded by mutex
  std::optional<LoopId> ended_by;   // guarded by mutex
  bool stopped = false;             // guarded by mutex

  // The worker thread's whole life.
  void body(std::promise<Result<Ready>> ready);
  Task<void> connect_and_run(runtime::EventLoop& loop, runtime::BlockingPool& pool, runtime::TaskGroup& tasks,
                             std::unique_ptr<Worker>& worker, std::promise<Result<Ready>>& ready);
  // The thread's driver: turns until the run's tasks have all ended; a stop
  // asked meanwhile stops them (naming after kStopWait those it still waits
  // for, and waiting on: they hold the worker, which goes after them).
  Task<void> drive(runtime::TaskGroup& tasks, bool& settled);
  // The first call records how the run ended.
  void finish(std::optional<LoopId> ended) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    ended_by = ended;
    done_cv.notify_all();
  }
};

Task<void> WorkerService::Impl::connect_and_run(runtime::EventLoop& loop, runtime::BlockingPool& pool,
                                                runtime::TaskGroup& tasks, std::unique_ptr<Worker>& worker,
                                                std::promise<Result<Ready>>& ready) {
  const WorkerOptions& o = options;
  std::string own_address;
  // A network worker binds its listen address once, here: the bound address
  // is the one it registers under, and its listener goes to the run, so no
  // other process can take the port in between.
  std::unique_ptr<comm::Listener> listener;
  if (o.network) {
    auto bound = co_await o.transport->listen(o.listen_address);
    if (!bound.ok()) {
      ready.set_value(Error(str_cat("Failed to bind worker listener: ", bound.error().debug())));
      co_return;
    }
    listener = std::move(bound).value();
    own_address = o.contact_address.value_or(std::string(listener->address()));
  } else {
    own_address = o.transport->new_address();
  }
  run_address = own_address;
  auto scheduler = co_await dial(o);
  if (!scheduler.ok()) {
    ready.set_value(std::move(scheduler).error());
    co_return;
  }
  // The start is reported once the run has registered, or has ended first
  // (its error is then the start's): never a worker that is already gone.
  auto registered = [&ready, &worker, own_address](Status status) {
    if (status.ok()) {
      ready.set_value(Ready{own_address, worker->state()});
    } else {
      ready.set_value(std::move(status).error());
    }
  };
  worker = std::make_unique<Worker>(WorkerInit{loop, pool, o.transport, std::move(scheduler).value(), own_address,
                                               o.nthreads,
                                               o.memory_limit == 0 ? std::nullopt : std::optional(o.memory_limit),
                                               o.spill_dir, o.network, o.callbacks,
                                               o.instance_type_probe ? o.instance_type_probe : cloud_instance_type,
                                               o.memory_settings, {}, metrics, {}, o.settings, std::move(listener),
                                               std::move(registered)});
  // The worker's own events go to its log ring, beside the caller's sinks;
  // the drain moves them there every 10 ms for as long as the run lasts.
  auto created = LogCaptureLayer::create(own_address);
  LogReceiver logs = std::move(created.second);
  log::ScopedDefault capturing(capturing_subscriber(std::move(created.first), o.log_subscriber));
  co_await worker->setup_spill_directory();
  SharedState& shared = *worker->state();
  // However the run ends (a cancelled one throws), the drain goes with it.
  struct EndDrain {
    runtime::TaskGroup::Handle drain;
    ~EndDrain() { drain.cancel(); }
  } end_drain{tasks.spawn("log drain", runtime::run_log_drain(std::move(logs), runtime::drain_under_lock(
                                                                                   shared.lock, shared.data.log_buffer)))};
  std::optional<LoopId> ended = co_await worker->run();
  finish(ended);
}

void WorkerService::Impl::body(std::promise<Result<Ready>> ready) {
  std::optional<log::ScopedDefault> logs;
  if (options.log_subscriber) logs.emplace(options.log_subscriber);
  {
    runtime::EventLoop event_loop;
    runtime::BlockingPool pool(options.blocking_threads);
    std::unique_ptr<Worker> worker;
    runtime::TaskGroup tasks(event_loop.executor());
    bool settled = false;
    // The worker's loop keeps looking for work for a while before it sleeps
    // (loop_spin_budget): executors hand it their results, the scheduler
    // its next orders.
    runtime::SpinPolicy policy = runtime::SpinPolicy::process();
    policy.budget = loop_spin_budget(options.network);
    policy.idle_after = spin_idle_after(policy.budget);
    runtime::SpinGate spin(policy);
    tasks.spawn("worker run", connect_and_run(event_loop, pool, tasks, worker, ready));
    runtime::spawn_detached(event_loop.executor(), drive(tasks, settled), "worker driver");
    // The driver, run by this loop, sets `settled`.
    while (!settled) {  // NOLINT(bugprone-infinite-loop)
      if (runtime::run_one_spinning(event_loop.context(), spin) == 0) event_loop.context().restart();
    }
    // A run cut short before it was ready never reports; say so now.
    try {
      ready.set_value(Error("worker stopped before it started"));
    } catch (const std::future_error&) {
    }
    // The Worker goes first (its connection, pipelines and executor threads),
    // then the pool (running jobs joined), then the loop, which destroys what
    // is still parked on it without running it.
    worker.reset();
    pool.shutdown();
  }
  finish(std::nullopt);
}

Task<void> WorkerService::Impl::drive(runtime::TaskGroup& tasks, bool& settled) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = tasks.wait();
  auto asked = stop_asked.async_wait(asio::as_tuple(asio::use_awaitable));
  auto either = std::move(ended) || std::move(asked);
  auto first = co_await std::move(either);
  if (first.index() == 1) {
    auto stopping = tasks.stop(kStopWait, str_cat("Worker ", run_address));
    if (!co_await std::move(stopping)) co_await tasks.wait();
  }
  settled = true;
}

Result<std::unique_ptr<WorkerService>> WorkerService::start(WorkerOptions options) {
  settings::read_once_per_process();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  std::promise<Result<Ready>> ready;
  auto started = ready.get_future();
  try {
    impl->thread = std::thread([p = impl.get(), r = std::move(ready)]() mutable { p->body(std::move(r)); });
  } catch (const std::system_error&) {
    return Error("failed to spawn thread");
  }
  Result<Ready> r = started.get();
  if (!r.ok()) {
    impl->thread.join();
    return std::move(r).error();
  }
  impl->address = r->address;
  impl->state = r->state;
  return std::unique_ptr<WorkerService>(new WorkerService(std::move(impl)));
}

WorkerService::WorkerService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WorkerService::~WorkerService() { stop(); }

const std::string& WorkerService::address() const { return impl_->address; }
const StateHandle& WorkerService::state() const { return impl_->state; }
const std::shared_ptr<metrics::Registry>& WorkerService::metrics() const { return impl_->metrics; }

bool WorkerService::finished() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->done;
}

std::optional<LoopId> WorkerService::ended_by() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended_by;
}

bool WorkerService::wait_finished(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->done_cv.wait_for(lock, limit, [&] { return impl_->done; });
}

void WorkerService::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Stops the run's tasks where they stand; a run that has ended takes no
  // notice.
  impl_->stop_asked.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace lorvik::worker
