#include "core/logs/log_buffer.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "core/logs/log.h"
#include "core/settings/settings.h"

namespace lorvik {

namespace {

bool contains(const std::optional<std::string>& needle, const std::string& haystack) {
  return !needle || needle->empty() || haystack.find(*needle) != std::string::npos;
}

bool matches(const LogEntry& e, const LogQuery& q) {
  if (q.min_level && static_cast<int>(e.level) < static_cast<int>(*q.min_level)) return false;
  if (q.since_ns && e.timestamp_ns <= *q.since_ns) return false;
  if (!contains(q.target_contains, e.target)) return false;
  if (!contains(q.message_contains, e.message)) return false;
  switch (q.label_match) {
    case LogQuery::LabelMatch::Any: return true;
    case LogQuery::LabelMatch::None: return !e.label.has_value();
    case LogQuery::LabelMatch::Equals: return e.label.has_value() && *e.label == q.label;
  }
  return true;
}

}  // namespace

static_assert(settings::kLogBufferCapacity.fallback == kDefaultLogBufferCapacity);

LogBuffer LogBuffer::from_env() { return LogBuffer(settings::kLogBufferCapacity.read()); }

LogBuffer::LogBuffer(size_t capacity) : capacity_(capacity == 0 ? kDefaultLogBufferCapacity : capacity) {
  try {
    entries_.reserve(capacity_);
  } catch (const std::bad_alloc&) {
    capacity_ = kDefaultLogBufferCapacity;
  } catch (const std::length_error&) {
    capacity_ = kDefaultLogBufferCapacity;
  }
  if (entries_.capacity() < capacity_) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_core::logs", "cannot reserve a log buffer of ", capacity,
               " entries; using ", kDefaultLogBufferCapacity);
    entries_.reserve(capacity_);
  }
}

void LogBuffer::push(LogEntry entry) {
  if (entry.level == LogLevel::Error) ++errors_;
  if (entries_.size() < capacity_) {
    entries_.push_back(std::move(entry));
  } else {
    entries_[head_] = std::move(entry);
  }
  head_ = (head_ + 1) % capacity_;
  ++total_;
}

std::vector<LogEntry> LogBuffer::query(const LogQuery& q) const {
  std::vector<LogEntry> out;
  const size_t n = entries_.size();
  if (n == 0) return out;
  // Newest first: the slot before `head`, wrapping (head 0 means the last slot).
  const size_t h = head_ == 0 ? n : head_;
  for (size_t i = 0; i < n; ++i) {
    const LogEntry& e = entries_[(n + h - 1 - i) % n];
    if (!matches(e, q)) continue;
    out.push_back(e);
    if (out.size() >= q.limit) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace lorvik
