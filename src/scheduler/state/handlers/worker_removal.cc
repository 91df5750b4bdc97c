// A worker leaves: transfer bookkeeping is repaired first, then its tasks are
// placed again and results only it held are recomputed (or erred when they
// were scattered data), and finally data requests and transfers are sent to
// the surviving holders.
#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "core/logs/log.h"
#include "core/util/numeric.h"
#include "core/util/text.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;
constexpr const char* kTarget = "lorvik_core::scheduler::state";
}  // namespace

void fail_lost_scattered(TaskState& ts, std::string_view when) {
  const SharedBytes text(str_cat("Scattered data ", ts.key.view(), " was lost ", when));
  ts.set_exception(text);
  ts.set_traceback(text);
}

Outbox SchedulerState::remove_worker(const Address& address) {
  const Address W = address;  // the caller's reference may name the record we drop
  remove_idle(W);
  append_event(event::WorkerRemoved{W});
  auto indexed = worker_index_.find(W);
  if (indexed == worker_index_.end()) return {};
  const size_t pos = indexed->second;
  worker_index_.erase(indexed);
  worker_cache_.fill(nullptr);
  std::unique_ptr<SchedWorkerState> gone = std::move(workers_[pos]);
  if (pos + 1 != workers_.size()) {
    workers_[pos] = std::move(workers_.back());
    worker_index_[workers_[pos]->address] = pos;
  }
  workers_.pop_back();
  cluster_sums.remove(*gone);
  worker_count_changed();
  total_nthreads = sat_sub_u64(total_nthreads, gone->nthreads);
  pending_transfer_bytes = std::max<int64_t>(sat_sub_i64(pending_transfer_bytes, gone->incoming_bytes), 0);
  total_occupancy = std::max(total_occupancy - gone->occupancy, 0.0);
  retire_prefix_metrics(gone->metrics);

  // Transfers into W end with it; its incoming bytes already left the total.
  std::vector<std::pair<Key, Address>> into, out_of;
  for (const auto& [pair, rec] : pending_transfers) {
    if (pair.second == W) {
      into.push_back(pair);
    } else if (rec.source == W) {
      out_of.push_back(pair);
    }
  }
  for (const auto& p : into) {
    pending_transfers.erase(p);
    unnote_pending(p.first, p.second);
  }
  boost::unordered::erase_if(pending_transfer_started, [&](const auto& kv) { return kv.first.second == W; });
  struct Reissue {
    Key key;
    Address dest;
    Key for_task;
  };
  std::vector<Reissue> reissue;
  std::vector<Address> to_drain;
  for (const auto& p : out_of) {
    PendingTransfer rec = pending_transfers.take(pending_transfers.find(p));
    pending_transfer_started.erase(p);
    unnote_pending(p.first, p.second);
    SchedWorkerState* d = find_worker(p.second);
    const bool was_deferred = d && d->outbound.withdraw(p.first, W);
    if (!was_deferred) {
      release_send_charge(d, rec.nbytes, rec.count);
      if (d && std::find(to_drain.begin(), to_drain.end(), p.second) == to_drain.end()) to_drain.push_back(p.second);
    }
    reissue.push_back(Reissue{p.first, p.second, rec.for_task});
  }
  // Deferred sends from W have no record left; drop them quietly.
  for (const auto& ws : workers_) ws->outbound.withdraw_from(W);

  log(LogLevel::Info, kTarget, "Removing worker ", W.view(), " (processing=", gone->processing.size(),
             ", has_what=", gone->has_what.size(), ")");
  Recommendations recs;
  for (TaskLink link : gone->processing) {
    TaskState* ts = link.get();
    for (const Key& d : ts->waiting_on) {
      if (TaskState* dt = find_task(d)) dt->push_on_complete.remove(W);
    }
    ts->processing_on = nullptr;
    if (ts->run_spec) {
      recs.set(*ts, S::Released);
    } else {
      fail_lost_scattered(*ts, "before reaching a worker");
      recs.set(*ts, S::Erred);
    }
  }
  // A worker may hold a great many keys. They are looked up a batch at a
  // time and the records found are fetched ahead, so that the memory reads
  // of a batch overlap rather than wait on one another.
  constexpr size_t kBatch = 16;
  std::array<TaskState*, kBatch> batch{};
  for (auto it = gone->has_what.begin(), end = gone->has_what.end(); it != end;) {
    size_t filled = 0;
    for (; it != end && filled < kBatch; ++it) {
      TaskState* held = it->get();
      __builtin_prefetch(held);
      batch[filled++] = held;
    }
    for (size_t i = 0; i < filled; ++i) {
      TaskState* ts = batch[i];
      const Key& k = ts->key;
      ts->who_has.erase(gone.get());
      if (!ts->who_has.empty() || ts->state != S::Memory) continue;
      if (ts->run_spec) {
        log(LogLevel::Info, kTarget, "Task ", k.view(), " lost only replica, will recompute");
        recs.set(*ts, S::Released);
      } else {
        fail_lost_scattered(*ts, "after worker receipt");
        recs.set(*ts, S::Erred);
      }
    }
  }
  struct Reroute {
    Key key;
    ClientId client;
    Address holder;
  };
  std::vector<Reroute> reroute;
  auto withdraw_requests = [&](const Key& key, TaskState& ts) {
    if (ts.pending_data_requests.empty()) return;
    std::vector<ClientId> lost;
    for (const auto& [client, holder] : ts.pending_data_requests) {
      if (holder == W) lost.push_back(client);
    }
    for (const ClientId& c : lost) {
      ts.pending_data_requests.remove(c);
      if (!ts.who_has.empty()) reroute.push_back(Reroute{key, c, ts.who_has.front()->address});
    }
  };
  if (task_slots_.size() > 2 * task_index_.size() + 64) {
    // The walk follows the key index here; keep its order.
    for_each_task_mut(withdraw_requests);
  } else {
    // The tasks with requests, in the walk's order: that of their slots.
    std::vector<std::pair<uint32_t, TaskState*>> asked;
    boost::unordered::erase_if(data_request_keys_, [&](const Key& k) {
      auto idx = task_index_.find(k);
      if (idx == task_index_.end()) return true;
      TaskState& ts = task_slots_[idx->second];
      if (ts.pending_data_requests.empty()) return true;
      asked.emplace_back(idx->second, &ts);
      return false;
    });
    std::sort(asked.begin(), asked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [slot, ts] : asked) withdraw_requests(ts->key, *ts);
  }

  Outbox out;
  transitions(std::move(recs), out);

  for (const Reroute& r : reroute) {
    if (TaskState* ts = find_task(r.key)) note_data_request(*ts, r.client, r.holder);
    out.workers[r.holder].push_back(WorkerMessage::GetData{{r.key}, r.client});
  }
  for (const Reissue& r : reissue) {
    if (!find_worker(r.dest) || pending_transfers.contains({r.key, r.dest})) continue;
    const TaskState* ts = find_task(r.key);
    if (!ts || ts->state != S::Memory || holds_copy(*ts, r.dest)) continue;
    if (auto source = first_registered_holder(*ts)) {
      issue_or_defer_send(*source, r.key, ts->nbytes, r.dest, r.for_task, out.workers);
    }
  }
  for (const Address& d : to_drain) drain_outbound(d, out.workers);
  return out;
}

}  // namespace lorvik::scheduler
