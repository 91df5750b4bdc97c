// Pins the exact priorities of many seeded graphs to fingerprints recorded from
// the straightforward set-per-node implementation (the irregular shapes from
// the run-set implementation that matched it on all the others, before their
// target search and sets were reworked). The ordering's internals are
// tuned for speed (how connectivity sets are stored, shared and compared); any
// such change must leave every priority of every graph here unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/ordering/order.h"
#include "order_helpers.h"

namespace lorvik::ordering {
namespace {

using testing::FlatGraph;

// A small, fully specified generator, so the graphs never depend on a
// standard library's distribution or shuffle.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(next() % bound); }
  template <class T>
  void shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(static_cast<uint32_t>(i))]);
  }

 private:
  uint64_t state_;
};

enum class Shape { kRandom, kTree, kButterfly, kLayered, kFanIn, kIrregular2, kIrregular3 };

struct Case {
  Shape shape;
  uint32_t size;      // shape-specific scale
  bool relabel;       // shuffle node ids (scatters the sets' ids)
  uint32_t externals; // external keys mixed into rows
  bool mixed_flags;   // some nodes are data or alias nodes
};

// Builds rows over ids in a hidden topological order `topo`, then optionally
// relabels, adds external keys and clears task flags.
FlatGraph build(uint64_t seed, const Case& c) {
  Rng rng(seed);
  std::vector<std::vector<uint32_t>> rows;  // by creation order
  auto add = [&](std::vector<uint32_t> deps) {
    rows.push_back(std::move(deps));
    return static_cast<uint32_t>(rows.size() - 1);
  };
  switch (c.shape) {
    case Shape::kRandom: {
      const uint32_t max_deps = 1 + rng.below(5);
      for (uint32_t p = 0; p < c.size; ++p) {
        std::vector<uint32_t> deps;
        uint32_t want = rng.below(max_deps + 1);
        for (uint32_t k = 0; k < want && p > 0; ++k) {
          uint32_t back = rng.below(3) == 0 ? rng.below(p) : rng.below(std::min(p, 6u));
          deps.push_back(p - 1 - back);
        }
        add(std::move(deps));
      }
      break;
    }
    case Shape::kTree: {
      std::vector<uint32_t> level;
      for (uint32_t i = 0; i < c.size; ++i) level.push_back(add({}));
      while (level.size() > 1) {
        std::vector<uint32_t> next;
        for (size_t i = 0; i < level.size();) {
          size_t arity = 2 + rng.below(3);
          std::vector<uint32_t> deps(level.begin() + static_cast<long>(i),
                                     level.begin() + static_cast<long>(std::min(level.size(), i + arity)));
          i += arity;
          next.push_back(add(std::move(deps)));
        }
        level.swap(next);
      }
      break;
    }
    case Shape::kButterfly: {
      const uint32_t width = 1u << c.size;
      for (uint32_t i = 0; i < width; ++i) add({});
      for (uint32_t stage = 1; stage <= c.size; ++stage) {
        uint32_t prev = (stage - 1) * width;
        for (uint32_t i = 0; i < width; ++i) add({prev + i, prev + (i ^ (1u << (stage - 1)))});
      }
      break;
    }
    case Shape::kLayered: {
      const uint32_t width = c.size, depth = 3 + rng.below(8);
      for (uint32_t k = 0; k < depth; ++k) {
        for (uint32_t i = 0; i < width; ++i) {
          std::vector<uint32_t> deps;
          if (k > 0) {
            uint32_t prev = (k - 1) * width;
            uint32_t mate = i ^ (1u << (k % 4));
            deps.push_back(prev + i);
            if (mate < width && mate != i) deps.push_back(prev + mate);
            if (rng.below(8) == 0) deps.push_back(prev + rng.below(width));
          }
          add(std::move(deps));
        }
      }
      break;
    }
    case Shape::kIrregular2:
    case Shape::kIrregular3: {
      // Up to two (three) dependencies drawn uniformly from everything made
      // before: no locality at all, and a few early nodes reach most others.
      const uint32_t max_deps = c.shape == Shape::kIrregular2 ? 2 : 3;
      for (uint32_t p = 0; p < c.size; ++p) {
        std::vector<uint32_t> deps;
        const uint32_t want = p == 0 ? 0 : rng.below(max_deps + 1);
        for (uint32_t k = 0; k < want; ++k) deps.push_back(rng.below(p));
        add(std::move(deps));
      }
      break;
    }
    case Shape::kFanIn: {
      // Many chunks, partial sums over random ranges, then a few totals.
      std::vector<uint32_t> chunks;
      for (uint32_t i = 0; i < c.size; ++i) chunks.push_back(add({}));
      std::vector<uint32_t> partial;
      for (uint32_t j = 0; j < c.size / 3 + 1; ++j) {
        uint32_t from = rng.below(c.size), len = 1 + rng.below(40);
        std::vector<uint32_t> deps;
        for (uint32_t t = from; t < std::min(c.size, from + len); ++t) deps.push_back(chunks[t]);
        partial.push_back(add(std::move(deps)));
      }
      for (uint32_t j = 0; j < 3; ++j) {
        std::vector<uint32_t> deps;
        for (uint32_t p : partial) {
          if (rng.below(2) == 0) deps.push_back(p);
        }
        add(std::move(deps));
      }
      break;
    }
  }

  const uint32_t n = static_cast<uint32_t>(rows.size());
  std::vector<uint32_t> label(n);
  std::iota(label.begin(), label.end(), 0u);
  if (c.relabel) rng.shuffle(label);
  std::vector<std::vector<uint32_t>> by_id(n);
  for (uint32_t p = 0; p < n; ++p) {
    for (uint32_t d : rows[p]) by_id[label[p]].push_back(label[d]);
    if (c.externals > 0 && rng.below(4) == 0) by_id[label[p]].push_back(n + rng.below(c.externals));
    rng.shuffle(by_id[label[p]]);
  }

  FlatGraph f;
  for (uint32_t id = 0; id < n; ++id) {
    // Names with shared prefixes and some equal leading parts, so the name
    // field of the sort key decides often.
    f.keys.push_back("('t', " + std::to_string(rng.below(n / 4 + 2)) + ", " + std::to_string(id) + ")");
    f.dep_targets.insert(f.dep_targets.end(), by_id[id].begin(), by_id[id].end());
    f.dep_ends.push_back(static_cast<uint32_t>(f.dep_targets.size()));
    f.is_task.push_back(c.mixed_flags && rng.below(4) == 0 ? 0 : 1);
  }
  for (uint32_t j = 0; j < c.externals; ++j) f.externals.push_back("x" + std::to_string(j * 7919 % 1000) + "/" + std::to_string(j));
  return f;
}

uint64_t fingerprint(const OrderResult& result) {
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&](uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  };
  if (!result.ok()) {
    for (char ch : result.error().display()) mix(static_cast<unsigned char>(ch));
    return h;
  }
  for (uint64_t p : result.value()) mix(p);
  return h;
}

struct Pinned {
  Case c;
  uint64_t seed;
  uint64_t expected;
};

// clang-format off
const Pinned kPinned[] = {
#include "order_fingerprints.inc"
};
// clang-format on

TEST(OrderFingerprints, PrioritiesMatchTheRecordedOnes) {
  int mismatches = 0;
  for (const Pinned& p : kPinned) {
    uint64_t got = fingerprint(build(p.seed, p.c).order());
    EXPECT_EQ(got, p.expected) << "entry: {{Shape(" << static_cast<int>(p.c.shape) << "), " << p.c.size << ", "
                               << p.c.relabel << ", " << p.c.externals << ", " << p.c.mixed_flags << "}, " << p.seed
                               << ", 0x" << std::hex << got << "ull},";
    mismatches += got != p.expected;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace lorvik::ordering
