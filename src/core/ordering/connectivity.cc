// Connectivity sets: for every node the input nodes it depends on and the
// output nodes that depend on it, held as shared interned sets so that the many
// nodes with the same connectivity share one instance, plus the max-dependents
// weight that feeds the sort key.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/ordering/order_internal.h"

namespace lorvik::ordering::detail {

namespace {

// The runs are mixed independently and summed (the lists are sorted, so order
// carries no information): no dependency chain, so long sets hash at memory speed.
uint64_t hash_runs(std::span<const IdRun> runs) {
  uint64_t h = 0x9E3779B97F4A7C15ull * (runs.size() + 1);
  for (IdRun r : runs) {
    uint64_t x = ((static_cast<uint64_t>(r.hi) << 32 | r.lo) + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull;
    h += x ^ (x >> 29);
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h | 1;  // 0 marks sets that are not interned
}

// Appends run r to the runs ending at `out`, joining it to the last one when
// they touch or overlap; the input comes in ascending order of lo.
inline IdRun* push_run(IdRun* begin, IdRun* out, IdRun r) {
  if (out != begin && static_cast<uint64_t>(out[-1].hi) + 1 >= r.lo) {
    if (r.hi > out[-1].hi) out[-1].hi = r.hi;
    return out;
  }
  *out = r;
  return out + 1;
}

// The canonical runs of the union of two canonical run lists, written at `out`
// (room for both); returns the end and adds the id count to `size`.
IdRun* merge_runs(std::span<const IdRun> a, std::span<const IdRun> b, IdRun* out, uint32_t& size) {
  IdRun* begin = out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    IdRun next = (j == b.size() || (i < a.size() && a[i].lo <= b[j].lo)) ? a[i++] : b[j++];
    out = push_run(begin, out, next);
  }
  size = 0;
  for (IdRun* r = begin; r != out; ++r) size += r->hi - r->lo + 1;
  return out;
}

}  // namespace

SetPool::SetPool() {
  starts_.push_back(nullptr);
  run_counts_.push_back(0);
  sizes_.push_back(0);
  hashes_.push_back(0);
  table_.assign(64, kEmptySlot);
}

void SetPool::reserve(size_t sets) {
  const size_t want = sizes_.size() + sets;
  starts_.reserve(want);
  run_counts_.reserve(want);
  sizes_.reserve(want);
  hashes_.reserve(want);
}

uint64_t SetPool::hash_of(SetRef set) const {
  if (!is_run(set) && hashes_[set] != 0) return hashes_[set];
  IdRun one;
  return hash_runs(runs(set, one));
}

bool SetPool::holds_exactly(SetRef set, std::span<const uint32_t> ids) const {
  if (ids.size() != size_of(set)) return false;
  size_t at = 0;
  IdRun one;
  for (IdRun r : runs(set, one)) {
    for (uint32_t id = r.lo;; ++id) {
      if (ids[at++] != id) return false;
      if (id == r.hi) break;
    }
  }
  return true;
}

// Runs live in large blocks that never move: a growing vector would copy
// everything written so far at each doubling, and fault the new pages in again.
IdRun* SetPool::reserve_tail(size_t extra) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < extra) {
    size_t capacity = std::max<size_t>(kBlockRuns, extra);
    blocks_.push_back(Block{std::unique_ptr<IdRun[]>(new IdRun[capacity]), 0, capacity});
  }
  Block& block = blocks_.back();
  return block.runs.get() + block.used;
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

SetRef SetPool::intern(std::span<const IdRun> runs) {
  if (runs.empty()) return kEmptySet;
  if (runs.size() == 1) return run_ref(runs[0].lo, runs[0].hi);
  IdRun* at = reserve_tail(runs.size());
  std::copy(runs.begin(), runs.end(), at);
  uint32_t size = 0;
  for (IdRun r : runs) size += r.hi - r.lo + 1;
  return intern_tail(at, runs.size(), size);
}

SetRef SetPool::intern_union(SetRef a, SetRef b) {
  if (a == kEmptySet) return b;
  if (b == kEmptySet) return a;
  if (is_run(a) && is_run(b)) {
    // Two blocks: one block again when they touch, as in every reduction step.
    IdRun x = run_of(a), y = run_of(b);
    if (y.lo < x.lo) std::swap(x, y);
    if (static_cast<uint64_t>(x.hi) + 1 >= y.lo) return run_ref(x.lo, std::max(x.hi, y.hi));
  }
  IdRun one_a, one_b;
  auto ra = runs(a, one_a), rb = runs(b, one_b);
  IdRun* at = reserve_tail(ra.size() + rb.size());
  uint32_t size = 0;
  IdRun* end = merge_runs(ra, rb, at, size);
  const size_t count = static_cast<size_t>(end - at);
  if (count == 1) return run_ref(at->lo, at->hi);  // nothing was kept at the tail
  return intern_tail(at, count, size);
}

SetRef SetPool::intern_tail(IdRun* at, size_t count, uint32_t size) {
  std::span<const IdRun> tail(at, count);
  if (count < kInternFromRuns) {
    blocks_.back().used += count;
    starts_.push_back(at);
    run_counts_.push_back(static_cast<uint32_t>(count));
    sizes_.push_back(size);
    hashes_.push_back(0);
    return sizes_.size() - 1;
  }
  const uint64_t h = hash_runs(tail);
  const uint64_t tag = h & 0xFFFFFFFF00000000ull;
  size_t mask = table_.size() - 1;
  size_t slot = h & mask;
  for (; table_[slot] != kEmptySlot; slot = (slot + 1) & mask) {
    if ((table_[slot] & 0xFFFFFFFF00000000ull) != tag) continue;
    uint32_t s = static_cast<uint32_t>(table_[slot]);
    IdRun unused;
    if (hashes_[s] == h && sizes_[s] == size && std::ranges::equal(runs(s, unused), tail)) return s;  // the tail is reused
  }
  blocks_.back().used += count;
  starts_.push_back(at);
  run_counts_.push_back(static_cast<uint32_t>(count));
  sizes_.push_back(size);
  hashes_.push_back(h);
  uint32_t s = static_cast<uint32_t>(sizes_.size() - 1);
  table_[slot] = tag | s;
  if (++interned_ * 2 >= table_.size()) grow_table();
  return s;
}

namespace {

// Open-addressing map from an ordered pair of sets to a set: the memo for the
// common two-instance case, without a node allocation per entry.
class PairMemo {
 public:
  // Returns the slot for the pair and whether it was just created.
  std::pair<SetRef*, bool> find_or_insert(SetRef a, SetRef b) {
    if ((used_ + 1) * 2 > entries_.size()) grow();
    size_t slot = mix(a, b) & (entries_.size() - 1);
    while (entries_[slot].a != kEmpty) {
      if (entries_[slot].a == a && entries_[slot].b == b) return {&entries_[slot].value, false};
      slot = (slot + 1) & (entries_.size() - 1);
    }
    entries_[slot].a = a;
    entries_[slot].b = b;
    ++used_;
    return {&entries_[slot].value, true};
  }

