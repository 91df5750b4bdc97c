// Worker-to-worker transfer bookkeeping: one record per (data key,
// destination), per-destination flow control with deferred sends, and the
// charges a started send puts on its destination.
#include <algorithm>
#include <utility>

#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

// Drops every queued send of `key` from `source` and returns the task of the first in queue order.
// Callers take an empty result to mean that the send had started and its charge must be given
// back.
std::optional<Key> OutboundQueue::withdraw(const Key& key, const Address& source) {
  std::optional<Key> first;
  std::erase_if(entries, [&](const OutboundEntry& e) {
    if (e.key != key || e.source != source) return false;
    queued_bytes = sat_sub_i64(queued_bytes, e.nbytes);
    if (!first) first = e.for_task;
    return true;
  });
  return first;
}

// Touches the queue only. The matching records are closed separately, as remove_worker does before
// calling this.
void OutboundQueue::withdraw_from(const Address& source) {
  std::erase_if(entries, [&](const OutboundEntry& e) {
    if (e.source != source) return false;
    queued_bytes = sat_sub_i64(queued_bytes, e.nbytes);
    return true;
  });
}

// Undoes what emit_send_now added, once per counted send: nbytes 100 and count 3 take 300 off both
// byte totals and 3 off incoming_count. A count of 0 is treated as 1. Without a destination only
// the overall total changes.
void SchedulerState::release_send_charge(SchedWorkerState* dest, int64_t nbytes, uint64_t count) {
  const uint64_t c = std::max<uint64_t>(count, 1);
  const int64_t charge = sat_mul_i64(nbytes, static_cast<int64_t>(std::min<uint64_t>(c, INT64_MAX)));
  pending_transfer_bytes = sat_sub_i64(pending_transfer_bytes, charge);
  if (dest) {
    dest->incoming_bytes = sat_sub_i64(dest->incoming_bytes, charge);
    dest->incoming_count = sat_sub_u64(dest->incoming_count, c);
  }
}

std::optional<Address> SchedulerState::first_registered_holder(const TaskState& ts, const Address* except) const {
  // Every holder is registered: a worker's removal takes it out of them.
  for (WorkerLink h : ts.who_has) {
    if (!except || h->address != *except) return h->address;
  }
  return std::nullopt;
}

bool SchedulerState::must_defer_send(const SchedWorkerState& dest, int64_t nbytes) const {
  // A credit count of 0 switches this limit off.
  if (transfer_credit_count != 0 && dest.incoming_count >= transfer_credit_count) return true;
  // The budget is a fifth of the memory limit: with a limit of 1000 and 150 incoming, 50 more
  // reaches 200 and goes, while 60 more waits. It applies only while bytes are incoming; otherwise
  // a result larger than the budget could never be sent.
  if (dest.memory_limit && dest.incoming_bytes > 0) {
    int64_t budget = f64_to_i64(static_cast<double>(*dest.memory_limit) * 0.2);
    if (sat_add_i64(dest.incoming_bytes, nbytes) > budget) return true;
  }
  return false;
}

void SchedulerState::issue_or_defer_send(const Address& source, const Key& key, int64_t nbytes, const Address& dest,
                                         const std::optional<Key>& for_task, WorkerMsgs& wmsgs) {
  // The record is written even for a send that will be queued, so the pair can be found and
  // cancelled meanwhile. It replaces an older record and starts at count 1.
  pending_transfers.insert_or_assign({key, dest}, PendingTransfer{for_task.value_or(key), source, nbytes, 1});
  note_pending(key, dest);
  pending_transfer_started.erase({key, dest});
  if (SchedWorkerState* d = find_worker(dest); d && must_defer_send(*d, nbytes)) {
    d->outbound.entries.push_back(OutboundEntry{source, key, for_task.value_or(key), nbytes});
    d->outbound.queued_bytes = sat_add_i64(d->outbound.queued_bytes, nbytes);
    return;
  }
  emit_send_now(source, key, nbytes, dest, for_task, wmsgs);
}

// Expects the pair's record to exist already. The charge is added here, not when a send is queued,
// and must later be given back with the same nbytes.
void SchedulerState::emit_send_now(const Address& source, const Key& key, int64_t nbytes, const Address& dest,
                                   const std::optional<Key>& for_task, WorkerMsgs& wmsgs) {
  append_event(event::TransferStart{key, source, dest, static_cast<uint64_t>(std::max<int64_t>(nbytes, 0)), for_task});
  pending_transfer_started[{key, dest}] = hooks_->wall_ns();
  if (SchedWorkerState* d = find_worker(dest)) {
    d->incoming_bytes = sat_add_i64(d->incoming_bytes, nbytes);
    d->incoming_count += 1;
  }
  pending_transfer_bytes = sat_add_i64(pending_transfer_bytes, nbytes);
  if (SchedWorkerState* s = find_worker(source)) raise_bytes_sent(*s, nbytes);
  worker_list(wmsgs, source, kOrderListRoom).push_back(WorkerMessage::SendData{KeyList(key), dest});
}

