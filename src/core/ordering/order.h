// Static task ordering: one priority per task of a dependency graph, lower runs
// first, or the cycle that makes an order impossible. A pure function of its
// input (no state between calls, no settings, no threads); callers may run it on
// any thread, and the Python entry runs it with the interpreter lock released.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/shared.h"
#include "core/util/result.h"

namespace lorvik::ordering {

// Compressed rows of node ids: row i is targets[offsets[i] .. offsets[i+1]).
struct Csr {
  std::vector<uint32_t> offsets;  // node count + 1 values, first 0, never decreasing
  std::vector<uint32_t> targets;

  std::span<const uint32_t> row(uint32_t i) const {
    return {targets.data() + offsets[i], targets.data() + offsets[i + 1]};
  }
  uint32_t row_len(uint32_t i) const { return offsets[i + 1] - offsets[i]; }
  uint32_t node_count() const { return static_cast<uint32_t>(offsets.size() - 1); }
};

// The reverse rows of `rows` over `node_count` nodes: row t lists, in ascending
// order, every j whose row holds t.
Csr reverse_csr(const Csr& rows, uint32_t node_count);

enum class OrderErrorKind { Cycle, Invalid, Internal };

// Why an ordering failed. `Cycle` carries the keys along one dependency cycle
// in path order (and reads "Cycle detected between the following keys:", then
// one "\n  -> key" line each); `Invalid` reads "order(): " and what was wrong;
// `Internal` is a broken consistency check of the algorithm itself (never
// expected; reported rather than aborting the host process).
struct OrderError : BasicError<OrderErrorKind> {
  using Kind = OrderErrorKind;
  std::vector<std::string> cycle;  // Cycle only

  OrderError() = default;
  static OrderError invalid(std::string msg) { return OrderError(Kind::Invalid, "order()", std::move(msg)); }
  static OrderError internal(std::string msg) { return OrderError(Kind::Internal, std::move(msg)); }
  static OrderError cycle_of(std::vector<std::string> keys);

  // The same as `what()`, e.g. "order(): duplicate external key: x".
  std::string display() const { return what(); }
  bool operator==(const OrderError&) const = default;

 private:
  OrderError(Kind k, std::string msg, std::optional<std::string> det = std::nullopt)
      : BasicError(k, std::move(msg), std::move(det)) {}
};

using OrderResult = Result<std::vector<uint64_t>, OrderError>;

// Orders the n tasks named by `keys`. Task i depends on the ids
// dep_targets[dep_ends[i-1] .. dep_ends[i]); an id below n names a task, an id
// n+j names external_keys[j] (already available data, given no result entry).
// Bit 0 of is_task[i] marks a real task; a clear bit marks a data or alias node.
// Returns n priorities indexed by task id.
OrderResult order_indexed(std::span<const std::string_view> keys, std::span<const uint32_t> dep_ends,
                          std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
                          std::span<const std::string_view> external_keys);

// The same over shared keys, for callers that hold task records.
OrderResult order_indexed(std::span<const Key> keys, std::span<const uint32_t> dep_ends,
                          std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
                          std::span<const Key> external_keys);

}  // namespace lorvik::ordering
