// The inline one-member set of task records against the lazily allocated
// hash set it stands in for: after every call both must hold the same
// members and list them in the same order, since reports, validation texts
// and the order of client messages are read off that iteration.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/collections/lazy.h"
#include "core/util/text.h"
#include "scheduler/state/one_or_set.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler {
namespace {

using Model = LazySet<ClientId, KeyHash>;
using Inline = OneOrSet<ClientId, KeyHash>;

template <class Set>
std::vector<std::string> listed(const Set& s) {
  std::vector<std::string> out;
  for (const ClientId& c : s) out.push_back(c.str());
  return out;
}

// One step of a case: insert (+), remove (-) or take everything out (*).
struct Op {
  char what;
  std::string client;
};

struct Case {
  const char* name;
  std::vector<Op> ops;
};

void expect_same(const Model& model, const Inline& set, const std::string& where) {
  EXPECT_EQ(listed(set), listed(model)) << where;
  EXPECT_EQ(set.len(), model.len()) << where;
  EXPECT_EQ(set.empty(), model.empty()) << where;
}

void apply(Model& model, Inline& set, const Op& op, const std::string& where) {
  const ClientId c(op.client);
  switch (op.what) {
    case '+': EXPECT_EQ(set.insert(c), model.insert(c)) << where; break;
    case '-': EXPECT_EQ(set.remove(c), model.remove(c)) << where; break;
    case '*': {
      auto a = set.take_all();
      auto b = model.take_all();
      EXPECT_EQ(listed(a), listed(b)) << where;
      break;
    }
    default: FAIL() << "unknown op " << op.what;
  }
  for (const char* probe : {"", "a", "b", "c", "d", "e"}) {
    EXPECT_EQ(set.contains(ClientId(probe)), model.contains(ClientId(probe))) << where << " probe " << probe;
  }
  expect_same(model, set, where);
}

class OneOrSetCase : public ::testing::TestWithParam<Case> {};

TEST_P(OneOrSetCase, MatchesTheLazySetAfterEveryCall) {
  Model model;
  Inline set;
  const auto& ops = GetParam().ops;
  for (size_t i = 0; i < ops.size(); ++i) {
    apply(model, set, ops[i], str_cat("step ", i, " (", std::string(1, ops[i].what), ops[i].client, ")"));
  }
}

const Case kCases[] = {
    // The common life of a task: one client wants it, then lets go.
    {"OneClientInAndOut", {{'+', "a"}, {'+', "a"}, {'-', "b"}, {'-', "a"}, {'-', "a"}}},
    // The empty client id is a member like any other, not "no member".
    {"EmptyClientId", {{'+', ""}, {'+', "a"}, {'-', ""}, {'+', ""}, {'-', "a"}, {'-', ""}}},
    // The second member moves the first into the set, first in first.
    {"SecondMemberAllocates", {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'+', "d"}}},
    // Shrinking to one keeps the set; the next member goes into it.
    {"ShrinkToOneThenGrow", {{'+', "a"}, {'+', "b"}, {'-', "a"}, {'+', "c"}, {'+', "a"}, {'-', "b"}}},
    // Emptied, the set is dropped and the next member is inline again.
    {"EmptyAgainThenRefill", {{'+', "b"}, {'+', "a"}, {'-', "a"}, {'-', "b"}, {'+', "c"}, {'+', "a"}}},
    {"TakeAllOfOne", {{'+', "a"}, {'*', ""}, {'+', "b"}, {'+', "c"}}},
    {"TakeAllOfMany", {{'+', "c"}, {'+', "a"}, {'+', "b"}, {'*', ""}, {'+', "a"}}},
    {"TakeAllOfNone", {{'*', ""}, {'+', "a"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, OneOrSetCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long seeded runs over a handful of clients reach the orders a few hand
// cases miss (collisions, tombstones, growth past one group).
TEST(OneOrSet, SeededRunsMatchTheLazySet) {
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    std::mt19937 rng(seed);
    Model model;
    Inline set;
    const int clients = 2 + static_cast<int>(seed % 30);
    for (int step = 0; step < 400; ++step) {
      const uint32_t r = rng() % 100;
      Op op{r < 55 ? '+' : (r < 98 ? '-' : '*'), str_cat("client-", rng() % static_cast<uint32_t>(clients))};
      apply(model, set, op, str_cat("seed ", seed, " step ", step));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(OneOrSet, CopiesAreIndependentAndEqual) {
  for (int members : {0, 1, 3}) {
    Inline set;
    for (int i = 0; i < members; ++i) set.insert(ClientId(str_cat("c", i)));
    Inline copy(set);
    EXPECT_EQ(listed(copy), listed(set));
    copy.insert(ClientId("extra"));
    EXPECT_FALSE(set.contains(ClientId("extra")));
    Inline assigned;
    assigned = set;
    EXPECT_EQ(listed(assigned), listed(set));
  }
}

}  // namespace
}  // namespace lorvik::scheduler
