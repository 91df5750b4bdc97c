// The stall snapshot: a read-only text of where work is stuck. Every sample
// list stops at a dozen entries so the text stays short on any cluster.
#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/util/debug_text.h"
#include "core/util/float_text.h"
#include "core/util/numeric.h"
#include "core/util/text.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
using S = SchedulerTaskState;
// Caps how many entries a list shows, while the counters printed beside those lists keep running
// past it.
constexpr size_t kSamples = 12;

// Joins the items into one bracketed line, each passed through append_debug_str, so an empty range
// gives "[]". Any range works whose items convert to a string_view, which lets owned strings and
// borrowed views share it.
template <class Range>
std::string debug_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_debug_str(out, std::string_view(item));
  }
  out += ']';
  return out;
}

// `listed` holds the first keys found and `total` is how many there were: 12 listed out of 15 ends
// in " (+3 more)". The comparison also keeps the unsigned subtraction from wrapping.
std::string keys_with_more(const std::vector<std::string_view>& listed, uint64_t total) {
  std::string out = debug_list(listed);
  if (total > listed.size()) str_append(out, " (+", total - listed.size(), " more)");
  return out;
}

// Nanoseconds as seconds with three decimals: 1,500,000,000 becomes 1.500.
std::string secs3(uint64_t ns) { return f64_fixed(static_cast<double>(ns) / 1e9, 3); }

const char* yes_no(bool b) { return b ? "true" : "false"; }
}  // namespace

