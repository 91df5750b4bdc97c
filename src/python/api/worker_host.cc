// The Python Worker class: starts a worker service joined to a Scheduler
// object of this process or to a scheduler address, reads its state, and
// stops or awaits it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>

#include "core/logs/log.h"
#include "core/settings/settings.h"
#include "core/util/text.h"
#include "python/convert/args.h"
#include "python/worker/execution.h"
#include "python/api/hosts.h"
#include "python/runtime/interpreter.h"
#include "worker/service/service.h"

namespace nb = nanobind;

namespace lorvik::python {

// Defined next to the Scheduler class, whose native type is private to that place. Returns null
// for an object that is not a Scheduler.
std::shared_ptr<SchedulerHost> scheduler_host_of(nb::handle obj);

// The pointer is copied under the lock and asked outside it, so a stop on another thread can
// neither destroy the service midway nor be held up. No service counts as finished, which is how
// SchedulerHost::adopt sorts out stopped workers.
bool WorkerHost::finished() {
  std::shared_ptr<worker::WorkerService> s;
  {
    std::lock_guard lock(mu);
    s = service;
  }
  return !s || s->finished();
}

// Returns false only when the limit passes with the run still going, so callers can use it in
// slices. Without a service it returns true at once.
bool WorkerHost::wait_finished(std::chrono::milliseconds limit) {
  std::shared_ptr<worker::WorkerService> s;
  {
    std::lock_guard lock(mu);
    s = service;
  }
  return !s || s->wait_finished(limit);
}

void WorkerHost::stop() {
  std::shared_ptr<worker::WorkerService> s;
  {
    std::lock_guard lock(mu);
    // Whoever moves the service out is the one that stops it; later calls find null and return.
    // From this point a new finished or wait_finished call answers true, while a waiter that
    // already copied the pointer goes on waiting for the service itself.
    s = std::move(service);
  }
  if (s) s->stop();
}


namespace {

// The native part of a Python Worker. The host is shared with the scheduler host that adopted it,
// or with track, so the end of the Python object does not by itself end the run.
struct PyWorker {
  std::shared_ptr<WorkerHost> host;

  ~PyWorker() {
    // A network worker released without close stops, without blocking the
    // releaser; an in-process one runs on until its scheduler stops.
    if (host && host->network) run_in_background([host = std::move(host)] { host->stop(); });
  }
};

bool is_tls(std::string_view address) { return address.starts_with("tls://"); }

// Two addresses of one worker speak one scheme: "tls://" or plain TCP.
void check_same_scheme(const char* first_name, std::string_view first, const char* second_name,
                       std::string_view second) {
  if (is_tls(first) == is_tls(second)) return;
  raise(PyError::Value, str_cat(first_name, " (", is_tls(first) ? "tls://" : "tcp", ") and ", second_name, " (",
                                is_tls(second) ? "tls://" : "tcp", ") must use the same scheme"));
}

// Connect time-outs beyond this many seconds are taken as this.
constexpr double kLongestConnectTimeout = 1e9;

// Stricter than the timeout of wait_for_workers: only a float or an int is taken, not any object
// that converts to a float. A bool passes as an int, so True means one second.
std::chrono::nanoseconds connect_timeout_of(nb::handle obj) {
  if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr())) {
    raise_not_convertible("connect_timeout", obj.ptr(), "PyFloat");
  }
  double t = PyFloat_AsDouble(obj.ptr());
  // An int too large for a double raises OverflowError, which is passed on as it is; -1.0 alone is
  // no proof of an error.
  if (t == -1.0 && PyErr_Occurred()) throw nb::python_error();
  if (!std::isfinite(t) || t < 0) raise(PyError::Value, "connect_timeout must be a non-negative finite number");
  // The cap keeps the nanosecond count within 64 bits: 1e9 seconds are 1e18 ns, below the limit of
  // about 9.2e18.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(t, kLongestConnectTimeout)));
}

