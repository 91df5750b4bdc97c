// The Python Scheduler class: starts a scheduler service in process or on a
// network address, reads its live counters and stops it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "comm/channel.h"
#include "core/logs/log.h"
#include "core/settings/settings.h"
#include "core/util/float_text.h"
#include "core/util/text.h"
#include "python/convert/args.h"
#include "python/convert/exception_text.h"
#include "python/api/expander.h"
#include "python/api/hosts.h"
#include "scheduler/dashboard/dashboard.h"
#include "scheduler/service/service.h"

namespace nb = nanobind;

namespace lorvik::python {

// How long a stopping scheduler gives each of its in-process workers to end
// on its own (removing its spill directory) before cancelling it.
constexpr auto kLocalWorkerEndWait = std::chrono::seconds(5);

// Drops workers that have already finished before adding the new one, so a long-lived scheduler
// that sees many short-lived workers keeps a short list. WorkerHost::finished takes the worker's
// own mutex while this one is held, so the lock order is scheduler host first, worker host second.
void SchedulerHost::adopt(std::shared_ptr<WorkerHost> worker) {
  std::lock_guard lock(mu);
  std::erase_if(local_workers, [](const std::shared_ptr<WorkerHost>& w) { return w->finished(); });
  local_workers.push_back(std::move(worker));
}

// Takes the service and the workers out under the lock and then works on local copies, so the slow
// part runs with mu free. A later call finds a null service and an empty list and does nothing,
// which is what lets close, the destructor and a with block all call it.
void SchedulerHost::stop() {
  std::shared_ptr<scheduler::SchedulerService> s;
  std::vector<std::shared_ptr<WorkerHost>> workers;
  {
    std::lock_guard lock(mu);
    s = std::move(service);
    workers = std::move(local_workers);
  }
  // The scheduler stops before its workers, because an in-process worker ends when its scheduler
  // connection drops; waiting first would use up the whole limit for each of them.
  if (s) s->stop();
  for (auto& w : workers) {
    // The result is ignored because stop follows either way: it joins a worker that has ended and
    // cancels one that has not. The waits run one after another, so three hanging workers can take
    // about 15 seconds here.
    w->wait_finished(kLocalWorkerEndWait);
    w->stop();
  }
}

namespace {

// The native part of a Python Scheduler. Counters are read through cells and addresses through
// copies, so those getters need neither host->mu nor a service that is still running.
struct PyScheduler {
  std::shared_ptr<SchedulerHost> host;
  scheduler::SharedCells cells;
  std::optional<std::string> ws_listen_address;
  std::shared_ptr<DashboardAddress> dashboard;

