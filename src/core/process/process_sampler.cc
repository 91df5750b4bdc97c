#include "core/process/process_sampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>

#include "core/tracing/clock.h"
#include "core/util/text.h"

namespace lorvik {

namespace {

// The /proc files read here are small; anything past the buffer is ignored
// (a truncated stat line fails to parse and reads as unavailable).
constexpr size_t kReadLimit = 4096;

// On the reader's stack: a 4 KiB heap request each read made the allocator
// sweep its free small blocks on the sampling thread, every time.
using SmallFile = std::array<char, kReadLimit>;

// Reads up to kReadLimit bytes of a file into `out`; empty on any failure.
std::string_view read_small_file(const std::string& path, SmallFile& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      used = 0;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(out.data(), used);
}

bool parse_u64(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The n-th (0-based) blank-separated field of `text`.
std::string_view field(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    pos = text.find_first_not_of(" \n", pos);
    if (pos == std::string_view::npos) return {};
    size_t end = text.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = text.size();
    if (i == n) return text.substr(pos, end - pos);
    pos = end;
  }
}

// utime + stime of /proc/<pid>/stat, in clock ticks. The command name in
// parentheses may itself hold blanks and ')', so fields are counted after the
// last ')': there, field 0 is the state, 11 is utime and 12 is stime.
bool parse_stat_cpu_ticks(std::string_view stat, uint64_t& ticks) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  uint64_t utime = 0, stime = 0;
  if (!parse_u64(field(rest, 11), utime) || !parse_u64(field(rest, 12), stime)) return false;
  ticks = utime + stime;
  return true;
}

// "MemTotal:  16318412 kB" of /proc/meminfo, in bytes.
uint64_t parse_mem_total(std::string_view meminfo) {
  constexpr std::string_view kLabel = "MemTotal:";
  size_t at = meminfo.find(kLabel);
  if (at == std::string_view::npos) return 0;
  std::string_view line = meminfo.substr(at + kLabel.size());
  line = line.substr(0, line.find('\n'));
  uint64_t kib = 0;
  if (!parse_u64(field(line, 0), kib)) return 0;
  if (field(line, 1) != "kB") return 0;
  uint64_t bytes;
  return __builtin_mul_overflow(kib, uint64_t{1024}, &bytes) ? UINT64_MAX : bytes;
}

int64_t monotonic_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProcessSampler::ProcessSampler() : ProcessSampler(static_cast<int>(::getpid()), "/proc") {}

ProcessSampler::ProcessSampler(int pid, std::string proc_root)
    : pid_(pid),
      proc_root_(std::move(proc_root)),
      stat_path_(str_cat(proc_root_, "/", pid_, "/stat")),
      statm_path_(str_cat(proc_root_, "/", pid_, "/statm")) {
  SmallFile buffer;
  total_memory_bytes_ = parse_mem_total(read_small_file(proc_root_ + "/meminfo", buffer));
  last_ = read_process();
}

ProcessSampler::Reading ProcessSampler::read_process() const {
  Reading r;
  r.monotonic_ns = monotonic_now_ns();
  SmallFile buffer;
  uint64_t ticks = 0;
  if (!parse_stat_cpu_ticks(read_small_file(stat_path_, buffer), ticks)) return r;
  // statm: total program size, then resident set size, both in pages.
  const std::string_view statm = read_small_file(statm_path_, buffer);
  uint64_t pages = 0;
  if (!parse_u64(field(statm, 1), pages)) return r;
  long page_size = ::sysconf(_SC_PAGESIZE);
  uint64_t rss = 0;
  if (page_size <= 0 || __builtin_mul_overflow(pages, static_cast<uint64_t>(page_size), &rss)) {
    return r;
  }
  r.ok = true;
  r.cpu_ticks = ticks;
  r.rss_bytes = rss;
  return r;
}

ProcessSample ProcessSampler::sample() {
  Reading now = read_process();
  float percent = 0.0f;
  uint64_t rss = 0;
  if (now.ok) {
    rss = now.rss_bytes;
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    int64_t wall_ns = now.monotonic_ns - last_.monotonic_ns;
    // Without a readable baseline there is no interval to measure.
    if (last_.ok && ticks_per_second > 0 && wall_ns > 0 && now.cpu_ticks >= last_.cpu_ticks) {
      float cpu_seconds = static_cast<float>(now.cpu_ticks - last_.cpu_ticks) /
                          static_cast<float>(ticks_per_second);
      float wall_seconds = static_cast<float>(wall_ns) / 1e9f;
      percent = 100.0f * cpu_seconds / wall_seconds;
    }
  }
  last_ = now;
  ProcessSample s;
  s.timestamp_ns = now_ns();
  s.cpu_percent = static_cast<double>(percent);
  s.rss_bytes = rss;
  s.total_memory_bytes = total_memory_bytes_;
  return s;
}

ProcessSample HandedOffProcessSample::read() {
  std::lock_guard lock(sampler_mutex_);
  return sampler_.sample();
}

ProcessSample HandedOffProcessSample::take(uint64_t now, uint64_t max_age_ns) {
  std::optional<ProcessSample> latest;
  {
    std::lock_guard lock(slot_mutex_);
    latest.swap(handed_over_);
    ++takes_;
  }
  asked_.store(true, std::memory_order_release);
  // A reading stamped after `now` was made after the caller looked at the
  // clock: younger than the bound, whatever the bound.
  if (latest && (latest->timestamp_ns >= now || now - latest->timestamp_ns <= max_age_ns)) return *latest;
  return read();
}

bool HandedOffProcessSample::refresh_if_asked() {
  if (!asked_.exchange(false, std::memory_order_acq_rel)) return false;
  uint64_t takes = 0;
  {
    std::lock_guard lock(slot_mutex_);
    takes = takes_;
  }
  ProcessSample fresh = read();
  std::lock_guard lock(slot_mutex_);
  // A take in between may have read without it, after this read began: the
  // reading would predate that take, and the take's own request is pending.
  if (takes_ != takes) return false;
  handed_over_ = fresh;
  return true;
}

}  // namespace lorvik
