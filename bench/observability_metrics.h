// The /metrics text at 1,000 workers and 5,000 task prefixes: built on the
// scheduler thread (beside the 5 ms goal), and the same samples written by
// prometheus_client.generate_latest in Python (the peer, beside the 10x
// goal). The peer reads our own text back with the client's parser, so both
// write the same samples.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/common.h"
#include "core/util/text.h"
#include "scheduler/observability/prometheus.h"
#include "scheduler/test_access.h"

namespace lorvik::bench {

inline std::unique_ptr<scheduler::SchedulerState> metrics_state(size_t workers, size_t prefixes) {
  using namespace lorvik::scheduler;
  auto st = std::make_unique<SchedulerState>(Settings{}, std::make_shared<ManualClock>());
  for (size_t i = 0; i < workers; ++i) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = scheduler::Address(str_cat("tcp://10.0.", i / 250, ".", i % 250, ":40000"));
    reg.nthreads = 4;
    reg.memory_bytes = uint64_t{16} << 30;
    (void)drive(*st).register_worker(reg);
  }
  for (size_t i = 0; i < prefixes; ++i) {
    // Letters only: a key's prefix drops number-like parts, which would fold
    // numbered names into one prefix.
    std::string name = "load_";
    for (size_t v = i + 1; v > 0; v /= 26) name.push_back(static_cast<char>('a' + v % 26));
    TaskPrefixState& p = access(*st).tables().prefixes[access(*st).get_or_create_prefix(name)];
    for (size_t s = 0; s < p.state_counts.size(); ++s) p.state_counts[s] = static_cast<uint32_t>((i * 7 + s) % 1000);
    p.memory_bytes = static_cast<int64_t>(i) * 123457;
    p.total_duration = static_cast<double>(i) * 0.731 + 0.25;
  }
  return st;
}

// Milliseconds prometheus_client.generate_latest takes over the samples of
// the text at `path` (best of 20); negative when it cannot run.
inline double prometheus_client_ms(const std::string& path) {
  const std::string script = str_cat(
      "import sys,time\n"
      "try:\n from prometheus_client import CollectorRegistry, generate_latest\n"
      " from prometheus_client.parser import text_string_to_metric_families\n"
      "except ImportError:\n print(-1); sys.exit(0)\n"
      "fams=list(text_string_to_metric_families(open('", path, "').read()))\n"
      "class C:\n def collect(self): return fams\n"
      "r=CollectorRegistry(); r.register(C())\n"
      "best=1e9\n"
      "for _ in range(20):\n t=time.perf_counter(); generate_latest(r); best=min(best,time.perf_counter()-t)\n"
      "print(best*1e3)\n");
  return python_figure(script);
}

inline void metrics_figures() {
  namespace obs = lorvik::scheduler::observability;
  auto st = metrics_state(1000, 5000);
  std::string text;
  double best = 1e9;
  for (int round = 0; round < 50; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    text = obs::compute_prometheus_text(*st);
    best = std::min(best, seconds_since(t0));
  }
  figure("metrics_text_1000_workers_5000_prefixes", best * 1e3, "ms");
  figure("metrics_text_size", static_cast<double>(text.size()) / 1024, "KiB");
  figure("metrics_prefixes", static_cast<double>(scheduler::access(*st).tables().prefixes.size()), "prefixes");
  char path[] = "/tmp/lorvik-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) {
    ::close(fd);
    { std::ofstream(path, std::ios::binary) << text; }
    const double peer = prometheus_client_ms(path);
    ::unlink(path);
    if (peer >= 0) {
      figure("peer_prometheus_client_generate_latest", peer, "ms");
      figure("metrics_speedup_over_peer", peer / (best * 1e3), "x");
    }
  }
  figure("goal_metrics_text", 5.0, "ms");
  figure("goal_metrics_speedup_over_peer", 10.0, "x");
}

}  // namespace lorvik::bench
