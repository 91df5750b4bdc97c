// The key list of drop orders against std::vector<Key>: random operations at
// every size across the step from one key in place to a heap block and back
// through clear, copies and moves taken along the way; a single key held
// without a block; moves that hand keys over without touching their counts.
#include "core/messages/key_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/types/shared.h"

namespace lorvik {
namespace {

std::vector<std::string> texts(const KeyList& l) {
  std::vector<std::string> out;
  for (const Key& k : l) out.push_back(k.str());
  return out;
}
std::vector<std::string> texts(const std::vector<Key>& v) {
  std::vector<std::string> out;
  for (const Key& k : v) out.push_back(k.str());
  return out;
}

bool inside(const KeyList& l, const void* p) {
  auto* b = reinterpret_cast<const char*>(&l);
  auto* q = static_cast<const char*>(p);
  return q >= b && q < b + sizeof(KeyList);
}

TEST(KeyList, RandomOperationsMatchAVector) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    KeyList list;
    std::vector<Key> model;
    // Short rounds stay at zero and one key; the longer ones cross into a
    // block and are cleared back to zero.
    const int steps = std::vector<int>{2, 4, 12, 40}[static_cast<size_t>(round) % 4];
    for (int s = 0; s < steps; ++s) {
      Key k(std::to_string(rng() % 50));
      switch (rng() % 8) {
        case 0:
          list.clear();
          model.clear();
          break;
        case 1: {  // copy, then the copy goes on
          KeyList copy(list);
          ASSERT_EQ(texts(copy), texts(model));
          list = copy;
          break;
        }
        case 2: {  // move out and back
          KeyList taken(std::move(list));
          // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is checked
          EXPECT_TRUE(list.empty());
          list = std::move(taken);
          // NOLINTNEXTLINE(bugprone-use-after-move)
          EXPECT_TRUE(taken.empty());
          break;
        }
        case 3:
          list = KeyList(model);
          break;
        case 4:
          list.emplace_back() = k;
          model.push_back(k);
          break;
        default:
          list.push_back(k);
          model.push_back(k);
          break;
      }
      ASSERT_EQ(list.size(), model.size());
      ASSERT_EQ(texts(list), texts(model));
      ASSERT_EQ(list == KeyList(model), true);
    }
    EXPECT_EQ(texts(list.to_vector()), texts(model));
    EXPECT_EQ(texts(std::move(list).to_vector()), texts(model));
  }
}

// How a list is built, and how many keys it then holds in place (one at
// most; a list that ever held two keeps a block).
struct BuildCase {
  const char* name;
  KeyList (*build)();
  size_t size;
  bool in_place;
};

const BuildCase kBuilds[] = {
    {"empty", [] { return KeyList(); }, 0, true},
    {"one_key", [] { return KeyList(Key("a")); }, 1, true},
    {"braced_one", [] { return KeyList{Key("a")}; }, 1, true},
    {"from_vector_of_one", [] { return KeyList(std::vector<Key>{Key("a")}); }, 1, true},
    {"one_pushed", [] {
       KeyList l;
       l.push_back(Key("a"));
       return l;
     }, 1, true},
    {"copy_of_one", [] {
       const KeyList one(Key("a"));
       return KeyList(one);
     }, 1, true},
    {"three", [] { return KeyList{Key("a"), Key("b"), Key("c")}; }, 3, false},
    {"two_cleared_then_one", [] {
       KeyList l{Key("a"), Key("b")};
       l.clear();
       l.push_back(Key("c"));
       return l;
     }, 1, false},
};

class KeyListBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(KeyListBuild, HoldsASingleKeyInPlace) {
  const BuildCase& c = GetParam();
  KeyList l = c.build();
  ASSERT_EQ(l.size(), c.size);
  EXPECT_EQ(inside(l, l.data()), c.in_place);
  // A move keeps the layout and leaves an empty list in place.
  KeyList moved(std::move(l));
  EXPECT_EQ(moved.size(), c.size);
  EXPECT_EQ(inside(moved, moved.data()), c.in_place);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
  EXPECT_TRUE(l.empty());
  EXPECT_TRUE(inside(l, l.data()));
}

INSTANTIATE_TEST_SUITE_P(KeyList, KeyListBuild, ::testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyList, MovesHandKeysOverAndCopiesShareThem) {
  const Key a("a");
  const Key b("b");
  for (KeyList l : {KeyList(a), KeyList{a, b}}) {
    const uint32_t before = a.use_count();
    KeyList moved(std::move(l));
    EXPECT_EQ(a.use_count(), before);
    KeyList assigned;
    assigned = std::move(moved);
    EXPECT_EQ(a.use_count(), before);
    EXPECT_TRUE(assigned[0].same_storage(a));
    KeyList copy(assigned);
    EXPECT_EQ(a.use_count(), before + 1);
    EXPECT_TRUE(copy[0].same_storage(a));
  }
  // Every list above is gone, and with it every count it held.
  EXPECT_EQ(a.use_count(), 1u);
  EXPECT_EQ(b.use_count(), 1u);
}

TEST(KeyList, EqualityComparesKeysInOrder) {
  struct Case {
    KeyList a, b;
    bool equal;
  };
  const Case cases[] = {
      {KeyList(), KeyList(), true},
      {KeyList(Key("a")), KeyList{Key("a")}, true},
      {KeyList(Key("a")), KeyList(Key("b")), false},
      {KeyList(Key("a")), KeyList(), false},
      {KeyList{Key("a"), Key("b")}, KeyList{Key("a"), Key("b")}, true},
      {KeyList{Key("a"), Key("b")}, KeyList{Key("b"), Key("a")}, false},
      {KeyList{Key("a"), Key("b")}, KeyList(Key("a")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << testing::PrintToString(texts(c.a)) << " vs " << testing::PrintToString(texts(c.b));
  }
}

}  // namespace
}  // namespace lorvik
