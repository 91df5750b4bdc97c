// Values entering and leaving the worker's memory and spill maps, with their
// byte accounting, and the dependency bookkeeping that follows them. A free
// that races with a spill, unspill or receive-to-disk of the same key is only
// marked here; the outcome of that operation settles it.
#include <limits>
#include <utility>

#include "worker/state/state.h"
#include "core/util/numeric.h"

namespace lorvik::worker {

namespace {

// Sizes beyond the signed range are what an unknown (-1) size looks like
// after a cast; they count as unknown rather than as exabytes.
uint64_t known_size(uint64_t size) {
  return size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : size;
}

}  // namespace

Instructions WorkerStateData::store_data(const Key& key, DataValue value, uint64_t size) {
  size = known_size(size);
  Instructions out;
  // The I/O bookkeeping is empty nearly always; testing for that first
  // spares a hash probe per table on every stored result.
  const bool being_spilled = !spilling.empty() && spilling.contains(key);
  const bool being_unspilled = !unspilling.empty() && unspilling.contains(key);
  if (being_spilled) {
    restored_while_spilling.insert(key);
    freed_while_spilling.erase(key);
  }
  if (being_unspilled) {
    restored_while_unspilling.insert(key);
    freed_while_unspilling.erase(key);
  }
  if (!freed_while_receiving.empty()) freed_while_receiving.erase(key);
  if (!spill_failed_at.empty()) spill_failed_at.erase(key);

  auto [it, inserted] = data.try_emplace(key);
  if (!inserted && it->second.size) managed_bytes = sat_sub_u64(managed_bytes, *it->second.size);
  DataValue old = std::exchange(it->second.value, std::move(value));
  it->second.size = size;
  managed_bytes = sat_add_u64(managed_bytes, size);

  // A spill file of the key that no operation is settling would otherwise
  // outlive the value: the fresh value replaces it.
  if (!being_spilled && !being_unspilled && !spilled.empty()) {
    if (auto s = spilled.find(key); s != spilled.end()) {
      current_spilled_bytes = sat_sub_u64(current_spilled_bytes, s->second.size);
      out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(s->second.path)});
      spilled.erase(s);
    }
  }
  update_pause_state();
  return out;
}

std::optional<std::string> WorkerStateData::remove_data(const Key& key) {
  if (auto it = data.find(key); it != data.end()) {
    std::optional<uint64_t> size = it->second.size;
    DataValue dropped = std::move(it->second.value);
    data.erase(it);
    spill_failed_at.erase(key);
    if (size) managed_bytes = sat_sub_u64(managed_bytes, *size);
    update_pause_state();
    return std::nullopt;
  }
  if (auto it = spilled.find(key); it != spilled.end()) {
    std::string path = std::move(it->second.path);
    current_spilled_bytes = sat_sub_u64(current_spilled_bytes, it->second.size);
    spilled.erase(it);
    return path;
  }
  return std::nullopt;
}

Instructions WorkerStateData::remove_data_honoring_io(const Key& key) {
  Instructions out;
  if (auto it = landed_while_freed.find(key); it != landed_while_freed.end()) {
    out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(it->second.path)});
    landed_while_freed.erase(it);
  }
  if (spilling.contains(key)) {
    log(LogLevel::Debug, "spill", "Free ", key.view(), " deferred - spill in progress");
    freed_while_spilling.insert(key);
    restored_while_spilling.erase(key);
  } else if (unspilling.contains(key)) {
    log(LogLevel::Debug, "spill", "Free ", key.view(), " deferred - unspill in progress");
    freed_while_unspilling.insert(key);
    restored_while_unspilling.erase(key);
  } else if (receiving_to_disk.contains(key)) {
    log(LogLevel::Debug, "spill", "Free ", key.view(), " deferred - receive-to-disk in progress");
    freed_while_receiving.insert(key);
  } else if (auto path = remove_data(key)) {
    out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(*path)});
  }
  return out;
}

Instructions WorkerStateData::free_key(const Key& key) {
  Instructions out = remove_data_honoring_io(key);
  if (auto it = dependents.find(key); it != dependents.end()) {
    KeySet& set = it->second;
    boost::unordered::erase_if(set, [&](const Key& member) {
      auto t = tasks.find(member);
      if (t == tasks.end()) return true;
      return !t->second.missing_deps.contains(key) && !t->second.spilled_deps.contains(key);
    });
    if (!set.empty()) {
      drop_task_record(key);
      return out;
    }
    dependents.erase(it);
  }
  drop_task_record(key);
  return out;
}

