// What operators see of a running cluster on standard error: the periodic
// summary block, the report when the cluster falls idle after a run, and the
// stall report; plus the "scheduler.metrics" span each second while tracing.
//
// Started once per process by the first scheduler (init_from_env_once); the
// threads are process-wide, detached and read only process-wide figures
// (the schedulers' registries through metrics::process_totals, and the
// stall diagnostic), never a scheduler's state. Nothing they touch is freed
// at exit.
//
// Every line goes through one bounded console queue, written by a thread of
// its own: a scheduler thread never blocks on a full standard-error pipe.
// Lines that find the queue full are dropped and counted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorvik::scheduler::summary {

// ---- Settings --------------------------------------------------------------

// A duration setting's text as nanoseconds ("250ms", "30s", "30"), saturating
// at 2^64-1; nullopt when invalid.
std::optional<uint64_t> parse_duration(std::string_view text);

inline constexpr uint64_t kDefaultSummaryPeriodNs = 5'000'000'000;
// Shorter periods (zero among them) would turn the printer into a busy loop.
inline constexpr uint64_t kMinSummaryPeriodNs = 100'000'000;
// The stall detector looks every 5 s, or every timeout when that is shorter.
inline constexpr uint64_t kStallPollNs = 5'000'000'000;
inline constexpr uint64_t kMinStallPollNs = 100'000'000;
// The run-complete report prints at most once per interval; requests in
// between are folded into one report, printed when the interval has passed.
inline constexpr uint64_t kRunCompleteIntervalNs = 1'000'000'000;

struct SummarySetting {
  std::optional<uint64_t> period_ns;  // nullopt: the printer is off
  std::optional<std::string> warning;  // a line to print, newline included
};
// LORVIK_SUMMARY's value (nullopt: unset or not UTF-8) read as a setting.
SummarySetting summary_setting(const std::optional<std::string>& value);

struct StallSetting {
  std::optional<uint64_t> timeout_ns;  // nullopt: no detector
  std::optional<std::string> warning;
};
StallSetting stall_setting(const std::optional<std::string>& value);

// ---- Formatting ------------------------------------------------------------

std::string format_bytes(uint64_t n);
std::string format_rate(double bytes_per_second);
std::string format_pair(const std::optional<std::string>& down, const std::optional<std::string>& up,
                        std::string_view suffix);
std::optional<std::string> format_network_line(uint64_t bytes, uint64_t send_ns, uint64_t sends, uint64_t elapsed_ns,
                                               uint64_t workers, uint64_t pending_transfers, uint64_t pending_bytes,
                                               uint64_t new_failures, uint64_t total_failures);
std::optional<std::string> format_disk_line(uint64_t spill_bytes, uint64_t spill_ns, uint64_t spills,
                                            uint64_t unspill_bytes, uint64_t unspill_ns, uint64_t unspills,
                                            uint64_t elapsed_ns, uint64_t workers);
// Text from outside (an address, a diagnostic) made safe for one console
// line: control characters other than newline and tab become \xNN.
std::string escape_console(std::string_view text, bool keep_newlines = false);

// ---- Figures ---------------------------------------------------------------

// The loop-time categories, in report order.
inline constexpr std::array<std::string_view, 15> kLoopCategories = {
    "busy",      "sender_busy", "graph",   "finished",      "transitions", "place", "metrics",         "heartbeat",
    "client_telemetry", "release", "query", "observability", "other",       "queue_outbound", "dashboard_update"};

// One reading of the process's scheduler figures.
struct Figures {
  uint64_t completed = 0, transfer_failures = 0;
  uint64_t workers = 0, paused = 0, threads = 0, mem_used = 0, mem_limit = 0;
  uint64_t spill_count = 0, spill_bytes = 0, unspill_count = 0, unspill_bytes = 0;
  uint64_t disk_write_ns = 0, fsync_ns = 0, disk_read_ns = 0, exec_ns = 0;
  uint64_t bytes_sent = 0, bytes_recv = 0, send_count = 0, send_ns = 0;
  uint64_t pending_transfers = 0, pending_bytes = 0;
  uint64_t waiting = 0, processing = 0, memory = 0, erred = 0;
  uint64_t last_progress_ns = 0, first_progress_ns = 0;
  std::array<uint64_t, kLoopCategories.size()> loop_ns{};
};
Figures read_figures();

// ---- Reports ---------------------------------------------------------------

// The printer's baselines: the figures at the previous block and when it was.
struct PrinterState {
  Figures base;
  uint64_t start_mono_ns = 0;
  uint64_t last_block_mono_ns = 0;
};
// The block for `now` at monotonic `now_mono_ns`, or nothing when no task
// completed and no transfer failed since the previous one; moves the
// baselines when it makes a block.
std::optional<std::string> summary_block(PrinterState& state, const Figures& now, uint64_t now_mono_ns,
                                         std::string_view label);

// The stall detector's memory. Progress is noticed as a change of the
// completed count or the progress stamp between two looks, and timed on
// the monotonic clock, so a wall clock set back or forward changes nothing.
struct StallState {
  uint64_t timeout_ns = 0;
  bool seen_progress = false;
  uint64_t completed = 0, stamp = 0;
  uint64_t progress_mono_ns = 0;
  std::optional<uint64_t> reported_mono_ns;
};
struct Diagnostic {
  std::string text;
  uint64_t age_ns = 0;
  bool has_work = false;
};
// One look: the report to print, or nothing.
std::optional<std::string> stall_check(StallState& state, const Figures& now, uint64_t now_mono_ns,
                                       const std::optional<Diagnostic>& diagnostic, std::string_view label);

// The run-complete block for `now`.
std::string run_complete_block(const Figures& now, uint64_t now_wall_ns, std::string_view label);

// ---- The process's console -------------------------------------------------

// Sets the label the reports carry (a scheduler's bound address); a later
// scheduler replaces it.
void set_label(std::string label);
std::string label();

// Starts the console thread, the printer, the metrics span emitter and the
// stall detector as the settings say, once per process.
void init_from_env_once();

// Asks for a run-complete report; never blocks. Printed by the console
// thread from the figures current then, at most once per interval.
void request_run_complete();

// Queues `text` (whole lines) for standard error; false when the queue was
// full and it was dropped.
bool console_write(std::string text);
// Texts dropped because the queue was full.
uint64_t console_dropped();
inline constexpr size_t kConsoleQueueLines = 256;

// The "scheduler.metrics" span's keys for `now`.
std::array<std::string, 29> metrics_span_keys(const Figures& now);

}  // namespace lorvik::scheduler::summary
