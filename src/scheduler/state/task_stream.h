// What ran where and when, for the dashboard: a bounded ring of per-task
// records and a 500 ms bucketed sum of busy threads per kind of work.
// Filled on the scheduler thread as tasks finish or err; the dashboard
// publisher takes both halves whole on every publish.
//
// Recording runs once per finished task whether or not anyone watches, so
// the ring keeps fixed-size records allocated once: the key and worker by
// reference (no text is copied) and the usual one or two intervals inline,
// so that the report's interval list is freed while it is still warm rather
// than ten thousand tasks later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/messages/records.h"
#include "core/types/shared.h"

namespace lorvik::scheduler {

// Fetches every cache line of `object` (at most two: ring records are
// smaller than two lines), for a read that would otherwise wait on memory.
template <class T>
inline void prefetch_whole(const T& object) {
  static_assert(sizeof(T) <= 128);
  const char* at = reinterpret_cast<const char*>(&object);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(T) - 1);
}

struct TaskStreamEvent {
  Key key;
  SharedString worker;
  uint64_t thread_id = 0;  // 0 for error records
  std::vector<Startstop> startstops;
  bool erred = false;
  std::optional<std::string> exception_text;
};

// What the ring keeps of one event.
class TaskStreamRecord {
 public:
  static constexpr size_t kInlineIntervals = 2;

  TaskStreamRecord() = default;
  explicit TaskStreamRecord(TaskStreamEvent&& event);

  std::span<const Startstop> startstops() const {
    return more_.empty() ? std::span<const Startstop>(inline_.data(), count_) : std::span<const Startstop>(more_);
  }
  const std::string* exception_text() const { return exception_text_.get(); }
  TaskStreamEvent to_event() const;

  Key key;
  SharedString worker;
  uint64_t thread_id = 0;
  bool erred = false;

 private:
  std::array<Startstop, kInlineIntervals> inline_{};
  uint32_t count_ = 0;
  std::vector<Startstop> more_;  // every interval when there are more than fit inline
  std::unique_ptr<std::string> exception_text_;
};

// One bucket: average busy threads over its 500 ms.
struct WorkerActivityAccum {
  boost::unordered_flat_map<SharedString, double, std::hash<SharedString>> prefixes;
  double transfer_cores = 0.0;
  double disk_cores = 0.0;
};

// The last line of a traceback that is not blank after trimming, without its
// line ending and otherwise as written; nothing when every line is blank.
std::optional<std::string> last_traceback_line(std::string_view traceback);

// The record of an erred task: one zero-length Erred interval at `now_ns`.
TaskStreamEvent task_stream_error_event(const Key& key, const SharedString& worker, uint64_t now_ns,
                                        std::string_view traceback);

class TaskStreamBuffer {
 public:
  static constexpr uint64_t kBucketNs = 500'000'000;
  static constexpr size_t kMaxBuckets = 3600;
  static constexpr size_t kMaxEvents = 10000;

  TaskStreamBuffer();
  // A copy would share the remembered sum's place with its original.
  TaskStreamBuffer(const TaskStreamBuffer&) = delete;
  TaskStreamBuffer& operator=(const TaskStreamBuffer&) = delete;
  TaskStreamBuffer(TaskStreamBuffer&&) = default;
  TaskStreamBuffer& operator=(TaskStreamBuffer&&) = default;

  // Spreads the event's intervals over the buckets they touch, keeps the
  // latest buckets and events, and appends the event. Never fails.
  void record(TaskStreamEvent event);
  // As record, with the key's prefix (key_split of its text) already at hand,
  // sparing a copy of its text per event.
  void record(TaskStreamEvent event, const SharedString& prefix);

  // Every record, oldest first, leaving the ring empty.
  std::vector<TaskStreamEvent> drain_events();
  // Calls `take(const TaskStreamRecord&)` on the newest `newest` records,
  // oldest first, then empties the ring: the older ones cost nothing more.
  template <class Take>
  void drain_newest(size_t newest, Take&& take) {
    const size_t n = events.size();
    for (size_t i = n > newest ? n - newest : 0; i < n; ++i) take(events[i]);
    events.clear();
  }
  // Every bucket, leaving none.
  std::map<uint64_t, WorkerActivityAccum> take_activity();

  // Oldest first; its storage is allocated once, at construction.
  boost::circular_buffer<TaskStreamRecord> events;
  std::map<uint64_t, WorkerActivityAccum> activity;  // bucket start ns -> sums
  size_t max_events = kMaxEvents;

 private:
  void add_intervals(std::span<const Startstop> intervals, const SharedString& prefix);
  // The sum of busy threads the latest compute interval added to: nearly
  // every interval adds to the one the previous did, and is spared hashing
  // its prefix. Forgotten whenever that sum may move or go: a prefix added
  // to its bucket, a bucket trimmed, the buckets taken.
  struct LastSum {
    uint64_t bucket = 0;
    SharedString prefix;
    double* sum = nullptr;
  };
  LastSum last_sum_;
  // How many records ahead of the oldest one a key is fetched before its release.
  static constexpr size_t kEvictAhead = 16;
};

}  // namespace lorvik::scheduler
