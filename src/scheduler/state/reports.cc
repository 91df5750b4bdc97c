// Read-outs of the state for consumers outside the state machine: the worker
// count to scale to, one task's record, and the clients' current phases.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;

constexpr double kUnknownDuration = 0.5;   // seconds, before a prefix has an average
constexpr double kWorkPerThread = 5.0;     // seconds of work one thread should hold
constexpr double kMemoryUseFraction = 0.6;  // above it, the target doubles

// The test subtracts rather than adds, so it cannot wrap itself; a sum past the maximum stays at
// the maximum.
uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t memory_figure(const SchedWorkerState& ws) { return ws.memory_limit ? *ws.memory_limit : ws.memory_bytes; }

// "+" then digits, within 64 bits; anything else is 0.
uint64_t telemetry_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so v never wraps. With v = 1844674407370955161, a next digit of
    // 5 gives exactly the 64-bit maximum and passes, while 6 lowers the bound by one and the text
    // reads as 0.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// The first pair wins when a name repeats. The pointer refers into `pairs`, so it must not outlive
// them.
const std::string* first_named(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return &v;
  }
  return nullptr;
}
}  // namespace

// Turns the estimated seconds of work into threads, then into workers, and raises the result under
// memory pressure. Idle workers are considered for retirement only when that target is below the
// current count.
uint64_t SchedulerState::adaptive_target() const {
  auto prefix_duration = [&](uint32_t prefix_id) {
    if (prefix_id >= prefixes.size()) return kUnknownDuration;
    const double avg = prefixes[prefix_id].duration_average;
    return avg >= 0 ? avg : kUnknownDuration;  // NaN fails the test too
  };
  const uint64_t W = workers_.size();
  uint64_t queued_n = 0;
  uint64_t runnable_n = 0;
  double total_secs = 0.0;
  for (uint32_t p = 0; p < prefixes.size(); ++p) {
    const auto& counts = prefixes[p].state_counts;
    const uint64_t n = uint64_t{counts[static_cast<size_t>(S::Queued)]} + counts[static_cast<size_t>(S::NoWorker)];
    queued_n += n;
    total_secs += static_cast<double>(n) * prefix_duration(p);
  }
  // Without workers, waiting tasks that have no input outstanding are demand too; counting them
  // lets the target leave zero.
  if (W == 0) {
    for_each_task([&](const Key&, const TaskState& ts) {
      if (ts.state == S::Waiting && ts.waiting_on.empty()) {
        ++queued_n;
        total_secs += prefix_duration(ts.prefix_id);
      }
    });
  }
  for (const auto& ws : workers_) {
    for (TaskLink link : ws->processing) {
      const TaskState* ts = link.get();
      if (ts->waiting_on.empty()) {
        ++runnable_n;
        total_secs += prefix_duration(ts->prefix_id);
      }
    }
  }
  // Capped by the task count, since a task cannot be split: ten tasks of 0.5 s need one thread,
  // but a single 100 s task also needs one, not twenty.
  uint64_t cpu = std::min(queued_n + runnable_n, ceil_to_u64(total_secs / kWorkPerThread));
  if (W > 0 && total_nthreads > 0) {
    // Converts threads to workers by the average threads per worker: 9 threads wanted, with 16
    // spread over 4 workers, is 2.25, so 3 workers.
    cpu = ceil_to_u64(static_cast<double>(cpu) / static_cast<double>(total_nthreads) * static_cast<double>(W));
  }
  // Prefixes averaging 0 seconds add no work, which would leave the target at 0 with tasks queued
  // and nobody to run them.
  if (W == 0 && queued_n > 0) cpu = std::max<uint64_t>(cpu, 1);

  uint64_t target = cpu;
  uint64_t limit = 0;
  int64_t used = 0;
  if (W > 0) {
    for (const auto& ws : workers_) {
      limit = sat_add_u64(limit, memory_figure(*ws));
      used = sat_add_i64(used, ws->nbytes);
    }
    // With a limit of 100 GiB, 61 GiB stored doubles the worker count and 60 GiB or less does not.
    if (limit > 0 && used >= 1 && kMemoryUseFraction * static_cast<double>(limit) < static_cast<double>(used)) {
      target = std::max(cpu, 2 * W);
    }
  }
  if (target >= W) return target;

  // Scale down: retire idle workers, those holding the least data first, as
  // long as the rest can hold twice what is stored.
  std::vector<const SchedWorkerState*> order;
  order.reserve(W);
  bool any_idle = false;
  for (const auto& ws : workers_) {
    order.push_back(ws.get());
    any_idle = any_idle || ws->processing.empty();
  }
  if (!any_idle) return W;
  // Busy workers sort first, then those holding more bytes, so the walk from the back meets the
  // idle worker with the least data first and can stop at the first busy one.
  std::stable_sort(order.begin(), order.end(), [](const SchedWorkerState* a, const SchedWorkerState* b) {
    const bool busy_a = !a->processing.empty();
    const bool busy_b = !b->processing.empty();
    if (busy_a != busy_b) return busy_a;
    return a->nbytes > b->nbytes;
  });
  uint64_t remaining = limit;
  uint64_t retire = 0;
  // A negative byte total counts as nothing stored; need is then 0 and memory holds no idle worker
  // back.
  const double need = 2.0 * static_cast<double>(std::max<int64_t>(used, 0));
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!(*it)->processing.empty()) break;
    remaining = sat_sub_u64(remaining, memory_figure(**it));
    // Four idle workers of 100 each with 100 stored need 200: retiring two leaves 200, a third
    // would leave 100, so the result is 2.
    if (need > static_cast<double>(remaining)) break;
    ++retire;
  }
  return sat_sub_u64(W, retire);
}

