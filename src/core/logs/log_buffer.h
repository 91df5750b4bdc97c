// The ring of captured log entries a scheduler or worker keeps for log
// queries. No lock of its own: the owner guards it (the scheduler's state
// cell, a worker's mutex shared by its drain and query handler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/logs/log_entry.h"

namespace lorvik {

inline constexpr size_t kDefaultLogBufferCapacity = 50000;

// A search over a LogBuffer. Empty texts do not restrict.
struct LogQuery {
  enum class LabelMatch {
    Any,     // every entry
    None,    // entries without a label (the scheduler's own)
    Equals,  // entries whose label equals `label` exactly
  };

  std::optional<uint64_t> since_ns;  // timestamp strictly greater
  std::optional<std::string> target_contains;
  std::optional<std::string> message_contains;
  LabelMatch label_match = LabelMatch::Any;
  std::string label;
  std::optional<LogLevel> min_level;
  size_t limit = 0;  // the most entries returned (checked after each addition)
};

class LogBuffer {
 public:
  // An empty ring sized by LORVIK_LOG_BUFFER_CAPACITY, read at every call
  // (settings::kLogBufferCapacity).
  static LogBuffer from_env();
  // An empty ring of `capacity` entries (0 gives the default). Storage is
  // reserved up front; a capacity that cannot be reserved falls back to the default.
  explicit LogBuffer(size_t capacity);

  // Appends, or overwrites the oldest entry once full.
  void push(LogEntry entry);
  // The newest matching entries, oldest first.
  std::vector<LogEntry> query(const LogQuery& q) const;

  size_t capacity() const { return capacity_; }
  size_t size() const { return entries_.size(); }
  size_t head() const { return head_; }
  uint64_t total() const { return total_; }    // entries ever added
  uint64_t errors() const { return errors_; }  // error-level entries ever added

 private:
  std::vector<LogEntry> entries_;
  size_t capacity_;
  size_t head_ = 0;
  uint64_t total_ = 0;
  uint64_t errors_ = 0;
};

}  // namespace lorvik
