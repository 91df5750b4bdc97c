/*
 * Gathers one dashboard update from the scheduler's state and writes it out as JSON. A build
 * clears the update it is given, fills in the status, one row per worker, the newest task events,
 * the activity buckets and the time series, and moves the builder's baselines and cutoff forward
 * so that the next build reports only what came after. The two span streams are filled either
 * during the build or when the update is first read; waiting updates are walked in the order they
 * were built, because they share one set of cursors. Writing an update settles its spans first,
 * then goes through tables of fields, while the task and span arrays take a faster path through a
 * small text buffer.
 */
#include "scheduler/observability/update.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <compare>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <tuple>

#include "core/tracing/span.h"
#include "core/util/numeric.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

// ---- JSON forms of core records (declared before any write of them) --------

template <>
struct JsonOf<Startstop> {
  // The names are indexed by the enum's numeric value, so their order has to follow it. A value
  // past the fifth is written as "compute" instead of reading beyond the array. The writer of
  // DashboardTaskEvents has its own table in the same order, and the two must change together.
  static void write(JsonWriter& w, const Startstop& s) {
    static constexpr const char* kActions[] = {"compute", "deserialize", "transfer", "disk", "erred"};
    const auto index = static_cast<size_t>(s.action);
    w.begin_object();
    w.field("action", index < std::size(kActions) ? kActions[index] : "compute");
    w.field("start_ns", s.start_ns);
    w.field("stop_ns", s.stop_ns);
    w.end_object();
  }
};

template <>
struct JsonOf<ClientMetricsPoint> {
  static void write(JsonWriter& w, const ClientMetricsPoint& p) {
    w.begin_object();
    w.field("timestamp_ns", p.timestamp_ns);
    w.field("cpu_percent", p.cpu_percent);
    w.field("memory_bytes", p.memory_bytes);
    w.end_object();
  }
};

