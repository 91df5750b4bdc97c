// Expiry of transfer leases. A started send holds a lease until the receiver
// confirms it or the sender reports failure; a send that hears neither (a
// lost report, a compression job that died) is failed once its lease is old
// enough, which retries it from a holder or the same source. The scheduler
// service decides when to scan; this file decides what a scan fails.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "core/util/text.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {

std::string transfer_timeout_reason(uint64_t timeout_ns) {
  // Whole seconds and the fraction apart, as a duration's seconds-as-float.
  const double secs =
      static_cast<double>(timeout_ns / 1'000'000'000) + static_cast<double>(timeout_ns % 1'000'000'000) / 1e9;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed, 3);
  (void)ec;  // 64 bytes hold any u64 count of seconds with three decimals
  return str_cat("transfer timed out after ", std::string_view(buf, static_cast<size_t>(end - buf)),
                 "s without DataReceived or TransferFailed");
}

bool lease_scan_due(uint64_t last_scan_ns, uint64_t now_ns) {
  const uint64_t elapsed = now_ns > last_scan_ns ? now_ns - last_scan_ns : 0;
  return elapsed >= kLeaseScanIntervalNs;
}

std::vector<TransferLeaseGroup> SchedulerState::overdue_transfer_leases(uint64_t now_ns,
                                                                        uint64_t timeout_ns) const {
  std::vector<TransferLeaseGroup> overdue;
  if (timeout_ns == 0 || pending_transfer_started.empty()) return overdue;
  // (source, destination) -> index into `overdue`, which keeps first-seen order.
  boost::unordered_flat_map<std::pair<Address, Address>, size_t, TransferPairHash> index;
  size_t gathered = 0;
  for (const auto& [pair, started] : pending_transfer_started) {
    const uint64_t age = now_ns > started ? now_ns - started : 0;
    if (age < timeout_ns) continue;
    auto rec = pending_transfers.find(pair);
    if (rec == pending_transfers.end()) continue;
    auto [slot, fresh] = index.try_emplace({rec->second.source, pair.second}, overdue.size());
    if (fresh) overdue.push_back(TransferLeaseGroup{rec->second.source, pair.second, {}});
    overdue[slot->second].keys.push_back(pair.first);
    if (++gathered >= kLeaseScanMaxKeys) break;
  }
  return overdue;
}

Outbox SchedulerState::expire_transfer_leases(uint64_t now_ns, uint64_t timeout_ns) {
  Outbox out;
  std::vector<TransferLeaseGroup> overdue = overdue_transfer_leases(now_ns, timeout_ns);
  if (overdue.empty()) return out;
  const std::string reason = transfer_timeout_reason(timeout_ns);
  for (const TransferLeaseGroup& g : overdue) {
    merge_outbox(out, handle_transfer_failed(g.keys, g.source, g.destination, reason));
  }
  return out;
}

}  // namespace lorvik::scheduler
