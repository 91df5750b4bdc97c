// Dependents sent ahead: a task whose only missing input is being computed on
// worker W goes to W at once and runs there as soon as that input exists, so
// a chain needs no completion round trip per link. The counterpart brings the
// scheduler's view back in line when a worker drops a copy it was allowed to
// drop (or turns out not to have).
#include <algorithm>
#include <utility>
#include <vector>

#include "core/logs/log.h"
#include "core/util/numeric.h"
#include "core/util/text.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;
constexpr const char* kTransTarget = "lorvik_core::scheduler::transitions";

struct Candidate {
  Key key;
  Priority priority;
};
}  // namespace

void SchedulerState::maybe_speculate_dependent(const Key& key, const Address& worker_address, WorkerMsgs& wmsgs) {
  if (speculate_depth == 0) return;
  // Copies: the caller's references may point into records this walk changes.
  const Address w = worker_address;
  Key current = key;
  std::vector<Candidate> candidates;
  for (uint64_t level = 0; level < speculate_depth; ++level) {
    // Work sent ahead would only queue behind a busy worker while another sits idle.
    if (!idle_.empty() && !idle_index_.contains(w)) return;
    SchedWorkerState* ws = find_worker(w);
    // Every caller names a registered worker; a record placed on a departed
    // one could never complete, so the walk never does that.
    if (!ws) return;
    if (ws->memory_limit && *ws->memory_limit != 0 && memory_in_use(*ws) > spill_threshold(*ws)) return;
    const TaskState* kt = find_task(current);
    const uint64_t fan_out = kt ? kt->dependents.size() : 0;
    if (fan_out >= settings.speculate_dependent_limit) return;
    if (!kt) return;

    candidates.clear();
    for (TaskLink link : kt->dependents) {
      const TaskState* ct = link.get();
      if (ct->state != S::Waiting) continue;
      if (ct->waiting_on.size() != 1 || !ct->waiting_on.contains(current)) continue;
      bool inputs_here = true;
      for (const Key& e : ct->deps()) {
        if (e == current) continue;
        const TaskState* et = find_task(e);
        if (!et || !(et->who_has.contains(ws) || (et->state == S::Processing && et->processing_on == ws))) {
          inputs_here = false;
          break;
        }
      }
      if (!inputs_here) continue;
      const std::vector<Address>* only = ct->worker_restrictions();
      if (only && std::find(only->begin(), only->end(), w) == only->end()) {
        continue;
      }
      candidates.push_back(Candidate{ct->key, effective_priority(ct->priority)});
    }
    if (candidates.empty()) return;
    // Stable: among equal priorities the first one met wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.priority < b.priority; });
    const Key chosen = candidates.front().key;

    // It still waits for `current` there.
    start_on_worker(*find_task(chosen), *ws, true, wmsgs);
    current = chosen;
  }
}

void SchedulerState::process_speculative_release(const Key& given, const Address& worker_address,
                                                 Recommendations& recs, ClientMsgs& cmsgs, WorkerMsgs& wmsgs) {
  const Address w = worker_address;  // the caller's reference may point into a record changed below
  TaskState* ts = find_task(given);
  if (!ts) return;
  // Late and duplicate releases land here: nothing to undo.
  SchedWorkerState* const dropper = find_worker(w);
  if (!dropper || !ts->who_has.erase(dropper)) return;
  const Key key = ts->key;

  std::vector<ClientId> redirected;
  for (const auto& [client, holder] : ts->pending_data_requests) {
    if (holder == w) redirected.push_back(client);
  }
  for (const ClientId& c : redirected) ts->pending_data_requests.remove(c);

  const int64_t nbytes = ts->nbytes;
  const bool last_copy = ts->who_has.empty();
  std::optional<Address> other_holder;
  if (!last_copy) other_holder = ts->who_has.front()->address;

  dropper->has_what.erase(link_to(*ts));
  dropper->nbytes = sub_floor0_i64(dropper->nbytes, nbytes);

  // Sends W was to serve go to another holder. A deferred one had not
  // started. An in-flight one gives back its charge; it is re-issued too,
  // because the destination's task would otherwise have no way to get the
  // key until W's failure report comes back, and if W's send did get
  // through, the second copy is merely redundant.
  auto reissue = [&](const Address& dest, const Key& for_task) {
    const TaskState* cur = find_task(key);
    if (!cur || cur->state != S::Memory || holds_copy(*cur, dest)) return;
    if (auto source = first_registered_holder(*cur)) issue_or_defer_send(*source, key, cur->nbytes, dest, for_task, wmsgs);
  };
  std::vector<Address> to_drain;
  if (auto pd = pending_dests_.find(key); pd != pending_dests_.end()) {
    const PendingDests dests = pd->second;
    for (const Address& dest : dests) {
      auto it = pending_transfers.find(transfer_ref(key, dest));
      if (it == pending_transfers.end() || it->second.source != w) continue;
      const PendingTransfer rec = pending_transfers.take(it);
      pending_transfer_started.erase({key, dest});
      unnote_pending(key, dest);
      SchedWorkerState* d = find_worker(dest);
      if (std::optional<Key> deferred_for = d ? d->outbound.withdraw(key, w) : std::nullopt) {
        reissue(dest, *deferred_for);
        continue;
      }
      release_send_charge(d, rec.nbytes, rec.count);
      if (d) {
        to_drain.push_back(dest);
        reissue(dest, rec.for_task);
      }
    }
  }

  append_event(event::DataFreed{key, w});

  ts = find_task(key);
  if (last_copy && ts && ts->state == S::Memory && !ts->run_spec) {
    // Scattered data has nothing to recompute it from: placing it again
    // would hand a worker an empty task. Err it as a lost worker does.
    fail_lost_scattered(*ts, "after worker receipt");
    transition_into(key, S::Erred, recs, cmsgs, wmsgs);
  } else if (last_copy && ts && ts->state == S::Memory) {
    log(LogLevel::Info, kTransTarget, "Task ", key.view(), " speculatively released its last replica, will recompute");
    // The redirected clients stay in desires_result and are served when the
    // task is placed again.
    transition_into(key, S::Released, recs, cmsgs, wmsgs);
  } else if (ts) {
    // Only a registered worker runs tasks.
    if (const SchedWorkerState* ws = find_worker(w)) {
      for (TaskLink link : ts->dependents) {
        TaskState* dt = link.get();
        if (dt->state == S::Processing && dt->processing_on == ws) recs.set(*dt, S::Released);
      }
    }
    if (other_holder) {
      for (const ClientId& c : redirected) {
        note_data_request(*ts, c, *other_holder);
        wmsgs[*other_holder].push_back(WorkerMessage::GetData{{key}, c});
      }
    }
  }
  for (const Address& d : to_drain) drain_outbound(d, wmsgs);
  log(LogLevel::Debug, "scheduling", "Speculative release: ", key.view(), " freed from ", w.view());
}

}  // namespace lorvik::scheduler
