#include "python/api/hosts.h"

#include <future>
#include <thread>

#include "core/logs/console.h"
#include "core/settings/settings.h"
#include "core/util/env.h"
#include "python/convert/args.h"
#include "python/runtime/interpreter.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

// Threads started by run_interruptibly and run_in_background that have not
// finished; the exit hook waits for them.
struct Stragglers {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};
Stragglers& stragglers() {
  static auto* s = new Stragglers();  // never destroyed: threads may outlive static destruction
  return *s;
}

void start_tracked(std::function<void()> fn, std::shared_ptr<std::promise<void>> done) {
  {
    std::lock_guard lock(stragglers().mu);
    ++stragglers().running;
  }
  std::thread([fn = std::move(fn), done = std::move(done)] {
    fn();
    if (done) done->set_value();
    std::lock_guard lock(stragglers().mu);
    --stragglers().running;
    stragglers().cv.notify_all();
  }).detach();
}

struct Tracked {
  std::mutex mu;
  std::vector<std::weak_ptr<SchedulerHost>> schedulers;
  std::vector<std::weak_ptr<WorkerHost>> workers;
};
Tracked& tracked() {
  static auto* t = new Tracked();
  return *t;
}

template <class T>
void prune_and_add(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& host) {
  std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
  list.push_back(host);
}

// How long interpreter exit waits for the services to stop, beyond the time
// a worker's end waits for its running tasks (LORVIK_WORKER_CLOSE_TIMEOUT).
constexpr auto kExitStopWait = std::chrono::seconds(20);

// At interpreter exit (before Python's entry gate closes): stops every
// network worker and every scheduler with its in-process workers, each on a
// thread of its own (so that workers waiting for hung tasks wait side by
// side), with the interpreter lock released, and waits a bounded time for
// the stops.
void stop_all_at_exit() {
  const auto close_wait = std::chrono::nanoseconds(
      std::min<uint64_t>(settings::kWorkerCloseTimeout.read(), static_cast<uint64_t>(INT64_MAX)));
  std::vector<std::shared_ptr<WorkerHost>> workers;
  std::vector<std::shared_ptr<SchedulerHost>> schedulers;
  {
    std::lock_guard lock(tracked().mu);
    for (auto& w : tracked().workers)
      if (auto h = w.lock()) workers.push_back(std::move(h));
    for (auto& s : tracked().schedulers)
      if (auto h = s.lock()) schedulers.push_back(std::move(h));
  }
  nb::gil_scoped_release unlocked;
  for (auto& w : workers) start_tracked([w = std::move(w)] { w->stop(); }, nullptr);
  for (auto& s : schedulers) start_tracked([s = std::move(s)] { s->stop(); }, nullptr);
  std::unique_lock lock(stragglers().mu);
  stragglers().cv.wait_for(lock, kExitStopWait + close_wait, [] { return stragglers().running == 0; });
}

}  // namespace

void wait_interruptibly(const std::function<bool(std::chrono::milliseconds)>& slice) {
  for (;;) {
    bool done = false;
    {
      nb::gil_scoped_release unlocked;
      done = slice(kSignalSlice);
    }
    if (done) return;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
}

void run_interruptibly(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  start_tracked(std::move(fn), std::move(done));
  wait_interruptibly(
      [&](std::chrono::milliseconds limit) { return finished.wait_for(limit) == std::future_status::ready; });
}

void run_in_background(std::function<void()> fn) { start_tracked(std::move(fn), nullptr); }

comm::TransportPtr transport_or_raise(std::string_view address, const comm::TransportTlsOptions& options) {
  auto transport = comm::build_transport(address, options);
  if (!transport.ok()) raise(PyError::Value, transport.error().message);
  return std::move(transport).value();
}

void DashboardAddress::set(std::optional<std::string> url) {
  {
    std::lock_guard lock(mu_);
    known_ = true;
    url_ = std::move(url);
  }
  cv_.notify_all();
}

std::optional<std::optional<std::string>> DashboardAddress::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return known_; })) return std::nullopt;
  return url_;
}

void track(const std::shared_ptr<SchedulerHost>& host) {
  std::lock_guard lock(tracked().mu);
  prune_and_add(tracked().schedulers, host);
}

void track(const std::shared_ptr<WorkerHost>& host) {
  std::lock_guard lock(tracked().mu);
  prune_and_add(tracked().workers, host);
}

std::shared_ptr<const log::Subscriber> service_thread_subscriber() {
  auto value = env::env_get(kLogFilterVariable);
  std::vector<std::shared_ptr<log::Sink>> sinks{
      log::thread_console_sink(value ? std::optional<std::string_view>(*value) : std::nullopt)};
  return std::make_shared<const log::Subscriber>(std::move(sinks));
}

uint64_t u64_argument(PyObject* obj, const char* arg) {
  if (!PyLong_Check(obj)) raise_not_convertible(arg, obj, "int");
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyError::Overflow, std::string("argument '") + arg + "': out of range for an unsigned 64-bit integer");
  }
  return v;
}

void check_exit_type(PyObject* exc_type) {
  if (exc_type != Py_None && !PyType_Check(exc_type)) raise_not_convertible("_exc_type", exc_type, "PyType");
}

std::optional<std::string> optional_str(nb::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  return std::string(str_item(obj.ptr(), arg));
}

void register_hosts(nb::module_& m) {
  register_scheduler_class(m);
  register_worker_class(m);
  // Registered after the entry gate's hook, so it runs before it.
  m.def("_stop_services_at_exit", &stop_all_at_exit);
  nb::module_::import_("atexit").attr("register")(m.attr("_stop_services_at_exit"));
}

}  // namespace lorvik::python
