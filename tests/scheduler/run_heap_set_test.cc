// The root-task queue must serve exactly as the plain heap set does, whatever
// the order its items arrive in: checked against HeapSet on random workloads
// from sorted to shuffled, with withdrawals and peeks between pops.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/collections/heap_set.h"
#include "scheduler/state/run_heap_set.h"

namespace lorvik::scheduler {
namespace {

struct Workload {
  const char* name;
  int disorder_percent;  // pushes that ignore the running order
};

class RunHeapSetTest : public ::testing::TestWithParam<Workload> {};

TEST_P(RunHeapSetTest, ServesAsHeapSet) {
  std::mt19937_64 rng(42);
  RunHeapSet<std::string, int64_t, std::hash<std::string>> run;
  HeapSet<std::string, int64_t> heap;
  int64_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      // Equal keys are common: ties are broken by insertion order.
      int64_t key = next / 3;
      if (static_cast<int>(rng() % 100) < GetParam().disorder_percent) key = static_cast<int64_t>(rng() % 2000);
      ++next;
      std::string item = "k-" + std::to_string(rng() % 3000);
      run.push(item, key);
      heap.push(item, key);
    } else if (op < 7) {
      std::string item = "k-" + std::to_string(rng() % 3000);
      // A withdrawal with a hint must act as one without.
      if (step % 2 == 0) {
        run.discard(item);
      } else {
        run.discard(item, {});
      }
      heap.discard(item);
    } else if (op < 9) {
      auto a = run.pop();
      auto b = heap.pop();
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second, b->second);
      }
    } else {
      const auto* a = run.peek();
      const auto* b = heap.peek();
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a) {
        EXPECT_EQ(a->item, b->item);
        EXPECT_EQ(a->key, b->key);
      }
      // A trim changes no order: the pops after it still follow the model.
      if (run.trim_if_clean()) {
        ASSERT_EQ(run.heap_entries(), run.len());
      }
    }
    ASSERT_EQ(run.len(), heap.len());
    ASSERT_EQ(run.contains("k-7"), heap.contains("k-7"));
  }
  while (auto a = run.pop()) {
    auto b = heap.pop();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->first, b->first);
  }
  EXPECT_FALSE(heap.pop().has_value());
  EXPECT_EQ(run.heap_entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, RunHeapSetTest,
                         ::testing::Values(Workload{"sorted", 0}, Workload{"mostly_sorted", 5},
                                           Workload{"shuffled", 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// Trimming gives back a spent front only when no stale entry is left, and
// then keeps the queue's order, ties included, for what is pushed after it.
struct TrimCase {
  const char* name;
  std::vector<std::pair<std::string, int64_t>> pushes;
  size_t pops;                        // taken from the front before the trim
  std::vector<std::string> discards;  // withdrawn after the pops
  bool trims;
  std::vector<std::string> served;  // every pop after the trim and a push of ("late", 1)
};

class RunHeapSetTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(RunHeapSetTrimTest, KeepsOrderOrRefuses) {
  const TrimCase& c = GetParam();
  RunHeapSet<std::string, int64_t, std::hash<std::string>> run;
  for (const auto& [item, key] : c.pushes) run.push(item, key);
  for (size_t i = 0; i < c.pops; ++i) ASSERT_TRUE(run.pop().has_value());
  for (const auto& item : c.discards) run.discard(item);
  const size_t entries = run.heap_entries();
  EXPECT_EQ(run.trim_if_clean(), c.trims);
  EXPECT_EQ(run.heap_entries(), c.trims ? run.len() : entries);
  run.push("late", 1);
  std::vector<std::string> served;
  while (auto top = run.pop()) served.push_back(top->first);
  EXPECT_EQ(served, c.served);
}

const TrimCase kTrimCases[] = {
    // Drained from the front in order: the rest is all live; "late" ties
    // with "c" and was pushed after it.
    {"drained_front", {{"a", 0}, {"b", 0}, {"c", 1}, {"d", 2}}, 2, {}, true, {"c", "late", "d"}},
    {"nothing_spent", {{"a", 0}, {"b", 1}}, 0, {}, true, {"a", "b", "late"}},
    // A withdrawn item below the top still holds its entry.
    {"stale_below_top", {{"a", 0}, {"b", 1}, {"c", 2}}, 1, {"c"}, false, {"b", "late"}},
    // A push below the run's last key went to the heap beside it.
    {"heap_in_use", {{"a", 0}, {"b", 2}, {"c", 1}}, 0, {}, false, {"a", "c", "late", "b"}},
    {"empty", {{"a", 0}}, 1, {}, true, {"late"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunHeapSetTrimTest, ::testing::ValuesIn(kTrimCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorvik::scheduler
