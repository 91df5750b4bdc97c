// Log levels and captured log entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lorvik {

// Ordered by severity; the values are also the wire indices.
enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct LogEntry {
  uint64_t timestamp_ns = 0;  // plain wall clock, not now_ns
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
  std::optional<std::string> label;  // absent in the scheduler, the worker's label in a worker
};

}  // namespace lorvik
