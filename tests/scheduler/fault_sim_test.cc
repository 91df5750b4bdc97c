// Seeded random runs of the fault simulator: random graph shapes on a small
// cluster where workers die and join, transfers fail or go silent until their
// lease expires, reports arrive late or twice, and clients let go of keys
// mid-run. Every seed must settle with each wanted key in memory exactly
// where the scheduler believes, or erred with a reason the client heard, and
// must leave nothing behind once every client lets go.
//
// LORVIK_FAULT_SEEDS sets how many seeds the sweep runs (scripts/fault_sim.sh
// runs many more than CI); LORVIK_FAULT_FIRST_SEED where it starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "scheduler/fault_sim.h"

namespace lorvik::scheduler::sim {
namespace {

using Specs = std::vector<TaskSpec>;

// ---- graph shapes, each under its own key prefix ----

Specs maps(std::mt19937_64& rng, const std::string& p, size_t z) {
  return independent(4 + rng() % (20 * z), p + "-map");
}

Specs tree(std::mt19937_64& rng, const std::string& p, size_t z) {
  Specs out;
  std::vector<std::string> level;
  const size_t leaves = 2 + rng() % (15 * z);
  int64_t prio = 0;
  for (size_t i = 0; i < leaves; ++i) {
    level.push_back(str_cat(p, "-leaf-", i));
    out.push_back(spec(level.back(), {}, prio++));
  }
  for (size_t depth = 0; level.size() > 1; ++depth) {
    std::vector<std::string> next;
    for (size_t i = 0; i < level.size(); i += 2) {
      std::vector<std::string> deps{level[i]};
      if (i + 1 < level.size()) deps.push_back(level[i + 1]);
      next.push_back(str_cat(p, "-sum", depth, "-", i / 2));
      out.push_back(spec(next.back(), deps, prio++));
    }
    level = std::move(next);
  }
  return out;
}

Specs diamond(std::mt19937_64&, const std::string& p, size_t) {
  return {spec(p + "-a"), spec(p + "-b", {p + "-a"}, 1), spec(p + "-c", {p + "-a"}, 2),
          spec(p + "-d", {p + "-b", p + "-c"}, 3)};
}

Specs linear(std::mt19937_64& rng, const std::string& p, size_t z) { return chain(3 + rng() % (15 * z), p + "-step"); }

Specs fan_in(std::mt19937_64& rng, const std::string& p, size_t z) {
  Specs out;
  std::vector<std::string> parts;
  const size_t n = 5 + rng() % (25 * z);
  for (size_t i = 0; i < n; ++i) {
    parts.push_back(str_cat(p, "-part-", i));
    out.push_back(spec(parts.back(), {}, static_cast<int64_t>(i)));
  }
  out.push_back(spec(p + "-total", parts, 1000));
  return out;
}

// Every output depends on every input partition.
Specs shuffle(std::mt19937_64& rng, const std::string& p, size_t z) {
  Specs out;
  std::vector<std::string> inputs;
  const size_t n = 2 + rng() % (6 * z), m = 2 + rng() % (6 * z);
  for (size_t i = 0; i < n; ++i) {
    inputs.push_back(str_cat(p, "-in-", i));
    out.push_back(spec(inputs.back(), {}, static_cast<int64_t>(i)));
  }
  for (size_t j = 0; j < m; ++j) out.push_back(spec(str_cat(p, "-out-", j), inputs, static_cast<int64_t>(n + j)));
  return out;
}

Specs random_dag(std::mt19937_64& rng, const std::string& p, size_t z) {
  static const char* kNames[] = {"load", "inc", "add", "mul"};
  Specs out;
  const size_t n = 5 + rng() % (40 * z);
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> deps;
    if (i > 0) {
      const size_t k = rng() % std::min<size_t>(i + 1, 4);
      for (size_t j = 0; j < k; ++j) {
        std::string d = out[rng() % i].key.str();
        if (std::find(deps.begin(), deps.end(), d) == deps.end()) deps.push_back(std::move(d));
      }
    }
    out.push_back(spec(str_cat(p, "-", kNames[i % 4], "-", i), deps, static_cast<int64_t>(rng() % 50)));
  }
  return out;
}

using Builder = Specs (*)(std::mt19937_64&, const std::string&, size_t);
constexpr Builder kShapes[] = {maps, tree, diamond, linear, fan_in, shuffle, random_dag};

// The keys nothing in the graph depends on: the results a client asks for.
std::vector<Key> sinks(const Specs& specs) {
  KeyHashSet used;
  for (const auto& s : specs) {
    for (const Key& d : s.dependencies) used.insert(d);
  }
  std::vector<Key> out;
  for (const auto& s : specs) {
    if (!used.contains(s.key)) out.push_back(s.key);
  }
  return out;
}

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return end && *end == '\0' ? n : fallback;
}

struct SeedConfig {
  bool speculative_release = false;
  bool crossing_reports = false;
};