 private:
  static constexpr SetRef kEmpty = ~0ull;  // never a handle: ids stay below kNone
  struct Entry {
    SetRef a = kEmpty, b = kEmpty, value = 0;
  };
  static uint64_t mix(SetRef a, SetRef b) {
    uint64_t x = a * 0x9E3779B97F4A7C15ull ^ b;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return x;
  }
  void grow() {
    std::vector<Entry> old(std::max<size_t>(64, entries_.size() * 2));
    old.swap(entries_);
    for (const Entry& e : old) {
      if (e.a == kEmpty) continue;
      size_t slot = mix(e.a, e.b) & (entries_.size() - 1);
      while (entries_[slot].a != kEmpty) slot = (slot + 1) & (entries_.size() - 1);
      entries_[slot] = e;
    }
  }
  std::vector<Entry> entries_;
  size_t used_ = 0;
};

struct IdListHash {
  size_t operator()(const std::vector<SetRef>& sets) const {
    uint64_t h = 0x9E3779B97F4A7C15ull * (sets.size() + 1);
    for (SetRef s : sets) h = (h ^ s) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
  }
};

// Working lists of a walk, kept from the first walk for the second.
struct WalkBuffers {
  std::vector<uint32_t> need, stack, seeds;
};

// Whether `part` is contained in `whole`, both canonical runs. Runs of `whole`
// are maximal, so each run of `part` must lie inside a single one of them.
bool is_subset(const SetPool& pool, SetRef part_set, SetRef whole_set) {
  if (pool.size_of(part_set) > pool.size_of(whole_set)) return false;
  IdRun one_part, one_whole;
  auto part = pool.runs(part_set, one_part), whole = pool.runs(whole_set, one_whole);
  if (part.empty()) return true;
  if (part.front().lo < whole.front().lo || part.back().hi > whole.back().hi) return false;
  auto from = whole.begin();
  const bool jump = part.size() * 16 < whole.size();
  for (IdRun r : part) {
    if (jump) {
      from = std::lower_bound(from, whole.end(), r.hi, [](IdRun w, uint32_t id) { return w.hi < id; });
    } else {
      while (from != whole.end() && from->hi < r.hi) ++from;
    }
    if (from == whole.end() || from->lo > r.lo) return false;
  }
  return true;
}

// The set a node holds given the distinct instances its row brings, in row
// order: the first when it already holds all the others, else their interned union.
SetRef combine(SetPool& pool, const std::vector<SetRef>& collected, std::vector<IdRun>& merged,
               std::vector<IdRun>& scratch) {
  if (collected.size() == 2 && SetPool::is_run(collected[0]) && SetPool::is_run(collected[1])) {
    const IdRun x = SetPool::run_of(collected[0]), y = SetPool::run_of(collected[1]);
    if (y.lo >= x.lo && y.hi <= x.hi) return collected[0];
    return pool.intern_union(collected[0], collected[1]);
  }
  bool all_subsets = true;
  for (size_t i = 1; i < collected.size() && all_subsets; ++i) all_subsets = is_subset(pool, collected[i], collected[0]);
  if (all_subsets) return collected[0];
  if (collected.size() == 2) return pool.intern_union(collected[0], collected[1]);
  IdRun one;
  auto first = pool.runs(collected[0], one);
  merged.assign(first.begin(), first.end());
  for (size_t i = 1; i < collected.size(); ++i) {
    auto more = pool.runs(collected[i], one);
    scratch.resize(merged.size() + more.size());
    uint32_t size = 0;
    IdRun* end = merge_runs(merged, more, scratch.data(), size);
    scratch.resize(static_cast<size_t>(end - scratch.data()));
    merged.swap(scratch);
  }
  return pool.intern(merged);
}

// How a walk visits the nodes: in id order when every row entry already
// comes before its node in that order, else first in, first out from the roots.
enum class WalkOrder { kIds, kQueue };

template <bool kRanking>
uint64_t connecting_to_roots(Graph& g, const Csr& follow, const Csr& other, SetPool& pool, std::vector<SetRef>& sets,
                             WalkBuffers& buffers, WalkOrder order, bool ascending) {
  const uint32_t count = g.node_count;
  // Every node's entry is written below: dead ones here, alive ones when the
  // walk reaches them (all of them unless there is a cycle, when the sets are
  // not used). A buffer reused from the first walk is not cleared again.
  sets.resize(count);
  std::vector<uint32_t>& seeds = buffers.seeds;
  seeds.clear();
  // At most one new set per node, far fewer where sets are blocks.
  pool.reserve(count / 8);
  const Graph::PackedKey* keys = g.packed_keys.get();

  std::vector<SetRef> collected;
  auto content_hash = [&pool](SetRef s) { return static_cast<size_t>(pool.hash_of(s)); };
  auto content_equal = [&pool](SetRef a, SetRef b) { return pool.same(a, b); };
  std::unordered_set<SetRef, decltype(content_hash), decltype(content_equal)> seen(64, content_hash, content_equal);
  std::vector<IdRun> merged, scratch;
  std::unordered_map<std::vector<SetRef>, SetRef, IdListHash> combined;
  PairMemo pairs;
  struct RecentPair {
    SetRef a, b, set;
  };
  constexpr unsigned kRecentBits = 14;
  std::vector<RecentPair> recent(size_t{1} << kRecentBits, RecentPair{~0ull, ~0ull, 0});
  // Neighbours in a butterfly or a blocked array bring the same pair shortly
  // after each other; a small cache that stays in L1/L2 catches those before
  // any table that grows with the graph.
  auto combine_pair = [&](SetRef a, SetRef b) {
    RecentPair& slot = recent[((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xBF58476D1CE4E5B9ull)) >> (64 - kRecentBits)];
    if (slot.a != a || slot.b != b) {
      collected.resize(2);
      collected[0] = a;
      collected[1] = b;
      SetRef made;
      if (pool.run_count(a) + pool.run_count(b) < 8) {
        made = combine(pool, collected, merged, scratch);
      } else {
        // Unions of several runs are dear to build again, and a rebuilt one
        // is a new handle that misses this cache further down: remember them.
        auto [memo, fresh] = pairs.find_or_insert(a, b);
        if (fresh) *memo = combine(pool, collected, merged, scratch);
        made = *memo;
      }
      slot = RecentPair{a, b, made};
    }
    return slot.set;
  };
  // Each node only needs its row's entries handled first, and the sets it
  // ends up with do not depend on which such order is taken (sets compare by
  // content), nor do the totals or weights. Id order reads every array front
  // to back; otherwise first in, first out walks the graph level by level,
  // which reads far less scattered memory than depth first.
  // Settles node k once every entry of its row is settled.
  auto settle = [&](uint32_t k) {

    auto row = follow.row(k);
    if (row.size() <= 2) {
      // Chains and binary steps, the bulk of most graphs, with both sets held
      // in their handles: settled without the general collection below.
      const uint32_t e0 = row[0], e1 = row[row.size() - 1];
      const SetRef a = sets[e0], b = sets[e1];
      if (SetPool::is_run(a) && SetPool::is_run(b)) {
        const IdRun x = SetPool::run_of(a), y = SetPool::run_of(b);
        SetRef held = kEmptySet;
        if (a == b) {
          held = a;
        } else if (y.lo >= x.lo && y.hi <= x.hi) {
          held = a;  // the second lies within the first
        } else if (std::max(x.lo, y.lo) <= static_cast<uint64_t>(std::min(x.hi, y.hi)) + 1) {
          held = SetPool::run_ref(std::min(x.lo, y.lo), std::max(x.hi, y.hi));  // they touch or overlap
        }
        if (held != kEmptySet) {
          sets[k] = held;
          if constexpr (kRanking) {
            uint64_t total = 1;
            uint32_t weight = keys[e0].weight;
            if (__builtin_add_overflow(total, keys[e0].total, &total)) total = UINT64_MAX;
            if (e1 != e0) {
              if (__builtin_add_overflow(total, keys[e1].total, &total)) total = UINT64_MAX;
              if (a != b) weight = std::max(weight, keys[e1].weight);
            }
            g.write_key(k, total, static_cast<uint32_t>(row.size()), pool.size_of(held), weight);
          }
          return;
        }
      }
    }
    if (row.size() == 2 && !kRanking) {
      // Two distinct interned sets, as fragmented output sets of butterflies
      // and blocked arrays are: straight to the pair caches below.
      const SetRef a = sets[row[0]], b = sets[row[1]];
      if (a == b) {
        sets[k] = a;
        return;
      }
      if (pool.interned(a) && pool.interned(b)) {
        sets[k] = combine_pair(a, b);
        return;
      }
    }
    collected.clear();
    uint32_t best_weight = 0;
    uint64_t total = 1;
    const bool use_hash = row.size() > 32;
    if (use_hash) seen.clear();
    for (uint32_t e : row) {
      if constexpr (kRanking) {
        if (__builtin_add_overflow(total, keys[e].total, &total)) total = UINT64_MAX;
      }
      SetRef s = sets[e];
      bool fresh = use_hash ? seen.insert(s).second
                            : std::none_of(collected.begin(), collected.end(),
                                           [&](SetRef c) { return pool.same(c, s); });
      if (!fresh) continue;
      collected.push_back(s);
      if constexpr (kRanking) best_weight = std::max(best_weight, keys[e].weight);
    }

    SetRef held;
    if (collected.size() == 1) {
      held = collected[0];
    } else {
      if (collected.size() == 2) {
        held = combine_pair(collected[0], collected[1]);
      } else {
        // Nodes that bring the same instances in the same order get the same
        // answer; fan-ins repeat combinations many times over. Small ones are
        // cheaper to rebuild than to look up in a table that misses cache.
        size_t total_runs = 0;
        for (SetRef s : collected) total_runs += pool.run_count(s);
        if (total_runs < 32) {
          held = combine(pool, collected, merged, scratch);
        } else {
          auto [memo, fresh] = combined.try_emplace(collected, 0);
          if (fresh) memo->second = combine(pool, collected, merged, scratch);
          held = memo->second;
        }
      }
    }
    sets[k] = held;
    if constexpr (kRanking) {
      g.write_key(k, total, static_cast<uint32_t>(row.size()), pool.size_of(held), best_weight);
    }
  };

  if (order == WalkOrder::kIds) {
    // Ids already list every row before the node: settle nodes in id order
    // (or its reverse), reading every array front to back.
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t k = ascending ? i : count - 1 - i;
      if (!g.has(k, kAlive)) {
        sets[k] = kEmptySet;
      } else if (follow.row_len(k) == 0) {
        seeds.push_back(k);
        sets[k] = SetPool::run_ref(k, k);
        // A root's own input set is the empty one.
        if constexpr (kRanking) g.write_key(k, 1, 0, 0, other.row_len(k));
      } else {
        settle(k);
      }
    }
    for (uint32_t x : seeds) sets[x] = kEmptySet;
    return g.remaining;
  }