// Builds the text in sections: first the per-task samples are gathered, then totals, transfer
// checks, the worker table and transfer groups are written, and the task samples come last. A
// section with nothing to show is mostly left out, so a missing heading means that nothing was
// found for it.
std::string SchedulerState::stall_snapshot() const {
  std::string out;
  // The per-task samples come from validation's own walk over the tasks,
  // one set per slice of it, joined in walk order; when that walk stops at
  // a broken invariant, from a walk of their own.
  struct Samples {
    // These two own their text because it is composed here, whereas ready_waiting borrows the text
    // of the keys. The borrowed views are printed at the very end, so no task may be dropped
    // before then.
    std::vector<std::string> missing_samples, remote_samples;
    std::vector<std::string_view> ready_waiting;
    // Refilled for each task and kept in the struct so that their capacity is reused over a long
    // walk.
    std::vector<std::string_view> missing, remote;  // scratch
  };
  auto sample = [this](Samples& s, const Key& key, const TaskState& ts, const TaskState* const* dep_recs) {
    // A waiting task with an empty waiting_on has no dependency left to hold it back, so whatever
    // keeps it from running lies elsewhere.
    if (ts.state == S::Waiting && ts.waiting_on.empty() && s.ready_waiting.size() < kSamples) {
      s.ready_waiting.push_back(key.view());
    }
    if (ts.state != S::Processing || !ts.processing_on) return;
    const Address& w = ts.processing_on->address;
    s.missing.clear();
    s.remote.clear();
    uint64_t missing_total = 0, remote_total = 0;
    const auto& deps = ts.deps();
    for (size_t i = 0; i < deps.size(); ++i) {
      const Key& dep = deps[i];
      const TaskState* d = dep_recs[i];
      // `dep_recs` runs parallel to the dependency list, and an entry may be null. What passes
      // here is data that is in memory somewhere but not on the worker that needs it.
      if (!d || d->state != S::Memory || d->who_has.contains(ts.processing_on)) continue;
      ++remote_total;
      if (s.remote.size() < kSamples) s.remote.push_back(dep.view());
      // A remote dependency with no transfer record towards this worker has nothing bringing it
      // over. The missing keys are therefore a subset of the remote ones: with 15 remote and 3 of
      // them in transfer, remote_deps lists 12 and "(+3 more)", and missing_transfer_for lists the
      // other 12 in full.
      if (!pending_transfers.contains({dep, w})) {
        ++missing_total;
        if (s.missing.size() < kSamples) s.missing.push_back(dep.view());
      }
    }
    if (!s.missing.empty() && s.missing_samples.size() < kSamples) {
      s.missing_samples.push_back(
          str_cat(key.view(), " on ", w.view(), " missing_transfer_for=", keys_with_more(s.missing, missing_total)));
    }
    if (!s.remote.empty() && s.remote_samples.size() < kSamples) {
      s.remote_samples.push_back(
          str_cat(key.view(), " on ", w.view(), " remote_deps=", keys_with_more(s.remote, remote_total)));
    }
  };
  // Each slice keeps its own first samples, so the first of all the slices
  // together are those of the walk in one piece.
  std::deque<Samples> slices;
  Samples samples;
  // The factory runs once per slice and returns a visitor bound to that slice's own Samples. A
  // deque is needed because the visitors hold references to its elements, and adding at the end of
  // a deque leaves those valid, where a growing vector would move them.
  const bool clear = validation_clear([&]() -> TaskDepsVisit {
    Samples& mine = slices.emplace_back();
    return [&sample, &mine](const Key& key, const TaskState& ts, const TaskState* const* dep_recs) {
      sample(mine, key, ts, dep_recs);
    };
  });
  if (clear) {
    // Tops up `into` to the limit and drops the rest: after 5 samples from the first slice, a
    // second slice with 12 adds only its first 7.
    auto take = [](auto& into, auto& from) {
      for (auto& item : from) {
        if (into.size() >= kSamples) break;
        into.push_back(std::move(item));
      }
    };
    for (Samples& s : slices) {
      take(samples.missing_samples, s.missing_samples);
      take(samples.remote_samples, s.remote_samples);
      take(samples.ready_waiting, s.ready_waiting);
    }
  } else {
    // The samples in `slices` may cover only part of the tasks here, so they are left aside and
    // `samples` is filled from scratch. The error itself opens the text.
    if (auto err = first_validation_error(*this)) str_append(out, "validation_error: ", err->display(), "\n");
    std::vector<const TaskState*> dep_recs;
    for_each_task([&](const Key& key, const TaskState& ts) {
      // One entry per dependency, null included, since the sampler indexes this list with
      // positions from deps().
      dep_recs.clear();
      for (size_t i = 0; i < ts.deps().size(); ++i) dep_recs.push_back(dep_record(ts, i));
      sample(samples, key, ts, dep_recs.data());
    });
  }
  // Wall time, because the start stamps in pending_transfer_started are taken from the same clock.
  const uint64_t now = hooks_->wall_ns();

  // Summed afresh from the records and printed beside the running total pending_transfer_bytes, so
  // that a drift between the two can be seen.
  int64_t pending_bytes = 0;
  for (const auto& [pair, rec] : pending_transfers) {
    // A record with count 0 is weighed as one send: 100 bytes with count 3 adds 300, with count 0
    // it adds 100. The saturating helpers keep extreme sizes from overflowing the sum.
    pending_bytes = sat_add_i64(pending_bytes, sat_mul_i64(rec.nbytes, static_cast<int64_t>(std::max<uint64_t>(rec.count, 1))));
  }
  uint64_t incoming_count = 0;
  uint64_t outbound_queued = 0;
  int64_t outbound_bytes = 0;
  for (const auto& ws : workers_) {
    incoming_count += ws->incoming_count;
    outbound_queued += ws->outbound.entries.size();
    outbound_bytes = sat_add_i64(outbound_bytes, ws->outbound.queued_bytes);
  }
  str_append(out, "state: tasks=", task_count(), " workers=", workers_.size(), " clients=", clients.size(),
             " queued=", queued.len(), " pending_transfers=", pending_transfers.size(),
             " pending_bytes=", pending_bytes, " total_pending_bytes=", pending_transfer_bytes,
             " pending_incoming_count=", incoming_count, " outbound_queued=", outbound_queued,
             " outbound_bytes=", outbound_bytes, "\n");

  if (!pending_transfers.empty()) {
    // (key, destination) -> sources of its deferred sends, from one pass over the queues.
    TransferMap<std::vector<Address>> deferred;
    // Indexing the queues once turns the check of each record below into a lookup. The destination
    // is the worker that owns the queue, since deferred sends wait at their receiver.
    for (const auto& ws : workers_) {
      for (const OutboundEntry& e : ws->outbound.entries) deferred[{e.key, ws->address}].push_back(e.source);
    }
    // Every record is started, queued, both, or orphaned, so started + queued - both + orphaned
    // equals the number of records: 10, 4, 1 and 2 make 15. The counters after these are
    // independent checks, and one record can raise several.
    uint64_t started = 0, queued_n = 0, both = 0, orphaned = 0, dead_source = 0, dead_dest = 0;
    uint64_t source_missing = 0, dest_has = 0, oldest = 0;
    std::vector<std::string> orphans, started_samples;
    for (const auto& [pair, rec] : pending_transfers) {
      const auto& [key, dest] = pair;
      auto lease = pending_transfer_started.find(pair);
      bool is_queued = false;
      if (find_worker(dest)) {
        auto d = deferred.find(pair);
        // The source has to match as well: a queued send of the same key from another worker does
        // not account for this record.
        is_queued = d != deferred.end() &&
                    std::find(d->second.begin(), d->second.end(), rec.source) != d->second.end();
      }
      if (lease != pending_transfer_started.end()) {
        // Saturating, so a stamp later than `now`, as after the wall clock was set back, does not
        // wrap into a huge age.
        const uint64_t age = sat_sub_u64(now, lease->second);
        oldest = std::max(oldest, age);
        ++started;
        if (is_queued) {
          ++queued_n;
          ++both;
        }
        if (started_samples.size() < kSamples) {
          started_samples.push_back(
              str_cat(key.view(), " ", rec.source.view(), "->", dest.view(), " age=", secs3(age), "s"));
        }
      } else if (is_queued) {
        ++queued_n;
      } else {
        // Neither under way nor waiting in a queue: no send stands behind this record.
        ++orphaned;
        if (orphans.size() < kSamples) orphans.push_back(str_cat(key.view(), " ", rec.source.view(), "->", dest.view()));
      }
      if (!find_worker(rec.source)) ++dead_source;
      if (!find_worker(dest)) ++dead_dest;
      const TaskState* ts = find_task(key);
      // The record counts here when its source can no longer supply the data, whether the task is
      // unknown, has left memory, or is merely not held by that worker.
      if (!ts || ts->state != S::Memory || !holds_copy(*ts, rec.source)) ++source_missing;
      if (ts && holds_copy(*ts, dest)) ++dest_has;
    }
    str_append(out, "pending_transfer_invariants: started=", started, " queued=", queued_n,
               " started_and_queued=", both, " orphaned=", orphaned, " dead_source=", dead_source,
               " dead_dest=", dead_dest, " source_missing_data=", source_missing,
               " dest_already_has_data=", dest_has, " oldest_started_age=", secs3(oldest), "s\n");
    if (!orphans.empty()) str_append(out, "pending_transfer_orphans: ", debug_list(orphans), "\n");
    if (!started_samples.empty()) {
      str_append(out, "pending_transfer_started_samples: ", debug_list(started_samples), "\n");
    }
  }

  if (!workers_.empty()) {
    std::vector<const SchedWorkerState*> order;
    order.reserve(workers_.size());
    for (const auto& ws : workers_) order.push_back(ws.get());
    // Sorting by address makes the choice of rows independent of the order in workers_, so two
    // snapshots can be compared line by line.
    std::sort(order.begin(), order.end(), [](const SchedWorkerState* a, const SchedWorkerState* b) {
      return a->address.view() < b->address.view();
    });
    out +=
        "workers: addr sched_proc worker_ready worker_exec worker_wait worker_disk pending_in pending_count "
        "outbound_q outbound_bytes paused active_io\n";
    for (size_t i = 0; i < order.size() && i < kSamples; ++i) {
      const SchedWorkerState& ws = *order[i];
      const WorkerMetrics& m = ws.metrics;
      str_append(out, "  ", ws.address.view(), " ", ws.processing.size(), " ", m.ready_count, " ", m.executing_count,
                 " ", m.waiting_count, " ", m.waiting_on_disk_count, " ", ws.incoming_bytes, " ", ws.incoming_count,
                 " ", ws.outbound.entries.size(), " ", ws.outbound.queued_bytes, " ", yes_no(m.paused), " ",
                 yes_no(m.active_io), "\n");
    }
    // With 30 workers the table shows 12 rows and this line reports the other 18.
    if (order.size() > kSamples) str_append(out, "  ... ", order.size() - kSamples, " more workers\n");

    std::vector<const SchedWorkerState*> suspects;
    // Searches all workers in address order, not just the rows printed above, and stops once the
    // list is full.
    for (const SchedWorkerState* ws : order) {
      if (suspects.size() >= kSamples) break;
      const WorkerMetrics& m = ws->metrics;
      // The scheduler believes the worker has tasks while its latest report shows none in any
      // stage. The report is only as fresh as the last heartbeat, so a worker that was just given
      // work can appear here too.
      if (!ws->processing.empty() && m.ready_count == 0 && m.executing_count == 0 && m.waiting_on_disk_count == 0 &&
          m.waiting_count == 0) {
        suspects.push_back(ws);
      }
    }
    if (!suspects.empty()) {
      std::vector<std::string_view> names;
      for (const SchedWorkerState* ws : suspects) names.push_back(ws->address.view());
      str_append(out, "suspect_workers: scheduler_has_processing_but_worker_reports_idle=", debug_list(names), "\n");
      for (const SchedWorkerState* ws : suspects) {
        std::vector<std::string_view> keys;
        for (const Key& k : ws->processing) {
          if (keys.size() >= kSamples) break;
          keys.push_back(k.view());
        }
        str_append(out, "suspect_worker_processing_samples: worker=", ws->address.view(),
                   " total=", ws->processing.size(), " samples=", debug_list(keys), "\n");
      }
    }
  }

  if (!pending_transfers.empty()) {
    struct Group {
      Address source;
      Address dest;
      uint64_t count = 0;
      int64_t bytes = 0;
      Key sample;
    };
    std::vector<Group> groups_list;
    // Maps a (source, destination) pair to a position in groups_list. A position survives the
    // growth of that vector, where a pointer would not.
    boost::unordered_flat_map<std::pair<Address, Address>, size_t, TransferPairHash> group_at;
    for (const auto& [pair, rec] : pending_transfers) {
      const uint64_t n = std::max<uint64_t>(rec.count, 1);
      // The current list size is the position the new group will take, so the push for a fresh
      // pair must follow at once. The sample key is that of the first record met for the pair.
      auto [it, fresh] = group_at.try_emplace({rec.source, pair.second}, groups_list.size());
      if (fresh) groups_list.push_back(Group{rec.source, pair.second, 0, 0, pair.first});
      Group& g = groups_list[it->second];
      g.count += n;
      g.bytes = sat_add_i64(g.bytes, sat_mul_i64(rec.nbytes, static_cast<int64_t>(n)));
    }
    // Largest byte total first; groups of equal size keep the order in which they were met.
    std::stable_sort(groups_list.begin(), groups_list.end(),
                     [](const Group& a, const Group& b) { return a.bytes > b.bytes; });
    out += "pending_transfer_groups: src -> dest count bytes sample_key\n";
    for (size_t i = 0; i < groups_list.size() && i < kSamples; ++i) {
      const Group& g = groups_list[i];
      str_append(out, "  ", g.source.view(), " -> ", g.dest.view(), " count=", g.count, " bytes=", g.bytes,
                 " sample=", g.sample.view(), "\n");
    }
  }

  if (!samples.missing_samples.empty()) {
    str_append(out, "processing_missing_transfers: ", debug_list(samples.missing_samples), "\n");
  }
  if (!samples.remote_samples.empty()) {
    str_append(out, "processing_with_remote_deps: ", debug_list(samples.remote_samples), "\n");
  }
  if (!samples.ready_waiting.empty()) str_append(out, "ready_waiting_samples: ", debug_list(samples.ready_waiting), "\n");
  return out;
}

}  // namespace lorvik::scheduler
