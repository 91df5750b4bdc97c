// Timing spans: the in-process record, its wire form, span queries, and the
// process-wide ring that every thread of every service records into.
//
// The ring has one mutex. A recording thread keeps its newest spans in a stage
// of its own and moves them in several at a time, only ever try-locking the
// ring, so a hot path never waits on a reader. A thread whose stage fills
// while the ring stays busy keeps up to 16,384 spans more beside it; a span
// is dropped only past those. Readers (take_spans, query_spans,
// visit_spans_since) and enable_tracing take the lock blocking, and readers
// first move every thread's staged spans in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvik {

struct SpanEvent {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  const char* name = "";  // static text: a constant, or an interned copy kept for the process
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> metadata;

  // end_ns - start_ns, or 0 when the span ends before it starts.
  uint64_t duration_ns() const { return end_ns >= start_ns ? end_ns - start_ns : 0; }
};

// Wire form of SpanEvent: the same fields, the name owned.
struct SpanEventWire {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  std::string name;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> metadata;

  // Copies every field and the name's text.
  static SpanEventWire from_event(const SpanEvent& event);

  bool operator==(const SpanEventWire&) const = default;
};

// A span query; absent fields do not restrict. Field order is the wire order.
struct SpanFilter {
  std::optional<std::string> name_prefix;
  std::optional<uint64_t> min_duration_ns;
  std::optional<std::string> task_key;
  std::optional<uint64_t> start_ns;  // with end_ns: spans overlapping the open interval
  std::optional<uint64_t> end_ns;
  std::optional<uint64_t> limit;  // not a match condition: the most spans one query returns
  std::optional<uint64_t> min_span_id;

  // Every condition above except `limit`.
  bool matches(const SpanEvent& event) const;

  bool operator==(const SpanFilter&) const = default;
};

// ---- Identifiers -----------------------------------------------------------

// Process-wide counters starting at 1, so 0 never names a real span or trace.
uint64_t next_span_id();
uint64_t next_trace_id();

// ---- Span names ------------------------------------------------------------

// The span names known to the system, in their fixed order.
inline constexpr size_t kKnownSpanNameCount = 63;
extern const char* const kKnownSpanNames[kKnownSpanNameCount];

// Static text for `name`: the table's own constant when the name is known,
// otherwise a private copy kept for the rest of the process (one per distinct
// text). Thread-safe. The returned pointer stays valid until process exit.
const char* intern_span_name(std::string_view name);

// ---- The ring --------------------------------------------------------------

// Ring capacities above this are capped to it: a span ring of that size already
// holds gigabytes, and a larger request is almost certainly a mistyped setting
// that would otherwise exhaust memory once the ring fills.
inline constexpr size_t kMaxTracingCapacity = size_t{1} << 24;

// Switches recording on with a fresh, empty ring of `capacity` events (capped
// to kMaxTracingCapacity), discarding any previous ring. Does nothing when
// recording is already on. Also anchors the process clock on first use.
// If the ring's storage cannot be reserved, recording stays as it was and an
// error is logged.
void enable_tracing(size_t capacity);

// Clears the enabled flag only; the ring keeps its events for reading.
void disable_tracing();

// Acquire load of the enabled flag.
bool tracing_enabled();

// Offers a finished span to the ring; never blocks on a reader, never
// reports. Dropped when recording is off, or when the ring has stayed busy
// while the thread recorded more spans than its stage and overflow hold. A full ring evicts its oldest event; with capacity 0 it
// keeps just the newest. Every reader afterwards sees it.
void record_span(SpanEvent event);

// The longest task key a span keeps without a list of its own: such a span
// (one key, no metadata) is built, recorded and stored without touching the
// heap.
inline constexpr size_t kSpanInlineKeyBytes = 77;

// record_span of `event` with `key` as its only key, for an event without keys
// or metadata: the same record, without building the list.
void record_span_with_key(const SpanEvent& event, std::string_view key);

// Offers a finished timing span of the services' own work: a fresh span id,
// trace id and parent 0.
void record_timing_span(const char* name, uint64_t start_ns, uint64_t end_ns, std::vector<std::string> keys,
                        std::optional<uint64_t> count, std::vector<std::pair<std::string, std::string>> metadata);

// Removes and returns every event, oldest first; the ring keeps its capacity.
std::vector<SpanEvent> take_spans();

struct SpanQueryResult {
  std::vector<SpanEvent> events;  // oldest first
  uint64_t total = 0;             // events in the ring when queried
};

// Copies of the newest matching events, at most `limit`, walking back from the
// newest and stopping at the first event whose id is not above `min_span_id`.
SpanQueryResult query_spans(const SpanFilter& filter);

