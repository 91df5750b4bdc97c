// Worker choice and the placement cost: where a ready task runs.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/logs/log.h"
#include "core/util/numeric.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;
// Bytes per second assumed for receiving, spilling and unspilling until a worker has moved enough
// data for its own figures to count.
constexpr double kDefaultBandwidth = 200'000'000.0;
// Byte counters must exceed this, so 10'000'000 bytes is the first total whose measured rate is
// used.
constexpr uint64_t kMeasuredThreshold = 9'999'999;
// Up to 32 inputs are priced one by one for each candidate; from 33 on, sums per worker address
// are built once and shared.
constexpr size_t kAggregateSwitch = 32;
// Seconds assumed for a task whose prefix has no average duration.
constexpr double kDefaultDuration = 0.1;

// Divisor that spreads the transfer time of an input over the tasks that read it. Five dependents
// still give 1, six give 6, and eight or more give 8, so a 60 MB input with six dependents is
// timed like 10 MB.
double share_factor(const TaskState& dep) {
  size_t n = dep.dependents.size();
  return n > 5 ? static_cast<double>(std::min<size_t>(n, 8)) : 1.0;
}
}  // namespace

// ---- worker estimates ------------------------------------------------------------

int64_t SchedulerState::memory_in_use(const SchedWorkerState& ws) const {
  // Unmanaged memory is what the worker reports beyond its own managed figure. To that is added
  // the larger of the reported managed bytes and the scheduler's tally, since both describe the
  // same data and a sum would count it twice. With 10 reported, 6 of it managed, and a tally of 8,
  // the result is 4 + 8 = 12.
  int64_t mem = u64_to_i64_sat(ws.metrics.memory_bytes);
  int64_t managed_rep = u64_to_i64_sat(ws.metrics.managed_memory_bytes);
  int64_t unmanaged = std::max<int64_t>(sat_sub_i64(mem, managed_rep), 0);
  int64_t known = ws.nbytes;
  known = sat_add_i64(known, std::max<int64_t>(ws.incoming_bytes, 0));
  known = sat_add_i64(known, std::max<int64_t>(ws.outbound.queued_bytes, 0));
  known = sat_add_i64(known, std::max<int64_t>(ws.memory_estimate, 0));
  int64_t managed = std::max(managed_rep, known);
  return sat_add_i64(unmanaged, managed);
}

// Zero is returned for a worker without a limit and does not mean that it spills at once, so
// callers must check memory_limit first, as objective_tail does.
int64_t SchedulerState::spill_threshold(const SchedWorkerState& ws) const {
  if (!ws.memory_limit) return 0;
  return f64_to_i64(settings.spill_fraction * static_cast<double>(*ws.memory_limit));
}

double SchedulerState::recv_bandwidth(const SchedWorkerState& ws) const {
  // A measurement can only raise the estimate: below the default it is ignored, so the divisor
  // used for transfer times stays positive.
  if (ws.metrics.bytes_received > kMeasuredThreshold && ws.metrics.recv_bandwidth >= kDefaultBandwidth) {
    return ws.metrics.recv_bandwidth;
  }
  return kDefaultBandwidth;
}

double SchedulerState::unspill_bandwidth(const SchedWorkerState& ws) const {
  const auto& m = ws.metrics;
  // The check for zero time keeps the division finite. For example, 20'000'000 bytes read in
  // 50'000'000 ns is 0.05 s, or 400 MB/s. Unlike the receive rate, this one may fall below the
  // default.
  if (m.unspill_bytes > kMeasuredThreshold && m.unspill_read_ns != 0) {
    return static_cast<double>(m.unspill_bytes) / (static_cast<double>(m.unspill_read_ns) / 1e9);
  }
  return kDefaultBandwidth;
}

double SchedulerState::spill_bandwidth(const SchedWorkerState& ws) const {
  const auto& m = ws.metrics;
  // Flush time counts along with write time, so slow fsyncs lower the rate and raise the spill
  // penalty.
  uint64_t ns = m.spill_write_ns + m.spill_fsync_ns;
  if (m.cumulative_spill_bytes > kMeasuredThreshold && ns != 0) {
    return static_cast<double>(m.cumulative_spill_bytes) / (static_cast<double>(ns) / 1e9);
  }
  return kDefaultBandwidth;
}

