// HeapSet throughput on the queue shapes the scheduler and worker use: keys
// pushed with priorities and popped in order, with some withdrawn on the way.
// The peer is std::priority_queue over the same (priority, key) pairs, which
// has no membership set and cannot withdraw.
#include "core/collections/heap_set.h"

#include <queue>
#include <random>
#include <string>
#include <vector>

#include "bench/common.h"
#include "core/types/priority.h"
#include "core/types/shared.h"

using namespace lorvik;
using namespace lorvik::bench;

namespace {

struct Item {
  Key key;
  Priority priority;
};

std::vector<Item> make_items(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Item> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    items.push_back({Key("inc-" + std::to_string(rng())),
                     Priority{static_cast<int64_t>(rng() % 1000), static_cast<int32_t>(rng() % 100)}});
  }
  return items;
}

}  // namespace

int main() {
  constexpr size_t kItems = 100000;
  const std::vector<Item> items = make_items(kItems);

  double heap_set = time_per_iter([&](uint64_t n) {
    for (uint64_t r = 0; r < n; ++r) {
      HeapSet<Key, Priority> h;
      for (const Item& it : items) h.push(it.key, it.priority);
      while (auto e = h.pop()) do_not_optimize(e);
    }
  });
  double withdraw = time_per_iter([&](uint64_t n) {
    for (uint64_t r = 0; r < n; ++r) {
      HeapSet<Key, Priority> h;
      for (const Item& it : items) h.push(it.key, it.priority);
      for (size_t i = 0; i < items.size(); i += 3) h.discard(items[i].key);
      while (auto e = h.pop()) do_not_optimize(e);
    }
  });
  double peer = time_per_iter([&](uint64_t n) {
    using Entry = std::pair<Priority, Key>;
    for (uint64_t r = 0; r < n; ++r) {
      std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q;
      for (const Item& it : items) q.emplace(it.priority, it.key);
      while (!q.empty()) {
        do_not_optimize(q.top());
        q.pop();
      }
    }
  });

  figure("heap_set push+pop per item (100k keys)", heap_set / kItems * 1e9, "ns");
  figure("heap_set push+pop with a third withdrawn, per item", withdraw / kItems * 1e9, "ns");
  figure("std::priority_queue push+pop per item (peer, no membership)", peer / kItems * 1e9, "ns");
  return 0;
}
