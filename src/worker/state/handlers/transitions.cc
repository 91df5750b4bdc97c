// The transition engine: every change of a task's state goes through
// process_recs, one recommendation at a time; and the execution start, which
// turns free slots into Execute instructions for the first ready tasks.
#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "core/util/debug_text.h"
#include "worker/state/state.h"

namespace lorvik::worker {

namespace {
using S = WorkerTaskState;
}

// Owns the map and drains it into a fresh list, which suits event handlers. Code already inside a
// transition calls apply_recs instead, so that its nested batch lands in the outer list in order.
Instructions WorkerStateData::process_recs(Recs recs) {
  Instructions out;
  apply_recs(recs, out);
  return out;
}

void WorkerStateData::apply_recs(Recs& recs, Instructions& out) {
  while (!recs.empty()) {
    // Any order will do; each entry is applied completely, nested passes
    // included, before the next is taken.
    auto [key, to] = recs.pop();
    transition(key, to, out);
  }
}

// A recommendation for a key with no task is dropped without a log line, so callers needn't check
// that the task still exists.
void WorkerStateData::transition(const Key& key, WorkerTaskState to, Instructions& out) {
  auto found = tasks.find(key);
  if (found == tasks.end()) return;
  transition(found->second, to, out);
}

// Keeps task.state in step with the container that holds the task: `waiting`, `waiting_on_disk`,
// `ready` or `executing`. Reaching Ready also tries to start work at once, so a task recommended
// Ready may already be Executing when this returns.
void WorkerStateData::transition(WorkerTaskData& task, WorkerTaskState to, Instructions& out) {
  const Key& key = task.key;
  const WorkerTaskState from = task.state;
  if (from == to) return;

  auto start_work = [&] { start_ready_tasks(out); };
  switch (from) {
    case S::Released:
      if (to == S::Waiting) {
        task.state = S::Waiting;
        waiting.insert(key);
        return;
      }
      if (to == S::WaitingOnDisk) {
        task.state = S::WaitingOnDisk;
        ReadyTask rt = task.ready_task();
        waiting_on_disk.push(rt, rt.priority);
        return;
      }
      if (to == S::Ready) {
        task.state = S::Ready;
        ReadyTask rt = task.ready_task();
        ready.push(rt, rt.priority);
        // Must follow the push: start_ready_tasks pops from `ready`, so a task not yet queued
        // would miss the free slot.
        start_work();
        return;
      }
      break;
    case S::Waiting:
      if (to == S::WaitingOnDisk) {
        task.state = S::WaitingOnDisk;
        waiting.erase(key);
        ReadyTask rt = task.ready_task();
        waiting_on_disk.push(rt, rt.priority);
        return;
      }
      if (to == S::Ready) {
        task.state = S::Ready;
        waiting.erase(key);
        ReadyTask rt = task.ready_task();
        ready.push(rt, rt.priority);
        start_work();
        return;
      }
      break;
    case S::WaitingOnDisk:
      if (to == S::Ready) {
        task.state = S::Ready;
        ReadyTask rt = task.ready_task();
        // An entry left behind would still be scanned by the spill planner, which holds back the
        // inputs of tasks waiting on disk.
        waiting_on_disk.discard(rt);
        ready.push(rt, rt.priority);
        start_work();
        return;
      }
      break;
    case S::Ready:
      if (to == S::WaitingOnDisk) {
        task.state = S::WaitingOnDisk;
        ReadyTask rt = task.ready_task();
        ready.discard(rt);
        waiting_on_disk.push(rt, rt.priority);
        return;
      }
      if (to == S::Executing) {
        start_execution(task, out);
        return;
      }
      break;
    case S::Executing:
      if (to == S::Memory) {
        complete_execution(task, out);
        return;
      }
      // No value was produced, so no waiting task is woken; the freed slot is simply offered to
      // the next ready task.
      if (to == S::Error) {
        remove_dependent(key, task.dependencies);
        task.state = S::Error;
        executing.erase(key);
        received_while_cancelled.erase(key);
        start_work();
        return;
      }
      break;
    default:
      break;
  }
  log(LogLevel::Warn, "lifecycle", "unhandled worker transition ", worker_task_state_name(from), " -> ",
      worker_task_state_name(to), " for ", key.view(), " \xe2\x80\x94 setting state without queue update");
  task.state = to;
}

// Looks up every input again at the moment of starting, because a value may have been spilled
// since the task became Ready. The task ends up in Executing, WaitingOnDisk or Error.
void WorkerStateData::start_execution(WorkerTaskData& task, Instructions& out) {
  SharedBytes run_spec = task.run_spec.value_or(SharedBytes{});
  std::vector<std::pair<Key, DataValue>> values;
  std::vector<Key> on_disk;
  std::vector<Key> missing;
  values.reserve(task.dependencies.size());
  for (const Key& d : task.dependencies) {
    // Memory is tested first, so a key with both a value and a spill file is served without a
    // read.
    if (auto it = data.find(d); it != data.end()) {
      values.emplace_back(d, it->second.value.clone());
    } else if (spilled.contains(d)) {
      on_disk.push_back(d);
    } else {
      missing.push_back(d);
    }
  }
  ReadyTask rt = task.ready_task();
  // A missing input outranks one on disk: with one of each, the task errs rather than waiting for
  // the read.
  if (!missing.empty()) {
    std::string text = str_cat("Worker invariant violation: task ", task.key.view(),
                               " was Ready but missing dependencies [");
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i) text += ", ";
      append_debug_str(text, missing[i].view());
    }
    text += "]";
    task.state = S::Error;
    task.missing_deps = TaskKeySet(missing.begin(), missing.end());
    task.spilled_deps = TaskKeySet(on_disk.begin(), on_disk.end());
    ready.discard(rt);
    SchedulerMessage::TaskErred msg;
    msg.key = task.key;
    msg.worker = address;
    // Copies the text, so it has to come before the move into traceback on the next line.
    msg.exception = Bytes(text.begin(), text.end());
    msg.traceback = std::move(text);
    out.push_back(to_scheduler(std::move(msg)));
    return;
  }
  if (!on_disk.empty()) {
    task.state = S::WaitingOnDisk;
    // plan_unspills chooses what to read back from this set and passes over a waiting task whose
    // set is empty.
    task.spilled_deps = TaskKeySet(on_disk.begin(), on_disk.end());
    task.missing_deps.clear();
    ready.discard(rt);
    waiting_on_disk.push(rt, rt.priority);
    return;
  }
  // The same id is stored in the task and sent with the Execute instruction, tying this particular
  // start to both.
  uint64_t id = next_execution_id++;
  task.state = S::Executing;
  task.execution_id = id;
  ready.discard(rt);
  executing.insert(task.key);
  out.emplace_back(WorkerInstruction::Execute{task.key, std::move(run_spec), std::move(values), task.trace_ctx, id});
}

