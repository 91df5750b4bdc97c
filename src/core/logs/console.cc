/*
 * Turns log events into single lines of text and hands each to a writer, stderr unless another is
 * given. An accepted event is stamped with the wall clock, formatted by a function that depends on
 * its arguments alone, and written whole in one call. The remaining functions build such sinks
 * from a filter text and the environment's colour setting, for one thread or as the process-wide
 * default.
 */
#include "core/logs/console.h"

#include <chrono>
#include <cstdio>

#include "core/util/env.h"
#include "core/util/result.h"

namespace lorvik::log {

namespace {

void append_2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// RFC 3339 in UTC with microseconds: "2026-01-02T03:04:05.123456Z".
void append_timestamp(std::string& out, uint64_t ns) {
  const uint64_t secs = ns / 1'000'000'000;
  // Truncates rather than rounds: a remainder of 123456789 ns gives 123456.
  const auto micros = static_cast<unsigned>(ns % 1'000'000'000 / 1'000);
  // Civil date from days since the epoch (H. Hinnant's algorithm).
  int64_t z = static_cast<int64_t>(secs / 86400) + 719468;
  const unsigned sod = static_cast<unsigned>(secs % 86400);
  // An era is 400 years, or 146097 days, and its years begin in March so that a leap day comes
  // last. For ns = 0, z is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10 and day 1:
  // 1970-01-01.
  const int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 is January and 11 February; both belong to the next civil year,
  // hence the 1 added below.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  out += buf;
  out += '-';
  append_2(out, month);
  out += '-';
  append_2(out, day);
  out += 'T';
  append_2(out, sod / 3600);
  out += ':';
  append_2(out, sod / 60 % 60);
  out += ':';
  append_2(out, sod % 60);
  out += '.';
  std::snprintf(buf, sizeof buf, "%06u", micros);
  out += buf;
  out += 'Z';
}

struct LevelStyle {
  const char* padded;  // right-aligned to five characters
  const char* colour;
};

LevelStyle style_of(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return {"TRACE", "\x1b[35m"};
    case LogLevel::Debug: return {"DEBUG", "\x1b[34m"};
    case LogLevel::Info: return {" INFO", "\x1b[32m"};
    case LogLevel::Warn: return {" WARN", "\x1b[33m"};
    case LogLevel::Error: return {"ERROR", "\x1b[31m"};
  }
  // Reached only by a value outside the cases above, which is shown as an error.
  return {"ERROR", "\x1b[31m"};
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void write_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

ConsoleSink::ConsoleSink(LogFilter filter, bool colour, Writer write)
    : filter_(std::move(filter)), colour_(colour), write_(write ? std::move(write) : Writer(write_stderr)) {}

// Does not consult filter_: Subscriber::dispatch asks wants first, and a direct caller must do the
// same.
void ConsoleSink::record(const Event& event) { write_(format_line(wall_clock_ns(), event, colour_)); }

std::string ConsoleSink::format_line(uint64_t timestamp_ns, const Event& event, bool colour) {
  std::string line;
  // 48 covers the 37 fixed bytes of a line without colour.
  line.reserve(48 + event.target.size() + event.message.size());
  const LevelStyle style = style_of(event.level);
  if (colour) line += kDim;
  append_timestamp(line, timestamp_ns);
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += style.colour;
  line += style.padded;
  if (colour) line += kReset;
  line += ' ';
  if (colour) {
    str_append(line, kDim, event.target, kReset, kDim, ":", kReset);
  } else {
    str_append(line, event.target, ":");
  }
  line += ' ';
  line += event.message;
  line += '\n';
  return line;
}

bool colour_from_env() {
  auto v = env::env_get("NO_COLOR");
  return !v || v->empty();
}

std::shared_ptr<ConsoleSink> thread_console_sink(std::optional<std::string_view> filter_value) {
  // An unset value becomes "", which holds no directive, so parse falls back to errors only.
  return std::make_shared<ConsoleSink>(LogFilter::parse(filter_value.value_or("")), colour_from_env());
}

void install_global_console(std::string_view filter_value) {
  auto sink = std::make_shared<ConsoleSink>(LogFilter::parse(filter_value), colour_from_env());
  auto subscriber = std::make_shared<const Subscriber>(std::vector<std::shared_ptr<Sink>>{std::move(sink)});
  if (!set_global_default(std::move(subscriber))) fatal("Unable to install global subscriber");
}

uint64_t wall_clock_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A negative count would wrap to a huge unsigned time, so it is clamped.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace lorvik::log
