// Console log filters in the directive syntax of the log-filter environment
// variable: a comma-separated list of `level`, `target` or `target=level`.
//
// - A level is trace, debug, info, warn, error or off (any letter case), or
//   0 (off) to 5 (trace).
// - `target=level` applies to every event whose target starts with `target`;
//   the longest matching target wins. A bare `target` means trace.
// - A bare level applies to the targets no directive names.
// - Directives that do not parse are skipped. With no valid directive at all
//   the filter passes error events and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logs/log_entry.h"

namespace lorvik::log {

class LogFilter {
 public:
  // Passes events at or above `level`; nullopt passes nothing.
  explicit LogFilter(std::optional<LogLevel> level = LogLevel::Error);
  static LogFilter parse(std::string_view directives);

  bool wants(LogLevel level, std::string_view target) const;
  std::optional<LogLevel> min_level() const;

 private:
  struct Directive {
    std::string target;
    std::optional<LogLevel> level;  // nullopt: off
  };
  std::vector<Directive> directives_;  // longest target first
  std::optional<LogLevel> default_;
};

}  // namespace lorvik::log