int64_t SchedulerState::average_output_bytes(uint32_t prefix_id) const {
  if (prefix_id >= prefixes.size()) return 0;
  const auto& p = prefixes[prefix_id];
  // Averages over the tasks of the prefix now in Memory. With none there the answer is 0, and a
  // placement then expects no output bytes.
  uint32_t n = p.state_counts[static_cast<size_t>(S::Memory)];
  return n == 0 ? 0 : p.memory_bytes / static_cast<int64_t>(n);
}

// ---- the objective -------------------------------------------------------------------

SchedulerState::Cost SchedulerState::worker_objective(const SchedWorkerState& ws,
                                                      const std::vector<DependencyCost>& deps,
                                                      int64_t average_output, int64_t freed_bytes) const {
  // Inputs held or being computed on this worker cost nothing. One already on its way adds no
  // bytes but sets in_transit, so that objective_tail still charges the wait behind the worker's
  // backlog.
  int64_t missing = 0;
  bool in_transit = false;
  double transfer_seconds = 0.0;
  double recv = recv_bandwidth(ws);
  for (const auto& d : deps) {
    if (d.task && d.task->who_has.contains(&ws)) continue;
    if (d.processing_on == &ws) continue;
    if (pending_transfers.contains(transfer_ref(d.key, ws.address))) {
      in_transit = true;
      continue;
    }
    if (d.nbytes < 1) continue;
    missing = sat_add_i64(missing, d.nbytes);
    // If all holders are spilling, the data must be read back before it can be sent, so the slower
    // rate governs. At 200 MB/s receive and 100 MB/s unspill, 400 MB with a share factor of 1
    // takes 4 s, not 2.
    double bw = d.all_holders_spilling ? std::min(recv, d.best_unspill_rate) : recv;
    transfer_seconds += static_cast<double>(d.nbytes) / bw / d.share_factor;
  }
  return objective_tail(ws, missing, in_transit, average_output, freed_bytes, transfer_seconds);
}

// Prices a worker from the sums made in waiting_to_processing: the totals over all inputs less
// what this address already has, so the work per candidate does not grow with the number of
// inputs. Pending transfers are not looked up in this form, hence the fixed false for in_transit.
SchedulerState::Cost SchedulerState::worker_objective_aggregate(const SchedWorkerState& ws,
                                                                const DependencyAggregate& agg,
                                                                int64_t average_output) const {
  auto get_i = [&](const auto& m) -> int64_t {
    auto it = m.find(ws.address);
    return it == m.end() ? 0 : it->second;
  };
  auto get_f = [&](const F64Map& m) -> double {
    auto it = m.find(ws.address);
    return it == m.end() ? 0.0 : it->second;
  };
  int64_t missing = std::max<int64_t>(sat_sub_i64(agg.total_bytes, get_i(agg.present_bytes)), 0);
  // Weights of inputs in memory are bytes and need this worker's bandwidth; the spill part was
  // already turned into seconds when it was summed. An address absent from a map reads as zero and
  // pays the full total.
  double transfer = std::max(agg.total_memory_weight - get_f(agg.memory_weight), 0.0) / recv_bandwidth(ws) +
                    std::max(agg.total_spill_seconds - get_f(agg.spill_seconds), 0.0);
  return objective_tail(ws, missing, false, average_output, agg.freed_bytes, transfer);
}

