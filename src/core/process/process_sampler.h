// Processor and memory use of the calling process, for heartbeats, client
// telemetry and the dashboard. Reads Linux's /proc.
//
// A sampler belongs to one owner thread at a time and has no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
  std::string stat_path_;
  std::string statm_path_;
  uint64_t total_memory_bytes_ = 0;
  Reading last_;
};

// A sampler read on one thread and used on another that cannot afford /proc:
// each take asks for the next reading, and whichever thread calls refresh
// next reads it and hands it over. A take uses only a reading made since the
// previous take and no older than its bound; otherwise (before the first
// hand-off, after a gap, or when nobody refreshed) it reads here and now, so
// every take is a sound sample. Any thread may call either.
class HandedOffProcessSample {
 public:
  explicit HandedOffProcessSample(ProcessSampler sampler = ProcessSampler()) : sampler_(std::move(sampler)) {}

  // The reading handed over since the previous take if it is at most
  // `max_age_ns` old at `now` (now_ns's clock), else a fresh one.
  ProcessSample take(uint64_t now, uint64_t max_age_ns);
  // Reads and hands over a sample if a take asked for one since the last
  // refresh; true if it handed one over.
  bool refresh_if_asked();

 private:
  ProcessSample read();

  std::mutex sampler_mutex_;
  ProcessSampler sampler_;  // guarded by sampler_mutex_
  std::atomic<bool> asked_{false};
  std::mutex slot_mutex_;
  std::optional<ProcessSample> handed_over_;  // guarded by slot_mutex_
  uint64_t takes_ = 0;                        // guarded by slot_mutex_
};

}  // namespace lorvik
