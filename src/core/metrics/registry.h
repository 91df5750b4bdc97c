// The counters, gauges and timers of one scheduler or one worker, and the one
// place their readers find them: the dashboard update, the Prometheus text
// and the module's metrics functions read through a Registry by name.
//
// Writers never go through the registry. A component asks its instance's
// registry once for its block (a struct of cells with a field list) and then
// adds to the block's cells directly: a relaxed atomic add, no look-up. Two
// instances in one process have two registries and share no cell.
//
//   struct LoopTimers {
//     metrics::Timer busy;
//     metrics::Cell chunks{0};
//     static constexpr auto metric_fields() {
//       return std::array{metrics::timer("loop_busy", &LoopTimers::busy),
//                         metrics::counter("chunks", &LoopTimers::chunks)};
//     }
//   };
//   std::shared_ptr<LoopTimers> mine = registry->block<LoopTimers>();
//   mine->busy.add(ns);                          // the hot path
//   registry->timer("loop_busy")->total_ns ...   // a reader
//
// Threads: cells are written and read from any thread with relaxed atomics,
// so a reading is each value current on its own, not a snapshot of the
// block. Making blocks and reading take the registry's mutex.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace lorvik::metrics {

using Cell = std::atomic<uint64_t>;

// Total nanoseconds and number of occurrences of one timed step.
struct Timer {
  Cell total_ns{0};
  Cell count{0};

  void add(uint64_t ns, uint64_t n = 1) {
    total_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(n, std::memory_order_relaxed);
  }
  void reset() {
    total_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
  }
};

enum class Kind : uint8_t {
  kCounter,  // only grows; zeroed by a reset
  kGauge,    // a current value, a time stamp or a count paired with another;
             // its writer sets it and a reset leaves it alone
  kTimer,    // total nanoseconds and count; zeroed by a reset
};

// One metric of a block: its name (unique in a registry, static text), kind
// and member.
template <class Block>
struct Field {
  std::string_view name;
  Kind kind;
  Cell Block::*cell = nullptr;    // counters and gauges
  Timer Block::*timer = nullptr;  // timers
  bool zeroed_by_reset = false;   // counters and timers always; gauges when asked
};

template <class Block>
constexpr Field<Block> counter(std::string_view name, Cell Block::*member) {
  return {name, Kind::kCounter, member, nullptr, true};
}
template <class Block>
constexpr Field<Block> gauge(std::string_view name, Cell Block::*member) {
  return {name, Kind::kGauge, member, nullptr};
}
// A gauge that a reset zeroes as well: a figure its writer recomputes now
// and then (the cluster's sums, a progress stamp), which reads 0 from the
// reset until its next refresh.
template <class Block>
constexpr Field<Block> reset_gauge(std::string_view name, Cell Block::*member) {
  return {name, Kind::kGauge, member, nullptr, true};
}
template <class Block>
constexpr Field<Block> timer(std::string_view name, Timer Block::*member) {
  return {name, Kind::kTimer, nullptr, member, true};
}

// A default-constructible struct whose `metric_fields()` lists its metrics.
template <class B>
concept MetricBlock = std::is_default_constructible_v<B> && requires {
  { B::metric_fields()[0] } -> std::convertible_to<Field<B>>;
};

// One metric as read.
struct Reading {
  std::string name;
  Kind kind = Kind::kCounter;
  uint64_t value = 0;  // a counter's or gauge's value, a timer's total nanoseconds
  uint64_t count = 0;  // a timer's count; 0 for the others
};

class Registry {
 public:
  // `role` names the kind of instance ("scheduler", "worker"): the process
  // totals add up the registries of one role.
  explicit Registry(std::string role);
  // Folds this registry's counters and timers into the process totals.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& role() const { return role_; }

  // This registry's one block of type B, made and registered on the first
  // ask. Two blocks naming one metric is a bug and aborts.
  template <MetricBlock B>
  std::shared_ptr<B> block();

  // A counter's or gauge's cell by name; null when no block registered one.
  const Cell* cell(std::string_view name) const;
  // A timer by name; null when no block registered one.
  const Timer* timer(std::string_view name) const;
  // Every metric, in the order the blocks were made and their fields listed.
  std::vector<Reading> read() const;
  // Zeroes every counter, timer and reset gauge.
  void reset();

 private:
  struct Entry {
    std::string_view name;
    Kind kind;
    Cell* cell;
    Timer* timer;
    bool zeroed_by_reset;
  };
  // Under mu_: the block registered for `type`, or null.
  std::shared_ptr<void> find_block(std::type_index type) const;
  // Under mu_: keeps `block` and lists its entries.
  void add_block(std::type_index type, std::shared_ptr<void> block, std::vector<Entry> entries);
  const Entry* find(std::string_view name) const;

  const std::string role_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> blocks_;  // guarded by mu_
  std::vector<Entry> entries_;                                             // guarded by mu_
};

template <MetricBlock B>
std::shared_ptr<B> Registry::block() {
  std::lock_guard lock(mu_);
  if (auto found = find_block(typeid(B))) return std::static_pointer_cast<B>(found);
  auto made = std::make_shared<B>();
  std::vector<Entry> entries;
  for (const Field<B>& f : B::metric_fields()) {
    entries.push_back(Entry{f.name, f.kind, f.cell ? &((*made).*f.cell) : nullptr,
                            f.timer ? &((*made).*f.timer) : nullptr, f.zeroed_by_reset});
  }
  add_block(typeid(B), made, std::move(entries));
  return made;
}

// The process's figures for the metrics functions: per name, the sum over
// every registry of `role` the process has had (each folds its counters and
// timers in as it goes) of counters and timers, and over the live ones of
// gauges. In the order names were first seen.
std::vector<Reading> process_totals(std::string_view role);
// Zeroes the counters, timers and reset gauges of every live registry, and
// the folded totals.
void reset_process_totals();

}  // namespace lorvik::metrics
