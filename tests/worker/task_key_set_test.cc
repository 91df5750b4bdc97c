// The inline key set of task records against std::set, through its three
// layouts (one key in place, a small array, an array with a hash index) and
// back, including copies and moves taken at every size.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

std::set<std::string> contents(const TaskKeySet& s) {
  std::set<std::string> out;
  for (const Key& k : s) out.insert(k.str());
  return out;
}

TEST(TaskKeySet, RandomOperationsMatchAReferenceSet) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Small rounds stay inline or in a short array; larger ones cross the
    // indexing threshold and shrink below it again.
    const int universe = round % 3 == 0 ? 3 : round % 3 == 1 ? 12 : 40;
    TaskKeySet s;
    std::set<std::string> ref;
    for (int step = 0; step < 300; ++step) {
      // Fresh key objects: equal keys are found by their bytes, not storage.
      Key k("k" + std::to_string(rng() % universe));
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2:
          ASSERT_EQ(s.insert(k), ref.insert(k.str()).second);
          break;
        case 3:
        case 4:
          ASSERT_EQ(s.erase(k), ref.erase(k.str()));
          break;
        default: {
          TaskKeySet copy(s);
          TaskKeySet moved(std::move(copy));
          ASSERT_TRUE(copy.empty());
          s = std::move(moved);
          TaskKeySet assigned;
          assigned = s;
          ASSERT_EQ(contents(assigned), ref);
          if (rng() % 10 == 0) {
            s.clear();
            ref.clear();
          }
        }
      }
      ASSERT_EQ(s.size(), ref.size());
      ASSERT_EQ(s.empty(), ref.empty());
      ASSERT_EQ(contents(s), ref);
      for (int i = 0; i < universe; ++i) {
        std::string name = "k" + std::to_string(i);
        ASSERT_EQ(s.contains(Key(name)), ref.contains(name)) << name;
      }
    }
  }
}

TEST(TaskKeySet, KeepsInsertionOrderUntilAnEraseFillsTheHoleWithTheLastKey) {
  std::vector<Key> keys;
  for (int i = 0; i < 12; ++i) keys.emplace_back("d" + std::to_string(i));
  TaskKeySet s(keys.begin(), keys.end());
  ASSERT_TRUE(std::equal(s.begin(), s.end(), keys.begin(), keys.end()));
  ASSERT_EQ(s.erase(Key("d3")), 1u);
  std::vector<std::string> order;
  for (const Key& k : s) order.push_back(k.str());
  EXPECT_EQ(order, (std::vector<std::string>{"d0", "d1", "d2", "d11", "d4", "d5", "d6", "d7", "d8", "d9", "d10"}));
  // The moved key is still found through the index.
  EXPECT_TRUE(s.contains(Key("d11")));
  EXPECT_EQ(s.erase(Key("d11")), 1u);
  EXPECT_FALSE(s.contains(Key("d11")));
  EXPECT_EQ(s.size(), 10u);
}

TEST(TaskKeySet, HoldsTheOnlyReferenceToNoKeyAfterClearOrDestruction) {
  Key a("a"), b("b");
  {
    TaskKeySet s;
    s.insert(a);
    EXPECT_EQ(a.use_count(), 2u);
    s.insert(b);  // moves the first key out of its in-place slot
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_EQ(b.use_count(), 2u);
    s.clear();
    EXPECT_EQ(a.use_count(), 1u);
    s.insert(a);
  }
  EXPECT_EQ(a.use_count(), 1u);
  EXPECT_EQ(b.use_count(), 1u);
}

}  // namespace
}  // namespace lorvik::worker
