// Settling spills and unspills. While one runs, the key may be freed or get a
// fresh value; those races were recorded as marks (freed / restored), and a
// peer file that landed meanwhile waits in `landed_while_freed`. An outcome
// with a mark is stale: its file or value is thrown away and the mark decides
// what else goes.
#include <limits>

#include "core/util/debug_text.h"
#include "worker/state/state.h"
#include "core/util/numeric.h"

namespace lorvik::worker {

namespace {

struct Flags {
  bool freed;
  bool restored;
};

Flags settle(const Key& key, KeySet& in_flight, KeySet& freed, KeySet& restored) {
  in_flight.erase(key);
  return Flags{freed.erase(key) != 0, restored.erase(key) != 0};
}

HandleResult with(Instructions&& out) {
  HandleResult r;
  r.instructions = std::move(out);
  return r;
}

}  // namespace

Instructions WorkerStateData::apply_deferred_landing(const Key& key) {
  auto it = landed_while_freed.find(key);
  if (it == landed_while_freed.end()) return {};
  LandedFile landed = std::move(it->second);
  landed_while_freed.erase(it);
  Instructions out;
  if (auto redundant = place_received_on_disk(key, landed.path, landed.size)) {
    out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(*redundant)});
  } else {
    Recs recs;
    wake_waiting_tasks_for_disk(key, recs);
    out = process_recs(std::move(recs));
  }
  answer_pending_sends(key, out);
  out.push_back(to_scheduler(SchedulerMessage::DataReceived{{key}, std::move(landed.sender), address}));
  return out;
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::SpillSucceeded& e) {
  const Key& key = e.key;
  Flags f = settle(key, spilling, freed_while_spilling, restored_while_spilling);
  if (f.freed || f.restored) {
    log(LogLevel::Debug, "spill", "Deleting stale spill file for ", key.view(), " (freed=", f.freed,
        ", restored=", f.restored, ")");
    if (f.freed) (void)remove_data(key);
    Instructions out;
    out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(e.path)});
    append(out, apply_deferred_landing(key));
    append(out, maybe_do_io());
    return with(std::move(out));
  }

  const std::optional<uint64_t> known = data_size(key);
  const uint64_t size = known.value_or(0);
  if (auto it = data.find(key); it != data.end()) {
    DataValue dropped = std::move(it->second.value);
    data.erase(it);
  }
  spill_failed_at.erase(key);
  managed_bytes = sat_sub_u64(managed_bytes, size);
  if (auto old = spilled.find(key); old != spilled.end()) {
    current_spilled_bytes = sat_sub_u64(current_spilled_bytes, old->second.size);
  }
  spilled.insert_or_assign(key, SpillEntry{std::move(e.path), size, known.has_value()});
  current_spilled_bytes = sat_add_u64(current_spilled_bytes, size);
  update_pause_state();
  // The key's own task follows its value to disk; a task of the same key that
  // is still queued (asked for again while a copy is held) keeps its state.
  if (auto t = tasks.find(key); t != tasks.end() && t->second.state == WorkerTaskState::Memory)
    t->second.state = WorkerTaskState::Disk;

  // Ready tasks that need the value now wait for it on disk.
  std::vector<Key> moved;
  Recs recs;
  for (const ReadyTask& rt : ready) {
    auto t = tasks.find(rt.key);
    if (t != tasks.end() && t->second.dependencies.contains(key)) {
      moved.push_back(rt.key);
      recs.insert_or_assign({rt.key, WorkerTaskState::WaitingOnDisk});
    }
  }
  Instructions out = process_recs(std::move(recs));
  for (const Key& k : moved) {
    if (auto t = tasks.find(k); t != tasks.end()) t->second.spilled_deps.insert(key);
  }
  for (const Key& k : waiting) {
    auto t = tasks.find(k);
    if (t != tasks.end() && t->second.dependencies.contains(key)) t->second.spilled_deps.insert(key);
  }
  for (const ReadyTask& rt : waiting_on_disk) {
    auto t = tasks.find(rt.key);
    if (t != tasks.end() && t->second.dependencies.contains(key)) t->second.spilled_deps.insert(key);
  }
  append(out, maybe_do_io());
  append(out, maybe_start_executing());
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::UnspillSucceeded& e) {
  const Key& key = e.key;
  Flags f = settle(key, unspilling, freed_while_unspilling, restored_while_unspilling);
  if (f.freed || f.restored) {
    log(LogLevel::Debug, "spill", "Discarding stale unspill of ", key.view(), " (freed=", f.freed,
        ", restored=", f.restored, ")");
    { DataValue dropped = std::move(e.value); }
    std::optional<std::string> path;
    if (f.freed) path = remove_data(key);
    if (!path) {
      // The value in memory (if any) keeps its size entry; only the file goes.
      if (auto s = spilled.find(key); s != spilled.end()) {
        current_spilled_bytes = sat_sub_u64(current_spilled_bytes, s->second.size);
        path = std::move(s->second.path);
        spilled.erase(s);
      }
    }
    Instructions out = apply_deferred_landing(key);
    append(out, maybe_do_io());
    if (path) out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(*path)});
    return with(std::move(out));
  }

  const std::optional<uint64_t> known = data_size(key);
  std::optional<std::string> path;
  uint64_t size = 0;
  if (auto s = spilled.find(key); s != spilled.end()) {
    path = std::move(s->second.path);
    size = s->second.size;
    spilled.erase(s);
  }
  current_spilled_bytes = sat_sub_u64(current_spilled_bytes, size);
  if (auto it = data.find(key); it != data.end()) {
    if (it->second.size) managed_bytes = sat_sub_u64(managed_bytes, *it->second.size);
    DataValue old = std::move(it->second.value);
    it->second = DataSlot{std::move(e.value), known};
  } else {
    data.emplace(key, DataSlot{std::move(e.value), known});
  }
  managed_bytes = sat_add_u64(managed_bytes, size);
  update_pause_state();
  if (auto t = tasks.find(key); t != tasks.end() && t->second.state == WorkerTaskState::Disk)
    t->second.state = WorkerTaskState::Memory;
  Recs recs;
  wake_waiting_tasks(key, recs);
  Instructions out = process_recs(std::move(recs));
  if (path) out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(*path)});
  append(out, maybe_start_executing());
  append(out, maybe_do_io());
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::SpillFailed& e) {
  const Key& key = e.key;
  Flags f = settle(key, spilling, freed_while_spilling, restored_while_spilling);
  if (f.freed || f.restored) {
    log(LogLevel::Debug, "spill", "Spill failed for ", key.view(), " (freed=", f.freed, ", restored=", f.restored,
        "): ", e.error);
    if (f.freed) (void)remove_data(key);
    Instructions out = apply_deferred_landing(key);
    append(out, maybe_do_io());
    return with(std::move(out));
  }
  log(LogLevel::Error, "spill", "Spill failed: ", e.error);
  // The value stays in memory; it is not offered for spilling again at once.
  if (data.contains(key)) spill_failed_at.insert_or_assign(key, hooks_->wall_now_ns());
  return with(maybe_do_io());
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::UnspillFailed& e) {
  const Key& key = e.key;
  Flags f = settle(key, unspilling, freed_while_unspilling, restored_while_unspilling);
  if (f.freed || f.restored) {
    log(LogLevel::Debug, "spill", "Unspill failed for ", key.view(), " (freed=", f.freed,
        ", restored=", f.restored, "): ", e.error);
    // The entry goes, and with it the last reference to its file: delete the
    // file rather than leave it in the spill directory (a failed read may
    // well have left it intact; deleting a missing file is harmless).
    std::optional<std::string> path;
    if (f.freed) path = remove_data(key);
    if (auto s = spilled.find(key); s != spilled.end()) {
      current_spilled_bytes = sat_sub_u64(current_spilled_bytes, s->second.size);
      path = std::move(s->second.path);
      spilled.erase(s);
    }
    Instructions out = apply_deferred_landing(key);
    append(out, maybe_do_io());
    if (path) out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(*path)});
    return with(std::move(out));
  }
  if (e.not_started) {
    // Nothing was read: the file is still there and the key is simply not in
    // flight any more. The next I/O check tries again; retrying here would
    // spin while the pipeline cannot take work.
    log(LogLevel::Warn, "spill", "Unspill of ", key.view(), " could not start: ", e.error);
    return HandleResult{};
  }
  return with(lose_spilled_value(key, e.error));
}

