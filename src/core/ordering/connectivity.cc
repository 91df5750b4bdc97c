// Connectivity: for every node the input nodes it depends on, held as shared
// sets so that the many nodes with the same connectivity share one instance,
// which gives the input-set sizes and max-dependents weights of the sort key;
// then, for every input, the outputs that depend on it.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/ordering/order_internal.h"

namespace lorvik::ordering::detail {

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

// Working lists of the walk.
struct WalkBuffers {
  std::vector<uint32_t> need, stack, seeds;
};

// The set a node holds given the distinct instances its row brings, in row
// order: the first when it already holds all the others, else their union.
SetRef combine(SetPool& pool, const std::vector<SetRef>& collected) {
  if (collected.size() == 2 && SetPool::is_run(collected[0]) && SetPool::is_run(collected[1])) {
    const IdRun x = SetPool::run_of(collected[0]), y = SetPool::run_of(collected[1]);
    if (y.lo >= x.lo && y.hi <= x.hi) return collected[0];
    return pool.intern_union(collected[0], collected[1]);
  }
  if (!pool.packed(collected[0])) {
    // A run list can be searched, so containment in a large first set is
    // found without reading all of it.
    bool all_subsets = true;
    for (size_t i = 1; i < collected.size() && all_subsets; ++i) {
      all_subsets = pool.is_subset(collected[i], collected[0]);
    }
    if (all_subsets) return collected[0];
  }
  return pool.union_of(collected);
}

// How a walk visits the nodes: in id order when every row entry already
// comes before its node in that order, else first in, first out from the roots.
enum class WalkOrder { kIds, kQueue };

// Numbers the inputs 0, 1, ... in the order their ids take in the sets. In
// id order when ids follow the graph (the caller's numbering then carries
// its layout, so sets are runs); otherwise in the order a depth-first walk
// from the outputs first meets them, which gives every reduction tree's
// leaves, and each stage of a butterfly, consecutive numbers however the ids
// were shuffled, and early, widely shared inputs small ones. Returns the
// input count.
uint32_t rank_inputs(Graph& g, WalkOrder order, std::vector<uint32_t>& rank) {
  const uint32_t count = g.node_count;
  rank.assign(count, kNone);
  uint32_t inputs = 0;
  auto is_root = [&](uint32_t x) { return g.has(x, kAlive) && g.deps.row_len(x) == 0; };
  if (order == WalkOrder::kQueue) {
    // The walked flag is free until the ordering walk; it marks nodes seen.
    std::vector<std::pair<uint32_t, uint32_t>> stack;  // node, next row position
    for (uint32_t o = 0; o < count; ++o) {
      if (!g.has(o, kAlive) || g.dependents.row_len(o) != 0 || g.has(o, kWalked)) continue;
      g.set(o, kWalked);
      stack.emplace_back(o, 0);
      while (!stack.empty()) {
        auto& [x, at] = stack.back();
        auto row = g.deps.row(x);
        if (at == row.size()) {
          if (row.empty()) rank[x] = inputs++;
          stack.pop_back();
          continue;
        }
        const uint32_t d = row[at++];
        if (!g.has(d, kWalked)) {
          g.set(d, kWalked);
          stack.emplace_back(d, 0);
        }
      }
    }
    for (uint32_t x = 0; x < count; ++x) g.clear(x, kWalked);
  }
  // Roots no output reaches (only on a cycle) and every root in id order.
  for (uint32_t x = 0; x < count; ++x) {
    if (is_root(x) && rank[x] == kNone) rank[x] = inputs++;
  }
  return inputs;
}

// Finds every node's input set (over input ranks) and writes its sort key.
// Returns how many nodes the walk reached: fewer than the alive ones means a
// cycle.
uint64_t connecting_to_roots(Graph& g, SetPool& pool, std::vector<SetRef>& sets, const std::vector<uint32_t>& rank,
                             WalkBuffers& buffers, WalkOrder order) {
  const Csr& follow = g.deps;
  const Csr& other = g.dependents;
  const uint32_t count = g.node_count;
  // Every node's entry is written below: dead ones here, alive ones when the
  // walk reaches them (all of them unless there is a cycle, when the sets are
  // not used).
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
    // Sets of single ids come from graphs without locality, where a pair
    // rarely comes back: no cache or memo would be hit.
    if (pool.packed(a) || pool.packed(b)) {
      collected.resize(2);
      collected[0] = a;
      collected[1] = b;
      return combine(pool, collected);
    }
    RecentPair& slot = recent[((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xBF58476D1CE4E5B9ull)) >> (64 - kRecentBits)];
    if (slot.a != a || slot.b != b) {
      collected.resize(2);
      collected[0] = a;
      collected[1] = b;
      SetRef made;
      if (pool.run_count(a) + pool.run_count(b) < 8) {
        made = combine(pool, collected);
      } else {
        // Unions of several runs are dear to build again, and a rebuilt one
        // is a new handle that misses this cache further down: remember them.
        auto [memo, fresh] = pairs.find_or_insert(a, b);
        if (fresh) *memo = combine(pool, collected);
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
          uint64_t total = 1;
          uint32_t weight = keys[e0].weight;
          if (__builtin_add_overflow(total, keys[e0].total, &total)) total = UINT64_MAX;
          if (e1 != e0) {
            if (__builtin_add_overflow(total, keys[e1].total, &total)) total = UINT64_MAX;
            if (a != b) weight = std::max(weight, keys[e1].weight);
          }
          g.write_key(k, total, static_cast<uint32_t>(row.size()), pool.size_of(held), weight);
          return;
        }
      }
    }
    collected.clear();
    uint32_t best_weight = 0;
    uint64_t total = 1;
    const bool use_hash = row.size() > 32;
    if (use_hash) seen.clear();
    for (uint32_t e : row) {
      if (__builtin_add_overflow(total, keys[e].total, &total)) total = UINT64_MAX;
      SetRef s = sets[e];
      bool fresh = use_hash ? seen.insert(s).second
                            : std::none_of(collected.begin(), collected.end(),
                                           [&](SetRef c) { return pool.same(c, s); });
      if (!fresh) continue;
      collected.push_back(s);
      best_weight = std::max(best_weight, keys[e].weight);
    }