// The host's execution callbacks in the shape the worker service holds them.
// A value that does not serialize is a failure with the pickling error's text.
worker::Callbacks host_callbacks() {
  // Both callbacks are captured by value below, so they live as long as the worker service holds
  // the closures.
  auto serialize = execution::serialize_callback();
  auto deserialize = execution::deserialize_callback();
  return worker::Callbacks{
      execution::execute_callback(),
      [serialize](const worker::DataValue& value) -> Result<SerializedValue, TaskFailure> {
        auto out = serialize(value);
        if (!out.ok()) return execution::text_failure(out.error().message);
        return std::move(out).value();
      },
      [deserialize](const SerializedValue& value) { return deserialize(value); },
      // One interpreter-lock acquisition for a run of queued tasks: each
      // task's own entry then finds the lock held.
      []() -> std::shared_ptr<void> {
        // The entry is wrapped in a shared_ptr<void>, so the worker service can hold it without
        // knowing about Python; dropping the last reference destroys the entry. Null tells the
        // caller that Python could not be entered.
        std::optional<PythonEntry> entry = PythonEntry::try_enter();
        if (!entry) return nullptr;
        return std::make_shared<PythonEntry>(std::move(*entry));
      }};
}

// Starts the service on a thread of its own while this thread waits with
// Ctrl-C honoured; a start abandoned by Ctrl-C is stopped once it completes.
std::shared_ptr<worker::WorkerService> start_worker(worker::WorkerOptions options) {
  // Hands the started service from the starting thread to the waiting one. It is shared because
  // after Ctrl-C the starter still runs once the waiter has left; mu guards both fields, so
  // exactly one side ends up responsible for the service.
  struct Pending {
    std::mutex mu;
    bool abandoned = false;
    std::optional<Result<std::unique_ptr<worker::WorkerService>>> result;
  };
  auto pending = std::make_shared<Pending>();
  try {
    run_interruptibly([pending, options = std::move(options)]() mutable {
      auto started = worker::WorkerService::start(std::move(options));
      std::unique_lock lock(pending->mu);
      // The waiter left before the start was complete, so nobody will collect the service and it
      // is stopped here. The lock is given up first because stop can take long and needs none of
      // this state.
      if (pending->abandoned) {
        lock.unlock();
        if (started.ok()) (*started)->stop();
        return;
      }
      pending->result.emplace(std::move(started));
    });
  } catch (nb::python_error&) {
    std::lock_guard lock(pending->mu);
    pending->abandoned = true;
    // The opposite order: the start completed and stored its result before the interrupt was
    // handled, so the starter will not stop it and this side must.
    if (pending->result && pending->result->ok()) {
      std::shared_ptr<worker::WorkerService> service = std::move(*pending->result).value();
      // Stopped in the background so that the caller sees the interrupt without waiting for the
      // shutdown.
      run_in_background([service] { service->stop(); });
    }
    throw;
  }
  // Read without the lock: run_interruptibly returned normally, so the starter has ended and, as
  // abandoned was not set, has stored its result.
  auto& result = *pending->result;
  if (!result.ok()) {
    // The cause goes to the log; the Python exception carries only a fixed text.
    LORVIK_LOG(LogLevel::Error, "lorvik::worker", result.error().message);
    raise(PyError::Runtime, "Failed to start worker");
  }
  return std::move(result).value();
}

