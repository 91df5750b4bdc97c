// The contract between the worker state machine and the worker service:
// every happening reaches the state machine as one WorkerEvent, and every
// operation answers with WorkerInstructions the service carries out after it
// has released the state lock. Work started by an instruction comes back
// later as another event; results may arrive in any order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages/message.h"
#include "core/messages/records.h"
#include "core/types/priority.h"
#include "core/types/shared.h"
#include "core/types/task_state.h"
#include "worker/state/data_value.h"

namespace lorvik::worker {

// Variant order is the declaration order the service and the logs rely on.
struct WorkerEvent {
  struct ComputeTask {
    Key key;
    Priority priority;
    SharedBytes run_spec;
    std::shared_ptr<const std::vector<Key>> dependencies;
    KeyList release_on_complete;
    TraceContext trace_ctx;
  };
  // The service has already stored the value with store_data.
  struct TaskFinished {
    Key key;
    uint64_t nbytes = 0;
    uint64_t thread_id = 0;
    std::vector<Startstop> startstops;
  };
  struct TaskErred {
    Key key;
    Bytes exception;
    std::string traceback;
  };
  struct ReceivedItem {
    Key key;
    DataValue value;
    int64_t size = 0;  // as sent by the peer; negative means unknown
  };
  struct DataReceived {
    std::vector<ReceivedItem> items;
    SharedString from_worker;
  };
  struct ReceivedFile {
    Key key;
    std::string path;
    uint64_t size = 0;
  };
  struct DataReceivedOnDisk {
    std::vector<ReceivedFile> items;
    SharedString from_worker;
  };
  struct SendData {
    KeyList keys;
    SharedString to_worker;
  };
  struct FreeKeys {
    KeyList keys;
  };
  struct ClearState {};
  struct CancelCompute {
    Key key;
  };
  struct GetData {
    std::vector<Key> keys;
    SharedString client;
  };
  struct SpillSucceeded {
    Key key;
    std::string path;
  };
  struct UnspillSucceeded {
    Key key;
    DataValue value;
  };
  // `not_started`: the service could not even begin the operation (its
  // pipeline is gone, say), or an unspill's read failed without showing
  // the file damaged (for want of descriptors or memory, say); the file on
  // disk is untouched.
  struct SpillFailed {
    Key key;
    std::string error;
    bool not_started = false;
  };
  struct UnspillFailed {
    Key key;
    std::string error;
    bool not_started = false;
  };

  using Variant = std::variant<ComputeTask, TaskFinished, TaskErred, DataReceived, DataReceivedOnDisk, SendData,
                               FreeKeys, ClearState, CancelCompute, GetData, SpillSucceeded, UnspillSucceeded,
                               SpillFailed, UnspillFailed>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, WorkerEvent>)
  WorkerEvent(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design
};

struct WorkerInstruction {
  // Hand the task to an executor; a TaskFinished or TaskErred comes back.
  struct Execute {
    Key key;
    SharedBytes run_spec;  // empty when the task has none
    // A copy of each input value, one entry per distinct dependency key.
    std::vector<std::pair<Key, DataValue>> dependencies;
    TraceContext trace_ctx;
    uint64_t execution_id = 0;
  };
  struct SendDataToWorker {
    KeyList keys;
    SharedString to_worker;
  };
  // Boxed: a scheduler message is several hundred bytes, the other
  // instructions a few dozen, and instruction lists are moved around a lot.
  struct SendToScheduler {
    std::unique_ptr<SchedulerMessage> msg;
  };
  struct SendDataForClients {
    std::vector<Key> keys;
    SharedString client;
  };
  struct SendSpilledForClient {
    std::string path;
    Key key;
    SharedString client;
  };
  // Exactly one SpillSucceeded or SpillFailed must come back, even when the
  // service cannot start the spill at all.
  struct SpillToDisk {
    std::string path;
    Key key;
  };
  // Exactly one UnspillSucceeded or UnspillFailed must come back.
  struct UnspillFromDisk {
    std::string path;
    Key key;
  };
  struct DeleteSpillFile {
    std::string path;
  };

  using Variant = std::variant<Execute, SendDataToWorker, SendToScheduler, SendDataForClients, SendSpilledForClient,
                               SpillToDisk, UnspillFromDisk, DeleteSpillFile>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, WorkerInstruction>)
  WorkerInstruction(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
};

using Instructions = std::vector<WorkerInstruction>;

// What handle_event returns. `recs` is always empty on return: every arm
// applies its recommendations before it returns.
struct HandleResult {
  std::map<Key, WorkerTaskState> recs;
  Instructions instructions;
};

}  // namespace lorvik::worker
