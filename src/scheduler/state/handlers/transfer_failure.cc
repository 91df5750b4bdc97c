// Failed and timed-out worker-to-worker sends: the pair's record is closed
// or decremented and the send retried from a holder that still has the data.
// There is no retry limit; the lease timeout bounds how long a silent send
// stays charged to its destination.
#include <algorithm>
#include <string>
#include <utility>

#include "core/logs/log.h"
#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {


// Settles one reported send, but only if the pair's record still names `from`. With several
// outstanding it takes one off the count; with the last it closes the record. Closed also comes
// back when there was no record, then without a task, so it does not prove that one existed.
std::pair<std::optional<Key>, SchedulerState::TakeOutcome> SchedulerState::take_current_pending_transfer(
    const Key& key, const Address& dest, const Address& from) {
  auto it = pending_transfers.find({key, dest});
  if (it == pending_transfers.end()) return {std::nullopt, TakeOutcome::Closed};
  if (it->second.source != from) return {std::nullopt, TakeOutcome::OtherSource};
  SchedWorkerState* d = find_worker(dest);
  // One report settles one send: at count 3 and nbytes 100, the count drops to 2, 100 bytes are
  // given back and the clock restarts for the sends left.
  if (it->second.count >= 2) {
    const PendingTransfer& rec = it->second;
    pending_transfers.set_count(it, rec.count - 1);
    pending_transfer_started[{key, dest}] = hooks_->wall_ns();
    release_send_charge(d, rec.nbytes, 1);
    return {rec.for_task, TakeOutcome::StillOutstanding};
  }
  PendingTransfer rec = pending_transfers.take(it);
  pending_transfer_started.erase({key, dest});
  unnote_pending(key, dest);
  // A send still in the destination's queue was never charged, so giving back a charge for it
  // would push the totals below what is in flight.
  const bool was_deferred = d && d->outbound.withdraw(key, from);
  if (!was_deferred) release_send_charge(d, rec.nbytes, 1);
  return {rec.for_task, TakeOutcome::Closed};
}

