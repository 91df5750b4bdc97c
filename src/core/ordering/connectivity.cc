// Connectivity sets: for every node the input nodes it depends on and the
// output nodes that depend on it, held as shared interned sets so that the many
// nodes with the same connectivity share one instance, plus the max-dependents
// weight that feeds the sort key.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/ordering/order_internal.h"

namespace lorvik::ordering::detail {

namespace {

// The ids are mixed independently and summed (the lists are sorted, so order
// carries no information): no dependency chain, so long sets hash at memory speed.
uint64_t hash_ids(std::span<const uint32_t> ids) {
  uint64_t h = 0x9E3779B97F4A7C15ull * (ids.size() + 1);
  for (uint32_t id : ids) {
    uint64_t x = (id + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull;
    h += x ^ (x >> 29);
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h | 1;  // 0 marks sets that are not interned
}

}  // namespace

SetPool::SetPool() {
  starts_.push_back(nullptr);
  sizes_.push_back(0);
  hashes_.push_back(0);
  table_.assign(64, kEmptySlot);
}

// Ids live in large blocks that never move: a growing vector would copy
// everything written so far at each doubling, and fault the new pages in again.
uint32_t* SetPool::reserve_tail(size_t extra) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < extra) {
    size_t capacity = std::max<size_t>(kBlockIds, extra);
    blocks_.push_back(Block{std::unique_ptr<uint32_t[]>(new uint32_t[capacity]), 0, capacity});
  }
  Block& block = blocks_.back();
  return block.ids.get() + block.used;
}

uint32_t SetPool::make_singleton(uint32_t id) {
  uint32_t* at = reserve_tail(1);
  *at = id;
  blocks_.back().used += 1;
  starts_.push_back(at);
  sizes_.push_back(1);
  hashes_.push_back(0);
  return static_cast<uint32_t>(sizes_.size() - 1);
}

void SetPool::grow_table() {
  std::vector<uint64_t> bigger(table_.size() * 2, kEmptySlot);
  const size_t mask = bigger.size() - 1;
  for (uint64_t entry : table_) {
    if (entry == kEmptySlot) continue;
    size_t slot = hashes_[static_cast<uint32_t>(entry)] & mask;
    while (bigger[slot] != kEmptySlot) slot = (slot + 1) & mask;
    bigger[slot] = entry;
  }
  table_.swap(bigger);
}

uint32_t SetPool::intern(std::span<const uint32_t> sorted_ids) {
  uint32_t* at = reserve_tail(sorted_ids.size());
  std::copy(sorted_ids.begin(), sorted_ids.end(), at);
  return intern_tail(at, sorted_ids.size());
}

uint32_t SetPool::intern_union(uint32_t a, uint32_t b) {
  if (sizes_[a] == 0) return b;
  if (sizes_[b] == 0) return a;
  uint32_t* at = reserve_tail(static_cast<size_t>(sizes_[a]) + sizes_[b]);
  auto first = ids(a), second = ids(b);
  uint32_t* end;
  if (first.back() < second.front()) {
    end = std::copy(second.begin(), second.end(), std::copy(first.begin(), first.end(), at));
  } else if (second.back() < first.front()) {
    end = std::copy(first.begin(), first.end(), std::copy(second.begin(), second.end(), at));
  } else {
    end = std::set_union(first.begin(), first.end(), second.begin(), second.end(), at);
  }
  return intern_tail(at, static_cast<size_t>(end - at));
}

uint32_t SetPool::intern_tail(uint32_t* at, size_t size) {
  std::span<const uint32_t> tail(at, size);
  const uint64_t h = hash_ids(tail);
  const uint64_t tag = h & 0xFFFFFFFF00000000ull;
  size_t mask = table_.size() - 1;
  size_t slot = h & mask;
  for (; table_[slot] != kEmptySlot; slot = (slot + 1) & mask) {
    if ((table_[slot] & 0xFFFFFFFF00000000ull) != tag) continue;
    uint32_t s = static_cast<uint32_t>(table_[slot]);
    if (hashes_[s] == h && sizes_[s] == size && std::ranges::equal(ids(s), tail)) return s;  // the tail is reused
  }
  blocks_.back().used += size;
  starts_.push_back(at);
  sizes_.push_back(static_cast<uint32_t>(size));
  hashes_.push_back(h);
  uint32_t s = static_cast<uint32_t>(sizes_.size() - 1);
  table_[slot] = tag | s;
  if (++interned_ * 2 >= table_.size()) grow_table();
  return s;
}

void SetPool::drop_contents() {
  std::vector<Block>().swap(blocks_);
  starts_ = {};
  hashes_ = {};
  table_ = {};
}

namespace {

// Open-addressing map from an ordered pair of set indices to a set index: the
// memo for the common two-instance case, without a node allocation per entry.
class PairMemo {
 public:
  // Returns the slot for the pair and whether it was just created.
  std::pair<uint32_t*, bool> find_or_insert(uint32_t a, uint32_t b) {
    if ((used_ + 1) * 2 > keys_.size()) grow();
    const uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
    size_t slot = mix(key) & (keys_.size() - 1);
    while (keys_[slot] != kEmpty) {
      if (keys_[slot] == key) return {&values_[slot], false};
      slot = (slot + 1) & (keys_.size() - 1);
    }
    keys_[slot] = key;
    ++used_;
    return {&values_[slot], true};
  }

