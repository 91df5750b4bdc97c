// Seeded random graphs through the simulator: random shapes, failures,
// several clients, releases in the middle of the run and workers joining
// late, with validation after every scheduler call. Each seed must end with
// every wanted key answered and, after the final releases, nothing left.
#include <gtest/gtest.h>

#include <random>

#include "scheduler/sim.h"

namespace lorvik::scheduler::sim {
namespace {

using S = SchedulerTaskState;

struct Params {
  uint32_t seed;
  size_t tasks;
  size_t workers;
  bool memory_limit;
};

class RandomGraphs : public ::testing::TestWithParam<Params> {};

TEST_P(RandomGraphs, EveryWantedKeyIsAnsweredAndNothingLeaks) {
  const Params p = GetParam();
  std::mt19937 rng(p.seed);
  Settings settings;
  settings.transfer_credit_count = p.seed % 3;  // 0 = no limit
  Simulator sim(settings);
  sim.result_nbytes = 1000;
  const char* prefixes[] = {"load", "inc", "sum", "mul"};
  std::vector<TaskSpec> specs;
  for (size_t i = 0; i < p.tasks; ++i) {
    std::vector<std::string> deps;
    if (i > 0) {
      size_t n = std::uniform_int_distribution<size_t>(0, std::min<size_t>(i, 4))(rng);
      for (size_t k = 0; k < n; ++k) deps.push_back(specs[std::uniform_int_distribution<size_t>(0, i - 1)(rng)].key.str());
    }
    specs.push_back(spec(str_cat(prefixes[i % 4], "-", i), deps, static_cast<int64_t>(rng() % 50)));
  }
  for (size_t i = 0; i < p.tasks; ++i) {
    if (rng() % 23 == 0) sim.fail_keys[specs[i].key.str()] = str_cat("fail ", i);
  }
  // Two clients, each wanting a random subset. A also wants every sink, so
  // that each task is needed by someone (unwanted tasks that nothing needs
  // stay Released until the client that sent them goes).
  std::vector<bool> has_dependent(p.tasks, false);
  boost::unordered_flat_map<std::string, size_t> index;
  for (size_t i = 0; i < p.tasks; ++i) index[specs[i].key.str()] = i;
  for (const auto& s : specs) {
    for (const Key& d : s.dependencies) has_dependent[index[d.str()]] = true;
  }
  std::vector<Key> wanted_a, wanted_b;
  for (size_t i = 0; i < p.tasks; ++i) {
    if (rng() % 4 == 0 || !has_dependent[i]) wanted_a.push_back(specs[i].key);
    if (rng() % 7 == 0) wanted_b.push_back(specs[i].key);
  }
  sim.add_worker("tcp://w0", 2, p.memory_limit ? std::optional<uint64_t>(50'000) : std::nullopt);
  sim.submit(specs, wanted_a, "A");
  for (int r = 0; r < 3; ++r) sim.step();
  for (size_t i = 1; i < p.workers; ++i) {
    sim.add_worker(str_cat("tcp://w", i), 1 + i % 3, p.memory_limit ? std::optional<uint64_t>(50'000) : std::nullopt);
  }
  sim.submit(specs, wanted_b, "B");
  // B drops half of its keys mid-run.
  std::vector<Key> dropped(wanted_b.begin(), wanted_b.begin() + static_cast<std::ptrdiff_t>(wanted_b.size() / 2));
  std::vector<Key> kept(wanted_b.begin() + static_cast<std::ptrdiff_t>(wanted_b.size() / 2), wanted_b.end());
  for (int r = 0; r < 2; ++r) sim.step();
  sim.release(dropped, "B");
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  ASSERT_EQ(sim.failure, "");

  for (auto [client, keys] : {std::pair{"A", &wanted_a}, std::pair{"B", &kept}}) {
    auto& log = sim.client(client);
    for (const Key& k : *keys) {
      const TaskState* ts = sim.st.task(k);
      ASSERT_NE(ts, nullptr) << client << " " << k.view();
      EXPECT_TRUE(ts->state == S::Memory || ts->state == S::Erred) << k.view() << " " << to_string(ts->state);
      if (ts->state == S::Memory) {
        EXPECT_TRUE(log.in_memory.contains(k)) << client << " " << k.view();
      }
      if (ts->state == S::Erred) {
        EXPECT_TRUE(log.erred.contains(k)) << client << " " << k.view();
      }
    }
  }
  sim.release(wanted_a, "A");
  sim.release(kept, "B");
  ASSERT_TRUE(sim.run_until_quiet()) << sim.failure;
  EXPECT_EQ(sim.failure, "");
  EXPECT_EQ(sim.st.task_count(), 0u);
  EXPECT_TRUE(access(sim.st).tables().pending_transfers.empty());
  EXPECT_EQ(access(sim.st).tables().pending_transfer_bytes, 0);
  for (const auto& w : sim.st.workers()) {
    EXPECT_TRUE(w->processing.empty());
    EXPECT_TRUE(w->has_what.empty());
    EXPECT_EQ(w->incoming_count, 0u);
    EXPECT_TRUE(w->outbound.entries.empty());
  }
}

std::vector<Params> params() {
  std::vector<Params> out;
  for (uint32_t seed = 1; seed <= 24; ++seed) out.push_back(Params{seed, 60 + seed * 8, 1 + seed % 5, seed % 4 == 0});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphs, ::testing::ValuesIn(params()),
                         [](const auto& info) { return str_cat("seed", info.param.seed); });

}  // namespace
}  // namespace lorvik::scheduler::sim