  // After an earlier close the host holds no service any more, so the background stop finds
  // nothing to do.
  ~PyScheduler() {
    // Released without close: stop on a thread of its own, never blocking
    // the releaser (which holds the interpreter lock).
    if (host) run_in_background([host = std::move(host)] { host->stop(); });
  }
};

// Looks at identity, not truthiness: 0, 1 or a string raises. None stays distinct from False so
// that init_scheduler can choose a default that depends on the address.
std::optional<bool> optional_bool(nb::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  if (!PyBool_Check(obj.ptr())) raise_not_convertible(arg, obj.ptr(), "PyBool");
  return obj.ptr() == Py_True;
}

// Package name -> version of every imported top-level package that declares
// a text `__version__`, beside "python": what the versions report shows.
// Read from each module's own dictionary, so no attribute hook runs; a
// failure to read `sys` ends the snapshot with a warning and keeps what it
// has. Requires the interpreter lock.
std::map<std::string, std::string> version_snapshot() {
  std::map<std::string, std::string> versions;
  // Py_Version holds major, minor and micro in its top three bytes: 0x030C01F0 gives 3, 12 and 1,
  // so "3.12.1". The lowest byte, the release level, is left out.
  versions["python"] =
      str_cat((Py_Version >> 24) & 0xff, ".", (Py_Version >> 16) & 0xff, ".", (Py_Version >> 8) & 0xff);
  // Each early exit comes here with a Python exception pending; checks that fail without one set a
  // TypeError first. The map is returned by value with what it holds so far, at least the "python"
  // entry.
  auto failed = [&] {
    LORVIK_LOG(LogLevel::Warn, "lorvik::scheduler", "version snapshot of sys.modules failed: ",
               take_pending_error_text());
    return versions;
  };
  nb::object sys = nb::steal(PyImport_ImportModule("sys"));
  if (!sys.is_valid()) return failed();
  nb::object names = nb::steal(PyObject_GetAttrString(sys.ptr(), "stdlib_module_names"));
  if (!names.is_valid()) return failed();
  // The check takes frozenset as well as set; the interpreter uses a frozenset here.
  if (!PyAnySet_Check(names.ptr())) {
    PyErr_SetString(PyExc_TypeError, "sys.stdlib_module_names is not a set");
    return failed();
  }
  std::set<std::string, std::less<>> stdlib;
  {
    nb::object it = nb::steal(PyObject_GetIter(names.ptr()));
    if (!it.is_valid()) return failed();
    while (PyObject* item = PyIter_Next(it.ptr())) {
      nb::object name = nb::steal(item);
      std::string text;
      if (!utf8_of(name.ptr(), text)) {
        PyErr_SetString(PyExc_TypeError, "sys.stdlib_module_names holds a name that is not a str");
        return failed();
      }
      stdlib.insert(std::move(text));
    }
    // PyIter_Next returns null both at the end and on an error, so only this check tells a
    // complete set from a broken iteration.
    if (PyErr_Occurred()) return failed();
  }
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  // PySys_GetObject sets no exception for a missing name, so one is made here for the warning
  // text.
  if (modules == nullptr || !PyDict_Check(modules)) {
    PyErr_SetString(PyExc_TypeError, "sys.modules is not a dict");
    return failed();
  }
  // PyDict_Next must not run over a dict that changes size, and sys.modules grows with any import.
  // The shallow copy stays fixed and also keeps the borrowed keys and values alive during the
  // loop.
  nb::object copy = nb::steal(PyDict_Copy(modules));
  if (!copy.is_valid()) return failed();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(copy.ptr(), &pos, &key, &value)) {
    std::string name;
    // Keeps public top-level names: "numpy" passes, while "numpy.linalg", "_cffi_backend", an
    // empty name and a key that is not text are skipped without ending the snapshot.
    if (!utf8_of(key, name) || name.empty() || name.find('.') != std::string::npos || name.front() == '_') continue;
    // sys.modules may hold objects that are not modules, such as None, and PyModule_GetDict
    // accepts only modules.
    if (stdlib.contains(name) || !PyModule_Check(value)) continue;
    PyObject* dict = PyModule_GetDict(value);  // borrowed, never null for a module
    PyObject* version = PyDict_GetItemWithError(dict, nb::str("__version__").ptr());  // borrowed
    std::string text;
    // A missing version gives null with no error, and one that is not text, such as a tuple, fails
    // the conversion. Either way only this package is left out.
    if (version != nullptr && utf8_of(version, text)) {
      versions[name] = std::move(text);
    } else if (PyErr_Occurred()) {
      // Cleared so that a bad entry does not leave an exception pending for the Python calls of
      // the next round.
      PyErr_Clear();
    }
  }
  return versions;
}

// Converts and checks all arguments, starts the service, and constructs the object only as the
// last step. A raise anywhere before that leaves self unconstructed, so ~PyScheduler does not run
// for it.
void init_scheduler(PyScheduler* self, nb::handle address_obj, nb::handle dashboard_obj,
                    nb::handle dashboard_address_obj, nb::handle tls_cert, nb::handle tls_key,
                    nb::handle tls_ca_file, nb::handle ws_listen_address_obj, nb::handle ws_tls_cert,
                    nb::handle ws_tls_key, nb::handle ws_tls_ca_file) {
  auto address = optional_str(address_obj, "address");
  auto dashboard = optional_bool(dashboard_obj, "dashboard");
  auto dashboard_address = optional_str(dashboard_address_obj, "dashboard_address");
  comm::TransportTlsOptions tls{optional_str(tls_cert, "tls_cert"), optional_str(tls_key, "tls_key"),
                                optional_str(tls_ca_file, "tls_ca_file"), std::nullopt, false};
  auto ws_listen_address = optional_str(ws_listen_address_obj, "ws_listen_address");
  comm::TransportTlsOptions ws_tls{optional_str(ws_tls_cert, "ws_tls_cert"), optional_str(ws_tls_key, "ws_tls_key"),
                                   optional_str(ws_tls_ca_file, "ws_tls_ca_file"), std::nullopt, false};

  auto versions = version_snapshot();
  auto host = std::make_shared<SchedulerHost>();
  auto dashboard_slot = std::make_shared<DashboardAddress>();
  // Built holding the interpreter lock, so that the scheduler's threads read
  // no environment setting while Python may change the environment: the
  // options read theirs, and the once-per-process ones are read here.
  settings::read_once_per_process();
  scheduler::SchedulerOptions options;
  if (address) {
    // A CA file is what client certificates are checked against, so giving one turns on the demand
    // for them; without it clients connect without a certificate.
    tls.require_client_cert = tls.tls_ca_file.has_value();
    host->transport = transport_or_raise(*address, tls);
    options.address = *address;
  } else {
    // An in-process scheduler has no socket to encrypt, so TLS arguments are refused rather than
    // silently ignored.
    if (tls.tls_cert || tls.tls_key || tls.tls_ca_file) {
      raise(PyError::Value, "tls_cert/tls_key/tls_ca_file require a tls:// address");
    }
    host->transport = std::make_shared<comm::ChannelTransport>();
    options.address = host->transport->new_address();
    // construct_worker reads this flag to decide whether a worker joining this scheduler must bind
    // a network address of its own.
    host->in_process = true;
  }
  // An explicit True or False wins; otherwise the dashboard follows the address, so Scheduler()
  // runs without one and a scheduler given an address runs with one.
  const bool dashboard_enabled = dashboard.value_or(address.has_value());
  // Settles the slot at once, so that reading dashboard_address gives None instead of waiting for
  // a server that will not start.
  if (!dashboard_enabled) dashboard_slot->set(std::nullopt);
  // The address is checked even while the dashboard is off.
  auto dashboard_at = scheduler::dashboard::parse_socket_address(
      dashboard_address.value_or(std::string(scheduler::dashboard::kDefaultDashboardAddress)));
  if (!dashboard_at.ok()) raise(PyError::Value, str_cat("Invalid dashboard address: ", dashboard_at.error().message));
  const bool any_ws_tls = ws_tls.tls_cert || ws_tls.tls_key || ws_tls.tls_ca_file;
  if (!ws_listen_address) {
    if (any_ws_tls) raise(PyError::Value, "ws_tls_* requires ws_listen_address");
  } else {
    if (!ws_listen_address->starts_with("ws://") && !ws_listen_address->starts_with("wss://")) {
      raise(PyError::Value, "ws_listen_address must start with ws:// (or wss://)");
    }
    // Here any one of the three ws_tls arguments turns on the demand for client certificates,
    // while the main listener goes by tls_ca_file alone.
    ws_tls.require_client_cert = any_ws_tls;
    options.extra_listeners.emplace_back(transport_or_raise(*ws_listen_address, ws_tls), *ws_listen_address);
  }
  // Service and host share one transport object; an in-process worker later takes it from the host
  // and so joins the same channels.
  options.transport = host->transport;
  options.log_subscriber = service_thread_subscriber();
  // With the setting off, options.expander stays unset. The byte limit is read here too, while the
  // interpreter lock is still held.
  if (settings::kExpressionExpander.read()) {
    expand::DecodeLimits limits;
    limits.max_decoded_bytes = settings::kExpressionDecodedBytes.read();
    options.expander = make_python_expander(limits);
  }
  // Absent, the default address is tried and then any free loopback port; a
  // given address is tried alone.
  options.dashboard.enabled = dashboard_enabled;
  // Passed on as the optional the caller gave, not as the text checked above, which would hide
  // whether an address was chosen or defaulted.
  options.dashboard.address = dashboard_address;
  options.dashboard.versions = std::move(versions);
  // The callback owns a reference to the slot, so it stays valid however long the service keeps
  // it, even past the Python object.
  options.dashboard.on_settled = [slot = dashboard_slot](const std::optional<std::string>& url) { slot->set(url); };

  // The empty error only gives the variable a value that the block below can replace; it is not
  // reported.
  Result<std::unique_ptr<scheduler::SchedulerService>> started = Error("");
  {
    // Other Python threads keep running during the start, and any step of it that needs the
    // interpreter lock can take it.
    nb::gil_scoped_release unlocked;
    started = scheduler::SchedulerService::start(std::move(options));
  }
  // Handled after the block above because raising a Python exception needs the interpreter lock,
  // which is held again from here on.
  if (!started.ok()) {
    dashboard_slot->set(std::nullopt);
    raise(PyError::Runtime, started.error().message);
  }
  std::shared_ptr<scheduler::SchedulerService> service = std::move(started).value();
  // Addresses and cells are copied out now, because stop later moves the service out of the host
  // while these getters must still answer.
  host->address = service->address();
  auto ws_bound = service->extra_address();
  auto cells = service->cells();
  // Set without taking mu: no other thread can reach this host before track and the constructor
  // below hand it out.
  host->service = std::move(service);
  track(host);
  new (self) PyScheduler{std::move(host), std::move(cells), std::move(ws_bound), std::move(dashboard_slot)};
}

// Can block: the address is known only once the dashboard has settled, and None means it ended up
// without one.
std::optional<std::string> dashboard_address(PyScheduler& self) { return wait_for_dashboard(self.dashboard); }

// The stored stamp is in nanoseconds of the steady clock, so whatever writes it must use that same
// clock for the difference to mean anything. It is copied under its lock and the arithmetic is
// done outside.
std::optional<double> last_active_seconds(PyScheduler& self) {
  const auto& cells = self.cells;
  std::optional<uint64_t> at;
  {
    std::lock_guard lock(*cells.last_active_mu);
    at = *cells.last_active;
  }
  if (!at) return std::nullopt;
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // Compared before subtracting because both are unsigned: 5 minus 7 would wrap to a huge number,
  // and the guard gives 0.0 instead. A difference of 2500000000 gives 2.5.
  return now > *at ? static_cast<double>(now - *at) / 1e9 : 0.0;
}

// Timeouts beyond this many seconds wait without a deadline.
constexpr double kLongestTimeout = 1e9;

// Waits in slices whose length wait_interruptibly sets, so Ctrl-C is noticed between them. A count
// of 0 is met at once.
void wait_for_workers(PyScheduler& self, nb::handle count_obj, nb::handle timeout_obj) {
  const uint64_t count = u64_argument(count_obj.ptr(), "count");
  std::optional<double> timeout;
  if (!timeout_obj.is_none()) {
    double t = PyFloat_AsDouble(timeout_obj.ptr());
    // -1.0 is both a possible value and the error mark of PyFloat_AsDouble, so the pending
    // exception decides. A real -1.0 passes here and fails the range check below.
    if (t == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      raise_not_convertible("timeout", timeout_obj.ptr(), "PyFloat");
    }
    if (!std::isfinite(t) || t < 0) raise(PyError::Value, "timeout must be a non-negative finite number");
    timeout = t == 0 ? 0.0 : t;  // negative zero waits, and reads, as zero
  }
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  // A 64-bit nanosecond clock ends near 9.2e9 seconds, so a huge timeout could overflow when added
  // to now. Past the limit the deadline stays unset, as with None.
  if (timeout && *timeout <= kLongestTimeout) {
    deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(*timeout));
  }
  auto signal = self.cells.worker_count_signal;
  bool reached = false;
  wait_interruptibly([&](std::chrono::milliseconds limit) {
    std::unique_lock lock(signal->mu);
    auto until = clock::now() + limit;
    // A slice ends at the deadline if that comes first: with a 100 ms slice and 30 ms left it
    // waits 30 ms.
    if (deadline && *deadline < until) until = *deadline;
    // The predicate is tested before sleeping and after each wake-up, so a count already reached
    // returns at once, a spurious wake-up is harmless, and a timeout of 0 still gets one look.
    reached = signal->cv.wait_until(lock, until, [&] { return signal->count >= count; });
    return reached || (deadline && clock::now() >= *deadline);
  });
  // Without a deadline the loop ends only when the count is reached or an exception leaves it, so
  // timeout holds a value here and can be dereferenced.
  if (!reached) {
    raise(PyError::Timeout, str_cat("Only ", self.cells.n_workers->load(), " of ", count,
                                      " workers registered within ", f64_display(*timeout), "s"));
  }
}