 private:
  static constexpr uint64_t kEmpty = ~0ull;  // pair (kNone, kNone) never occurs
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return x;
  }
  void grow() {
    std::vector<uint64_t> old_keys(std::max<size_t>(64, keys_.size() * 2), kEmpty);
    std::vector<uint32_t> old_values(old_keys.size());
    old_keys.swap(keys_);
    old_values.swap(values_);
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == kEmpty) continue;
      size_t slot = mix(old_keys[i]) & (keys_.size() - 1);
      while (keys_[slot] != kEmpty) slot = (slot + 1) & (keys_.size() - 1);
      keys_[slot] = old_keys[i];
      values_[slot] = old_values[i];
    }
  }
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> values_;
  size_t used_ = 0;
};

struct IdListHash {
  size_t operator()(const std::vector<uint32_t>& ids) const { return hash_ids(ids); }
};

// Whether sorted `part` is contained in sorted `whole`.
bool is_subset(std::span<const uint32_t> part, std::span<const uint32_t> whole) {
  if (part.size() > whole.size()) return false;
  if (part.empty()) return true;
  if (part.front() < whole.front() || part.back() > whole.back()) return false;
  if (part.size() * 16 < whole.size()) {
    auto from = whole.begin();
    for (uint32_t id : part) {
      from = std::lower_bound(from, whole.end(), id);
      if (from == whole.end() || *from != id) return false;
    }
    return true;
  }
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// The set a node holds given the distinct instances its row brings, in row
// order: the first when it already holds all the others, else their interned union.
uint32_t combine(SetPool& pool, const std::vector<uint32_t>& collected, std::vector<uint32_t>& merged,
                 std::vector<uint32_t>& scratch) {
  auto first = pool.ids(collected[0]);
  bool all_subsets = true;
  for (size_t i = 1; i < collected.size() && all_subsets; ++i) all_subsets = is_subset(pool.ids(collected[i]), first);
  if (all_subsets) return collected[0];
  if (collected.size() == 2) return pool.intern_union(collected[0], collected[1]);
  merged.assign(first.begin(), first.end());
  for (size_t i = 1; i < collected.size(); ++i) {
    auto more = pool.ids(collected[i]);
    scratch.clear();
    std::set_union(merged.begin(), merged.end(), more.begin(), more.end(), std::back_inserter(scratch));
    merged.swap(scratch);
  }
  return pool.intern(merged);
}

// One walk from the roots of `follow` (alive nodes with an empty row) along
// `other`, giving every node the shared set of roots it reaches. With
// `weights` it also fills the max-dependents weight.
void connecting_to_roots(Graph& g, const Csr& follow, const Csr& other, SetPool& pool, std::vector<uint32_t>& sets,
                         std::vector<uint32_t>* weights) {
  const uint32_t count = g.node_count;
  sets.assign(count, 0);
  if (weights) weights->assign(count, 0);
  // need[x] reaches 0 exactly once, so every node is pushed and handled once.
  std::vector<uint32_t> need(count);
  for (uint32_t x = 0; x < count; ++x) need[x] = follow.row_len(x);
  std::vector<uint32_t> stack, seeds;
  stack.reserve(count);

  for (uint32_t x = 0; x < count; ++x) {
    if (!g.has(x, kAlive) || follow.row_len(x) != 0) continue;
    seeds.push_back(x);
    sets[x] = pool.make_singleton(x);
    if (weights) (*weights)[x] = other.row_len(x);
    for (uint32_t y : other.row(x)) {
      if (--need[y] == 0) stack.push_back(y);
    }
  }

  std::vector<uint32_t> collected;
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> merged, scratch;
  std::unordered_map<std::vector<uint32_t>, uint32_t, IdListHash> combined;
  PairMemo pairs;
  // Each node only needs its row's entries handled first, and the sets it
  // ends up with do not depend on which such order is taken (unions are
  // interned by content). First in, first out walks the graph level by level,
  // which reads far less scattered memory than depth first.
  for (size_t head = 0; head < stack.size(); ++head) {
    uint32_t k = stack[head];
    for (uint32_t y : other.row(k)) {
      if (--need[y] == 0) stack.push_back(y);
    }

    auto row = follow.row(k);
    collected.clear();
    uint32_t best_weight = 0;
    const bool use_hash = row.size() > 32;
    if (use_hash) seen.clear();
    for (uint32_t e : row) {
      uint32_t s = sets[e];
      bool fresh = use_hash ? seen.insert(s).second
                            : std::find(collected.begin(), collected.end(), s) == collected.end();
      if (!fresh) continue;
      collected.push_back(s);
      if (weights) best_weight = std::max(best_weight, (*weights)[e]);
    }
    if (weights) (*weights)[k] = best_weight;

    if (collected.size() == 1) {
      sets[k] = collected[0];
      continue;
    }
    // Nodes that bring the same instances in the same order get the same
    // answer; butterflies and fan-ins repeat combinations many times over, and
    // building each large union afresh would cost its size every time. Small
    // ones are cheaper to rebuild than to look up in a table that misses cache.
    size_t total_ids = 0;
    for (uint32_t s : collected) total_ids += pool.size_of(s);
    if (total_ids < 64) {
      sets[k] = combine(pool, collected, merged, scratch);
      continue;
    }
    if (collected.size() == 2) {
      auto [memo, fresh] = pairs.find_or_insert(collected[0], collected[1]);
      if (fresh) *memo = combine(pool, collected, merged, scratch);
      sets[k] = *memo;
      continue;
    }
    auto [memo, fresh] = combined.try_emplace(collected, 0);
    if (fresh) memo->second = combine(pool, collected, merged, scratch);
    sets[k] = memo->second;
  }
  for (uint32_t x : seeds) sets[x] = 0;
}

}  // namespace

void compute_connectivity(Graph& g) {
  connecting_to_roots(g, g.deps, g.dependents, g.input_sets, g.input_set, &g.weight);
  // From here on input sets are only ranked by size.
  g.input_sets.drop_contents();
  connecting_to_roots(g, g.dependents, g.deps, g.output_sets, g.output_set, nullptr);
}

void sort_by_key(const Graph& g, std::vector<uint32_t>& ids) {
  if (ids.size() > 16) {
    // Large lists often arrive in key order already (ids follow names).
    if (std::is_sorted(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return g.key_less(a, b); })) return;
    std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return g.key_less(a, b); });
    return;
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    uint32_t v = ids[i];
    size_t j = i;
    for (; j > 0 && g.key_less(v, ids[j - 1]); --j) ids[j] = ids[j - 1];
    ids[j] = v;
  }
}

}  // namespace lorvik::ordering::detail
