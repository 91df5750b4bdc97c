// Carrying out the state machine's instructions: execute requests go to the
// executor queue, reports and client values to the outbound queue, data to
// peers through their send pipelines, spills and unspills into their
// pipelines, and spill files are deleted on the blocking pool.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/util/debug_text.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "worker/service/counters.h"
#include "worker/service/dispatch.h"
#include "worker/service/worker.h"
#include "worker/spill/spill_file.h"

namespace lorvik::worker {

namespace asio = boost::asio;

namespace {

TraceContext trace_of(const WorkerStateData& data, const Key& key) {
  if (data.tasks.empty()) return {};
  auto it = data.tasks.find(key);
  return it == data.tasks.end() ? TraceContext{} : it->second.trace_ctx;
}

void queue_for_client(OutboundSender& outbound, WorkerCounters& counters, SerializedValue value, Key key,
                      SharedString client, TraceContext trace) {
  bump(counters.messages_sent);
  (void)outbound.send(OutboundMessage{
      OutboundMessage::DataForClient{DataForClientSpec{std::move(key), std::move(value), std::move(client), trace}}});
}

// The values a client asked for, looked up under the state lock: those in
// memory serialized, those on disk by their file.
struct ClientValues {
  struct InMemory {
    SerializedValue value;
    Key key;
    TraceContext trace;
  };
  struct OnDisk {
    std::string path;
    Key key;
    TraceContext trace;
  };
  std::vector<InMemory> in_memory;
  std::vector<OnDisk> on_disk;
};

ClientValues look_up_for_client(const WorkerStateData& data, const Callbacks& callbacks, std::vector<Key>& keys) {
  ClientValues found;
  for (Key& key : keys) {
    if (!data.data.empty()) {
      if (auto it = data.data.find(key); it != data.data.end()) {
        auto serialized = callbacks.serialize(it->second.value);
        if (!serialized.ok()) {
          LORVIK_LOG(LogLevel::Warn, "lorvik_worker::dispatch", "SendDataForClients: key ", key.view(),
                     " could not be serialized: ", serialized.error().traceback);
          continue;
        }
        found.in_memory.push_back({std::move(serialized).value(), std::move(key), trace_of(data, it->first)});
        continue;
      }
    }
    if (auto it = data.spilled.find(key); it != data.spilled.end()) {
      found.on_disk.push_back({it->second.path, std::move(key), trace_of(data, it->first)});
      continue;
    }
    LORVIK_LOG(LogLevel::Warn, "lorvik_worker::dispatch", "SendDataForClients: key ", key.view(),
               " not in data or spilled");
  }
  return found;
}

// Borrowed buffers go as they are: a connection's encoder reads them where
// they lie, and a client in this process copies bytes it borrows from a
// Python object itself, so copying them here would be one copy more.
void queue_in_memory(OutboundSender& outbound, WorkerCounters& counters, ClientValues& found,
                     const SharedString& client) {
  for (auto& value : found.in_memory) {
    queue_for_client(outbound, counters, std::move(value.value), std::move(value.key), client, value.trace);
  }
}

// Whether answering `keys` reads a spill file, which the answer awaits.
bool reads_from_disk(const WorkerStateData& data, const std::vector<Key>& keys) {
  if (data.spilled.empty()) return false;
  return std::any_of(keys.begin(), keys.end(),
                     [&](const Key& key) { return !data.data.contains(key) && data.spilled.contains(key); });
}

std::string os_error_text(int err) { return str_cat(std::strerror(err), " (os error ", err, ")"); }

Task<void> delete_spill_file(runtime::BlockingPool& pool, std::string path) {
  // Named before the await (GCC 12 destroys a temporary of a co_await
  // expression twice).
  auto job = [path]() -> Status {
    if (::unlink(path.c_str()) != 0) return Error(os_error_text(errno));
    return {};
  };
  auto [ec, removed] = co_await pool.async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
  std::string error;
  if (ec || !removed.ok()) {
    error = "background task failed";
  } else if (!removed->ok()) {
    error = removed->error().message;
  } else {
    co_return;
  }
  LORVIK_LOG(LogLevel::Warn, "lorvik_worker::dispatch", "Failed to delete spill file ", debug_str(path), ": ", error);
}

}  // namespace

namespace {

TaskFinishedSpec finished_spec(SchedulerMessage::TaskFinished& done) {
  return TaskFinishedSpec{std::move(done.key),         done.nbytes, done.trace_ctx, done.thread_id,
                          std::move(done.startstops), std::move(done.released_keys)};
}

}  // namespace

OutboundMessage outbound_report(WorkerInstruction::SendToScheduler& report, WorkerCounters& counters) {
  bump(counters.messages_sent);
  SchedulerMessage& msg = *report.msg;
  if (auto* done = std::get_if<SchedulerMessage::TaskFinished>(&msg)) {
    OutboundMessage out;
    out.item.emplace<OutboundMessage::FinishedRun>().specs.push_back(finished_spec(*done));
    return out;
  }
  return OutboundMessage{std::move(msg)};
}

namespace {

ExecuteTask execute_task(WorkerInstruction::Execute& exec) {
  return ExecuteTask{std::move(exec.key),          std::move(exec.run_spec),  std::move(exec.dependencies),
                     exec.trace_ctx.trace_id,      exec.trace_ctx.span_id,    exec.execution_id};
}

bool is_report_or_execution(const WorkerInstruction& instruction) {
  return std::holds_alternative<WorkerInstruction::SendToScheduler>(instruction.v) ||
         std::holds_alternative<WorkerInstruction::Execute>(instruction.v);
}

// The reports and executions of an instruction list, gathered until the
// next instruction of another kind and then handed over together: reports
// to the outbound queue with one acquisition of its lock, executions to the
// executors with one acquisition and at most one wake.
class HandOver {
 public:
  // `expected`: the list's length, room enough for either kind.
  HandOver(size_t expected, WorkerCounters& counters) : expected_(expected), counters_(counters) {}

