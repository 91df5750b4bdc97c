// The task records' arena: a slot's element never moves while the arena
// grows (past its first blocks, into chunks of huge pages), every element is
// built once and destroyed once, and a moved arena keeps its elements.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "scheduler/state/slot_arena.h"

namespace lorvik::scheduler {
namespace {

// Counts live instances; its text would show a record built over another.
struct Counted {
  static inline int live = 0;
  std::string text = "fresh";
  size_t value = 0;
  Counted() { ++live; }
  ~Counted() { --live; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

TEST(SlotArena, ElementsStayInPlaceThroughGrowthAndAreDestroyedOnce) {
  // Small blocks: the arena passes its own blocks into chunks within a few
  // thousand slots.
  using Arena = SlotArena<Counted, 2>;
  const size_t n = 40'000;
  {
    Arena arena;
    std::vector<Counted*> where;
    for (size_t i = 0; i < n; ++i) {
      Counted& c = arena.emplace_back();
      EXPECT_EQ(c.text, "fresh");
      c.value = i;
      c.text = std::to_string(i);
      where.push_back(&c);
    }
    ASSERT_EQ(arena.size(), n);
    EXPECT_EQ(Counted::live % static_cast<int>(Arena::kBlockSize), 0);
    EXPECT_GE(Counted::live, static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(&arena[i], where[i]) << i;
      ASSERT_EQ(arena[i].value, i);
      ASSERT_EQ(arena[i].text, std::to_string(i));
    }
    Arena moved(std::move(arena));
    EXPECT_TRUE(arena.empty());
    ASSERT_EQ(moved.size(), n);
    EXPECT_EQ(&moved[n - 1], where[n - 1]);
    arena = std::move(moved);
    ASSERT_EQ(arena.size(), n);
    EXPECT_EQ(arena[n / 2].text, std::to_string(n / 2));
    EXPECT_EQ(moved.size(), 0u);
  }
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace lorvik::scheduler
