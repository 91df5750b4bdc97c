// The scheduler state machine driven by the cluster simulator, validation
// off: 1M independent tasks over 100 workers of 8 threads, and a 1M-leaf tree
// reduction. Reports microseconds per task from ingestion to forgotten and
// heap bytes per live task, beside the goals and beside the floor of one
// hash-map insert and erase per task measured in the same run. Then the
// ingestion alone of 1M tasks of one priority for one worker: the state
// machine's share of a large submission's wait for its first assignment.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "bench/common.h"
#include "scheduler/sim.h"

using namespace lorvik;
using namespace lorvik::scheduler;
using namespace lorvik::scheduler::sim;

namespace {

size_t heap_in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

struct Run {
  double us_per_task;
  double bytes_per_task;
};

Run drive(std::vector<TaskSpec> specs, std::vector<Key> wanted, size_t workers, uint64_t threads) {
  size_t n = specs.size();
  Settings settings;
  Simulator sim(settings, /*validate=*/false);
  sim.compute_ns = 1'000'000;
  for (size_t i = 0; i < workers; ++i) sim.add_worker(str_cat("tcp://10.0.", i / 250, ".", i % 250, ":9000"), threads);
  size_t base = heap_in_use();
  size_t peak = 0;
  auto t0 = std::chrono::steady_clock::now();
  sim.submit(std::move(specs), wanted);
  peak = std::max(peak, heap_in_use());
  for (size_t round = 0; round < 10'000'000; ++round) {
    if (!sim.step()) break;
    if ((round & 63) == 0) peak = std::max(peak, heap_in_use());
  }
  peak = std::max(peak, heap_in_use());
  sim.release(std::move(wanted));
  sim.run_until_quiet();
  double secs = bench::seconds_since(t0);
  if (sim.st.task_count() != 0) std::fprintf(stderr, "warning: %zu tasks left\n", sim.st.task_count());
  return Run{secs * 1e6 / static_cast<double>(n),
             static_cast<double>(peak > base ? peak - base : 0) / static_cast<double>(n)};
}

// One insert and one erase of each key in a hash map: the least any
// per-task table must do.
double hash_floor_us(const std::vector<Key>& keys) {
  auto t0 = std::chrono::steady_clock::now();
  std::unordered_map<Key, uint32_t> m;
  uint32_t i = 0;
  for (const Key& k : keys) m.emplace(k, i++);
  for (const Key& k : keys) m.erase(k);
  return bench::seconds_since(t0) * 1e6 / static_cast<double>(keys.size());
}

// One submission of n independent tasks that all share one priority (every
// pass of it ties), to one worker of 8 threads: milliseconds until the call
// that ingests it returns, by which time the first tasks are placed.
double one_priority_ingest_ms(size_t n) {
  Settings settings;
  Simulator sim(settings, /*validate=*/false);
  sim.add_worker("tcp://10.0.0.1:9000", 8);
  auto specs = independent(n, "one");
  std::vector<Key> wanted;
  wanted.reserve(n);
  for (auto& s : specs) {
    s.priority = Priority{0, 0};
    wanted.push_back(s.key);
  }
  auto t0 = std::chrono::steady_clock::now();
  sim.submit(std::move(specs), std::move(wanted));
  return bench::seconds_since(t0) * 1e3;
}

}  // namespace

// An optional first argument sets the task count (default 1M), for smaller
// profiling runs; a second, `independent`, `tree` or `one_priority`, runs
// only that shape.
int main(int argc, char** argv) {
  size_t kTasks = 1'000'000;
  if (argc > 1) kTasks = std::strtoull(argv[1], nullptr, 10);
  if (kTasks == 0) kTasks = 1'000'000;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "one_priority") {
    bench::figure("one_priority_1M ingest to first assignment (one worker)", one_priority_ingest_ms(kTasks), "ms");
    return 0;
  }
  if (only.empty() || only == "independent") {
    auto specs = independent(kTasks, "inc");
    std::vector<Key> wanted;
    wanted.reserve(kTasks);
    for (const auto& s : specs) wanted.push_back(s.key);
    double floor = hash_floor_us(wanted);
    Run r = drive(std::move(specs), std::move(wanted), 100, 8);
    bench::figure("independent_1M us_per_task (ingest->forgotten, incl. simulator)", r.us_per_task, "us");
    bench::figure("independent_1M heap_bytes_per_live_task", r.bytes_per_task, "B");
    bench::figure("floor: hash map insert+erase per task", floor, "us");
  }
  if (only.empty() || only == "tree") {
    Key root;
    auto specs = tree_reduction(kTasks, root);
    size_t n = specs.size();
    Run r = drive(std::move(specs), {root}, 100, 8);
    bench::figure(str_cat("tree_1M_leaves (", n, " tasks) us_per_task (ingest->forgotten, incl. simulator)"),
                  r.us_per_task, "us");
    bench::figure("tree_1M_leaves heap_bytes_per_live_task", r.bytes_per_task, "B");
  }
  if (!only.empty()) return 0;
  bench::figure("one_priority_1M ingest to first assignment (one worker)", one_priority_ingest_ms(kTasks), "ms");
  bench::figure("goal us_per_task", 3.0, "us");
  bench::figure("goal bytes_per_live_task", 1024.0, "B");
  bench::figure("reference: published central schedulers us_per_task", 80.0, "us (80-300)");
  return 0;
}