// query_spans for a poller, walking only the events recorded since its
// previous call: `position` counts the events recorded into the ring (across
// rings, for the process) when it last looked, 0 before its first call, and
// is moved to now. For a poller that sets its `min_span_id` to the id of the
// newest event each non-empty answer gave it, the answer is query_spans' own:
// the events it skips were walked by the previous call, which found no match
// among those newer than that event and stopped at it. So a poll costs the
// new events, not the distance back to the poller's mark, which can be the
// whole ring when its matches are rare.
SpanQueryResult query_spans_since(const SpanFilter& filter, uint64_t& position);

// One poller's part in a shared walk: its query and what sees its answer.
struct SpanVisitor {
  SpanFilter filter;
  std::function<void(const SpanEvent&)> visit;
};

// query_spans_since without the copies, for pollers that keep one position
// between them: each visitor sees, in place and newest first, the events
// query_spans_since with its own filter would answer from that position, under
// the ring's lock (it must not record spans). The new events are walked once
// for all of them, and the walk ends when every visitor's answer is complete.
void visit_spans_since(std::span<const SpanVisitor> visitors, uint64_t& position);

// The events recorded into the ring so far, for the process: a position
// for the call below. Moves the threads' staged spans in first when the
// ring's lock is free; never waits for it.
uint64_t spans_recorded();

// visit_spans_since as it would have answered when spans_recorded() gave
// `until`: the events recorded since are passed over, and `position` moves to
// `until`. So a poller can note where an answer ends on one thread and walk
// for it later on another. Events of the answer that the ring has overwritten
// meanwhile are not shown.
void visit_spans_since(std::span<const SpanVisitor> visitors, uint64_t& position, uint64_t until);

// ---- Scoped spans ----------------------------------------------------------

// An open span. Records itself (end_ns = now_ns) when it goes out of scope on
// any path. Move-only; a moved-from guard records nothing. Belongs to the
// thread that opened it.
class SpanGuard {
 public:
  // Opens a span with a fresh id and start_ns = now_ns, or nothing when
  // recording is off (one atomic load).
  static std::optional<SpanGuard> open(const char* name, uint64_t trace_id, uint64_t parent_span_id,
                                       std::vector<std::string> keys = {});

  SpanGuard(SpanGuard&& other) noexcept;
  SpanGuard& operator=(SpanGuard&& other) noexcept;
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard();

  // open() with `key` as the only key: a key of up to kSpanInlineKeyBytes is
  // kept in the guard itself, so the span allocates nothing.
  static std::optional<SpanGuard> open_with_key(const char* name, uint64_t trace_id, uint64_t parent_span_id,
                                                std::string_view key);
  // open_with_key() starting at `start_ns`, a now_ns() time the caller has
  // just taken (the end of the span before it, say).
  static std::optional<SpanGuard> open_with_key_at(const char* name, uint64_t trace_id, uint64_t parent_span_id,
                                                   std::string_view key, uint64_t start_ns);

  // Records the span, ending now, and returns its end; the guard records
  // nothing more. 0 from a guard already spent.
  uint64_t close();

  void set_count(uint64_t count) { event_.count = count; }
  uint64_t span_id() const { return event_.span_id; }
  uint64_t trace_id() const { return event_.trace_id; }

 private:
  // Only open() can name it: the guard is built in the optional it returns,
  // as a worker records several spans per task and each move of a guard
  // copies its whole event.
  struct Opening {
    explicit Opening() = default;
  };

 public:
  // Takes a fresh span id, then start_ns = now_ns (or `start_ns` if given).
  SpanGuard(Opening, const char* name, uint64_t trace_id, uint64_t parent_span_id,
            std::optional<uint64_t> start_ns = std::nullopt);

 private:
  void take_from(SpanGuard& other);
  // Records the span if live; its end, or 0.
  uint64_t finish();
  // The keyed openers' one body; starts now without `start_ns`.
  static std::optional<SpanGuard> open_keyed(const char* name, uint64_t trace_id, uint64_t parent_span_id,
                                             std::string_view key, std::optional<uint64_t> start_ns);

  SpanEvent event_;  // everything but end_ns, which is stamped at the end
  bool live_ = false;
  // The only key, when it is kept here rather than in event_.keys.
  bool has_inline_key_ = false;
  uint8_t inline_key_size_ = 0;
  char inline_key_[kSpanInlineKeyBytes];
};

// A guard whose only key is `key`, or nothing when recording is off.
std::optional<SpanGuard> span_with_key(uint64_t trace_id, uint64_t parent_span_id, const char* name,
                                       std::string_view key);

// ---- Metadata --------------------------------------------------------------

// The four metadata pairs of a span that moved a compressed payload:
// uncompressed_bytes, compressed_bytes, compression_ratio (c / u) and
// compression_factor (u / c), ratios with six decimals and 0.000000 for a zero
// divisor.
std::vector<std::pair<std::string, std::string>> byte_metadata(uint64_t uncompressed_bytes,
                                                               uint64_t compressed_bytes);

}  // namespace lorvik
