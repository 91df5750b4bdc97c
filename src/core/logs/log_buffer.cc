/*
 * Keeps the newest log entries in memory and answers filtered searches over them. Two rings
 * advance together: a vector of fixed-size slots, and one byte ring holding their texts. Once the
 * slots are full, a push takes the oldest, gives back its bytes and asks place() for contiguous
 * room, which may move the texts to a ring of another size. query() walks back from the newest
 * slot, filters on views and copies only the matches.
 */
#include "core/logs/log_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/logs/log.h"
#include "core/settings/settings.h"

namespace lorvik {

namespace {

// The smallest text ring: enough for a few hundred ordinary lines, so a quiet
// service never reallocates it.
constexpr size_t kMinTextBytes = 64 * 1024;

bool contains(const std::optional<std::string>& needle, std::string_view haystack) {
  return !needle || needle->empty() || haystack.find(*needle) != std::string_view::npos;
}

bool matches(const LogEntryView& e, const LogQuery& q) {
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
    slots_.reserve(capacity_);
  } catch (const std::bad_alloc&) {
    capacity_ = kDefaultLogBufferCapacity;
  } catch (const std::length_error&) {
    capacity_ = kDefaultLogBufferCapacity;
  }
  // A failed reserve leaves the vector's capacity at 0, which this test detects. The second
  // reserve is outside the try, so its exception would leave the constructor.
  if (slots_.capacity() < capacity_) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_core::logs", "cannot reserve a log buffer of ", capacity,
               " entries; using ", kDefaultLogBufferCapacity);
    slots_.reserve(capacity_);
  }
}

void LogBuffer::push(const LogEntry& entry) {
  std::optional<std::string_view> label;
  if (entry.label) label = *entry.label;
  push(LogEntryView{entry.timestamp_ns, entry.level, entry.target, entry.message, label});
}

void LogBuffer::push(const LogEntryView& entry) {
  // Both totals count the entry before it is stored, so one lost for lack of memory is included.
  if (entry.level == LogLevel::Error) ++errors_;
  ++total_;
  Slot* slot;
  if (slots_.size() < capacity_) {
    slot = &slots_.emplace_back();
  } else {
    slot = &slots_[head_];
    // Released before place() runs, so the new texts can reuse the evicted entry's room.
    used_ -= slot->span;
    *slot = Slot{};
  }
  // Advanced before place(), because repack() takes head_ as the oldest slot once full; the slot
  // being filled then comes last.
  head_ = (head_ + 1) % capacity_;
  // With nothing live, restarting at 0 makes the whole ring one contiguous run.
  if (used_ == 0) write_ = 0;

  const size_t label_len = entry.label ? entry.label->size() : 0;
  const size_t n = entry.target.size() + entry.message.size() + label_len;
  try {
    const auto [offset, span] = place(n);
    char* out = bytes_.get() + offset;
    if (!entry.target.empty()) std::memcpy(out, entry.target.data(), entry.target.size());
    out += entry.target.size();
    if (!entry.message.empty()) std::memcpy(out, entry.message.data(), entry.message.size());
    out += entry.message.size();
    if (label_len != 0) std::memcpy(out, entry.label->data(), label_len);
    slot->offset = offset;
    slot->span = span;
  } catch (const std::bad_alloc&) {
    // No memory for a larger ring: this entry is lost, and the slot it took
    // stays empty until the next entry reaches it.
    slot->vacant = true;
    return;
  }
  // The lengths stay zero until place() has succeeded, so a repack inside it copies nothing for
  // this slot.
  slot->timestamp_ns = entry.timestamp_ns;
  slot->level = entry.level;
  slot->target_len = entry.target.size();
  slot->message_len = entry.message.size();
  slot->label_len = label_len;
  slot->has_label = entry.label.has_value();
}