void WorkerStateData::complete_execution(WorkerTaskData& task, Instructions& out) {
  // A copy, so the key stays valid whatever the nested transitions below do to the task table.
  const Key key = task.key;
  remove_dependent(key, task.dependencies);
  task.state = S::Memory;
  // Has to precede any start: with 4 threads and 4 executing the budget is 0, and only after this
  // erase does it become 1.
  executing.erase(key);
  if (!received_while_cancelled.empty()) received_while_cancelled.erase(key);
  answer_pending_sends(key, out);
  Recs woken;
  wake_waiting_tasks(key, woken);
  apply_recs(woken, out);
  // Still needed when nothing was woken, since tasks already in `ready` can use the freed slot.
  start_ready_tasks(out);
}

std::optional<WorkerTaskState> WorkerStateData::compute_task_target(const Key& key) {
  auto found = tasks.find(key);
  if (found == tasks.end()) return std::nullopt;
  return compute_task_target(found->second);
}

// Rebuilds both dependency sets from scratch and returns the target without changing the state;
// the caller has to apply it. With A in memory, B spilled and C absent, spilled_deps is {B},
// missing_deps is {C} and the result is Waiting. Once C arrives it is WaitingOnDisk. A task
// without dependencies is Ready.
WorkerTaskState WorkerStateData::compute_task_target(WorkerTaskData& task) {
  task.missing_deps.clear();
  task.spilled_deps.clear();
  // Spares three set lookups per dependency in the case where no free is pending.
  const bool any_freed_in_flight =
      !freed_while_spilling.empty() || !freed_while_unspilling.empty() || !freed_while_receiving.empty();
  for (const Key& d : task.dependencies) {
    // A value whose free waits only for in-flight I/O is about to go: wait
    // for a fresh copy rather than use it.
    if (any_freed_in_flight && (freed_while_spilling.contains(d) || freed_while_unspilling.contains(d) ||
                                freed_while_receiving.contains(d))) {
      task.missing_deps.insert(d);
    } else if (data.contains(d)) {
      continue;
    } else if (spilled.contains(d)) {
      task.spilled_deps.insert(d);
    } else {
      task.missing_deps.insert(d);
    }
  }
  if (!task.missing_deps.empty()) return S::Waiting;
  if (!task.spilled_deps.empty()) return S::WaitingOnDisk;
  return S::Ready;
}

