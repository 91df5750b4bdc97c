// Static ordering on large graphs, beside a plain topological sort (Kahn's
// algorithm over the same compressed rows: reverse rows, in-degrees, a FIFO),
// which is the floor any ordering over these rows has to pay.
//
// Graph shapes, each at about 1M and 10M nodes:
//   layered  - blockwise layers of equal width where every node depends on
//              its own column and one neighbour within an aligned group of 16
//              (array-style pipelines with local mixing);
//   tree     - a binary tree reduction over many leaves;
//   shuffle  - a radix-2 butterfly: log2(width) all-to-all stages;
//   irregular-2, irregular-3
//            - each node depends on 0 to 2 (or 0 to 3) nodes drawn uniformly
//              among all earlier ones, ids shuffled: what randomised
//              algorithms, sparse solvers and graphs merged from many
//              submissions look like. Also at 100k and 300k nodes.
//
// Every family also runs at about 100k nodes, and its per-node time there is
// printed beside the one at 1M: a cost per node that grows with n shows as a
// ratio well above 1.
//
// Peak memory is the largest amount of heap the call held beyond what was
// allocated before it, counted by the global allocation functions below.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common.h"
#include "core/ordering/order.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(size_t size) {
  int64_t now = g_live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every allocation carries its size in a 16-byte header so delete can count it.
void* operator new(size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = size;
  note_alloc(size);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)), std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using lorvik::bench::figure;
using lorvik::bench::seconds_since;

struct Graph {
  std::string name;
  std::vector<std::string> keys;
  std::vector<uint32_t> dep_ends;
  std::vector<uint32_t> dep_targets;
};

std::string tuple_key(const char* prefix, uint64_t a, uint64_t b) {
  return "('" + std::string(prefix) + "', " + std::to_string(a) + ", " + std::to_string(b) + ")";
}

Graph layered(uint32_t width, uint32_t depth, const std::string& name) {
  Graph g{name, {}, {}, {}};
  for (uint32_t k = 0; k < depth; ++k) {
    for (uint32_t i = 0; i < width; ++i) {
      g.keys.push_back(tuple_key("layer", k, i));
      if (k > 0) {
        uint32_t prev = (k - 1) * width;
        uint32_t mate = i ^ (1u << (k % 4));
        if (mate >= width) mate = i;
        g.dep_targets.push_back(prev + i);
        if (mate != i) g.dep_targets.push_back(prev + mate);
      }
      g.dep_ends.push_back(static_cast<uint32_t>(g.dep_targets.size()));
    }
  }
  return g;
}

Graph tree(uint32_t leaves, const std::string& name) {
  Graph g{name, {}, {}, {}};
  std::vector<uint32_t> level;
  for (uint32_t i = 0; i < leaves; ++i) {
    g.keys.push_back(tuple_key("chunk", 0, i));
    g.dep_ends.push_back(static_cast<uint32_t>(g.dep_targets.size()));
    level.push_back(i);
  }
  for (uint32_t depth = 1; level.size() > 1; ++depth) {
    std::vector<uint32_t> next;
    for (size_t i = 0; i < level.size(); i += 2) {
      uint32_t id = static_cast<uint32_t>(g.keys.size());
      g.keys.push_back(tuple_key("combine", depth, i / 2));
      g.dep_targets.push_back(level[i]);
      if (i + 1 < level.size()) g.dep_targets.push_back(level[i + 1]);
      g.dep_ends.push_back(static_cast<uint32_t>(g.dep_targets.size()));
      next.push_back(id);
    }
    level.swap(next);
  }
  return g;
}

Graph shuffle(uint32_t log_width, const std::string& name) {
  Graph g{name, {}, {}, {}};
  const uint32_t width = 1u << log_width;
  for (uint32_t stage = 0; stage <= log_width; ++stage) {
    for (uint32_t i = 0; i < width; ++i) {
      g.keys.push_back(tuple_key("shuffle", stage, i));
      if (stage > 0) {
        uint32_t prev = (stage - 1) * width;
        g.dep_targets.push_back(prev + i);
        g.dep_targets.push_back(prev + (i ^ (1u << (stage - 1))));
      }
      g.dep_ends.push_back(static_cast<uint32_t>(g.dep_targets.size()));
    }
  }
  return g;
}

