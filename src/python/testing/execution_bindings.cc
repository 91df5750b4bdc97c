// Private hooks onto the Python host's pickling and execution, for tests and
// benchmarks: each forwards to the functions in serialization.h, execution.h
// and pickle_emit.h. Not part of the public module.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string_view>
#include <tuple>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/logs/log.h"
#include "core/pickle/pickle_emit.h"
#include "core/pickle/run_spec.h"
#include "python/api/bindings.h"
#include "python/api/client.h"
#include "python/worker/execution.h"
#include "python/runtime/execution_counters.h"
#include "python/runtime/interpreter.h"
#include "python/runtime/owner.h"
#include "python/convert/pickle_value_convert.h"
#include "python/convert/plain_pickle.h"
#include "python/convert/py_value.h"
#include "python/convert/serialization.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

namespace ex = execution;
using worker::DependencyValues;
using worker::ExecuteOutcome;
using worker::ExecuteSuccess;
using worker::TaskFailure;
namespace ser = serialization;

// Copies the span into a new bytes object, so the result does not depend on the C++ storage. The
// length is passed explicitly, which keeps zero bytes inside the data.
nb::bytes to_bytes(std::span<const uint8_t> b) { return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

// A view, not a copy: it holds no reference to `b`, so it may be used only while the bytes object
// is alive.
std::span<const uint8_t> span_of(const nb::bytes& b) {
  return {reinterpret_cast<const uint8_t*>(b.c_str()), b.size()};
}

[[noreturn]] void raise_value_error(const std::string& text) { throw nb::value_error(text.c_str()); }

// Owns the memory a ZeroCopyBuffer points into. Each buffer carries a shared_ptr to its owner, so
// the bytes live as long as the last buffer that refers to them.
struct BytesOwner final : BufferOwner {
  explicit BytesOwner(Bytes b) : bytes(std::move(b)) {}
  Bytes bytes;
};

// A held value as Python sees it in tests.
struct HeldValue {
  worker::DataValue value;

  // adopt() takes over one reference. The handle is only lent by the caller, so borrow() adds a
  // reference and release() hands that one over.
  static HeldValue from_object(nb::handle obj) { return {PyValue::adopt(nb::borrow(obj).release().ptr())}; }
  static HeldValue raw(const nb::bytes& b) {
    const auto s = span_of(b);
    return {RawBytesValue::make(Bytes(s.begin(), s.end()))};
  }
  // `borrowed`: the buffers arrive as borrowed ones with a C++ owner, the way
  // an unspilled value's decompressed frames do.
  static HeldValue from_serialized(const nb::bytes& header, const std::vector<nb::bytes>& buffers, bool borrowed) {
    SerializedValue v;
    const auto h = span_of(header);
    v.header.assign(h.begin(), h.end());
    for (const nb::bytes& b : buffers) {
      const auto s = span_of(b);
      if (borrowed) {
        // The bytes move into the owner first and the pointer is read from there afterwards; a
        // pointer to a local copy would dangle once this iteration ends.
        auto owner = std::make_shared<BytesOwner>(Bytes(s.begin(), s.end()));
        v.zero_copy_buffers.push_back(ZeroCopyBuffer{owner, owner->bytes.data(), owner->bytes.size()});
      } else {
        v.buffers.emplace_back(s.begin(), s.end());
      }
    }
    // Only the deserialization runs without the interpreter lock. The lambda's return takes the
    // lock back before the error is raised or the value handed to Python.
    Result<worker::DataValue> r = [&] {
      nb::gil_scoped_release unlocked;
      return ex::deserialize_python_value(std::move(v));
    }();
    if (!r.ok()) raise_value_error(r.error().message);
    return {std::move(r).value()};
  }

  // Both array forms are an ArrayValue and differ only in is_live(); a value matching none of the
  // three types is reported as "empty".
  std::string kind() const {
    if (value.as<PyValue>()) return "python";
    if (const auto* a = value.as<ArrayValue>()) return a->is_live() ? "live_array" : "shared_array";
    if (value.as<RawBytesValue>()) return "raw";
    return "empty";
  }

  nb::object to_object() const { return ex::value_to_pyobject(value, "held value"); }

  // Serialized and deserialized in this process, the serialized value passed
  // on as it is (its buffers still borrowed), as between in-process workers.
  HeldValue roundtrip() const {
    // The lock stays released for both steps and the error paths, so failures are thrown as
    // std::runtime_error, which needs no interpreter. Unwinding takes the lock back before
    // nanobind turns it into a Python RuntimeError.
    nb::gil_scoped_release unlocked;
    Result<SerializedValue> s = ex::serialize_python_value(value);
    if (!s.ok()) throw std::runtime_error(s.error().message);
    Result<worker::DataValue> d = ex::deserialize_python_value(std::move(s).value());
    if (!d.ok()) throw std::runtime_error(d.error().message);
    return {std::move(d).value()};
  }

  // (header, buffers, itemsizes, addresses): buffers as bytes copies, and the
  // addresses of the borrowed ones (empty when the buffers are owned).
  nb::tuple serialize() const {
    Result<SerializedValue> r = [&] {
      nb::gil_scoped_release unlocked;
      return ex::serialize_python_value(value);
    }();
    if (!r.ok()) throw std::runtime_error(r.error().message);
    // A reference into `r`, which must stay alive until the tuple is built: it holds the borrowed
    // buffers and their owners.
    const SerializedValue& v = r.value();
    // Borrowed buffers come first, then owned ones, and only the borrowed ones get an address.
    // With two borrowed and one owned, `buffers` has three entries and `addresses` two, matching
    // the first two by position.
    nb::list buffers, addresses;
    for (const ZeroCopyBuffer& b : v.zero_copy_buffers) {
      buffers.append(to_bytes(b.bytes()));
      // The address of the lent memory itself, not of the copy appended above, so a test can
      // compare it with the source object's own address. It is a plain number and keeps nothing
      // alive.
      addresses.append(reinterpret_cast<uintptr_t>(b.data));
    }
    for (const Bytes& b : v.buffers) buffers.append(to_bytes(b));
    return nb::make_tuple(to_bytes(v.header), buffers, to_bytes(v.buffer_itemsizes), addresses);
  }
};

// Times `repeats` calls of the serialize callback on one value, without
// turning the result into Python objects. Returns (ns per call, bytes
// borrowed, bytes copied) of the last result.
nb::tuple time_serialize(const HeldValue& held, int repeats) {
  // Also guards the division by `repeats` at the end.
  if (repeats < 1) raise_value_error("repeats must be at least 1");
  uint64_t borrowed = 0, copied = 0;
  int64_t elapsed_ns = 0;
  {
    nb::gil_scoped_release unlocked;
    // Started after the lock is let go and read before it is taken back, so this function's own
    // wait for the lock is not timed. Destroying each result is part of the loop and is timed.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) {
      Result<SerializedValue> r = ex::serialize_python_value(held.value);
      // Only the last call is measured for size: with repeats = 3, the results of i = 0 and 1 are
      // skipped and i = 2 is summed. If the last call fails, both sums stay 0.
      if (!r.ok() || i + 1 < repeats) continue;
      for (const ZeroCopyBuffer& b : r.value().zero_copy_buffers) borrowed += b.len;
      for (const Bytes& b : r.value().buffers) copied += b.size();
    }
    elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  }
  // Integer division, rounding down: 1000 ns over 3 calls gives 333.
  return nb::make_tuple(elapsed_ns / repeats, borrowed, copied);
}

