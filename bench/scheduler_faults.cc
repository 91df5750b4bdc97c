// The scheduler state machine under the heavier paths, validation off:
//  - a shuffle (every output depends on every input partition) on 100
//    workers, which moves most inputs between workers and places every
//    output through the aggregate cost path; beside it the independent-task
//    figure of the same run and the 2x goal;
//  - removal of one worker holding 100k keys (some also held elsewhere, some
//    only there), with tasks processing on it, transfers out of it and
//    client data requests waiting on it;
//  - the stall snapshot and full validation of a state of about 1M tasks,
//    beside one pass over a hash map of as many entries.
// Times are CPU time of the calling thread, except those of the stall
// snapshot and validation: their walk over a large state runs on several
// threads while the calling one waits, so they are wall time, with the CPU
// time of the whole process (every thread's) beside them.
//
// Optional arguments: shuffle width (default 300), removal keys (default
// 100000), snapshot task count (default 1000000), and one section to run
// alone (shuffle, remove or snapshot), for profiling.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bench/common.h"
#include "scheduler/sim.h"
#include "scheduler/test_access.h"

using namespace lorvik;
using namespace lorvik::scheduler;
using namespace lorvik::scheduler::sim;

namespace {

// CPU seconds of the calling thread. The figures are taken in CPU time: the
// scheduler thread runs these operations alone, and on a shared machine wall
// time would mostly measure the other tenants.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of every thread of the process.
double process_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The fastest of `runs` runs of fn, in seconds of `clock` (CPU seconds of
// the calling thread unless told): the fastest run is the one least
// disturbed by other work on the machine.
template <class Fn>
double best_of(int runs, Fn&& fn, double (*clock)() = cpu_now) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = clock();
    fn();
    best = std::min(best, clock() - t0);
  }
  return best;
}

std::string worker_addr(size_t i) { return str_cat("tcp://10.0.", i / 250, ".", i % 250, ":9000"); }

// Runs a submitted graph to the end and releases it; seconds from submission
// until every task is forgotten.
double run_graph(Simulator& sim, std::vector<TaskSpec> specs, std::vector<Key> wanted) {
  const double t0 = cpu_now();
  sim.submit(std::move(specs), wanted);
  for (size_t round = 0; round < 10'000'000; ++round) {
    if (!sim.step()) break;
  }
  sim.release(std::move(wanted));
  sim.run_until_quiet();
  double secs = cpu_now() - t0;
  if (sim.st.task_count() != 0) std::fprintf(stderr, "warning: %zu tasks left\n", sim.st.task_count());
  return secs;
}

void add_workers(Simulator& sim, size_t n, uint64_t threads) {
  for (size_t i = 0; i < n; ++i) sim.add_worker(worker_addr(i), threads);
}

double independent_us_per_task(size_t n) {
  Simulator sim(Settings{}, /*validate=*/false);
  add_workers(sim, 100, 8);
  auto specs = independent(n, "inc");
  std::vector<Key> wanted;
  for (const auto& s : specs) wanted.push_back(s.key);
  return run_graph(sim, std::move(specs), std::move(wanted)) * 1e6 / static_cast<double>(n);
}

struct ShuffleRun {
  double secs;
  size_t tasks;
  size_t edges;
};

ShuffleRun shuffle(size_t width) {
  Simulator sim(Settings{}, /*validate=*/false);
  add_workers(sim, 100, 8);
  std::vector<TaskSpec> specs;
  std::vector<std::string> inputs;
  for (size_t i = 0; i < width; ++i) {
    inputs.push_back(str_cat("split-", i));
    specs.push_back(spec(inputs.back(), {}, static_cast<int64_t>(i)));
  }
  std::vector<Key> wanted;
  for (size_t j = 0; j < width; ++j) {
    specs.push_back(spec(str_cat("combine-", j), inputs, static_cast<int64_t>(width + j)));
    wanted.push_back(specs.back().key);
  }
  double secs = run_graph(sim, std::move(specs), std::move(wanted));
  return ShuffleRun{secs, width * 2, width * width};
}

