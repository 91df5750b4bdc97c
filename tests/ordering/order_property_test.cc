// Seeded random graphs: whatever the shape, an acyclic graph gets an order that
// runs every dependency before its dependent, the same input always gives the
// same output, and alias outputs get their values from the top of the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/ordering/order.h"
#include "order_helpers.h"

namespace lorvik::ordering {
namespace {

using testing::FlatGraph;

enum class Mode {
  kAllTasks,  // every flag set, as the task finalizer calls it
  kAliases,   // tasks plus data roots and alias outputs hanging off them
  kAnything,  // random flags on a random graph
};

struct RandomGraph {
  FlatGraph flat;
  std::vector<uint32_t> aliases;  // ids of the alias outputs, ascending
  std::vector<std::vector<uint32_t>> rows;  // dependency ids per task (input numbering)
};

// n tasks in a hidden topological order (a random permutation of ids), each
// depending on up to `max_deps` earlier tasks (biased towards recent ones, for
// depth, unless `uniform`: then drawn from all earlier ones alike) and
// sometimes on external keys.
RandomGraph make_graph(uint64_t seed, uint32_t n, uint32_t m, Mode mode, bool uniform) {
  std::mt19937_64 rng(seed);
  RandomGraph g;
  std::vector<uint32_t> topo(n);
  std::iota(topo.begin(), topo.end(), 0u);
  std::shuffle(topo.begin(), topo.end(), rng);
  g.rows.assign(n, {});
  g.flat.is_task.assign(n, 1);
  std::vector<bool> is_alias(n, false), is_data_root(n, false);
  if (mode == Mode::kAliases) {
    for (uint32_t p = 0; p < n; ++p) {
      uint32_t roll = static_cast<uint32_t>(rng() % 10);
      if (p >= 2 && roll < 2) is_alias[topo[p]] = true;
      else if (roll < 4) is_data_root[topo[p]] = true;
    }
  }
  const uint32_t max_deps = 1 + static_cast<uint32_t>(rng() % 4);
  for (uint32_t p = 0; p < n; ++p) {
    uint32_t id = topo[p];
    auto& row = g.rows[id];
    if (is_data_root[id]) continue;
    uint32_t want = static_cast<uint32_t>(rng() % (max_deps + 1));
    if (is_alias[id]) want = std::max(want, 2u);
    for (uint32_t k = 0; k < want && p > 0; ++k) {
      uint32_t back = (uniform || rng() % 3 == 0) ? static_cast<uint32_t>(rng() % p)
                                                  : static_cast<uint32_t>(rng() % std::min(p, 4u));
      uint32_t dep = topo[p - 1 - back];
      if (is_alias[dep]) continue;  // nothing depends on an alias output
      row.push_back(dep);
    }
    if (m > 0 && rng() % 4 == 0) row.push_back(n + static_cast<uint32_t>(rng() % m));
    if (is_alias[id]) {
      // An alias needs two distinct live dependencies; top up from the roots.
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
      for (uint32_t q = 0; row.size() < 2 && q < p; ++q) {
        if (!is_alias[topo[q]] && std::find(row.begin(), row.end(), topo[q]) == row.end()) row.push_back(topo[q]);
      }
      if (row.size() < 2) is_alias[id] = false;
    }
    if (rng() % 5 == 0 && !row.empty()) row.push_back(row.front());  // repeats are harmless
    std::shuffle(row.begin(), row.end(), rng);
  }
  for (uint32_t id = 0; id < n; ++id) {
    g.flat.keys.push_back("k" + std::to_string(rng() % (n * 2 + 1)) + "-" + std::to_string(id));
    if (mode == Mode::kAnything) g.flat.is_task[id] = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : 1 + 2 * (rng() % 2));
    if (is_alias[id] || is_data_root[id]) {
      g.flat.is_task[id] = 0;
      if (is_alias[id]) g.aliases.push_back(id);
    }
    g.flat.dep_targets.insert(g.flat.dep_targets.end(), g.rows[id].begin(), g.rows[id].end());
    g.flat.dep_ends.push_back(static_cast<uint32_t>(g.flat.dep_targets.size()));
  }
  for (uint32_t j = 0; j < m; ++j) g.flat.externals.push_back("ext" + std::to_string(rng() % 1000) + "/" + std::to_string(j));
  return g;
}

// Every dependency among `ordered` ids runs before its dependent.
void expect_dependencies_first(const RandomGraph& g, const std::vector<uint64_t>& prio,
                               const std::vector<bool>& ordered, uint64_t seed) {
  const uint32_t n = static_cast<uint32_t>(g.rows.size());
  for (uint32_t id = 0; id < n; ++id) {
    if (!ordered[id]) continue;
    for (uint32_t d : g.rows[id]) {
      if (d < n && ordered[d]) {
        ASSERT_LT(prio[d], prio[id]) << "seed " << seed << ": " << d << " before " << id;
      }
    }
  }
}

void expect_permutation(const std::vector<uint64_t>& prio, const std::vector<bool>& ordered, uint64_t seed) {
  std::vector<uint64_t> values;
  for (size_t i = 0; i < prio.size(); ++i) {
    if (ordered[i]) values.push_back(prio[i]);
  }
  std::sort(values.begin(), values.end());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i) << "seed " << seed;
}