void close_scheduler(PyScheduler& self) {
  // The closure holds its own reference to the host, so the stop can run to its end even when
  // Ctrl-C makes the caller give up waiting.
  run_interruptibly([host = self.host] { host->stop(); });
}

}  // namespace

// wait_for answers on two levels: an empty outer optional means not settled within this slice, so
// the loop goes on; a filled one ends it, with a URL or, for no dashboard, with nothing inside.
std::optional<std::string> wait_for_dashboard(std::shared_ptr<DashboardAddress> slot) {
  std::optional<std::string> url;
  wait_interruptibly([&](std::chrono::milliseconds limit) {
    auto known = slot->wait_for(limit);
    if (known) url = *known;
    return known.has_value();
  });
  return url;
}

// Answers nullopt, not an exception, for an object that is not a Scheduler, so the caller can try
// other kinds. A closed scheduler still gives an endpoint, since stop leaves transport and address
// in place.
std::optional<SchedulerEndpoint> scheduler_endpoint(nb::handle obj) {
  if (!nb::isinstance<PyScheduler>(obj)) return std::nullopt;
  auto& s = nb::cast<PyScheduler&>(obj);
  if (!s.host) return std::nullopt;
  return SchedulerEndpoint{s.host->transport, s.host->address, s.dashboard};
}