// Starts queued sends in order and stops at the first that does not fit; smaller ones behind it do
// not overtake.
void SchedulerState::drain_outbound(const Address& dest, WorkerMsgs& wmsgs) {
  for (;;) {
    SchedWorkerState* d = find_worker(dest);
    if (!d || d->outbound.entries.empty()) return;
    int64_t n = d->outbound.entries.front().nbytes;
    if (must_defer_send(*d, n)) return;
    OutboundEntry e = std::move(d->outbound.entries.front());
    d->outbound.entries.pop_front();
    d->outbound.queued_bytes = sat_sub_i64(d->outbound.queued_bytes, n);
    const TaskState* ts = find_task(e.key);
    // The source may have dropped its copy while the send was queued. The size stored at queueing
    // is used, so that the charge matches the record.
    if (ts && ts->state == SchedulerTaskState::Memory && holds_copy(*ts, e.source)) {
      emit_send_now(e.source, e.key, n, dest, e.for_task, wmsgs);
      continue;
    }
    // This send never started, so there is no charge to give back.
    pending_transfers.erase({e.key, dest});
    unnote_pending(e.key, dest);
    pending_transfer_started.erase({e.key, dest});
    if (ts && ts->state == SchedulerTaskState::Memory && !holds_copy(*ts, dest)) {
      if (auto holder = first_registered_holder(*ts)) {
        issue_or_defer_send(*holder, e.key, ts->nbytes, dest, e.for_task, wmsgs);
      }
    }
  }
}

void SchedulerState::drop_pending_transfer(const Key& key, const Address& dest, WorkerMsgs& wmsgs) {
  auto it = pending_transfers.find(transfer_ref(key, dest));
  if (it == pending_transfers.end()) return;
  PendingTransfer rec = pending_transfers.take(it);
  pending_transfer_started.erase({key, dest});
  unnote_pending(key, dest);
  SchedWorkerState* d = find_worker(dest);
  if (!d) return;
  if (d->outbound.withdraw(key, rec.source)) return;  // it had never started
  release_send_charge(d, rec.nbytes, rec.count);
  drain_outbound(dest, wmsgs);
}

// Keeps pending_dests_, the destinations by key, in step with pending_transfers. A retry notes the
// same pair again, hence the duplicate check.
void SchedulerState::note_pending(const Key& key, const Address& dest) {
  auto& dests = pending_dests_[key];
  if (std::find(dests.begin(), dests.end(), dest) == dests.end()) dests.push_back(dest);
}

// The last entry fills the gap, so order is not kept, and an emptied list is erased. Do not call
// this while iterating the live list.
void SchedulerState::unnote_pending(const Key& key, const Address& dest) {
  auto it = pending_dests_.find(key);
  if (it == pending_dests_.end()) return;
  auto& dests = it->second;
  auto pos = std::find(dests.begin(), dests.end(), dest);
  if (pos != dests.end()) {
    *pos = std::move(dests.back());
    dests.pop_back();
  }
  if (dests.empty()) pending_dests_.erase(it);
}

void SchedulerState::drop_pending_transfers_of(const Key& key, WorkerMsgs& wmsgs) {
  if (pending_dests_.empty()) return;
  auto it = pending_dests_.find(key);
  if (it == pending_dests_.end()) return;
  if (it->second.size() == 1) {
    // One destination, the common case: nothing to put in order.
    const Address d = it->second.front();
    if (worker_index_.contains(d)) drop_pending_transfer(key, d, wmsgs);
    return;
  }
  // Copied first, because each drop edits the list and the last may erase it. Sorting by worker
  // position hides the order unnote_pending leaves: positions 5, 2, 9 are dropped as 2, 5, 9.
  boost::container::small_vector<std::pair<size_t, Address>, 4> order;
  for (const Address& d : it->second) {
    auto w = worker_index_.find(d);
    if (w != worker_index_.end()) order.emplace_back(w->second, d);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [pos, d] : order) drop_pending_transfer(key, d, wmsgs);
}

}  // namespace lorvik::scheduler
