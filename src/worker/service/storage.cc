// The worker's side of spill storage: its spill directory (set up when a
// memory limit asks for one, removed when the run ends in order), the spill
// and unspill pipelines, and the submission of the state machine's spill and
// unspill decisions to them. Every spill or unspill handed over ends in one
// result on its result channel, success or failure, so no key stays in flight.
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/util/text.h"
#include "worker/service/worker.h"

namespace lorvik::worker {

namespace {

UnspillResult unspill_not_started(Key key, std::string path, std::string text) {
  // Built in place: assigning the error into the default result trips
  // GCC 12's maybe-uninitialized warning.
  UnspillResult r{.result = Error(std::move(text)), .bytes = {}, .key = std::move(key), .path = std::move(path)};
  r.not_started = true;
  return r;
}

}  // namespace

worker::SerializeFn spill_serializer(lorvik::SerializeFn serialize) {
  return [serialize = std::move(serialize)](const DataValue& value) -> Result<SerializedValue> {
    auto out = serialize(value);
    if (!out.ok()) return Error(std::move(out).error().traceback);
    return std::move(out).value();
  };
}

worker::DeserializeFn spill_deserializer(lorvik::DeserializeFn deserialize) {
  return [deserialize = std::move(deserialize)](SerializedValue value) { return deserialize(value); };
}

Task<void> Worker::setup_spill_directory() {
  if (!memory_limit_) co_return;
  std::string address;
  {
    auto guard = co_await lock_state(*state_);
    address = state_->data.address.str();
  }
  // Blocking file-system work, done here before the loops start so that its
  // log lines reach this worker's own log (the thread's subscriber).
  std::optional<SpillDirectory> made = create_spill_directory(spill_base_, address, *memory_limit_);
  // Failures were logged by the set-up; the worker runs without a directory.
  if (!made) co_return;
  SpillDirectory directory = std::move(*made);
  {
    auto guard = co_await lock_state(*state_);
    state_->data.memory_limit = memory_limit_;
    state_->data.spill_directory = directory.path();
  }
  // A directory held before is let go (its lock released, its files left).
  spill_directory_ = std::move(directory);
}

void Worker::start_pipelines() {
  unspill_pipeline_.emplace(loop_, pool_, io_metrics_, unspill_results_tx_, spill_deserialize_);
}

Task<void> Worker::submit_unspills(std::vector<WorkerInstruction::UnspillFromDisk> unspills) {
  if (!unspill_pipeline_) {
    LORVIK_LOG(LogLevel::Error, "spill", "UnspillPipeline not initialized");
    // Each key is told it did not start, so none stays in flight.
    for (auto& u : unspills) {
      (void)unspill_results_tx_.send(
          unspill_not_started(std::move(u.key), std::move(u.path), "UnspillPipeline not initialized"));
    }
    co_return;
  }
  // Waits while the pipeline's first queue is full; a closed pipeline
  // reports the key as not started itself.
  for (auto& u : unspills) co_await unspill_pipeline_->unspill(std::move(u.key), std::move(u.path));
}

Task<void> Worker::submit_spills(std::vector<WorkerInstruction::SpillToDisk> spills) {
  for (auto& s : spills) {
    std::optional<DataValue> value;
    {
      auto guard = co_await lock_state(*state_);
      const auto& data = state_->data.data;
      if (auto it = data.find(s.key); it != data.end()) value = it->second.value.clone();
    }
    if (!value) {
      LORVIK_LOG(LogLevel::Warn, "spill", "SpillToDisk: key ", s.key.view(), " not in data");
      (void)spill_results_tx_.send(SpillResult{Error("Key not found in data"), std::move(s.path), std::move(s.key), true});
      continue;
    }
    // Serialized on the blocking pool, not under the lock; every outcome
    // (a value that cannot be serialized included) comes back as a result.
    co_await spill_pipeline_->spill(std::move(s.key), std::move(s.path), std::move(*value), spill_serialize_);
  }
}

void Worker::clean_up() {
  // The send pipelines finish what they hold and close their connections.
  send_pipelines_.reset();
  if (!spill_directory_) return;
  // Removes the files, then the lock file, and only then lets the lock go;
  // on this thread, after the loops, so its lines reach this worker's log.
  spill_directory_->remove();
  spill_directory_.reset();
}

}  // namespace lorvik::worker
