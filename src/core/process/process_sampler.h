// Processor and memory use of the calling process, for heartbeats, client
// telemetry and the dashboard. Reads Linux's /proc.
//
// A sampler belongs to one owner thread at a time and has no lock.
#pragma once

#include <cstdint>
#include <string>

namespace lorvik {

struct ProcessSample {
  uint64_t timestamp_ns = 0;  // now_ns at the end of the sample
  // Processor use since the previous refresh, in percent of one processor
  // (two busy cores read about 200). Computed in single precision.
  double cpu_percent = 0.0;
  uint64_t rss_bytes = 0;
  uint64_t total_memory_bytes = 0;
};

class ProcessSampler {
 public:
  // Samples the calling process.
  ProcessSampler();
  // Samples process `pid` as seen under `proc_root` (normally "/proc"); a
  // process that cannot be read samples as 0 percent and 0 bytes.
  ProcessSampler(int pid, std::string proc_root);

  // Refreshes the counters and reports use since the previous refresh (or since
  // creation, for the first sample). The new reading becomes the next baseline.
  ProcessSample sample();

  int pid() const { return pid_; }
  uint64_t total_memory_bytes() const { return total_memory_bytes_; }

 private:
  struct Reading {
    bool ok = false;
    uint64_t cpu_ticks = 0;  // user + system, in clock ticks
    uint64_t rss_bytes = 0;
    int64_t monotonic_ns = 0;
  };
  Reading read_process() const;

  int pid_;
  std::string proc_root_;
  uint64_t total_memory_bytes_ = 0;
  Reading last_;
};

}  // namespace lorvik