// The text of `reason` picks the course. "data not found" takes the copy away from `from`; any
// other reason leaves it a holder, used again only when no other worker has the key. If the
// destination is gone, records are closed and nothing is retried.
Outbox SchedulerState::handle_transfer_failed(const std::vector<Key>& keys, const Address& from, const Address& to,
                                              std::string_view reason) {
  Outbox out;
  log(LogLevel::Warn, "transfers", "TransferFailed: ", debug_key_list(keys), " from ", from.view(), " to ",
             to.view(), ": ", reason);
  cells.counters->transfer_failures_total.fetch_add(keys.size(), std::memory_order_relaxed);
  auto failed_event = [&](const Key& key) {
    append_event(event::TransferFailed{key, from, to, std::string(reason)});
  };

  if (!find_worker(to)) {
    for (const Key& key : keys) {
      failed_event(key);
      auto it = pending_transfers.find({key, to});
      if (it == pending_transfers.end()) continue;
      release_send_charge(nullptr, it->second.nbytes, it->second.count);
      pending_transfers.erase(it);
      pending_transfer_started.erase({key, to});
      unnote_pending(key, to);
    }
    log(LogLevel::Warn, "transfers", "Dropping retry of ", debug_key_list(keys), " to ", to.view(),
               " - destination already removed");
    return out;
  }

  if (reason.find("data not found") != std::string_view::npos) {
    Recommendations recs;
    for (const Key& key : keys) {
      failed_event(key);
      std::optional<Key> for_task;
      if (auto it = pending_transfers.find({key, to}); it != pending_transfers.end()) {
        // The pair has already moved to another source. That send is left alone; only the claim
        // that `from` holds the key is withdrawn.
        if (it->second.source != from) {
          process_speculative_release(key, from, recs, out.clients, out.workers);
          continue;
        }
        // Closed before the release below, which re-issues records still naming `from`; left open,
        // the key would be sent both there and here.
        PendingTransfer rec = pending_transfers.take(it);
        pending_transfer_started.erase({key, to});
        unnote_pending(key, to);
        for_task = rec.for_task;
        SchedWorkerState* d = find_worker(to);
        if (!d->outbound.withdraw(key, from)) release_send_charge(d, rec.nbytes, rec.count);
      }
      // The source no longer counts as a holder from here on.
      process_speculative_release(key, from, recs, out.clients, out.workers);
      // Looked up again because the release moves the task out of Memory when `from` had the last
      // copy. No holder is found then.
      const TaskState* ts = find_task(key);
      std::optional<Address> holder;
      if (ts && ts->state == SchedulerTaskState::Memory && !holds_copy(*ts, to)) {
        holder = first_registered_holder(*ts, &from);
      }
      if (holder) {
        log(LogLevel::Info, "transfers", "Source ", from.view(), " lost ", key.view(),
                   "; retrying transfer to ", to.view(), " from ", holder->view());
        issue_or_defer_send(*holder, key, ts->nbytes, to, for_task, out.workers);
      } else {
        log(LogLevel::Error, "transfers", "Data for ", key.view(),
                   " no longer available anywhere; recompute scheduled if still needed");
      }
    }
    transitions(std::move(recs), out);
    drain_outbound(to, out.workers);
    return out;
  }

  const bool timed_out = reason.find("transfer timed out") != std::string_view::npos;
  for (const Key& key : keys) {
    failed_event(key);
    // A report about a source the pair no longer uses changes nothing. Having no record at all
    // does not stop a retry.
    if (auto it = pending_transfers.find({key, to}); it != pending_transfers.end() && it->second.source != from) {
      continue;
    }
    const TaskState* ts = find_task(key);
    std::optional<Address> holder;
    if (ts && ts->state == SchedulerTaskState::Memory && !holds_copy(*ts, to)) {
      holder = first_registered_holder(*ts, &from);
      if (!holder && holds_copy(*ts, from)) holder = from;
    }
    // Also reached when `to` already has a copy. The report is still settled, or its charge would
    // stay on the destination.
    if (!holder) {
      auto [ft, outcome] = take_current_pending_transfer(key, to, from);
      if (outcome != TakeOutcome::StillOutstanding) {
        log(LogLevel::Error, "transfers", "No source available for ", key.view(), " - task may be stuck");
      }
      continue;
    }
    log(LogLevel::Info, "transfers", "Retrying transfer of ", key.view(), " from ", holder->view(), " to ",
               to.view());
    const int64_t nbytes = ts->nbytes;
    if (*holder == from && timed_out) {
      // The silent send may still arrive: keep its record and send again.
      pending_transfers.insert_or_count({key, to}, PendingTransfer{key, from, nbytes, 1});
      note_pending(key, to);
      append_event(event::TransferStart{key, from, to, static_cast<uint64_t>(std::max<int64_t>(nbytes, 0)),
                                        std::nullopt});
      pending_transfer_started[{key, to}] = hooks_->wall_ns();
      // A resend is charged like a first send, so two sends of 100 bytes hold 200. It goes out
      // without asking must_defer_send. `to` was found registered at the top, so `d` is not null.
      SchedWorkerState* d = find_worker(to);
      d->incoming_bytes = sat_add_i64(d->incoming_bytes, nbytes);
      d->incoming_count += 1;
      pending_transfer_bytes = sat_add_i64(pending_transfer_bytes, nbytes);
      if (SchedWorkerState* s = find_worker(from)) raise_bytes_sent(*s, nbytes);
      out.workers[from].push_back(WorkerMessage::SendData{{key}, to});
      continue;
    }
    const Address source = *holder;
    auto [ft, outcome] = take_current_pending_transfer(key, to, from);
    // Another send for this pair is still out and may deliver the key, so no further one is added.
    if (outcome == TakeOutcome::StillOutstanding) continue;
    issue_or_defer_send(source, key, nbytes, to, ft, out.workers);
  }
  drain_outbound(to, out.workers);
  return out;
}

}  // namespace lorvik::scheduler