// Joins three parts, all in seconds: the penalty for growing past the spill threshold, the
// transfer time, and the occupancy per thread. Both input forms end here, which keeps their costs
// on one scale.
SchedulerState::Cost SchedulerState::objective_tail(const SchedWorkerState& ws, int64_t missing_bytes,
                                                    bool in_transit, int64_t extra_bytes, int64_t freed_bytes,
                                                    double transfer_seconds) const {
  double recv = recv_bandwidth(ws);
  int64_t backlog_bytes =
      std::max<int64_t>(sat_add_i64(std::max<int64_t>(ws.incoming_bytes, 0), ws.outbound.queued_bytes), 0);
  double backlog_seconds = static_cast<double>(backlog_bytes) / recv;
  double penalty = 0.0;
  if (ws.memory_limit && *ws.memory_limit != 0) {
    int64_t t = spill_threshold(ws);
    int64_t u = memory_in_use(ws);
    // Net bytes the placement would add: missing inputs and expected output, less inputs that can
    // go afterwards. A net release counts as zero and earns no credit.
    int64_t extra = std::max<int64_t>(sat_sub_i64(sat_add_i64(missing_bytes, extra_bytes), freed_bytes), 0);
    int64_t after = std::max<int64_t>(sat_sub_i64(sat_add_i64(extra, u), t), 0);
    // Only growth above the threshold is charged. With a threshold of 60 and 30 extra bytes, a
    // worker at 50 goes from 0 to 20 over, so grow is 20; one at 70 goes from 10 to 40 over, so
    // grow is 30.
    int64_t now = std::max<int64_t>(sat_sub_i64(u, t), 0);
    int64_t grow = sat_sub_i64(after, now);
    if (grow >= 1) {
      double limit = static_cast<double>(*ws.memory_limit);
      // Pressure starts at 1 and rises with the overshoot already there, up to 10. With a limit of
      // 100, a spill fraction of 0.6 and 80 in use, it is 1 + 3 * 20 / 100 = 1.6.
      double over = std::max(static_cast<double>(u) - settings.spill_fraction * limit, 0.0);
      double pressure = std::min(1.0 + 3.0 * over / limit, 10.0);
      penalty = static_cast<double>(grow) / spill_bandwidth(ws) * pressure;
    }
  }
  double transfer_part = 0.0;
  if (missing_bytes > 0) {
    transfer_part = transfer_seconds + backlog_seconds;
  } else if (in_transit) {
    transfer_part = backlog_seconds;
  }
  // Registration refuses zero threads; the guard keeps a hand-built record finite.
  double occupancy_part = ws.occupancy / static_cast<double>(std::max<uint64_t>(ws.nthreads, 1));
  // The cost is in whole microseconds: 0.5 s of transfer plus 2 s of occupancy over 4 threads
  // gives 1'000'000. The second value breaks ties in favour of the worker with fewer bytes.
  return Cost{f64_to_i64((penalty + transfer_part + occupancy_part) * 1e6), ws.nbytes};
}

// Adds up to four neighbouring workers, from the idle list if it has entries, else from all
// workers. The start wraps round: with 6 idle and an offset of 11, positions 5, 0, 1 and 2 are
// taken. Workers already in the list are skipped without a substitute.
void SchedulerState::push_spread_sample(uint64_t offset, std::vector<SchedWorkerState*>& out) {
  auto add = [&](SchedWorkerState* ws) {
    if (!ws) return;
    if (std::find(out.begin(), out.end(), ws) == out.end()) out.push_back(ws);
  };
  if (!idle_.empty()) {
    size_t n = idle_.size();
    size_t c = offset % n;
    for (size_t i = 0; i < std::min<size_t>(4, n); ++i) add(find_worker(idle_[(c + i) % n]));
  } else if (!workers_.empty()) {
    size_t n = workers_.size();
    size_t c = offset % n;
    for (size_t i = 0; i < std::min<size_t>(4, n); ++i) add(workers_[(c + i) % n].get());
  }
}

// ---- waiting -> processing ---------------------------------------------------------------

bool SchedulerState::cluster_has_rootish_slot(double m) {
  // Without memory limits the answer depends only on what refresh_idle
  // follows (processing, unrunnable, reported waiting, workers joining or
  // leaving), and each of those bumps the epoch. Only a cluster without
  // limits leaves a memo, and a limit comes only with a worker joining, so a
  // memo of the current epoch also answers whether any worker has one: the
  // scan for limits is spared on every call the memo answers.
  if (gate_memo_.epoch == worker_epoch_ && gate_memo_.multiplier == m) return !gate_memo_.full;
  // A single worker with a limit switches the whole scan to the first formula, where even workers
  // without one are measured by all their processing tasks.
  bool any_limit = std::any_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->memory_limit.has_value(); });
  uint64_t free_slots = 0;
  for (const auto& w : workers_) {
    uint64_t size = w->processing.size();
    if (any_limit) {
      double target = (w->memory_limit && *w->memory_limit != 0)
                          ? m * static_cast<double>(w->nthreads) * headroom_factor(*w)
                          : std::min(m, 2.0) * static_cast<double>(w->nthreads);
      // The difference stops at zero, so an overfull worker cannot cancel free slots found on
      // another. The target is rounded up: 1.1 * 4 threads at a headroom of 1 gives 5 slots.
      free_slots += sat_sub_u64(ceil_to_u64(target), size);
    } else {
      uint64_t target = ceil_to_u64(std::min(m, 2.0) * static_cast<double>(w->nthreads));
      // Tasks that cannot run yet do not use up a slot. The scheduler's count and the worker's
      // report can cover the same tasks, so the larger is taken, not the sum: 10 processing with
      // counts of 3 and 4 leaves 6 runnable.
      uint64_t runnable = sat_sub_u64(size, std::max(w->processing_unrunnable, w->metrics.waiting_count));
      free_slots += sat_sub_u64(target, runnable);
    }
    if (free_slots > 0) break;  // only "none" matters
  }
  if (!any_limit) gate_memo_ = GateMemo{worker_epoch_, m, free_slots == 0};
  return free_slots > 0;
}