  // need[x] reaches 0 exactly once, so every node is pushed and handled once.
  std::vector<uint32_t>& need = buffers.need;
  need.resize(count);
  for (uint32_t x = 0; x < count; ++x) need[x] = follow.row_len(x);
  std::vector<uint32_t>& stack = buffers.stack;
  stack.clear();
  stack.reserve(count);
  for (uint32_t x = 0; x < count; ++x) {
    if (!g.has(x, kAlive)) {
      sets[x] = kEmptySet;
      continue;
    }
    if (follow.row_len(x) != 0) continue;
    seeds.push_back(x);
    sets[x] = SetPool::run_ref(x, x);
    if constexpr (kRanking) g.write_key(x, 1, 0, 0, other.row_len(x));
    for (uint32_t y : other.row(x)) {
      if (--need[y] == 0) stack.push_back(y);
    }
  }
  for (size_t head = 0; head < stack.size(); ++head) {
    uint32_t k = stack[head];
    for (uint32_t y : other.row(k)) {
      if (--need[y] == 0) stack.push_back(y);
    }
    settle(k);
  }
  for (uint32_t x : seeds) sets[x] = kEmptySet;
  return seeds.size() + stack.size();
}

}  // namespace

Result<void, OrderError> compute_connectivity(Graph& g) {
  g.prepare_keys();
  // Graphs built by appending tasks after their dependencies, as most are,
  // need no queue: every node can be settled in id order.
  WalkOrder order = WalkOrder::kIds;
  for (uint32_t x = 0; x < g.node_count && order == WalkOrder::kIds; ++x) {
    auto row = g.deps.row(x);
    if (!row.empty() && row.back() >= x) order = WalkOrder::kQueue;  // rows ascend, so the last is the largest
  }
  WalkBuffers buffers;
  // The walks count down their own copies of the row lengths; the walk that
  // places nodes needs unmet counts only afterwards, so its array serves them.
  buffers.need.swap(g.unmet);
  {
    // Input sets only rank nodes by size, which the keys now hold: their
    // contents go as soon as the walk is done.
    SetPool input_sets;
    std::vector<SetRef> input_set;
    uint64_t reached = connecting_to_roots<true>(g, g.deps, g.dependents, input_sets, input_set, buffers, order, true);
    if (reached != g.remaining) {
      std::vector<uint8_t> done(g.node_count, 0);
      for (uint32_t x : buffers.seeds) done[x] = 1;
      for (uint32_t x : buffers.stack) done[x] = 1;
      return OrderError::cycle_of(find_cycle(g, done));
    }
    g.output_set.swap(input_set);  // its pages are reused
  }
  connecting_to_roots<false>(g, g.dependents, g.deps, g.output_sets, g.output_set, buffers, order, false);
  g.unmet.swap(buffers.need);
  for (uint32_t x = 0; x < g.node_count; ++x) g.unmet[x] = g.deps.row_len(x);
  g.spare.swap(buffers.stack);
  return {};
}

