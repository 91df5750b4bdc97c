// Log capture: which events the scheduler and workers keep in memory, and the
// sink that hands them to their drain over a bounded queue without ever
// blocking the logging thread.
//
// Thread-safety: the layer is called from any thread that has it installed;
// the receiver belongs to the one drain that empties it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/logs/log.h"
#include "core/logs/log_entry.h"

namespace lorvik {

class LogBuffer;

// "trace", "debug", "info", "warn"/"warning", "error" in any letter case;
// anything else (surrounding blanks included) is no level.
std::optional<LogLevel> parse_log_level(std::string_view text);

// Entries the queue between a capture layer and its drain can hold.
inline constexpr size_t kLogQueueCapacity = 1000;

// The capture level from LORVIK_LOG_CAPTURE_LEVEL's value: Info when unset or
// not a level.
LogLevel capture_level_from(std::optional<std::string_view> value);
// The process's capture level: LORVIK_LOG_CAPTURE_LEVEL, read once on first use.
LogLevel capture_level();

// The capture decision for a given capture level: at or above it, and a target
// that starts with "lorvik" or is exactly one of the log categories.
bool capture_wants_at(LogLevel capture_level, LogLevel level, std::string_view target);
// The same with the process's capture level.
bool capture_wants(LogLevel level, std::string_view target);

// A message given as debug text: one pair of surrounding double quotes removed.
std::string_view debug_text_message(std::string_view debug_text);

// Extracts an event's message. Only the field named "message" counts.
struct MessageVisitor {
  std::string message;

  // A text value: taken as it is.
  void record_str(std::string_view field, std::string_view value);
  // Any other value, given as its debug text (formatted messages included):
  // one pair of surrounding double quotes is removed.
  void record_debug(std::string_view field, std::string_view debug_text);
};

namespace detail {
struct LogQueue;
}  // namespace detail

// The drain's end of a capture layer's queue. Dropping it makes the layer
// drop later entries.
class LogReceiver {
 public:
  LogReceiver() = default;
  explicit LogReceiver(std::shared_ptr<detail::LogQueue> queue);
  LogReceiver(LogReceiver&&) noexcept = default;
  LogReceiver& operator=(LogReceiver&& other) noexcept;
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;
  ~LogReceiver();

  // The oldest waiting entry, if any; never waits. One thread at a time.
  std::optional<LogEntry> try_recv();
  // Copies every waiting entry into `buffer`, oldest first; returns how many.
  size_t drain_into(LogBuffer& buffer);

 private:
  void close();
  std::shared_ptr<detail::LogQueue> queue_;
};

// The sink that captures events (those `capture_wants` accepts) as
// `LogEntry` records, stamped with the wall clock and the layer's label.
class LogCaptureLayer final : public log::Sink {
 public:
  // The layer and the receiving end of its queue of kLogQueueCapacity entries.
  static std::pair<std::shared_ptr<LogCaptureLayer>, LogReceiver> create(std::optional<std::string> label);

  std::optional<LogLevel> min_level() const override { return capture_level(); }
  bool wants(LogLevel level, std::string_view target) const override { return capture_wants(level, target); }
  // Builds the entry and offers it; a full queue or a gone receiver drops it.
  void record(const log::Event& event) override;

  // Offers a finished entry (copied) without waiting; false when it was
  // dropped. Any thread may offer; one receiver drains.
  bool offer(const LogEntry& entry);

  // `queue` is not yet shared with its receiver: it takes `label` to stamp on
  // this layer's entries.
  LogCaptureLayer(std::shared_ptr<detail::LogQueue> queue, std::optional<std::string> label);

 private:
  std::shared_ptr<detail::LogQueue> queue_;
};

// A service thread's subscriber: `layer` beside the sinks of `beside`, or
// beside a console sink for errors when `beside` is null.
std::shared_ptr<const log::Subscriber> capturing_subscriber(std::shared_ptr<LogCaptureLayer> layer,
                                                            const std::shared_ptr<const log::Subscriber>& beside);

}  // namespace lorvik