std::pair<size_t, size_t> LogBuffer::place(size_t n) {
  const size_t size = bytes_size_;
  if (n == 0) return {write_, 0};
  // A ring far larger than what it holds (a burst of long lines has been
  // overwritten) gives the memory back.
  if (size > kMinTextBytes && used_ + n < size / 8) repack(std::max(kMinTextBytes, 2 * (used_ + n)));
  // A ring not yet allocated has size 0 and fails this test, so the modulo below cannot divide by
  // zero. A full ring fails too, so `begin == write_` means empty.
  if (bytes_size_ - used_ >= n) {
    const size_t cap = bytes_size_;
    const size_t begin = (write_ + cap - used_) % cap;  // the oldest live byte
    if (used_ == 0 || begin < write_) {
      // Live bytes in [begin, write_): free room after them, then before them.
      if (cap - write_ >= n) {
        const size_t at = write_;
        write_ = (at + n) % cap;
        used_ += n;
        return {at, n};
      }
      if (begin >= n) {
        // The tail too short for this entry is charged to its span, which keeps `begin` derivable
        // from write_ and used_. With cap 65536, write_ 65000, begin 2000 and n 1000, 536 bytes
        // are skipped: write_ becomes 1000, used_ goes from 63000 to 64536, and begin is still
        // 2000.
        const size_t skipped = cap - write_;
        write_ = n % cap;
        used_ += skipped + n;
        return {0, skipped + n};
      }
    } else if (begin - write_ >= n) {
      // Live bytes wrap around the end: the free room is [write_, begin).
      const size_t at = write_;
      write_ = at + n;
      used_ += n;
      return {at, n};
    }
  }
  // Also reached when enough bytes are free but split into two runs, each too short.
  repack(std::max({kMinTextBytes, 2 * bytes_size_, 2 * (used_ + n)}));
  const size_t at = write_;
  write_ = at + n;
  used_ += n;
  return {at, n};
}

void LogBuffer::repack(size_t new_size) {
  // Allocated before any member changes, so a bad_alloc leaves the old ring and its offsets
  // intact.
  std::unique_ptr<char[]> fresh(new char[new_size]);
  size_t at = 0;
  const size_t count = slots_.size();
  // Oldest first: from the slot the next push overwrites once full.
  const size_t first = count < capacity_ ? 0 : head_;
  for (size_t i = 0; i < count; ++i) {
    Slot& s = slots_[(first + i) % count];
    const size_t len = s.target_len + s.message_len + s.label_len;
    if (len != 0) std::memcpy(fresh.get() + at, bytes_.get() + s.offset, len);
    s.offset = at;
    // Skipped tails are dropped here, so used_ can shrink.
    s.span = len;
    at += len;
  }
  bytes_ = std::move(fresh);
  bytes_size_ = new_size;
  used_ = at;
  write_ = at;
}

LogEntryView LogBuffer::view(const Slot& s) const {
  const char* p = bytes_.get() + s.offset;
  LogEntryView v{s.timestamp_ns, s.level, std::string_view(p, s.target_len),
                 std::string_view(p + s.target_len, s.message_len), std::nullopt};
  if (s.has_label) v.label = std::string_view(p + s.target_len + s.message_len, s.label_len);
  return v;
}

std::vector<LogEntry> LogBuffer::query(const LogQuery& q) const {
  std::vector<LogEntry> out;
  const size_t n = slots_.size();
  if (n == 0) return out;
  // Newest first: the slot before `head`, wrapping (head 0 means the last slot).
  const size_t h = head_ == 0 ? n : head_;
  for (size_t i = 0; i < n; ++i) {
    // Adding n keeps the unsigned subtraction from wrapping. With 3 full slots and head_ 1, the
    // visiting order is 0, 2, 1.
    const Slot& s = slots_[(n + h - 1 - i) % n];
    if (s.vacant) continue;
    const LogEntryView e = view(s);
    if (!matches(e, q)) continue;
    LogEntry& copy = out.emplace_back();
    copy.timestamp_ns = e.timestamp_ns;
    copy.level = e.level;
    copy.target.assign(e.target);
    copy.message.assign(e.message);
    if (e.label) copy.label.emplace(*e.label);
    if (out.size() >= q.limit) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace lorvik
