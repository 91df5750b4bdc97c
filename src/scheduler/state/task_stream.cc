#include "scheduler/state/task_stream.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/types/key.h"

namespace lorvik::scheduler {

namespace {
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}
}  // namespace

std::optional<std::string> last_traceback_line(std::string_view tb) {
  std::optional<std::string> last;
  size_t pos = 0;
  while (pos < tb.size()) {
    size_t nl = tb.find('\n', pos);
    size_t end = nl == std::string_view::npos ? tb.size() : nl;
    std::string_view line = tb.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) last = std::string(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return last;
}

TaskStreamEvent task_stream_error_event(const Key& key, const SharedString& worker, uint64_t now_ns,
                                        std::string_view traceback) {
  TaskStreamEvent e;
  e.key = key;
  e.worker = worker;
  e.thread_id = 0;
  e.startstops.push_back(Startstop{StartstopAction::Erred, now_ns, now_ns});
  e.erred = true;
  e.exception_text = last_traceback_line(traceback);
  return e;
}

TaskStreamRecord::TaskStreamRecord(TaskStreamEvent&& event)
    : key(std::move(event.key)), worker(std::move(event.worker)), thread_id(event.thread_id), erred(event.erred) {
  if (event.startstops.size() <= kInlineIntervals) {
    count_ = static_cast<uint32_t>(event.startstops.size());
    std::copy(event.startstops.begin(), event.startstops.end(), inline_.begin());
  } else {
    more_ = std::move(event.startstops);
  }
  if (event.exception_text) exception_text_ = std::make_unique<std::string>(std::move(*event.exception_text));
}

TaskStreamEvent TaskStreamRecord::to_event() const {
  const auto intervals = startstops();
  return TaskStreamEvent{key, worker, thread_id, std::vector<Startstop>(intervals.begin(), intervals.end()), erred,
                         exception_text_ ? std::optional<std::string>(*exception_text_) : std::nullopt};
}

TaskStreamBuffer::TaskStreamBuffer() : events(kMaxEvents) {}

void TaskStreamBuffer::record(TaskStreamEvent event) {
  const SharedString prefix(key_split(event.key.view()));
  record(std::move(event), prefix);
}

void TaskStreamBuffer::record(TaskStreamEvent event, const SharedString& prefix) {
  add_intervals(event.startstops, prefix);
  if (events.size() >= max_events && !events.empty()) {
    // Dropping the oldest record lets go of its key, whose count has sat
    // untouched in memory for ten thousand tasks; the key a few records on
    // is fetched now, so that its release does not wait. Its record is
    // itself long out of the caches: the one twice as far on is fetched
    // first, so that reading the key's pointer does not wait either.
    if (events.size() > 2 * kEvictAhead) prefetch_whole(events[2 * kEvictAhead]);
    if (events.size() > kEvictAhead) events[kEvictAhead].key.prefetch_storage_hint();
    events.pop_front();
  }
  events.push_back(TaskStreamRecord(std::move(event)));
}

void TaskStreamBuffer::add_intervals(std::span<const Startstop> intervals, const SharedString& prefix) {
  constexpr uint64_t B = kBucketNs;
  for (const Startstop& ss : intervals) {
    if (ss.start_ns >= ss.stop_ns) continue;
    uint64_t first = ss.start_ns - ss.start_ns % B;
    const uint64_t last = (ss.stop_ns - 1) - (ss.stop_ns - 1) % B;
    // The times come from workers: an interval reaching back to 0 would
    // touch billions of buckets. Any bucket more than kMaxBuckets below this
    // interval's last one has kMaxBuckets newer ones and is trimmed below
    // anyway, so starting at the oldest that can survive changes nothing.
    const uint64_t keep_span = (kMaxBuckets - 1) * B;
    if (last - first > keep_span) first = last - keep_span;
    for (uint64_t b = first;; b += B) {
      // A bucket end past the largest time is past any stop.
      const uint64_t end = b > UINT64_MAX - B ? ss.stop_ns : std::min(b + B, ss.stop_ns);
      const uint64_t overlap = end - std::max(ss.start_ns, b);
      // Nearly every interval falls in the newest bucket: no search for it.
      WorkerActivityAccum& acc =
          !activity.empty() && activity.rbegin()->first == b ? activity.rbegin()->second : activity[b];
      const double x = static_cast<double>(overlap) / 500'000'000.0;
      switch (ss.action) {
        case StartstopAction::Compute:
          // A lookup that adds a prefix may move the bucket's other sums,
          // the one remembered among them: it is replaced at once.
          if (last_sum_.sum == nullptr || last_sum_.bucket != b || !last_sum_.prefix.same_storage(prefix)) {
            last_sum_ = LastSum{b, prefix, &acc.prefixes[prefix]};
          }
          *last_sum_.sum += x;
          break;
        case StartstopAction::Deserialize:
        case StartstopAction::Transfer:
          acc.transfer_cores += x;
          break;
        case StartstopAction::Disk:
          acc.disk_cores += x;
          break;
        case StartstopAction::Erred:
          break;
      }
      if (b == last) break;
    }
  }
  while (activity.size() > kMaxBuckets) {
    activity.erase(activity.begin());
    last_sum_ = LastSum{};
  }
}

std::vector<TaskStreamEvent> TaskStreamBuffer::drain_events() {
  std::vector<TaskStreamEvent> out;
  out.reserve(events.size());
  drain_newest(events.size(), [&](const TaskStreamRecord& r) { out.push_back(r.to_event()); });
  return out;
}

std::map<uint64_t, WorkerActivityAccum> TaskStreamBuffer::take_activity() {
  std::map<uint64_t, WorkerActivityAccum> out;
  out.swap(activity);
  last_sum_ = LastSum{};
  return out;
}

}  // namespace lorvik::scheduler
