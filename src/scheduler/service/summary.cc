/*
 * Samples the scheduler's metrics from background threads and turns them into periodic summaries,
 * stall reports, a run-complete report and a metrics span. The formatting and decision functions
 * do no output: they take a sample, the current time and, where needed, a state struct owned by
 * the calling loop. Finished summaries and stall reports are queued, and a single console thread
 * writes them to stderr along with the run-complete report. That console is the state shared
 * between threads, its queue and label guarded by one mutex. It starts on first use, so text may
 * be queued before the environment has been read.
 */
#include "scheduler/service/summary.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/metrics/registry.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/util/env.h"
#include "scheduler/service/tick.h"

namespace lorvik::scheduler::summary {

namespace {

// `snprintf` returns the length the full text would have had, not what fitted. The result is
// therefore capped at 127 characters, so a return of 200 yields 127, and a negative return yields
// an empty string.
std::string printf_text(const char* format, auto... args) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Expects a value already scaled to percent, so 42.4 becomes "42%". It is not clamped, and a share
// above 100 is shown as it is.
std::string percent(double v) { return printf_text("%.0f%%", v); }

// a × b, floored at 1, as a float; 2^64 when the product overflows.
double divisor(uint64_t a, uint64_t b) {
  // The floor of 1 lets callers divide without a check, even when the interval is 0.
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return 18446744073709551616.0;
  return static_cast<double>(std::max<uint64_t>(product, 1));
}

// a × b saturating; 0 stays 0.
uint64_t saturating_product(uint64_t a, uint64_t b) {
  // Unlike `divisor` this can return 0, so callers test for that before dividing.
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

// A figure that went backwards counts as no change: now 70 against base 100 gives 0, where plain
// unsigned subtraction would wrap to almost 2^64.
uint64_t delta(uint64_t now, uint64_t base) { return now >= base ? now - base : 0; }

double per_second(uint64_t bytes, uint64_t elapsed_ns) {
  return elapsed_ns == 0 ? 0.0 : static_cast<double>(bytes) / (static_cast<double>(elapsed_ns) / 1e9);
}

// For measuring intervals inside this process only. Its values must not be mixed with the
// `lorvik::now_ns()` stamps used for spans and progress.
uint64_t mono_now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Without a limit there is nothing to divide by, so only the used amount is shown. With 1.5 GB
// used of 6 GB the text is "memory=1.5GB/6.0GB (25%)".
std::string memory_text(const Figures& f) {
  if (f.mem_limit == 0) return "memory=" + format_bytes(f.mem_used);
  return "memory=" + format_bytes(f.mem_used) + "/" + format_bytes(f.mem_limit) + " (" +
         percent(static_cast<double>(f.mem_used) / static_cast<double>(f.mem_limit) * 100.0) + ")";
}

}  // namespace

// ---- Settings --------------------------------------------------------------

std::optional<uint64_t> parse_duration(std::string_view text) { return env::duration_setting_ns(text); }

// An empty period in the result means no summaries at all. An unset variable gives the default
// silently, while an unreadable or too short value still gives a usable period, together with a
// warning for the console.
SummarySetting summary_setting(const std::optional<std::string>& value) {
  SummarySetting out;
  if (!value) {
    out.period_ns = kDefaultSummaryPeriodNs;
    return out;
  }
  // These words are matched exactly, so "OFF" goes on to the duration parser.
  if (*value == "0" || *value == "false" || *value == "off") return out;
  const auto parsed = parse_duration(*value);
  if (!parsed) {
    out.warning = "Warning: Invalid LORVIK_SUMMARY value '" + escape_console(*value) + "', using default 5s\n";
    out.period_ns = kDefaultSummaryPeriodNs;
  } else if (*parsed < kMinSummaryPeriodNs) {
    out.warning = "Warning: LORVIK_SUMMARY value '" + escape_console(*value) + "' is below the minimum, using 100ms\n";
    out.period_ns = kMinSummaryPeriodNs;
  } else {
    out.period_ns = *parsed;
  }
  return out;
}

// An unreadable value leaves stall detection off and only warns, whereas the summary setting falls
// back to a default period.
StallSetting stall_setting(const std::optional<std::string>& value) {
  StallSetting out;
  if (!value) return out;
  out.timeout_ns = parse_duration(*value);
  if (!out.timeout_ns) {
    out.warning = "Warning: Invalid LORVIK_STALL_TIMEOUT value '" + escape_console(*value) + "', expected e.g. '30s'\n";
  }
  return out;
}

// ---- Formatting ------------------------------------------------------------

std::string format_bytes(uint64_t n) {
  // Units are decimal, and the unit is chosen before rounding: 999'999 bytes print as "1000KB",
  // not "1MB". Only gigabytes keep a decimal, so 2'500'000'000 prints as "2.5GB".
  if (n < 1000) return std::to_string(n) + "B";
  if (n < 1'000'000) return printf_text("%.0fKB", static_cast<double>(n) / 1e3);
  if (n < 1'000'000'000) return printf_text("%.0fMB", static_cast<double>(n) / 1e6);
  return printf_text("%.1fGB", static_cast<double>(n) / 1e9);
}

// Same decimal units as `format_bytes`, but for a fractional rate. Anything under 0.5 bytes per
// second rounds to "0B/s".
std::string format_rate(double x) {
  if (x >= 1e9) return printf_text("%.1fGB/s", x / 1e9);
  if (x >= 1e6) return printf_text("%.0fMB/s", x / 1e6);
  if (x >= 1e3) return printf_text("%.0fKB/s", x / 1e3);
  return printf_text("%.0fB/s", x);
}

// Each present value is followed by its own direction mark, and the suffix appears once at the
// end. With neither value the result is empty and the suffix is dropped too.
std::string format_pair(const std::optional<std::string>& down, const std::optional<std::string>& up,
                        std::string_view suffix) {
  if (down && up) return *down + "\xe2\x86\x93 " + *up + "\xe2\x86\x91" + std::string(suffix);
  if (down) return *down + "\xe2\x86\x93" + std::string(suffix);
  if (up) return *up + "\xe2\x86\x91" + std::string(suffix);
  return "";
}

std::optional<std::string> format_network_line(uint64_t bytes, uint64_t send_ns, uint64_t sends, uint64_t elapsed_ns,
                                               uint64_t workers, uint64_t pending_transfers, uint64_t pending_bytes,
                                               uint64_t new_failures, uint64_t total_failures) {
  // The line is left out only when there is nothing to tell. Once the failure total is above zero
  // it appears in every later report, even without traffic.
  if (bytes == 0 && pending_transfers == 0 && new_failures == 0 && total_failures == 0) return std::nullopt;
  std::vector<std::string> parts{format_bytes(bytes)};
  if (send_ns > 0) {
    // Send time is a sum over the cluster, so it is compared with elapsed time multiplied by
    // workers. Two workers that sent for 4 s in total during a 10 s interval give 4 / 20, or 20%.
    // Zero workers count as one.
    const uint64_t d = saturating_product(elapsed_ns, std::max<uint64_t>(workers, 1));
    parts.push_back(percent(d == 0 ? 0.0 : static_cast<double>(send_ns) / static_cast<double>(d) * 100.0));
  }
  parts.push_back(format_rate(per_second(bytes, elapsed_ns)));
  if (sends > 0) parts.push_back(format_bytes(bytes / sends) + " msgs");
  if (pending_transfers > 0) {
    parts.push_back("in-flight=" + std::to_string(pending_transfers) + " (" + format_bytes(pending_bytes) + ")");
  }
  // The long form appears only when old and new failures differ. New 2 of total 5 prints
  // "failed=+2 (total 5)", new 3 of total 3 prints "failed=3", and new 0 of total 5 prints
  // "failed=5".
  if (new_failures > 0 && new_failures != total_failures) {
    parts.push_back("failed=+" + std::to_string(new_failures) + " (total " + std::to_string(total_failures) + ")");
  } else if (new_failures != 0 || total_failures != 0) {
    parts.push_back("failed=" + std::to_string(total_failures));
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "  ") + p;
  return out;
}

std::optional<std::string> format_disk_line(uint64_t spill_bytes, uint64_t spill_ns, uint64_t spills,
                                            uint64_t unspill_bytes, uint64_t unspill_ns, uint64_t unspills,
                                            uint64_t elapsed_ns, uint64_t workers) {
  // Bytes alone decide what is shown. A direction that moved none is left out of every column,
  // even if some time was counted for it.
  if (spill_bytes == 0 && unspill_bytes == 0) return std::nullopt;
  const uint64_t d = saturating_product(elapsed_ns, std::max<uint64_t>(workers, 1));
  const auto share = [&](uint64_t ns) {
    return percent(d == 0 ? 0.0 : static_cast<double>(ns) / static_cast<double>(d) * 100.0);
  };
  const bool down = spill_bytes > 0, up = unspill_bytes > 0;
  const auto side = [](bool present, std::string text) { return present ? std::optional(std::move(text)) : std::nullopt; };
  return format_pair(side(down, format_bytes(spill_bytes)), side(up, format_bytes(unspill_bytes)), "") + "  " +
         format_pair(side(down, share(spill_ns)), side(up, share(unspill_ns)), "") + "  " +
         format_pair(side(down, format_rate(per_second(spill_bytes, elapsed_ns))),
                     side(up, format_rate(per_second(unspill_bytes, elapsed_ns))), "") +
         "  " +
         format_pair(side(down, format_bytes(spills == 0 ? 0 : spill_bytes / spills)),
                     side(up, format_bytes(unspills == 0 ? 0 : unspill_bytes / unspills)), " chunks");
}

// Control characters become visible text, so an escape byte prints as \x1b instead of reaching the
// terminal. A carriage return is escaped even when newlines and tabs are kept.
std::string escape_console(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed, and bytes from 0x80 up would then compare below 0x20. As unsigned
    // they pass unchanged, which keeps UTF-8 text whole.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(keep_newlines && (c == '\n' || c == '\t'))) || u == 0x7f) {
      out += printf_text("\\x%02x", static_cast<unsigned>(u));
    } else {
      out += c;
    }
  }
  return out;
}

// ---- Figures ---------------------------------------------------------------

Figures read_figures() {
  std::map<std::string, uint64_t, std::less<>> v;
  for (const metrics::Reading& r : metrics::process_totals("scheduler")) v[r.name] = r.value;
  const auto get = [&](std::string_view name) {
    auto it = v.find(name);
    // A metric that is not registered yet reads as 0, so a sample taken early is still complete.
    return it == v.end() ? uint64_t{0} : it->second;
  };
  Figures f;
  f.completed = get("tasks_completed");
  f.transfer_failures = get("transfer_failures");
  f.workers = get("cluster_workers");
  f.paused = get("cluster_paused_workers");
  f.threads = get("cluster_threads");
  f.mem_used = get("cluster_memory_used");
  f.mem_limit = get("cluster_memory_limit");
  f.spill_count = get("cluster_spill_count");
  f.spill_bytes = get("cluster_spill_bytes");
  f.unspill_count = get("cluster_unspill_count");
  f.unspill_bytes = get("cluster_unspill_bytes");
  f.disk_write_ns = get("cluster_disk_write_ns");
  f.fsync_ns = get("cluster_fsync_ns");
  f.disk_read_ns = get("cluster_disk_read_ns");
  f.exec_ns = get("cluster_exec_ns");
  f.bytes_sent = get("cluster_bytes_sent");
  f.bytes_recv = get("cluster_bytes_received");
  f.send_count = get("cluster_send_count");
  f.send_ns = get("cluster_send_ns");
  f.pending_transfers = get("cluster_pending_transfers");
  f.pending_bytes = get("cluster_pending_transfer_bytes");
  f.waiting = get("tasks_waiting");
  f.processing = get("tasks_processing");
  f.memory = get("tasks_memory");
  f.erred = get("tasks_erred");
  f.last_progress_ns = get("last_progress_ns");
  f.first_progress_ns = get("first_progress_ns");
  // The position in this list is the index into `loop_ns`, so the order must follow
  // `kLoopCategories`, and `summary_block` picks its entries by the same indexes. Too few names
  // would still compile, leaving empty ones that find no metric.
  static constexpr std::array<std::string_view, kLoopCategories.size()> kRegistryNames = {
      "loop_busy",   "loop_sender_busy",      "handle_update_graph", "handle_task_finished", "transition_total",
      "place",       "loop_metrics",          "loop_heartbeat",      "loop_client_telemetry", "loop_release",
      "loop_query",  "loop_observability",    "loop_other",          "loop_queue_outbound",   "dashboard_update"};
  for (size_t i = 0; i < kRegistryNames.size(); ++i) f.loop_ns[i] = get(kRegistryNames[i]);
  return f;
}

// ---- Reports ---------------------------------------------------------------

std::optional<std::string> summary_block(PrinterState& state, const Figures& now, uint64_t now_mono_ns,
                                         std::string_view label) {
  // A reference into the state, not a copy, so `state.base` may be replaced only after the last
  // use of `b`, at the end of the function.
  const Figures& b = state.base;
  // A quiet interval prints nothing and also leaves the base and its time alone. If nothing
  // finishes at 5 s and 10 s but a task does by 15 s, that block covers the full 15 s.
  if (now.completed == b.completed && now.transfer_failures == b.transfer_failures) return std::nullopt;
  const uint64_t n_ns = delta(now_mono_ns, state.last_block_mono_ns);
  const double interval_s = static_cast<double>(n_ns) / 1e9;
  const double elapsed_s = static_cast<double>(delta(now_mono_ns, state.start_mono_ns)) / 1e9;
  std::string out = "=== Lorvik Summary [" + std::string(label) + "] @ " + printf_text("%.0f", elapsed_s) + "s ===\n";
  if (now.workers != 0) out += "  cluster: workers=" + std::to_string(now.workers) + " " + memory_text(now) + "\n";
  // Execution time is summed over threads, so the available time is interval times threads: 10 s
  // of execution in a 5 s interval on 4 threads is 50%. The disk shares below divide by workers
  // instead.
  const double exec = static_cast<double>(delta(now.exec_ns, b.exec_ns)) / divisor(n_ns, std::max<uint64_t>(now.threads, 1)) * 100.0;
  const double workers_d = divisor(n_ns, std::max<uint64_t>(now.workers, 1));
  const double read = static_cast<double>(delta(now.disk_read_ns, b.disk_read_ns)) / workers_d * 100.0;
  const double write =
      static_cast<double>(delta(now.disk_write_ns + now.fsync_ns, b.disk_write_ns + b.fsync_ns)) / workers_d * 100.0;
  if (exec > 0.1 || read + write > 0.1) {
    out += "  time:    exec=" + percent(exec) + " disk-read=" + percent(read) + " disk-write=" + percent(write) + "\n";
  }
  std::array<uint64_t, kLoopCategories.size()> d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = delta(now.loop_ns[i], b.loop_ns[i]);
  // Entries 0 and 1 are the loop's and the sender's busy time. The breakdown is printed only if
  // one of them moved.
  if (d[0] > 0 || d[1] > 0) {
    const double n = static_cast<double>(std::max<uint64_t>(n_ns, 1));
    out += "  sched:   busy=" + printf_text("%.1f", static_cast<double>(d[0]) / n * 100.0) +
           "% sender=" + printf_text("%.1f", static_cast<double>(d[1]) / n * 100.0) + "% (";
    // finished, graph, then the rest in category order.
    static constexpr std::array<std::pair<size_t, const char*>, 13> kShown = {{{3, "finished="},
                                                                               {2, "ms graph="},
                                                                               {4, "ms transitions="},
                                                                               {5, "ms place="},
                                                                               {6, "ms metrics="},
                                                                               {7, "ms heartbeat="},
                                                                               {8, "ms telemetry="},
                                                                               {9, "ms release="},
                                                                               {10, "ms query="},
                                                                               {11, "ms observe="},
                                                                               {12, "ms other="},
                                                                               {13, "ms queue="},
                                                                               {14, "ms dash="}}};
    // Each label after the first carries the unit of the number before it, giving "finished=12ms
    // graph=3ms", and the closing "ms)" completes the last one. Reordering the table must keep the
    // plain label first.
    for (const auto& [i, name] : kShown) out += name + printf_text("%.0f", static_cast<double>(d[i]) / 1e6);
    out += "ms)\n";
  }
  if (now.waiting != 0 || now.processing != 0 || now.memory != 0 || now.completed != 0) {
    // Uses the time really measured since the last block, not the configured period: 250 tasks in
    // 5 s give 50/s. The total printed after it is cumulative.
    const double rate = interval_s > 0 ? static_cast<double>(delta(now.completed, b.completed)) / interval_s : 0.0;
    out += "  tasks:   " + std::to_string(std::llround(rate)) + "/s waiting=" + std::to_string(now.waiting) +
           " processing=" + std::to_string(now.processing) + " memory=" + std::to_string(now.memory) +
           " finished=" + std::to_string(now.completed) + "\n";
  }
  // Traffic is passed as the change since the last block, while pending transfers are current
  // levels and the final argument is the running failure total.
  if (auto line = format_network_line(delta(now.bytes_sent, b.bytes_sent), delta(now.send_ns, b.send_ns),
                                      delta(now.send_count, b.send_count), n_ns, now.workers, now.pending_transfers,
                                      now.pending_bytes, delta(now.transfer_failures, b.transfer_failures),
                                      now.transfer_failures)) {
    out += "  network: " + *line + "\n";
  }
  if (auto line = format_disk_line(delta(now.spill_bytes, b.spill_bytes),
                                   delta(now.disk_write_ns + now.fsync_ns, b.disk_write_ns + b.fsync_ns),
                                   delta(now.spill_count, b.spill_count), delta(now.unspill_bytes, b.unspill_bytes),
                                   delta(now.disk_read_ns, b.disk_read_ns), delta(now.unspill_count, b.unspill_count),
                                   n_ns, now.workers)) {
    out += "  disk:    " + *line + "\n";
  }
  if (now.paused != 0) {
    out += "  paused:  " + std::to_string(now.paused) + "/" + std::to_string(now.workers) + " workers";
    if (now.mem_limit != 0) {
      out += " (" + percent(static_cast<double>(now.mem_used) / static_cast<double>(now.mem_limit) * 100.0) +
             " memory)";
    }
    out += "\n";
  }
  if (now.erred != 0) out += "  errors:  " + std::to_string(now.erred) + " tasks failed\n";
  // Advanced only when a block is produced, so the next one starts exactly where this one ended.
  state.base = now;
  state.last_block_mono_ns = now_mono_ns;
  return out;
}

std::optional<std::string> stall_check(StallState& s, const Figures& now, uint64_t now_mono_ns,
                                       const std::optional<Diagnostic>& diagnostic, std::string_view label) {
  if (now.last_progress_ns == 0) return std::nullopt;  // nothing before the first progress
  // Any change in the completed count or the progress stamp restarts the idle clock. The stamp is
  // only compared for equality; idle time runs on the monotonic clock from when the change was
  // noticed, so it can lag the real progress by up to one poll.
  if (!s.seen_progress || now.completed != s.completed || now.last_progress_ns != s.stamp) {
    s.seen_progress = true;
    s.completed = now.completed;
    s.stamp = now.last_progress_ns;
    s.progress_mono_ns = now_mono_ns;
  }
  const uint64_t idle = delta(now_mono_ns, s.progress_mono_ns);
  if (idle <= s.timeout_ns) {
    // Clearing this after progress lets the next stall be reported as soon as it passes the
    // timeout.
    s.reported_mono_ns.reset();
    return std::nullopt;
  }
  // Repeats are spaced by the timeout too. With 30 s, a lasting stall is reported just past 30 s
  // of idling and again once more than 30 s have gone by since that report.
  if (s.reported_mono_ns && delta(now_mono_ns, *s.reported_mono_ns) <= s.timeout_ns) return std::nullopt;
  // An idle cluster without work is not stalled. With no diagnostic at all the question stays
  // open, and the report goes ahead and says so.
  if (diagnostic && !diagnostic->has_work) return std::nullopt;
  // A snapshot taken before the latest progress says nothing about the
  // stall: the cluster may have finished its work since. The next refresh
  // (every few seconds while the setting is on) tells.
  if (diagnostic && diagnostic->age_ns > idle) return std::nullopt;
  std::string out = "\n=== STALL DETECTED [" + std::string(label) + "]: No progress for " +
                    printf_text("%.0f", static_cast<double>(idle) / 1e9) + "s ===\n";
  if (now.workers != 0) {
    out += "  workers: " + std::to_string(now.workers) + " (" + std::to_string(now.paused) + " paused) " +
           memory_text(now) + "\n";
  }
  out += "  tasks: waiting=" + std::to_string(now.waiting) + " processing=" + std::to_string(now.processing) +
         " memory=" + std::to_string(now.memory) + " completed=" + std::to_string(now.completed) + "\n";
  if (!diagnostic) {
    out += "state: no scheduler snapshot has been published yet\n";
  } else {
    out += "snapshot_age=" + printf_text("%.3f", static_cast<double>(diagnostic->age_ns) / 1e9) + "s\n";
    // The snapshot spans several lines, so its newlines and tabs are kept while other control
    // characters are escaped.
    out += escape_console(diagnostic->text, true);
  }
  out += "=== END STALL DUMP ===\n\n";
  s.reported_mono_ns = now_mono_ns;
  return out;
}

// Covers the whole run, so the totals go straight into the formatters where `summary_block` passes
// differences.
std::string run_complete_block(const Figures& f, uint64_t now_wall_ns, std::string_view label) {
  std::string out = "=== Lorvik Complete [" + std::string(label) + "] ===\n";
  if (f.workers != 0) out += "  cluster: workers=" + std::to_string(f.workers) + " " + memory_text(f) + "\n";
  out += "  tasks:   memory=" + std::to_string(f.memory) + " finished=" + std::to_string(f.completed) + "\n";
  // The first-progress figure is a wall-clock stamp, hence the wall time taken as an argument here
  // in place of the monotonic one.
  const uint64_t elapsed = f.first_progress_ns == 0 ? 1 : delta(now_wall_ns, f.first_progress_ns);
  // The failure total is passed as both the new and the total count, which selects the plain
  // "failed=N" form.
  if (auto line = format_network_line(f.bytes_sent, f.send_ns, f.send_count, elapsed, f.workers, f.pending_transfers,
                                      f.pending_bytes, f.transfer_failures, f.transfer_failures)) {
    out += "  network: " + *line + "\n";
  }
  if (auto line = format_disk_line(f.spill_bytes, f.disk_write_ns + f.fsync_ns, f.spill_count, f.unspill_bytes,
                                   f.disk_read_ns, f.unspill_count, elapsed, f.workers)) {
    out += "  disk:    " + *line + "\n";
  }
  if (f.erred != 0) out += "  errors:  " + std::to_string(f.erred) + " tasks failed\n";
  return out;
}

// The size is 14 plain figures plus the 15 loop categories. The index is not checked while
// filling, so a new figure or category must come with a larger array.
std::array<std::string, 29> metrics_span_keys(const Figures& f) {
  std::array<std::string, 29> keys;
  const std::array<std::pair<const char*, uint64_t>, 14> plain = {{
      {"waiting=", f.waiting},
      {"processing=", f.processing},
      {"memory=", f.memory},
      {"completed=", f.completed},
      {"workers=", f.workers},
      {"paused=", f.paused},
      {"mem_used=", f.mem_used},
      {"mem_limit=", f.mem_limit},
      {"spill_bytes=", f.spill_bytes},
      {"unspill_bytes=", f.unspill_bytes},
      {"bytes_sent=", f.bytes_sent},
      {"bytes_recv=", f.bytes_recv},
      {"disk_write_ns=", f.disk_write_ns},
      {"disk_read_ns=", f.disk_read_ns},
  }};
  size_t i = 0;
  for (const auto& [name, value] : plain) keys[i++] = name + std::to_string(value);
  for (size_t c = 0; c < kLoopCategories.size(); ++c) {
    keys[i++] = "scheduler_" + std::string(kLoopCategories[c]) + "_ns=" + std::to_string(f.loop_ns[c]);
  }
  return keys;
}

// ---- The process's console -------------------------------------------------

namespace {

// Leaked, with everything the threads read: they run until the process
// ends, past static destruction.
struct Console {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::string> lines;             // under mu
  // Set by the scheduler thread without the lock; cleared under mu. Only
  // the request that sets it wakes the console: a round trip that ends with
  // the cluster idle asks for the report each time, and waking a sleeping
  // thread per request cost more than the request itself.
  std::atomic<bool> run_complete_wanted{false};
  uint64_t last_run_complete_mono_ns = 0;    // console thread only
  bool run_complete_printed = false;         // console thread only
  // Texts refused because the queue was full; atomic so that it can be read without the lock.
  std::atomic<uint64_t> dropped{0};
  // Stored already escaped; while it is empty, readers substitute "unknown".
  std::string label;                         // under mu
  std::once_flag started;
};

Console& console() {
  static auto* c = new Console();
  return *c;
}

// A write may take only part of the text, so the rest is retried from where it stopped. An
// interrupted call is repeated, and any other failure drops the remainder silently.
void write_stderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Recognises the same words as `summary_setting`, so switching the summaries off silences the
// run-complete report as well. The two lists must stay in step.
bool summary_off_now() {
  const auto value = env::env_get("LORVIK_SUMMARY");
  return value && (*value == "0" || *value == "false" || *value == "off");
}

// Queued texts go first and the run-complete report waits until the queue is empty. The lock is
// released around each write, so a slow stderr holds up this thread but not those queueing text.
// Every wake leads back to a full check, which makes spurious wakes harmless.
void console_loop() {
  Console& c = console();
  std::unique_lock lock(c.mu);
  for (;;) {
    if (!c.lines.empty()) {
      std::string text = std::move(c.lines.front());
      c.lines.pop_front();
      lock.unlock();
      write_stderr(text);
      lock.lock();
      continue;
    }
    if (c.run_complete_wanted.load(std::memory_order_acquire)) {
      const uint64_t now = mono_now_ns();
      const uint64_t due = c.last_run_complete_mono_ns + kRunCompleteIntervalNs;
      // The first report is printed at once; later ones keep a minimum distance from the previous
      // one.
      if (!c.run_complete_printed || now >= due) {
        // Cleared before the figures are read, so a request arriving during the report sets it
        // again and gets a report of its own later.
        c.run_complete_wanted.store(false, std::memory_order_relaxed);
        c.run_complete_printed = true;
        c.last_run_complete_mono_ns = now;
        // Copied while the lock is held, for use after it is released. Calling `label()` here
        // would lock the same mutex a second time.
        const std::string name = c.label.empty() ? "unknown" : c.label;
        lock.unlock();
        if (!summary_off_now()) write_stderr(run_complete_block(read_figures(), lorvik::now_ns(), name));
        lock.lock();
        continue;
      }
      // The time left is positive, because this point is reached only with `now` before `due`. New
      // text wakes the thread earlier and is written in the meantime.
      c.wake.wait_for(lock, std::chrono::nanoseconds(due - now));
      continue;
    }
    c.wake.wait(lock);
  }
}

void start_console() {
  Console& c = console();
  // However many threads arrive first, one console thread is started.
  std::call_once(c.started, [] { std::thread(console_loop).detach(); });
}

void sleep_ns(uint64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

void printer_loop(uint64_t period_ns) {
  PrinterState state;
  // The baseline is taken when the thread starts, so counts from before then do not show up as
  // work of the first interval.
  state.base = read_figures();
  state.start_mono_ns = state.last_block_mono_ns = mono_now_ns();
  for (;;) {
    sleep_ns(period_ns);
    // The result of queueing is ignored. The state has already moved on by then, so a block
    // dropped by a full queue is not made up for in the next one.
    if (auto block = summary_block(state, read_figures(), mono_now_ns(), label())) console_write(std::move(*block));
  }
}

// Emits one span about every second while tracing is on, each starting where the previous interval
// ended.
void metrics_span_loop() {
  uint64_t start = lorvik::now_ns();
  for (;;) {
    sleep_ns(1'000'000'000);
    const uint64_t end = lorvik::now_ns();
    if (tracing_enabled()) {
      const Figures f = read_figures();
      SpanEvent e;
      e.span_id = next_span_id();
      e.name = intern_span_name("scheduler.metrics");  // the table's own text
      e.start_ns = start;
      e.end_ns = end;
      e.count = f.completed;
      const auto keys = metrics_span_keys(f);
      e.keys.assign(keys.begin(), keys.end());
      record_span(std::move(e));
    }
    // Moved on even while tracing is off, so the first span after it is enabled covers one
    // interval and not the whole time it was off.
    start = end;
  }
}

std::optional<Diagnostic> current_diagnostic() {
  const StallDiagnostic d = stall_diagnostic();
  // Both a missing refresh time and an empty text are needed to count as never published.
  if (d.refreshed_wall_ns == 0 && d.text.empty()) return std::nullopt;
  const uint64_t wall = lorvik::now_ns();
  // If the wall clock was set back since the refresh, the age comes out as 0 instead of wrapping.
  return Diagnostic{d.text, delta(wall, d.refreshed_wall_ns), d.has_work};
}

void stall_loop(uint64_t timeout_ns) {
  StallState state;
  state.timeout_ns = timeout_ns;
  // The timeout itself is the polling interval, held between the two bounds, so a short timeout is
  // checked often and a long one no more rarely than `kStallPollNs`.
  const uint64_t poll = std::clamp(timeout_ns, kMinStallPollNs, kStallPollNs);
  for (;;) {
    sleep_ns(poll);
    if (auto report = stall_check(state, read_figures(), mono_now_ns(), current_diagnostic(), label())) {
      console_write(std::move(*report));
    }
  }
}

}  // namespace

void set_label(std::string text) {
  Console& c = console();
  std::lock_guard lock(c.mu);
  // Escaped once on the way in, since the label is placed in report headings without further
  // treatment.
  c.label = escape_console(text);
}

// Returns a copy made under the lock, so it must not be called by code already holding the
// console's mutex.
std::string label() {
  Console& c = console();
  std::lock_guard lock(c.mu);
  return c.label.empty() ? "unknown" : c.label;
}

// Never waits for stderr: it queues the text and returns. When the queue is full the new text is
// dropped and counted, and those already waiting are kept.
bool console_write(std::string text) {
  start_console();
  Console& c = console();
  {
    std::lock_guard lock(c.mu);
    if (c.lines.size() >= kConsoleQueueLines) {
      c.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    c.lines.push_back(std::move(text));
  }
  // Notified after the lock is released, so the woken thread does not run straight into it. The
  // text was added under the lock, so the console cannot miss it between its check and its wait.
  c.wake.notify_one();
  return true;
}

uint64_t console_dropped() { return console().dropped.load(std::memory_order_relaxed); }

void request_run_complete() {
  start_console();
  Console& c = console();
  // Already wanted: the console is awake or sleeps until the report is due.
  if (c.run_complete_wanted.exchange(true, std::memory_order_acq_rel)) return;
  // The lock orders the wake after the console's look at the flag, or
  // before it.
  { std::lock_guard lock(c.mu); }
  c.wake.notify_one();
}

// The first call decides: later calls neither read the variables again nor start more threads. The
// summary and stall threads exist only when their setting gives a duration, whereas the
// metrics-span thread is started regardless and checks for tracing itself.
void init_from_env_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    start_console();
    const SummarySetting summary = summary_setting(env::env_get("LORVIK_SUMMARY"));
    if (summary.warning) console_write(*summary.warning);
    if (summary.period_ns) std::thread(printer_loop, *summary.period_ns).detach();
    std::thread(metrics_span_loop).detach();
    const StallSetting stall = stall_setting(env::env_get("LORVIK_STALL_TIMEOUT"));
    if (stall.warning) console_write(*stall.warning);
    if (stall.timeout_ns) std::thread(stall_loop, *stall.timeout_ns).detach();
  });
}

}  // namespace lorvik::scheduler::summary
