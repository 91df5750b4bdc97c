// The span and log queries over 64 workers: what one query costs the
// scheduler thread (its processor time from the request to the report,
// sends and answer routing included, beside the 5 ms goal), while the merge
// runs on the report pool. The workers stand behind a fan-out that answers
// at once with rows made before the clock starts, so only our side is timed.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "bench/common.h"
#include "core/util/text.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/observability/logs.h"
#include "scheduler/observability/spans.h"
#include "scheduler/test_access.h"

namespace lorvik::bench {

namespace fanout_bench {

namespace obs = lorvik::scheduler::observability;

// Workers that answer every query at once with the rows prepared for them.
class AnsweringWorkers final : public obs::WorkerFanout {
 public:
  // The pool pointer is borrowed, so the pool must outlive this object.
  AnsweringWorkers(boost::asio::any_io_executor ex, runtime::BlockingPool* pool) : ex_(std::move(ex)), pool_(pool) {}

  // Senders wait here by query id until close(). emplace keeps the first sender if an id is opened
  // twice.
  void open(uint64_t id, runtime::UnboundedSender<obs::SpanAnswer> tx) override { spans_.emplace(id, std::move(tx)); }
  void open(uint64_t id, runtime::UnboundedSender<obs::LogAnswer> tx) override { logs_.emplace(id, std::move(tx)); }
  // The id doesn't say which kind of query it was, so both maps are tried. Erasing an absent id
  // does nothing.
  void close(uint64_t id) override {
    spans_.erase(id);
    logs_.erase(id);
  }
  // The answer is posted to the executor, not sent from inside this call, so the caller regains
  // control first. The handler looks the query up only when it runs: one closed meanwhile gets no
  // answer. It holds a plain this, so the object must outlive posted handlers. The timeout and the
  // failure callback are ignored.
  void send(const SharedString& worker, WorkerMessage msg, std::chrono::nanoseconds, std::function<void()>) override {
    boost::asio::post(ex_, [this, worker, msg = std::move(msg)] {
      if (const auto* q = std::get_if<WorkerMessage::QuerySpans>(&msg)) {
        // The rows are moved out, so a second query to the same worker would be answered with none
        // until the map is refilled.
        if (auto it = spans_.find(q->query_id); it != spans_.end()) {
          (void)it->second.send(obs::SpanAnswer{q->query_id, worker, std::move(span_rows[worker.str()]), 100000, false});
        }
      } else if (const auto* l = std::get_if<WorkerMessage::QueryLogs>(&msg)) {
        if (auto it = logs_.find(l->query_id); it != logs_.end()) {
          (void)it->second.send(obs::LogAnswer{l->query_id, worker, std::move(log_rows[worker.str()]), 100000, false});
        }
      }
    });
  }
  void spawn(std::string name, boost::asio::awaitable<void> task) override {
    runtime::spawn_detached(ex_, std::move(task), std::move(name));
  }
  runtime::BlockingPool* pool() override { return pool_; }

  // Keyed by worker address; an address with no entry answers with an empty list.
  std::map<std::string, std::vector<SpanEventWire>> span_rows;
  std::map<std::string, std::vector<LogEntry>> log_rows;

