// The working state of one ordering call, shared by its stages: row building,
// normalisation with the cycle check, connectivity sets, and the walk that hands
// out priorities. Lives only for the duration of one order_indexed call.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/ordering/order.h"

namespace lorvik::ordering::detail {

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Per-node flag bits, one byte per node.
enum NodeFlag : uint8_t {
  kTask = 1 << 0,       // bit 0 of the caller's is_task byte
  kOutput = 1 << 1,     // no alive node depends on it
  kInput = 1 << 2,      // it has no dependencies left
  kAlive = 1 << 3,      // still part of the graph
  kPlaced = 1 << 4,     // has its priority
  kDetached = 1 << 5,   // shared data input carried by its dependents
  kReachable = 1 << 6,  // a dependency is placed, the node itself is not
  kWalked = 1 << 7,     // last node of a path followed by runnable processing
};

// Immutable sorted id sets, shared by index. Index 0 is the shared empty set.
// Unions are interned by content, so equal content means one index among them.
class SetPool {
 public:
  SetPool();
  uint32_t size_of(uint32_t set) const { return sizes_[set]; }
  std::span<const uint32_t> ids(uint32_t set) const { return {starts_[set], sizes_[set]}; }
  // A new singleton, never interned.
  uint32_t make_singleton(uint32_t id);
  // Interns sorted unique ids: returns an existing set with the same content or a new one.
  uint32_t intern(std::span<const uint32_t> sorted_ids);
  // The interned union of two sets, built in place.
  uint32_t intern_union(uint32_t a, uint32_t b);
  // Frees the ids of every set and the intern table; sizes stay readable.
  void drop_contents();

 private:
  // Room for `extra` ids at the end of the pool; nothing is committed until
  // intern_tail keeps them.
  uint32_t* reserve_tail(size_t extra);
  // Interns the `size` ids written at `at` by the caller after reserve_tail.
  uint32_t intern_tail(uint32_t* at, size_t size);
  void grow_table();

  static constexpr size_t kBlockIds = size_t{1} << 18;
  struct Block {
    std::unique_ptr<uint32_t[]> ids;
    size_t used;
    size_t capacity;
  };
  std::vector<Block> blocks_;
  std::vector<const uint32_t*> starts_;
  std::vector<uint32_t> sizes_;
  // Open addressing over interned sets: the high half of the hash beside the
  // set index, so a probe rarely leaves the table; kEmptySlot when free.
  static constexpr uint64_t kEmptySlot = ~0ull;
  std::vector<uint64_t> table_;
  std::vector<uint64_t> hashes_; // hash of every set, 0 for non-interned ones
  size_t interned_ = 0;
};

struct Graph {
  uint32_t n = 0;  // tasks
  uint32_t node_count = 0;
  std::span<const std::string_view> keys;
  std::vector<std::string_view> external_names;  // by node id - n, sorted

  Csr deps;        // reduced after normalisation, rows ascending
  Csr dependents;  // reverse of deps
  std::vector<uint8_t> flags;
  uint64_t output_count = 0;
  uint64_t input_count = 0;
  uint64_t remaining = 0;
  uint64_t alias_count = 0;

  std::vector<uint64_t> priority;
  std::vector<uint64_t> total;   // total dependencies (paths, saturating)
  std::vector<uint32_t> unmet;   // unplaced entries of the reduced dependency row

  // Attached lists as linked stacks: the last attached is taken first.
  std::vector<uint32_t> attached_head;
  std::vector<uint32_t> attached_node;
  std::vector<uint32_t> attached_next;

  SetPool input_sets;   // contents dropped once the weights are known; sizes kept
  SetPool output_sets;
  std::vector<uint32_t> input_set;
  std::vector<uint32_t> output_set;
  std::vector<uint32_t> weight;  // max-dependents weight

  bool has(uint32_t x, uint8_t f) const { return (flags[x] & f) != 0; }
  void set(uint32_t x, uint8_t f) { flags[x] |= f; }
  void clear(uint32_t x, uint8_t f) { flags[x] &= static_cast<uint8_t>(~f); }

  std::string_view name(uint32_t x) const { return x < n ? keys[x] : external_names[x - n]; }
  void attach(uint32_t carrier, uint32_t data) {
    attached_node.push_back(data);
    attached_next.push_back(attached_head[carrier]);
    attached_head[carrier] = static_cast<uint32_t>(attached_node.size() - 1);
  }

  // Sort-key order: total ascending, dependency count ascending, input-set size
  // ascending, weight descending, name byte-wise with the shorter prefix first.
  int compare_key(uint32_t a, uint32_t b) const {
    if (total[a] != total[b]) return total[a] < total[b] ? -1 : 1;
    uint32_t da = deps.row_len(a), db = deps.row_len(b);
    if (da != db) return da < db ? -1 : 1;
    uint32_t ia = input_sets.size_of(input_set[a]), ib = input_sets.size_of(input_set[b]);
    if (ia != ib) return ia < ib ? -1 : 1;
    if (weight[a] != weight[b]) return weight[a] > weight[b] ? -1 : 1;
    int c = name(a).compare(name(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  bool key_less(uint32_t a, uint32_t b) const { return compare_key(a, b) < 0; }
};

// Takes out alias outputs and detaches shared data inputs, reduces the rows and
// computes the totals; returns the cycle when the graph has one.
Result<void, OrderError> normalise(Graph& g);

// Input sets with weights, then output sets.
void compute_connectivity(Graph& g);

// Gives every unplaced node its priority.
Result<void, OrderError> assign_priorities(Graph& g);

// Stable in-place sort of ids by sort key (rows are short; long ones fall back to std::stable_sort).
void sort_by_key(const Graph& g, std::vector<uint32_t>& ids);

}  // namespace lorvik::ordering::detail