// `contact_address`, when given, is where the worker registers and peers dial
// while it listens at `listen_address` (the fault tests' proxies sit between).
void construct_worker(PyWorker* self, nb::handle scheduler_obj, nb::handle nthreads_obj,
                      nb::handle listen_address_obj, nb::handle memory_limit_obj, nb::handle tls_cert,
                      nb::handle tls_key, nb::handle tls_ca_file, nb::handle connect_timeout_obj,
                      nb::handle spill_dir_obj, nb::handle server_name_obj, nb::handle contact_address_obj) {
  // A non-null host means a Scheduler object was passed, and transport and address come from it.
  // Otherwise a string is required and the worker builds its own transport. As in init_scheduler,
  // self is constructed last, so a raise on the way leaves nothing to destroy.
  auto local = scheduler_host_of(scheduler_obj);
  if (!local && !PyUnicode_Check(scheduler_obj.ptr())) {
    raise(PyError::Type, "scheduler must be a Scheduler object or a string address");
  }
  // Built holding the interpreter lock: the options read the worker's
  // environment settings, and the once-per-process ones are read here too,
  // so that no thread of the worker reads the environment while Python may
  // change it (memory_settings.h says why).
  settings::read_once_per_process();
  worker::WorkerOptions options;
  options.nthreads = u64_argument(nthreads_obj.ptr(), "nthreads");
  if (options.nthreads == 0) raise(PyError::Value, "nthreads must be at least 1");
  options.listen_address = std::string(str_item(listen_address_obj.ptr(), "listen_address"));
  // 0 stands for no limit, so passing 0 has the same effect as None.
  options.memory_limit = memory_limit_obj.is_none() ? 0 : u64_argument(memory_limit_obj.ptr(), "memory_limit");
  comm::TransportTlsOptions tls{optional_str(tls_cert, "tls_cert"), optional_str(tls_key, "tls_key"),
                                optional_str(tls_ca_file, "tls_ca_file"),
                                optional_str(server_name_obj, "tls_server_name_override"), false};
  // Checked on every path, so a bad value raises even for an in-process worker that makes no use
  // of it.
  const auto connect_timeout = connect_timeout_of(connect_timeout_obj);
  options.spill_dir = optional_str(spill_dir_obj, "spill_dir");
  options.contact_address = optional_str(contact_address_obj, "contact_address");
  if (options.contact_address) {
    check_same_scheme("listen_address", options.listen_address, "contact_address", *options.contact_address);
  }

  if (local) {
    // A worker given a Scheduler object takes over that scheduler's transport with the TLS
    // settings it was built with, so separate ones are refused rather than ignored.
    if (tls.tls_cert || tls.tls_key || tls.tls_ca_file || tls.tls_server_name_override) {
      raise(PyError::Value, "TLS args have no effect for in-process workers");
    }
    // Held only while the fields are copied; it must be free again before adopt below, which locks
    // the same mutex.
    std::lock_guard lock(local->mu);
    options.transport = local->transport;
    options.scheduler_address = local->address;
    // A scheduler on a network address hands over its network transport: the
    // worker binds its listen address first, as a network worker does, so it
    // registers under an address peers can reach.
    options.network = !local->in_process;
  } else {
    std::string address(str_item(scheduler_obj.ptr(), "scheduler"));
    check_same_scheme("scheduler", address, "listen_address", options.listen_address);
    // As for the scheduler's own address, a CA file turns on the demand for client certificates,
    // here from those who connect to this worker.
    tls.require_client_cert = tls.tls_ca_file.has_value();
    options.transport = transport_or_raise(address, tls);
    options.scheduler_address = std::move(address);
    options.network = true;
    options.connect_timeout = connect_timeout;
  }
  // A worker that joined through a Scheduler object on a network address still dials it, so the
  // timeout applies there too; a purely in-process one keeps the default.
  if (local && options.network) options.connect_timeout = connect_timeout;
  options.callbacks = host_callbacks();
  options.log_subscriber = service_thread_subscriber();

  auto host = std::make_shared<WorkerHost>();
  // Says who ends the worker, not how it communicates. One given a Scheduler object counts as
  // local even when options.network is true, so close and the destructor leave it to that
  // scheduler.
  host->network = !local;
  // May raise, and the host is not registered anywhere yet, so there is nothing to take back.
  std::shared_ptr<worker::WorkerService> service = start_worker(std::move(options));
  // Address and state are kept in the host because stop takes the service away, while the getters
  // go on reading both.
  host->address = service->address();
  host->state = service->state();
  host->service = std::move(service);
  if (local) {
    // Exactly one owner gets the host besides the Python object: the scheduler, whose stop also
    // ends this worker, or track for one joined by address.
    local->adopt(host);
  } else {
    track(host);
  }
  new (self) PyWorker{std::move(host)};
}

