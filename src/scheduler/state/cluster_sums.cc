// The cluster sums and the pending-transfer byte figure, kept as the records
// they sum change, with the walks that recompute them for checks.
#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "scheduler/state/state.h"

namespace lorvik::scheduler {

namespace {

// The sums a heartbeat's report feeds, each beside the report's field: one
// list serves adding, taking away and replacing.
constexpr std::array kReportShares = {
    std::pair{&ClusterSums::spill_count, &WorkerMetrics::spill_count},
    std::pair{&ClusterSums::spill_bytes, &WorkerMetrics::cumulative_spill_bytes},
    std::pair{&ClusterSums::unspill_count, &WorkerMetrics::unspill_count},
    std::pair{&ClusterSums::unspill_bytes, &WorkerMetrics::unspill_bytes},
    std::pair{&ClusterSums::disk_write_ns, &WorkerMetrics::spill_write_ns},
    std::pair{&ClusterSums::fsync_ns, &WorkerMetrics::spill_fsync_ns},
    std::pair{&ClusterSums::disk_read_ns, &WorkerMetrics::unspill_read_ns},
    std::pair{&ClusterSums::exec_ns, &WorkerMetrics::exec_call_ns},
    std::pair{&ClusterSums::bytes_sent, &WorkerMetrics::bytes_sent},
    std::pair{&ClusterSums::bytes_received, &WorkerMetrics::bytes_received},
    std::pair{&ClusterSums::send_count, &WorkerMetrics::send_count},
    std::pair{&ClusterSums::send_ns, &WorkerMetrics::send_ns},
    std::pair{&ClusterSums::recv_count, &WorkerMetrics::recv_count},
    std::pair{&ClusterSums::memory_used, &WorkerMetrics::memory_bytes},
};

// Calls f(sum, field) for each pair of the list, with both member pointers
// constants: a loop over the list read each pair from memory and moved
// every figure through a computed address, which cost a heartbeat more than
// the arithmetic.
template <class F>
void for_each_share(F&& f) {
  // Expands to one call of f per pair, in list order. Each call passes different types, so f must
  // be generic and read the member pointers through `.value`, which is a compile-time constant.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<decltype(kReportShares[I].first), kReportShares[I].first>{},
       std::integral_constant<decltype(kReportShares[I].second), kReportShares[I].second>{}),
     ...);
  }(std::make_index_sequence<kReportShares.size()>{});
}

uint64_t non_negative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

}  // namespace

// An absent memory limit counts as 0, so the cluster limit covers just the workers that state one.
void ClusterSums::add(const SchedWorkerState& ws) noexcept {
  workers += 1;
  threads += ws.nthreads;
  memory_limit += ws.memory_limit.value_or(0);
  paused_workers += ws.metrics.paused ? 1 : 0;
  for_each_share([&](auto sum, auto field) { this->*sum.value += ws.metrics.*field.value; });
}

// Takes away exactly what add put in, so `ws` must still hold the figures the sums have for it. A
// metric changed on the worker without replace_report or a raise_ method would leave the
// difference in the sum for good.
void ClusterSums::remove(const SchedWorkerState& ws) noexcept {
  workers -= 1;
  threads -= ws.nthreads;
  memory_limit -= ws.memory_limit.value_or(0);
  paused_workers -= ws.metrics.paused ? 1 : 0;
  for_each_share([&](auto sum, auto field) { this->*sum.value -= ws.metrics.*field.value; });
}

void ClusterSums::replace_report(const WorkerMetrics& before, const WorkerMetrics& after) noexcept {
  // The difference is unsigned and wraps: from paused to not paused it is 0 - 1, the largest
  // 64-bit value, and adding that lowers the count by one.
  paused_workers += static_cast<uint64_t>(after.paused) - static_cast<uint64_t>(before.paused);
  // A report may be lower than the one before: 10 followed by 4 takes the sum down by 6, so it
  // still equals what a fresh walk would find.
  for_each_share([&](auto sum, auto field) { this->*sum.value += after.*field.value - before.*field.value; });
}

