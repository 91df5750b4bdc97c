// handle_event: one arm per event. Scheduler requests, executor results and
// peer data are handled here; spill and unspill outcomes in outcomes.cc.
// Stale requests and results (for a task that was cancelled, freed or reset
// meanwhile) change nothing beyond the clean-up each arm documents.
#include <variant>

#include "worker/state/state.h"

namespace lorvik::worker {

namespace {

using S = WorkerTaskState;

HandleResult with(Instructions&& out) {
  HandleResult r;
  r.instructions = std::move(out);
  return r;
}

}  // namespace

Result<HandleResult> WorkerStateData::handle_event(WorkerEvent event) {
  Result<HandleResult> r = std::visit([this](auto& e) { return on(e); }, event.v);
  // Whether a ready task may start depends on the pause state and on the
  // spills, unspills and executions in flight, which many arms change in
  // passing (a spill settling, memory falling when a value is dropped).
  // Trying once more here means no arm can leave a startable task waiting
  // for an event that never comes; when nothing can start it costs a check.
  if (r.ok() && !ready.empty()) append(r->instructions, maybe_start_executing());
  return r;
}

Status WorkerStateData::handle_event(WorkerEvent event, Instructions& out) {
  Status s = std::visit([&](auto& e) { return into(e, out); }, event.v);
  // The same last try as above.
  if (s.ok() && !ready.empty()) start_ready_tasks(out);
  return s;
}

template <class E>
Status WorkerStateData::into(E& e, Instructions& out) {
  Result<HandleResult> r = on(e);
  if (!r.ok()) return std::move(r).error();
  append(out, std::move(r->instructions));
  return {};
}

// The arms a stream of tasks takes for every task write straight into the
// caller's list; the others build their own and have it appended.
Result<HandleResult> WorkerStateData::on(WorkerEvent::ComputeTask& e) {
  Instructions out;
  (void)into(e, out);
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::TaskFinished& e) {
  Instructions out;
  // The report, and most often the next task's start.
  out.reserve(2);
  (void)into(e, out);
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::FreeKeys& e) {
  Instructions out;
  (void)into(e, out);
  return with(std::move(out));
}

bool WorkerStateData::is_current_execution(const Key& key, uint64_t execution_id) const {
  auto it = tasks.find(key);
  if (it == tasks.end() || it->second.execution_id != execution_id) return false;
  return it->second.state == S::Executing || (it->second.state == S::Released && executing.contains(key));
}

Status WorkerStateData::into(WorkerEvent::ComputeTask& e, Instructions& out) {
  const Key& key = e.key;
  log(LogLevel::Trace, "execution", key.view(), ": received with priority (", e.priority.first, ", ",
      e.priority.second, ")");
  // One probe: a new key is inserted straight away; an existing record is
  // left untouched unless it is Released.
  auto [slot, inserted] = tasks.try_emplace(key);
  if (!inserted && slot->second.state != S::Released) {
    log(LogLevel::Debug, "execution", key.view(), ": ignoring stale ComputeTask while worker task is ",
        worker_task_state_name(slot->second.state));
    return {};
  }
  // A cancelled execution of the key that has not reported back yet: the
  // request waits in the record until it does.
  const bool still_executing = !inserted && executing.contains(key);
  const bool tracing = hooks_->tracing_enabled();
  const uint64_t span_start = tracing ? hooks_->span_now_ns() : 0;

  WorkerTaskData& task = slot->second;
  task.key = key;
  task.priority = e.priority;
  task.run_spec = std::move(e.run_spec);
  task.dependencies.clear();
  if (e.dependencies) task.dependencies.insert(e.dependencies->begin(), e.dependencies->end());
  task.trace_ctx = e.trace_ctx;
  task.release_on_complete = TaskKeySet(e.release_on_complete.begin(), e.release_on_complete.end());
  for (const Key& d : task.dependencies) dependents[d].insert(key);
  const S target = compute_task_target(task);

  if (!still_executing) {
    transition(task, target, out);
    append(out, maybe_do_io());
  }
  if (tracing) record_key_span("worker.receive_task", e.trace_ctx, span_start, hooks_->span_now_ns(), key.view());
  return {};
}

Status WorkerStateData::into(WorkerEvent::TaskFinished& e, Instructions& out) {
  const Key& key = e.key;  // the event outlives this call
  auto found = tasks.find(key);
  if (found == tasks.end() || found->second.state == S::Released) {
    executing.erase(key);
    // A peer delivered this key while the cancelled execution ran (it is some
    // other task's input now): that value stays.
    const bool delivered = received_while_cancelled.erase(key) != 0;
    if (!delivered && (data.contains(key) || spilled.contains(key))) append(out, remove_data_honoring_io(key));
    if (found != tasks.end() && found->second.run_spec) {
      append(out, resume_deferred_compute(key));
      return {};
    }
    if (found != tasks.end()) tasks.erase(found);
    start_ready_tasks(out);
    append(out, maybe_do_io());
    return {};
  }

  if (found->second.state != S::Executing) {
    // This record never started the execution that reported (it was made
    // after a reset): nothing of it is current.
    log(LogLevel::Debug, "execution", key.view(), ": ignoring result of an earlier execution while worker task is ",
        worker_task_state_name(found->second.state));
    return {};
  }
  WorkerTaskData& task = found->second;
  task.nbytes = e.nbytes;
  TaskKeySet release = std::move(task.release_on_complete);
  task.release_on_complete.clear();
  const TraceContext trace_ctx = task.trace_ctx;
  const bool tracing = hooks_->tracing_enabled();
  const uint64_t span_start = tracing ? hooks_->span_now_ns() : 0;

  Instructions freed;
  std::vector<Key> released;
  for (const Key& r : release) {
    auto d = dependents.find(r);
    bool last_user = d == dependents.end() || d->second.empty() || (d->second.size() == 1 && d->second.contains(key));
    if (!last_user) continue;
    append(freed, free_key(r));
    released.push_back(r);
  }

  SchedulerMessage::TaskFinished msg;
  msg.key = key;
  msg.worker = address;
  msg.nbytes = static_cast<int64_t>(e.nbytes);  // an unknown size stays -1 on the wire
  msg.trace_ctx = trace_ctx;
  msg.thread_id = e.thread_id;
  msg.startstops = std::move(e.startstops);
  msg.released_keys = std::move(released);
  if (tracing) record_key_span("worker.task_complete", trace_ctx, span_start, hooks_->span_now_ns(), key.view());

  // The report, and most often the next task's start.
  out.push_back(to_scheduler(std::move(msg)));
  append(out, std::move(freed));
  // Freeing the released inputs never drops this record: it is executing.
  transition(task, S::Memory, out);
  append(out, maybe_do_io());
  return {};
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::TaskErred& e) {
  const Key key = e.key;
  auto found = tasks.find(key);
  if (found == tasks.end() || found->second.state == S::Released) {
    executing.erase(key);
    received_while_cancelled.erase(key);
    if (found != tasks.end() && found->second.run_spec) return with(resume_deferred_compute(key));
    if (found != tasks.end()) tasks.erase(found);
    Instructions out = maybe_start_executing();
    append(out, maybe_do_io());
    return with(std::move(out));
  }
  if (found->second.state != S::Executing) {
    log(LogLevel::Debug, "execution", key.view(), ": ignoring failure of an earlier execution while worker task is ",
        worker_task_state_name(found->second.state));
    return HandleResult{};
  }
  Instructions out;
  out.push_back(to_scheduler(
      SchedulerMessage::TaskErred{key, address, std::move(e.exception), std::move(e.traceback)}));
  Recs recs;
  recs.insert_or_assign({key, S::Error});
  append(out, process_recs(std::move(recs)));
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::DataReceived& e) {
  Recs recs;
  std::vector<Key> noted;
  Instructions stored;
  for (auto& item : e.items) {
    auto t = tasks.find(item.key);
    if (executing.contains(item.key) && (t == tasks.end() || t->second.state == S::Released)) {
      received_while_cancelled.insert(item.key);
    }
    // A negative size is the peer's "unknown": held, but never counted.
    uint64_t size = item.size > 0 ? static_cast<uint64_t>(item.size) : 0;
    append(stored, store_data(item.key, std::move(item.value), size));
    // A client asked for the key before it arrived.
    answer_pending_sends(item.key, stored);
    wake_waiting_tasks(item.key, recs);
    noted.push_back(item.key);
  }
  Instructions out;
  if (!noted.empty()) {
    out.push_back(to_scheduler(SchedulerMessage::DataReceived{std::move(noted), e.from_worker, address}));
  }
  append(out, std::move(stored));
  append(out, process_recs(std::move(recs)));
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::DataReceivedOnDisk& e) {
  Instructions out;
  Recs recs;
  std::vector<Key> reported;
  for (auto& item : e.items) {
    const Key& key = item.key;
    receiving_to_disk.erase(key);
    if (auto l = landed_while_freed.find(key); l != landed_while_freed.end()) {
      out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(l->second.path)});
      landed_while_freed.erase(l);
    }
    if (freed_while_receiving.erase(key) != 0) {
      out.emplace_back(WorkerInstruction::DeleteSpillFile{item.path});
      // A spill or unspill of the key still running holds its own freed mark
      // (a full reset sets both) and settles the value when it ends; pulling
      // the value or file from under it here would fail it for nothing.
      if (!spilling.contains(key) && !unspilling.contains(key)) {
        if (auto path = remove_data(key)) out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(*path)});
      }
      continue;
    }
    if (freed_while_spilling.contains(key) || freed_while_unspilling.contains(key)) {
      landed_while_freed.insert_or_assign(key, LandedFile{std::move(item.path), item.size, e.from_worker});
      continue;
    }
    if (auto redundant = place_received_on_disk(key, item.path, item.size)) {
      out.emplace_back(WorkerInstruction::DeleteSpillFile{std::move(*redundant)});
    } else {
      wake_waiting_tasks_for_disk(key, recs);
    }
    answer_pending_sends(key, out);
    reported.push_back(key);
  }
  append(out, process_recs(std::move(recs)));
  if (!reported.empty()) {
    out.push_back(to_scheduler(SchedulerMessage::DataReceived{std::move(reported), e.from_worker, address}));
  }
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::SendData& e) {
  Instructions out;
  out.emplace_back(WorkerInstruction::SendDataToWorker{std::move(e.keys), std::move(e.to_worker)});
  return with(std::move(out));
}