namespace {

using S = SchedulerTaskState;

// The test comes before the addition because an unsigned sum would wrap unnoticed. With a =
// UINT64_MAX - 1 and b = 3, a is above UINT64_MAX - 3, so the result is UINT64_MAX and not 1.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Monotonic, so a change of the wall clock can't distort a measured duration. Only the difference
// between two readings has a meaning; build_into takes its timestamps from the sample instead.
uint64_t steady_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Joins what the scheduler keeps about a worker with the metrics held for it. The two sources
// share a field name: memory_used is the metrics' memory_bytes, memory_total the worker state's
// own memory_bytes.
DashboardWorkerRow worker_row(const SchedWorkerState& ws) {
  const WorkerMetrics& m = ws.metrics;
  DashboardWorkerRow r;
  r.address = ws.address.str();
  r.instance_type = ws.instance_type;
  r.nthreads = ws.nthreads;
  r.cpu_percent = m.cpu_percent;
  r.memory_used = m.memory_bytes;
  r.memory_total = ws.memory_bytes;
  r.gil_wait_pct = m.gil_wait_pct;
  r.send_bandwidth = m.send_bandwidth;
  r.recv_bandwidth = m.recv_bandwidth;
  r.external_send_bandwidth = m.external_send_bandwidth;
  r.external_recv_bandwidth = m.external_recv_bandwidth;
  r.logical_send_bandwidth = m.logical_send_bandwidth;
  r.logical_recv_bandwidth = m.logical_recv_bandwidth;
  r.spill_bandwidth = m.spill_bandwidth;
  r.unspill_bandwidth = m.unspill_bandwidth;
  r.device_write_bandwidth = m.device_write_bandwidth;
  r.device_read_bandwidth = m.device_read_bandwidth;
  r.tasks_processing = ws.processing.size();
  r.tasks_in_memory = ws.has_what.size();
  r.occupancy = ws.occupancy;
  r.spilled_bytes = m.spilled_bytes;
  r.cumulative_spill_bytes = m.cumulative_spill_bytes;
  r.cumulative_unspill_bytes = m.unspill_bytes;
  r.cumulative_spill_compressed_bytes = m.cumulative_spill_compressed_bytes;
  r.cumulative_unspill_compressed_bytes = m.unspill_compressed_bytes;
  // Time spent writing and time spent in fsync go out as one figure: 300 ns and 200 ns give 500.
  r.cumulative_spill_write_ns = sat_add(m.spill_write_ns, m.spill_fsync_ns);
  r.cumulative_unspill_read_ns = m.unspill_read_ns;
  r.paused = m.paused;
  r.bytes_sent = m.bytes_sent;
  // The figure is a signed count on the wire's other side: a wrapped one reads as nothing.
  r.bytes_received = static_cast<int64_t>(m.bytes_received) < 0 ? 0 : m.bytes_received;
  r.send_count = m.send_count;
  r.wire_bytes_sent = m.wire_bytes_sent;
  r.send_queue_ns = m.send_queue_ns;
  r.send_write_queue_ns = m.send_write_queue_ns;
  r.compress_ns = m.compress_ns;
  r.recv_wire_ns = m.recv_wire_ns;
  r.recv_queue_ns = m.recv_queue_ns;
  r.decompress_ns = m.decompress_ns;
  r.serialize_ns = m.serialize_ns;
  r.deserialize_ns = m.deserialize_ns;
  r.exec_call_ns = m.exec_call_ns;
  r.waiting_count = m.waiting_count;
  r.inbound_in_flight_bytes = m.inbound_in_flight_bytes;
  r.transfer_send_serialized_bytes = m.transfer_send_serialized_bytes;
  r.transfer_send_compressed_bytes = m.transfer_send_compressed_bytes;
  r.spill_serialized_bytes = m.spill_serialized_bytes;
  r.spill_compressed_bytes = m.spill_compressed_bytes;
  r.unspill_current_compressed_bytes = m.unspill_current_compressed_bytes;
  r.unspill_decompressed_bytes = m.unspill_decompressed_bytes;
  r.transient_memory_bytes = m.transient_memory_bytes;
  r.allocator_arena_bytes = m.allocator_arena_bytes;
  r.allocator_allocated_bytes = m.allocator_allocated_bytes;
  r.allocator_free_bytes = m.allocator_free_bytes;
  r.allocator_mmap_bytes = m.allocator_mmap_bytes;
  r.allocator_releasable_top_bytes = m.allocator_releasable_top_bytes;
  return r;
}

// Turns one accumulated bucket into its report form. Prefixes with 1e-9 cores or fewer are
// dropped, and compute_cores is the sum of those kept, so the listed parts add up to the total:
// 2.0, 0.5 and 1e-12 give two entries and 2.5.
ActivityBucket activity_bucket(uint64_t start_ns, const WorkerActivityAccum& accum) {
  ActivityBucket b;
  b.start_ns = start_ns;
  b.end_ns = start_ns + TaskStreamBuffer::kBucketNs;
  b.transfer_cores = accum.transfer_cores;
  b.disk_cores = accum.disk_cores;
  for (const auto& [prefix, cores] : accum.prefixes) {
    if (cores > 1e-9) b.prefixes.push_back(PrefixCores{prefix.str(), cores});
  }
  // Passing y before x puts the most cores first. Equal values fall back to the prefix's name, so
  // the order doesn't depend on how the accumulator iterates.
  std::sort(b.prefixes.begin(), b.prefixes.end(), [](const PrefixCores& x, const PrefixCores& y) {
    const auto order = std::strong_order(y.cores, x.cores);
    if (order != 0) return order < 0;
    return x.prefix < y.prefix;
  });
  // Negative zero is the exact identity of floating-point addition, and it is also the result when
  // no prefix was kept; it compares equal to 0. Summing after the sort keeps the rounding the same
  // for the same set of values.
  double sum = -0.0;
  for (const PrefixCores& p : b.prefixes) sum += p.cores;
  b.compute_cores = sum;
  return b;
}

// One stream's part in the span walk: the spans under `prefix` newer than
// `cursor`, the newest kUpdateSpansPerStream of them, with the cursor moved to
// the newest; `skip` names one span that counts toward that bound but is left
// out.
struct SpanStream {
  // Also the part cut from the front of each name: "scheduler.x" goes out as "x".
  std::string_view prefix;
  // Refers to the owner's stored span id, which the walk overwrites.
  uint64_t& cursor;
  // When set, the span's trace id and keys go out too; otherwise both are withheld.
  bool client = false;
  // Compared with the full name, prefix included. Empty means that nothing is skipped.
  std::string_view skip;
  DashboardSpans& out;
};

// Both streams' new spans, oldest first, from one walk over what was recorded
// since the previous update (`position`): the ring holds every thread's spans,
// and walking back to a cursor that moves only with a stream's rare spans would
// cost the whole ring on every update, with the ring's lock held against every
// recording thread. Each stream's answer is what a walk of its own would give;
// one shared walk reads each of the other threads' new spans, most of them
// the in-process worker's, once instead of once per stream. The spans are
// read in place: their names are kept for the process, so a stream span needs
// no copy of its text, and one without keys or metadata no allocation.
void take_new_spans(std::initializer_list<SpanStream> streams, uint64_t& position, uint64_t until) {
  std::vector<SpanVisitor> visitors;
  visitors.reserve(streams.size());
  for (const SpanStream& stream : streams) {
    SpanVisitor v;
    v.filter.name_prefix = std::string(stream.prefix);
    v.filter.limit = kUpdateSpansPerStream;
    // Copied before the walk begins, so moving the cursor during the walk doesn't shift the
    // filter.
    v.filter.min_span_id = stream.cursor;
    // Spans arrive newest first, so the first call is the one that sets the cursor. The flag lives
    // in the lambda, one per stream, which is why it is mutable. The stream is captured by
    // reference, which holds because the visitors don't outlive this call.
    v.visit = [&stream, newest = true](const SpanEvent& span) mutable {
      // Done before the skip test, so a skipped span still moves the cursor. If ids 90 and 88
      // arrive and 90 is skipped, the cursor is 90; without the flag, 88 would pull it back.
      if (newest) stream.cursor = span.span_id;
      newest = false;
      const std::string_view name(span.name);
      if (!stream.skip.empty() && name == stream.skip) return;
      stream.out.add(name.substr(stream.prefix.size()), span.start_ns, span.end_ns,
                     stream.client ? std::optional<uint64_t>(span.trace_id) : std::nullopt, span.count,
                     stream.client ? std::span<const std::string>(span.keys) : std::span<const std::string>(),
                     span.metadata);
    };
    visitors.push_back(std::move(v));
  }
  visit_spans_since(visitors, position, until);
  // Turns newest first into oldest first. The whole list is reversed, so it has to be empty when
  // the walk starts, as it is after the update's clear.
  for (const SpanStream& stream : streams) stream.out.reverse();
}

}  // namespace

// Room for one interval per row is a guess; a row may have more, and the list then grows as usual.
void DashboardTaskEvents::reserve(size_t rows, size_t text_bytes) {
  rows_.reserve(rows);
  intervals_.reserve(rows);
  text_.reserve(text_bytes);
}