    SetRef held;
    if (collected.size() == 1) {
      held = collected[0];
    } else if (collected.size() == 2) {
      held = combine_pair(collected[0], collected[1]);
    } else {
      // Nodes that bring the same instances in the same order get the same
      // answer; fan-ins repeat combinations many times over. Small ones are
      // cheaper to rebuild than to look up in a table that misses cache, and
      // sets of single ids rarely come back.
      size_t total_runs = 0;
      bool any_packed = false;
      for (SetRef s : collected) {
        total_runs += pool.run_count(s);
        any_packed = any_packed || pool.packed(s);
      }
      if (total_runs < 32 || any_packed) {
        held = combine(pool, collected);
      } else {
        auto [memo, fresh] = combined.try_emplace(collected, 0);
        if (fresh) memo->second = combine(pool, collected);
        held = memo->second;
      }
    }
    sets[k] = held;
    g.write_key(k, total, static_cast<uint32_t>(row.size()), pool.size_of(held), best_weight);
  };
  auto seed = [&](uint32_t x) {
    seeds.push_back(x);
    sets[x] = SetPool::run_ref(rank[x], rank[x]);
    // A root's own input set is the empty one.
    g.write_key(x, 1, 0, 0, other.row_len(x));
  };

  if (order == WalkOrder::kIds) {
    // Ids already list every row before the node: settle nodes in id order,
    // reading every array front to back.
    for (uint32_t k = 0; k < count; ++k) {
      if (!g.has(k, kAlive)) {
        sets[k] = kEmptySet;
      } else if (follow.row_len(k) == 0) {
        seed(k);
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
    seed(x);
    for (uint32_t y : other.row(x)) {
      if (--need[y] == 0) stack.push_back(y);
    }
  }
  // On graphs without locality every step waits on memory: the nodes a few
  // places ahead in the queue have their rows, then their rows' entries,
  // fetched while this one is handled.
  auto ahead = [&](size_t at, auto&& fn) {
    if (at < stack.size()) fn(stack[at]);
  };
  for (size_t head = 0; head < stack.size(); ++head) {
    ahead(head + 16, [&](uint32_t x) {
      __builtin_prefetch(&follow.offsets[x]);
      __builtin_prefetch(&other.offsets[x]);
    });
    ahead(head + 8, [&](uint32_t x) {
      __builtin_prefetch(follow.row(x).data());
      __builtin_prefetch(other.row(x).data());
    });
    ahead(head + 4, [&](uint32_t x) {
      for (uint32_t e : follow.row(x)) {
        __builtin_prefetch(&sets[e]);
        __builtin_prefetch(&keys[e]);
      }
      for (uint32_t y : other.row(x)) __builtin_prefetch(&need[y]);
    });
    ahead(head + 2, [&](uint32_t x) {
      for (uint32_t e : follow.row(x)) pool.prefetch(sets[e]);
    });
    uint32_t k = stack[head];
    for (uint32_t y : other.row(k)) {
      if (--need[y] == 0) stack.push_back(y);
    }
    settle(k);
  }
  for (uint32_t x : seeds) sets[x] = kEmptySet;
  return seeds.size() + stack.size();
}

// Turns the input sets of the non-input outputs around into each input's
// output list. Inputs that every output depends on (those in all of the
// outputs' sets) need no list, and are skipped a run at a time; the others'
// lists take two passes over the sets, the first sizing every list and the
// second writing it, so the lists take exactly their bytes.
void build_output_lists(Graph& g, SetPool& pool, const std::vector<SetRef>& sets, uint32_t inputs,
                        OutputLists& out) {
  const uint32_t count = g.node_count;
  std::vector<uint32_t> outputs;
  for (uint32_t z = 0; z < count; ++z) {
    if (g.has(z, kOutput) && !g.has(z, kInput)) outputs.push_back(z);
  }
  out.outputs = outputs.size();
  out.starts.assign(static_cast<size_t>(inputs) + 1, 0);
  if (outputs.empty()) return;
  // The inputs every output holds, the intersection of their sets; on most
  // graphs it is empty after a few outputs.
  SetPool::Scratch reading;
  auto first = pool.runs(sets[outputs[0]], reading);
  std::vector<IdRun> everywhere(first.begin(), first.end()), narrower;
  for (size_t i = 1; i < outputs.size() && !everywhere.empty(); ++i) {
    auto other = pool.runs(sets[outputs[i]], reading);
    narrower.clear();
    for (size_t a = 0, b = 0; a < everywhere.size() && b < other.size();) {
      const uint32_t lo = std::max(everywhere[a].lo, other[b].lo), hi = std::min(everywhere[a].hi, other[b].hi);
      if (lo <= hi) narrower.push_back(IdRun{lo, hi});
      (everywhere[a].hi < other[b].hi ? a : b) += 1;
    }
    everywhere.swap(narrower);
  }
  // Calls fn(rank, output) for every input rank of every output's set that
  // is not held everywhere, outputs ascending.
  auto for_each_pair = [&](auto&& fn) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      // Outputs are read in id order, but their sets lie anywhere: fetch
      // the records, then the ids, of the sets a few outputs ahead.
      if (i + 16 < outputs.size()) pool.prefetch(sets[outputs[i + 16]]);
      if (i + 8 < outputs.size()) pool.prefetch_ids(sets[outputs[i + 8]]);
      const uint32_t z = outputs[i];
      auto skip = everywhere.begin();
      for (IdRun run : pool.runs(sets[z], reading)) {
        uint32_t r = run.lo;
        for (;;) {
          while (skip != everywhere.end() && skip->hi < r) ++skip;
          const uint32_t stop = skip != everywhere.end() && skip->lo <= run.hi ? skip->lo : run.hi + 1;
          for (; r < stop; ++r) fn(r, z);
          if (stop > run.hi) break;
          if (skip->hi >= run.hi) break;
          r = skip->hi + 1;
        }
      }
    }
  };
  // While a list is built, `starts` holds its length in the first pass and
  // where it goes on in the second, and `next` the next output id it can
  // hold (the last one written plus one).
  std::vector<uint32_t> next(inputs, 0);
  std::vector<uint64_t>& at = out.starts;
  for_each_pair([&](uint32_t r, uint32_t z) {
    at[r] += static_cast<uint64_t>(std::bit_width((z - next[r]) | 1u) + 6) / 7;
    next[r] = z + 1;
  });
  uint64_t total = 0;
  for (uint32_t r = 0; r < inputs; ++r) total += std::exchange(at[r], total);
  at[inputs] = total;
  out.stream.resize(total);
  std::fill(next.begin(), next.end(), 0);
  uint8_t* const stream = out.stream.data();
  for_each_pair([&](uint32_t r, uint32_t z) {
    at[r] = static_cast<uint64_t>(put_varint(stream + at[r], z - next[r]) - stream);
    next[r] = z + 1;
  });
  // Each list now starts where the one before it ended.
  for (uint32_t r = inputs; r > 0; --r) at[r] = at[r - 1];
  at[0] = 0;
  for (IdRun run : everywhere) {
    for (uint32_t r = run.lo;; ++r) {
      at[r] |= OutputLists::kEverywhere;
      if (r == run.hi) break;
    }
  }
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
  // The walk counts down its own copy of the row lengths; the walk that
  // places nodes needs unmet counts only afterwards, so its array serves them.
  buffers.need.swap(g.unmet);
  std::vector<uint32_t> rank;
  const uint32_t inputs = rank_inputs(g, order, rank);
  {
    SetPool input_sets;
    std::vector<SetRef> input_set;
    uint64_t reached = connecting_to_roots(g, input_sets, input_set, rank, buffers, order);
    if (reached != g.remaining) {
      std::vector<uint8_t> done(g.node_count, 0);
      for (uint32_t x : buffers.seeds) done[x] = 1;
      for (uint32_t x : buffers.stack) done[x] = 1;
      return OrderError::cycle_of(find_cycle(g, done));
    }
    build_output_lists(g, input_sets, input_set, inputs, g.output_lists);
  }
  g.unmet.swap(buffers.need);
  for (uint32_t x = 0; x < g.node_count; ++x) g.unmet[x] = g.deps.row_len(x);
  g.spare.swap(rank);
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
  if (ids.size() > 64) {
    // Long lists (the start list holds every output) are sorted as copies of
    // their keys, so the sort reads memory in order rather than one scattered
    // key per comparison; ids break ties, which keeps the sort stable.
    struct Keyed {
      Graph::PackedKey key;
      uint32_t id;
    };
    std::vector<Keyed> keyed(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) keyed[i] = Keyed{g.packed_keys[ids[i]], ids[i]};
    auto less = [&](const Keyed& a, const Keyed& b) {
      int c = Graph::compare_packed(a.key, b.key);
      if (c == 0) c = g.compare_names(a.id, b.id);
      return c != 0 ? c < 0 : a.id < b.id;
    };
    // Large lists often arrive in key order already (ids follow names).
    if (std::is_sorted(keyed.begin(), keyed.end(), less)) return;
    std::sort(keyed.begin(), keyed.end(), less);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = keyed[i].id;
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
