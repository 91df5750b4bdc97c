// The working state of one ordering call, shared by its stages: row building,
// normalisation with the cycle check, connectivity sets, and the walk that hands
// out priorities. Lives only for the duration of one order_indexed call.
#pragma once

#include <cstdint>
#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string>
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

// A run of consecutive node ids, lo to hi inclusive.
struct IdRun {
  uint32_t lo;
  uint32_t hi;
  bool operator==(const IdRun&) const = default;
};

// A handle on an immutable id set. A set that is one run of consecutive ids
// is held in the handle itself (lo in the low half, hi + 1 in the high half),
// so the commonest sets, singletons and blocks, take no storage and compare
// as plain numbers. Any other set is an index into its SetPool (high half
// zero); index 0 is the shared empty set, so the handle 0 is the empty set.
using SetRef = uint64_t;
inline constexpr SetRef kEmptySet = 0;

// Immutable id sets. A set is kept as its maximal runs of consecutive ids,
// ascending: connectivity follows the id layout of most large graphs (tree
// reductions, butterflies, blocked arrays), where a set of thousands of ids
// is one or a few runs. Sets of many runs are interned by content, so they
// are stored once; sets of a few runs are cheaper to store again than to look
// up in a table that misses cache, so two handles may hold equal content:
// `same` is the identity of a set.
class SetPool {
 public:
  SetPool();
  static bool is_run(SetRef s) { return (s >> 32) != 0; }
  static SetRef run_ref(uint32_t lo, uint32_t hi) { return (static_cast<uint64_t>(hi) + 1) << 32 | lo; }
  static IdRun run_of(SetRef s) { return IdRun{static_cast<uint32_t>(s), static_cast<uint32_t>((s >> 32) - 1)}; }

  // Room for `sets` more stored sets without moving the per-set arrays.
  void reserve(size_t sets);
  uint32_t size_of(SetRef s) const {
    return is_run(s) ? static_cast<uint32_t>(s >> 32) - static_cast<uint32_t>(s) : sizes_[s];
  }
  uint32_t run_count(SetRef s) const { return is_run(s) ? 1 : run_counts_[s]; }
  // The runs of s; a run held in the handle is copied to `one`, which must
  // outlive the view.
  std::span<const IdRun> runs(SetRef s, IdRun& one) const {
    if (is_run(s)) {
      one = run_of(s);
      return {&one, 1};
    }
    return {starts_[s], run_counts_[s]};
  }
  template <class Fn>
  void for_each_id(SetRef set, Fn&& fn) const {
    IdRun one;
    for (IdRun r : runs(set, one)) {
      for (uint32_t id = r.lo;; ++id) {
        fn(id);
        if (id == r.hi) break;
      }
    }
  }
  // Whether two sets have equal content.
  bool same(SetRef a, SetRef b) const {
    if (a == b) return true;
    // Stored sets have two or more runs, so never equal a single run.
    if (is_run(a) || is_run(b)) return false;
    if (sizes_[a] != sizes_[b] || (hashes_[a] != 0 && hashes_[b] != 0)) return false;  // interned sets are unique
    IdRun x, y;
    return std::ranges::equal(runs(a, x), runs(b, y));
  }
  uint64_t hash_of(SetRef set) const;
  // Whether the set is stored and interned: no other handle has its content.
  bool interned(SetRef s) const { return !is_run(s) && hashes_[s] != 0; }
  // Whether the set holds exactly the ascending unique `ids`.
  bool holds_exactly(SetRef set, std::span<const uint32_t> ids) const;
  // A set of canonical runs: an existing one with the same content or a new one.
  SetRef intern(std::span<const IdRun> runs);
  // The union of two sets.
  SetRef intern_union(SetRef a, SetRef b);

 private:
  // Room for `extra` runs at the end of the pool; nothing is committed until
  // intern_tail keeps them.
  IdRun* reserve_tail(size_t extra);
  // Keeps the `count` runs holding `size` ids written at `at` after reserve_tail,
  // or an interned set with the same content.
  SetRef intern_tail(IdRun* at, size_t count, uint32_t size);
  void grow_table();

  static constexpr size_t kBlockRuns = size_t{1} << 17;
  static constexpr size_t kInternFromRuns = 5;
  struct Block {
    std::unique_ptr<IdRun[]> runs;
    size_t used;
    size_t capacity;
  };
  std::vector<Block> blocks_;
  std::vector<const IdRun*> starts_;
  std::vector<uint32_t> run_counts_;
  std::vector<uint32_t> sizes_;
  // Open addressing over interned sets: the high half of the hash beside the
  // set index, so a probe rarely leaves the table; kEmptySlot when free.
  static constexpr uint64_t kEmptySlot = ~0ull;
  std::vector<uint64_t> table_;
  std::vector<uint64_t> hashes_;  // content hash of interned sets, 0 for the others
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
  std::vector<uint32_t> unmet;   // unplaced entries of the reduced dependency row