// The remembered worker text is a position in text_, so it must go when the text goes; kept, it
// would point at unrelated bytes of the next batch.
void DashboardTaskEvents::clear() {
  text_.clear();
  intervals_.clear();
  rows_.clear();
  last_worker_ = nullptr;
  last_worker_text_ = Text{};
}

// Rows hold positions in the other two lists, so the three are emptied together.
void DashboardSpans::clear() {
  rows_.clear();
  keys_.clear();
  metadata_.clear();
}

// The keys and metadata of all rows lie end to end in two shared lists, and a row records where
// its part starts and how long it is. The start is read before the append: with 3 keys stored, a
// span with 2 gets keys_at 3 and key_count 2, and the next span starts at 5.
void DashboardSpans::add(std::string_view name, uint64_t start_ns, uint64_t stop_ns,
                         std::optional<uint64_t> trace_id, std::optional<uint64_t> count,
                         std::span<const std::string> keys,
                         std::span<const std::pair<std::string, std::string>> metadata) {
  Row& row = rows_.emplace_back();
  row.name = name;
  row.start_ns = start_ns;
  row.stop_ns = stop_ns;
  row.trace_id = trace_id;
  row.count = count;
  row.keys_at = keys_.size();
  row.key_count = keys.size();
  keys_.insert(keys_.end(), keys.begin(), keys.end());
  row.metadata_at = metadata_.size();
  row.metadata_count = metadata.size();
  metadata_.insert(metadata_.end(), metadata.begin(), metadata.end());
}

// Only the rows turn round. Their positions in the shared lists stay valid, and the keys within a
// span keep their order.
void DashboardSpans::reverse() { std::reverse(rows_.begin(), rows_.end()); }

// Puts a span together from its row without copying the keys or metadata: both are views into this
// object's lists, and a later add or clear can leave them dangling. The index must be below
// size().
StreamSpan DashboardSpans::operator[](size_t i) const {
  const Row& r = rows_[i];
  StreamSpan s;
  s.name = r.name;
  s.start_ns = r.start_ns;
  s.stop_ns = r.stop_ns;
  s.trace_id = r.trace_id;
  s.count = r.count;
  s.keys = std::span<const std::string>(keys_).subspan(r.keys_at, r.key_count);
  s.metadata = std::span<const std::pair<std::string, std::string>>(metadata_).subspan(r.metadata_at, r.metadata_count);
  return s;
}

// Fills both span streams of one update and moves the shared cursors and position. It takes no
// lock itself: the callers hold walk_mu_. Spans recorded past the mark `until` are left for a
// later walk.
void PendingSpanWalks::walk(DashboardUpdate& u, uint64_t until) {
  // A busy scheduler records about as many spans from one update to the next:
  // sized once, the list is not regrown a dozen times while the walk fills it.
  u.scheduler_stream.reserve(last_scheduler_spans_);
  take_new_spans({SpanStream{"scheduler.", last_scheduler_span_id_, false, "scheduler.metrics", u.scheduler_stream},
                  SpanStream{"client.", last_client_span_id_, true, {}, u.client_stream}},
                 span_position_, until);
  last_scheduler_spans_ = u.scheduler_stream.size();
}

// Updates still waiting are walked first: the cursors move only forward, so walking this one first
// would give it the spans that belong to them. settle_through takes walk_mu_ itself, so the lock
// here comes after it. UINT64_MAX stands for every waiting update in the first call and for no
// upper bound in the second.
void PendingSpanWalks::walk_now(DashboardUpdate& u) {
  settle_through(UINT64_MAX);
  std::lock_guard lock(walk_mu_);
  walk(u, UINT64_MAX);
}

// Puts the walk off until the update is read. The count of spans recorded so far is kept as the
// bound, so a late walk stops where one made now would have. The queue holds a plain pointer, so
// the update must stay alive and in place until settled; in return the update shares ownership of
// this object.
void PendingSpanWalks::defer(DashboardUpdate& u) {
  u.pending_spans = shared_from_this();
  u.pending_seq = ++built_;
  const Waiting waiting{&u, spans_recorded(), u.pending_seq};
  std::lock_guard lock(waiting_mu_);
  waiting_.push_back(waiting);
}

// Walks the waiting updates up to and including `seq`, oldest first. With 4, 5 and 6 waiting, a
// call for 5 walks 4, then 5, and leaves 6; a later call for 4 returns on this first test. The
// acquire load pairs with the release store below, so a reader that passes here also sees the rows
// the walk wrote.
void PendingSpanWalks::settle_through(uint64_t seq) {
  if (settled_through_.load(std::memory_order_acquire) >= seq) return;
  // Held through the whole loop, so a second reader of the same update waits until it is filled
  // and then finds nothing left to do.
  std::lock_guard walking(walk_mu_);
  for (;;) {
    Waiting next;
    {
      // Guards only the queue and is released before the walk, so a build that defers its spans
      // doesn't wait for a walk to finish.
      std::lock_guard lock(waiting_mu_);
      if (waiting_.empty() || waiting_.front().seq > seq) return;
      next = waiting_.front();
      waiting_.pop_front();
    }
    walk(*next.update, next.until);
    // Published only after the walk; any earlier, another thread could take the fast path and read
    // half-filled streams.
    settled_through_.store(next.seq, std::memory_order_release);
  }
}

// Fills the streams even though the update is const here, through the pointer that defer kept. An
// update with no pending walk is left alone, and a repeated call ends at the first test in
// settle_through.
void settle_spans(const DashboardUpdate& update) {
  if (update.pending_spans) update.pending_spans->settle_through(update.pending_seq);
}