 private:
  boost::asio::any_io_executor ex_;
  runtime::BlockingPool* pool_;
  std::map<uint64_t, runtime::UnboundedSender<obs::SpanAnswer>> spans_;
  std::map<uint64_t, runtime::UnboundedSender<obs::LogAnswer>> logs_;
};

// Ids stay distinct across workers up to 1,000,000 rows each: worker 2, row 5 gets span_id
// 2,000,006. Start times interleave, because rows are 1000 ns apart and shifted by the worker
// number: row 2 of worker 3 starts at 1,000,002,003, just after row 2 of worker 2.
inline std::vector<SpanEventWire> span_rows(size_t worker, size_t n) {
  std::vector<SpanEventWire> rows(n);
  for (size_t i = 0; i < n; ++i) {
    SpanEventWire& s = rows[i];
    s.trace_id = worker + 1;
    s.span_id = worker * 1'000'000 + i + 1;
    s.name = i % 2 ? "worker.execute" : "worker.transfer";
    s.start_ns = 1'000'000'000 + i * 1000 + worker;
    s.end_ns = s.start_ns + 500;
    s.keys = {str_cat("('inc-", i % 7, "', ", i, ")")};
  }
  return rows;
}

// Timestamps follow the same interleaved pattern as the spans, so no worker's page simply precedes
// another's.
inline std::vector<LogEntry> log_rows(size_t worker, size_t n) {
  std::vector<LogEntry> rows(n);
  for (size_t i = 0; i < n; ++i) {
    LogEntry& e = rows[i];
    e.timestamp_ns = 1'000'000'000 + i * 1000 + worker;
    e.target = "lorvik_worker::state";
    e.message = str_cat("task ('inc-", i % 7, "', ", i, ") finished in 12 ms on thread ", i % 4);
    e.label = str_cat("worker-", worker);
  }
  return rows;
}

}  // namespace fanout_bench

inline void fanout_figures() {
  using namespace fanout_bench;
  constexpr size_t kWorkers = 64;
  constexpr size_t kRows = 1000;  // each worker's answer: a full page
  constexpr int kRounds = 10;
  auto st = std::make_unique<scheduler::SchedulerState>(scheduler::Settings{}, std::make_shared<scheduler::ManualClock>());
  std::vector<std::string> addresses;
  for (size_t i = 0; i < kWorkers; ++i) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = scheduler::Address(str_cat("tcp://10.0.0.", i + 1, ":40000"));
    reg.nthreads = 4;
    // 16 GiB; the 64-bit operand keeps the shift from overflowing an int.
    reg.memory_bytes = uint64_t{16} << 30;
    (void)scheduler::drive(*st).register_worker(reg);
    // send() finds rows by address text, so the keys are taken from the registered address itself.
    addresses.push_back(reg.address.str());
  }
  runtime::EventLoop loop;
  // Declared before workers, which keeps a raw pointer to it: locals are destroyed in reverse
  // order.
  runtime::BlockingPool pool(2);
  auto workers = std::make_shared<AnsweringWorkers>(loop.executor(), &pool);

  // Times are in seconds and start far above any real round, so the first round replaces them.
  double span_cpu = 1e9, span_wall = 1e9, log_cpu = 1e9, log_wall = 1e9;
  size_t span_rows_out = 0, log_rows_out = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Refilled every round because answering empties the rows, and before the clocks are read so
    // that building them isn't counted.
    for (size_t i = 0; i < kWorkers; ++i) workers->span_rows[addresses[i]] = span_rows(i, kRows);
    obs::SpansQuery sq;
    // The workers offer 64,000 rows between them; the query asks for 1,000.
    sq.limit = kRows;
    auto t0 = std::chrono::steady_clock::now();
    // Counts this thread alone, so work on the pool's threads shows only in the wall time.
    double c0 = thread_cpu_seconds(pthread_self());
    auto spans = loop.block_on_for(obs::compute_spans_report_with_workers(sq, obs::direct_access(*st), workers),
                                   std::chrono::seconds(30));
    // Each minimum is kept separately, so the two figures may come from different rounds.
    span_cpu = std::min(span_cpu, thread_cpu_seconds(pthread_self()) - c0);
    span_wall = std::min(span_wall, seconds_since(t0));
    // Without a report the previous count stays, which is 0 if no round succeeded.
    if (spans) span_rows_out = spans->spans.size();

    for (size_t i = 0; i < kWorkers; ++i) workers->log_rows[addresses[i]] = log_rows(i, kRows);
    obs::LogsQuery lq;
    lq.limit = kRows;
    // Both clocks restart after the log rows are built.
    t0 = std::chrono::steady_clock::now();
    c0 = thread_cpu_seconds(pthread_self());
    auto logs = loop.block_on_for(obs::compute_logs_report_with_workers(lq, obs::direct_access(*st), workers),
                                  std::chrono::seconds(30));
    log_cpu = std::min(log_cpu, thread_cpu_seconds(pthread_self()) - c0);
    log_wall = std::min(log_wall, seconds_since(t0));
    if (logs) log_rows_out = logs->logs.size();
  }
  figure("spans_fanout_64_workers_scheduler_thread_cpu", span_cpu * 1e3, "ms");
  figure("spans_fanout_64_workers_answer", span_wall * 1e3, "ms");
  figure("spans_fanout_rows_returned", static_cast<double>(span_rows_out), "rows");
  figure("logs_fanout_64_workers_scheduler_thread_cpu", log_cpu * 1e3, "ms");
  figure("logs_fanout_64_workers_answer", log_wall * 1e3, "ms");
  figure("logs_fanout_rows_returned", static_cast<double>(log_rows_out), "rows");
  // Printed for comparison only; nothing here fails when it is exceeded.
  figure("goal_fanout_scheduler_thread", 5.0, "ms");
}

}  // namespace lorvik::bench
