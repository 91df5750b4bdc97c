// The small set of task records against std::set and std::map, through its
// three layouts (one member in place, a small array, an array with a hash
// index) and back, including copies and moves taken at every size, for the
// scan limits the state machines use and for its small-map form.
#include "core/collections/small_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/types/shared.h"

namespace lorvik {
namespace {

template <class Set>
std::set<std::string> contents(const Set& s) {
  std::set<std::string> out;
  for (const Key& k : s) out.insert(k.str());
  return out;
}

template <class Set>
class SmallKeySet : public ::testing::Test {};
using ScanLimits = ::testing::Types<SmallSet<Key>, SmallSet<Key, std::hash<Key>, std::equal_to<Key>, SelfKey, 16>>;
TYPED_TEST_SUITE(SmallKeySet, ScanLimits);

TYPED_TEST(SmallKeySet, RandomOperationsMatchAReferenceSet) {
  using Set = TypeParam;
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    // The smallest rounds stay in place, small ones in a short array; the
    // larger ones cross the indexing threshold and shrink below it again.
    const int universe = std::vector<int>{2, 5, 12, 40}[static_cast<size_t>(round) % 4];
    Set s;
    std::set<std::string> ref;
    for (int step = 0; step < 300; ++step) {
      // Fresh key objects: equal keys are found by their bytes, not storage.
      Key k("k" + std::to_string(rng() % static_cast<uint64_t>(universe)));
      switch (rng() % 7) {
        case 0:
        case 1:
        case 2:
          ASSERT_EQ(s.insert(k), ref.insert(k.str()).second);
          break;
        case 3:
        case 4:
          ASSERT_EQ(s.erase(k), ref.erase(k.str()));
          break;
        case 5:
          if (!s.empty()) {
            const Key last = *(s.end() - 1);
            ASSERT_EQ(s.pop().str(), last.str());
            ref.erase(last.str());
          }
          break;
        default: {
          Set copy(s);
          Set moved(std::move(copy));
          ASSERT_TRUE(copy.empty());
          s = std::move(moved);
          Set assigned;
          assigned = s;
          ASSERT_EQ(contents(assigned), ref);
          if (rng() % 10 == 0) {
            std::vector<Key> all = s.take_all();
            ASSERT_TRUE(s.empty());
            ASSERT_EQ(all.size(), ref.size());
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

TEST(SmallSet, KeepsInsertionOrderUntilAnEraseFillsTheHoleWithTheLastKey) {
  std::vector<Key> keys;
  for (int i = 0; i < 12; ++i) keys.emplace_back("d" + std::to_string(i));
  SmallSet<Key> s(keys.begin(), keys.end());
  ASSERT_TRUE(std::equal(s.begin(), s.end(), keys.begin(), keys.end()));
  EXPECT_EQ(s.front().str(), "d0");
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

TEST(SmallSet, HoldsTheOnlyReferenceToNoKeyAfterClearOrDestruction) {
  Key a("a"), b("b");
  {
    SmallSet<Key> s;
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

using SmallMap = SmallSet<std::pair<Key, int>, std::hash<Key>, std::equal_to<Key>, FirstKey>;

TEST(SmallSet, AsAMapMatchesAReferenceMap) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    const int universe = std::vector<int>{2, 6, 30}[static_cast<size_t>(round) % 3];
    SmallMap m;
    std::map<std::string, int> ref;
    for (int step = 0; step < 300; ++step) {
      Key k("k" + std::to_string(rng() % static_cast<uint64_t>(universe)));
      const int v = static_cast<int>(rng() % 100);
      switch (rng() % 5) {
        case 0:
        case 1:
          // A later value replaces the earlier one; insert keeps the first.
          m.insert_or_assign({k, v});
          ref[k.str()] = v;
          break;
        case 2:
          ASSERT_EQ(m.insert({k, v}), ref.emplace(k.str(), v).second);
          break;
        case 3:
          ASSERT_EQ(m.erase(k), ref.erase(k.str()));
          break;
        default:
          if (!m.empty()) {
            auto [key, value] = m.pop();
            ASSERT_EQ(ref.at(key.str()), value);
            ref.erase(key.str());
            ASSERT_FALSE(m.contains(key));
          }
      }
      ASSERT_EQ(m.size(), ref.size());
      for (int i = 0; i < universe; ++i) {
        std::string name = "k" + std::to_string(i);
        const auto* found = m.find(Key(name));
        auto it = ref.find(name);
        ASSERT_EQ(found != nullptr, it != ref.end()) << name;
        if (found) {
          ASSERT_EQ(found->second, it->second) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lorvik