void init_worker(PyWorker* self, nb::handle scheduler_obj, nb::handle nthreads_obj, nb::handle listen_address_obj,
                 nb::handle memory_limit_obj, nb::handle tls_cert, nb::handle tls_key, nb::handle tls_ca_file,
                 nb::handle connect_timeout_obj, nb::handle spill_dir_obj, nb::handle server_name_obj) {
  // The last argument is None, so a worker made through the Python constructor is contacted where
  // it listens.
  construct_worker(self, scheduler_obj, nthreads_obj, listen_address_obj, memory_limit_obj, tls_cert, tls_key,
                   tls_ca_file, connect_timeout_obj, spill_dir_obj, server_name_obj, nb::none());
}

// For fault tests only: a network Worker that registers under `contact_address`.
nb::object worker_behind(nb::handle scheduler_obj, nb::handle contact_address_obj, nb::handle nthreads_obj,
                         nb::handle listen_address_obj, nb::handle memory_limit_obj, nb::handle connect_timeout_obj,
                         nb::handle spill_dir_obj) {
  // Allocates the Python object with its native part still raw memory, which construct_worker then
  // fills in place.
  nb::object inst = nb::inst_alloc(nb::type<PyWorker>());
  construct_worker(nb::inst_ptr<PyWorker>(inst), scheduler_obj, nthreads_obj, listen_address_obj, memory_limit_obj,
                   nb::none(), nb::none(), nb::none(), connect_timeout_obj, spill_dir_obj, nb::none(),
                   contact_address_obj);
  // Only from here on does nanobind run ~PyWorker for the object; if the construction raises, the
  // raw memory is freed without it.
  nb::inst_mark_ready(inst);
  return inst;
}

// Copies figures out of the worker state: the interpreter lock released,
// the state lock held only for the copy.
template <class Fn>
auto read_state(PyWorker& self, Fn&& fn) {
  // Released before the state lock is requested, since a worker thread may hold that lock while it
  // waits for the interpreter. On return the guard is dropped first and the interpreter lock taken
  // back after it. So fn must return plain values and may not touch Python objects.
  nb::gil_scoped_release unlocked;
  auto guard = worker::lock_state_blocking(*self.host->state);
  return fn(self.host->state->data);
}

// Builds the Python list after read_state has returned, when the interpreter lock is held again.
// The explicit size keeps keys that contain a zero byte whole.
nb::list key_list(const std::vector<std::string>& keys) {
  nb::list out;
  for (const auto& k : keys) out.append(nb::str(k.data(), k.size()));
  return out;
}

// Runs inside read_state, so it copies the keys into plain strings that stay valid once the state
// lock is gone.
template <class Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [k, v] : map) keys.emplace_back(k.str());
  return keys;
}

void set_item(nb::dict& d, const char* key, nb::handle value) {
  // A failed insertion leaves that entry out and clears the error, so one bad figure does not cost
  // the caller the rest of the dict.
  if (PyDict_SetItemString(d.ptr(), key, value.ptr()) != 0) PyErr_Clear();
}

// Mebibytes per second: 52428800 bytes in 2000000000 ns are 50 over 2, so 25.0. Callers make sure
// that ns is not zero.
double mbps(uint64_t bytes, uint64_t ns) { return static_cast<double>(bytes) / 1048576.0 / (static_cast<double>(ns) / 1e9); }

