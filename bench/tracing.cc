// Cost of the process clock, of spans on and off, and of one process sample,
// each beside the primitive it is built on, measured in the same run.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "core/process/process_sampler.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"

using namespace lorvik;
using lorvik::bench::do_not_optimize;
using lorvik::bench::figure;
using lorvik::bench::time_per_iter;

int main() {
  constexpr double kNs = 1e9;

  // Clock: unanchored and anchored now_ns against the raw clocks.
  figure("now_ns unanchored", time_per_iter([](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) do_not_optimize(now_ns());
         }) * kNs, "ns/call");
  figure("peer system_clock::now", time_per_iter([](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) do_not_optimize(std::chrono::system_clock::now());
         }) * kNs, "ns/call");
  enable_tracing(1'000'000);
  figure("now_ns anchored", time_per_iter([](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) do_not_optimize(now_ns());
         }) * kNs, "ns/call");
  figure("peer steady_clock::now", time_per_iter([](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) do_not_optimize(std::chrono::steady_clock::now());
         }) * kNs, "ns/call");

  // The clock read while another thread takes span ids, as every recording
  // thread of a busy process does: a miss on each read if the two share a line.
  {
    std::atomic<bool> stop{false};
    std::thread taker([&stop] {
      while (!stop.load(std::memory_order_relaxed)) do_not_optimize(next_span_id());
    });
    figure("now_ns anchored, another thread taking span ids", time_per_iter([](uint64_t n) {
             for (uint64_t i = 0; i < n; ++i) do_not_optimize(now_ns());
           }) * kNs, "ns/call");
    stop.store(true);
    taker.join();
  }

  // A span guard with one key, opened and ended, into a ring that is full
  // (so every record also evicts), on one thread.
  for (int i = 0; i < 1'000'000; ++i) record_span(SpanEvent{});
  figure("span_with_key open+record, full ring of 1M", time_per_iter([](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) {
             auto g = span_with_key(1, 0, "worker.exec.call", "task-key-0001");
             do_not_optimize(g);
           }
         }) * kNs, "ns/span");
  figure("record_span prebuilt event, full ring of 1M", time_per_iter([](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) {
             SpanEvent e;
             e.span_id = i;
             e.name = "comm.recv";
             record_span(std::move(e));
           }
         }) * kNs, "ns/span");
  std::mutex m;
  figure("peer uncontended mutex try_lock+unlock", time_per_iter([&](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) {
             if (m.try_lock()) m.unlock();
           }
         }) * kNs, "ns/op");

  // Four threads recording at once: spans that meet a busy ring are dropped,
  // so this shows throughput and how many arrive.
  {
    (void)take_spans();
    constexpr int kThreads = 4;
    constexpr int kPer = 250'000;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kPer; ++i) {
          SpanEvent e;
          e.span_id = next_span_id();
          e.name = "comm.recv";
          record_span(std::move(e));
        }
      });
    }
    for (auto& th : threads) th.join();
    double s = bench::seconds_since(t0);
    size_t kept = take_spans().size();
    figure("4 threads record_span", s * kNs / (kThreads * kPer), "ns/span");
    figure("4 threads spans kept (rest met a busy ring)", 100.0 * kept / (kThreads * kPer), "%");
  }

  // As the services record: every span has one task key of a map's length
  // (longer than a string keeps in place), and the full ring it evicts from
  // holds spans alike; one thread, then eight at once as a worker's loop and
  // executors do.
  {
    disable_tracing();
    enable_tracing(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) {
      auto g = span_with_key(1, 0, "worker.exec.call", "noop-0-call1-" + std::to_string(i));
    }
    const std::string key = "noop-0-call1-12345";
    figure("span_with_key open+record, a map's keys, full ring of keyed spans", time_per_iter([&](uint64_t n) {
             for (uint64_t i = 0; i < n; ++i) {
               auto g = span_with_key(1, 0, "worker.exec.call", key);
               do_not_optimize(g);
             }
           }) * kNs, "ns/span");
    constexpr int kThreads = 8;
    constexpr int kPer = 200'000;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::vector<double> busy(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&key, &busy, t] {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPer; ++i) {
          auto g = span_with_key(1, 0, "worker.exec.call", key);
          do_not_optimize(g);
        }
        busy[static_cast<size_t>(t)] = bench::seconds_since(start);
      });
    }
    for (auto& th : threads) th.join();
    double s = bench::seconds_since(t0);
    double thread_seconds = 0;
    for (double b : busy) thread_seconds += b;
    figure("8 threads span_with_key, a map's keys, full ring: thread time", thread_seconds * kNs / (kThreads * kPer),
           "ns/span");
    figure("8 threads span_with_key, a map's keys, full ring: wall", s * kNs / (kThreads * kPer), "ns/span");
  }

  // Recording off: opening a span is one atomic load.
  disable_tracing();
  figure("span_with_key while off", time_per_iter([](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) {
             auto g = span_with_key(1, 0, "worker.exec.call", std::string());
             do_not_optimize(g);
           }
         }) * kNs, "ns/call");

  ProcessSampler sampler;
  figure("ProcessSampler::sample", time_per_iter([&](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) do_not_optimize(sampler.sample());
         }, 0.2) * 1e6, "us/sample");
  figure("peer getrusage", time_per_iter([](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) {
             rusage ru{};
             getrusage(RUSAGE_SELF, &ru);
             do_not_optimize(ru);
           }
         }, 0.2) * 1e6, "us/call");
  return 0;
}