void WorkerStateData::drop_task_record(const Key& key) {
  auto it = tasks.find(key);
  if (it == tasks.end()) return;
  // A record leaves its queues with it: a queue member without a record
  // would hold a slot in the counts and logs until the next full reset.
  // A queue is often empty (the disk and waiting ones nearly always): a look
  // at its size spares a hash probe.
  WorkerTaskData& task = it->second;
  if (!ready.empty() || !waiting_on_disk.empty()) {
    ReadyTask rt = task.ready_task();
    if (!ready.empty()) ready.discard(rt);
    if (!waiting_on_disk.empty()) waiting_on_disk.discard(rt);
  }
  if (!waiting.empty()) waiting.erase(key);
  remove_dependent(key, task.dependencies);
  if (executing.contains(key)) {
    task.release_while_executing();  // as after a cancel
    return;
  }
  tasks.erase(it);
}

std::optional<std::string> WorkerStateData::place_received_on_disk(const Key& key, const std::string& path,
                                                                   uint64_t size) {
  if (data.contains(key) || spilled.contains(key)) return path;
  size = known_size(size);
  spilled.insert_or_assign(key, SpillEntry{path, size});
  current_spilled_bytes = sat_add_u64(current_spilled_bytes, size);
  return std::nullopt;
}

void WorkerStateData::answer_pending_sends(const Key& key, Instructions& out) {
  if (pending_sends.empty()) return;
  auto it = pending_sends.find(key);
  if (it == pending_sends.end()) return;
  const bool in_memory = data.contains(key);
  auto file = spilled.find(key);
  if (!in_memory && file == spilled.end()) return;
  std::vector<SharedString> clients = std::move(it->second);
  pending_sends.erase(it);
  for (auto& client : clients) {
    if (in_memory) {
      out.emplace_back(WorkerInstruction::SendDataForClients{{key}, std::move(client)});
    } else {
      out.emplace_back(WorkerInstruction::SendSpilledForClient{file->second.path, key, std::move(client)});
    }
  }
}

void WorkerStateData::wake_waiting_tasks(const Key& key, Recs& recs) {
  auto it = dependents.find(key);
  if (it == dependents.end()) return;
  KeySet& set = it->second;
  boost::unordered::erase_if(set, [&](const Key& member) {
    auto t = tasks.find(member);
    if (t == tasks.end()) return true;
    WorkerTaskData& task = t->second;
    if (task.state == WorkerTaskState::Waiting) {
      task.missing_deps.erase(key);
      task.spilled_deps.erase(key);
      if (task.missing_deps.empty()) {
        recs.insert_or_assign(
            {member, task.spilled_deps.empty() ? WorkerTaskState::Ready : WorkerTaskState::WaitingOnDisk});
      }
    } else if (task.state == WorkerTaskState::WaitingOnDisk) {
      task.spilled_deps.erase(key);
      if (task.spilled_deps.empty()) recs.insert_or_assign({member, WorkerTaskState::Ready});
    }
    return false;
  });
  if (set.empty()) dependents.erase(it);
}

void WorkerStateData::wake_waiting_tasks_for_disk(const Key& key, Recs& recs) {
  auto it = dependents.find(key);
  if (it == dependents.end()) return;
  KeySet& set = it->second;
  boost::unordered::erase_if(set, [&](const Key& member) {
    auto t = tasks.find(member);
    if (t == tasks.end()) return true;
    WorkerTaskData& task = t->second;
    if ((task.state == WorkerTaskState::Waiting || task.state == WorkerTaskState::WaitingOnDisk) &&
        task.missing_deps.erase(key) != 0) {
      task.spilled_deps.insert(key);
      if (task.state == WorkerTaskState::Waiting && task.missing_deps.empty()) {
        recs.insert_or_assign({member, WorkerTaskState::WaitingOnDisk});
      }
    }
    return false;
  });
  if (set.empty()) dependents.erase(it);
}

void WorkerStateData::remove_dependent(const Key& task, const TaskKeySet& dependencies) {
  for (const Key& d : dependencies) {
    auto it = dependents.find(d);
    if (it == dependents.end()) continue;
    it->second.erase(task);
    if (it->second.empty()) dependents.erase(it);
  }
}

}  // namespace lorvik::worker
