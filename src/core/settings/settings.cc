/*
 * Turns the text of environment variables into typed setting values and lists the table's rows in
 * a form that needs no value types. Each rule gets its row and the variable's text. Absent text
 * gives the row's default, and text that is malformed or out of range mostly does too, though some
 * rules clamp, saturate or give none instead. The rules read no environment themselves: Row::read
 * fetches the text and calls them through parse_fn. The second half wraps each row in plain
 * function pointers, which lets read_once_per_process fill the process-wide cells in one loop.
 */
#include "core/settings/settings.h"

#include <algorithm>
#include <cmath>

#include "core/logs/capture.h"
#include "core/logs/log.h"
#include "core/util/debug_text.h"
#include "core/util/float_text.h"
#include "core/util/text.h"

namespace lorvik::settings {

namespace {

// Reduces the parser's error to "no value", so each rule decides for itself what bad text means.
template <class T>
std::optional<T> int_of(std::string_view text) {
  auto parsed = env::parse_int<T>(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

std::optional<double> f64_of(std::string_view text) {
  auto parsed = env::parse_f64(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

}  // namespace

uint64_t u64_or_default(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  return int_of<uint64_t>(*text).value_or(row.fallback);
}

uint64_t u64_or_default_warn(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  // An unset variable returns here without a warning; only text that is present and fails to parse
  // reaches the log.
  if (!text) return row.fallback;
  if (auto v = int_of<uint64_t>(*text)) return *v;
  LORVIK_LOG(LogLevel::Warn, "lorvik_core::scheduler::state", row.name, "=", debug_str(*text),
             " is not a valid usize; using default ", row.fallback);
  return row.fallback;
}

uint64_t positive_u64(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto v = int_of<uint64_t>(*text);
  return v && *v > 0 ? *v : row.fallback;
}

int64_t positive_i64(const Row<int64_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto v = int_of<int64_t>(*text);
  return v && *v > 0 ? *v : row.fallback;
}

uint64_t trimmed_positive_u64(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  // The string must outlive the view passed on below. For example " 200_000 " becomes "200000" and
  // gives 200000.
  const std::string cleaned = env::trim_remove_underscores(*text);
  return positive_u64(row, std::string_view(cleaned));
}

double open_fraction(const Row<double>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto v = f64_of(*text);
  // Both ends are excluded, so "0" and "1" give the default; a NaN fails the comparisons and does
  // too.
  return v && *v > 0.0 && *v < 1.0 ? *v : row.fallback;
}

double closed_fraction(const Row<double>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto v = f64_of(*text);
  return v && *v >= 0.0 && *v <= 1.0 ? *v : row.fallback;
}

double positive_f64(const Row<double>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto v = f64_of(*text);
  return v && *v > 0.0 ? *v : row.fallback;
}

std::optional<double> positive_f64_or_none(const Row<std::optional<double>>& row,
                                           std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto v = f64_of(*text);
  return v && *v > 0.0 ? v : row.fallback;
}

bool flag_one(const Row<bool>& row, std::optional<std::string_view> text) {
  // The text is compared whole and untrimmed, so "true" or " 1" switches the setting off, even
  // where the row's default is on.
  return text ? *text == "1" : row.fallback;
}

bool on_unless_zero(const Row<bool>& row, std::optional<std::string_view> text) {
  return text ? *text != "0" : row.fallback;
}

std::optional<double> gbps(const Row<std::optional<double>>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto v = f64_of(*text);
  // NaN fails the comparison too.
  if (!v || !(*v > 0.0)) return row.fallback;
  // Decimal units: "2.5" gives 2.5e9 bytes per second.
  return *v * 1e9;
}

uint64_t duration_ns(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto parsed = env::parse_duration(*text);
  if (!parsed.ok()) return row.fallback;
  // Any unit but Millis counts as seconds: "250ms" gives 250 x 1'000'000 = 250'000'000 ns, and "2"
  // gives 2'000'000'000 ns.
  const uint64_t per_unit = parsed->unit == env::DurationUnit::Millis ? 1'000'000 : 1'000'000'000;
  uint64_t ns = 0;
  // Beyond 584 years a lease never expires in practice; saturate.
  if (__builtin_mul_overflow(parsed->count, per_unit, &ns)) return UINT64_MAX;
  return ns;
}

// Unlike most rules here, bad text gives none rather than the row's default; only unset text uses
// the fallback.
std::optional<Nanos> latency(const Row<std::optional<Nanos>>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  std::string_view s = env::trim(*text);
  double unit = 0.001;
  // "ms" has to be tested before "s": "5ms" also ends in "s", and cutting only that would leave
  // "5m", which is no number.
  if (s.size() >= 2 && s.ends_with("ms")) {
    s = env::trim(s.substr(0, s.size() - 2));
  } else if (!s.empty() && s.ends_with("s")) {
    s = env::trim(s.substr(0, s.size() - 1));
    unit = 1.0;
  }
  auto number = f64_of(s);
  if (!number) return std::nullopt;
  const double secs = *number * unit;
  // Written as !(secs > 0) so that a NaN is rejected along with zero and negative delays.
  if (!(secs > 0) || !std::isfinite(secs) || secs >= 0x1p64) return std::nullopt;
  // Whole seconds and the fraction separately keep the nanoseconds exact
  // enough to round them half to even (nearbyint follows the default mode).
  const double whole = std::floor(secs);
  // "1.5" is 0.0015 s: whole is 0 and nanos 1'500'000. Rounding can give a full 1'000'000'000,
  // which the final sum carries into the next second. A tiny positive delay can round to 0 ns,
  // which is still a value and not none.
  const double nanos = std::nearbyint((secs - whole) * 1e9);
  constexpr double kMaxWholeSecs = 9223372035.0;  // what a signed 64-bit nanosecond count holds
  // Must come before the cast and multiplication below, which would overflow a signed 64-bit count
  // for larger values. The limit also leaves room for the carried second.
  if (whole >= kMaxWholeSecs) return Nanos::max();
  return Nanos(static_cast<int64_t>(whole) * 1'000'000'000 + static_cast<int64_t>(nanos));
}

uint64_t chunk_kb(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto kb = int_of<uint64_t>(*text);
  if (!kb || *kb == 0) return row.fallback;
  // Compared in KiB before multiplying, so the product cannot overflow: 1048576 gives exactly
  // kMaxChunkSize, 1048577 is clamped to it, and 128 gives 131072.
  if (*kb > kMaxChunkSize / 1024) return kMaxChunkSize;
  return *kb * 1024;
}

int32_t i32_or_default(const Row<int32_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  return int_of<int32_t>(*text).value_or(row.fallback);
}

uint64_t thread_count(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto n = int_of<uint64_t>(*text);
  if (!n) return row.fallback;
  // 0 passes through as a value of its own instead of giving the default; 5000 becomes 1024.
  return std::min<uint64_t>(*n, 1024);
}

bool on_unless_off_word(const Row<bool>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  using env::equals_ignore_ascii_case;
  return !(*text == "0" || equals_ignore_ascii_case(*text, "off") || equals_ignore_ascii_case(*text, "false") ||
           equals_ignore_ascii_case(*text, "disable"));
}

uint64_t seconds_at_least_one(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  // The floor applies to the row's default as well as to parsed text.
  return std::max<uint64_t>(u64_or_default(row, text), 1);
}

// The row is ignored, so unset text gives none whatever its fallback says. The result is a copy
// because Row::read's text is gone once it returns.
std::optional<std::string> text_value(const Row<std::optional<std::string>>&, std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

SecsNanos secs_nanos(const Row<SecsNanos>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto parsed = env::parse_duration(*text);
  if (!parsed.ok()) return row.fallback;
  if (parsed->unit == env::DurationUnit::Millis) {
    // "1500ms" gives 1 s and 500 x 1'000'000 = 500'000'000 ns. The remainder is at most 999, so
    // the nanoseconds fit in 32 bits.
    return SecsNanos{parsed->count / 1000, static_cast<uint32_t>(parsed->count % 1000 * 1'000'000)};
  }
  return SecsNanos{parsed->count, 0};
}

uint64_t write_permits(const Row<uint64_t>& row, std::optional<std::string_view> text) {
  if (!text) return row.fallback;
  auto n = int_of<uint64_t>(*text);
  if (!n || *n == 0) return row.fallback;
  return std::min(*n, kMaxWritePermits);
}

// ---- The table as a whole ----------------------------------------------------

namespace {

// These overloads must stay above the template for optionals: for built-in and standard library
// types, its inner call finds only those declared before it.
std::string text_of(uint64_t v) { return str_cat(v); }
std::string text_of(int64_t v) { return str_cat(v); }
std::string text_of(int32_t v) { return str_cat(v); }
// Without this overload a bool would be promoted to int32_t and print as a number.
std::string text_of(bool v) { return v ? "true" : "false"; }
std::string text_of(double v) { return f64_display(v); }
std::string text_of(Nanos v) { return str_cat(v.count(), "ns"); }
std::string text_of(const std::string& v) { return v; }
std::string text_of(SecsNanos v) {
  std::string out;
  append_debug_duration(out, v.secs, v.nanos);
  return out;
}
template <class T>
std::string text_of(const std::optional<T>& v) {
  return v ? text_of(*v) : std::string("none");
}

template <const auto& R>
constexpr RowInfo info() {
  // R is a template argument, so the lambdas capture nothing and convert to plain function
  // pointers. The unary + does that conversion early, giving the conditional a common type with
  // nullptr. Calling read_once fills the same cell that direct users of once<R>() see.
  return RowInfo{R.name, R.type, R.when, R.rule,
                 [](std::optional<std::string_view> text) { return text_of(R.parse(text)); },
                 R.when == ReadAt::OncePerProcess ? +[] { (void)once<R>(); } : nullptr};
}

// A row left out of this list still works through read() and once(), but rows() does not show it
// and read_once_per_process does not read it ahead.
constexpr RowInfo kRows[] = {
    info<kEventLogCapacity>(),
    info<kSpeculateDepth>(),
    info<kTransferCreditCount>(),
    info<kExpressionExpander>(),
    info<kExpressionDecodedBytes>(),
    info<kDetailedMetrics>(),
    info<kSendDataMaxKeys>(),
    info<kSendDataMaxBytes>(),
    info<kRootishGateFraction>(),
    info<kRootishTargetBacklogSecs>(),
    info<kRootishMinMultiplier>(),
    info<kRootishUnknownMultiplier>(),
    info<kRootishMultiplier>(),
    info<kSpeculateDependentLimit>(),
    info<kTransferTimeout>(),
    info<kSpillFraction>(),
    info<kSpillTargetFraction>(),
    info<kLogBufferCapacity>(),
    info<kSpillFsync>(),
    info<kSpillNoCompress>(),
    info<kDiskBandwidthGbps>(),
    info<kNetBandwidthGbps>(),
    info<kPeerMergeBytes>(),
    info<kPeerSendTimeout>(),
    info<kPeerWriteConcurrency>(),
    info<kSpinUs>(),
    info<kCompressChunkKb>(),
    info<kZstdLevel>(),
    info<kCompressThreads>(),
    info<kZstd>(),
    info<kByteShuffle>(),
    info<kCompressTestBudget>(),
    info<kColdRatio>(),
    info<kCompressBps>(),
    info<kCommLatency>(),
    info<kPeerLatency>(),
    info<kNoCompress>(),
    info<kWsWriteChunkBytes>(),
    info<kTcpNoCompress>(),
    info<kMallocTrimOnSpill>(),
    info<kMallocTrimAuto>(),
    info<kPythonGcOnPressure>(),
    info<kMallocTrimIntervalSecs>(),
    info<kMallocTrimIdleSecs>(),
    info<kMallocTrimMinRssExcessBytes>(),
    info<kMallocTrimMinFreeBytes>(),
    info<kMallocTrimThresholdBytes>(),
    info<kWorkerCloseTimeout>(),
    info<kDeathDumpDir>(),
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the process.
std::span<const RowInfo> rows() { return kRows; }

void read_once_per_process() {
  for (const RowInfo& row : kRows) {
    // Null marks rows read at each build or use; they have no cell to fill ahead of time.
    if (row.read_once != nullptr) row.read_once();
  }
  (void)capture_level();
}

}  // namespace lorvik::settings