// Readies the update for reuse. The build appends to the lists and sets latest_client_metric only
// when some client has a point, so anything left here would show up again as current.
void DashboardUpdate::clear() {
  status = DashboardStatus{};
  workers.clear();
  task_stream.clear();
  worker_activity.clear();
  scheduler_stream.clear();
  client_stream.clear();
  scheduler_timeseries.clear();
  client_timeseries.clear();
  latest_client_metric.reset();
  active_client_phases.clear();
  prefixes.clear();
  graph_generation = 0;
  pending_spans.reset();
  pending_seq = 0;
}

// Returns a position and a length, not a view, because text_ may move its bytes when it grows.
DashboardTaskEvents::Text DashboardTaskEvents::add_text(std::string_view s) {
  const Text t{text_.size(), s.size()};
  text_.append(s);
  return t;
}

// Copies one event into the shared text and interval stores, and keeps only positions in the row.
void DashboardTaskEvents::add(std::string_view key, const SharedString& worker, uint64_t thread_id,
                              std::span<const Startstop> startstops, bool erred, const std::string* exception_text) {
  Row row;
  row.key = add_text(key);
  // The rows' workers are a handful of shared values: one text per run.
  if (rows_.empty() || worker.data() != last_worker_) {
    // Workers are compared by the address of their text, not by content, so an equal text held
    // elsewhere is simply stored again. A run of A, A, B, A stores A, B, A.
    last_worker_ = worker.data();
    last_worker_text_ = add_text(worker.view());
  }
  row.worker = last_worker_text_;
  row.thread_id = thread_id;
  row.intervals_at = intervals_.size();
  row.interval_count = startstops.size();
  intervals_.insert(intervals_.end(), startstops.begin(), startstops.end());
  row.erred = erred;
  // Without an exception the row's field stays absent and its JSON key is left out; an empty text
  // still counts as present.
  if (exception_text) row.exception_text = add_text(*exception_text);
  rows_.push_back(row);
}

// Turns the stored positions back into views. They point into this object's stores, so they hold
// only until the next add or clear.
DashboardTaskEvent DashboardTaskEvents::operator[](size_t i) const {
  const Row& r = rows_[i];
  DashboardTaskEvent e;
  e.key = text(r.key);
  e.worker = text(r.worker);
  e.thread_id = r.thread_id;
  e.startstops = std::span<const Startstop>(intervals_).subspan(r.intervals_at, r.interval_count);
  e.erred = r.erred;
  if (r.exception_text) e.exception_text = text(*r.exception_text);
  return e;
}

// The lookups happen once, here, so that a read is only a few atomic loads. A timer the registry
// doesn't have at this moment stays null for the reader's whole life.
LoopTimerReader::LoopTimerReader(const metrics::Registry& registry) {
  for (size_t i = 0; i < kLoopTimerCategories; ++i) timers_[i] = registry.timer(kLoopTimers[i].timer);
  busy_since_ = registry.cell(kSenderBusySince);
}

// Relaxed loads suffice because each total stands alone. They aren't taken at one common instant,
// so categories may differ slightly in age. A missing timer leaves its entry at the default.
LoopTimerTotals LoopTimerReader::read() const {
  LoopTimerTotals t;
  for (size_t i = 0; i < kLoopTimerCategories; ++i) {
    if (timers_[i]) t.total_ns[i] = timers_[i]->total_ns.load(std::memory_order_relaxed);
  }
  if (busy_since_) t.sender_busy_since_ns = busy_since_->load(std::memory_order_relaxed);
  return t;
}

// Runs on every build but does its work only when the state's registry is another object than the
// one bound before. The state's metrics pointer must be set.
void DashboardUpdateBuilder::bind_metrics(const SchedulerState& st) {
  metrics::Registry& registry = *st.tables().cells.metrics;
  if (bound_registry_ == &registry) return;
  // The builder's own timer first, so that the reader finds it.
  own_metrics_ = registry.block<UpdateMetrics>();
  timers_.emplace(registry);
  bound_registry_ = &registry;
}

DashboardUpdate DashboardUpdateBuilder::build(SchedulerState& st, const ProcessSample& sample) {
  bind_metrics(st);
  // timers_ is empty until the first binding, so bind_metrics has to come before this read.
  return build(st, sample, timers_->read());
}

void DashboardUpdateBuilder::build_into(DashboardUpdate& u, SchedulerState& st, const ProcessSample& sample) {
  bind_metrics(st);
  build_into(u, st, sample, timers_->read());
}

DashboardUpdate DashboardUpdateBuilder::build(SchedulerState& st, const ProcessSample& sample,
                                              const LoopTimerTotals& timers) {
  DashboardUpdate u;
  build_into(u, st, sample, timers);
  // A waiting update must not move: this one is walked for before it does.
  settle_spans(u);
  return u;
}

