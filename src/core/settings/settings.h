// The settings table: every `LORVIK_*` environment variable that the state
// machines, the comm layer and the log ring read, one row each, with its
// type, default, parse rule and when it is read. The scheduler, worker and
// comm settings are built from these rows; a new setting is a new row.
//
// A row reads its variable with `read()` (now) or through `once<row>()`, the
// one cell per process of a setting read once: every reader of the process
// (scheduler and workers alike) sees the value of the first read. Text that
// is not UTF-8 counts as unset. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/util/env.h"

namespace lorvik::settings {

// When a setting is read.
enum class ReadAt : uint8_t {
  EveryBuild,      // each time the state or service that uses it is built
  OncePerProcess,  // at the first use, through `once<row>()`; kept for the process
  EveryUse,        // each time it is consulted
};

template <class T>
struct Row {
  using Value = T;
  // The parse rule: the variable's text (nullopt when unset or not UTF-8) to
  // its value; a rule that warns names the row in its warning.
  using Parse = T (*)(const Row& row, std::optional<std::string_view> text);

  std::string_view name;
  std::string_view type;  // the value in words: "u64", "f64 in (0, 1)", ...
  T fallback;             // the default
  ReadAt when;
  std::string_view rule;  // how the text is read, in words
  Parse parse_fn;

