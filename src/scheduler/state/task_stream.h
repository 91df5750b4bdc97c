// What ran where and when, for the dashboard: a bounded ring of per-task
// records and a 500 ms bucketed sum of busy threads per kind of work.
// Filled on the scheduler thread as tasks finish or err; the dashboard
// publisher takes both halves whole on every publish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/messages/records.h"
#include "core/types/shared.h"

namespace lorvik::scheduler {

struct TaskStreamEvent {
  Key key;
  SharedString worker;
  uint64_t thread_id = 0;  // 0 for error records
  std::vector<Startstop> startstops;
  bool erred = false;
  std::optional<std::string> exception_text;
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

  // Spreads the event's intervals over the buckets they touch, keeps the
  // latest buckets and events, and appends the event. Never fails.
  void record(TaskStreamEvent event);
  // As record, with the key's prefix (key_split of its text) already at hand,
  // sparing a copy of its text per event.
  void record(TaskStreamEvent event, const SharedString& prefix);

  // Every record, oldest first, leaving the ring empty.
  std::vector<TaskStreamEvent> drain_events();
  // Every bucket, leaving none.
  std::map<uint64_t, WorkerActivityAccum> take_activity();

  // Oldest first; its storage is allocated once, at construction.
  boost::circular_buffer<TaskStreamEvent> events;
  std::map<uint64_t, WorkerActivityAccum> activity;  // bucket start ns -> sums
  size_t max_events = kMaxEvents;
};

}  // namespace lorvik::scheduler