// Tries three routes in order: the queue if a rootish task finds no free slot, the worker already
// chosen by a pull, then the cheapest candidate. The last two go through assign_to_worker, which
// can still send the task back to Waiting or Queued.
void SchedulerState::waiting_to_processing(const Key& key, TaskState& rec, Recommendations& recs,
                                           WorkerMsgs& wmsgs) {
  TaskState* ts = &rec;
  if (ts->prefix_id >= prefixes.size()) return;
  const S entry = ts->state;
  const Priority prio = ts->priority.value_or(Priority{});
  const bool rootish = is_rootish(*ts);

  if (entry == S::Waiting) {
    if (!ts->waiting_on.empty()) return;
    // Without workers the gate is passed over, and the task stays Waiting through the empty check
    // further down.
    if (rootish && !workers_.empty() && !cluster_has_rootish_slot(rootish_multiplier(*ts))) {
      set_task_state(*ts, S::Queued);
      push_queued(*ts, prio);
      return;
    }
  }

  // Pulled worker: the queue already chose one.
  if (auto it = pulled_for.find(key); it != pulled_for.end()) {
    // The address is moved out before the entry is erased, and the choice is good for one attempt.
    // If that worker has gone or the restrictions exclude it, the normal scoring below takes over.
    Address w = std::move(it->second);
    pulled_for.erase(it);
    ts = find_task(key);
    const std::vector<Address>* only = ts->worker_restrictions();
    if (find_worker(w) && (!only || std::find(only->begin(), only->end(), w) != only->end())) {
      assign_to_worker(key, w, entry, prio, recs, wmsgs);
      return;
    }
  }

  if (workers_.empty()) {
    // A task that came from the queue has already been taken out of it, so every exit without a
    // placement must push it back or it would never be picked again.
    if (entry == S::Queued) push_queued(key, prio);
    return;
  }

  // The placement timer's readings also stamp the span: one pair of clock
  // reads per task for both.
  const uint64_t t0 = hooks_->monotonic_ns();
  ScopedSpan decide(*hooks_, "scheduler.decide_worker", ScopedSpan::At{t0});
  // Each scored placement shifts the start of the spread sample by one, so successive tasks look
  // at different workers.
  uint64_t offset = placements++;
  ts = find_task(key);
  const std::vector<Key>& deps = ts->deps();
  int64_t avg_out = average_output_bytes(ts->prefix_id);
  int64_t freed = 0;
  for (size_t i = 0; i < deps.size(); ++i) {
    const TaskState* dt = dep_record(*ts, i);
    // An input that only this task depends on and no client wants can be dropped once the task is
    // done, so its bytes offset those the placement adds.
    if (dt && dt->dependents.size() == 1 && dt->who_wants.empty()) freed = sat_add_i64(freed, dt->nbytes);
  }

  // Holder classification shared by both input forms.
  auto classify = [&](const TaskState& dt, bool stop_early, bool& spilling, double& best) {
    // Finds the fastest unspill rate among the holders and whether all of them are spilling. An
    // input without holders leaves best at 0 and does not count as spilling, which keeps the later
    // division by best away from zero.
    best = 0.0;
    bool non_spilling = false;
    for (WorkerLink h : dt.who_has) {
      const SchedWorkerState* hw = h.get();
      bool is_spilling = hw->memory_limit && *hw->memory_limit != 0 &&
                         static_cast<double>(hw->nbytes) > settings.spill_fraction * static_cast<double>(*hw->memory_limit);
      if (!is_spilling) {
        non_spilling = true;
        // One holder that is not spilling settles the flag, and best is not used in that case, so
        // the rest need no look.
        if (stop_early) break;
        continue;
      }
      best = std::max(best, unspill_bandwidth(*hw));
    }
    spilling = !non_spilling && best > 0.0;
  };

  // The two scratch vectors belong to the scheduler and keep their capacity between placements.
  // Their contents hold only for this call, so nothing reached during scoring may start another
  // placement.
  std::vector<SchedWorkerState*>& candidates = candidate_scratch_;
  candidates.clear();
  auto add_worker = [&](SchedWorkerState* w) {
    if (w && std::find(candidates.begin(), candidates.end(), w) == candidates.end()) candidates.push_back(w);
  };
  auto add_candidate = [&](const Address& a) { add_worker(find_worker(a)); };
  std::vector<DependencyCost>& costs = cost_scratch_;
  costs.clear();
  DependencyAggregate agg;
  const bool aggregate = deps.size() > kAggregateSwitch;
  if (!aggregate) {
    for (size_t i = 0; i < deps.size(); ++i) {
      const Key& d = deps[i];
      const TaskState* dt = dep_record(*ts, i);
      if (!dt) continue;
      DependencyCost c;
      c.key = d;
      c.task = dt;
      c.nbytes = dt->nbytes;
      c.processing_on = dt->processing_on;
      // An input without bytes is still recorded, because its holders become candidates below, but
      // worker_objective skips it before reading the rates.
      if (dt->nbytes >= 1) {
        c.share_factor = share_factor(*dt);
        classify(*dt, true, c.all_holders_spilling, c.best_unspill_rate);
      }
      costs.push_back(std::move(c));
    }
  } else {
    agg.freed_bytes = freed;
    for (size_t i = 0; i < deps.size(); ++i) {
      const TaskState* dt = dep_record(*ts, i);
      if (!dt || dt->nbytes < 1) continue;
      agg.total_bytes = sat_add_i64(agg.total_bytes, dt->nbytes);
      for (const Address& h : dt->who_has) agg.present_bytes[h] = sat_add_i64(agg.present_bytes[h], dt->nbytes);
      const Address* po = dt->processing_on ? &dt->processing_on->address : nullptr;
      // The worker computing an input counts as having it, unless it is already a holder;
      // otherwise its bytes would be subtracted twice.
      bool po_extra = po && !dt->who_has.contains(dt->processing_on);
      if (po_extra) agg.present_bytes[*po] = sat_add_i64(agg.present_bytes[*po], dt->nbytes);
      bool spilled = false;
      double best = 0.0;
      classify(*dt, false, spilled, best);
      double weight = static_cast<double>(dt->nbytes) / share_factor(*dt);
      if (!spilled) {
        agg.total_memory_weight += weight;
        for (const Address& h : dt->who_has) agg.memory_weight[h] += weight;
        if (po_extra) agg.memory_weight[*po] += weight;
      } else {
        // The spilled flag implies that best is above zero. A weight of 50 MB at 100 MB/s adds 0.5
        // s to the total and to each holder's share.
        double s = weight / best;
        agg.total_spill_seconds += s;
        for (const Address& h : dt->who_has) agg.spill_seconds[h] += s;
      }
    }
  }

  // Restrictions replace the sample and the holders altogether. Addresses that are not registered
  // are dropped, and if none is left the task finds no worker and ends in the branch for an empty
  // best.
  if (const std::vector<Address>* only = ts->worker_restrictions()) {
    for (const Address& a : *only) add_candidate(a);
  } else {
    push_spread_sample(offset, candidates);
    if (!aggregate) {
      for (const auto& c : costs) {
        for (WorkerLink h : c.task->who_has) add_worker(h.get());
        add_worker(c.task->processing_on);
      }
    } else {
      for (const auto& [a, bytes] : agg.present_bytes) add_candidate(a);
    }
  }

  SchedWorkerState* best = nullptr;
  Cost best_cost;
  for (SchedWorkerState* w : candidates) {
    Cost c = aggregate ? worker_objective_aggregate(*w, agg, avg_out) : worker_objective(*w, costs, avg_out, freed);
    // Both comparisons are strict, so on a full tie the earlier candidate stays, and the order in
    // which candidates were added matters.
    if (!best || c.cost < best_cost.cost || (c.cost == best_cost.cost && c.tie < best_cost.tie)) {
      best = w;
      best_cost = c;
    }
  }
  const uint64_t t1 = hooks_->monotonic_ns();
  cells.counters->place.add(t1 > t0 ? t1 - t0 : 0, 1);
  decide.close_at(t1);
  if (!best) {
    if (entry == S::Queued) push_queued(key, prio);
    return;
  }
  Address chosen = best->address;
  assign_to_worker(key, chosen, entry, prio, recs, wmsgs);
}