struct PropertyCase {
  const char* name;
  Mode mode;
  uint32_t max_n;
  uint32_t max_m;
  int graphs;
  bool uniform = false;  // dependencies drawn uniformly from all earlier tasks
};

class OrderProperty : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(OrderProperty, RandomAcyclicGraphsAreOrdered) {
  const auto& c = GetParam();
  for (int i = 0; i < c.graphs; ++i) {
    const uint64_t seed = 1000003ull * static_cast<uint64_t>(i) + static_cast<uint64_t>(c.mode);
    std::mt19937_64 sizes(seed ^ 0xabcdef);
    const uint32_t n = 1 + static_cast<uint32_t>(sizes() % c.max_n);
    const uint32_t m = c.max_m == 0 ? 0 : static_cast<uint32_t>(sizes() % (c.max_m + 1));
    RandomGraph g = make_graph(seed, n, m, c.mode, c.uniform);
    auto result = g.flat.order();
    ASSERT_TRUE(result.ok()) << "seed " << seed << ": " << result.error().display();
    const auto& prio = *result;
    ASSERT_EQ(prio.size(), n);

    auto again = g.flat.order();
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(*again, prio) << "seed " << seed;

    std::vector<bool> ordered(n, true);
    switch (c.mode) {
      case Mode::kAllTasks:
        expect_permutation(prio, ordered, seed);
        expect_dependencies_first(g, prio, ordered, seed);
        break;
      case Mode::kAliases: {
        // Leaf aliases all go in the first sweep, in id order: N-1, N-3, ...
        const uint64_t node_count = n + m;
        for (size_t k = 0; k < g.aliases.size(); ++k) {
          ASSERT_EQ(prio[g.aliases[k]], node_count - 1 - 2 * k) << "seed " << seed << " alias " << k;
          ordered[g.aliases[k]] = false;
        }
        expect_permutation(prio, ordered, seed);
        expect_dependencies_first(g, prio, ordered, seed);
        break;
      }
      case Mode::kAnything: {
        // Nodes with the task flag are never taken out or detached.
        for (uint32_t id = 0; id < n; ++id) ordered[id] = (g.flat.is_task[id] & 1) != 0;
        expect_dependencies_first(g, prio, ordered, seed);
        break;
      }
    }
    if (::testing::Test::HasFatalFailure()) return;

    // Listing the external keys in another order (ids renumbered to match)
    // changes nothing.
    if (m > 1) {
      FlatGraph shuffled = g.flat;
      std::vector<uint32_t> moved(m);
      std::iota(moved.begin(), moved.end(), 0u);
      std::mt19937_64 rng(seed);
      std::shuffle(moved.begin(), moved.end(), rng);
      for (uint32_t j = 0; j < m; ++j) shuffled.externals[moved[j]] = g.flat.externals[j];
      for (auto& t : shuffled.dep_targets) {
        if (t >= n) t = n + moved[t - n];
      }
      auto same = shuffled.order();
      ASSERT_TRUE(same.ok());
      ASSERT_EQ(*same, prio) << "seed " << seed;
    }
  }
}

const PropertyCase kProperties[] = {
    {"small_tasks", Mode::kAllTasks, 12, 3, 1500},
    {"tasks_with_externals", Mode::kAllTasks, 200, 20, 300},
    {"larger_tasks", Mode::kAllTasks, 3000, 50, 20},
    {"irregular_tasks", Mode::kAllTasks, 20000, 50, 6, true},
    {"irregular_anything", Mode::kAnything, 3000, 10, 20, true},
    {"small_aliases", Mode::kAliases, 12, 3, 1500},
    {"aliases", Mode::kAliases, 300, 10, 300},
    {"small_anything", Mode::kAnything, 12, 3, 1500},
    {"anything", Mode::kAnything, 400, 10, 300},
};

INSTANTIATE_TEST_SUITE_P(Seeded, OrderProperty, ::testing::ValuesIn(kProperties),
                         [](const auto& info) { return std::string(info.param.name); });