// The scheduler host behind a Python Scheduler object, for in-process workers.
std::shared_ptr<SchedulerHost> scheduler_host_of(nb::handle obj) {
  PyScheduler* s = nullptr;
  // Python's None converts to a null pointer without failing, hence the second test. A null result
  // is no error: construct_worker takes it to mean that the object must be an address string.
  if (!nb::try_cast<PyScheduler*>(obj, s) || s == nullptr) return nullptr;
  return s->host;
}

void register_scheduler_class(nb::module_& m) {
  // The nb::arg entries pair with init_scheduler's parameters by position, so a new one must go in
  // the same place in both. All default to None, which lets init_scheduler tell an absent argument
  // from a given one.
  auto cls = nb::class_<PyScheduler>(m, "Scheduler", "A unified scheduler that works with both in-process channels and TCP.")
      .def("__init__", &init_scheduler, nb::arg("address") = nb::none(), nb::arg("dashboard") = nb::none(),
           nb::arg("dashboard_address") = nb::none(), nb::arg("tls_cert") = nb::none(),
           nb::arg("tls_key") = nb::none(), nb::arg("tls_ca_file") = nb::none(),
           nb::arg("ws_listen_address") = nb::none(), nb::arg("ws_tls_cert") = nb::none(),
           nb::arg("ws_tls_key") = nb::none(), nb::arg("ws_tls_ca_file") = nb::none())
      .def_prop_ro(
          "address", [](PyScheduler& s) { return s.host->address; }, "Get the scheduler address")
      .def_prop_ro("dashboard_address", &dashboard_address, "Get the dashboard address (if dashboard is enabled)")
      .def_prop_ro(
          "ws_listen_address", [](PyScheduler& s) { return s.ws_listen_address; },
          "Bound (port-resolved) WS listener address, or `None` if no\n"
          "`ws_listen_address` was passed at construction.")
      .def_prop_ro("last_active_seconds", &last_active_seconds,
                   "Seconds since the scheduler last saw activity (a non-empty\n"
                   "`transitions()` batch or an inbound dashboard request). Returns\n"
                   "`None` if nothing has happened yet since the scheduler started.\n\n"
                   "`lorvik.hijack` polls it to keep a host Vovo cluster from idling out\n"
                   "while this scheduler is busy.")
      .def_prop_ro(
          "n_tasks", [](PyScheduler& s) { return s.cells.n_tasks->load(); },
          "Number of tasks currently tracked by the scheduler (live + memory +\n"
          "erred — anything that hasn't been forgotten yet). Cheap to read\n"
          "from any thread.")
      .def_prop_ro(
          "total_tasks_seen", [](PyScheduler& s) { return s.cells.total_tasks_seen->load(); },
          "Cumulative number of compute tasks dispatched by the scheduler. This is\n"
          "monotonic and feeds Vovo-compatible task-total telemetry.")
      .def_prop_ro(
          "n_workers", [](PyScheduler& s) { return s.cells.n_workers->load(); },
          "Number of workers currently registered with the scheduler. Workers\n"
          "register asynchronously after the local cluster's constructor returns, so this is\n"
          "how the cluster waits for the requested workers to come online before\n"
          "the cluster is handed back to the caller. Cheap to read from any thread.")
      .def("wait_for_workers", &wait_for_workers, nb::arg("count"), nb::arg("timeout") = nb::none(),
           "Wait until at least `count` workers have registered with the scheduler.")
      .def("close", &close_scheduler,
           "Synchronously shut down the scheduler.\n\n"
           "Idempotent — second and later calls are no-ops. Returns once the\n"
           "scheduler thread has ended: the bound port is released and per-worker\n"
           "resources (notably spill locks) have been dropped.");
  def_context_manager(cls, &close_scheduler);
  // For benchmarks: the wall-clock time (ns since the epoch) at which this
  // scheduler first placed or finished a task, 0 before that.
  m.def(
      "_first_progress_ns",
      [](PyScheduler& s) { return s.cells.counters->first_progress_ns.load(std::memory_order_relaxed); },
      nb::arg("scheduler"));
  // For fault tests: the scheduler's stall snapshot now, or None once it has
  // stopped or when its thread does not get to it within `timeout` seconds.
  m.def(
      "_stall_snapshot",
      [](PyScheduler& s, double timeout) -> std::optional<std::string> {
        // The copy keeps the service alive during the wait below, even if a close on another
        // thread takes it out of the host meanwhile.
        std::shared_ptr<scheduler::SchedulerService> service;
        {
          std::lock_guard lock(s.host->mu);
          service = s.host->service;
        }
        if (!service) return std::nullopt;
        // Taken only after mu has been left, so the wait for the scheduler's thread holds neither
        // lock.
        nb::gil_scoped_release unlocked;
        // The clamp keeps the conversion to nanoseconds in range: -1 becomes 0 and 1e12 becomes
        // one hour.
        return service->stall_snapshot(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::clamp(timeout, 0.0, 3600.0))));
      },
      nb::arg("scheduler"), nb::arg("timeout") = 10.0);
}

}  // namespace lorvik::python
