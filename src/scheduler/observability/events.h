// The event log reports: the newest events that pass a filter by key,
// worker, kind and time, and one key's story, oldest first. A row holds its
// own copy of the event, with every text of outside origin (a transfer's
// failure text, a client event's kind and metadata) cut to a bounded length
// with a marker, so that no row is larger than a few kilobytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/observability/queries.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

inline constexpr uint64_t kEventsDefaultLimit = 200;
inline constexpr uint64_t kEventsMaxLimit = 2000;
// The story keeps the newest events of the key up to this many; `total`
// counts them all.
inline constexpr size_t kStoryEventCap = 2000;
// The pairs of one client event a row shows; the rest are left out.
inline constexpr size_t kEventMetadataCap = 64;

// One event as a row: written as the events report's object (`EventInfo`)
// or as a story row with its per-kind details.
struct EventRow {
  Event event;
};

struct EventLogCounters {
  uint64_t total = 0;
  uint64_t retained = 0;
  uint64_t capacity = 0;
  uint64_t dropped = 0;
};

struct EventsReport {
  uint64_t timestamp_ms = 0;
  std::vector<EventRow> events;  // newest first
  uint64_t total_matching = 0;
  EventLogCounters log;
};

struct StoryReport {
  uint64_t timestamp_ms = 0;
  std::string key;
  std::vector<EventRow> events;  // oldest first
  uint64_t total = 0;            // every retained event naming the key
  EventLogCounters log;
};

// The filter of the events report, read once per request.
class EventFilter {
 public:
  explicit EventFilter(const EventsQuery& query);
  bool passes(const Event& e) const;

 private:
  uint64_t since_us_ = 0;
  std::optional<std::string> key_;
  std::optional<std::string> worker_;
  // Lower-cased, trimmed pieces of `kind`; any empty piece passes every kind.
  std::optional<std::vector<std::string>> kinds_;
  bool any_kind_ = false;
};

EventsReport compute_events(const SchedulerState& st, const EventsQuery& query, uint64_t timestamp_ms);
StoryReport compute_story(const SchedulerState& st, std::string_view key, uint64_t timestamp_ms);

// A copy of `e` with its texts of outside origin capped.
Event capped_event(const Event& e);

void write_json(JsonWriter& w, const EventsReport& v);
void write_json(JsonWriter& w, const StoryReport& v);

}  // namespace lorvik::scheduler::observability