  // Takes a report or an execution; false (the instruction untouched) for
  // any other kind.
  bool add(WorkerInstruction& instruction) {
    auto& v = instruction.v;
    if (auto* report = std::get_if<WorkerInstruction::SendToScheduler>(&v)) {
      if (auto* done = std::get_if<SchedulerMessage::TaskFinished>(report->msg.get())) {
        // Finished tasks in a row travel as one run.
        auto* run = reports_.empty() ? nullptr : std::get_if<OutboundMessage::FinishedRun>(&reports_.back().item);
        if (run == nullptr) {
          run = &reports_.emplace_back().item.emplace<OutboundMessage::FinishedRun>();
          run->specs.reserve(expected_);
        }
        run->specs.push_back(finished_spec(*done));
        bump(counters_.messages_sent);
        return true;
      }
      reports_.push_back(outbound_report(*report, counters_));
      return true;
    }
    if (auto* exec = std::get_if<WorkerInstruction::Execute>(&v)) {
      if (executions_.empty()) executions_.reserve(expected_);
      executions_.push_back(execute_task(*exec));
      return true;
    }
    return false;
  }

  void flush(ExecutorSender& executor, OutboundSender& outbound) {
    // Nobody left to run them: the run is over, the tasks go.
    (void)executor.send_all(executions_);
    if (reports_.empty()) return;
    (void)outbound.send_all(std::move(reports_));
    reports_.clear();
  }

