// The task graph snapshot at 100k and 1M tasks: the columns collected on the
// scheduler thread (the time the scheduler stalls, beside the 50 ms goal),
// the sort, numbering and JSON done on the report pool, and the same arrays
// written by orjson.dumps in Python (the peer, beside the 2x goal), read back
// from our own text so that both write the same values. And the longest gap
// in the scheduler thread's handling of a steady heartbeat stream (one every
// millisecond) while it serves snapshots, beside the same stream's longest
// gap with no snapshot asked.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common.h"
#include "core/util/text.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event_loop.h"
#include "scheduler/observability/answerer.h"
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
  return python_figure(script);
}


// The longest gap, in milliseconds, between two heartbeats handled on the
// scheduler thread's loop over `seconds`, with a graph snapshot asked every
// 250 ms when `serve` is set.
inline double heartbeat_gap_ms(scheduler::SchedulerState& st, bool serve, double seconds) {
  namespace asio = boost::asio;
  namespace obs = lorvik::scheduler::observability;
  using Clock = std::chrono::steady_clock;
  SchedulerMessage::RegisterWorker reg;
  reg.address = scheduler::Address("tcp://10.0.0.1:40000");
  reg.nthreads = 4;
  reg.memory_bytes = uint64_t{16} << 30;
  if (!st.worker(reg.address)) (void)scheduler::drive(st).register_worker(reg);
  runtime::EventLoop loop;
  auto [tx, rx] = obs::request_queue();
  double longest = 0;
  size_t served = 0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto heartbeats = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last = Clock::now();
    while (Clock::now() < end) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)scheduler::drive(st).handle_heartbeat(reg.address, WorkerMetrics{});
      const auto now = Clock::now();
      longest = std::max(longest, std::chrono::duration<double>(now - last).count());
      last = now;
    }
  };
  auto snapshots = [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (Clock::now() < end) {
      timer.expires_after(std::chrono::milliseconds(250));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [reply_tx, reply_rx] = runtime::oneshot<obs::SharedJson>();
      if (tx.try_send(obs::Request<obs::report::Graph>{{}, std::move(reply_tx)}) != runtime::TrySendError::kNone) continue;
      auto [ec, json] = co_await reply_rx.async_recv(asio::as_tuple(asio::use_awaitable));
      if (json && *json) ++served;
    }
  };
  runtime::spawn_detached(loop.executor(), obs::run_answerer(std::move(rx), obs::direct_access(st)), "answerer");
  if (serve) runtime::spawn_detached(loop.executor(), snapshots(), "snapshots");
  (void)loop.block_on_for(heartbeats(), std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 30)));
  if (serve && served == 0) return -1;
  return longest * 1e3;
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
    uint64_t collect_faults = UINT64_MAX;
    obs::SharedJson json;
    // Wall time, and the thread's processor time: on a busy machine the
    // difference is the time the thread waited for a core.
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = thread_cpu_seconds(pthread_self());
      const uint64_t f0 = thread_minor_faults();
      obs::GraphColumns columns = obs::collect_graph(*st, 0);
      collect_best = std::min(collect_best, seconds_since(t0));
      collect_faults = std::min(collect_faults, thread_minor_faults() - f0);
      collect_cpu_best = std::min(collect_cpu_best, thread_cpu_seconds(pthread_self()) - c0);
      t0 = std::chrono::steady_clock::now();
      c0 = thread_cpu_seconds(pthread_self());
      json = obs::graph_json(std::move(columns));
      finish_best = std::min(finish_best, seconds_since(t0));
      finish_cpu_best = std::min(finish_cpu_best, thread_cpu_seconds(pthread_self()) - c0);
    }
    figure(str_cat("graph_collect_on_scheduler_thread_", name), collect_best * 1e3, "ms");
    figure(str_cat("graph_collect_on_scheduler_thread_cpu_", name), collect_cpu_best * 1e3, "ms");
    figure(str_cat("graph_collect_page_faults_", name), static_cast<double>(collect_faults), "faults");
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
    if (n == 1'000'000) {
      figure("heartbeat_longest_gap_serving_graph_1m", heartbeat_gap_ms(*st, true, 3.0), "ms");
      figure("heartbeat_longest_gap_idle_1m", heartbeat_gap_ms(*st, false, 3.0), "ms");
    }
  }
  figure("goal_graph_scheduler_stall_1m", 50.0, "ms");
  figure("goal_graph_answer_vs_orjson", 2.0, "x");
}

}  // namespace lorvik::bench