nb::dict spill_metrics(PyWorker& self) {
  // Both sets of figures are copied under one lock, so they describe the same moment.
  auto [s, u] = read_state(self, [](auto& d) { return std::pair(d.spill_stats, d.unspill_stats); });
  nb::dict out;
  const std::pair<const char*, uint64_t> ints[] = {
      {"spill_count", s.spill_count},       {"spill_bytes", s.spill_bytes}, {"serialize_ns", s.serialize_ns},
      {"compress_ns", s.compress_ns},       {"write_ns", s.write_ns},       {"fsync_ns", s.fsync_ns},
      {"unspill_count", u.unspill_count},   {"unspill_bytes", u.unspill_bytes}, {"read_ns", u.read_ns},
      {"decompress_ns", u.decompress_ns},   {"deserialize_ns", u.deserialize_ns}};
  for (const auto& [k, v] : ints) set_item(out, k, nb::int_(v));
  // The rate covers all four phases together, so slow compression or syncing lowers it as much as
  // slow writing does.
  const uint64_t spill_ns = s.serialize_ns + s.compress_ns + s.write_ns + s.fsync_ns;
  // Without any spill the key is missing rather than zero, so readers must allow for its absence.
  if (s.spill_bytes != 0 && spill_ns != 0) set_item(out, "spill_mbps", nb::float_(mbps(s.spill_bytes, spill_ns)));
  const uint64_t unspill_ns = u.read_ns + u.decompress_ns + u.deserialize_ns;
  if (u.unspill_bytes != 0 && unspill_ns != 0) {
    set_item(out, "unspill_mbps", nb::float_(mbps(u.unspill_bytes, unspill_ns)));
  }
  return out;
}

nb::dict transfer_metrics(PyWorker& self) {
  auto r = read_state(self, [](auto& d) { return d.receive_stats; });
  nb::dict out;
  set_item(out, "recv_count", nb::int_(r.recv_count));
  set_item(out, "recv_bytes", nb::int_(r.recv_bytes));
  set_item(out, "recv_ns", nb::int_(r.recv_ns));
  set_item(out, "deserialize_ns", nb::int_(r.deserialize_ns));
  // Deserializing counts as part of the transfer: 10 MiB received in 0.3 s and deserialized in 0.2
  // s give 20.0.
  const uint64_t ns = r.recv_ns + r.deserialize_ns;
  if (r.recv_bytes != 0 && ns != 0) set_item(out, "recv_mbps", nb::float_(mbps(r.recv_bytes, ns)));
  return out;
}

void close_worker(PyWorker& self) {
  // A worker that joined through a Scheduler object runs on after this call, also at the end of a
  // with block; its scheduler stops it.
  if (!self.host->network) return;
  run_interruptibly([host = self.host] { host->stop(); });
}

// Waits, Ctrl-C honoured, until the run ends on its own, then joins.
void join_worker(PyWorker& self) {
  // A reference of its own, so the host outlives both the wait and a stop that is still running
  // when Ctrl-C ends this call.
  auto host = self.host;
  wait_interruptibly([&](std::chrono::milliseconds limit) { return host->wait_finished(limit); });
  // By now the run is over, so stop only has the ended service to clean up. It still runs
  // interruptibly, because it may block for a moment.
  run_interruptibly([host] { host->stop(); });
}

}  // namespace

