/*
 * Checks a priority queue with set membership: the smallest key pops first, equal keys pop in
 * insertion order, and pushing a current member changes nothing. Discarding an item ends its
 * membership at once, but its entry stays in the heap as stale until pop or peek meets it at the
 * head, so len and heap_entries can differ. Scripted scenarios and single tests fix what follows
 * from that, above all when a discarded item returns while its old entry is still there. A random
 * run then compares the heap with a simple list-based model.
 */
#include "core/collections/heap_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/types/priority.h"
#include "core/types/shared.h"
#include "core/util/text.h"

namespace lorvik {
namespace {

using KeyHeap = HeapSet<Key, Priority>;

// Pops every live item, returning "item@first.second" texts in pop order.
std::vector<std::string> drain(KeyHeap& h) {
  std::vector<std::string> out;
  while (auto e = h.pop()) {
    out.push_back(str_cat(e->first.view(), "@", e->second.first, ".", e->second.second));
  }
  return out;
}

// One scripted scenario: steps run in order, then the heap is drained.
struct Step {
  // kPop ignores item and key, and kDiscard ignores key; such rows hold fillers there.
  enum Op { kPush, kDiscard, kPop } op;
  const char* item;
  Priority key;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> popped_during;  // results of kPop steps ("-" for nothing)
  std::vector<std::string> drained;
  size_t len_before_drain;
};

class HeapSetScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(HeapSetScenario, PopsInKeyThenInsertionOrder) {
  const Scenario& sc = GetParam();
  KeyHeap h;
  std::vector<std::string> popped;
  for (const Step& s : sc.steps) {
    switch (s.op) {
      case Step::kPush: h.push(Key(s.item), s.key); break;
      case Step::kDiscard: h.discard(Key(s.item)); break;
      case Step::kPop: {
        auto e = h.pop();
        popped.push_back(e ? str_cat(e->first.view(), "@", e->second.first, ".", e->second.second)
                           : std::string("-"));
        break;
      }
    }
  }
  EXPECT_EQ(popped, sc.popped_during);
  EXPECT_EQ(h.len(), sc.len_before_drain);
  EXPECT_EQ(drain(h), sc.drained);
  EXPECT_TRUE(h.empty());
  // The empty pop that ends drain must also have removed the stale entries, not merely found no
  // live item.
  EXPECT_EQ(h.heap_entries(), 0u);
  EXPECT_FALSE(h.pop().has_value());
}

// A stale entry becomes live again if its item is pushed back before the entry is dropped. In
// DiscardAndRepushLargerKeyServedAtEarlierKey the heap holds a@1, b@2 and a@9; a pops at 1, which
// ends its membership, so a@9 is stale when it reaches the head. In
// PoppedThenRepushedRanksAfterEqualKeys the old entry is already gone, and the new a@1 queues
// behind b@1.
const Scenario kScenarios[] = {
    {"EqualKeysKeepInsertionOrder",
     {{Step::kPush, "a", {1, 0}}, {Step::kPush, "b", {0, 5}}, {Step::kPush, "c", {0, 5}}},
     {},
     {"b@0.5", "c@0.5", "a@1.0"},
     3},
    {"SecondComponentAndNegativeKeys",
     {{Step::kPush, "x", {0, 1}}, {Step::kPush, "y", {0, -1}}, {Step::kPush, "z", {-5, 100}}},
     {},
     {"z@-5.100", "y@0.-1", "x@0.1"},
     3},
    {"RepushOfMemberKeepsFirstKey",
     {{Step::kPush, "a", {5, 0}}, {Step::kPush, "b", {3, 0}}, {Step::kPush, "a", {1, 0}}},
     {},
     {"b@3.0", "a@5.0"},
     2},
    {"DiscardedItemNeverPops",
     {{Step::kPush, "a", {1, 0}}, {Step::kPush, "b", {2, 0}}, {Step::kPush, "c", {3, 0}},
      {Step::kDiscard, "b", {}}, {Step::kDiscard, "nope", {}}},
     {},
     {"a@1.0", "c@3.0"},
     2},
    {"DiscardAndRepushLargerKeyServedAtEarlierKey",
     {{Step::kPush, "a", {1, 0}}, {Step::kPush, "b", {2, 0}}, {Step::kDiscard, "a", {}},
      {Step::kPush, "a", {9, 0}}},
     {},
     {"a@1.0", "b@2.0"},
     2},
    {"DiscardAndRepushSmallerKey",
     {{Step::kPush, "a", {5, 0}}, {Step::kPush, "b", {2, 0}}, {Step::kDiscard, "a", {}},
      {Step::kPush, "a", {1, 0}}},
     {},
     {"a@1.0", "b@2.0"},
     2},
    {"PoppedThenRepushedRanksAfterEqualKeys",
     {{Step::kPush, "a", {1, 0}}, {Step::kPush, "b", {1, 0}}, {Step::kPop, "", {}},
      {Step::kPush, "a", {1, 0}}},
     {"a@1.0"},
     {"b@1.0", "a@1.0"},
     2},
    {"OnlyStaleEntriesPopNothing",
     {{Step::kPush, "a", {1, 0}}, {Step::kPush, "b", {2, 0}}, {Step::kDiscard, "a", {}},
      {Step::kDiscard, "b", {}}, {Step::kPop, "", {}}},
     {"-"},
     {},
     0},
    {"StaleSecondEntryDroppedAfterPop",
     {{Step::kPush, "a", {1, 0}}, {Step::kDiscard, "a", {}}, {Step::kPush, "a", {3, 0}},
      {Step::kPush, "b", {2, 0}}, {Step::kPop, "", {}}, {Step::kPop, "", {}}, {Step::kPop, "", {}}},
     {"a@1.0", "b@2.0", "-"},
     {},
     0},
};

// Scenario names become gtest test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, HeapSetScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeapSet, PeekDropsStaleHeadAndLeavesLiveOne) {
  KeyHeap h;
  EXPECT_EQ(h.peek(), nullptr);
  h.push(Key("a"), {1, 0});
  h.push(Key("b"), {2, 0});
  h.push(Key("c"), {3, 0});
  h.discard(Key("a"));
  EXPECT_EQ(h.len(), 2u);  // len drops at once, the entry stays
  EXPECT_EQ(h.heap_entries(), 3u);
  const auto* top = h.peek();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->item, Key("b"));
  EXPECT_EQ(top->key, (Priority{2, 0}));
  // Reaching b meant removing the stale a ahead of it, so the count goes from 3 to 2.
  EXPECT_EQ(h.heap_entries(), 2u);
  EXPECT_EQ(h.len(), 2u);  // peek does not take the item
  EXPECT_TRUE(h.contains(Key("b")));
  h.discard(Key("b"));
  h.discard(Key("c"));
  EXPECT_EQ(h.peek(), nullptr);
  EXPECT_EQ(h.heap_entries(), 0u);
}

