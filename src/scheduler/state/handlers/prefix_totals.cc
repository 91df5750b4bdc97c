// Cluster-wide per-prefix transfer and spill counters. Workers report running
// totals in every heartbeat; when a worker leaves, its last report is folded
// into the retired totals so the cluster's figures never drop.
#include <string>
#include <utility>
#include <vector>

#include "scheduler/state/counter_sum.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {
// Adds each (prefix, counters) pair into the total of that prefix; a prefix
// seen for the first time starts from zeros, or rolls up into "(other)"
// once the map names kClusterPrefixLimit prefixes.
template <class Totals, class Metrics>
void add_prefix_list(Totals& totals, const std::vector<std::pair<std::string, Metrics>>& list) {
  for (const auto& [prefix, counters] : list) {
    auto it = totals.find(std::string_view(prefix));
    if (it == totals.end()) {
      if (totals.size() >= kClusterPrefixLimit) {
        it = totals.find(kOtherPrefix);
        if (it == totals.end()) it = totals.emplace(std::string(kOtherPrefix), Metrics{}).first;
      } else {
        it = totals.emplace(prefix, Metrics{}).first;
      }
    }
    add_counters(it->second, counters);
  }
}

// A heartbeat's table cut to what a worker keeps: the first 512 named
// entries, everything after them added into "(other)".
template <class Metrics>
void bound_prefix_list(std::vector<std::pair<std::string, Metrics>>& list) {
  if (list.size() <= kPrefixTableLimit + 1) return;
  std::vector<std::pair<std::string, Metrics>> kept;
  kept.reserve(kPrefixTableLimit + 1);
  Metrics other{};
  for (auto& entry : list) {
    if (kept.size() < kPrefixTableLimit && entry.first != kOtherPrefix) {
      kept.push_back(std::move(entry));
    } else {
      add_counters(other, entry.second);
    }
  }
  kept.emplace_back(std::string(kOtherPrefix), other);
  list = std::move(kept);
}
}  // namespace

void bound_prefix_tables(WorkerMetrics& metrics) {
  bound_prefix_list(metrics.transfer_prefixes);
  bound_prefix_list(metrics.spill_prefixes);
}

TransferPrefixTotals SchedulerState::transfer_prefix_totals() const {
  TransferPrefixTotals totals = retired_transfer_prefixes;
  for (const auto& ws : workers_) add_prefix_list(totals, ws->metrics.transfer_prefixes);
  return totals;
}

SpillPrefixTotals SchedulerState::spill_prefix_totals() const {
  SpillPrefixTotals totals = retired_spill_prefixes;
  for (const auto& ws : workers_) add_prefix_list(totals, ws->metrics.spill_prefixes);
  return totals;
}

uint64_t SchedulerState::age_us() const {
  const uint64_t now = hooks_->monotonic_ns();
  return now > started_at_ns ? (now - started_at_ns) / 1000 : 0;
}

void SchedulerState::retire_prefix_metrics(const WorkerMetrics& last) {
  add_prefix_list(retired_transfer_prefixes, last.transfer_prefixes);
  add_prefix_list(retired_spill_prefixes, last.spill_prefixes);
}

}  // namespace lorvik::scheduler
