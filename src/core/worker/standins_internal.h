// Local copies of shared records that are still being written elsewhere in
// the core. They live in their own namespace so that they can never clash
// with the real definitions; each alias is replaced by the real type once it
// exists.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/messages/serialized_value.h"
#include "core/types/shared.h"

namespace lorvik::worker_standin {

struct TraceContext {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  bool operator==(const TraceContext&) const = default;
};

// One timed action of a task; the worker passes these through untouched.
struct Startstop {
  uint8_t action = 0;
  uint64_t start = 0;
  uint64_t stop = 0;
  bool operator==(const Startstop&) const = default;
};

enum class WorkerTaskState : uint8_t {
  Released = 0,
  Waiting = 1,
  WaitingOnDisk = 2,
  Ready = 3,
  Executing = 4,
  Memory = 5,
  Disk = 6,
  Error = 7,
};

// The scheduler-bound reports the worker state machine builds itself.
struct TaskFinishedMsg {
  Key key;
  SharedString worker;
  uint64_t nbytes = 0;
  TraceContext trace_ctx;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  std::vector<Key> released_keys;
};
struct TaskErredMsg {
  Key key;
  SharedString worker;
  Bytes exception;
  std::string traceback;
};
struct DataReceivedMsg {
  std::vector<Key> keys;
  SharedString from_worker;
  SharedString worker;
};
struct StateClearedMsg {
  SharedString worker;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;
};
using SchedulerMessage = std::variant<TaskFinishedMsg, TaskErredMsg, DataReceivedMsg, StateClearedMsg>;

}  // namespace lorvik::worker_standin
