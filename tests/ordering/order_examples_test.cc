// Worked orderings, validation messages and cycle reports of order_indexed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ordering/order.h"
#include "order_helpers.h"

namespace lorvik::ordering {
namespace {

using testing::NamedGraph;
using testing::order_named;

constexpr uint64_t kWrapped = UINT64_MAX;  // -1 in wrapping arithmetic

struct ExampleCase {
  const char* name;
  NamedGraph graph;
  std::vector<uint64_t> expected;
};

const ExampleCase kExamples[] = {
    {"chain", {{"a", "b", "c"}, {{}, {"a"}, {"b"}}}, {0, 1, 2}},
    // Every output-set size is 0, so the start list stays a, b, c and the
    // targets come from its end.
    {"isolated", {{"a", "b", "c"}, {}}, {2, 1, 0}},
    // The descent prefers c (greater name) over b; b and c become runnable together.
    {"diamond", {{"a", "b", "c", "d"}, {{}, {"a"}, {"a"}, {"b", "c"}}}, {0, 2, 1, 3}},
    // The external node takes priority 0 without advancing the counter.
    {"external_key", {{"t"}, {{"x"}}, {}, {"x"}}, {0}},
    {"two_externals_shared", {{"s", "t"}, {{"x", "y"}, {"x"}}, {}, {"y", "x"}}, {0, 1}},
    // Inputs of unequal reach reverse the start list; a cached path d, e waits at e for c.
    {"reversed_start_and_cached_path",
     {{"a", "b", "c", "d", "e", "f"}, {{}, {"a"}, {}, {"a"}, {"c", "d"}, {"e"}}},
     {0, 1, 3, 2, 4, 5}},
    // p1 and p2 are alias outputs: 3 and then 1 (N-1, N-3); a and p2 share priority 1.
    {"alias_outputs",
     {{"a", "b", "p1", "p2"}, {{}, {}, {"a", "b"}, {"a", "b"}}, {1, 1, 0, 0}},
     {1, 0, 3, 1}},
    // Aliases peel over three sweeps and the last one wraps below zero. l is
    // detached onto p1..p3, which are all taken out, so nothing carries it: it
    // is placed after everything else instead of failing the order.
    {"alias_wraps_and_stranded_input",
     {{"a", "b", "l", "p1", "p2", "p3", "q"},
      {{}, {}, {}, {"l", "a", "b"}, {"l", "a", "b"}, {"l", "a", "b"}, {"p1", "p2", "p3"}},
      {1, 1, 0, 0, 0, 0, 0}},
     {1, 0, 2, 3, 1, kWrapped, 6}},
    // A detached data input goes right before its first carrier (y, the first target).
    {"detached_input_before_first_carrier", {{"d", "x", "y"}, {{}, {"d"}, {"d"}}, {0, 1, 1}}, {0, 2, 1}},
    // Of several inputs detached onto one carrier, the one attached last comes first.
    {"detached_inputs_last_attached_first",
     {{"d1", "d2", "x", "y"}, {{}, {}, {"d1", "d2"}, {"d1", "d2"}}, {0, 0, 1, 1}},
     {1, 0, 3, 2}},
    // Listing a dependency twice is the same as listing it once.
    {"repeated_dependency", {{"a", "b", "c"}, {{}, {"a", "a"}, {"b", "b", "b"}}}, {0, 1, 2}},
    {"no_tasks", {{}, {}}, {}},
};

class OrderExamples : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(OrderExamples, GivesTheWorkedPriorities) {
  const auto& c = GetParam();
  auto result = order_named(c.graph);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(*result, c.expected);
  // Same input, same output.
  auto again = order_named(c.graph);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *result);
}

INSTANTIATE_TEST_SUITE_P(Worked, OrderExamples, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  std::vector<std::string> keys;
  std::vector<uint32_t> dep_ends;
  std::vector<uint32_t> dep_targets;
  std::vector<uint8_t> is_task;
  std::vector<std::string> externals;
  const char* message;  // full display text, or nullptr when the input is accepted
};

const InvalidCase kValidation[] = {
    {"dep_ends_short", {"a", "b"}, {0}, {}, {1, 1}, {}, "order(): length mismatch: 2 keys, 1 dep ends, 2 is_task flags"},
    {"is_task_long", {"a"}, {0}, {}, {1, 1}, {}, "order(): length mismatch: 1 keys, 1 dep ends, 2 is_task flags"},
    // With no tasks nothing else is looked at, not even duplicate external keys.
    {"no_tasks_ignores_rest", {}, {}, {7, 8}, {}, {"x", "x"}, nullptr},
    {"final_end", {"a", "b"}, {2, 1}, {0, 0, 0}, {1, 1}, {}, "order(): dep_ends end at 1 but there are 3 dep targets"},
    {"not_monotonic", {"a", "b", "c"}, {3, 2, 3}, {1, 2, 0}, {1, 1, 1}, {}, "order(): dep_ends not monotonic at task 1"},
    {"row_past_targets", {"a", "b"}, {5, 3}, {1, 1, 1}, {1, 1}, {}, "order(): dep_ends not monotonic at task 0"},
    {"duplicate_external", {"a"}, {0}, {}, {1}, {"y", "x", "y"}, "order(): duplicate external key: y"},
    // The range names N, external nodes included.
    {"id_out_of_range", {"a", "b"}, {0, 1}, {3}, {1, 1}, {"x"}, "order(): dep id 3 out of range for 3 nodes"},
    {"huge_id", {"a"}, {1}, {4294967295u}, {1}, {}, "order(): dep id 4294967295 out of range for 1 nodes"},
    // Duplicate checks come before row checks.
    {"duplicate_before_range", {"a"}, {1}, {9}, {1}, {"k", "k"}, "order(): duplicate external key: k"},
    {"prefix_keys_are_distinct", {"a"}, {2}, {1, 2}, {1}, {"abc", "ab"}, nullptr},
};

class OrderValidation : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(OrderValidation, ReportsTheFirstFault) {
  const auto& c = GetParam();
  testing::FlatGraph f{c.keys, c.dep_ends, c.dep_targets, c.is_task, c.externals};
  auto result = f.order();
  if (c.message == nullptr) {
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->size(), c.keys.size());
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, OrderError::Kind::Invalid);
    EXPECT_EQ(result.error().display(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Input, OrderValidation, ::testing::ValuesIn(kValidation),
                         [](const auto& info) { return std::string(info.param.name); });

struct CycleCase {
  const char* name;
  NamedGraph graph;
  std::vector<std::string> keys;
};

const CycleCase kCycles[] = {
    {"two_tasks", {{"a", "b"}, {{"b"}, {"a"}}}, {"a", "b", "a"}},
    {"self", {{"k"}, {{"k"}}}, {"k", "k"}},
    // The search starts at the lowest unordered node and follows it into the cycle.
    {"downstream_start", {{"c", "a", "b"}, {{"a"}, {"b"}, {"a"}}}, {"a", "b", "a"}},
    {"after_valid_part",
     {{"r", "s", "u", "v", "w"}, {{}, {"r"}, {"s", "w"}, {"u"}, {"v"}}},
     {"u", "w", "v", "u"}},
};

class OrderCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(OrderCycles, ReportsTheKeysAlongTheCycle) {
  const auto& c = GetParam();
  auto result = order_named(c.graph);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, OrderError::Kind::Cycle);
  EXPECT_EQ(result.error().cycle, c.keys);
}

INSTANTIATE_TEST_SUITE_P(Graphs, OrderCycles, ::testing::ValuesIn(kCycles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OrderErrorDisplay, CycleAndInvalidTexts) {
  EXPECT_EQ(OrderError::cycle_of({"a", "b", "a"}).display(),
            "Cycle detected between the following keys:\n  -> a\n  -> b\n  -> a");
  EXPECT_EQ(OrderError::invalid("x").display(), "order(): x");
  EXPECT_EQ(OrderError::internal("targets remain while tasks unordered").display(),
            "targets remain while tasks unordered");
}

TEST(ReverseCsr, RowsListDependentsInAscendingOrder) {
  // 0 <- 2, 0 <- 3, 1 <- 3, 3 <- 4 (row i lists what i depends on)
  Csr rows{{0, 0, 0, 1, 3, 4}, {0, 0, 1, 3}};
  Csr rev = reverse_csr(rows, 5);
  EXPECT_EQ(rev.offsets, (std::vector<uint32_t>{0, 2, 3, 3, 4, 4}));
  EXPECT_EQ(rev.targets, (std::vector<uint32_t>{2, 3, 3, 4}));
  EXPECT_THAT(rev.row(0), ::testing::ElementsAre(2, 3));
  EXPECT_TRUE(rev.row(4).empty());
}

TEST(OrderIndexed, ExternalOrderDoesNotMatter) {
  // External nodes are numbered by key, so listing them in another order (with
  // the ids renumbered to match) gives the same priorities.
  NamedGraph g{{"a", "b", "c"}, {{"z", "y"}, {"y"}, {"a", "b", "x"}}, {}, {"z", "y", "x"}};
  NamedGraph h = g;
  h.externals = {"x", "z", "y"};
  auto r1 = order_named(g);
  auto r2 = order_named(h);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(*r1, *r2);
}

TEST(OrderIndexed, SharedKeysOverloadMatches) {
  std::vector<Key> keys{"a", "b", "c", "d"};
  std::vector<uint32_t> ends{0, 1, 2, 4}, targets{0, 0, 1, 2};
  std::vector<uint8_t> flags(4, 1);
  std::vector<Key> externals;
  auto result = order_indexed(std::span<const Key>(keys), ends, targets, flags, std::span<const Key>(externals));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (std::vector<uint64_t>{0, 2, 1, 3}));
}

}  // namespace
}  // namespace lorvik::ordering
