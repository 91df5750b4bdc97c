/*
 * Gathers the process's memory figures from three sources: /proc/self/statm for resident size,
 * control-group files for usage and limit, and glibc's mallinfo2 for the heap. Control-group
 * reading goes in two steps: memory_group picks a hierarchy and path from the text of
 * /proc/self/cgroup, then read_group_dir reads the files there. The file and number helpers at the
 * end are shared through readings_internal.h. A source that cannot be read yields an absent value
 * or 0, so a snapshot still carries the others.
 */
#include "worker/memory/memory_readings.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include "core/util/text.h"
#include "worker/memory/readings_internal.h"

namespace lorvik::worker {

namespace {

using readings::for_each_line;
using readings::leading_u64;
using readings::read_small_file;

// None covers both an unreadable file and text that does not start with a number, so callers
// cannot tell the two apart.
std::optional<uint64_t> file_u64(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return leading_u64(*text);
}

// The value of `key` in a "key value" per line file such as memory.stat.
std::optional<uint64_t> stat_value(std::string_view text, std::string_view key) {
  std::optional<uint64_t> value;
  for_each_line(text, [&](std::string_view line) {
    // The space required after the key stops a longer name with the same beginning from matching,
    // and starts_with stops "inactive_file" from matching "total_inactive_file". The first match
    // wins.
    if (!value && line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      value = leading_u64(line.substr(key.size() + 1));
    }
  });
  return value;
}

struct CgroupPaths {
  bool v1 = false;
  std::string dir;  // below the hierarchy's mount
};

// The memory controller's group: a v1 "memory" hierarchy when there is one
// (hybrid hosts keep memory there), else the v2 unified one.
std::optional<CgroupPaths> memory_group(std::string_view self_cgroup) {
  // Held back until every line is seen, because a v1 memory line may follow the unified one and
  // takes precedence.
  std::optional<CgroupPaths> unified;
  size_t pos = 0;
  while (pos < self_cgroup.size()) {
    size_t end = self_cgroup.find('\n', pos);
    if (end == std::string_view::npos) end = self_cgroup.size();
    std::string_view line = self_cgroup.substr(pos, end - pos);
    pos = end + 1;
    // Each line is "id:controllers:path". Only the first two colons split it, so a path may
    // contain colons: "4:cpu,memory:/a:b" gives the path "/a:b".
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (controllers.empty()) {
      // The unified hierarchy is the line "0::path"; another line with no controllers is passed
      // over.
      if (line.substr(0, first) == "0") unified = CgroupPaths{false, std::string(path)};
      continue;
    }
    // A comma-separated list, "memory" among them.
    size_t at = 0;
    // For "cpu,memory", `at` goes 0, then 4, where the name matches. Whole names are compared, so
    // a controller that merely contains "memory" does not count. After the last name `at` is size
    // + 1, which ends the loop.
    while (at <= controllers.size()) {
      size_t comma = controllers.find(',', at);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(at, comma - at) == "memory") {
        return CgroupPaths{true, std::string(path)};
      }
      at = comma + 1;
    }
  }
  return unified;
}

// cgroup v1 reports "no limit" as the largest page-aligned counter value.
constexpr uint64_t kV1Unlimited = uint64_t{1} << 62;

}  // namespace

void readings::allocator_ready() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // call_once makes concurrent callers wait until the first has finished, so none goes on to a
  // half-made arena.
  static std::once_flag once;
  // Any of these calls sets the allocator up; this one only reads.
  std::call_once(once, [] { (void)::mallinfo2(); });
#endif
}

uint64_t read_rss_bytes() {
  auto text = read_small_file("/proc/self/statm");
  if (!text) return 0;
  // "size resident shared ...", in pages.
  const size_t space = text->find(' ');
  if (space == std::string::npos) return 0;
  // The second field is the resident count: "5000 1200 300" with 4096-byte pages gives 1200 * 4096
  // = 4'915'200 bytes.
  auto pages = leading_u64(std::string_view(*text).substr(space + 1));
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!pages || page <= 0) return 0;
  return *pages * static_cast<uint64_t>(page);
}