  T parse(std::optional<std::string_view> text) const { return parse_fn(*this, text); }
  // Reads the variable now.
  T read() const {
    auto text = env::env_get(name);
    return parse(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }
};

// The process's one cell of a setting read once.
template <const auto& R>
const auto& once() {
  using T = typename std::remove_cvref_t<decltype(R)>::Value;
  static const env::Setting<T> cell(+[] { return R.read(); });
  return cell.get();
}

using Nanos = std::chrono::nanoseconds;

// ---- The rules -------------------------------------------------------------

// Decimal digits with an optional "+", untrimmed (env::parse_int).
uint64_t u64_or_default(const Row<uint64_t>& row, std::optional<std::string_view> text);
// As u64_or_default, but invalid text (the empty text included) warns, target
// "lorvik_core::scheduler::state": "{name}={quoted text} is not a valid
// usize; using default {default}".
uint64_t u64_or_default_warn(const Row<uint64_t>& row, std::optional<std::string_view> text);
// As u64_or_default; 0 also gives the default.
uint64_t positive_u64(const Row<uint64_t>& row, std::optional<std::string_view> text);
int64_t positive_i64(const Row<int64_t>& row, std::optional<std::string_view> text);
// Trimmed, every "_" removed, then as positive_u64.
uint64_t trimmed_positive_u64(const Row<uint64_t>& row, std::optional<std::string_view> text);
// A decimal float (env::parse_f64) strictly between 0 and 1.
double open_fraction(const Row<double>& row, std::optional<std::string_view> text);
// A decimal float above 0 (infinity included).
double positive_f64(const Row<double>& row, std::optional<std::string_view> text);
std::optional<double> positive_f64_or_none(const Row<std::optional<double>>& row,
                                           std::optional<std::string_view> text);
// On only for exactly "1".
bool flag_one(const Row<bool>& row, std::optional<std::string_view> text);
// On unless exactly "0".
bool on_unless_zero(const Row<bool>& row, std::optional<std::string_view> text);
// The transfer lease: a trimmed count with an optional "ms" or "s" (the
// default) suffix, in nanoseconds, saturating; anything else the default.
uint64_t duration_ns(const Row<uint64_t>& row, std::optional<std::string_view> text);
// A delay: a number with "ms", "s" or no unit (milliseconds), trimmed; none for
// text that does not parse or is not a positive, finite delay below 2^64
// seconds. Rounded to the nearest nanosecond.
std::optional<Nanos> latency(const Row<std::optional<Nanos>>& row, std::optional<std::string_view> text);

// ---- The rows --------------------------------------------------------------

// Scheduler state, read at every start.
inline constexpr Row<uint64_t> kEventLogCapacity{
    "LORVIK_EVENT_LOG_CAPACITY", "u64", 200000, ReadAt::EveryBuild,
    "trimmed, every \"_\" removed, decimal; invalid or 0 gives the default", trimmed_positive_u64};
inline constexpr Row<uint64_t> kSpeculateDepth{
    "LORVIK_SPECULATE_DEPTH", "u64", 8, ReadAt::EveryBuild,
    "decimal, untrimmed; invalid warns and gives the default", u64_or_default_warn};
inline constexpr Row<uint64_t> kTransferCreditCount{
    "LORVIK_TRANSFER_CREDIT_COUNT", "u64 (0: no credit limit)", 0, ReadAt::EveryBuild,
    "decimal, untrimmed; invalid warns and gives the default", u64_or_default_warn};

// The scheduler's expression expander, read at every start of a scheduler
// from Python. Expanding unpickles a client's bytes in the scheduler process:
// "0" leaves the expander out (every submission falls back).
inline constexpr Row<bool> kExpressionExpander{"LORVIK_EXPRESSION_EXPANDER", "switch", true, ReadAt::EveryBuild,
                                               "on unless exactly \"0\"", on_unless_zero};
// What one expression's records blob may expand to (keys, arguments and each
// task's copy of its function).
inline constexpr Row<uint64_t> kExpressionDecodedBytes{"LORVIK_EXPRESSION_DECODED_BYTES", "u64 bytes",
                                                       uint64_t{4} << 30, ReadAt::EveryBuild,
                                                       "decimal; invalid or 0 gives the default", positive_u64};

// Scheduler state, read once per process.
inline constexpr Row<bool> kDetailedMetrics{"LORVIK_DETAILED_METRICS", "switch", false, ReadAt::OncePerProcess,
                                            "on only for exactly \"1\"", flag_one};
inline constexpr Row<uint64_t> kSendDataMaxKeys{"LORVIK_SENDDATA_MAX_KEYS", "u64", 4096, ReadAt::OncePerProcess,
                                                "decimal; invalid or 0 gives the default", positive_u64};
inline constexpr Row<int64_t> kSendDataMaxBytes{"LORVIK_SENDDATA_MAX_BYTES", "i64 bytes", 1048576,
                                                ReadAt::OncePerProcess,
                                                "decimal; invalid or not above 0 gives the default", positive_i64};
inline constexpr Row<double> kRootishGateFraction{"LORVIK_ROOTISH_GATE_FRACTION", "f64 in (0, 1)", 0.4,
                                                  ReadAt::OncePerProcess, "decimal float strictly between 0 and 1",
                                                  open_fraction};
// None: 0.1 x LORVIK_ROOTISH_MULTIPLIER.
inline constexpr Row<std::optional<double>> kRootishTargetBacklogSecs{
    "LORVIK_ROOTISH_TARGET_BACKLOG_SECS", "f64 seconds", std::nullopt, ReadAt::OncePerProcess,
    "decimal float above 0; otherwise 0.1 x LORVIK_ROOTISH_MULTIPLIER", positive_f64_or_none};
inline constexpr Row<double> kRootishMinMultiplier{"LORVIK_ROOTISH_MIN_MULTIPLIER", "f64", 2.0,
                                                   ReadAt::OncePerProcess, "decimal float above 0", positive_f64};
inline constexpr Row<double> kRootishUnknownMultiplier{"LORVIK_ROOTISH_UNKNOWN_MULTIPLIER", "f64", 2.0,
                                                       ReadAt::OncePerProcess, "decimal float above 0",
                                                       positive_f64};
inline constexpr Row<double> kRootishMultiplier{"LORVIK_ROOTISH_MULTIPLIER", "f64", 8.0, ReadAt::OncePerProcess,
                                                "decimal float above 0", positive_f64};
inline constexpr Row<uint64_t> kSpeculateDependentLimit{
    "LORVIK_SPECULATE_DEPENDENT_LIMIT", "u64 (0: no dependents sent ahead)", 5, ReadAt::OncePerProcess,
    "decimal, untrimmed; invalid gives the default silently", u64_or_default};
inline constexpr Row<uint64_t> kTransferTimeout{
    "LORVIK_TRANSFER_TIMEOUT", "ns (0: leases never expire)", 120'000'000'000, ReadAt::OncePerProcess,
    "trimmed count with \"ms\" or \"s\" (the default unit); otherwise the default", duration_ns};

// Shared by the scheduler's placement cost and the worker's spill threshold.
inline constexpr Row<double> kSpillFraction{"LORVIK_SPILL_FRACTION", "f64 in (0, 1)", 0.5, ReadAt::OncePerProcess,
                                            "decimal float strictly between 0 and 1", open_fraction};
// Worker state.
inline constexpr Row<double> kSpillTargetFraction{"LORVIK_SPILL_TARGET_FRACTION", "f64 in (0, 1)", 0.4,
                                                  ReadAt::OncePerProcess, "decimal float strictly between 0 and 1",
                                                  open_fraction};
// The log ring of the scheduler and of every worker: read as each is built.
inline constexpr Row<uint64_t> kLogBufferCapacity{"LORVIK_LOG_BUFFER_CAPACITY", "entries", 50000,
                                                  ReadAt::EveryBuild, "decimal; invalid or 0 gives the default",
                                                  positive_u64};

// Worker spill storage.
inline constexpr Row<bool> kSpillFsync{"LORVIK_SPILL_FSYNC", "switch", false, ReadAt::EveryUse,
                                       "on only for exactly \"1\"; read at every spill-file write", flag_one};
// With LORVIK_NO_COMPRESS, either one makes every spill container raw.
inline constexpr Row<bool> kSpillNoCompress{"LORVIK_SPILL_NO_COMPRESS", "switch", false, ReadAt::EveryUse,
                                            "on only for exactly \"1\"; read at every spill", flag_one};
// A decimal number of GB/s above 0, as bytes per second.
std::optional<double> gbps(const Row<std::optional<double>>& row, std::optional<std::string_view> text);
inline constexpr Row<std::optional<double>> kDiskBandwidthGbps{
    "LORVIK_DISK_BANDWIDTH_GBPS", "bytes per second, set in GB/s (none: measured)", std::nullopt,
    ReadAt::OncePerProcess, "decimal GB/s above 0", gbps};

// Worker peer transfers.
inline constexpr Row<std::optional<double>> kNetBandwidthGbps{
    "LORVIK_NET_BANDWIDTH_GBPS", "bytes per second, set in GB/s (none: measured)", std::nullopt,
    ReadAt::OncePerProcess, "decimal GB/s above 0", gbps};
inline constexpr Row<uint64_t> kPeerMergeBytes{"LORVIK_PEER_MERGE_BYTES", "bytes (0: no merging)", 16777216,
                                               ReadAt::OncePerProcess, "decimal, untrimmed; invalid gives the default",
                                               u64_or_default};
// A duration as written: whole seconds and the nanoseconds beyond them (a
// setting may name more seconds than a clock can count).
struct SecsNanos {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  bool operator==(const SecsNanos&) const = default;
};
// A trimmed count with an optional "ms" or "s" (the default) suffix; anything
// else the default.
SecsNanos secs_nanos(const Row<SecsNanos>& row, std::optional<std::string_view> text);
inline constexpr Row<SecsNanos> kPeerSendTimeout{
    "LORVIK_PEER_SEND_TIMEOUT", "duration", SecsNanos{30, 0}, ReadAt::OncePerProcess,
    "trimmed count with \"ms\" or \"s\" (the default unit); otherwise the default", secs_nanos};
// A write limiter holds at most this many permits.
inline constexpr uint64_t kMaxWritePermits = (uint64_t{1} << 61) - 1;
// Decimal; invalid or 0 gives the default; more than kMaxWritePermits gives kMaxWritePermits.
uint64_t write_permits(const Row<uint64_t>& row, std::optional<std::string_view> text);
inline constexpr Row<uint64_t> kPeerWriteConcurrency{
    "LORVIK_PEER_WRITE_CONCURRENCY", "permits", 1, ReadAt::EveryBuild,
    "decimal; invalid or 0 gives the default; at most 2^61 - 1", write_permits};

// How long busy threads look for work before they sleep, in microseconds (the
// runtime's spin policy caps it at a second).
inline constexpr Row<uint64_t> kSpinUs{"LORVIK_SPIN_US", "microseconds (0: no spin)", 100, ReadAt::OncePerProcess,
                                       "decimal, untrimmed; invalid gives the default", u64_or_default};

// Comm: compression containers and codec choice.
inline constexpr size_t kDefaultChunkSize = 128 * 1024;
// Chunks stay well inside the u32 length fields and the LZ4 block limit. It also
// keeps the first u32 of every LZ4 container (a size or a count) below the value
// of the bytes "LORV", so an LZ4 container never starts with a container tag.
inline constexpr size_t kMaxChunkSize = size_t{1} << 30;
// KiB to bytes; 0 or invalid gives the default, more than kMaxChunkSize is clamped to it.
uint64_t chunk_kb(const Row<uint64_t>& row, std::optional<std::string_view> text);
int32_t i32_or_default(const Row<int32_t>& row, std::optional<std::string_view> text);
// Decimal; invalid gives the default; more than 1024 (no pool needs more) gives 1024.
uint64_t thread_count(const Row<uint64_t>& row, std::optional<std::string_view> text);
// A decimal float in [0, 1].
double closed_fraction(const Row<double>& row, std::optional<std::string_view> text);

inline constexpr Row<uint64_t> kCompressChunkKb{"LORVIK_COMPRESS_CHUNK_KB", "bytes (set in KiB)", kDefaultChunkSize,
                                                ReadAt::OncePerProcess,
                                                "decimal KiB; invalid or 0 gives the default; at most 1 GiB",
                                                chunk_kb};
inline constexpr Row<int32_t> kZstdLevel{"LORVIK_ZSTD_LEVEL", "i32", 3, ReadAt::OncePerProcess,
                                         "signed decimal; invalid gives the default", i32_or_default};
inline constexpr Row<uint64_t> kCompressThreads{"LORVIK_COMPRESS_THREADS", "threads (0: one per CPU)", 4,
                                                ReadAt::OncePerProcess,
                                                "decimal; invalid gives the default; at most 1024", thread_count};
inline constexpr Row<bool> kZstd{"LORVIK_ZSTD", "switch", true, ReadAt::OncePerProcess, "on unless exactly \"0\"",
                                 on_unless_zero};
inline constexpr Row<bool> kByteShuffle{"LORVIK_BYTESHUFFLE", "switch", true, ReadAt::OncePerProcess,
                                        "on unless exactly \"0\"", on_unless_zero};
inline constexpr Row<double> kCompressTestBudget{"LORVIK_COMPRESS_TEST_BUDGET", "f64 in [0, 1]", 0.02,
                                                 ReadAt::OncePerProcess, "decimal float from 0 to 1",
                                                 closed_fraction};
inline constexpr Row<double> kColdRatio{"LORVIK_COLD_RATIO", "f64", 0.5, ReadAt::OncePerProcess,
                                        "decimal float above 0", positive_f64};
inline constexpr Row<std::optional<double>> kCompressBps{"LORVIK_COMPRESS_BPS", "bytes per second (none: measured)",
                                                         std::nullopt, ReadAt::OncePerProcess,
                                                         "decimal float above 0", positive_f64_or_none};
// Comm: injected delays (for tests of slow networks).
inline constexpr Row<std::optional<Nanos>> kCommLatency{
    "LORVIK_COMM_LATENCY_MS", "delay (none: no delay)", std::nullopt, ReadAt::OncePerProcess,
    "number with \"ms\", \"s\" or no unit (ms), trimmed; positive and finite", latency};
inline constexpr Row<std::optional<Nanos>> kPeerLatency{
    "LORVIK_PEER_LATENCY_MS", "delay (none: no delay)", std::nullopt, ReadAt::OncePerProcess,
    "number with \"ms\", \"s\" or no unit (ms), trimmed; positive and finite", latency};
// Comm: store frames raw instead of compressing them.
inline constexpr Row<bool> kNoCompress{"LORVIK_NO_COMPRESS", "switch", false, ReadAt::EveryUse,
                                       "on only for exactly \"1\"", flag_one};
// Comm: WebSocket message size; the transport caps it at the receivers' frame limit.
inline constexpr Row<uint64_t> kWsWriteChunkBytes{"LORVIK_WS_WRITE_CHUNK_BYTES", "bytes", uint64_t{8} << 20,
                                                  ReadAt::EveryUse, "decimal; invalid or 0 gives the default",
                                                  positive_u64};
inline constexpr Row<bool> kTcpNoCompress{"LORVIK_TCP_NO_COMPRESS", "switch", false, ReadAt::EveryUse,
                                          "on only for exactly \"1\"", flag_one};

// Worker memory release: read as each worker is built.
// Off for "0", "off", "false" or "disable" in any letter case; on otherwise.
bool on_unless_off_word(const Row<bool>& row, std::optional<std::string_view> text);
// Whole seconds as u64_or_default, then raised to at least 1.
uint64_t seconds_at_least_one(const Row<uint64_t>& row, std::optional<std::string_view> text);
// The text itself (none when unset), for settings read as paths or handed on.
std::optional<std::string> text_value(const Row<std::optional<std::string>>& row,
                                      std::optional<std::string_view> text);

inline constexpr Row<bool> kMallocTrimOnSpill{"LORVIK_MALLOC_TRIM_ON_SPILL", "switch", false, ReadAt::EveryBuild,
                                              "on only for exactly \"1\"", flag_one};
inline constexpr Row<bool> kMallocTrimAuto{"LORVIK_MALLOC_TRIM_AUTO", "switch", true, ReadAt::EveryBuild,
                                           "off for \"0\", \"off\", \"false\" or \"disable\" in any case",
                                           on_unless_off_word};
inline constexpr Row<bool> kPythonGcOnPressure{"LORVIK_PYTHON_GC_ON_PRESSURE", "switch", false, ReadAt::EveryBuild,
                                               "on only for exactly \"1\"", flag_one};
inline constexpr Row<uint64_t> kMallocTrimIntervalSecs{
    "LORVIK_MALLOC_TRIM_INTERVAL_SECS", "seconds", 10, ReadAt::EveryBuild,
    "decimal, untrimmed; invalid gives the default; 0 gives 1", seconds_at_least_one};
inline constexpr Row<uint64_t> kMallocTrimIdleSecs{"LORVIK_MALLOC_TRIM_IDLE_SECS", "seconds", 10,
                                                   ReadAt::EveryBuild,
                                                   "decimal, untrimmed; invalid gives the default; 0 gives 1",
                                                   seconds_at_least_one};
inline constexpr Row<uint64_t> kMallocTrimMinRssExcessBytes{
    "LORVIK_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", "bytes", 268435456, ReadAt::EveryBuild,
    "decimal, untrimmed; invalid gives the default", u64_or_default};
inline constexpr Row<uint64_t> kMallocTrimMinFreeBytes{"LORVIK_MALLOC_TRIM_MIN_FREE_BYTES", "bytes", 536870912,
                                                       ReadAt::EveryBuild,
                                                       "decimal, untrimmed; invalid gives the default",
                                                       u64_or_default};
// The allocator's trim threshold, as text (when unset, the C library's own
// MALLOC_TRIM_THRESHOLD_ is read instead); applied at import and as each
// worker is built.
inline constexpr Row<std::optional<std::string>> kMallocTrimThresholdBytes{
    "LORVIK_MALLOC_TRIM_THRESHOLD_BYTES", "bytes (none: the allocator's own)", std::nullopt, ReadAt::EveryBuild,
    "decimal bytes with an optional \"+\"; other text changes nothing", text_value};
// How long a worker's end waits for the tasks still running on its executor
// threads before it leaves them to finish on their own: read as each worker is built.
inline constexpr Row<uint64_t> kWorkerCloseTimeout{
    "LORVIK_WORKER_CLOSE_TIMEOUT", "ns (0: no wait)", 10'000'000'000, ReadAt::EveryBuild,
    "trimmed count with \"ms\" or \"s\" (the default unit); otherwise the default", duration_ns};
// Where SIGTERM death dumps go; none: a per-user folder in the temporary directory.
inline constexpr Row<std::optional<std::string>> kDeathDumpDir{
    "LORVIK_DEATH_DUMP_DIR", "path (none: <tmp>/lorvik-death-dumps-<uid>)", std::nullopt, ReadAt::EveryBuild,
    "used as given", text_value};

// ---- The table as a whole ----------------------------------------------------

// One row without its value type, for listings and the table's own test.
struct RowInfo {
  std::string_view name;
  std::string_view type;
  ReadAt when;
  std::string_view rule;
  // The value `text` parses to, as text ("none" for an absent value, "Nns"
  // for a delay); unset gives the default's text.
  std::string (*parse_text)(std::optional<std::string_view> text);
  // A row read once per process: reads it into its cell now (null for the others).
  void (*read_once)();
};
std::span<const RowInfo> rows();

// Reads every row read once per process, and the log capture level, into
// their cells now, on the calling thread: threads started later then never
// read the environment for them. A host with an interpreter calls this
// holding the interpreter lock, which Python's own environment changes hold
// too (getenv racing setenv is undefined behaviour); the services' starts
// call it as well.
void read_once_per_process();

}  // namespace lorvik::settings
