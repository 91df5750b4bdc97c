#include "worker/memory/host_readings.h"

#include <dirent.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "worker/memory/readings_internal.h"
#include "core/util/numeric.h"

namespace lorvik::worker {

namespace {

using readings::for_each_line;

// The kernel counts disk transfers in 512-byte sectors whatever the device's
// own block size.
constexpr uint64_t kSectorBytes = 512;

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// The blank-separated words of `line`.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

uint64_t number(std::string_view word) { return readings::leading_u64(word).value_or(0); }

}  // namespace

std::pair<uint64_t, uint64_t> sum_device_io(const std::vector<DiskIo>& disks) {
  std::unordered_set<std::string_view> seen;
  uint64_t written = 0;
  uint64_t read = 0;
  for (const DiskIo& d : disks) {
    if (!seen.insert(d.name).second) continue;
    written = sat_add_u64(written, d.written_bytes);
    read = sat_add_u64(read, d.read_bytes);
  }
  return {written, read};
}

NetworkTotals parse_net_dev(std::string_view text) {
  // "  eth0: rx_bytes rx_packets ... (8 receive fields) tx_bytes ..."; the
  // two header lines have no colon before their fields.
  NetworkTotals totals;
  for_each_line(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto fields = words(line.substr(colon + 1));
    if (fields.size() < 9) return;
    totals.received_bytes = sat_add_u64(totals.received_bytes, number(fields[0]));
    totals.sent_bytes = sat_add_u64(totals.sent_bytes, number(fields[8]));
  });
  return totals;
}

std::vector<DiskIo> parse_diskstats(std::string_view text, const std::vector<std::string>& whole_disks) {
  // "major minor name reads merged sectors_read ms writes merged
  // sectors_written ..."
  std::vector<DiskIo> out;
  for_each_line(text, [&](std::string_view line) {
    const auto fields = words(line);
    if (fields.size() < 10) return;
    const std::string_view name = fields[2];
    if (!whole_disks.empty() && std::find(whole_disks.begin(), whole_disks.end(), name) == whole_disks.end()) {
      return;
    }
    out.push_back(DiskIo{std::string(name), mul_sat(number(fields[9]), kSectorBytes),
                         mul_sat(number(fields[5]), kSectorBytes)});
  });
  return out;
}

NetworkTotals NetworkSampler::refresh() {
  if (!readings::read_small_file(proc_root_ + "/net/dev", buffer_)) return {};
  return parse_net_dev(buffer_);
}

DiskSampler::DiskSampler(std::string proc_root, const std::string& sys_root) : proc_root_(std::move(proc_root)) {
  DIR* dir = ::opendir((sys_root + "/block").c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.starts_with('.')) continue;
    // Loop and RAM devices are files and memory, whose bytes reach a real
    // disk (or none) on their own.
    if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram")) continue;
    whole_disks_.emplace_back(name);
  }
  ::closedir(dir);
  // No real disk listed: nothing to count, rather than every partition.
  if (whole_disks_.empty()) whole_disks_.emplace_back();
}

const std::vector<DiskIo>& DiskSampler::refresh() {
  disks_.clear();
  if (readings::read_small_file(proc_root_ + "/diskstats", buffer_)) disks_ = parse_diskstats(buffer_, whole_disks_);
  return disks_;
}

}  // namespace lorvik::worker