namespace {

// Eight name bytes from `at` on as a big-endian number, zero past the end, so
// numbers compare as the bytes do.
uint64_t name_word(std::string_view name, size_t at) {
  if (name.size() <= at) return 0;
  uint64_t word = 0;
  const size_t have = name.size() - at;
  if (have >= 8) {
    std::memcpy(&word, name.data() + at, 8);
  } else if (name.size() >= 8) {
    // The last eight bytes of the name, shifted so its tail comes first.
    std::memcpy(&word, name.data() + name.size() - 8, 8);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word) << (8 * (8 - have));
    return word << (8 * (8 - have));
  } else {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, name.data() + at, have);
    std::memcpy(&word, bytes, 8);
  }
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Whether a and b agree in their first `len` bytes; prefixes are short, so a
// word at a time beats a call to memcmp per name.
bool starts_alike(const char* a, const char* b, size_t len) {
  auto word_at = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (len < 8) {
    for (; len > 0; ++a, ++b, --len) {
      if (*a != *b) return false;
    }
    return true;
  }
  for (size_t at = 0; at + 8 < len; at += 8) {
    if (word_at(a + at) != word_at(b + at)) return false;
  }
  return word_at(a + len - 8) == word_at(b + len - 8);  // the last word may overlap the one before
}

}  // namespace

void Graph::prepare_keys() {
  // The prefix every name shares carries no order; the bytes after it do.
  size_t shared = node_count > 0 ? name(0).size() : 0;
  const std::string_view first = node_count > 0 ? name(0) : std::string_view();
  for (uint32_t x = 1; x < node_count && shared > 0; ++x) {
    std::string_view other = name(x);
    if (other.size() >= shared && starts_alike(first.data(), other.data(), shared)) continue;
    size_t limit = std::min(shared, other.size()), i = 0;
    while (i < limit && first[i] == other[i]) ++i;
    shared = i;
  }
  shared_name_prefix = shared;
  packed_keys.reset(new PackedKey[node_count]);
  // Names in id order read the key storage front to back; the walks that fill
  // the counts visit nodes in a scattered order.
  for (uint32_t x = 0; x < node_count; ++x) {
    std::string_view nm = name(x);
    packed_keys[x] = PackedKey{0, 0, 0, 0, static_cast<uint32_t>(name_word(nm, shared + 16) >> 32),
                               name_word(nm, shared), name_word(nm, shared + 8)};
  }
}

void sort_by_key_slow(const Graph& g, std::vector<uint32_t>& ids) {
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