 private:
  size_t expected_;
  WorkerCounters& counters_;
  std::vector<OutboundMessage> reports_;
  std::vector<ExecuteTask> executions_;
};

}  // namespace

void execute_common_instruction(const DispatchTargets& targets, WorkerInstruction instruction) {
  if (auto* exec = std::get_if<WorkerInstruction::Execute>(&instruction.v)) {
    // Nobody left to run it: the run is over, the task goes.
    (void)targets.executor->send(execute_task(*exec));
  } else if (auto* report = std::get_if<WorkerInstruction::SendToScheduler>(&instruction.v)) {
    (void)targets.outbound->send(outbound_report(*report, *targets.counters));
  } else if (auto* del = std::get_if<WorkerInstruction::DeleteSpillFile>(&instruction.v)) {
    LORVIK_LOG(LogLevel::Debug, "spill", "Deleting spill file: ", debug_str(del->path));
    runtime::spawn_detached(targets.loop->executor(), delete_spill_file(*targets.pool, std::move(del->path)),
                            "delete spill file");
  } else {
    LORVIK_LOG(LogLevel::Warn, "lorvik_worker::dispatch", "Unexpected instruction Discriminant(",
               instruction.v.index(), ") in static instruction context (needs &self)");
  }
}

Task<void> Worker::execute_instructions(Instructions instructions) {
  if (instructions.empty()) co_return;
  const DispatchTargets targets{&executor_tx_, &outbound_tx_, &loop_, &pool_, counters_.get()};
  std::vector<WorkerInstruction::SpillToDisk> spills;
  std::vector<WorkerInstruction::UnspillFromDisk> unspills;
  // Reports go to the outbound queue together before anything else of the
  // list that could queue there or wait. The sender loop runs on this
  // thread, so it sees the same order either way. Executions go to the
  // executors together too, at the same points: the results come back
  // through a loop on this thread, which runs only once this list waits or
  // ends.
  HandOver gathered(instructions.size(), *counters_);
  for (auto& instruction : instructions) {
    if (gathered.add(instruction)) continue;
    gathered.flush(executor_tx_, outbound_tx_);
    auto& v = instruction.v;
    if (auto* spill = std::get_if<WorkerInstruction::SpillToDisk>(&v)) {
      spills.push_back(std::move(*spill));
    } else if (auto* unspill = std::get_if<WorkerInstruction::UnspillFromDisk>(&v)) {
      unspills.push_back(std::move(*unspill));
    } else if (auto* clients = std::get_if<WorkerInstruction::SendDataForClients>(&v)) {
      // Answered in this list's own frame: a coroutine of its own per
      // request (and one more for the lock) cost more than the answer.
      ClientValues found;
      {
        runtime::MutexGuard guard = state_->lock.try_lock();
        if (!guard) guard = co_await lock_state(*state_);
        found = look_up_for_client(state_->data, callbacks_, clients->keys);
      }
      queue_in_memory(outbound_tx_, *counters_, found, clients->client);
      for (auto& file : found.on_disk) {
        co_await stream_spilled(std::move(file.path), std::move(file.key), clients->client, file.trace);
      }
    } else if (auto* one = std::get_if<WorkerInstruction::SendSpilledForClient>(&v)) {
      co_await send_spilled_for_client(std::move(one->path), std::move(one->key), std::move(one->client));
    } else if (auto* peer = std::get_if<WorkerInstruction::SendDataToWorker>(&v)) {
      send_data_to_worker(std::move(peer->keys).to_vector(), std::move(peer->to_worker));
    } else {
      execute_common_instruction(targets, std::move(instruction));
    }
  }
  gathered.flush(executor_tx_, outbound_tx_);
  // Spills and unspills may wait on a full pipeline queue: everything else
  // of the list has been handed over first. Most lists have neither, and
  // each submission is a coroutine frame of its own; a missing unspill
  // pipeline is still reported for every list.
  if (!unspills.empty() || !unspill_pipeline_) co_await submit_unspills(std::move(unspills));
  if (!spills.empty()) co_await submit_spills(std::move(spills));
}

bool Worker::hand_over_now(Instructions& instructions) {
  // Without its unspill pipeline every list goes the long way, which reports it.
  if (!unspill_pipeline_) return false;
  bool asks_values = false;
  for (const auto& instruction : instructions) {
    if (is_report_or_execution(instruction)) continue;
    if (!std::holds_alternative<WorkerInstruction::SendDataForClients>(instruction.v)) return false;
    asks_values = true;
  }
  // Client values are looked up under the state lock, which is nearly always
  // free here; held, or a value on disk, and the list waits its turn.
  runtime::MutexGuard guard;
  if (asks_values) {
    guard = state_->lock.try_lock();
    if (!guard) return false;
    for (const auto& instruction : instructions) {
      const auto* clients = std::get_if<WorkerInstruction::SendDataForClients>(&instruction.v);
      if (clients != nullptr && reads_from_disk(state_->data, clients->keys)) return false;
    }
  }
  HandOver gathered(instructions.size(), *counters_);
  for (auto& instruction : instructions) {
    if (gathered.add(instruction)) continue;
    gathered.flush(executor_tx_, outbound_tx_);
    auto& clients = std::get<WorkerInstruction::SendDataForClients>(instruction.v);
    ClientValues found = look_up_for_client(state_->data, callbacks_, clients.keys);
    queue_in_memory(outbound_tx_, *counters_, found, clients.client);
  }
  gathered.flush(executor_tx_, outbound_tx_);
  instructions.clear();
  return true;
}

Task<void> Worker::send_spilled_for_client(std::string path, Key key, SharedString client) {
  TraceContext trace;
  {
    auto guard = co_await lock_state(*state_);
    trace = trace_of(state_->data, key);
  }
  co_await stream_spilled(std::move(path), std::move(key), std::move(client), trace);
}

Task<void> Worker::stream_spilled(std::string path, Key key, SharedString client, TraceContext trace) {
  auto read = co_await read_spill_file(pool_, path);
  if (read.ok()) {
    queue_for_client(outbound_tx_, *counters_, std::move(read->value), std::move(key), std::move(client), trace);
    co_return;
  }
  const std::string error = read.error().message;
  LORVIK_LOG(LogLevel::Warn, "lorvik_worker::dispatch", "Failed to stream spill file ", debug_str(path),
             " to client: ", error);
  // The value may have moved while the file was read (back into memory, or
  // freed). If not, a file shown damaged or gone has lost it: that is
  // reported, so that the scheduler recomputes it and serves the client
  // then. Any other failure is the reader's: the key is skipped for this
  // request, and the file and its entry stay for the next.
  Instructions out;
  std::optional<SerializedValue> in_memory;
  {
    auto guard = co_await lock_state(*state_);
    WorkerStateData& data = state_->data;
    if (auto s = data.spilled.find(key); s != data.spilled.end() && s->second.path == path) {
      if (spill_file_lost(read.error())) out = data.lose_unreadable_spill(key, path, error);
    } else if (auto m = data.data.find(key); m != data.data.end()) {
      auto serialized = callbacks_.serialize(m->second.value);
      if (serialized.ok()) in_memory.emplace(std::move(serialized).value());
    }
  }
  if (in_memory) {
    queue_for_client(outbound_tx_, *counters_, std::move(*in_memory), std::move(key), std::move(client), trace);
  }
  co_await execute_instructions(std::move(out));
}

}  // namespace lorvik::worker