Instructions WorkerStateData::resume_deferred_compute(const Key& key) {
  auto target = compute_task_target(key);
  if (!target) return maybe_do_io();
  Recs recs;
  recs.insert_or_assign({key, *target});
  Instructions out = process_recs(std::move(recs));
  // Starting comes before the I/O check so that the spill planner sees the new tasks in
  // `executing` and leaves their inputs in memory.
  append(out, maybe_start_executing());
  append(out, maybe_do_io());
  return out;
}

Instructions WorkerStateData::maybe_start_executing() {
  Instructions out;
  start_ready_tasks(out);
  return out;
}

HandleResult WorkerStateData::maybe_start_executing_result() {
  HandleResult result;
  start_ready_tasks(result.instructions);
  return result;
}

void WorkerStateData::start_ready_tasks(Instructions& out) {
  size_t budget = 0;
  if (paused) {
    // Under memory pressure one task at a time, and only with no I/O in flight.
    if (!spilling.empty() || !executing.empty()) return;
    if (!unspilling.empty() || ready.empty()) return;
    budget = 1;
  } else {
    // Compared before subtracting because the unsigned difference would wrap if more tasks were
    // executing than there are threads. 4 threads with 3 executing give 1.
    budget = nthreads > executing.size() ? static_cast<size_t>(nthreads - executing.size()) : 0;
  }

  // The popped keys, each once, started last-popped first (the order in
  // which a recommendation map hands them back). Budgets are the slot count,
  // so a scan finds repeats.
  boost::container::small_vector<Key, 8> starting;
  // Repeats don't use up the budget: with a budget of 3, pops of A, B, A, C collect A, B, C, which
  // then start as C, B, A.
  while (starting.size() < budget) {
    auto popped = ready.pop();
    if (!popped) break;
    Key& key = popped->first.key;
    if (std::find(starting.begin(), starting.end(), key) == starting.end()) starting.push_back(std::move(key));
  }
  for (auto it = starting.rbegin(); it != starting.rend(); ++it) transition(*it, S::Executing, out);

  // The clock is read only when the idle mark starts or ends, not on every
  // start of a busy worker.
  if (!ready.empty() || !executing.empty()) {
    if (idle_since) {
      const uint64_t now = hooks_->wall_now_ns();
      // A wall clock that stepped backwards gives an idle time of 0 instead of a huge wrapped one.
      uint64_t idle = now > *idle_since ? now - *idle_since : 0;
      idle_since.reset();
      if (idle > 1'000'000 && hooks_->tracing_enabled()) {
        // The span clock is separate from the wall clock, so the start is counted back from the
        // end: 5 ms idle ending at 100 ms is recorded as 95 to 100.
        uint64_t end = hooks_->span_now_ns();
        record_span("worker.idle", TraceContext{}, end > idle ? end - idle : 0, end, {});
      }
    }
  } else if (!idle_since) {
    // Set only when no mark exists, so repeated calls on an idle worker keep the moment idleness
    // began.
    idle_since = hooks_->wall_now_ns();
  }
}

}  // namespace lorvik::worker