// Records the task as running on the worker and appends its compute message. The estimates are
// stored on the record as well as added to the worker's totals, so the amounts added stay known
// when the prefix averages move. With ahead_of_input set, the task also counts as unrunnable.
void SchedulerState::start_on_worker(TaskState& ts, SchedWorkerState& ws, bool ahead_of_input, WorkerMsgs& wmsgs) {
  set_task_state(ts, S::Processing);
  // The worker's own address and the record's own key: later lookups in
  // these sets then match storage instead of comparing text.
  const Address& w = ws.address;
  ts.processing_on = &ws;
  // A negative average means no duration is known, and the default is used.
  const double average = ts.prefix_id < prefixes.size() ? prefixes[ts.prefix_id].duration_average : -1.0;
  ts.duration_estimate = average >= 0 ? average : kDefaultDuration;
  ts.memory_estimate = average_output_bytes(ts.prefix_id);
  ws.processing.insert(link_to(ts));
  if (ahead_of_input) ws.processing_unrunnable += 1;
  ws.occupancy += ts.duration_estimate;
  total_occupancy += ts.duration_estimate;
  ws.memory_estimate = sat_add_i64(ws.memory_estimate, ts.memory_estimate);
  // Must follow the changes to processing and processing_unrunnable, since idleness is judged from
  // them.
  refresh_idle(ws);

  // A batch usually hands a worker several tasks: skip the first regrowths.
  auto& list = worker_list(wmsgs, w, 8);
  list.push_back(WorkerMessage::ComputeTask{ts.key, ts.priority.value_or(Priority{}),
                                            ts.run_spec.value_or(SharedBytes{}), ts.dependencies, ts.trace_ctx,
                                            compute_release_on_complete(ts, ws)});
  cells.total_tasks_seen->fetch_add(1, std::memory_order_relaxed);

  if (ts.desires_result.empty()) return;
  // Clients are gathered first so that note_data_request is not called while desires_result is
  // being walked. Those with a request already pending are left out and get no second one.
  std::vector<ClientId> ask;
  for (const ClientId& c : ts.desires_result) {
    if (!ts.pending_data_requests.contains(c)) ask.push_back(c);
  }
  for (const ClientId& c : ask) {
    if (ahead_of_input) {
      log(LogLevel::Info, "client", "Preemptive GetData (speculative) for key ", ts.key.view(), " -> worker ",
                 w.view(), " on behalf of client ", c.view());
    } else {
      log(LogLevel::Info, "client", "Preemptive GetData for key ", ts.key.view(), " -> worker ", w.view(),
                 " on behalf of client ", c.view(), " (task just assigned)");
    }
    note_data_request(ts, c, w);
    // Goes into the list after the ComputeTask above, so the worker's messages name the task
    // before its result is asked for.
    wmsgs[w].push_back(WorkerMessage::GetData{{ts.key}, c});
  }
}