// Once peek or pop has dropped a stale entry, re-inserting its item does not
// bring the old key back: only the new entry remains.
TEST(HeapSet, DroppedStaleEntryStaysGoneWhenItemReturns) {
  KeyHeap h;
  h.push(Key("a"), {1, 0});
  h.push(Key("b"), {3, 0});
  h.discard(Key("a"));
  ASSERT_NE(h.peek(), nullptr);  // drops a@1
  h.push(Key("a"), {5, 0});
  EXPECT_EQ(drain(h), (std::vector<std::string>{"b@3.0", "a@5.0"}));
}

// All four keys are equal, so insertion order decides that pop takes "a". Collecting into a set
// keeps the check independent of iteration order.
TEST(HeapSet, IteratesOverLiveMembersOnly) {
  KeyHeap h;
  for (const char* k : {"a", "b", "c", "d"}) h.push(Key(k), {0, 0});
  h.discard(Key("b"));
  h.pop();  // takes "a"
  std::set<std::string> seen;
  for (const Key& k : h) seen.insert(k.str());
  EXPECT_EQ(seen, (std::set<std::string>{"c", "d"}));
}

// The worker's heap: items are (key, priority) records ordered by a key function.
struct Ready {
  Key key;
  Priority priority;
  bool operator==(const Ready&) const = default;
};
// Leaves out priority.second, which the hash contract allows: equal records still hash alike, and
// records that differ only there are told apart by operator==.
struct ReadyHash {
  size_t operator()(const Ready& r) const { return r.key.hash() ^ std::hash<int64_t>{}(r.priority.first); }
};
using ReadyHeap = HeapSet<Ready, Priority, ReadyHash>;