// A worker W holding `keys` results: 90% also held by another worker, 10%
// only by W. 200 tasks processing on W, 50 tasks elsewhere waiting on
// transfers out of W, and a client waiting for 100 values from W. All
// results stay wanted, so those only W held are computed again. `others`
// more tasks, submitted last and mostly queued, make the state larger.
double remove_worker_ms(size_t keys, size_t others = 0) {
  Simulator sim(Settings{}, /*validate=*/false);
  const Address W(worker_addr(0));
  sim.add_worker(W.view(), 8);
  auto specs = independent(keys, "held");
  std::vector<Key> held;
  for (const auto& s : specs) held.push_back(s.key);
  sim.submit(std::move(specs), held);
  sim.run_until_quiet();
  for (size_t i = 1; i < 100; ++i) sim.add_worker(worker_addr(i), 8);

  // Replicas of 90% of the keys, spread over the other workers.
  const size_t only_w = keys / 10;
  for (size_t i = 1; i < 100; ++i) {
    std::vector<Key> batch;
    for (size_t k = only_w + (i - 1); k < keys; k += 99) batch.push_back(held[k]);
    (void)drive(sim.st).handle_data_received(batch, W, Address(worker_addr(i)));
  }
  // Tasks processing on W.
  std::vector<TaskSpec> on_w;
  for (size_t i = 0; i < 200; ++i) {
    TaskSpec s = spec(str_cat("busy-", i), {}, static_cast<int64_t>(i));
    s.worker_restrictions = std::vector<SharedString>{W};
    on_w.push_back(std::move(s));
  }
  // Tasks on other workers whose inputs only W holds: transfers out of W.
  std::vector<TaskSpec> pulling;
  for (size_t i = 0; i < 50; ++i) {
    TaskSpec s = spec(str_cat("pull-", i), {held[2 * i].str(), held[2 * i + 1].str()}, static_cast<int64_t>(i));
    s.worker_restrictions = std::vector<SharedString>{SharedString(worker_addr(1 + i % 99))};
    pulling.push_back(std::move(s));
  }
  std::vector<Key> extra;
  for (const auto& s : on_w) extra.push_back(s.key);
  for (const auto& s : pulling) extra.push_back(s.key);
  (void)drive(sim.st).ingest_graph(std::move(on_w), {}, ClientId("c1"));
  (void)drive(sim.st).ingest_graph(std::move(pulling), extra, ClientId("c1"));
  // A client waiting for values from W: half only W holds, half replicated.
  std::vector<Key> desired;
  for (size_t i = 0; i < 50; ++i) desired.push_back(held[only_w - 1 - i]);
  for (size_t i = 0; i < 50; ++i) desired.push_back(held[keys - 1 - i]);
  (void)drive(sim.st).handle_client_desires(desired, ClientId("c2"));
  if (others > 0) {
    auto more = independent(others, "later");
    std::vector<Key> later;
    for (const auto& s : more) later.push_back(s.key);
    (void)drive(sim.st).ingest_graph(std::move(more), later, ClientId("c3"));
  }

  const SchedWorkerState* ws = sim.st.worker(W);
  if (!ws || ws->has_what.size() != keys || sim.st.tables().pending_transfers.empty()) {
    std::fprintf(stderr, "warning: removal setup: has_what=%zu pending_transfers=%zu\n",
                 ws ? ws->has_what.size() : 0, sim.st.tables().pending_transfers.size());
  }
  const double t0 = cpu_now();
  Outbox out = drive(sim.st).remove_worker(W);
  double ms = (cpu_now() - t0) * 1e3;
  bench::do_not_optimize(out);
  if (auto e = sim.st.try_validate_state()) std::fprintf(stderr, "warning: after removal: %s\n", e->display().c_str());
  return ms;
}

// One lookup per key in a hash map of `n` entries: the least a removal that
// touches every held key must do.
double lookups_ms(size_t n) {
  boost::unordered_flat_map<Key, uint32_t, KeyHash> m;
  std::vector<Key> keys;
  for (size_t i = 0; i < n; ++i) {
    keys.emplace_back(str_cat("held-", i));
    m.emplace(keys.back(), static_cast<uint32_t>(i));
  }
  std::reverse(keys.begin(), keys.end());
  const double t0 = cpu_now();
  uint64_t sum = 0;
  for (const Key& k : keys) sum += m.find(k)->second;
  double ms = (cpu_now() - t0) * 1e3;
  bench::do_not_optimize(sum);
  return ms;
}

// A state of about `tasks` tasks mid-run: a tree reduction on 100 workers
// stepped until part of it has run, so tasks are queued, waiting,
// processing and in memory, with some transfers under way.
void build_big_state(Simulator& sim, size_t tasks) {
  add_workers(sim, 100, 8);
  Key root;
  auto specs = tree_reduction(tasks / 2, root);
  sim.submit(std::move(specs), {root});
  for (size_t round = 0; round < 100; ++round) sim.step();
}

}  // namespace

