// The scheduler state machine driven by the cluster simulator, validation
// off: 1M independent tasks over 100 workers of 8 threads, and a 1M-leaf tree
// reduction. Reports microseconds per task from ingestion to forgotten and
// heap bytes per live task, beside the goals and beside the floor of one
// hash-map insert and erase per task measured in the same run. Then the
// ingestion alone of 1M tasks of one priority for one worker: the state
// machine's share of a large submission's wait for its first assignment.
// Last the simulated cluster at scale: 1M and then 10M independent tasks over
// 1,000 workers of 8 threads, the 10M run's cost per task beside the 1M run's.
//
// Heap bytes are counted by this binary's operator new and delete (each
// block's usable size plus its malloc header), from before the graph's
// specs are built to the peak while every task is live: the keys and run
// specifications the state takes over from the submission count as its own.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <unordered_map>

#include "bench/common.h"
#include "scheduler/sim.h"

using namespace lorvik;
using namespace lorvik::scheduler;
using namespace lorvik::scheduler::sim;

namespace {

// Heap bytes in use and their peak since the last reset_heap_peak. The
// benchmark is single-threaded; relaxed atomics keep the count sound should
// a library thread allocate.
std::atomic<size_t> g_heap{0};
std::atomic<size_t> g_heap_peak{0};

void count_alloc(void* p) {
  if (!p) return;
  const size_t bytes = malloc_usable_size(p) + sizeof(size_t);
  const size_t now = g_heap.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now > g_heap_peak.load(std::memory_order_relaxed)) g_heap_peak.store(now, std::memory_order_relaxed);
}
void count_free(void* p) {
  if (p) g_heap.fetch_sub(malloc_usable_size(p) + sizeof(size_t), std::memory_order_relaxed);
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void* operator new[](size_t n) { return ::operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  count_alloc(p);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void* operator new(size_t n, std::align_val_t a) {
  size_t align = std::max(static_cast<size_t>(a), sizeof(void*));
  void* p = std::aligned_alloc(align, (std::max<size_t>(n, 1) + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void* operator new[](size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept {
  count_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { ::operator delete(p); }

namespace {

size_t heap_in_use() { return g_heap.load(std::memory_order_relaxed); }
void reset_heap_peak() { g_heap_peak.store(heap_in_use(), std::memory_order_relaxed); }
size_t heap_peak() { return g_heap_peak.load(std::memory_order_relaxed); }

// Resident bytes now, and the high-water mark since the last reset_rss_peak.
size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0) return std::strtoull(line.c_str() + len, nullptr, 10);
  }
  return 0;
}
size_t rss_bytes() { return status_kib("VmRSS:") * 1024; }
size_t rss_peak_bytes() { return status_kib("VmHWM:") * 1024; }
// Resets the high-water mark to the resident size (Linux 4.0 and later).
void reset_rss_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Run {
  double us_per_task;
  double bytes_per_task;  // heap growth to the peak per live task
  double cpu_us_per_task = 0;
  double rss_bytes_per_task = 0;  // resident growth to the peak per live task
  double faults_per_task = 0;
  size_t live = 0;                // tasks live at the peak
};

// Drives the tasks `build` makes, wanted by one client, over `workers`
// workers until all are in memory, then releases them. Memory is counted
// from before `build` runs.
template <class Build>
Run drive(Build&& build, size_t workers, uint64_t threads) {
  malloc_trim(0);
  Settings settings;
  Simulator sim(settings, /*validate=*/false);
  sim.compute_ns = 1'000'000;
  for (size_t i = 0; i < workers; ++i) sim.add_worker(str_cat("tcp://10.0.", i / 250, ".", i % 250, ":9000"), threads);
  const size_t base = heap_in_use();
  const size_t rss_base = rss_bytes();
  reset_heap_peak();
  reset_rss_peak();
  auto [specs, wanted] = build();
  const size_t n = specs.size();
  const uint64_t faults0 = bench::thread_minor_faults();
  const double cpu0 = bench::clock_seconds(CLOCK_THREAD_CPUTIME_ID);
  auto t0 = std::chrono::steady_clock::now();
  sim.submit(std::move(specs), wanted);
  for (size_t round = 0; round < 10'000'000; ++round) {
    if (!sim.step()) break;
  }
  const size_t live = sim.st.task_count();
  const size_t peak = heap_peak();
  const size_t rss_peak = rss_peak_bytes();
  sim.release(std::move(wanted));
  sim.run_until_quiet();
  double secs = bench::seconds_since(t0);
  double cpu = bench::clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  const uint64_t faults = bench::thread_minor_faults() - faults0;
  if (sim.st.task_count() != 0) std::fprintf(stderr, "warning: %zu tasks left\n", sim.st.task_count());
  const double per = static_cast<double>(std::max<size_t>(live, 1));
  Run r{secs * 1e6 / static_cast<double>(n), static_cast<double>(peak > base ? peak - base : 0) / per};
  r.cpu_us_per_task = cpu * 1e6 / static_cast<double>(n);
  r.rss_bytes_per_task = static_cast<double>(rss_peak > rss_base ? rss_peak - rss_base : 0) / per;
  r.faults_per_task = static_cast<double>(faults) / static_cast<double>(n);
  r.live = live;
  return r;
}

// n independent tasks and their keys, all wanted.
auto independent_graph(size_t n, std::string_view prefix) {
  return [n, prefix] {
    auto specs = independent(n, prefix);
    std::vector<Key> wanted;
    wanted.reserve(n);
    for (const auto& s : specs) wanted.push_back(s.key);
    return std::pair(std::move(specs), std::move(wanted));
  };
}

// Bytes of memory this run may take: 8 GiB, or less when the machine has
// less to spare (the machine is shared).
size_t memory_budget() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  size_t avail_kib = 0;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) avail_kib = std::strtoull(line.c_str() + 13, nullptr, 10);
  }
  const size_t cap = size_t{8} << 30;
  return avail_kib == 0 ? cap : std::min(cap, avail_kib * 1024 / 10 * 8);
}

std::string millions(size_t n) {
  return n % 1'000'000 == 0 ? str_cat(n / 1'000'000, "M") : str_cat(n);
}

// drive() in a child process, so that every run starts from a fresh heap:
// a run after another would reuse the pages its predecessor faulted in.
template <class Build>
Run drive_fresh(Build&& build, size_t workers, uint64_t threads) {
  int fds[2];
  if (::pipe(fds) != 0) return drive(std::forward<Build>(build), workers, threads);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return drive(std::forward<Build>(build), workers, threads);
  }
  if (child == 0) {
    ::close(fds[0]);
    Run r = drive(std::forward<Build>(build), workers, threads);
    const bool sent = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Run r{};
  const bool got = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got) std::fprintf(stderr, "warning: a run's child process reported nothing\n");
  return r;
}

void print_run(const std::string& name, const Run& r, const std::string& heap_goal) {
  bench::figure(str_cat(name, " us_per_task (ingest->forgotten, incl. simulator)"), r.us_per_task, "us");
  bench::figure(str_cat(name, " cpu_us_per_task"), r.cpu_us_per_task, "us");
  bench::figure(str_cat(name, " heap_bytes_per_live_task", heap_goal), r.bytes_per_task, "B");
  bench::figure(str_cat(name, " rss_bytes_per_live_task"), r.rss_bytes_per_task, "B");
  bench::figure(str_cat(name, " page_faults_per_task"), r.faults_per_task, "");
}

// The simulated cluster at scale: `small` independent tasks over 1,000
// workers of 8 threads, then `large`, then `small` again, each in a process
// of its own; the large run is
// cut to what the memory budget holds, by the first run's bytes per task.
// The large run's cost is set beside the mean of the two small runs, which
// bracket it in time on a machine whose load moves.
void scale(size_t small, size_t large, const std::string& tag = "scale_") {
  constexpr size_t kWorkers = 1000;
  const std::string sa = millions(small);
  Run a = drive_fresh(independent_graph(small, "map"), kWorkers, 8);
  print_run(str_cat(tag, sa, "_1000_workers (before)"), a, "");
  // The small run's bytes per task: a larger run takes no more per task (its
  // hash tables fill as full, and its fixed costs spread thinner).
  const double per_task = std::max(a.rss_bytes_per_task, a.bytes_per_task);
  const size_t budget = memory_budget();
  if (per_task * static_cast<double>(large) > static_cast<double>(budget)) {
    size_t fits = static_cast<size_t>(static_cast<double>(budget) / per_task) / 1'000'000 * 1'000'000;
    std::printf("note: %s tasks would take about %.1f GiB, over the budget of %.1f GiB: running %s\n",
                millions(large).c_str(), per_task * static_cast<double>(large) / (1u << 30),
                static_cast<double>(budget) / (1u << 30), millions(fits).c_str());
    large = fits;
  }
  if (large <= small) return;
  const std::string sb = millions(large);
  Run b = drive_fresh(independent_graph(large, "map"), kWorkers, 8);
  print_run(str_cat(tag, sb, "_1000_workers"), b, " (goal <= 1024)");
  Run c = drive_fresh(independent_graph(small, "map"), kWorkers, 8);
  print_run(str_cat(tag, sa, "_1000_workers (after)"), c, "");
  const double wall = (a.us_per_task + c.us_per_task) / 2;
  const double cpu = (a.cpu_us_per_task + c.cpu_us_per_task) / 2;
  bench::figure(str_cat(tag, sb, " / ", sa, " us_per_task (goal <= 1.2)"), b.us_per_task / wall, "x");
  bench::figure(str_cat(tag, sb, " / ", sa, " cpu_us_per_task"), b.cpu_us_per_task / cpu, "x");
}

// The scale runs again in a fresh copy of this program whose C library puts
// every heap block in huge pages (a setting read only at start): the same
// figures with the keys, run specifications and per-worker tables in 2 MiB
// pages too, beside the state's own tables alone above.
void scale_with_malloc_huge_pages(size_t small, size_t large) {
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = '\0';
  std::fflush(stdout);
  const std::string cmd = str_cat("GLIBC_TUNABLES=glibc.malloc.hugetlb=1 '", self, "' ", small, " scale ", large,
                                  " malloc_hugetlb");
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "warning: the run with malloc huge pages failed\n");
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
// profiling runs; a second, `independent`, `tree`, `one_priority` or `scale`,
// runs only that shape.
int main(int argc, char** argv) {
  size_t kTasks = 1'000'000;
  if (argc > 1) kTasks = std::strtoull(argv[1], nullptr, 10);
  if (kTasks == 0) kTasks = 1'000'000;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "one_priority") {
    bench::figure("one_priority_1M ingest to first assignment (one worker)", one_priority_ingest_ms(kTasks), "ms");
    return 0;
  }
  if (only == "scale") {
    // A third argument sets the large run's task count (default 10M); a
    // fourth, `malloc_hugetlb`, marks the copy started by
    // scale_with_malloc_huge_pages.
    const size_t large = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10'000'000;
    if (argc > 4 && std::string(argv[4]) == "malloc_hugetlb") {
      scale(kTasks, large, "malloc_hugetlb scale_");
      return 0;
    }
    scale(kTasks, large);
    scale_with_malloc_huge_pages(kTasks, large);
    return 0;
  }
  if (only.empty() || only == "independent") {
    double floor = 0;
    {
      auto [specs, wanted] = independent_graph(kTasks, "inc")();
      floor = hash_floor_us(wanted);
    }
    Run r = drive(independent_graph(kTasks, "inc"), 100, 8);
    bench::figure("independent_1M us_per_task (ingest->forgotten, incl. simulator)", r.us_per_task, "us");
    bench::figure("independent_1M heap_bytes_per_live_task", r.bytes_per_task, "B");
    bench::figure("floor: hash map insert+erase per task", floor, "us");
  }
  if (only.empty() || only == "tree") {
    size_t n = 0;
    Run r = drive(
        [&] {
          Key root;
          auto specs = tree_reduction(kTasks, root);
          n = specs.size();
          return std::pair(std::move(specs), std::vector<Key>{root});
        },
        100, 8);
    bench::figure(str_cat("tree_1M_leaves (", n, " tasks) us_per_task (ingest->forgotten, incl. simulator)"),
                  r.us_per_task, "us");
    bench::figure("tree_1M_leaves heap_bytes_per_live_task", r.bytes_per_task, "B");
  }
  if (!only.empty()) return 0;
  bench::figure("one_priority_1M ingest to first assignment (one worker)", one_priority_ingest_ms(kTasks), "ms");
  bench::figure("goal us_per_task", 3.0, "us");
  bench::figure("goal bytes_per_live_task", 1024.0, "B");
  bench::figure("reference: published central schedulers us_per_task", 80.0, "us (80-300)");
  scale(1'000'000, 10'000'000);
  scale_with_malloc_huge_pages(1'000'000, 10'000'000);
  return 0;
}
