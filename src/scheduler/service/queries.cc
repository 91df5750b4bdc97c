/*
 * Answers state queries by reading the scheduler state through const references and copying what
 * is asked into a response message. A message is matched against the four query kinds in turn, and
 * the response carries the query's id back so that the asker can pair the two. The dump query
 * yields one readable text, built from sorted workers and tasks; the others yield structured data,
 * with worker entries aged against a clock value the caller passes in.
 */
#include "scheduler/service/queries.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/util/text.h"

namespace lorvik::scheduler {

namespace {

// Items are converted explicitly to string_view, so one template serves every container of
// key-like or address-like items used below.
template <class Range>
std::string joined(const Range& range) {
  std::string out;
  for (const auto& item : range) {
    if (!out.empty()) out += ", ";
    out += std::string_view(item);
  }
  return out;
}

template <class Set>
std::vector<Key> keys_of(const Set& set) {
  return std::vector<Key>(set.begin(), set.end());
}

// Relations that are empty are left out, so a task with none of them shows as its key line alone.
// Each pending data request prints as a client, an arrow and a worker.
void append_task_detail(std::string& out, const TaskState& ts) {
  out += str_cat("\n  ", ts.key.view(), "\n");
  if (ts.processing_on) out += str_cat("    processing_on: ", ts.processing_on->address.view(), "\n");
  if (!ts.waiting_on.empty()) out += str_cat("    waiting_on: ", joined(ts.waiting_on), "\n");
  if (!ts.waiters.empty()) out += str_cat("    waiters: ", joined(ts.waiters), "\n");
  if (!ts.who_has.empty()) out += str_cat("    who_has: ", joined(ts.who_has), "\n");
  if (!ts.who_wants.empty()) out += str_cat("    who_wants: ", joined(ts.who_wants), "\n");
  if (!ts.desires_result.empty()) out += str_cat("    desires_result: ", joined(ts.desires_result), "\n");
  if (!ts.pending_data_requests.empty()) {
    std::string entries;
    for (const auto& [client, worker] : ts.pending_data_requests) {
      if (!entries.empty()) entries += ", ";
      entries += str_cat(client.view(), "\u2192", worker.view());
    }
    out += str_cat("    pending_data_requests: ", entries, "\n");
  }
}

}  // namespace

// These are the same four kinds that answer_query handles; a kind added to one must be added to
// the other, or a message counted as a query gets no answer.
bool is_state_query(const SchedulerMessage& msg) {
  return std::holds_alternative<SchedulerMessage::QueryTaskState>(msg) ||
         std::holds_alternative<SchedulerMessage::QueryAllTaskStates>(msg) ||
         std::holds_alternative<SchedulerMessage::QueryDumpState>(msg) ||
         std::holds_alternative<SchedulerMessage::QuerySchedulerState>(msg);
}

// `now_mono_ns` must come from the same clock as the worker's `last_heartbeat_ns`, since their
// difference becomes the age.
WorkerStateInfo worker_state_info(const SchedWorkerState& ws, uint64_t now_mono_ns) {
  WorkerStateInfo info;
  info.address = ws.address;
  info.processing = keys_of(ws.processing);
  info.has_what = keys_of(ws.has_what);
  info.nthreads = ws.nthreads;
  info.cpu_percent = ws.metrics.cpu_percent;
  // Two fields named `memory_bytes` meet here: the worker's own is the total, the one in its
  // metrics is the amount used.
  info.memory_total = ws.memory_bytes;
  info.memory_used = ws.metrics.memory_bytes;
  info.data_count = ws.metrics.data_count;
  info.spilled_count = ws.metrics.spilled_count;
  info.spilled_bytes = ws.metrics.spilled_bytes;
  info.executing_count = ws.metrics.executing_count;
  // The values are unsigned: a heartbeat stamped later than `now_mono_ns` would wrap to a huge
  // age, so it counts as 0.
  const uint64_t age = now_mono_ns > ws.last_heartbeat_ns ? now_mono_ns - ws.last_heartbeat_ns : 0;
  // Whole seconds and the remainder are converted apart: 2,500,000,000 ns gives 2 + 0.5 = 2.5 s.
  info.last_seen_secs = static_cast<double>(age / 1'000'000'000) + static_cast<double>(age % 1'000'000'000) / 1e9;
  return info;
}

// A failed validation is put at the top and the dump still follows, so an inconsistent state can
// be inspected.
std::string dump_state_text(const SchedulerState& st) {
  std::string out;
  if (auto failure = st.try_validate_state()) out += str_cat("!!! VALIDATION ERROR !!!\n", failure->display(), "\n\n");
  out += "=== Scheduler State ===\n";
  out += str_cat("Workers: ", st.worker_count(), "  Clients: ", st.tables().clients.size(), "  Tasks: ", st.task_count(), "\n");
  if (st.worker_count() > 0) {
    // Sorting pointers leaves the state's own order alone and copies no worker; the text then does
    // not depend on iteration order.
    std::vector<const SchedWorkerState*> workers;
    for (const auto& ws : st.workers()) workers.push_back(ws.get());
    std::sort(workers.begin(), workers.end(),
              [](const auto* a, const auto* b) { return a->address.view() < b->address.view(); });
    out += "\n--- Workers ---\n";
    for (const auto* ws : workers) {
      out += str_cat(ws->address.view(), ": processing=", ws->processing.size(), " has=", ws->has_what.size(), "\n");
    }
  }
  // Tasks of the listed states, in byte-wise key order.
  constexpr std::array kListed = {SchedulerTaskState::Processing, SchedulerTaskState::Waiting,
                                  SchedulerTaskState::Erred, SchedulerTaskState::Memory};
  // Slot i collects the tasks in state `kListed[i]`, so the size here must match that list. Tasks
  // in any other state count in the "Tasks:" total but are not listed.
  std::array<std::vector<const TaskState*>, 4> by_state;
  // One pass fills all the slots. The stored pointers refer into the state, which must not change
  // until the text is built.
  st.for_each_task([&](const Key&, const TaskState& ts) {
    for (size_t i = 0; i < kListed.size(); ++i) {
      if (ts.state == kListed[i]) by_state[i].push_back(&ts);
    }
  });
  for (size_t i = 0; i < kListed.size(); ++i) {
    auto& tasks = by_state[i];
    if (tasks.empty()) continue;
    std::sort(tasks.begin(), tasks.end(), [](const auto* a, const auto* b) { return a->key.view() < b->key.view(); });
    out += str_cat("\n--- ", to_string(kListed[i]), " (", tasks.size(), ") ---\n");
    // Tasks in memory are printed as one line of keys without their relations, unlike the other
    // three groups.
    if (kListed[i] == SchedulerTaskState::Memory) {
      std::string keys;
      for (const auto* ts : tasks) keys += str_cat(keys.empty() ? "" : ", ", ts->key.view());
      out += keys + "\n";
      continue;
    }
    for (const auto* ts : tasks) append_task_detail(out, *ts);
  }
  return out;
}

// Returns nothing when the message is not one of the four queries. An unknown key in a query is
// not a failure and still gets a response.
std::optional<Message> answer_query(const SchedulerState& st, const SchedulerMessage& msg, uint64_t now_mono_ns) {
  if (const auto* q = std::get_if<SchedulerMessage::QueryTaskState>(&msg)) {
    SchedulerQueryResponse::TaskState answer{q->query_id, q->key, std::nullopt};
    // For an unknown key `state` stays empty, which tells the asker that the scheduler has no such
    // task.
    if (const TaskState* ts = st.task(q->key)) answer.state = std::string(to_string(ts->state));
    return Message::QueryResponse{SchedulerQueryResponse(std::move(answer))};
  }
  if (const auto* q = std::get_if<SchedulerMessage::QueryAllTaskStates>(&msg)) {
    SchedulerQueryResponse::AllTaskStates answer;
    answer.query_id = q->query_id;
    answer.states.reserve(st.task_count());
    st.for_each_task([&](const Key& key, const TaskState& ts) {
      answer.states.emplace_back(key, std::string(to_string(ts.state)));
    });
    return Message::QueryResponse{SchedulerQueryResponse(std::move(answer))};
  }
  if (const auto* q = std::get_if<SchedulerMessage::QueryDumpState>(&msg)) {
    return Message::QueryResponse{SchedulerQueryResponse(SchedulerQueryResponse::DumpState{q->query_id, dump_state_text(st)})};
  }
  if (const auto* q = std::get_if<SchedulerMessage::QuerySchedulerState>(&msg)) {
    SchedulerStateInfo info;
    if (q->include_tasks) {
      // An empty key list means every task. With keys given, the tasks come in the order asked,
      // unknown keys are skipped and a repeated key is repeated, so the result can be shorter than
      // the request and is not matched to it by position.
      if (!q->keys.empty()) {
        for (const Key& key : q->keys) {
          if (const TaskState* ts = st.task(key)) info.tasks.push_back(st.task_to_info(*ts));
        }
      } else {
        info.tasks.reserve(st.task_count());
        st.for_each_task([&](const Key&, const TaskState& ts) { info.tasks.push_back(st.task_to_info(ts)); });
      }
    }
    // The loop runs even without `include_workers`, because the thread and memory totals cover all
    // workers whether or not they are listed.
    for (const auto& ws : st.workers()) {
      if (q->include_workers) info.workers.push_back(worker_state_info(*ws, now_mono_ns));
      info.total_threads += ws->nthreads;
      info.total_memory += ws->memory_bytes;
    }
    info.n_workers = st.worker_count();
    return Message::QueryResponse{SchedulerQueryResponse(SchedulerQueryResponse::SchedulerState{q->query_id, std::move(info)})};
  }
  return std::nullopt;
}

}  // namespace lorvik::scheduler