// Makes all checks before touching the worker's books: undeliverable inputs send the task to
// Waiting, a saturated worker sends it to Queued, and otherwise it starts. The address must belong
// to a registered worker, because the record found for it is used without a check.
void SchedulerState::assign_to_worker(const Key& key, const Address& w, S entry, Priority prio,
                                      Recommendations& recs, WorkerMsgs& wmsgs) {
  TaskState* ts = find_task(key);
  // Keeps a share of the list during the call, so that deps does not depend on the record holding
  // on to it.
  SharedKeyList dep_list = ts->dependencies;
  const std::vector<Key>& deps = ts->deps();

  struct TransferReq {
    Address source;
    Key key;
    int64_t nbytes;
  };
  // Held in place for the few inputs most tasks have.
  boost::container::small_vector<Key, 2> undeliverable;
  boost::container::small_vector<Key, 2> processing_deps;
  boost::container::small_vector<TransferReq, 2> transfers;
  SchedWorkerState* const ws = find_worker(w);
  for (size_t i = 0; i < deps.size(); ++i) {
    const Key& d = deps[i];
    const TaskState* dt = dep_record(*ts, i);
    // Only an input being computed or in memory can still reach the worker; any other state, or no
    // record, blocks the placement.
    if (!dt || (dt->state != S::Processing && dt->state != S::Memory)) {
      undeliverable.push_back(d);
    } else if (dt->state == S::Processing) {
      processing_deps.push_back(d);
    } else if (dt->who_has.empty() || dt->who_has.contains(ws) || pending_transfers.contains(transfer_ref(d, w))) {
      // nothing to move
    } else {
      // The first holder listed becomes the source; holders are not compared.
      transfers.push_back(TransferReq{dt->who_has.front()->address, d, dt->nbytes});
    }
  }
  if (!undeliverable.empty()) {
    log(LogLevel::Warn, "scheduling", "refusing to place ", key.view(), " on ", w.view(),
               " with undeliverable deps ", debug_key_list({undeliverable.data(), undeliverable.size()}), "; holding in Waiting");
    TaskState* self = find_task(key);
    for (const Key& d : undeliverable) {
      // The link is made on both sides where the input has a record. A key without one is noted
      // only in waiting_on.
      self->waiting_on.insert(d);
      if (TaskState* dt = find_task(d)) {
        dt->waiters.insert(self);
        // A Released input with a waiter must be computed again, or the
        // waiter would wait for ever (and a Released task holds no waiters).
        if (dt->state == S::Released) recs.set(*dt, S::Waiting);
      }
    }
    if (entry == S::Queued) {
      // The task left the queue with discard_queued; Waiting needs no queue entry.
    }
    set_task_state(key, S::Waiting);
    return;
  }
  if (!transfers.empty()) {
    // A credit count of 0 turns the first test off. The second caps incoming bytes at a fifth of
    // the memory limit, adding the first transfer only: with a limit of 1000 and 150 incoming, 60
    // more makes 210 > 200. A worker with nothing incoming passes whatever the size, or a large
    // input could never be sent.
    bool saturated = (transfer_credit_count != 0 && ws->incoming_count >= transfer_credit_count) ||
                     (ws->memory_limit && ws->incoming_bytes >= 1 &&
                      sat_add_i64(ws->incoming_bytes, transfers.front().nbytes) >
                          f64_to_i64(static_cast<double>(*ws->memory_limit) * 0.2));
    if (saturated) {
      // The push is needed in both cases, since a task that is already Queued has left the queue
      // itself.
      if (entry != S::Queued) set_task_state(key, S::Queued);
      push_queued(key, prio);
      return;
    }
  }

  uint64_t deps_local = 0, local_bytes = 0;
  // These figures serve only the Placed event and do not affect the choice. Negative sizes count
  // as zero.
  for (size_t i = 0; i < deps.size(); ++i) {
    const TaskState* dt = dep_record(*ts, i);
    if (dt && dt->who_has.contains(ws)) {
      ++deps_local;
      local_bytes += static_cast<uint64_t>(std::max<int64_t>(dt->nbytes, 0));
    }
  }
  append_event(event::Placed{key, w, deps.empty() ? "no_deps" : "data_locality", deps_local, deps.size(), local_bytes});
  log(placement_log_, key.view(), " \u2192 ", w.view());

  start_on_worker(*ts, *ws, false, wmsgs);
  // Sends come after start_on_worker, so the task is already Processing on this worker when its
  // transfers are issued or deferred.
  for (const auto& t : transfers) issue_or_defer_send(t.source, t.key, t.nbytes, w, key, wmsgs);
  for (const Key& d : processing_deps) {
    // Inputs still being computed have nothing to send yet; the address is left with them so that
    // their output goes to this worker on completion.
    if (TaskState* dt = find_task(d)) dt->push_on_complete.insert(w);
  }
  maybe_speculate_dependent(key, w, wmsgs);
}

}  // namespace lorvik::scheduler