  // Attached lists as linked stacks: the last attached is taken first. The
  // heads are allocated by the first attach.
  std::vector<uint32_t> attached_head;
  std::vector<uint32_t> attached_node;
  std::vector<uint32_t> attached_next;

  SetPool output_sets;
  std::vector<SetRef> output_set;
  // A node-sized working array the connectivity walks are done with, for the
  // ordering walk to reuse rather than fault in fresh pages.
  std::vector<uint32_t> spare;

  bool has(uint32_t x, uint8_t f) const { return (flags[x] & f) != 0; }
  void set(uint32_t x, uint8_t f) { flags[x] |= f; }
  void clear(uint32_t x, uint8_t f) { flags[x] &= static_cast<uint8_t>(~f); }

  std::string_view name(uint32_t x) const { return x < n ? keys[x] : external_names[x - n]; }
  void attach(uint32_t carrier, uint32_t data) {
    if (attached_head.empty()) attached_head.assign(node_count, kNone);  // most graphs never attach
    attached_node.push_back(data);
    attached_next.push_back(attached_head[carrier]);
    attached_head[carrier] = static_cast<uint32_t>(attached_node.size() - 1);
  }

  // The sort key of every node packed into one cache line's worth, so a
  // comparison reads two of these instead of five scattered arrays and the
  // names. `name_word`, `name_word2` and `name_tail` hold twenty name bytes,
  // big-endian and zero-padded, from past the prefix that every name shares;
  // equal words fall back to the full names.
  struct PackedKey {
    uint64_t total;
    uint32_t dep_count;
    uint32_t input_size;
    uint32_t weight;
    uint32_t name_tail;  // four more name bytes in what would be padding
    uint64_t name_word;
    uint64_t name_word2;
  };
  std::unique_ptr<PackedKey[]> packed_keys;  // written whole by prepare_keys, so left uninitialised until then
  size_t shared_name_prefix = 0;
  // Makes every key with its name words and zero counts.
  void prepare_keys();
  // The counts of x's key: total dependencies (paths, saturating), reduced
  // dependency count, input-set size and max-dependents weight.
  void write_key(uint32_t x, uint64_t total, uint32_t dep_count, uint32_t input_size, uint32_t weight) {
    PackedKey& k = packed_keys[x];
    k.total = total;
    k.dep_count = dep_count;
    k.input_size = input_size;
    k.weight = weight;
  }

  // Sort-key order: total ascending, dependency count ascending, input-set size
  // ascending, weight descending, name byte-wise with the shorter prefix first.
  int compare_key(uint32_t a, uint32_t b) const {
    const PackedKey& ka = packed_keys[a];
    const PackedKey& kb = packed_keys[b];
    if (ka.total != kb.total) return ka.total < kb.total ? -1 : 1;
    if (ka.dep_count != kb.dep_count) return ka.dep_count < kb.dep_count ? -1 : 1;
    if (ka.input_size != kb.input_size) return ka.input_size < kb.input_size ? -1 : 1;
    if (ka.weight != kb.weight) return ka.weight > kb.weight ? -1 : 1;
    if (ka.name_word != kb.name_word) return ka.name_word < kb.name_word ? -1 : 1;
    if (ka.name_word2 != kb.name_word2) return ka.name_word2 < kb.name_word2 ? -1 : 1;
    if (ka.name_tail != kb.name_tail) return ka.name_tail < kb.name_tail ? -1 : 1;
    int c = name(a).compare(name(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  bool key_less(uint32_t a, uint32_t b) const { return compare_key(a, b) < 0; }
};

// Takes out alias outputs and detaches shared data inputs and reduces the rows.
void normalise(Graph& g);

// Sort keys (totals, input-set sizes, weights) in one topological walk, then
// output sets; returns the cycle when the graph has one.
Result<void, OrderError> compute_connectivity(Graph& g);

// The names along one cycle among the alive nodes a topological walk left
// unreached (`reached` is zero for them).
std::vector<std::string> find_cycle(const Graph& g, const std::vector<uint8_t>& reached);

// Gives every unplaced node its priority.
Result<void, OrderError> assign_priorities(Graph& g);

// Stable in-place sort of ids by sort key (rows are short; long ones fall back to std::stable_sort).
void sort_by_key_slow(const Graph& g, std::vector<uint32_t>& ids);
inline void sort_by_key(const Graph& g, std::vector<uint32_t>& ids) {
  if (ids.size() < 2) return;
  if (ids.size() == 2) {
    if (g.key_less(ids[1], ids[0])) std::swap(ids[0], ids[1]);
    return;
  }
  sort_by_key_slow(g, ids);
}

}  // namespace lorvik::ordering::detail