ClusterSums SchedulerState::walk_cluster_sums() const {
  ClusterSums s;
  for (const auto& ws : workers_) s.add(*ws);
  return s;
}

// Worker and cluster rise by the same amount, which lets a later remove take the whole of it back.
// A negative size adds nothing to either.
void SchedulerState::raise_bytes_sent(SchedWorkerState& ws, int64_t nbytes) {
  ws.metrics.bytes_sent += non_negative(nbytes);
  cluster_sums.bytes_sent += non_negative(nbytes);
}

void SchedulerState::raise_bytes_received(SchedWorkerState& ws, int64_t nbytes) {
  ws.metrics.bytes_received += non_negative(nbytes);
  cluster_sums.bytes_received += non_negative(nbytes);
}

uint64_t PendingTransferMap::share(const PendingTransfer& rec) noexcept {
  uint64_t product = 0;
  // A count of 0 is charged as one transfer: 500 bytes with count 0 or 1 give 500, with count 3
  // give 1500. A product past 64 bits is held at the maximum, and as the same record gives the
  // same share each time, adding and subtracting it still cancel.
  if (__builtin_mul_overflow(non_negative(rec.nbytes), std::max<uint64_t>(rec.count, 1), &product)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return product;
}

void PendingTransferMap::insert_or_assign(const key_type& k, PendingTransfer rec) {
  // try_emplace leaves `rec` unmoved when the key is present, which is why it can be moved from
  // again below.
  auto [it, fresh] = map_.try_emplace(k, std::move(rec));
  if (!fresh) {
    bytes_ -= share(it->second);
    it->second = std::move(rec);
  }
  bytes_ += share(it->second);
}

void PendingTransferMap::insert_or_count(const key_type& k, PendingTransfer rec) {
  auto [it, fresh] = map_.try_emplace(k, std::move(rec));
  if (!fresh) {
    // The old share goes before the count changes, since share reads the count. The stored record
    // keeps its own fields and the new one is discarded.
    bytes_ -= share(it->second);
    it->second.count += 1;
  }
  bytes_ += share(it->second);
}

void PendingTransferMap::set_count(const_iterator it, uint64_t count) {
  // The record itself is not const: only the map's interface keeps it so.
  auto& rec = const_cast<PendingTransfer&>(it->second);
  bytes_ -= share(rec);
  rec.count = count;
  bytes_ += share(rec);
}

PendingTransfer PendingTransferMap::take(const_iterator it) {
  bytes_ -= share(it->second);
  // The share is already off and the record is moved out before the erase destroys it. `it` must
  // point at an entry and is invalid afterwards.
  PendingTransfer rec = std::move(const_cast<PendingTransfer&>(it->second));
  map_.erase(it);
  return rec;
}

void PendingTransferMap::erase(const_iterator it) {
  bytes_ -= share(it->second);
  map_.erase(it);
}

size_t PendingTransferMap::erase(const key_type& k) {
  auto it = map_.find(k);
  if (it == map_.end()) return 0;
  erase(it);
  return 1;
}

void PendingTransferMap::clear() noexcept {
  map_.clear();
  bytes_ = 0;
}

uint64_t PendingTransferMap::byte_total() const noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The cap applies to the returned figure, not to bytes_, so shares subtracted later still come
  // off the full sum.
  return bytes_ > kMax ? kMax : static_cast<uint64_t>(bytes_);
}

uint64_t PendingTransferMap::walk_byte_total() const noexcept {
  uint64_t total = 0;
  for (const auto& [pair, rec] : map_) {
    // Shares are never negative, so once the total overflows it stays past the maximum and the
    // walk can stop with the same capped answer as byte_total.
    if (__builtin_add_overflow(total, share(rec), &total)) return std::numeric_limits<uint64_t>::max();
  }
  return total;
}

}  // namespace lorvik::scheduler
