#include "worker/state/task_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace lorvik::worker {
namespace {

// A record that counts its live copies, so a slot that is never destroyed,
// or destroyed twice, shows up as a wrong count.
struct Counted {
  static inline int live = 0;
  std::string text;
  uint64_t n = 0;
  Counted() { ++live; }
  Counted(const Counted& o) : text(o.text), n(o.n) { ++live; }
  ~Counted() { --live; }
};

using Table = TaskTable<Counted>;

void expect_same(const Table& t, const std::map<std::string, uint64_t>& model) {
  ASSERT_EQ(t.size(), model.size());
  ASSERT_EQ(t.empty(), model.empty());
  std::map<std::string, uint64_t> seen;
  for (const auto& [key, rec] : t) {
    EXPECT_EQ(rec.text, std::string(key.view()));
    seen.emplace(std::string(key.view()), rec.n);
  }
  EXPECT_EQ(seen, model);
  for (const auto& [k, n] : model) {
    auto it = t.find(Key(k));
    ASSERT_NE(it, t.end()) << k;
    EXPECT_EQ(it->second.n, n);
  }
}

// Seeded random inserts, look-ups and erases (by key and by iterator),
// checked against std::map after every step: the table grows over several
// chunks, empties (which gives the chunks back) and fills again.
TEST(TaskTable, AgreesWithAReferenceMap) {
  Counted::live = 0;
  {
    Table t;
    std::map<std::string, uint64_t> model;
    std::mt19937_64 rng(17);
    for (int step = 0; step < 20000; ++step) {
      // Phases that mostly grow, then mostly shrink, so the table both
      // spans many chunks and runs empty.
      const bool growing = (step / 2500) % 2 == 0;
      const std::string k = "k" + std::to_string(rng() % 400);
      const int op = static_cast<int>(rng() % 10);
      if (op < (growing ? 6 : 2)) {
        auto [it, inserted] = t.try_emplace(Key(k));
        EXPECT_EQ(inserted, !model.contains(k));
        if (inserted) it->second.text = k;
        it->second.n = static_cast<uint64_t>(step);
        model[k] = static_cast<uint64_t>(step);
      } else if (op < 8) {
        EXPECT_EQ(t.erase(Key(k)), model.erase(k));
      } else if (op < 9) {
        auto it = t.find(Key(k));
        EXPECT_EQ(it != t.end(), model.contains(k));
        if (it != t.end()) {
          t.erase(it);
          model.erase(k);
        }
      } else {
        EXPECT_EQ(t.contains(Key(k)), model.contains(k));
      }
      ASSERT_EQ(Counted::live, static_cast<int>(model.size()));
      if (step % 500 == 0) expect_same(t, model);
    }
    expect_same(t, model);
    t.clear();
    EXPECT_EQ(Counted::live, 0);
    expect_same(t, {});
    t[Key("again")].text = "again";
    expect_same(t, {{"again", 0}});
  }
  EXPECT_EQ(Counted::live, 0);
}

// A record keeps its address while others come and go around it, as the
// state machine holds a reference to one record while it changes others.
TEST(TaskTable, RecordsStayPut) {
  Table t;
  Counted* held = &t[Key("held")];
  held->text = "held";
  for (int i = 0; i < 1000; ++i) t.try_emplace(Key("x" + std::to_string(i)));
  for (int i = 0; i < 1000; i += 2) t.erase(Key("x" + std::to_string(i)));
  EXPECT_EQ(&t.at(Key("held")), held);
  EXPECT_EQ(held->text, "held");
  EXPECT_THROW((void)t.at(Key("x0")), std::out_of_range);
}

}  // namespace
}  // namespace lorvik::worker