int main(int argc, char** argv) {
  size_t width = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  size_t held = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  size_t big = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000;
  if (width == 0) width = 300;
  if (held == 0) held = 100'000;
  if (big == 0) big = 1'000'000;
  const std::string only = argc > 4 ? argv[4] : "";
  auto wanted = [&](const char* section) { return only.empty() || only == section; };

  if (wanted("shuffle")) {
    double indep = independent_us_per_task(1'000'000);
    ShuffleRun r = shuffle(width);
    const double per_task = r.secs * 1e6 / static_cast<double>(r.tasks);
    const double per_unit = r.secs * 1e6 / static_cast<double>(r.tasks + r.edges);
    bench::figure(str_cat("shuffle_", width, "x", width, " (", r.tasks, " tasks, ", r.edges,
                          " edges, 100 workers) us_per_task (ingest->forgotten, incl. simulator)"),
                  per_task, "us");
    bench::figure(str_cat("shuffle_", width, "x", width, " us_per_task_or_edge"), per_unit, "us");
    bench::figure("independent_1M us_per_task (same run)", indep, "us");
    bench::figure("goal shuffle us_per_task_or_edge (2x independent)", 2 * indep, "us");
    if (width < 1000) {
      ShuffleRun l = shuffle(1000);
      bench::figure(str_cat("shuffle_1000x1000 (", l.tasks, " tasks, ", l.edges, " edges) us_per_task_or_edge"),
                    l.secs * 1e6 / static_cast<double>(l.tasks + l.edges), "us");
    }
  }
  if (wanted("remove")) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(remove_worker_ms(held));
    std::sort(runs.begin(), runs.end());
    bench::figure(str_cat("remove_worker holding ", held, " keys (best of 3)"), runs[0], "ms");
    const size_t others = held < 1'000'000 ? 1'000'000 - held : 0;
    bench::figure(str_cat("remove_worker holding ", held, " keys, ", held + others + 250, " tasks in all"),
                  remove_worker_ms(held, others), "ms");
    bench::figure(str_cat("floor: ", held, " hash map lookups"), lookups_ms(held), "ms");
    bench::figure("goal remove_worker (alone)", 100.0, "ms");
    bench::figure("goal remove_worker (inside a 1M-task state)", 50.0, "ms");
  }
  if (wanted("snapshot")) {
    Simulator sim(Settings{}, /*validate=*/false);
    build_big_state(sim, big);
    const size_t n = sim.st.task_count();
    size_t len = 0;
    double snap = best_of(5, [&] { len += sim.st.stall_snapshot().size(); }, wall_now);
    auto validate = [&] { bench::do_not_optimize(sim.st.try_validate_state()); };
    double val = best_of(5, validate, wall_now);
    double val_cpu = best_of(5, validate, process_cpu_now);
    // The same walk in one slice on this thread, to tell the slices' share.
    access(sim.st).tables().settings.validation_slices = 1;
    double val_one = best_of(5, validate, wall_now);
    access(sim.st).tables().settings.validation_slices = 0;
    // Peers: one pass over a hash map of as many keys, and one lookup of
    // each key in random order.
    boost::unordered_flat_map<Key, uint32_t, KeyHash> peer;
    std::vector<Key> order;
    sim.st.for_each_task([&](const Key& k, const TaskState&) {
      peer.emplace(k, static_cast<uint32_t>(order.size()));
      order.push_back(k);
    });
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    uint64_t sum = 0;
    double pass = best_of(5, [&] {
      for (const auto& [k, v] : peer) sum += k.size() + v;
    });
    double lookups = best_of(5, [&] {
      for (const Key& k : order) sum += peer.find(k)->second;
    });
    bench::do_not_optimize(sum);
    bench::do_not_optimize(len);
    bench::figure(str_cat("stall_snapshot at ", n, " tasks"), snap * 1e3, "ms");
    bench::figure(str_cat("validate_state at ", n, " tasks"), val * 1e3, "ms");
    bench::figure(str_cat("validate_state at ", n, " tasks, CPU time of all threads"), val_cpu * 1e3, "ms");
    bench::figure(str_cat("validate_state at ", n, " tasks, walked in one slice"), val_one * 1e3, "ms");
    bench::figure(str_cat("peer: one pass over a ", n, "-key hash map"), pass * 1e3, "ms");
    bench::figure(str_cat("peer: ", n, " lookups in random order in that map"), lookups * 1e3, "ms");
    bench::figure("goal stall_snapshot", 50.0, "ms");
  }
  return 0;
}
