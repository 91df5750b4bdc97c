// What the heartbeat reads about the machine: the network interfaces' and
// the disks' byte totals, from the kernel's counters (/proc/net/dev,
// /proc/diskstats). The heartbeat turns the increase between two readings
// into its bandwidth figures.
//
// A sampler belongs to one heartbeat loop and is moved to a blocking-pool
// thread for each refresh; it is not shared between threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvik::worker {

// Bytes transmitted and received, summed over all network interfaces.
struct NetworkTotals {
  uint64_t sent_bytes = 0;
  uint64_t received_bytes = 0;
};

// One disk's cumulative bytes.
struct DiskIo {
  std::string name;
  uint64_t written_bytes = 0;
  uint64_t read_bytes = 0;
};

// (bytes written, bytes read) over `disks`; a disk whose name repeats an
// earlier one's is counted once. An empty list gives (0, 0).
std::pair<uint64_t, uint64_t> sum_device_io(const std::vector<DiskIo>& disks);

// The text rules of the kernel files, for tests.
NetworkTotals parse_net_dev(std::string_view text);
// Whole disks only (a partition's bytes are already in its disk's): the
// entries whose name is in `whole_disks`, or all of them when it is empty.
std::vector<DiskIo> parse_diskstats(std::string_view text, const std::vector<std::string>& whole_disks);

class NetworkSampler {
 public:
  NetworkSampler() : NetworkSampler("/proc") {}
  explicit NetworkSampler(std::string proc_root) : proc_root_(std::move(proc_root)) {}
  // Reads the counters now; all zero when they cannot be read.
  NetworkTotals refresh();

 private:
  std::string proc_root_;
  std::string buffer_;  // kept between refreshes
};

class DiskSampler {
 public:
  DiskSampler() : DiskSampler("/proc", "/sys") {}
  // The whole disks are those listed under `sys_root`/block, looked up once.
  DiskSampler(std::string proc_root, const std::string& sys_root);
  // Reads the counters now; empty when they cannot be read.
  const std::vector<DiskIo>& refresh();

 private:
  std::string proc_root_;
  std::vector<std::string> whole_disks_;
  std::string buffer_;
  std::vector<DiskIo> disks_;
};

}  // namespace lorvik::worker