// Arbitrary bytes in the id arrays: every outcome is an order or a reported
// error, never a read outside the input (run under the sanitizers to see it).
TEST(OrderGarbage, ArbitraryInputIsOrderedOrRejected) {
  std::mt19937_64 rng(77);
  int ordered = 0, invalid = 0, cycles = 0;
  for (int round = 0; round < 3000; ++round) {
    const uint32_t n = static_cast<uint32_t>(rng() % 8);
    const uint32_t m = static_cast<uint32_t>(rng() % 4);
    FlatGraph f;
    for (uint32_t i = 0; i < n; ++i) f.keys.push_back(std::string(1, static_cast<char>('a' + rng() % 4)));
    for (uint32_t j = 0; j < m; ++j) f.externals.push_back(std::string(1, static_cast<char>('w' + rng() % 4)));
    const uint32_t targets = static_cast<uint32_t>(rng() % 12);
    for (uint32_t t = 0; t < targets; ++t) {
      f.dep_targets.push_back(rng() % 5 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % (n + m + 1)));
    }
    const uint32_t ends = rng() % 6 == 0 ? n + 1 : n;
    for (uint32_t i = 0; i < ends; ++i) f.dep_ends.push_back(static_cast<uint32_t>(rng() % (targets + 2)));
    if (rng() % 2 == 0) std::sort(f.dep_ends.begin(), f.dep_ends.end());
    if (!f.dep_ends.empty() && rng() % 2 == 0) f.dep_ends.back() = targets;
    f.is_task.resize(rng() % 8 == 0 ? n + 1 : n);
    for (auto& flag : f.is_task) flag = static_cast<uint8_t>(rng());
    auto result = f.order();
    if (result.ok()) {
      ASSERT_EQ(result->size(), n);
      ++ordered;
    } else if (result.error().code == OrderError::Kind::Cycle) {
      ASSERT_FALSE(result.error().cycle.empty());
      ++cycles;
    } else {
      ASSERT_EQ(result.error().code, OrderError::Kind::Invalid) << result.error().display();
      ++invalid;
    }
  }
  // The generator reaches all three outcomes.
  EXPECT_GT(ordered, 0);
  EXPECT_GT(invalid, 0);
  EXPECT_GT(cycles, 0);
}

// Deep graphs must not recurse on the native stack.
TEST(OrderDeep, MillionTaskChain) {
  const uint32_t n = 1'000'000;
  FlatGraph f;
  f.is_task.assign(n, 1);
  // Ids run backwards along the chain: task i depends on task i+1.
  for (uint32_t i = 0; i < n; ++i) {
    f.keys.push_back("c" + std::to_string(i));
    if (i + 1 < n) f.dep_targets.push_back(i + 1);
    f.dep_ends.push_back(static_cast<uint32_t>(f.dep_targets.size()));
  }
  auto result = f.order();
  ASSERT_TRUE(result.ok());
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ((*result)[i], n - 1 - i);
}

TEST(OrderDeep, ChainOfAliasesPeelsOneLinkPerSweep) {
  // c_i depends on c_{i-1} and r; c_0 on r and s. Only the top link is an
  // alias output at a time, so the sweeps peel the chain from its end.
  const uint32_t links = 200'000;
  FlatGraph f;
  f.keys = {"r", "s"};
  f.is_task = {1, 1};
  f.dep_ends = {0, 0};
  for (uint32_t i = 0; i < links; ++i) {
    f.keys.push_back("c" + std::to_string(i));
    f.is_task.push_back(0);
    f.dep_targets.push_back(0);
    f.dep_targets.push_back(i == 0 ? 1 : 2 + i - 1);
    f.dep_ends.push_back(static_cast<uint32_t>(f.dep_targets.size()));
  }
  auto result = f.order();
  ASSERT_TRUE(result.ok());
  const uint64_t node_count = links + 2;
  EXPECT_EQ((*result)[1], 0u);  // s, the greater name, is the first target
  EXPECT_EQ((*result)[0], 1u);
  for (uint64_t k = 0; k < links; ++k) {
    ASSERT_EQ((*result)[2 + links - 1 - k], node_count - 1 - 2 * k) << k;
  }
}

TEST(OrderDeep, LongChainsBehindAFanOut) {
  // One root with two long chains behind it: the chains are followed forward
  // as runnable paths, again without recursion.
  const uint32_t len = 300'000;
  FlatGraph f;
  f.keys = {"root"};
  f.is_task = {1};
  f.dep_ends = {0};
  for (uint32_t side = 0; side < 2; ++side) {
    for (uint32_t i = 0; i < len; ++i) {
      f.keys.push_back(std::string(side ? "b" : "a") + std::to_string(i));
      f.is_task.push_back(1);
      f.dep_targets.push_back(i == 0 ? 0 : static_cast<uint32_t>(f.keys.size() - 2));
      f.dep_ends.push_back(static_cast<uint32_t>(f.dep_targets.size()));
    }
  }
  auto result = f.order();
  ASSERT_TRUE(result.ok());
  const auto& p = *result;
  EXPECT_EQ(p[0], 0u);
  for (uint32_t i = 1; i < len; ++i) {
    ASSERT_LT(p[i], p[i + 1]);
    ASSERT_LT(p[len + i], p[len + i + 1]);
  }
}

}  // namespace
}  // namespace lorvik::ordering
