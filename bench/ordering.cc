// Static ordering on large graphs, beside a plain topological sort (Kahn's
// algorithm over the same compressed rows: reverse rows, in-degrees, a FIFO),
// which is the floor any ordering over these rows has to pay.
//
// Graph shapes, each at about 1M and 10M nodes:
//   layered  - blockwise layers of equal width where every node depends on
//              its own column and one neighbour within an aligned group of 16
//              (array-style pipelines with local mixing);
//   tree     - a binary tree reduction over many leaves;
//   shuffle  - a radix-2 butterfly: log2(width) all-to-all stages.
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

void measure(const Graph& g, int runs) {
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
}

}  // namespace

int main(int argc, char** argv) {
  // `bench/run ordering small` skips the 10M graphs.
  const bool small = argc > 1 && std::string_view(argv[1]) == "small";
  measure(layered(1000, 1000, "layered 1M"), 3);
  measure(tree(1u << 19, "tree 1M"), 3);
  measure(shuffle(16, "shuffle 1M"), 3);
  if (!small) {
    measure(layered(10000, 1000, "layered 10M"), 1);
    measure(tree(5u << 20, "tree 10M"), 1);
    measure(shuffle(19, "shuffle 10M"), 1);
  }
  figure("process peak rss", static_cast<double>(lorvik::bench::peak_rss_bytes()) / (1 << 20), "MiB");
  return 0;
}
