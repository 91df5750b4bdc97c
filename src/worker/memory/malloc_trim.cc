/*
 * Gives memory back by running the installed Python garbage collector or by trimming the C
 * allocator, and logs what each run changed. Both jobs take a snapshot, time the work alone and
 * pass the results to log_job, which takes the second snapshot itself. The rest reads the trim
 * threshold as text and applies it to glibc through mallopt; on other C libraries trimming only
 * logs a debug line and the threshold is ignored.
 */
#include "worker/memory/malloc_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <climits>

#include "core/logs/log.h"
#include "core/settings/settings.h"
#include "core/util/env.h"
#include "comm/byte_buffer.h"
#include "core/util/float_text.h"
#include "worker/memory/memory_readings.h"
#include "worker/memory/memory_settings.h"
#include "worker/memory/readings_internal.h"

namespace lorvik::worker {

namespace {

constexpr std::string_view kTarget = "memory";

// Null until set_garbage_collector installs a function; atomic because installing and collecting
// may happen on different threads.
std::atomic<GarbageCollector> g_collector{nullptr};

uint64_t mono_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Megabytes here are 10^6 bytes, not 2^20: 1,500,000 bytes reads 1.5.
void append_mb(std::string& out, uint64_t bytes) { append_f64_fixed(out, static_cast<double>(bytes) / 1e6, 1); }

void append_elapsed_ms(std::string& out, uint64_t start_ns, uint64_t end_ns) {
  append_f64_fixed(out, static_cast<double>(end_ns > start_ns ? end_ns - start_ns : 0) / 1e6, 1);
}

// "rss=a->bMB cgroup_nonreclaim=... mmap=a->bMB": the six figures before and
// after, a figure the platform does not give reading 0.0.
void append_before_after(std::string& out, const MemorySnapshot& before, const MemorySnapshot& after) {
  struct Figure {
    std::string_view label;
    uint64_t (*get)(const MemorySnapshot&);
  };
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be
  // constexpr. The order here is the order in the log line.
  static constexpr Figure kFigures[] = {
      {"rss=", [](const MemorySnapshot& s) { return s.rss_bytes; }},
      {"cgroup_nonreclaim=", [](const MemorySnapshot& s) { return s.cgroup ? s.cgroup->nonreclaimable_bytes : 0; }},
      {"cgroup_current=", [](const MemorySnapshot& s) { return s.cgroup ? s.cgroup->current_bytes : 0; }},
      {"arena_free=", [](const MemorySnapshot& s) { return s.allocator ? s.allocator->free_bytes : 0; }},
      {"arena=", [](const MemorySnapshot& s) { return s.allocator ? s.allocator->arena_bytes : 0; }},
      {"mmap=", [](const MemorySnapshot& s) { return s.allocator ? s.allocator->mmap_bytes : 0; }},
  };
  bool first = true;
  for (const Figure& f : kFigures) {
    // The unit closing one figure is written just before the next, and the last one after the
    // loop: "rss=120.0->95.5MB cgroup_nonreclaim=...".
    if (!first) out += "MB ";
    first = false;
    out += f.label;
    append_mb(out, f.get(before));
    out += "->";
    append_mb(out, f.get(after));
  }
  out += "MB";
}

// One job's info line: `head`, then " elapsed_ms=... managed=...MB " and the
// six figures before the job and now.
void log_job(std::string line, uint64_t start_ns, uint64_t end_ns, uint64_t managed_bytes,
             const MemorySnapshot& before) {
  line += " elapsed_ms=";
  append_elapsed_ms(line, start_ns, end_ns);
  line += " managed=";
  append_mb(line, managed_bytes);
  line += "MB ";
  // The second snapshot is read here, after the caller took `end_ns`, so its cost does not count
  // in elapsed_ms.
  append_before_after(line, before, read_memory_snapshot());
  LORVIK_LOG(LogLevel::Info, kTarget, line);
}

}  // namespace

void set_garbage_collector(GarbageCollector collect) { g_collector.store(collect); }

void collect_python_gc_and_log(uint64_t managed_bytes) {
  const MemorySnapshot before = read_memory_snapshot();
  const uint64_t start = mono_ns();
  GarbageCollector collect = g_collector.load();
  // With no collector installed this becomes an error result and takes the same warning path as a
  // failed collection, without before and after figures.
  Result<uint64_t> collected = collect ? collect() : Result<uint64_t>(Error("no Python interpreter in this process"));
  const uint64_t end = mono_ns();
  if (!collected.ok()) {
    LORVIK_LOG(LogLevel::Warn, kTarget, "python_gc_on_pressure failed: ", collected.error().message);
    return;
  }
  log_job(str_cat("python_gc_on_pressure collected=", *collected), start, end, managed_bytes, before);
}

// `managed_bytes` is only reported in the log line; it does not affect whether or how much is
// trimmed.
void maybe_trim(TrimReason reason, uint64_t managed_bytes) {
#if defined(__GLIBC__)
  const MemorySnapshot before = read_memory_snapshot();
  const uint64_t start = mono_ns();
  // Received bodies' freed pages kept for reuse go back too: under pressure
  // they are the same kind of memory as the allocator's free lists.
  const size_t unmapped = comm::detail::drop_kept_mappings();
  // The argument 0 asks glibc to keep no extra slack at the top of the heap. It returns 1 if any
  // memory went back to the system, else 0, so the log's `released` also counts the mappings
  // dropped just before.
  const int released = ::malloc_trim(0);
  const uint64_t end = mono_ns();
  log_job(str_cat("malloc_trim_on_", trim_reason_name(reason), " released=", released != 0 || unmapped != 0), start,
          end,
          managed_bytes, before);
#else
  (void)managed_bytes;
  LORVIK_LOG(LogLevel::Debug, kTarget, "malloc_trim_on_", trim_reason_name(reason),
             " requested but unavailable on this platform");
#endif
}

// Returns the raw text without checking it, so a malformed setting still takes precedence over the
// C library's variable.
std::optional<std::string> read_trim_threshold_text() {
  if (auto text = settings::kMallocTrimThresholdBytes.read()) return text;
  // The C library's own variable, which it also reads itself at start-up.
  return env::env_get("MALLOC_TRIM_THRESHOLD_");
}

void parse_trim_threshold(std::string_view text) {
#if defined(__GLIBC__)
  auto bytes = env::parse_int<uint64_t>(text);
  // Text that does not parse leaves the allocator's current threshold in place, with no log line.
  if (!bytes.ok()) return;
  // mallopt takes an int, so larger values are capped: 3000000000 becomes 2147483647 instead of
  // turning negative.
  const int value = *bytes > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(*bytes);
  readings::allocator_ready();
  ::mallopt(M_TRIM_THRESHOLD, value);
#else
  (void)text;
#endif
}

// Only gathers the settings; the threshold stays text and is not applied to the allocator here.
WorkerMemorySettings read_worker_memory_settings() {
  return WorkerMemorySettings{read_memory_policy_settings(), read_dump_location(), read_trim_threshold_text()};
}

// Reads the setting afresh on each call. When neither variable is set, mallopt is not called,
// which matters because setting this threshold explicitly also turns off glibc's dynamic
// adjustment of it.
void configure_malloc_trim_threshold() {
  if (auto text = read_trim_threshold_text()) parse_trim_threshold(*text);
}

}  // namespace lorvik::worker
