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

#include "core/ordering/id_sets.h"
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

// For every input node, the non-input outputs that depend on it, ascending:
// the input sets of the outputs, turned around. This is all the walk needs of
// output sets. An input's output set is a subset of the non-input outputs, so
// a set as large as that list is that list: such inputs are marked
// everywhere and keep no list. Lists are found by the inputs' ranks, the
// numbers the connectivity walk gave the inputs in its sets.
struct OutputLists {
  static constexpr uint64_t kEverywhere = uint64_t{1} << 63;
  uint64_t outputs = 0;  // how many non-input outputs there are
  // Per input rank, and one more: where its list starts in `stream` (it ends
  // where the next one starts), with kEverywhere or'ed in for inputs every
  // output depends on.
  std::vector<uint64_t> starts;
  // Per list, each output id as a varint of its distance past the previous
  // one plus one (the first from 0).
  std::vector<uint8_t> stream;

  bool everywhere(uint32_t input_rank) const { return (starts[input_rank] & kEverywhere) != 0; }
  // The size of the input's output set.
  uint64_t size(uint32_t input_rank) const {
    if (everywhere(input_rank)) return outputs;
    uint64_t count = 0;  // a varint ends at each byte below 0x80
    for (uint64_t at = begin(input_rank); at != end(input_rank); ++at) count += stream[at] < 0x80 ? 1u : 0u;
    return count;
  }
  template <class Fn>
  void for_each(uint32_t input_rank, Fn&& fn) const {
    const uint8_t* at = stream.data() + begin(input_rank);
    const uint8_t* const stop = stream.data() + end(input_rank);
    uint64_t next = 0;
    while (at != stop) {
      uint64_t gap;
      at = get_varint(at, gap);
      next += gap;
      fn(static_cast<uint32_t>(next));
      ++next;
    }
  }

 private:
  uint64_t begin(uint32_t input_rank) const { return starts[input_rank] & ~kEverywhere; }
  uint64_t end(uint32_t input_rank) const { return starts[input_rank + 1] & ~kEverywhere; }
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

  OutputLists output_lists;
  // A node-sized array from the connectivity walk, for the ordering walk to
  // reuse rather than fault in fresh pages: it holds every input's rank.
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
    const int c = compare_packed(packed_keys[a], packed_keys[b]);
    return c != 0 ? c : compare_names(a, b);
  }
  bool key_less(uint32_t a, uint32_t b) const { return compare_key(a, b) < 0; }
  // The order of two packed keys as far as they tell it; 0 when only the
  // full names can.
  static int compare_packed(const PackedKey& ka, const PackedKey& kb) {
    if (ka.total != kb.total) return ka.total < kb.total ? -1 : 1;
    if (ka.dep_count != kb.dep_count) return ka.dep_count < kb.dep_count ? -1 : 1;
    if (ka.input_size != kb.input_size) return ka.input_size < kb.input_size ? -1 : 1;
    if (ka.weight != kb.weight) return ka.weight > kb.weight ? -1 : 1;
    if (ka.name_word != kb.name_word) return ka.name_word < kb.name_word ? -1 : 1;
    if (ka.name_word2 != kb.name_word2) return ka.name_word2 < kb.name_word2 ? -1 : 1;
    if (ka.name_tail != kb.name_tail) return ka.name_tail < kb.name_tail ? -1 : 1;
    return 0;
  }
  int compare_names(uint32_t a, uint32_t b) const {
    const int c = name(a).compare(name(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
};

// Takes out alias outputs and detaches shared data inputs and reduces the rows.
void normalise(Graph& g);

// Sort keys (totals, input-set sizes, weights) in one topological walk that
// finds every node's input set, then the output lists; returns the cycle when
// the graph has one.
Result<void, OrderError> compute_connectivity(Graph& g);

// The names along one cycle among the alive nodes a topological walk left
// unreached (`reached` is zero for them).
std::vector<std::string> find_cycle(const Graph& g, const std::vector<uint8_t>& reached);

// Gives every unplaced node its priority.
Result<void, OrderError> assign_priorities(Graph& g);

// In-place sort of ascending ids by sort key, equal keys keeping id order
// (rows are short and sorted by insertion; long lists as copies of their keys).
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
