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
// seen for the first time starts from zeros.
template <class Totals, class Metrics>
void add_prefix_list(Totals& totals, const std::vector<std::pair<std::string, Metrics>>& list) {
  for (const auto& [prefix, counters] : list) {
    auto it = totals.find(std::string_view(prefix));
    if (it == totals.end()) it = totals.emplace(prefix, Metrics{}).first;
    add_counters(it->second, counters);
  }
}
}  // namespace

TransferPrefixTotals SchedulerState::transfer_prefix_totals() const {
  TransferPrefixTotals totals = retired_transfer_prefixes;
  for (const auto& ws : workers_) add_prefix_list(totals, ws->metrics.transfer_prefixes);
  return totals;
}

void SchedulerState::retire_prefix_metrics(const WorkerMetrics& last) {
  add_prefix_list(retired_transfer_prefixes, last.transfer_prefixes);
  add_prefix_list(retired_spill_prefixes, last.spill_prefixes);
}

}  // namespace lorvik::scheduler