// One seeded run; "" when the scheduler kept its promise.
std::string run_seed(uint64_t seed, SeedConfig cfg = {}) {
  std::mt19937_64 setup(seed * 0x9E3779B97F4A7C15ull + 1);
  Settings settings;
  settings.transfer_credit_count = setup() % 3;  // 0 = no credit limit
  FaultOptions opts;
  opts.speculative_release = cfg.speculative_release;
  opts.crossing_reports = cfg.crossing_reports;
  opts.fault_rate = 3 + static_cast<uint32_t>(setup() % 10);
  FaultSim sim(seed, settings, opts);
  sim.trace_limit = env_u64("LORVIK_FAULT_TRACE", 60);
  if (const char* w = std::getenv("LORVIK_FAULT_WATCH")) sim.watch = w;
  if (setup() % 4 == 0) sim.memory_limit = 1000 + setup() % 2000;  // tight flow control
  sim.result_nbytes = 100 + static_cast<int64_t>(setup() % 300);

  // One run in four is larger: bigger graphs, more workers, more faults.
  const size_t z = setup() % 4 == 0 ? 4 : 1;
  sim.opts.fault_window *= z;
  sim.opts.max_kills *= z;
  const size_t workers = 1 + setup() % (4 * z);
  for (size_t i = 0; i < workers; ++i) sim.add_worker(1 + setup() % 3);

  // Scattered inputs, used by a few tasks of their own.
  if (setup() % 3 == 0) {
    std::vector<Key> data;
    Specs users;
    for (size_t i = 0; i < 1 + setup() % 4; ++i) {
      data.push_back(Key(str_cat("x-data-", i)));
      users.push_back(spec(str_cat("x-use-", i), {str_cat("x-data-", i)}, static_cast<int64_t>(i)));
    }
    sim.scatter(data, "A");
    sim.submit(users, sinks(users), "A");
  }

  const size_t shapes = 1 + setup() % 3;
  std::vector<std::pair<Specs, std::vector<Key>>> graphs;
  for (size_t g = 0; g < shapes; ++g) {
    Specs specs = kShapes[setup() % std::size(kShapes)](setup, str_cat("g", g), z);
    for (const auto& s : specs) {
      if (setup() % 30 == 0) sim.fail_keys[s.key.str()] = str_cat("Error in ", s.key.view());
    }
    std::vector<Key> wanted = sinks(specs);
    for (const auto& s : specs) {
      if (setup() % 6 == 0 && std::find(wanted.begin(), wanted.end(), s.key) == wanted.end()) wanted.push_back(s.key);
    }
    // Some graphs come from a second client too, wanting part of them.
    const bool shared = setup() % 3 == 0;
    sim.submit(specs, wanted, "A");
    if (shared) {
      std::vector<Key> part(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>((wanted.size() + 1) / 2));
      sim.submit(specs, part, "B");
    }
    graphs.emplace_back(std::move(specs), std::move(wanted));
  }

  auto report = [&](std::string what) {
    std::string counts;
    for (const auto& [k, v] : sim.counts) str_append(counts, k, "=", v, " ");
    return str_cat("seed ", seed, ": ", what, "\n  faults: ", counts, "\n  last actions:\n", sim.recent());
  };
  if (!sim.run()) return report(sim.failure);
  if (std::string bad = sim.check_quiet(); !bad.empty()) return report(bad);
  if (std::string bad = sim.release_all_and_check(); !bad.empty()) return report(bad);
  return "";
}

// Seeds that once failed, kept as regression cases. (Seeds that failed
// while the run generator was still changing are covered by the focused
// tests in late_delivery_test.cc.)
constexpr uint64_t kRegressionSeeds[] = {14, 220, 318, 620, 764, 1115, 1271, 1488, 214478, 496362};

constexpr uint64_t kCiSeeds = 2000;
constexpr uint64_t kShards = 4;

class FaultSweep : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FaultSweep, EveryWantedKeyEndsInMemoryOrErredAndNothingLeaks) {
  const uint64_t seeds = env_u64("LORVIK_FAULT_SEEDS", kCiSeeds);
  const uint64_t first = env_u64("LORVIK_FAULT_FIRST_SEED", 1);
  const uint64_t shard = GetParam();
  // Workers drop inputs they were told they may drop in every other seed,
  // unless LORVIK_FAULT_SPECULATIVE says 0 (never) or 1 (always); reports
  // cross drop orders on the wire in every other pair of seeds, unless
  // LORVIK_FAULT_CROSSING says 0 or 1.
  const uint64_t speculative = env_u64("LORVIK_FAULT_SPECULATIVE", 2);
  const uint64_t crossing = env_u64("LORVIK_FAULT_CROSSING", 2);
  SeedConfig cfg;
  size_t failed = 0;
  std::string summary;
  for (uint64_t s = first + shard; s < first + seeds; s += kShards) {
    cfg.speculative_release = speculative == 2 ? s % 2 == 0 : speculative != 0;
    cfg.crossing_reports = crossing == 2 ? s / 2 % 2 == 1 : crossing != 0;
    std::string bad = run_seed(s, cfg);
    if (bad.empty()) continue;
    if (++failed <= 3) ADD_FAILURE() << bad;
    str_append(summary, "\n  ", bad.substr(0, bad.find('\n')));
  }
  EXPECT_EQ(failed, 0u) << "failed seeds:" << summary;
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultSweep, ::testing::Range<uint64_t>(0, kShards),
                         [](const auto& info) { return str_cat("shard", info.param); });

TEST(FaultSim, RegressionSeedsStayFixed) {
  for (uint64_t s : kRegressionSeeds) {
    for (bool speculative : {false, true}) {
      for (bool crossing : {false, true}) EXPECT_EQ(run_seed(s, SeedConfig{speculative, crossing}), "");
    }
  }
}

}  // namespace
}  // namespace lorvik::scheduler::sim
