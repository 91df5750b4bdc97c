// The ring of captured log entries a scheduler or worker keeps for log
// queries. No lock of its own: the owner guards it (the scheduler's state
// cell, a worker's mutex shared by its drain and query handler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// One entry's fields as views, valid until the next change to the buffer or
// queue that lent them.
struct LogEntryView {
  uint64_t timestamp_ns = 0;
  LogLevel level = LogLevel::Info;
  std::string_view target;
  std::string_view message;
  std::optional<std::string_view> label;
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
  void push(const LogEntry& entry);
  void push(const LogEntryView& entry);
  // The newest matching entries, oldest first.
  std::vector<LogEntry> query(const LogQuery& q) const;

  size_t capacity() const { return capacity_; }
  size_t size() const { return slots_.size(); }
  size_t head() const { return head_; }
  uint64_t total() const { return total_; }    // entries ever added
  uint64_t errors() const { return errors_; }  // error-level entries ever added
  // Bytes held for the entries' texts (target, message and label).
  size_t text_bytes_reserved() const { return bytes_size_; }

 private:
  // The texts of every entry live back to back in one ring of bytes, in the
  // order the entries came, so an entry costs no allocation of its own and
  // overwriting the oldest frees nothing: at a steady rate of entries the
  // ring stops growing and every push is a copy into bytes already there.
  struct Slot {
    uint64_t timestamp_ns = 0;
    size_t offset = 0;       // where the texts start in `bytes_`
    size_t span = 0;         // bytes the entry holds in the ring, any skipped tail before it included
    size_t message_len = 0;
    size_t target_len = 0;
    size_t label_len = 0;
    LogLevel level = LogLevel::Info;
    bool has_label = false;
    bool vacant = false;  // evicted for an entry that could not be stored
  };

  LogEntryView view(const Slot& s) const;
  // Room for `n` contiguous bytes: where they go and the span they take.
  std::pair<size_t, size_t> place(size_t n);
  // Packs the live texts into a fresh ring of `new_size` bytes, oldest first.
  void repack(size_t new_size);

  std::vector<Slot> slots_;
  // Left uninitialised: every byte an entry reads was copied in first, and
  // zero-filling each larger ring would cost as much again as the copy.
  std::unique_ptr<char[]> bytes_;
  size_t bytes_size_ = 0;
  size_t write_ = 0;  // the next free byte after the newest entry's texts
  size_t used_ = 0;   // the live entries' spans added up
  size_t capacity_;
  size_t head_ = 0;
  uint64_t total_ = 0;
  uint64_t errors_ = 0;
};

}  // namespace lorvik