std::optional<AllocatorStats> read_allocator_stats() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // Must come before the mallinfo2 call below, which could otherwise be the one that sets the
  // allocator up.
  readings::allocator_ready();
  const struct mallinfo2 mi = ::mallinfo2();
  AllocatorStats s;
  s.arena_bytes = mi.arena;
  s.mmap_regions = mi.hblks;
  s.mmap_bytes = mi.hblkhd;
  s.allocated_bytes = mi.uordblks;
  s.free_bytes = mi.fordblks;
  s.releasable_top_bytes = mi.keepcost;
  return s;
#else
  return std::nullopt;
#endif
}

namespace {

// The usage file decides whether `dir` holds a group: without it the result is none, and
// read_cgroup_at can try the hierarchy's root. A missing limit or stat file only leaves its part
// out.
std::optional<CgroupReading> read_group_dir(const std::string& dir, bool v1) {
  CgroupReading r;
  std::optional<uint64_t> inactive;
  if (v1) {
    auto usage = file_u64(dir + "/memory.usage_in_bytes");
    if (!usage) return std::nullopt;
    r.current_bytes = *usage;
    if (auto limit = file_u64(dir + "/memory.limit_in_bytes"); limit && *limit < kV1Unlimited) r.max = limit;
    if (auto stat = read_small_file(dir + "/memory.stat")) {
      // The total_ figure takes in child groups too; the plain one is the fallback.
      inactive = stat_value(*stat, "total_inactive_file");
      if (!inactive) inactive = stat_value(*stat, "inactive_file");
    }
  } else {
    auto current = file_u64(dir + "/memory.current");
    if (!current) return std::nullopt;
    r.current_bytes = *current;
    // "max" reads as no number: no limit.
    r.max = file_u64(dir + "/memory.max");
    if (auto stat = read_small_file(dir + "/memory.stat")) inactive = stat_value(*stat, "inactive_file");
  }
  const uint64_t cache = inactive.value_or(0);
  // A usage of 900 MiB with 300 MiB of inactive cache gives 600. The two come from separate files
  // read at different moments, so the cache can exceed the usage; that gives 0 instead of
  // wrapping.
  r.nonreclaimable_bytes = r.current_bytes > cache ? r.current_bytes - cache : 0;
  return r;
}

}  // namespace

std::optional<CgroupReading> read_cgroup_at(std::string_view self_cgroup, const std::string& sys_root) {
  auto group = memory_group(self_cgroup);
  if (!group) return std::nullopt;
  // v1 mounts each controller in a directory of its own, while v2 has a single tree at the mount.
  const std::string hierarchy = group->v1 ? sys_root + "/memory" : sys_root;
  // A path of "/" leaves a trailing slash, and stripping it makes `dir` equal `hierarchy`, so the
  // same directory is not tried twice.
  std::string dir = hierarchy + group->dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto r = read_group_dir(dir, group->v1)) return r;
  // A container sees its own group mounted at the hierarchy's root while
  // /proc/self/cgroup still names the host's path for it.
  if (dir != hierarchy) return read_group_dir(hierarchy, group->v1);
  return std::nullopt;
}

std::optional<CgroupReading> read_cgroup() {
  auto self = read_small_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  return read_cgroup_at(*self, "/sys/fs/cgroup");
}

// The parts are read one after another, not atomically, so their figures may disagree slightly.
MemorySnapshot read_memory_snapshot() {
  MemorySnapshot s;
  s.rss_bytes = read_rss_bytes();
  s.cgroup = read_cgroup();
  s.allocator = read_allocator_stats();
  return s;
}

namespace readings {

// Large enough for /proc/diskstats on a host with many devices.
constexpr size_t kMaxFileBytes = 1 << 20;

// Only a failed open returns false. A read error later ends the loop and still returns true with
// whatever had arrived, possibly nothing.
bool read_small_file(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  // One read may deliver only part of a file, so reading goes on until end of file, an error or
  // the cap.
  while (out.size() < kMaxFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::string text;
  if (!read_small_file(path, text)) return std::nullopt;
  return text;
}

// Text after the digits is ignored: "1200 300" gives 1200. "max", a signed number and a value too
// large for 64 bits give none.
std::optional<uint64_t> leading_u64(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace readings

}  // namespace lorvik::worker
