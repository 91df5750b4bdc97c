// The two task-state vocabularies: the scheduler's view of a task and a
// worker's view. Values are stored in records and carried in messages, so
// they never change; the names are how states appear in logs and error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvik {

enum class SchedulerTaskState : uint8_t {
  Released = 0,    // known, with no work under way for it
  Waiting = 1,     // waiting for its dependencies
  Queued = 2,      // ready, held in the scheduler's root-task queue
  NoWorker = 3,    // runnable, but no worker can take it
  Processing = 4,  // assigned to a worker
  Memory = 5,      // result held by one or more workers
  Erred = 6,       // failed, or a dependency failed
  Forgotten = 7,   // dropped from the scheduler's records
};

enum class WorkerTaskState : uint8_t {
  Released = 0,       // known to the worker, nothing to do
  Waiting = 1,        // waiting for dependencies
  WaitingOnDisk = 2,  // waiting for spilled dependencies to be read back
  Ready = 3,          // runnable, in the ready heap
  Executing = 4,      // running on an executor thread
  Memory = 5,         // result in memory
  Disk = 6,           // result spilled to disk
  Error = 7,          // execution failed
};

// The debug name of a state ("Released", "NoWorker", ...).
constexpr std::string_view to_string(SchedulerTaskState s) {
  switch (s) {
    case SchedulerTaskState::Released: return "Released";
    case SchedulerTaskState::Waiting: return "Waiting";
    case SchedulerTaskState::Queued: return "Queued";
    case SchedulerTaskState::NoWorker: return "NoWorker";
    case SchedulerTaskState::Processing: return "Processing";
    case SchedulerTaskState::Memory: return "Memory";
    case SchedulerTaskState::Erred: return "Erred";
    case SchedulerTaskState::Forgotten: return "Forgotten";
  }
  return "?";  // unreachable for a value made by this header's functions
}

constexpr std::string_view to_string(WorkerTaskState s) {
  switch (s) {
    case WorkerTaskState::Released: return "Released";
    case WorkerTaskState::Waiting: return "Waiting";
    case WorkerTaskState::WaitingOnDisk: return "WaitingOnDisk";
    case WorkerTaskState::Ready: return "Ready";
    case WorkerTaskState::Executing: return "Executing";
    case WorkerTaskState::Memory: return "Memory";
    case WorkerTaskState::Disk: return "Disk";
    case WorkerTaskState::Error: return "Error";
  }
  return "?";
}

// The state with numeric value `v`, or nothing for a value outside 0..7
// (decoders turn that into their own error).
constexpr std::optional<SchedulerTaskState> scheduler_task_state_from(uint64_t v) {
  if (v > 7) return std::nullopt;
  return static_cast<SchedulerTaskState>(v);
}
constexpr std::optional<WorkerTaskState> worker_task_state_from(uint64_t v) {
  if (v > 7) return std::nullopt;
  return static_cast<WorkerTaskState>(v);
}

}  // namespace lorvik