// Building consumes: it drains task events and takes activity buckets from the state, and moves
// this builder's timer baselines, span cursors and last_update_ns_. One builder therefore serves
// one sequence of updates; a second one on the same state would miss the events the first had
// taken.
void DashboardUpdateBuilder::build_into(DashboardUpdate& u, SchedulerState& st, const ProcessSample& sample,
                                        const LoopTimerTotals& timers) {
  // Needed here too, since a caller may come straight in with timer totals of its own, and
  // own_metrics_ is used at the end.
  bind_metrics(st);
  // Looks for the cloud's details on each build until they are there. Once taken they are kept,
  // and the lock isn't touched again. The explicit reset matters because an optional that was
  // moved from still counts as holding a value.
  if (!cloud_ && cloud_cell_) {
    std::lock_guard lock(cloud_cell_->mutex);
    cloud_ = std::move(cloud_cell_->value);
    cloud_cell_->value.reset();
  }
  // Times the build itself. The cutoffs and the new sample use `now`, which comes from the process
  // sample.
  const uint64_t started = steady_ns();
  const uint64_t now = sample.timestamp_ns;
  u.clear();

  uint64_t waiting = 0, processing = 0, memory = 0, ready = 0;
  // Totals come from the counts kept per prefix, so the cost follows the number of prefixes, not
  // of tasks. Ready means queued plus no-worker; it goes into the sample below, not into the
  // status, and one operand is widened so that the sum is done in 64 bits.
  for (const TaskPrefixState& p : st.tables().prefixes) {
    waiting += p.state_counts[static_cast<size_t>(S::Waiting)];
    processing += p.state_counts[static_cast<size_t>(S::Processing)];
    memory += p.state_counts[static_cast<size_t>(S::Memory)];
    ready += uint64_t{p.state_counts[static_cast<size_t>(S::Queued)]} + p.state_counts[static_cast<size_t>(S::NoWorker)];
  }
  u.status.workers = st.worker_count();
  u.status.clients = st.tables().clients.size();
  u.status.tasks = st.task_count();
  u.status.tasks_processing = processing;
  u.status.tasks_memory = memory;
  u.status.tasks_waiting = waiting;
  u.status.memory_total = sample.total_memory_bytes;
  if (cloud_) {
    u.status.cloud = cloud_->provider;
    u.status.region = cloud_->region;
  }
  // Errors from the scheduler's own log and those counted for the workers, as one figure.
  u.status.error_log_count = sat_add(st.log_buffer().errors(), st.tables().worker_error_log_total);

  u.workers.reserve(st.worker_count());
  for (const auto& ws : st.workers()) u.workers.push_back(worker_row(*ws));

  TaskStreamBuffer& stream = st.task_stream_buffer();
  const size_t rows = std::min(stream.events.size(), kUpdateTaskEvents);
  // Allows 48 bytes of text per event: 200 events reserve 9,600. Too low a guess costs only
  // regrowth.
  u.task_stream.reserve(rows, rows * 48);
  stream.drain_newest(kUpdateTaskEvents, [&](const TaskStreamRecord& r) {
    u.task_stream.add(r.key.view(), r.worker, r.thread_id, r.startstops(), r.erred, r.exception_text());
  });

  for (const auto& [start_ns, accum] : st.task_stream_buffer().take_activity()) {
    u.worker_activity.push_back(activity_bucket(start_ns, accum));
  }

  // Deferred, the cost of the walk falls on the first reader of the update and not on the build.
  // From here on the update may not be moved until it is settled.
  if (spans_on_reading_) {
    spans_->defer(u);
  } else {
    spans_->walk_now(u);
  }

  SchedulerSample point;
  point.timestamp_ns = now;
  point.cpu_percent = sample.cpu_percent;
  point.memory_bytes = sample.rss_bytes;
  // The timers are running totals, and a sample holds their growth since the previous build: 500,
  // then 800, gives 300. Should a total be below its baseline, the saturating subtraction gives 0
  // where a plain one would wrap to a huge value.
  for (size_t i = 0; i < kLoopTimerCategories; ++i) {
    const uint64_t total = timers.total_ns[i];
    uint64_t delta = sat_sub_u64(total, timer_baseline_[i]);
    timer_baseline_[i] = total;
    if (i == kSenderBusyCategory) {
      // A send still under way counts up to now; the next sample subtracts it.
      const uint64_t in_progress =
          timers.sender_busy_since_ns == 0 ? 0 : sat_sub_u64(now, timers.sender_busy_since_ns);
      // Takes back what the previous sample had already counted of the same send. A send begun at
      // 100 and sampled at 400 counts 300. It ends at 500, adding 400 to the total; the sample at
      // 600 then gets 400 + 0 - 300 = 100, so the two add up to 400. A start of zero means no send
      // is under way, and the start must be on the same clock as `now`.
      delta = sat_sub_u64(sat_add(delta, in_progress), sender_in_progress_baseline_);
      sender_in_progress_baseline_ = in_progress;
    }
    point.loop_ns[i] = delta;
  }
  point.tasks_completed = st.tables().cells.counters->tasks_completed.load(std::memory_order_relaxed);
  point.ready_tasks = ready;
  // The oldest goes before the new one is added, so the history stays within its bound.
  if (timeseries_.size() >= kSchedulerSampleHistory) timeseries_.pop_front();
  timeseries_.push_back(point);

  // Only points strictly later than the previous update go out. The one just added is included
  // when its own time passes that test.
  for (const SchedulerSample& s : timeseries_) {
    if (s.timestamp_ns > last_update_ns_) u.scheduler_timeseries.push_back(s);
  }
  // The newest point over all clients, new or not, so an update without fresh points still carries
  // one. Each history is taken to end with its newest point, and on equal times the client visited
  // later wins. The pointer is into the state's own history, which doesn't change before the copy
  // below.
  const ClientMetricsPoint* latest = nullptr;
  for (const auto& [client, history] : st.tables().client_metrics) {
    for (const ClientMetricsPoint& p : history) {
      if (p.timestamp_ns > last_update_ns_) u.client_timeseries.push_back(p);
    }
    if (!history.empty() && (!latest || history.back().timestamp_ns >= latest->timestamp_ns)) {
      latest = &history.back();
    }
  }
  // The points were gathered client by client, so they need merging by time; equal times keep the
  // order in which they were gathered.
  std::stable_sort(u.client_timeseries.begin(), u.client_timeseries.end(),
                   [](const ClientMetricsPoint& a, const ClientMetricsPoint& b) {
                     return a.timestamp_ns < b.timestamp_ns;
                   });
  if (latest) u.latest_client_metric = *latest;
  // Unlike the time series, these are sent in full each time: a phase appears in every update
  // built while it is active.
  for (const auto& [client, phase] : st.tables().active_client_phases) {
    u.active_client_phases.push_back(ActiveClientPhaseEvent{
        client.str(), phase.name, phase.start_ns, phase.trace_id,
        phase.key ? std::optional<std::string>(phase.key->str()) : std::nullopt, phase.metadata});
  }
  std::stable_sort(u.active_client_phases.begin(), u.active_client_phases.end(),
                   [](const ActiveClientPhaseEvent& a, const ActiveClientPhaseEvent& b) {
                     return a.start_ns < b.start_ns;
                   });

  u.prefixes = compute_task_prefix_progress(st.tables().prefixes);
  // Moved only after both series were filtered against the old value; set earlier, it would cut
  // out this build's own sample.
  last_update_ns_ = now;
  u.graph_generation = st.tables().graphs_ingested;
  // Recorded at the very end, after this update's timer totals were read, so the cost of a build
  // can show only in a later one. A deferred span walk isn't part of it.
  own_metrics_->dashboard_update.add(sat_sub_u64(steady_ns(), started));
}

