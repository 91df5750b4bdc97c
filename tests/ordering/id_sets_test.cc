// The connectivity walk's id sets against plain sorted lists: sizes, content,
// union, containment and interning, on random sets of every shape, built the
// way the walk builds them (unions of sets already made).
#include "core/ordering/id_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace lorvik::ordering::detail {
namespace {

using Ids = std::vector<uint32_t>;

std::vector<IdRun> runs_of(const Ids& ids) {
  std::vector<IdRun> runs;
  for (uint32_t id : ids) {
    if (!runs.empty() && runs.back().hi + 1 == id) {
      runs.back().hi = id;
    } else {
      runs.push_back(IdRun{id, id});
    }
  }
  return runs;
}

Ids ids_of(const SetPool& pool, SetRef s) {
  SetPool::Scratch scratch;
  Ids ids;
  for (IdRun r : pool.runs(s, scratch)) {
    for (uint64_t id = r.lo; id <= r.hi; ++id) ids.push_back(static_cast<uint32_t>(id));
  }
  return ids;
}

Ids set_union(const Ids& a, const Ids& b) {
  Ids out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// How a random set is laid out.
enum class Shape {
  kEmpty,
  kSingle,      // one id
  kBlock,       // one run
  kFewRuns,     // two to four runs: stored as runs, not interned
  kScattered,   // many single ids: packed
  kLongRuns,    // many long runs: stored as runs and interned
  kMixed,       // runs of every length
  kWideGaps,    // ids spread over the whole 32-bit range: long varints
  kDense,       // a block with a few holes
};

struct ShapeCase {
  const char* name;
  std::vector<Shape> shapes;  // drawn from at random
};

class Maker {
 public:
  explicit Maker(uint64_t seed) : rng_(seed) {}
  uint32_t below(uint64_t bound) { return static_cast<uint32_t>(rng_() % bound); }

  Ids make(Shape shape) {
    Ids ids;
    const uint32_t base = below(1u << 20);
    switch (shape) {
      case Shape::kEmpty:
        break;
      case Shape::kSingle:
        ids.push_back(base);
        break;
      case Shape::kBlock:
        for (uint32_t i = 0, n = 1 + below(300); i < n; ++i) ids.push_back(base + i);
        break;
      case Shape::kFewRuns:
        add_runs(ids, base, 2 + below(3), 1, 6);
        break;
      case Shape::kScattered:
        add_runs(ids, base, 5 + below(200), 1, 1, 40);
        break;
      case Shape::kLongRuns:
        add_runs(ids, base, 5 + below(60), 8, 60);
        break;
      case Shape::kMixed:
        add_runs(ids, base, 1 + below(100), 1, 30);
        break;
      case Shape::kWideGaps:
        // The largest id a set can hold is 2^32 - 2.
        for (uint32_t i = 0, n = 1 + below(40); i < n; ++i) ids.push_back(below(0xFFFFFFFFull));
        ids.push_back(0xFFFFFFFEu);
        break;
      case Shape::kDense:
        for (uint32_t i = 0, n = 50 + below(500); i < n; ++i) {
          if (below(20) != 0) ids.push_back(base + i);
        }
        break;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

 private:
  // `count` runs of min_len..max_len ids, separated by gaps of 1..max_gap ids.
  void add_runs(Ids& ids, uint32_t at, uint32_t count, uint32_t min_len, uint32_t max_len, uint32_t max_gap = 500) {
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t len = min_len + below(max_len - min_len + 1);
      for (uint32_t i = 0; i < len; ++i) ids.push_back(at++);
      at += 1 + below(max_gap);
    }
  }
  std::mt19937_64 rng_;
};

// Whether the first set holds all the others.
bool first_holds_all(const SetPool& pool, const std::vector<SetRef>& sets) {
  const Ids first = ids_of(pool, sets[0]);
  for (size_t i = 1; i < sets.size(); ++i) {
    const Ids other = ids_of(pool, sets[i]);
    if (!std::includes(first.begin(), first.end(), other.begin(), other.end())) return false;
  }
  return true;
}

class IdSetsTest : public ::testing::TestWithParam<ShapeCase> {};

// Keeps a population of sets with their plain lists, grows it with new sets
// and with unions of two or more members, and checks every operation against
// the lists.
TEST_P(IdSetsTest, MatchesSortedLists) {
  const ShapeCase& c = GetParam();
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Maker maker(seed * 7919 + c.shapes.size());
    SetPool pool;
    std::vector<std::pair<SetRef, Ids>> made;
    auto check = [&](SetRef s, const Ids& want) {
      ASSERT_EQ(pool.size_of(s), want.size());
      ASSERT_EQ(ids_of(pool, s), want);
      ASSERT_EQ(pool.run_count(s), runs_of(want).size());
    };
    for (int step = 0; step < 300; ++step) {
      if (made.size() < 4 || maker.below(3) == 0) {
        Ids ids = maker.make(c.shapes[maker.below(c.shapes.size())]);
        const SetRef s = pool.intern(runs_of(ids));
        check(s, ids);
        made.emplace_back(s, std::move(ids));
        continue;
      }
      // A union of two to nine members, as a row of the walk brings them.
      const size_t parts = maker.below(4) == 0 ? 2 + maker.below(8) : 2;
      std::vector<SetRef> sets;
      Ids want;
      for (size_t i = 0; i < parts; ++i) {
        const auto& [s, ids] = made[maker.below(made.size())];
        sets.push_back(s);
        want = set_union(want, ids);
      }
      const SetRef u = parts == 2 && maker.below(2) == 0 ? pool.intern_union(sets[0], sets[1]) : pool.union_of(sets);
      check(u, want);
      // The first set is kept when it holds all the others.
      if (first_holds_all(pool, sets)) {
        ASSERT_EQ(u, sets[0]);
      }
      made.emplace_back(u, want);
    }

    // Containment, content equality and interning across every pair.
    for (size_t i = 0; i < made.size(); i += 3) {
      for (size_t j = 0; j < made.size(); j += 2) {
        const auto& [a, ids_a] = made[i];
        const auto& [b, ids_b] = made[j];
        const bool includes = std::includes(ids_b.begin(), ids_b.end(), ids_a.begin(), ids_a.end());
        ASSERT_EQ(pool.is_subset(a, b), includes) << i << " in " << j;
        ASSERT_EQ(pool.same(a, b), ids_a == ids_b) << i << " vs " << j;
        if (ids_a == ids_b) {
          ASSERT_EQ(pool.hash_of(a), pool.hash_of(b));
          ASSERT_EQ(pool.packed(a), pool.packed(b));  // the form follows from the content
          // Interned sets are the only handle with their content.
          if (pool.interned(a) || pool.interned(b)) {
            ASSERT_EQ(a, b);
          }
        }
      }
    }
    // Interning: sets of five runs or more come back as the same handle.
    for (const auto& [s, ids] : made) {
      const SetRef again = pool.intern(runs_of(ids));
      ASSERT_TRUE(pool.same(again, s));
      if (runs_of(ids).size() >= 5) {
        ASSERT_EQ(again, s);
        ASSERT_TRUE(pool.interned(s));
      }
    }
  }
}

const ShapeCase kShapes[] = {
    {"small", {Shape::kEmpty, Shape::kSingle, Shape::kBlock, Shape::kFewRuns}},
    {"scattered", {Shape::kSingle, Shape::kScattered}},
    {"long_runs", {Shape::kBlock, Shape::kLongRuns, Shape::kDense}},
    {"wide_gaps", {Shape::kSingle, Shape::kWideGaps, Shape::kScattered}},
    {"every_shape",
     {Shape::kEmpty, Shape::kSingle, Shape::kBlock, Shape::kFewRuns, Shape::kScattered, Shape::kLongRuns,
      Shape::kMixed, Shape::kWideGaps, Shape::kDense}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, IdSetsTest, ::testing::ValuesIn(kShapes),
                         [](const auto& p) { return std::string(p.param.name); });

// The stream form's varints at their boundaries: 7, 14, 21, 28 and 32 bits.
TEST(Varint, RoundTripsEveryWidth) {
  const uint64_t values[] = {0,          1,          0x7F,       0x80,        0x3FFF,     0x4000,
                             0x1FFFFF,   0x200000,   0xFFFFFFF,  0x10000000,  0xFFFFFFFF, 0x1FFFFFFFFull,
                             ~0ull >> 1, ~0ull};
  uint8_t buffer[16];
  for (uint64_t v : values) {
    uint8_t* end = put_varint(buffer, v);
    uint64_t back = 0;
    ASSERT_EQ(get_varint(buffer, back), end) << v;
    ASSERT_EQ(back, v);
    ASSERT_LE(end - buffer, 10);
  }
}

}  // namespace
}  // namespace lorvik::ordering::detail