Instructions WorkerStateData::lose_unreadable_spill(const Key& key, std::string_view path, std::string_view error) {
  auto s = spilled.find(key);
  if (s == spilled.end() || s->second.path != path || unspilling.contains(key)) return {};
  return lose_spilled_value(key, error);
}

Instructions WorkerStateData::lose_spilled_value(const Key& key, std::string_view error) {
  Instructions out;
  auto s = spilled.find(key);
  log(LogLevel::Error, "spill", "Lost the spilled value of ", key.view(), " (",
      s == spilled.end() ? std::string_view("not in the spilled map") : std::string_view(s->second.path), "): ", error,
      "; reporting it lost so the scheduler recomputes it");
  if (s != spilled.end()) {
    current_spilled_bytes = sat_sub_u64(current_spilled_bytes, s->second.size);
    // Whatever is left of the file is of no use to anyone.
    out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(s->second.path)});
    spilled.erase(s);
  }
  // Tasks here that waited for the value to come back from disk now wait
  // for it as for any missing input: a fresh copy, or the scheduler's word.
  if (auto d = dependents.find(key); d != dependents.end()) {
    for (const Key& member : d->second) {
      auto t = tasks.find(member);
      if (t == tasks.end()) continue;
      WorkerTaskData& task = t->second;
      if (task.state != WorkerTaskState::Waiting && task.state != WorkerTaskState::WaitingOnDisk) continue;
      if (task.spilled_deps.erase(key) == 0) continue;
      task.missing_deps.insert(key);
      if (task.state == WorkerTaskState::WaitingOnDisk) {
        waiting_on_disk.discard(task.ready_task());
        task.state = WorkerTaskState::Waiting;
        waiting.insert(member);
      }
    }
  }
  append(out, free_key(key));
  // The scheduler's signal for a holder that no longer has a key: it drops
  // this replica and recomputes the key when it was the last.
  out.push_back(to_scheduler(SchedulerMessage::TransferFailed{
      {key}, address, address, str_cat("data not found on source worker: ", error)}));
  append(out, maybe_do_io());
  return out;
}

}  // namespace lorvik::worker