// ---- JSON ------------------------------------------------------------------

namespace {

// Text of the update's big arrays, gathered in a buffer of its own and
// appended a few kilobytes at a time: written through the writer, each field
// of a row was four or five calls, each growing the output by a few bytes.
// Strings with nothing to escape are copied in; any other goes through the
// writer's escaping. The caller writes the commas and keys, and flushes
// before writing through the writer again.
class RowText {
 public:
  // The output must outlive this object. Nothing is flushed on destruction, so the caller's last
  // flush is what completes the text.
  explicit RowText(std::string& out) : out_(out) {}
  // at_ points into this object's own buffer, so a copy would write into the original's.
  RowText(const RowText&) = delete;
  RowText& operator=(const RowText&) = delete;

  // `s` is a constant of this file, far shorter than the buffer.
  void literal(std::string_view s) {
    room(s.size());
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  // UINT64_MAX has 20 digits, so once room has returned the conversion always fits. No terminator
  // is written; the returned pointer is the new end.
  void u64(uint64_t v) {
    room(kMaxDigits);
    at_ = std::to_chars(at_, at_ + kMaxDigits, v).ptr;
  }
  // A string over 4,096 bytes, or one that needs escaping, goes straight to the output, after a
  // flush so that it lands behind the text already gathered. Any other fits even an empty buffer
  // with its quotes: 100 plain bytes take 102.
  void string(std::string_view s) {
    if (s.size() > kBytes / 2 || !json_string_is_plain(s)) {
      flush();
      append_json_string(out_, s);
      return;
    }
    room(s.size() + 2);
    *at_++ = '"';
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
    *at_++ = '"';
  }
  // A key's text (with its colon and any comma before it) and its value.
  void member(std::string_view key_text, std::string_view value) {
    literal(key_text);
    string(value);
  }
  void member(std::string_view key_text, uint64_t value) {
    literal(key_text);
    u64(value);
  }
  // Rewinds after appending, so calling it with nothing gathered adds nothing.
  void flush() {
    out_.append(buffer_, at_);
    at_ = buffer_;
  }

 private:
  static constexpr size_t kBytes = 8192;
  static constexpr size_t kMaxDigits = 20;

  // Makes n bytes free by emptying the buffer when needed: with 8,180 bytes used, 12 are left, and
  // a number's 20 cause a flush. It can't provide more than kBytes, so larger pieces must not come
  // this way.
  void room(size_t n) {
    if (static_cast<size_t>(buffer_ + kBytes - at_) < n) flush();
  }

  std::string& out_;
  // Left uninitialized on purpose of cost: only the bytes before at_, which have been written, are
  // ever read.
  char buffer_[kBytes];
  char* at_ = buffer_;
};

void write_metadata(JsonWriter& w, std::span<const std::pair<std::string, std::string>> pairs) {
  w.key("metadata");
  write_json(w, pairs);
}

}  // namespace

void write_json(JsonWriter& w, const DashboardStatus& v) {
  using T = DashboardStatus;
  write_fields(w, v,
               std::tuple{json_field("workers", &T::workers), json_field("clients", &T::clients),
                          json_field("tasks", &T::tasks), json_field("tasks_processing", &T::tasks_processing),
                          json_field("tasks_memory", &T::tasks_memory), json_field("tasks_waiting", &T::tasks_waiting),
                          json_field("memory_total", &T::memory_total), json_field("cloud", &T::cloud),
                          json_field("region", &T::region), json_field("error_log_count", &T::error_log_count)});
}

void write_json(JsonWriter& w, const DashboardWorkerRow& v) {
  using T = DashboardWorkerRow;
  // A constant table, so no per-row work goes into setting it up. The JSON keys are listed here in
  // full; a member without an entry isn't written.
  static constexpr auto fields = std::tuple{
      json_field("address", &T::address),
      json_field("instance_type", &T::instance_type),
      json_field("nthreads", &T::nthreads),
      json_field("cpu_percent", &T::cpu_percent),
      json_field("memory_used", &T::memory_used),
      json_field("memory_total", &T::memory_total),
      json_field("gil_wait_pct", &T::gil_wait_pct),
      json_field("send_bandwidth", &T::send_bandwidth),
      json_field("recv_bandwidth", &T::recv_bandwidth),
      json_field("external_send_bandwidth", &T::external_send_bandwidth),
      json_field("external_recv_bandwidth", &T::external_recv_bandwidth),
      json_field("logical_send_bandwidth", &T::logical_send_bandwidth),
      json_field("logical_recv_bandwidth", &T::logical_recv_bandwidth),
      json_field("spill_bandwidth", &T::spill_bandwidth),
      json_field("unspill_bandwidth", &T::unspill_bandwidth),
      json_field("device_write_bandwidth", &T::device_write_bandwidth),
      json_field("device_read_bandwidth", &T::device_read_bandwidth),
      json_field("tasks_processing", &T::tasks_processing),
      json_field("tasks_in_memory", &T::tasks_in_memory),
      json_field("occupancy", &T::occupancy),
      json_field("spilled_bytes", &T::spilled_bytes),
      json_field("cumulative_spill_bytes", &T::cumulative_spill_bytes),
      json_field("cumulative_unspill_bytes", &T::cumulative_unspill_bytes),
      json_field("cumulative_spill_compressed_bytes", &T::cumulative_spill_compressed_bytes),
      json_field("cumulative_unspill_compressed_bytes", &T::cumulative_unspill_compressed_bytes),
      json_field("cumulative_spill_write_ns", &T::cumulative_spill_write_ns),
      json_field("cumulative_unspill_read_ns", &T::cumulative_unspill_read_ns),
      json_field("paused", &T::paused),
      json_field("bytes_sent", &T::bytes_sent),
      json_field("bytes_received", &T::bytes_received),
      json_field("send_count", &T::send_count),
      json_field("wire_bytes_sent", &T::wire_bytes_sent),
      json_field("send_queue_ns", &T::send_queue_ns),
      json_field("send_write_queue_ns", &T::send_write_queue_ns),
      json_field("compress_ns", &T::compress_ns),
      json_field("recv_wire_ns", &T::recv_wire_ns),
      json_field("recv_queue_ns", &T::recv_queue_ns),
      json_field("decompress_ns", &T::decompress_ns),
      json_field("serialize_ns", &T::serialize_ns),
      json_field("deserialize_ns", &T::deserialize_ns),
      json_field("exec_call_ns", &T::exec_call_ns),
      json_field("waiting_count", &T::waiting_count),
      json_field("inbound_in_flight_bytes", &T::inbound_in_flight_bytes),
      json_field("transfer_send_serialized_bytes", &T::transfer_send_serialized_bytes),
      json_field("transfer_send_compressed_bytes", &T::transfer_send_compressed_bytes),
      json_field("spill_serialized_bytes", &T::spill_serialized_bytes),
      json_field("spill_compressed_bytes", &T::spill_compressed_bytes),
      json_field("unspill_current_compressed_bytes", &T::unspill_current_compressed_bytes),
      json_field("unspill_decompressed_bytes", &T::unspill_decompressed_bytes),
      json_field("transient_memory_bytes", &T::transient_memory_bytes),
      json_field("allocator_arena_bytes", &T::allocator_arena_bytes),
      json_field("allocator_allocated_bytes", &T::allocator_allocated_bytes),
      json_field("allocator_free_bytes", &T::allocator_free_bytes),
      json_field("allocator_mmap_bytes", &T::allocator_mmap_bytes),
      json_field("allocator_releasable_top_bytes", &T::allocator_releasable_top_bytes),
  };
  // Must change along with the table. It catches an entry lost or added by mistake, but not a
  // member of the row that was never listed.
  static_assert(std::tuple_size_v<decltype(fields)> == 55);
  write_fields(w, v, fields);
}

// The array writer below spells out this same object by hand, so a field added here has to be
// added there too.
void write_json(JsonWriter& w, const DashboardTaskEvent& v) {
  using T = DashboardTaskEvent;
  write_fields(w, v,
               std::tuple{json_field("key", &T::key), json_field("worker", &T::worker),
                          json_field("thread_id", &T::thread_id), json_field("startstops", &T::startstops),
                          json_field("erred", &T::erred),
                          json_field_omitted_when_absent("exception_text", &T::exception_text)});
}

// The task stream's rows in place, as the row's own writer above would write
// them: up to a thousand rows per update, each with its intervals.
void write_json(JsonWriter& w, const DashboardTaskEvents& v) {
  // Each piece runs from the opening brace to the start time's colon, so an interval begins with a
  // single copy. The order is that of the names in JsonOf<Startstop>.
  static constexpr std::string_view kActions[] = {R"({"action":"compute","start_ns":)",
                                                  R"({"action":"deserialize","start_ns":)",
                                                  R"({"action":"transfer","start_ns":)",
                                                  R"({"action":"disk","start_ns":)",
                                                  R"({"action":"erred","start_ns":)"};
  w.begin_array();
  // Appends behind the writer's back to the same string. The writer therefore knows nothing of
  // these rows, and the commas between them are written by hand.
  RowText rows(w.out());
  for (size_t i = 0; i < v.size(); ++i) {
    const DashboardTaskEvent e = v[i];
    if (i > 0) rows.literal(",");
    rows.member(R"({"key":)", e.key);
    rows.member(R"(,"worker":)", e.worker);
    rows.member(R"(,"thread_id":)", e.thread_id);
    rows.literal(R"(,"startstops":[)");
    for (size_t k = 0; k < e.startstops.size(); ++k) {
      const Startstop& s = e.startstops[k];
      if (k > 0) rows.literal(",");
      const auto action = static_cast<size_t>(s.action);
      // A value outside the table falls back to "compute", as it does in JsonOf<Startstop>.
      rows.literal(kActions[action < std::size(kActions) ? action : 0]);
      rows.u64(s.start_ns);
      rows.member(R"(,"stop_ns":)", s.stop_ns);
      rows.literal("}");
    }
    // Also closes the list of intervals, which stays a valid empty list when the event has none.
    rows.literal(e.erred ? R"(],"erred":true)" : R"(],"erred":false)");
    if (e.exception_text) {
      rows.member(R"(,"exception_text":)", *e.exception_text);
    }
    rows.literal("}");
  }
  // Has to come before the array is closed, or the bracket would land ahead of the rows still in
  // the buffer.
  rows.flush();
  w.end_array();
}

void write_json(JsonWriter& w, const PrefixCores& v) {
  using T = PrefixCores;
  write_fields(w, v, std::tuple{json_field("prefix", &T::prefix), json_field("cores", &T::cores)});
}

void write_json(JsonWriter& w, const ActivityBucket& v) {
  using T = ActivityBucket;
  write_fields(w, v,
               std::tuple{json_field("start_ns", &T::start_ns), json_field("end_ns", &T::end_ns),
                          json_field("compute_cores", &T::compute_cores),
                          json_field("transfer_cores", &T::transfer_cores), json_field("disk_cores", &T::disk_cores),
                          json_field("prefixes", &T::prefixes)});
}

// Absent parts are left out altogether. The array writer below repeats these names and their order
// for rows without keys or metadata, so the two must stay alike.
void write_json(JsonWriter& w, const StreamSpan& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("start_ns", v.start_ns);
  w.field("stop_ns", v.stop_ns);
  if (v.trace_id) w.field("trace_id", *v.trace_id);
  if (v.count) w.field("count", *v.count);
  if (!v.keys.empty()) {
    w.key("keys");
    write_json(w, v.keys);
  }
  if (!v.metadata.empty()) write_metadata(w, v.metadata);
  w.end_object();
}

// A busy scheduler's few thousand spans per update, nearly all with neither
// keys nor metadata: such a row is written in place, the others by the
// row's own writer above.
void write_json(JsonWriter& w, const DashboardSpans& v) {
  w.begin_array();
  RowText rows(w.out());
  for (size_t i = 0; i < v.size(); ++i) {
    const StreamSpan s = v[i];
    if (i > 0) rows.literal(",");
    if (!s.keys.empty() || !s.metadata.empty()) {
      // The text gathered so far must reach the output before another writer adds to it.
      rows.flush();
      // The comma is already written and the outer writer hasn't seen the earlier rows, so this
      // row gets a writer of its own on the same output.
      JsonWriter row(w.out());
      write_json(row, s);
      continue;
    }
    rows.member(R"({"name":)", s.name);
    rows.member(R"(,"start_ns":)", s.start_ns);
    rows.member(R"(,"stop_ns":)", s.stop_ns);
    if (s.trace_id) {
      rows.member(R"(,"trace_id":)", *s.trace_id);
    }
    if (s.count) {
      rows.member(R"(,"count":)", *s.count);
    }
    rows.literal("}");
  }
  rows.flush();
  w.end_array();
}

void write_json(JsonWriter& w, const SchedulerSample& v) {
  w.begin_object();
  w.field("timestamp_ns", v.timestamp_ns);
  w.field("cpu_percent", v.cpu_percent);
  w.field("memory_bytes", v.memory_bytes);
  // The index ties each key to its delta: build_into and LoopTimerReader use the same order of
  // kLoopTimers.
  for (size_t i = 0; i < kLoopTimerCategories; ++i) w.field(kLoopTimers[i].sample_key, v.loop_ns[i]);
  w.field("tasks_completed", v.tasks_completed);
  w.field("ready_tasks", v.ready_tasks);
  w.end_object();
}

void write_json(JsonWriter& w, const ActiveClientPhaseEvent& v) {
  w.begin_object();
  w.field("client", v.client);
  w.field("name", v.name);
  w.field("start_ns", v.start_ns);
  w.field("trace_id", v.trace_id);
  // Passed on even when absent, unlike the metadata, which is left out when empty.
  w.field("key", v.key);
  if (!v.metadata.empty()) write_metadata(w, v.metadata);
  w.end_object();
}

void write_json(JsonWriter& w, const DashboardUpdate& v) {
  // Comes before any field is written, since the span streams of a deferred update are still
  // unfilled until then.
  settle_spans(v);
  using T = DashboardUpdate;
  write_fields(w, v,
               std::tuple{json_field("status", &T::status), json_field("workers", &T::workers),
                          json_field("task_stream", &T::task_stream),
                          json_field("worker_activity", &T::worker_activity),
                          json_field("scheduler_stream", &T::scheduler_stream),
                          json_field("client_stream", &T::client_stream),
                          json_field("scheduler_timeseries", &T::scheduler_timeseries),
                          json_field("client_timeseries", &T::client_timeseries),
                          json_field("latest_client_metric", &T::latest_client_metric),
                          json_field("active_client_phases", &T::active_client_phases),
                          json_field("prefixes", &T::prefixes),
                          json_field("graph_generation", &T::graph_generation)});
}

// The reservation is an estimate, and a low one costs only regrowth. Ten workers and 100 task
// events ask for 4,096 + 16,000 + 16,000 = 36,096 bytes, plus 112 for each span in the streams.
std::string update_json(const DashboardUpdate& update) {
  std::string out;
  // The span streams are most of a busy cluster's update (a hundred bytes or
  // so a span): left out of the estimate, a megabyte of text was reached by
  // doubling, each step copying all of it so far.
  out.reserve(4096 + update.workers.size() * 1600 + update.task_stream.size() * 160 +
              (update.scheduler_stream.size() + update.client_stream.size()) * 112);
  JsonWriter w(out);
  write_json(w, update);
  return out;
}

}  // namespace lorvik::scheduler::observability
