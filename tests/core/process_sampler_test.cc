#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/process_sampler.h"
#include "core/tracing/clock.h"

namespace lorvik {
namespace {

namespace fs = std::filesystem;

// Keeps `n` threads spinning for `d`, then joins them.
void spin_threads(int n, std::chrono::milliseconds d) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : threads) t.join();
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Two spinning threads read as the processor time they got over wall time,
// not divided by cores: the reading agrees with the kernel's own
// processor-time clock over the same interval (the sampler counts in
// scheduler ticks, hence the slack). Thresholds are loose on purpose: a
// loaded 2-core machine must not flake.
TEST(ProcessSampler, TwoBusyThreadsAgreeWithTheKernelsProcessorTime) {
  ProcessSampler sampler;
  EXPECT_EQ(sampler.pid(), static_cast<int>(::getpid()));
  (void)sampler.sample();  // baseline
  const double cpu0 = process_cpu_seconds();
  const double wall0 = monotonic_seconds();
  spin_threads(2, std::chrono::milliseconds(300));
  const double reference =
      100.0 * (process_cpu_seconds() - cpu0) / (monotonic_seconds() - wall0);
  const double wall = monotonic_seconds() - wall0;
  uint64_t before = now_ns();
  ProcessSample busy = sampler.sample();
  // How much processor the machine grants two spinning threads depends on its
  // load; the kernel's figure for the same interval is the yardstick.
  EXPECT_GT(busy.cpu_percent, 0.0);
  if (reference > 75.0) {
    EXPECT_GT(busy.cpu_percent, 50.0) << "reference " << reference;
  }
  const double tick_slack = 100.0 * 4.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
  EXPECT_NEAR(busy.cpu_percent, reference, 15.0 + tick_slack);
  EXPECT_GE(busy.timestamp_ns, before);
  EXPECT_GT(busy.rss_bytes, 0u);
  EXPECT_GT(busy.total_memory_bytes, busy.rss_bytes);
  EXPECT_EQ(busy.total_memory_bytes, sampler.total_memory_bytes());

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ProcessSample idle = sampler.sample();
  EXPECT_LT(idle.cpu_percent, 50.0);
  EXPECT_GE(idle.cpu_percent, 0.0);
}

// The first sample measures from creation: work done before the sampler
// existed does not count.
TEST(ProcessSampler, FirstSampleCoversOnlyTheTimeSinceCreation) {
  spin_threads(2, std::chrono::milliseconds(150));
  ProcessSampler sampler;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LT(sampler.sample().cpu_percent, 50.0);
}

TEST(ProcessSampler, MissingProcessReadsZeroWithAValidTime) {
  // Above the kernel's pid limit, so no such process exists.
  ProcessSampler sampler(1 << 30, "/proc");
  uint64_t before = now_ns();
  ProcessSample s = sampler.sample();
  EXPECT_EQ(s.cpu_percent, 0.0);
  EXPECT_EQ(s.rss_bytes, 0u);
  EXPECT_GE(s.timestamp_ns, before);
  EXPECT_GT(s.total_memory_bytes, 0u);  // the machine is still there
}

// A hand-written /proc tree, to pin the parsing of each file.
class FakeProc : public ::testing::Test {
 protected:
  static constexpr int kPid = 4242;
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lorvik-fakeproc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / std::to_string(kPid));
    Write("meminfo", "MemTotal:        2048 kB\nMemFree:  1 kB\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  void WriteStat(const std::string& comm, uint64_t utime, uint64_t stime) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime ...
    Write(std::to_string(kPid) + "/stat", std::to_string(kPid) + " (" + comm +
                                              ") S 1 1 1 0 -1 4194560 10 0 0 0 " +
                                              std::to_string(utime) + " " + std::to_string(stime) +
                                              " 0 0 20 0 1 0 100 1000 10\n");
  }
  ProcessSampler Sampler() { return ProcessSampler(kPid, root_.string()); }

  fs::path root_;
};

