// The console sink: one human-readable line per event on standard error,
// "2026-01-02T03:04:05.123456Z  INFO target: message", with ANSI colours
// unless turned off.
//
// The name of the log-filter environment variable is the embedding program's
// choice: it reads the variable and passes the value in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/logs/filter.h"
#include "core/logs/log.h"

namespace lorvik::log {

class ConsoleSink final : public Sink {
 public:
  // Receives each whole line, newline included. The default writes to stderr
  // with one call per line, so lines from several threads do not interleave.
  using Writer = std::function<void(std::string_view line)>;

  ConsoleSink(LogFilter filter, bool colour, Writer write = {});

  std::optional<LogLevel> min_level() const override { return filter_.min_level(); }
  bool wants(LogLevel level, std::string_view target) const override { return filter_.wants(level, target); }
  void record(const Event& event) override;

  // The line for an event logged at `timestamp_ns` (Unix epoch nanoseconds).
  static std::string format_line(uint64_t timestamp_ns, const Event& event, bool colour);

 private:
  LogFilter filter_;
  bool colour_;
  Writer write_;
};

// Colour is on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool colour_from_env();

// A service thread's console layer: filtered by the log-filter variable's
// value; unset, empty or without a valid directive passes error events only.
std::shared_ptr<ConsoleSink> thread_console_sink(std::optional<std::string_view> filter_value);

// Installs the process-wide console subscriber, filtered by `filter_value`
// (the log-filter variable was set). Aborts with "Unable to install global
// subscriber" when a process-wide subscriber already exists.
void install_global_console(std::string_view filter_value);

// Wall-clock nanoseconds since the Unix epoch; 0 before the epoch.
uint64_t wall_clock_ns();

}  // namespace lorvik::log