Status WorkerStateData::into(WorkerEvent::FreeKeys& e, Instructions& out) {
  for (const Key& key : e.keys) append(out, free_key(key));
  start_ready_tasks(out);
  append(out, maybe_do_io());
  // Tells the scheduler that reports it gets from now on postdate the order.
  out.push_back(to_scheduler(SchedulerMessage::KeysFreed{std::move(e.keys), address}));
  return {};
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::ClearState&) {
  Instructions out;
  std::vector<Key> keys;
  keys.reserve(data.size() + spilled.size());
  for (const auto& [k, slot] : data) keys.push_back(k);
  for (const auto& [k, entry] : spilled) keys.push_back(k);
  for (const Key& k : keys) append(out, remove_data_honoring_io(k));
  for (const Key& k : receiving_to_disk) freed_while_receiving.insert(k);
  tasks.clear();
  dependents.clear();
  ready = TaskHeap();
  executing.clear();
  received_while_cancelled.clear();
  waiting.clear();
  waiting_on_disk = TaskHeap();
  pending_sends.clear();
  transfer_startstops.clear();
  unspill_startstops.clear();
  spill_failed_at.clear();
  paused = false;
  paused_since.reset();
  idle_since.reset();
  spill_stats = SpillStats{};
  unspill_stats = UnspillStats{};
  receive_stats = ReceiveStats{};
  spill_prefixes.clear();
  hooks_->discard_spans();
  out.push_back(to_scheduler(SchedulerMessage::StateCleared{address, data.size(), spilled.size()}));
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::CancelCompute& e) {
  const Key key = e.key;
  const bool was_executing = executing.contains(key);
  auto found = tasks.find(key);
  const bool has_data =
      found != tasks.end() && (found->second.state == S::Memory || found->second.state == S::Disk);
  const Priority priority = found != tasks.end() ? found->second.priority.value_or(Priority{}) : Priority{};

  ready.discard(ReadyTask{key, priority});
  waiting_on_disk.discard(ReadyTask{key, priority});
  waiting.erase(key);
  pending_sends.erase(key);
  if (found != tasks.end()) remove_dependent(key, found->second.dependencies);

  Instructions out;
  if (!was_executing) {
    if (has_data) {
      out = remove_data_honoring_io(key);
      dependents.erase(key);
    }
    if (found != tasks.end()) tasks.erase(found);
  } else if (found != tasks.end()) {
    WorkerTaskData& task = found->second;
    for (const Key& d : task.dependencies) {
      transfer_startstops.erase(d);
      unspill_startstops.erase(d);
    }
    task.release_while_executing();
  }
  append(out, maybe_do_io());
  out.push_back(to_scheduler(SchedulerMessage::KeysFreed{{key}, address}));
  return with(std::move(out));
}

Result<HandleResult> WorkerStateData::on(WorkerEvent::GetData& e) {
  Instructions out;
  std::vector<Key> in_memory;
  for (const Key& key : e.keys) {
    if (freed_while_spilling.contains(key) || freed_while_unspilling.contains(key) ||
        freed_while_receiving.contains(key)) {
      pending_sends[key].push_back(e.client);
    } else if (data.contains(key)) {
      in_memory.push_back(key);
    } else if (auto s = spilled.find(key); s != spilled.end()) {
      out.emplace_back(WorkerInstruction::SendSpilledForClient{s->second.path, key, e.client});
    } else {
      pending_sends[key].push_back(e.client);
    }
  }
  if (!in_memory.empty()) {
    out.emplace_back(WorkerInstruction::SendDataForClients{std::move(in_memory), std::move(e.client)});
  }
  return with(std::move(out));
}

}  // namespace lorvik::worker
