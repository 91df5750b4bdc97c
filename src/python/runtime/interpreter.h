// Entering Python from threads the interpreter did not start (executor
// threads, I/O threads, blocking-pool threads).
//
// PythonEntry is the one way in. It refuses once the interpreter has begun to
// shut down, so no C++ thread ever blocks on (or is killed by) the lock of an
// interpreter that is being finalized. It keeps one thread state per thread
// for the thread's lifetime instead of creating and destroying one per entry.
//
// Shutdown: the module registers an exit hook (run by Python's atexit, before
// finalization). The hook closes the gate, then waits, with the lock
// released, up to kExitWait for the threads already inside to leave. It is
// registered at import, so hooks registered later (services stopping their
// threads) run before it. A thread still inside after the wait (a task that
// keeps running Python) is what the wait cannot cover.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <optional>

namespace lorvik::python {

// How long interpreter exit waits for threads still inside Python.
inline constexpr std::chrono::milliseconds kExitWait{2000};

// Holds the interpreter lock (taken or already held by this thread) and keeps
// its thread counted in the gate (once however many entries it holds; entries
// live and die on the thread that made them). Pending deferred releases are
// carried out on entry.
class PythonEntry {
 public:
  // The entry, or nothing when the interpreter is shutting down or gone.
  static std::optional<PythonEntry> try_enter();

  PythonEntry(PythonEntry&& other) noexcept;
  PythonEntry& operator=(PythonEntry&&) = delete;
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  ~PythonEntry();

 private:
  PythonEntry(bool took_lock, PyGILState_STATE state) : took_lock_(took_lock), state_(state), live_(true) {}
  bool took_lock_ = false;
  PyGILState_STATE state_ = PyGILState_UNLOCKED;
  bool live_ = false;
};

// Lets the interpreter lock go for a scope inside a PythonEntry (to wait for
// a C++ lock without blocking other Python threads), and takes it back.
class ReleasedInterpreter {
 public:
  ReleasedInterpreter() : saved_(PyEval_SaveThread()) {}
  ~ReleasedInterpreter() { PyEval_RestoreThread(saved_); }
  ReleasedInterpreter(const ReleasedInterpreter&) = delete;
  ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

 private:
  PyThreadState* saved_;
};

// Whether the interpreter has started finalizing (or is not running at all).
bool interpreter_finalizing();

// Closes the gate and waits, lock released, up to `wait` for the threads
// inside to leave. Idempotent. Requires the interpreter lock.
void close_python_entries(std::chrono::milliseconds wait = kExitWait);

// Whether close_python_entries has run; for tests.
bool python_entries_closed();

// Registers close_python_entries with atexit. Called once by the module body.
void register_exit_hook(nanobind::module_& m);

}  // namespace lorvik::python
