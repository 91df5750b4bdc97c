// The task graph snapshot at 100k and 1M tasks: the columns collected on the
// scheduler thread (the time the scheduler stalls, beside the 50 ms goal),
// the sort, numbering and JSON done on the report pool, and the same arrays
// written by orjson.dumps in Python (the peer, beside the 2x goal), read back
// from our own text so that both write the same values.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common.h"
#include "core/util/text.h"
#include "scheduler/observability/graph.h"
#include "scheduler/test_access.h"

namespace lorvik::bench {

// `n` tasks in a binary tree (task i depends on task i / 2), with
// priorities as ingestion gives them.
inline std::unique_ptr<scheduler::SchedulerState> graph_of(size_t n) {
  using namespace lorvik::scheduler;
  auto st = std::make_unique<SchedulerState>(Settings{}, std::make_shared<ManualClock>());
  std::vector<TaskSpec> specs;
  specs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    TaskSpec s;
    s.key = Key(str_cat("('inc-", i % 7, "', ", i, ")"));
    s.run_spec = SharedBytes(std::string_view("run"));
    if (i > 0) s.dependencies.push_back(specs[i / 2].key);
    specs.push_back(std::move(s));
  }
  std::vector<Key> keys;
  for (auto& s : specs) keys.push_back(s.key);
  (void)drive(*st).ingest_graph(std::move(specs), std::move(keys), ClientId("client"));
  return st;
}

// Milliseconds orjson.dumps takes over the object of `json_path` (best of
// 3); negative when Python or orjson cannot run.
inline double orjson_dumps_ms(const std::string& json_path) {
  const std::string script = str_cat(
      "import sys,time\n"
      "try:\n import orjson\nexcept ImportError:\n print(-1); sys.exit(0)\n"
      "d=orjson.loads(open('", json_path, "','rb').read())\n"
      "best=1e9\n"
      "for _ in range(3):\n t=time.perf_counter(); orjson.dumps(d); best=min(best,time.perf_counter()-t)\n"
      "print(best*1e3)\n");
  const std::string cmd = str_cat("python3 -c \"", script, "\"");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double ms = -1;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
  ::pclose(p);
  return ms;
}

inline void graph_figures() {
  namespace obs = lorvik::scheduler::observability;
  for (size_t n : {size_t{100'000}, size_t{1'000'000}}) {
    const std::string name = n == 100'000 ? "100k" : "1m";
    auto st = graph_of(n);
    double collect_best = 1e9;
    double collect_cpu_best = 1e9;
    double finish_best = 1e9;
    double finish_cpu_best = 1e9;
    obs::SharedJson json;
    // Wall time, and the thread's processor time: on a busy machine the
    // difference is the time the thread waited for a core.
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = thread_cpu_seconds(pthread_self());
      obs::GraphColumns columns = obs::collect_graph(*st, 0);
      collect_best = std::min(collect_best, seconds_since(t0));
      collect_cpu_best = std::min(collect_cpu_best, thread_cpu_seconds(pthread_self()) - c0);
      t0 = std::chrono::steady_clock::now();
      c0 = thread_cpu_seconds(pthread_self());
      json = obs::graph_json(std::move(columns));
      finish_best = std::min(finish_best, seconds_since(t0));
      finish_cpu_best = std::min(finish_cpu_best, thread_cpu_seconds(pthread_self()) - c0);
    }
    figure(str_cat("graph_collect_on_scheduler_thread_", name), collect_best * 1e3, "ms");
    figure(str_cat("graph_collect_on_scheduler_thread_cpu_", name), collect_cpu_best * 1e3, "ms");
    figure(str_cat("graph_sort_and_json_off_thread_", name), finish_best * 1e3, "ms");
    figure(str_cat("graph_sort_and_json_off_thread_cpu_", name), finish_cpu_best * 1e3, "ms");
    figure(str_cat("graph_json_size_", name), static_cast<double>(json->size()) / (1 << 20), "MiB");
    char path[] = "/tmp/lorvik-graph-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) continue;
    ::close(fd);
    { std::ofstream(path, std::ios::binary) << *json; }
    // The peer's best wall time of 3 in its own process.
    const double peer = orjson_dumps_ms(path);
    ::unlink(path);
    if (peer >= 0) figure(str_cat("peer_orjson_dumps_same_arrays_", name), peer, "ms");
  }
  figure("goal_graph_scheduler_stall_1m", 50.0, "ms");
  figure("goal_graph_answer_vs_orjson", 2.0, "x");
}

}  // namespace lorvik::bench
