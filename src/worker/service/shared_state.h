// The worker state behind its one asynchronous lock, shared by the worker's
// loops, its instruction dispatch and the host's getters.
//
// Rules of the lock:
// - On the worker's event loop it is awaited (`co_await lock_state(...)`)
//   and held only around state-machine calls and map lookups: never across
//   a send, a receive, a timer or the execution of instructions.
// - A thread outside the loop takes it with `lock_state_blocking`, and never
//   while it holds the interpreter lock: the loop may be inside a callback
//   that waits for the interpreter lock while holding this one. The host
//   installs a probe that tells whether the calling thread holds the
//   interpreter lock; a blocking acquisition that breaks the rule aborts
//   with a message instead of deadlocking.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/semaphore.h"
#include "worker/state/state.h"

namespace lorvik::worker {

struct SharedState {
  SharedState(Settings settings, std::shared_ptr<Hooks> hooks)
      : data(std::move(settings), std::move(hooks)) {}

  runtime::AsyncMutex lock;
  WorkerStateData data;  // guarded by lock
};

using StateHandle = std::shared_ptr<SharedState>;

// Builds the state with the hooks below.
StateHandle make_shared_state(Settings settings);

// Awaits the lock on the calling task's loop; cancellable (throws
// operation_aborted when the awaiting task is cancelled).
boost::asio::awaitable<runtime::MutexGuard> lock_state(SharedState& state);

// Blocks the calling (non-loop) thread until the lock is held.
runtime::MutexGuard lock_state_blocking(SharedState& state);

// The host's answer to "does the calling thread hold the interpreter lock?";
// null (the default) when there is no interpreter.
using InterpreterLockProbe = bool (*)();
void set_interpreter_lock_probe(InterpreterLockProbe probe);

// The hooks of a running worker: the process clocks, the span ring and the
// logging facility.
class ServiceHooks final : public Hooks {
 public:
  uint64_t wall_now_ns() override;
  uint64_t span_now_ns() override;
  bool tracing_enabled() override;
  uint64_t next_span_id() override;
  void record_span(SpanEvent event) override;
  void record_span_with_key(const SpanEvent& event, std::string_view key) override;
};

}  // namespace lorvik::worker
