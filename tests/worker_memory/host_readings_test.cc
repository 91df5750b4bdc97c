// The host readings: the kernel files' text rules over fixtures, disks
// counted once by name, and the live samplers against this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "worker/memory/host_readings.h"
#include "worker/memory/memory_readings.h"

namespace lorvik::worker {
namespace {

constexpr std::string_view kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n"
    "    lo:  1000      10    0    0    0     0          0         0     2000      20    0    0    0     0 0 0\n"
    "  eth0:300 3 0 0 0 0 0 0 400 4 0 0 0 0 0 0\n"
    "  bad0: 5 5\n";  // too few fields: skipped

TEST(HostReadings, NetworkTotalsSumEveryInterface) {
  const NetworkTotals t = parse_net_dev(kNetDev);
  EXPECT_EQ(t.received_bytes, 1300u);
  EXPECT_EQ(t.sent_bytes, 2400u);
  EXPECT_EQ(parse_net_dev("").sent_bytes, 0u);
}

constexpr std::string_view kDiskstats =
    "   8       0 sda 100 0 10 0 200 0 20 0 0 0 0\n"
    "   8       1 sda1 100 0 10 0 200 0 20 0 0 0 0\n"
    "   7       0 loop0 1 0 1000 0 1 0 1000 0 0 0 0\n"
    " 259       0 nvme0n1 5 0 4 0 6 0 8 0 0 0 0\n"
    "   9       9 short 1 2\n";

TEST(HostReadings, DiskstatsCountWholeDisksInSectors) {
  struct Case {
    const char* what;
    std::vector<std::string> whole;
    uint64_t written, read;
  };
  const Case cases[] = {
      {"whole disks only", {"sda", "nvme0n1"}, (20 + 8) * 512, (10 + 4) * 512},
      // Without a list every well-formed entry counts, partitions too.
      {"no list", {}, (20 + 20 + 1000 + 8) * 512, (10 + 10 + 1000 + 4) * 512},
      {"list names nothing present", {""}, 0, 0},
  };
  for (const Case& c : cases) {
    const auto [written, read] = sum_device_io(parse_diskstats(kDiskstats, c.whole));
    EXPECT_EQ(written, c.written) << c.what;
    EXPECT_EQ(read, c.read) << c.what;
  }
}

TEST(HostReadings, ADiskListedTwiceIsCountedOnce) {
  const std::vector<DiskIo> disks{{"sda", 10, 1}, {"sdb", 20, 2}, {"sda", 99, 99}};
  EXPECT_EQ(sum_device_io(disks), (std::pair<uint64_t, uint64_t>{30, 3}));
  EXPECT_EQ(sum_device_io({}), (std::pair<uint64_t, uint64_t>{0, 0}));
  const std::vector<DiskIo> huge{{"a", UINT64_MAX, 0}, {"b", 1, 0}};
  EXPECT_EQ(sum_device_io(huge).first, UINT64_MAX);
}

TEST(HostReadings, SamplersOverAFakeRootAndAMissingOne) {
  const auto root = std::filesystem::temp_directory_path() / ("lorvik-host-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "proc/net");
  std::filesystem::create_directories(root / "sys/block/sda");
  std::filesystem::create_directories(root / "sys/block/loop0");
  std::ofstream(root / "proc/net/dev") << kNetDev;
  std::ofstream(root / "proc/diskstats") << kDiskstats;
  NetworkSampler net((root / "proc").string());
  EXPECT_EQ(net.refresh().sent_bytes, 2400u);
  DiskSampler disks((root / "proc").string(), (root / "sys").string());
  EXPECT_EQ(sum_device_io(disks.refresh()), (std::pair<uint64_t, uint64_t>{20 * 512, 10 * 512}));
  std::filesystem::remove_all(root);
  EXPECT_EQ(net.refresh().sent_bytes, 0u);
  EXPECT_TRUE(disks.refresh().empty());
}

TEST(HostReadings, LiveCountersNeverGoBack) {
  NetworkSampler net;
  DiskSampler disks;
  const NetworkTotals n1 = net.refresh();
  const auto d1 = sum_device_io(disks.refresh());
  const NetworkTotals n2 = net.refresh();
  const auto d2 = sum_device_io(disks.refresh());
  EXPECT_GE(n2.sent_bytes, n1.sent_bytes);
  EXPECT_GE(n2.received_bytes, n1.received_bytes);
  EXPECT_GE(d2.first, d1.first);
  EXPECT_GE(d2.second, d1.second);
}

TEST(MemoryReadings, ResidentSizeMatchesProcStatus) {
  // VmRSS in /proc/self/status, in kB, is the same counter as statm's.
  std::ifstream status("/proc/self/status");
  std::string line;
  uint64_t status_kb = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) status_kb = std::stoull(line.substr(6));
  }
  ASSERT_GT(status_kb, 0u);
  const uint64_t rss = read_rss_bytes();
  // Allocations between the two reads move it a little.
  EXPECT_NEAR(static_cast<double>(rss), static_cast<double>(status_kb * 1024), 4.0 * 1024 * 1024);
}

// Several workers of one process read their memory at once, and the first
// read may be what sets the C library's allocator up (when another allocator
// serves malloc, as under the address sanitizer: each test runs in its own
// process, so this one makes that first read). No read sees a half-made
// arena.
TEST(MemoryReadings, FirstAllocatorReadsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> read{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      if (read_memory_snapshot().rss_bytes > 0) read.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read.load(), kThreads);
}

}  // namespace
}  // namespace lorvik::worker