TaskStateInfo SchedulerState::task_to_info(const TaskState& ts) const {
  TaskStateInfo info;
  info.key = ts.key;
  info.state = std::string(to_string(ts.state));
  for (const ClientId& c : ts.who_wants) info.who_wants.push_back(c);
  for (const Address& a : ts.who_has) info.who_has.push_back(a);
  for (const Key& k : ts.waiters) info.waiters.push_back(k);
  info.dependencies = ts.deps();
  for (const Key& k : ts.dependents) info.dependents.push_back(k);
  if (ts.processing_on) info.processing_on = ts.processing_on->address;
  info.nbytes = ts.nbytes;
  return info;
}

// A start replaces whatever phase the client had. An end removes the phase only if it names the
// current one, so a late end for an earlier phase leaves its successor in place. Other kinds, or
// metadata without a phase, change nothing.
void SchedulerState::update_active_client_phase(const ClientId& client, std::string_view kind, std::optional<Key> key,
                                                const std::vector<std::pair<std::string, std::string>>& metadata) {
  const bool start = kind == "client_phase_start";
  if (!start && kind != "client_phase_end") return;
  const std::string* phase = first_named(metadata, "phase");
  if (!phase) return;
  const std::string* trace_text = first_named(metadata, "trace_id");
  const uint64_t trace_id = trace_text ? telemetry_u64(*trace_text) : 0;
  if (!start) {
    auto it = active_client_phases.find(client);
    if (it != active_client_phases.end() && it->second.name == *phase &&
        (trace_id == 0 || trace_id == it->second.trace_id)) {
      active_client_phases.erase(it);
    }
    return;
  }
  const std::string* start_text = first_named(metadata, "start_ns");
  ActiveClientPhase entry{*phase, metadata, trace_id, start_text ? telemetry_u64(*start_text) : 0, std::move(key)};
  active_client_phases.insert_or_assign(client, std::move(entry));
}

namespace {
bool scheduler_sourced(const ActiveClientPhase& phase) {
  for (const auto& [k, v] : phase.metadata) {
    if (k == "source" && v == "scheduler") return true;
  }
  return false;
}
}  // namespace

// The source entry marks the phase as the scheduler's own, which is what clear_scheduler_phase
// looks for before erasing.
void SchedulerState::set_scheduler_phase(const ClientId& client, std::string name, uint64_t now_ns) {
  ActiveClientPhase entry{std::move(name), {{"source", "scheduler"}}, 0, now_ns, std::nullopt};
  active_client_phases.insert_or_assign(client, std::move(entry));
}

void SchedulerState::clear_scheduler_phase(const ClientId& client) {
  auto it = active_client_phases.find(client);
  // A phase the client has since reported itself replaced the marked entry, so it survives this
  // call.
  if (it != active_client_phases.end() && scheduler_sourced(it->second)) active_client_phases.erase(it);
}

}  // namespace lorvik::scheduler