// Keeps every event it is offered.
class RecordingSink final : public log::Sink {
 public:
  std::optional<LogLevel> min_level() const override { return LogLevel::Trace; }
  bool wants(LogLevel, std::string_view) const override { return true; }
  void record(const log::Event& e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the target and message into strings of its own, so the stored tuple does not depend
    // on the event after this call.
    events_.emplace_back(static_cast<int>(e.level), std::string(e.target), std::string(e.message));
  }
  std::vector<std::tuple<int, std::string, std::string>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving out leaves the vector empty, so a second call returns just what was recorded in
    // between. The result is built before the mutex is released.
    return std::move(events_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::tuple<int, std::string, std::string>> events_;
};

// Calls `fn` with this thread's log events recorded; returns (result, events).
nb::tuple with_captured_logs(nb::handle fn) {
  // Shared with the subscriber, so the events can still be read after the scope below has ended.
  auto sink = std::make_shared<RecordingSink>();
  nb::object result;
  {
    // In force only for this block. If `fn` raises, the scope is undone while the exception passes
    // through, and the recorded events are dropped with the sink.
    log::ScopedDefault scoped(std::make_shared<const log::Subscriber>(std::vector<std::shared_ptr<log::Sink>>{sink}));
    result = fn();
  }
  return nb::make_tuple(result, sink->take());
}

// Reads Python objects, so it must run before a caller releases the interpreter lock. A key that
// is not a str or a value that is not a _HeldValue makes the cast throw. Each value is cloned,
// leaving the caller's held value in place.
DependencyValues dependencies_from(const nb::dict& deps) {
  DependencyValues out;
  for (auto [k, v] : deps) {
    out.emplace_back(Key(nb::cast<std::string>(k)), nb::cast<const HeldValue&>(v).value.clone());
  }
  return out;
}

// The first item tells the shapes apart: ("error", exception bytes, traceback) or ("ok", held
// value, nbytes, thread id, startstops). The outcome is taken by value so that the result can be
// moved out of it.
nb::object outcome_to_python(ExecuteOutcome outcome) {
  if (auto* failure = std::get_if<TaskFailure>(&outcome)) {
    return nb::make_tuple("error", to_bytes(failure->exception), failure->traceback);
  }
  auto& success = std::get<ExecuteSuccess>(outcome);
  nb::list startstops;
  for (const Startstop& s : success.startstops) {
    startstops.append(nb::make_tuple(static_cast<int>(s.action), s.start_ns, s.stop_ns));
  }
  return nb::make_tuple("ok", HeldValue{std::move(success.value)}, success.nbytes, success.thread_id, startstops);
}

nb::object execute_task(const nb::bytes& run_spec, const nb::dict& deps, const std::string& key, uint64_t trace_id,
                        uint64_t parent_span_id) {
  const SharedBytes spec(span_of(run_spec));
  DependencyValues values = dependencies_from(deps);
  ExecuteOutcome outcome = [&] {
    // execute_python_task enters the interpreter itself, as it does on an executor thread. The
    // outcome is turned into Python objects after this scope, with the lock held again.
    nb::gil_scoped_release unlocked;
    return ex::execute_python_task(spec, values, trace_id, parent_span_id, Key(key));
  }();
  return outcome_to_python(std::move(outcome));
}

// Runs the execute callback from `threads` C++ threads at once, `per_thread`
// times each, dropping every outcome on its thread without the interpreter
// lock. Returns (successes, failures, first failure text, elapsed ns).
nb::tuple execute_concurrently(const nb::bytes& run_spec, const nb::dict& deps, int threads, int per_thread) {
  // Zero for per_thread is allowed: the threads start and end without running a task, and both
  // counts are 0.
  if (threads < 1 || per_thread < 0) raise_value_error("threads must be at least 1 and per_thread at least 0");
  const SharedBytes spec(span_of(run_spec));
  DependencyValues values = dependencies_from(deps);
  // Relaxed increments are enough because the totals are read only after every thread has been
  // joined.
  std::atomic<uint64_t> successes{0}, failures{0};
  std::mutex first_mutex;
  std::string first_failure;
  const Key key("concurrent");
  const auto start = std::chrono::steady_clock::now();
  {
    // Must be declared before `pool`. Locals are destroyed in reverse, so the jthreads are joined
    // while the lock is still released; joining with it held would deadlock with threads waiting
    // to enter Python.
    nb::gil_scoped_release unlocked;
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      // Capturing by reference works because the pool is joined before the captured locals go
      // away.
      pool.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) {
          ExecuteOutcome outcome = ex::execute_python_task(spec, values, 0, 0, key);
          if (const auto* f = std::get_if<TaskFailure>(&outcome)) {
            failures.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard<std::mutex> lock(first_mutex);
            // Keeps the text of whichever failing thread gets the mutex first; later failures only
            // add to the count.
            if (first_failure.empty()) first_failure = f->traceback;
          } else {
            successes.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
  }
  // Covers starting and joining the threads and taking the lock back. With 8 threads and 100 runs
  // each, successes and failures add up to 800.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return nb::make_tuple(successes.load(), failures.load(), first_failure,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

// Starts `threads` detached C++ threads that execute the task over and over
// until the interpreter refuses them at exit, the way executor threads that
// outlive their Python owners behave.
void spawn_detached_executors(const nb::bytes& run_spec, int threads) {
  const SharedBytes spec(span_of(run_spec));
  for (int t = 0; t < threads; ++t) {
    // `spec` is captured by value because this function returns while the threads still run. A
    // count of zero or less starts none.
    std::thread([spec] {
      const Key key("detached");
      const DependencyValues none;
      while (true) {
        ExecuteOutcome outcome = ex::execute_python_task(spec, none, 0, 0, key);
        const auto* f = std::get_if<TaskFailure>(&outcome);
        // The refusal is recognised by its text, which execute_python_task places in the
        // traceback. Successes and other task failures keep the loop going.
        if (f != nullptr && f->traceback == ex::kInterpreterShuttingDown) return;
      }
    }).detach();
  }
}

nb::bytes encode_run_spec(const nb::bytes& func, const nb::bytes& args) {
  Result<SharedBytes> r = ser::encode_run_spec(span_of(func), span_of(args));
  if (!r.ok()) raise_value_error(r.error().message);
  return to_bytes(r.value().span());
}

// The two steps fail differently: a value that cannot be converted to a pickle tree raises
// TypeError, a tree that cannot be emitted raises ValueError.
nb::bytes emit_arguments_pickle(nb::handle value) {
  Result<pickle_emit::PickleValue> tree = pickle_value_from_python(value);
  if (!tree.ok()) throw nb::type_error(tree.error().message.c_str());
  Result<Bytes> pickle = pickle_emit::arguments_pickle(tree.value());
  if (!pickle.ok()) raise_value_error(pickle.error().message);
  return to_bytes(pickle.value());
}

// Each counter is loaded on its own, so while tasks are running the numbers need not belong to the
// same moment.
nb::dict counters_dict() {
  ExecutionCounters& c = execution_counters();
  nb::dict d;
  d["func_cache_hits"] = c.func_cache_hits.load();
  d["func_cache_misses"] = c.func_cache_misses.load();
  // One timing becomes two entries: "call" gives "call_count" and "call_ns".
  auto pair = [&](const char* name, const TimingPair& p) {
    d[(std::string(name) + "_count").c_str()] = p.count.load();
    d[(std::string(name) + "_ns").c_str()] = p.total_ns.load();
  };
  pair("acquire_gil", c.acquire_gil);
  pair("import_pickle", c.import_pickle);
  // For a task that gets through the whole phase, this spans the next three timings, so adding all
  // four would count the same time twice.
  pair("deserialize", c.deserialize);
  pair("deser_func", c.deser_func);
  pair("deser_args", c.deser_args);
  pair("resolve_deps", c.resolve_deps);
  pair("call", c.call);
  return d;
}

}  // namespace

void register_execution(nb::module_& m) {
  nb::class_<HeldValue>(m, "_HeldValue")
      .def_static("from_object", &HeldValue::from_object, nb::arg("obj").none())
      .def_static("raw", &HeldValue::raw)
      .def_static("from_serialized", &HeldValue::from_serialized, nb::arg("header"), nb::arg("buffers"),
                  nb::arg("borrowed") = false)
      .def_prop_ro("kind", &HeldValue::kind)
      .def("to_object", &HeldValue::to_object)
      .def("roundtrip", &HeldValue::roundtrip)
      .def("serialize", &HeldValue::serialize)
      .def("time_serialize", &time_serialize, nb::arg("repeats") = 1);
  m.def("_encode_run_spec", &encode_run_spec);
  m.def("_run_spec_streamed", [](const nb::bytes& func, nb::handle args) {
    // The temporary blocks live until the end of the full expression, and to_bytes has copied the
    // data by then.
    return to_bytes(ser::run_spec_streamed(SharedBytes(span_of(func)), args).span());
  });
  m.def("_dumps_func", [](nb::handle f) { return to_bytes(ser::dumps_func(f).span()); });
  m.def("_dumps_value", [](nb::handle v) { return to_bytes(ser::dumps_value(v).span()); });
  m.def("_get_or_serialize_func", [](nb::handle f) { return to_bytes(ser::get_or_serialize_func(f).span()); });
  m.def("_func_pickle_cache_size", &ser::func_pickle_cache_size);
  m.def("_loads_exception", [](const nb::bytes& b) { return ser::loads_exception(span_of(b)); });
  m.def("_raise_remote_exception", [](const nb::bytes& b) { ser::raise_exception_object(ser::loads_exception(span_of(b))); });
  m.def("_emit_arguments_pickle", &emit_arguments_pickle);
  m.def("_plain_pickle", [](nb::handle v) -> std::optional<nb::bytes> {
    Bytes b;
    if (!plain_pickle(v.ptr(), b)) return std::nullopt;
    return to_bytes(b);
  }, nb::arg("value").none());
  m.def("_plain_unpickle", [](const nb::bytes& b) -> nb::object {
    nb::object r = plain_unpickle(span_of(b));
    if (!r.is_valid()) return nb::none();
    // Wrapped in a one-item tuple so that an unpickled None, returned as (None,), differs from the
    // plain None for a refused pickle.
    return nb::make_tuple(r);
  });
  // The executor's reader of large argument pickles, over a block holding
  // exactly `b`: (value,) when it took the pickle, None when it left it to
  // pickle.loads.
  m.def("_unpickle_sharing", [](const nb::bytes& b) -> nb::object {
    SharedBytes block(span_of(b));
    // The block is passed twice, as the bytes to read and as their holder, just as the executor
    // passes the argument pickle with its run specification.
    nb::object r = unpickle_sharing(block.span(), block);
    if (!r.is_valid()) return nb::none();
    return nb::make_tuple(r);
  });
  m.def("_execute_task", &execute_task, nb::arg("run_spec"), nb::arg("deps"), nb::arg("key") = "task",
        nb::arg("trace_id") = 0, nb::arg("parent_span_id") = 0);
  m.def("_execute_concurrently", &execute_concurrently, nb::arg("run_spec"), nb::arg("deps"),
        nb::arg("threads") = 8, nb::arg("per_thread") = 100);
  m.def("_execution_counters", &counters_dict);
  m.def("_reset_execution_counters", [] { execution_counters().reset(); });
  m.def("_get_sizeof", [](nb::handle o) { return ex::get_sizeof(o); }, nb::arg("obj").none());
  m.def("_thread_id", &ex::current_thread_id);
  m.def("_python_entries_closed", &python_entries_closed);
  m.def("_test_with_captured_logs", &with_captured_logs);
  m.def("_spawn_detached_executors", &spawn_detached_executors, nb::arg("run_spec"), nb::arg("threads") = 4);
  m.def(
      "_client_run_spec",
      [](nb::handle func, nb::args args) {
        // The function pickle comes through the same call as _get_or_serialize_func.
        SharedBytes spec = run_spec_of(ser::get_or_serialize_func(func), args);
        return nb::bytes(reinterpret_cast<const char*>(spec.data()), spec.size());
      },
      "The run specification a submit or map of `func(*args)` sends (arguments without futures); for tests.");
}

}  // namespace lorvik::python
