// Process-wide counters of the Python host's pickling and task execution,
// added to with relaxed atomic adds from any thread and read by the metrics
// functions. A timing pair is total monotonic nanoseconds plus a count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lorvik::python {

struct TimingPair {
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> count{0};

  // Adds the interval from `start` to `end`; an interval that cannot be
  // computed adds 0 nanoseconds and still counts.
  void add(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    total_ns.fetch_add(ns > 0 ? static_cast<uint64_t>(ns) : 0, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  // Adds the interval since `start` and returns its end, now, which the
  // next phase may take as its start instead of reading the clock again.
  std::chrono::steady_clock::time_point add_since(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    add(start, now);
    return now;
  }
  void reset() {
    total_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
  }
};

struct ExecutionCounters {
  // Function-pickle cache (get_or_serialize_func).
  std::atomic<uint64_t> func_cache_hits{0};
  std::atomic<uint64_t> func_cache_misses{0};
  // Phases of execute_python_task.
  TimingPair acquire_gil;     // "acquire_gil:"; exec_acquire_gil_*
  TimingPair import_pickle;   // "import_pickle:"
  TimingPair deserialize;     // "deserialize:"; exec_deserialize_*
  TimingPair deser_func;      // "deser_func:"
  TimingPair deser_args;      // "deser_args:"
  TimingPair resolve_deps;    // "resolve_deps:"
  TimingPair call;            // "call:"; exec_call_*, counted only for calls that return
  TimingPair serialize_result;  // "serialize_result:"; exec_serialize_result_*
  // The client's calls (the metrics functions' "python" section).
  TimingPair submit_total;        // one Client.submit
  TimingPair cloudpickle_dumps;   // its pickling step
  TimingPair cloudpickle_loads;   // decoding a future's result
  TimingPair future_result_wait;  // one wait for a future's result
  std::atomic<uint64_t> submits{0};

  void reset() {
    for (std::atomic<uint64_t>* c : {&func_cache_hits, &func_cache_misses, &submits}) {
      c->store(0, std::memory_order_relaxed);
    }
    for (TimingPair* p : {&acquire_gil, &import_pickle, &deserialize, &deser_func, &deser_args, &resolve_deps, &call,
                          &serialize_result, &submit_total, &cloudpickle_dumps, &cloudpickle_loads,
                          &future_result_wait}) {
      p->reset();
    }
  }
};

ExecutionCounters& execution_counters();

}  // namespace lorvik::python