void register_worker_class(nb::module_& m) {
  // Lets the worker service ask whether the calling thread holds the interpreter lock without
  // depending on Python itself. Py_IsInitialized is tested first, as the second question has
  // meaning only for a live interpreter. Installed before the class exists, so no Worker can start
  // without it.
  worker::set_interpreter_lock_probe([] { return Py_IsInitialized() != 0 && PyGILState_Check() == 1; });
  // The arguments pair with init_worker's parameters by position. Port 0 in the default listen
  // address asks the system for a free port, so several workers can start side by side; the
  // address property gives the one in use.
  auto cls = nb::class_<PyWorker>(m, "Worker")
      .def("__init__", &init_worker, nb::arg("scheduler"), nb::arg("nthreads") = 1,
           nb::arg("listen_address") = "127.0.0.1:0", nb::arg("memory_limit") = nb::none(),
           nb::arg("tls_cert") = nb::none(), nb::arg("tls_key") = nb::none(), nb::arg("tls_ca_file") = nb::none(),
           nb::arg("connect_timeout") = 5.0, nb::arg("spill_dir") = nb::none(),
           nb::arg("tls_server_name_override") = nb::none())
      .def_prop_ro("address", [](PyWorker& w) { return w.host->address; })
      .def_prop_ro(
          "data_keys", [](PyWorker& w) { return key_list(read_state(w, [](auto& d) { return keys_of(d.data); })); },
          "Get the keys of data currently stored in memory.")
      .def_prop_ro(
          "spilled_keys",
          [](PyWorker& w) { return key_list(read_state(w, [](auto& d) { return keys_of(d.spilled); })); },
          "Get the keys of data currently spilled to disk.")
      .def_prop_ro(
          "memory_used", [](PyWorker& w) { return read_state(w, [](auto& d) { return d.managed_bytes; }); },
          "Get current memory usage in bytes.")
      .def_prop_ro(
          "memory_limit", [](PyWorker& w) { return read_state(w, [](auto& d) { return d.memory_limit; }); },
          "Get memory limit in bytes (None if unlimited).")
      .def_prop_ro(
          "paused", [](PyWorker& w) { return read_state(w, [](auto& d) { return d.paused; }); },
          "Check if worker is paused due to memory pressure.")
      .def_prop_ro(
          "pause_count", [](PyWorker& w) { return read_state(w, [](auto& d) { return d.pause_count; }); },
          "Get count of pause events (for detecting thrashing).")
      .def_prop_ro(
          "waiting_on_disk_count",
          [](PyWorker& w) { return read_state(w, [](auto& d) { return uint64_t(d.waiting_on_disk.len()); }); },
          "Get count of tasks waiting on disk (all deps local but some spilled).")
      .def_prop_ro(
          "ready_count", [](PyWorker& w) { return read_state(w, [](auto& d) { return uint64_t(d.ready.len()); }); },
          "Get count of tasks in ready queue.")
      .def_prop_ro(
          "executing_count",
          [](PyWorker& w) { return read_state(w, [](auto& d) { return uint64_t(d.executing.size()); }); },
          "Get count of tasks currently executing.")
      .def_prop_ro(
          "spill_directory", [](PyWorker& w) { return read_state(w, [](auto& d) { return d.spill_directory; }); },
          "Get the spill directory path (None if no memory limit).")
      .def_prop_ro("spill_metrics", &spill_metrics, "Get detailed spill/unspill metrics.")
      .def_prop_ro("transfer_metrics", &transfer_metrics,
                   "Get transfer metrics for this worker.\n\n"
                   "Only receive-side counters are exposed here — send-side numbers are\n"
                   "tracked in the transfer pipeline (outside this state lock) and are\n"
                   "reported via the scheduler heartbeat (visible in `lorvik observe workers`).")
      .def("close", &close_worker,
           "Close the worker and stop the background thread.\n\n"
           "TCP workers have an explicit shutdown channel; signal it and join.\n"
           "Channel workers have no per-worker shutdown — they exit when their\n"
           "scheduler connection drops, so the caller must close the scheduler\n"
           "first and then call `join()` (or `wait_closed`) to wait for cleanup.")
      .def("join", &join_worker,
           "Join the worker's runtime thread, blocking until it exits.\n\n"
           "For channel workers this only returns once the scheduler has been\n"
           "closed (since that's what triggers the worker to exit).")
      .def("wait_closed", &join_worker,
           "Wait for the worker to be closed (e.g., by a remote close request from the scheduler).\n"
           "This blocks until the worker's background thread exits.\n"
           "Releases the GIL while waiting but checks for Ctrl-C periodically.");
  def_context_manager(cls, &close_worker);
  m.def("_worker_behind", &worker_behind, nb::arg("scheduler"), nb::arg("contact_address"), nb::arg("nthreads") = 1,
        nb::arg("listen_address") = "127.0.0.1:0", nb::arg("memory_limit") = nb::none(),
        nb::arg("connect_timeout") = 5.0, nb::arg("spill_dir") = nb::none());
}

}  // namespace lorvik::python