// Membership goes by the whole record, so t1 at {4, 0} and t1 at {0, 0} are separate members and
// both pop.
TEST(HeapSet, AddUsesKeyFunctionAndIgnoresMembers) {
  ReadyHeap h([](const Ready& r) { return r.priority; });
  h.add({Key("t1"), {4, 0}});
  h.add({Key("t2"), {1, 0}});
  h.add({Key("t1"), {4, 0}});  // equal record: nothing happens
  h.add({Key("t1"), {0, 0}});  // a different record (fields differ): a new member
  EXPECT_EQ(h.len(), 3u);
  std::vector<std::pair<std::string, Priority>> order;
  while (auto e = h.pop()) order.emplace_back(e->first.key.str(), e->second);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, Priority>>{
                       {"t1", {0, 0}}, {"t2", {1, 0}}, {"t1", {4, 0}}}));
}

// The membership test has to come before the need for a key function: "a" is present, so no key is
// computed.
TEST(HeapSet, AddOfMemberWithoutKeyFunctionIsQuiet) {
  KeyHeap h;
  h.push(Key("a"), {1, 0});
  h.add(Key("a"));
  EXPECT_EQ(h.len(), 1u);
  EXPECT_EQ(h.heap_entries(), 1u);
}

TEST(HeapSetDeathTest, AddOfNewItemWithoutKeyFunctionAborts) {
  KeyHeap h;
  EXPECT_DEATH(h.add(Key("a")), "add\\(\\) requires key_fn; use push\\(\\) instead");
}

// Randomized check against a direct model of the same rules: a list of every
// entry ever pushed, the smallest (key, seq) entry leaves first, and it counts
// only while its item is a member.
TEST(HeapSet, MatchesReferenceModelUnderRandomOperations) {
  struct ModelEntry {
    int item;
    Priority key;
    // Position in push order. It is unique within a run, so it settles ties between equal keys.
    uint64_t seq;
  };
  // Fixed seeds make a failure repeatable.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    HeapSet<int, Priority> h;
    std::vector<ModelEntry> entries;
    std::set<int> members;
    uint64_t counter = 0;
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

    // Drops stale entries on the way but leaves members alone; the caller ends the membership of
    // the returned item. The entry is copied out first because erase invalidates the iterator.
    auto model_take_min = [&]() -> std::optional<ModelEntry> {
      while (!entries.empty()) {
        auto it = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
          return std::tie(a.key, a.seq) < std::tie(b.key, b.seq);
        });
        ModelEntry e = *it;
        entries.erase(it);
        if (members.count(e.item)) return e;
      }
      return std::nullopt;
    };

    for (int step = 0; step < 3000; ++step) {
      // Of the ten values, 0 to 4 push, 5 and 6 discard, 7 and 8 pop, and 9 peeks.
      int op = pick(10);
      int item = pick(40);
      if (op < 5) {
        // Seven by three values give 21 possible keys for 40 items, so ties are common and
        // insertion order gets exercised.
        Priority key{pick(7) - 3, pick(3)};
        h.push(item, key);
        // Pushing a current member adds no model entry, which is how the first key stays in force.
        if (members.insert(item).second) entries.push_back({item, key, counter++});
      } else if (op < 7) {
        h.discard(item);
        members.erase(item);
      } else if (op < 9) {
        auto got = h.pop();
        auto want = model_take_min();
        if (want) members.erase(want->item);
        ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << seed << " step " << step;
        if (got) {
          ASSERT_EQ(got->first, want->item) << "seed " << seed << " step " << step;
          ASSERT_EQ(got->second, want->key) << "seed " << seed << " step " << step;
        }
      } else {
        const auto* top = h.peek();
        // The model's peek: stale entries below the smallest live one are
        // dropped (they must not come back to life if their item returns).
        const ModelEntry* best = nullptr;
        while (!entries.empty()) {
          auto it = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return std::tie(a.key, a.seq) < std::tie(b.key, b.seq);
          });
          if (members.count(it->item)) {
            // Points into entries and stays valid for the checks below, because the loop stops
            // here without another erase.
            best = &*it;
            break;
          }
          entries.erase(it);
        }
        ASSERT_EQ(top != nullptr, best != nullptr) << "seed " << seed << " step " << step;
        if (top) {
          ASSERT_EQ(top->item, best->item);
          ASSERT_EQ(top->key, best->key);
        }
      }
      ASSERT_EQ(h.len(), members.size());
      ASSERT_EQ(h.contains(item), members.count(item) == 1);
      // Each member has at least one entry and stale ones come on top, so the entry count may
      // exceed len but not fall below it.
      ASSERT_GE(h.heap_entries(), h.len());
    }
  }
}

}  // namespace
}  // namespace lorvik