// A small, fully specified generator (splitmix64), so the graphs are the same
// on every machine and standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }

 private:
  uint64_t state_;
};

// Node p of a hidden topological order depends on 0 to max_deps nodes drawn
// uniformly from the p before it; node ids are a random permutation of the
// order, so neither ids nor rows follow the graph's layout.
Graph irregular(uint32_t n, uint32_t max_deps, const std::string& name) {
  Graph g{name, {}, {}, {}};
  Rng rng(0x5EED0000u + max_deps * 1000003ull + n);
  std::vector<uint32_t> label(n);
  for (uint32_t i = 0; i < n; ++i) label[i] = i;
  for (uint32_t i = n; i > 1; --i) std::swap(label[i - 1], label[rng.below(i)]);
  std::vector<std::vector<uint32_t>> rows(n);
  for (uint32_t p = 0; p < n; ++p) {
    const uint32_t want = p == 0 ? 0 : rng.below(max_deps + 1);
    for (uint32_t k = 0; k < want; ++k) rows[label[p]].push_back(label[rng.below(p)]);
  }
  for (uint32_t id = 0; id < n; ++id) {
    g.keys.push_back("('task', " + std::to_string(id) + ")");
    g.dep_targets.insert(g.dep_targets.end(), rows[id].begin(), rows[id].end());
    g.dep_ends.push_back(static_cast<uint32_t>(g.dep_targets.size()));
  }
  return g;
}

// Kahn's algorithm: the order in which a FIFO topological sort reaches tasks.
std::vector<uint64_t> kahn(const std::vector<uint32_t>& dep_ends, const std::vector<uint32_t>& dep_targets) {
  const uint32_t n = static_cast<uint32_t>(dep_ends.size());
  std::vector<uint32_t> offsets(n + 1, 0);
  for (uint32_t t : dep_targets) ++offsets[t + 1];
  for (uint32_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint32_t> dependents(dep_targets.size());
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  std::vector<uint32_t> waiting(n);
  uint32_t start = 0;
  for (uint32_t i = 0; i < n; ++i) {
    waiting[i] = dep_ends[i] - start;
    for (uint32_t p = start; p < dep_ends[i]; ++p) dependents[fill[dep_targets[p]]++] = i;
    start = dep_ends[i];
  }
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) queue.push_back(i);
  }
  std::vector<uint64_t> priority(n);
  for (size_t head = 0; head < queue.size(); ++head) {
    uint32_t x = queue[head];
    priority[x] = head;
    for (uint32_t p = offsets[x]; p < offsets[x + 1]; ++p) {
      if (--waiting[dependents[p]] == 0) queue.push_back(dependents[p]);
    }
  }
  return priority;
}

