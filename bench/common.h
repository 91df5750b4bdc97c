// Timing and reporting helpers shared by the benchmarks.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lorvik::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs fn(iterations) with growing iteration counts until one run takes at
// least min_seconds; returns seconds per iteration of that run.
template <class Fn>
double time_per_iter(Fn&& fn, double min_seconds = 0.3) {
  uint64_t n = 1;
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    fn(n);
    double s = seconds_since(t0);
    if (s >= min_seconds || n >= (uint64_t{1} << 40)) return s / static_cast<double>(n);
    n = s <= 0 ? n * 10 : static_cast<uint64_t>(static_cast<double>(n) * (min_seconds * 1.2 / s)) + 1;
  }
}

// Prints one `figure: value unit` line.
inline void figure(const std::string& name, double value, const std::string& unit) {
  std::printf("%s: %.3f %s\n", name.c_str(), value, unit.c_str());
  std::fflush(stdout);
}

// Seconds on `clock` (a CPU clock), 0 when it cannot be read.
inline double clock_seconds(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds `thread` has used.
inline double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock{};
  if (::pthread_getcpuclockid(thread, &clock) != 0) return 0;
  return clock_seconds(clock);
}

// Page faults the calling thread has taken (first touches of fresh memory
// among them): a cost counted the same whatever the machine's load.
inline uint64_t thread_minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<uint64_t>(ru.ru_minflt);
}

inline uint64_t peak_rss_bytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024;
}

// Runs a Python script that prints one number (a peer's figure, measured in
// the same run); -1 when it cannot run or prints none, which callers report
// as a missing peer.
inline double python_figure(const std::string& script) {
  const std::string cmd = "python3 -c \"" + script + "\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double value = -1;
  if (std::fscanf(p, "%lf", &value) != 1) value = -1;
  ::pclose(p);
  return value;
}

// Keeps the optimiser from discarding a computed value.
template <class T>
inline void do_not_optimize(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

}  // namespace lorvik::bench
