/*
 * Answers two questions from the scheduler's event log: which events match a filter, and what
 * happened to one key. Both reports walk the log from oldest to newest and copy only the events
 * they keep, cut to size by capped_event. The filtered report is then reversed to newest first,
 * while the story stays oldest first. The writers choose an event's fields by its type at compile
 * time, as a flat row for the filtered report and as a nested details object for the story.
 */
#include "scheduler/observability/events.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/util/env.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/text_cap.h"

namespace lorvik::scheduler::observability {

namespace {

EventLogCounters counters_of(const SchedulerState& st) {
  const Tables& t = st.tables();
  EventLogCounters c;
  c.total = t.event_log_total;
  c.retained = t.events.size();
  c.capacity = t.events.capacity();
  // Events ever logged less those still held: a total of 1200 with 1000 retained gives 200. The
  // test keeps the unsigned subtraction from wrapping.
  c.dropped = c.total > c.retained ? c.total - c.retained : 0;
  return c;
}

// Whether one of the event's worker fields is `worker`, by the kinds that
// have one; transitions, deps_erred and client events never pass.
bool involves_worker(const Event& e, std::string_view worker) {
  return std::visit(
      [&](const auto& d) -> bool {
        using E = std::decay_t<decltype(d)>;
        // Either end of the transfer is enough. A completed transfer is matched by its receiver
        // alone, in the next branch.
        if constexpr (std::is_same_v<E, event::TransferStart> || std::is_same_v<E, event::TransferFailed>) {
          return d.from_worker.view() == worker || d.to_worker.view() == worker;
        } else if constexpr (std::is_same_v<E, event::TransferComplete>) {
          return d.to_worker.view() == worker;
        } else if constexpr (requires { d.worker.view(); }) {
          // Takes each remaining kind that has a `worker` field with a view. A new kind whose
          // worker field has another name would fall through to false unless it gets a branch.
          return d.worker.view() == worker;
        } else {
          return false;
        }
      },
      e.data);
}

bool starts_with_ignoring_case(std::string_view name, std::string_view piece) {
  // The size test comes first, so a piece longer than the name fails at once. An empty piece
  // matches every name.
  return piece.size() <= name.size() && env::equals_ignore_ascii_case(piece, name.substr(0, piece.size()));
}

}  // namespace

EventFilter::EventFilter(const EventsQuery& query)
    : since_us_(query.since_us.value_or(0)), key_(query.key), worker_(query.worker) {
  if (!query.kind) return;
  // From here on a kind was asked for, and the loop runs at least once. " Task_, worker" gives the
  // pieces "task_" and "worker", while an empty string gives one empty piece.
  kinds_.emplace();
  std::string_view list = *query.kind;
  for (;;) {
    const size_t comma = list.find(',');
    // Without a comma the length is npos, so the last piece is the rest of the list.
    std::string piece(env::trim(list.substr(0, comma)));
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // One empty piece, as in "task,,worker", turns the kind test off for the whole filter, since
    // an empty prefix matches every kind.
    if (piece.empty()) any_kind_ = true;
    kinds_->push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool EventFilter::passes(const Event& e) const {
  // The bound is inclusive: an event at exactly since_us_ passes. The default of 0 drops nothing.
  if (e.timestamp_us < since_us_) return false;
  if (key_ && !e.involves_key(*key_)) return false;
  if (kinds_ && !any_kind_) {
    const std::string_view name = event_kind_name(e.kind());
    bool any = false;
    // The pieces are alternatives and match as prefixes, so "worker" lets both worker_added and
    // worker_removed through. The separate tests of this method must all pass.
    for (const std::string& piece : *kinds_) {
      if (starts_with_ignoring_case(name, piece)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (worker_ && !involves_worker(e, *worker_)) return false;
  return true;
}

// Works on a copy, so the log keeps its full texts. Only failed transfers and client events are
// cut; the other kinds are copied as they are.
Event capped_event(const Event& e) {
  Event out{e.data, e.timestamp_us};
  if (auto* f = std::get_if<event::TransferFailed>(&out.data)) {
    f->reason = capped_text(f->reason, kRowTextCap);
  } else if (auto* c = std::get_if<event::ClientEvent>(&out.data)) {
    c->client_event_kind = capped_text(c->client_event_kind, kRowTextCap);
    // Surplus entries go first, so that only the kept ones are cut in the loop.
    if (c->metadata.size() > kEventMetadataCap) c->metadata.resize(kEventMetadataCap);
    for (auto& [name, value] : c->metadata) {
      name = capped_text(name, kRowTextCap);
      value = capped_text(value, kRowTextCap);
    }
  }
  return out;
}

EventsReport compute_events(const SchedulerState& st, const EventsQuery& query, uint64_t timestamp_ms) {
  EventsReport report;
  report.timestamp_ms = timestamp_ms;
  report.log = counters_of(st);
  // A missing limit becomes the default and a larger one is brought down to the maximum. A limit
  // of 0 gives no rows, but the matches are still counted.
  const uint64_t limit = std::min(query.limit.value_or(kEventsDefaultLimit), kEventsMaxLimit);
  const EventFilter filter(query);
  const EventLog& log = st.tables().events;
  // The newest `limit` matches are the last ones of an oldest-first walk:
  // count them all first, then convert only those past the skipped ones.
  for (size_t i = 0; i < log.size(); ++i) report.total_matching += filter.passes(log.at(i)) ? 1u : 0u;
  const uint64_t keep = std::min(limit, report.total_matching);
  // With 10 matches and a limit of 3, keep is 3 and skip is 7, so the second walk copies matches
  // 8, 9 and 10. keep is at most the number of matches, so this cannot wrap. Both walks must see
  // the same log and use the same filter.
  uint64_t skip = report.total_matching - keep;
  report.events.reserve(static_cast<size_t>(keep));
  for (size_t i = 0; i < log.size() && report.events.size() < keep; ++i) {
    const Event& e = log.at(i);
    if (!filter.passes(e)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    report.events.push_back(EventRow{capped_event(e)});
  }
  // The walk collected the rows oldest first, and the report lists them newest first: 10, 9, 8 in
  // the case above.
  std::reverse(report.events.begin(), report.events.end());
  return report;
}

StoryReport compute_story(const SchedulerState& st, std::string_view key, uint64_t timestamp_ms) {
  StoryReport report;
  report.timestamp_ms = timestamp_ms;
  report.key = std::string(key);
  report.log = counters_of(st);
  const EventLog& log = st.tables().events;
  // Keeps positions instead of events, so that events the cap leaves out are not copied.
  std::vector<size_t> matching;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log.at(i).involves_key(key)) matching.push_back(i);
  }
  // Taken before the cut, so it gives the length of the whole story in the log even when fewer
  // events are returned.
  report.total = matching.size();
  // A long story keeps its newest events, still oldest first.
  const size_t first = matching.size() > kStoryEventCap ? matching.size() - kStoryEventCap : 0;
  report.events.reserve(matching.size() - first);
  for (size_t i = first; i < matching.size(); ++i) report.events.push_back(EventRow{capped_event(log.at(matching[i]))});
  return report;
}

namespace {

void write_metadata(JsonWriter& w, const std::vector<std::pair<std::string, std::string>>& metadata) {
  w.key("metadata").begin_array();
  // Written as an array of pairs and not as an object, so the order and any repeated names
  // survive: [["a","1"],["a","2"]].
  for (const auto& [name, value] : metadata) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
}

std::string_view state_name(SchedulerTaskState s) { return to_string(s); }

// The fields of a transfer kind, the same in an events row and in a story's
// details (where they name the transferred key, not the story's).
template <class E>
void write_transfer(JsonWriter& w, const E& d) {
  w.field("key", d.key.view());
  // A completed transfer is written without a sender. The size is given for a start only, and a
  // failure gives its reason in the place where the other two name the task they serve, if there
  // is one.
  if constexpr (!std::is_same_v<E, event::TransferComplete>) w.field("from_worker", d.from_worker.view());
  w.field("to_worker", d.to_worker.view());
  if constexpr (std::is_same_v<E, event::TransferStart>) w.field("nbytes", d.nbytes);
  if constexpr (std::is_same_v<E, event::TransferFailed>) {
    w.field("reason", d.reason);
  } else {
    if (d.for_task) w.field("for_task", d.for_task->view());
  }
}

template <class E>
constexpr bool kIsTransfer = std::is_same_v<E, event::TransferStart> || std::is_same_v<E, event::TransferComplete> ||
                             std::is_same_v<E, event::TransferFailed>;

// The events report's object: the fields the kind fills, in the record's order.
void write_event_info(JsonWriter& w, const Event& e) {
  w.begin_object();
  w.field("timestamp_us", e.timestamp_us);
  w.field("kind", event_kind_name(e.kind()));
  std::visit(
      [&](const auto& d) {
        using E = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<E, event::Transition>) {
          w.field("key", d.key.view());
          w.field("from_state", state_name(d.from_state));
          w.field("to_state", state_name(d.to_state));
        } else if constexpr (std::is_same_v<E, event::Placed>) {
          w.field("key", d.key.view());
          w.field("worker", d.worker.view());
          w.field("reason", d.reason);
        } else if constexpr (kIsTransfer<E>) {
          write_transfer(w, d);
        } else if constexpr (std::is_same_v<E, event::TaskCompleted>) {
          w.field("key", d.key.view());
          w.field("worker", d.worker.view());
          w.field("nbytes", d.nbytes);
          w.field("duration_us", d.duration_us);
        } else if constexpr (std::is_same_v<E, event::TaskErred> || std::is_same_v<E, event::DataFreed>) {
          w.field("key", d.key.view());
          w.field("worker", d.worker.view());
        } else if constexpr (std::is_same_v<E, event::DepsErred>) {
          w.field("key", d.key.view());
          w.field("cause_key", d.cause_key.view());
        } else if constexpr (std::is_same_v<E, event::WorkerAdded> || std::is_same_v<E, event::WorkerRemoved>) {
          w.field("worker", d.worker.view());
        } else if constexpr (std::is_same_v<E, event::ClientEvent>) {
          if (d.key) w.field("key", d.key->view());
          w.field("client", d.client.view());
          w.field("client_event_kind", d.client_event_kind);
          if (!d.metadata.empty()) write_metadata(w, d.metadata);
        } else {
          // The condition depends on E, so it is checked only when a kind reaches this branch. A
          // new event kind therefore stops the build until it gets a row here.
          static_assert(sizeof(E) == 0, "an event kind without its row");
        }
      },
      e.data);
  w.end_object();
}

// A story row: time, kind name and the kind's own details object.
void write_story_event(JsonWriter& w, const Event& e) {
  w.begin_object();
  w.field("timestamp_us", e.timestamp_us);
  w.field("event_type", event_kind_name(e.kind()));
  // The details leave out the event's own key, because the report names the story's key once at
  // the top. Transfers are the exception.
  w.key("details").begin_object();
  // The last branch takes any kind not named before it, so a new kind with a `worker` field
  // compiles here without a branch of its own and shows only that field.
  std::visit(
      [&](const auto& d) {
        using E = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<E, event::Transition>) {
          w.field("from_state", state_name(d.from_state));
          w.field("to_state", state_name(d.to_state));
        } else if constexpr (std::is_same_v<E, event::Placed>) {
          w.field("worker", d.worker.view());
          w.field("reason", d.reason);
          // The locality figures are left out when the task had no dependencies to place it by.
          // The test compares text, so this string must match the one the event is recorded with.
          if (d.reason != "no_deps") {
            w.field("deps_local", d.deps_local);
            w.field("deps_total", d.deps_total);
            w.field("local_bytes", d.local_bytes);
          }
        } else if constexpr (kIsTransfer<E>) {
          write_transfer(w, d);
        } else if constexpr (std::is_same_v<E, event::TaskCompleted>) {
          w.field("worker", d.worker.view());
          w.field("duration_us", d.duration_us);
          w.field("nbytes", d.nbytes);
        } else if constexpr (std::is_same_v<E, event::DepsErred>) {
          w.field("cause_key", d.cause_key.view());
        } else if constexpr (std::is_same_v<E, event::ClientEvent>) {
          w.field("client", d.client.view());
          w.field("client_event_kind", d.client_event_kind);
          if (!d.metadata.empty()) write_metadata(w, d.metadata);
        } else {
          // task_erred, data_freed, worker_added, worker_removed
          w.field("worker", d.worker.view());
        }
      },
      e.data);
  w.end_object();
  w.end_object();
}

// The log's counters; the two reports name its total differently.
void write_counters(JsonWriter& w, std::string_view total_name, const EventLogCounters& log) {
  w.field(total_name, log.total);
  w.field("event_log_retained", log.retained);
  w.field("event_log_capacity", log.capacity);
  w.field("event_log_dropped", log.dropped);
}

}  // namespace

void write_json(JsonWriter& w, const EventsReport& v) {
  w.begin_object();
  w.field("timestamp_ms", v.timestamp_ms);
  w.key("events").begin_array();
  for (const EventRow& row : v.events) write_event_info(w, row.event);
  w.end_array();
  // Counts the matches before the limit, so it can exceed the number of rows above.
  w.field("total_matching", v.total_matching);
  write_counters(w, "event_log_total", v.log);
  w.end_object();
}

void write_json(JsonWriter& w, const StoryReport& v) {
  w.begin_object();
  w.field("timestamp_ms", v.timestamp_ms);
  w.field("key", v.key);
  w.key("events").begin_array();
  for (const EventRow& row : v.events) write_story_event(w, row.event);
  w.end_array();
  w.field("total", v.total);
  write_counters(w, "total_events_in_log", v.log);
  w.end_object();
}

}  // namespace lorvik::scheduler::observability
