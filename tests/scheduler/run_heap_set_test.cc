// The root-task queue must serve exactly as the plain heap set does, whatever
// the order its items arrive in: checked against HeapSet on random workloads
// from sorted to shuffled, with withdrawals and peeks between pops.
#include <gtest/gtest.h>

#include <random>
#include <string>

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
      run.discard(item);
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

}  // namespace
}  // namespace lorvik::scheduler
