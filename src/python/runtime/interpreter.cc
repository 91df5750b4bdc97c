#include "python/runtime/interpreter.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "python/runtime/owner.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

// The gate. Leaked so that threads still running at process exit can use it.
struct Gate {
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> inside{0};
  std::mutex mutex;  // only for the closing wait and its wake-up
  std::condition_variable left;
};

Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

void leave_gate() {
  Gate& g = gate();
  if (g.inside.fetch_sub(1, std::memory_order_acq_rel) == 1 && g.closed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.left.notify_all();
  }
}

// A thread state made for a thread the interpreter does not know, kept for the
// thread's lifetime: PyGILState would otherwise create and destroy one on
// every entry. Deleted when the thread ends, if the interpreter still runs.
struct KeptThreadState {
  bool kept = false;

  ~KeptThreadState() {
    if (!kept) return;
    Gate& g = gate();
    g.inside.fetch_add(1, std::memory_order_acq_rel);
    if (!g.closed.load(std::memory_order_acquire) && !interpreter_finalizing()) {
      // Take the lock on the kept state, then drop both holds: the second
      // release deletes the state and lets the lock go.
      PyGILState_Ensure();
      // Whatever this thread's caches queued on their way out goes now.
      drain_pending_releases();
      PyGILState_Release(PyGILState_LOCKED);
      PyGILState_Release(PyGILState_UNLOCKED);
    }
    leave_gate();
  }
};

thread_local KeptThreadState kept_state;

// Entries alive on this thread. The thread is counted inside the gate once,
// while it has any: an executor's per-task entry, nested in the one its run
// holds, then touches no counter shared with the other executors.
thread_local uint32_t thread_entries = 0;

}  // namespace

bool interpreter_finalizing() {
  if (!Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

std::optional<PythonEntry> PythonEntry::try_enter() {
  Gate& g = gate();
  if (g.closed.load(std::memory_order_acquire)) return std::nullopt;
  if (thread_entries == 0) {
    g.inside.fetch_add(1, std::memory_order_acq_rel);
    // Checked again after counting in: a closer that missed this thread's
    // count has set the flag first, and waits for the count otherwise.
    if (g.closed.load(std::memory_order_seq_cst) || interpreter_finalizing()) {
      leave_gate();
      return std::nullopt;
    }
  } else if (interpreter_finalizing()) {
    // Already counted: a closer waits for this thread, and the flag was read above.
    return std::nullopt;
  }
  ++thread_entries;
  if (PyGILState_Check()) {
    drain_pending_releases();
    return PythonEntry(false, PyGILState_LOCKED);
  }
  const bool had_state = PyGILState_GetThisThreadState() != nullptr;
  PyGILState_STATE state = PyGILState_Ensure();
  if (!had_state && !kept_state.kept) {
    // One extra hold keeps the new state alive after this entry's release.
    PyGILState_Ensure();
    kept_state.kept = true;
  }
  drain_pending_releases();
  return PythonEntry(true, state);
}

PythonEntry::PythonEntry(PythonEntry&& other) noexcept
    : took_lock_(other.took_lock_), state_(other.state_), live_(other.live_) {
  other.live_ = false;
}

PythonEntry::~PythonEntry() {
  if (!live_) return;
  if (took_lock_) PyGILState_Release(state_);
  if (--thread_entries == 0) leave_gate();
}

void close_python_entries(std::chrono::milliseconds wait) {
  Gate& g = gate();
  g.closed.store(true, std::memory_order_seq_cst);
  // The caller is not counted (it entered from Python), so the threads inside
  // are others; they need the lock to finish.
  if (g.inside.load(std::memory_order_acquire) == 0) return;
  nb::gil_scoped_release unlocked;
  std::unique_lock<std::mutex> lock(g.mutex);
  g.left.wait_for(lock, wait, [&] { return g.inside.load(std::memory_order_acquire) == 0; });
}

bool python_entries_closed() { return gate().closed.load(std::memory_order_acquire); }

void register_exit_hook(nb::module_& m) {
  m.def("_close_python_entries", [] { close_python_entries(); });
  nb::module_::import_("atexit").attr("register")(m.attr("_close_python_entries"));
}

}  // namespace lorvik::python
