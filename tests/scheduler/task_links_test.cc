// Links between task records: the pool their dependency arrays come from,
// and links that must keep naming the right record when slots are freed and
// reused by other tasks, and when a dependency's task appears only later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/sim.h"
#include "scheduler/state/link_pool.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using sim::spec;

// Each array handed out is filled with its own mark; an array that overlaps
// another, or one handed out twice, shows up as a foreign mark.
TEST(LinkPool, ArraysAreDisjointAndReusedOnlyForTheirLength) {
  LinkPool<int> pool;
  std::vector<int> marks(3000);
  std::vector<std::pair<int**, uint32_t>> out;
  // Over 40,000 entries in all: several blocks.
  for (size_t i = 0; i < marks.size(); ++i) {
    const uint32_t n = 1 + static_cast<uint32_t>(i % LinkPool<int>::kMaxLength);
    int** a = pool.take(n);
    for (uint32_t j = 0; j < n; ++j) a[j] = &marks[i];
    out.emplace_back(a, n);
  }
  auto check = [&] {
    for (size_t i = 0; i < out.size(); ++i) {
      if (!out[i].first) continue;
      for (uint32_t j = 0; j < out[i].second; ++j) ASSERT_EQ(out[i].first[j], &marks[i]) << "array " << i;
    }
  };
  check();
  // Every other array goes back; each array then asked for at one of those
  // lengths is one given back at that length, and the arrays still held
  // keep their contents.
  std::vector<std::pair<int**, uint32_t>> given;
  for (size_t i = 0; i < out.size(); i += 2) {
    pool.give(out[i].first, out[i].second);
    given.push_back(out[i]);
    out[i].first = nullptr;
  }
  for (size_t i = 0; i < out.size(); i += 2) {
    const uint32_t n = out[i].second;
    int** a = pool.take(n);
    auto it = std::find(given.begin(), given.end(), std::make_pair(a, n));
    ASSERT_NE(it, given.end()) << "length " << n;
    given.erase(it);
    for (uint32_t j = 0; j < n; ++j) a[j] = &marks[i];
    out[i].first = a;
  }
  check();
}

// Every dependency record the state gives for a task is the one its key
// lookup finds.
void expect_links_match_keys(const SchedulerState& st) {
  st.for_each_task([&](const Key& key, const TaskState& ts) {
    for (size_t i = 0; i < ts.deps().size(); ++i) {
      EXPECT_EQ(st.dependency_record(ts, i), st.task(ts.deps()[i])) << key.view() << " dep " << i;
    }
    for (const TaskLink& d : ts.dependents) EXPECT_EQ(st.task(d->key), d.get()) << key.view();
    for (const TaskLink& w : ts.waiters) EXPECT_EQ(st.task(w->key), w.get()) << key.view();
  });
}

// A graph runs, is released and forgotten, and the same keys come back
// wired the other way round: the new records take the old ones' slots, and
// a link into a slot must name the task living there now.
TEST(TaskLinks, FollowTheRecordsThatReuseFreedSlots) {
  sim::Simulator s;  // validates after every batch
  s.add_worker("tcp://w0", 2);
  s.add_worker("tcp://w1", 2);
  auto wave = [&](bool reversed) {
    std::vector<TaskSpec> g;
    std::vector<Key> want;
    for (int i = 0; i < 40; ++i) {
      const int dep = reversed ? 39 - i : i;
      g.push_back(spec(str_cat("in-", i)));
      g.push_back(spec(str_cat("out-", i), {str_cat("in-", dep), str_cat("in-", (dep + 1) % 40)}));
      want.emplace_back(str_cat("out-", i));
    }
    s.submit(std::move(g), want);
    expect_links_match_keys(s.st);
    ASSERT_TRUE(s.run_until_quiet());
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    for (const Key& k : want) EXPECT_TRUE(s.client("c1").in_memory.contains(k)) << k.view();
    expect_links_match_keys(s.st);
    s.release(want);
    ASSERT_TRUE(s.run_until_quiet());
    EXPECT_EQ(s.st.task_count(), 0u);
    s.client("c1").in_memory.clear();
  };
  wave(false);
  wave(true);
  wave(false);
}

// A dependency named before its task exists is found by its key once the
// task is submitted, as if the list had been looked up key by key.
TEST(TaskLinks, DependencySubmittedLaterIsFoundByKey) {
  SchedulerState st(Settings{}, std::make_shared<ManualClock>());
  (void)drive(st).ingest_graph({spec("t-1", {"a-1", "late-1"})}, {}, ClientId("c"));
  const TaskState* t = st.task(Key("t-1"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(st.dependency_record(*t, 1), nullptr);
  (void)drive(st).ingest_graph({spec("late-1")}, {}, ClientId("c"));
  ASSERT_NE(st.task(Key("late-1")), nullptr);
  EXPECT_EQ(st.dependency_record(*t, 1), st.task(Key("late-1")));
  EXPECT_EQ(st.dependency_record(*t, 0), nullptr);
}

// A task that names an input more than once gets each input once, in the
// order of first mention, and its links follow that list; short lists and
// long ones are cleaned by different means.
TEST(TaskLinks, RepeatedInputsAreListedOnceInFirstOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> named;
    std::vector<std::string> kept;
  };
  std::vector<std::string> long_named, long_kept;
  for (int i = 0; i < 20; ++i) {
    long_named.push_back(str_cat("i-", i % 7));
    if (i < 7) long_kept.push_back(str_cat("i-", i));
  }
  const std::vector<Case> cases = {
      {"one input", {"a"}, {"a"}},
      {"no repeat", {"a", "b", "c"}, {"a", "b", "c"}},
      {"adjacent repeat", {"a", "a"}, {"a"}},
      {"repeats apart", {"b", "a", "b", "c", "a"}, {"b", "a", "c"}},
      {"all one key", {"c", "c", "c", "c"}, {"c"}},
      {"long list, past the scan", long_named, long_kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerState st(Settings{}, std::make_shared<ManualClock>());
    std::vector<TaskSpec> g;
    for (const std::string& k : c.kept) g.push_back(spec(k));
    g.push_back(spec("t", c.named));
    (void)drive(st).ingest_graph(std::move(g), {Key("t")}, ClientId("c"));
    const TaskState* t = st.task(Key("t"));
    ASSERT_NE(t, nullptr);
    std::vector<std::string> got;
    for (const Key& d : t->deps()) got.emplace_back(d.view());
    EXPECT_EQ(got, c.kept);
    expect_links_match_keys(st);
  }
}

}  // namespace
}  // namespace lorvik::scheduler