template <class Fn>
double best_of(int runs, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

struct PerNode {
  double order_ns = 0;
  double kahn_ns = 0;
};

// Orders g and runs Kahn's sort on it; prints both and returns both per node.
PerNode measure(const Graph& g, int runs) {
  // Keys in one block, as the Python entry lays them out.
  std::string arena;
  for (const auto& k : g.keys) arena += k;
  std::vector<std::string_view> keys;
  keys.reserve(g.keys.size());
  size_t at = 0;
  for (const auto& k : g.keys) {
    keys.emplace_back(arena.data() + at, k.size());
    at += k.size();
  }
  std::vector<uint8_t> flags(g.keys.size(), 1);
  const double nodes = static_cast<double>(g.keys.size());
  std::printf("# %s: %zu nodes, %zu edges\n", g.name.c_str(), g.keys.size(), g.dep_targets.size());

  int64_t before = g_live.load();
  g_peak.store(before);
  bool ok = true;
  double ours = best_of(runs, [&] {
    auto result = lorvik::ordering::order_indexed(std::span<const std::string_view>(keys), g.dep_ends,
                                                  g.dep_targets, flags, std::span<const std::string_view>());
    ok = ok && result.ok();
    lorvik::bench::do_not_optimize(result);
  });
  int64_t peak = g_peak.load() - before;
  if (!ok) {
    std::printf("# %s: ordering failed\n", g.name.c_str());
    std::exit(1);
  }
  double plain = best_of(runs, [&] {
    auto order = kahn(g.dep_ends, g.dep_targets);
    lorvik::bench::do_not_optimize(order);
  });

  figure(g.name + " order time", ours * 1e3, "ms");
  figure(g.name + " kahn time", plain * 1e3, "ms");
  figure(g.name + " order/kahn", ours / plain, "x");
  figure(g.name + " order per node", ours * 1e9 / nodes, "ns");
  figure(g.name + " order peak heap", static_cast<double>(peak) / (1 << 20), "MiB");
  figure(g.name + " order peak heap per node", static_cast<double>(peak) / nodes, "B");
  return PerNode{ours * 1e9 / nodes, plain * 1e9 / nodes};
}

}  // namespace

int main(int argc, char** argv) {
  // `bench/run ordering [small] [WORD...]`: small skips the 10M graphs; words
  // keep only the families whose name holds one of them.
  bool small = false;
  std::vector<std::string_view> only;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "small") {
      small = true;
    } else {
      only.push_back(arg);
    }
  }
  auto wanted = [&](std::string_view family) {
    return only.empty() || std::any_of(only.begin(), only.end(),
                                       [&](std::string_view w) { return family.find(w) != std::string_view::npos; });
  };
  struct Family {
    std::string name;
    Graph (*make)(uint32_t scale, const std::string& name);
    uint32_t at_100k, at_1m, at_10m;  // scale arguments; 0: no graph at that size
    uint32_t at_300k;
  };
  const Family families[] = {
      {"layered", [](uint32_t width, const std::string& nm) { return layered(width, 1000, nm); }, 100, 1000, 10000,
       0},
      {"tree", [](uint32_t leaves, const std::string& nm) { return tree(leaves, nm); }, 50'000, 1u << 19, 5u << 20,
       0},
      {"shuffle", [](uint32_t log_width, const std::string& nm) { return shuffle(log_width, nm); }, 13, 16, 19, 0},
      {"irregular-2", [](uint32_t n, const std::string& nm) { return irregular(n, 2, nm); }, 100'000, 1'000'000, 0,
       300'000},
      {"irregular-3", [](uint32_t n, const std::string& nm) { return irregular(n, 3, nm); }, 100'000, 1'000'000, 0,
       300'000},
  };
  for (const Family& f : families) {
    if (!wanted(f.name)) continue;
    PerNode at_100k, at_1m;
    if (f.at_100k != 0) at_100k = measure(f.make(f.at_100k, f.name + " 100k"), 3);
    if (f.at_300k != 0) measure(f.make(f.at_300k, f.name + " 300k"), 3);
    if (f.at_1m != 0) at_1m = measure(f.make(f.at_1m, f.name + " 1M"), 3);
    if (at_100k.order_ns > 0 && at_1m.order_ns > 0) {
      // Kahn's growth is what caches alone cost a bigger graph.
      std::printf("# %s per node: order %.1f ns at 100k, %.1f ns at 1M; kahn %.1f ns, %.1f ns\n", f.name.c_str(),
                  at_100k.order_ns, at_1m.order_ns, at_100k.kahn_ns, at_1m.kahn_ns);
      figure(f.name + " order per-node time 1M/100k", at_1m.order_ns / at_100k.order_ns, "x");
      figure(f.name + " kahn per-node time 1M/100k", at_1m.kahn_ns / at_100k.kahn_ns, "x");
    }
    if (!small && f.at_10m != 0) measure(f.make(f.at_10m, f.name + " 10M"), 1);
  }
  figure("process peak rss", static_cast<double>(lorvik::bench::peak_rss_bytes()) / (1 << 20), "MiB");
  return 0;
}