TEST_F(FakeProc, ReadsResidentPagesAndTotalMemory) {
  WriteStat("python3", 5, 5);
  Write(std::to_string(kPid) + "/statm", "1000 25 3 1 0 20 0\n");
  ProcessSampler sampler = Sampler();
  EXPECT_EQ(sampler.total_memory_bytes(), 2048u * 1024);
  ProcessSample s = sampler.sample();
  EXPECT_EQ(s.rss_bytes, 25u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(s.total_memory_bytes, 2048u * 1024);
  EXPECT_EQ(s.cpu_percent, 0.0);  // no time consumed since the baseline
}

TEST_F(FakeProc, CommandNamesWithBlanksAndParenthesesDoNotShiftFields) {
  WriteStat("a b) (c", 0, 0);
  Write(std::to_string(kPid) + "/statm", "1 2 3\n");
  ProcessSampler sampler = Sampler();
  // One processor-second consumed: over any real interval that is a large
  // positive percentage, which needs the utime/stime fields to be found.
  WriteStat("a b) (c", static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)), 0);
  ProcessSample s = sampler.sample();
  EXPECT_GT(s.cpu_percent, 100.0);
  EXPECT_GT(s.rss_bytes, 0u);
}

TEST_F(FakeProc, CounterGoingBackwardsReadsZeroPercent) {
  WriteStat("p", 500, 500);
  Write(std::to_string(kPid) + "/statm", "1 2 3\n");
  ProcessSampler sampler = Sampler();
  WriteStat("p", 1, 1);
  EXPECT_EQ(sampler.sample().cpu_percent, 0.0);
}

struct BadFiles {
  const char* what;
  const char* stat;   // nullptr: file absent
  const char* statm;  // nullptr: file absent
};

TEST_F(FakeProc, UnreadableProcessFilesReadAsZero) {
  const BadFiles cases[] = {
      {"no stat", nullptr, "1 2 3\n"},
      {"no statm", "4242 (p) S 1 1 1 0 -1 0 0 0 0 0 7 7 0\n", nullptr},
      {"stat without parenthesis", "4242 p S 1 1 1 0 -1 0 0 0 0 0 7 7 0\n", "1 2 3\n"},
      {"stat cut before stime", "4242 (p) S 1 1 1 0 -1 0 0 0 0 0 7", "1 2 3\n"},
      {"stat with a non-number", "4242 (p) S 1 1 1 0 -1 0 0 0 0 0 7x 7 0\n", "1 2 3\n"},
      {"statm with one field", "4242 (p) S 1 1 1 0 -1 0 0 0 0 0 7 7 0\n", "1\n"},
      {"statm negative", "4242 (p) S 1 1 1 0 -1 0 0 0 0 0 7 7 0\n", "1 -2 3\n"},
      {"empty files", "", ""},
  };
  const fs::path dir = root_ / std::to_string(kPid);
  for (const auto& c : cases) {
    fs::remove(dir / "stat");
    fs::remove(dir / "statm");
    if (c.stat) Write(std::to_string(kPid) + "/stat", c.stat);
    if (c.statm) Write(std::to_string(kPid) + "/statm", c.statm);
    ProcessSampler sampler = Sampler();
    ProcessSample s = sampler.sample();
    EXPECT_EQ(s.cpu_percent, 0.0) << c.what;
    EXPECT_EQ(s.rss_bytes, 0u) << c.what;
    EXPECT_GT(s.timestamp_ns, 0u) << c.what;
  }
}

TEST_F(FakeProc, MissingOrMalformedMemTotalReadsZero) {
  const char* cases[] = {"", "MemFree: 10 kB\n", "MemTotal: lots kB\n", "MemTotal: 10 MB\n"};
  for (const char* meminfo : cases) {
    Write("meminfo", meminfo);
    EXPECT_EQ(Sampler().total_memory_bytes(), 0u) << meminfo;
  }
}

// The resident pages the fake process shows, as the sampler reads them.
uint64_t pages_bytes(uint64_t pages) { return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }

class FakeProcHandOff : public FakeProc {
 protected:
  void SetUp() override {
    FakeProc::SetUp();
    WriteStat("p", 1, 1);
    SetPages(1);
  }
  void SetPages(uint64_t pages) { Write(std::to_string(kPid) + "/statm", "100 " + std::to_string(pages) + " 1\n"); }
  static constexpr uint64_t kBound = 1'000'000'000;
};

// Which reading a take returns: the files as they are at the take, or as
// they were at the refresh that answered the previous take.
TEST_F(FakeProcHandOff, TakeUsesOnlyAReadingMadeSinceThePreviousTake) {
  HandedOffProcessSample slot(Sampler());
  // Nothing asked yet: a refresh reads nothing.
  EXPECT_FALSE(slot.refresh_if_asked());

  // Before any hand-off the take reads the files itself.
  SetPages(2);
  uint64_t before = now_ns();
  ProcessSample first = slot.take(now_ns(), kBound);
  EXPECT_EQ(first.rss_bytes, pages_bytes(2));
  EXPECT_GE(first.timestamp_ns, before);
  EXPECT_EQ(first.total_memory_bytes, 2048u * 1024);

  // The refresh reads what the files show then; the next take returns that
  // reading, not the files' later state, and asks again.
  SetPages(3);
  EXPECT_TRUE(slot.refresh_if_asked());
  EXPECT_FALSE(slot.refresh_if_asked());  // one reading per request
  SetPages(4);
  EXPECT_EQ(slot.take(now_ns(), kBound).rss_bytes, pages_bytes(3));

  // A reading is handed over once: without a refresh since, the take reads.
  EXPECT_EQ(slot.take(now_ns(), kBound).rss_bytes, pages_bytes(4));

  // A reading older than the bound (a gap with no takes) is not used.
  SetPages(5);
  EXPECT_TRUE(slot.refresh_if_asked());
  SetPages(6);
  EXPECT_EQ(slot.take(now_ns() + 2 * kBound, kBound).rss_bytes, pages_bytes(6));
}

// The processor figure of a handed-over reading covers the interval since
// the reading before it, whichever thread made that one.
TEST_F(FakeProcHandOff, ProcessorTimeRunsFromOneReadingToTheNext) {
  HandedOffProcessSample slot(Sampler());
  (void)slot.take(now_ns(), kBound);
  const auto ticks = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  WriteStat("p", 1 + ticks, 1);  // one processor-second since the take's reading
  ASSERT_TRUE(slot.refresh_if_asked());
  EXPECT_GT(slot.take(now_ns(), kBound).cpu_percent, 100.0);
  // Nothing consumed since the refresh's reading.
  EXPECT_EQ(slot.take(now_ns(), kBound).cpu_percent, 0.0);
}

// Takes on one thread, refreshes on another as fast as they come: every
// reading a take returns was made after the previous take began, however the
// two interleave (a refresh that overlaps a take hands nothing over).
TEST_F(FakeProcHandOff, ConcurrentRefreshesNeverHandOverAReadingOlderThanThePreviousTake) {
  HandedOffProcessSample slot(Sampler());
  std::atomic<bool> done{false};
  std::atomic<uint64_t> handed{0};
  std::thread refresher([&] {
    while (!done.load(std::memory_order_acquire)) {
      if (slot.refresh_if_asked()) handed.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Enough takes to interleave every way, and enough of them answered by the
  // refresher, which a loaded machine may leave unscheduled for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint64_t previous_take = 0;
  int takes = 0;
  bool ordered = true;
  while ((takes < 3000 || handed.load(std::memory_order_relaxed) < 100) &&
         std::chrono::steady_clock::now() < deadline) {
    const uint64_t at = now_ns();
    const ProcessSample s = slot.take(at, kBound);
    if (s.timestamp_ns < previous_take) {
      ordered = false;
      break;
    }
    previous_take = at;
    ++takes;
  }
  done.store(true, std::memory_order_release);
  refresher.join();
  EXPECT_TRUE(ordered) << "take " << takes << " got a reading older than the previous take";
  EXPECT_GE(handed.load(), 100u);
}

}  // namespace
}  // namespace lorvik
