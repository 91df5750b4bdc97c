// The dashboard update: the snapshot of the cluster plus the increments of its
// activity streams since the previous update, built on the scheduler thread
// every 100 ms while a browser is subscribed (its span streams walked for by
// its first reader, see PendingSpanWalks), and written as one JSON text
// frame per WebSocket client on the dashboard thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/messages/records.h"
#include "core/process/process_sampler.h"
#include "scheduler/observability/json.h"
#include "scheduler/observability/progress.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

struct DashboardStatus {
  uint64_t workers = 0;
  uint64_t clients = 0;
  uint64_t tasks = 0;
  uint64_t tasks_processing = 0;
  uint64_t tasks_memory = 0;
  uint64_t tasks_waiting = 0;
  uint64_t memory_total = 0;
  std::optional<std::string> cloud;
  std::optional<std::string> region;
  uint64_t error_log_count = 0;
};

// One worker: registration values, the scheduler's counts and its latest
// heartbeat (zeros before the first).
struct DashboardWorkerRow {
  std::string address;
  std::optional<std::string> instance_type;
  uint64_t nthreads = 0;
  double cpu_percent = 0.0;
  uint64_t memory_used = 0;
  uint64_t memory_total = 0;
  double gil_wait_pct = 0.0;
  double send_bandwidth = 0.0;
  double recv_bandwidth = 0.0;
  double external_send_bandwidth = 0.0;
  double external_recv_bandwidth = 0.0;
  double logical_send_bandwidth = 0.0;
  double logical_recv_bandwidth = 0.0;
  double spill_bandwidth = 0.0;
  double unspill_bandwidth = 0.0;
  double device_write_bandwidth = 0.0;
  double device_read_bandwidth = 0.0;
  uint64_t tasks_processing = 0;
  uint64_t tasks_in_memory = 0;
  double occupancy = 0.0;
  uint64_t spilled_bytes = 0;
  uint64_t cumulative_spill_bytes = 0;
  uint64_t cumulative_unspill_bytes = 0;
  uint64_t cumulative_spill_compressed_bytes = 0;
  uint64_t cumulative_unspill_compressed_bytes = 0;
  uint64_t cumulative_spill_write_ns = 0;
  uint64_t cumulative_unspill_read_ns = 0;
  bool paused = false;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t send_count = 0;
  uint64_t wire_bytes_sent = 0;
  uint64_t send_queue_ns = 0;
  uint64_t send_write_queue_ns = 0;
  uint64_t compress_ns = 0;
  uint64_t recv_wire_ns = 0;
  uint64_t recv_queue_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t serialize_ns = 0;
  uint64_t deserialize_ns = 0;
  uint64_t exec_call_ns = 0;
  uint64_t waiting_count = 0;
  uint64_t inbound_in_flight_bytes = 0;
  uint64_t transfer_send_serialized_bytes = 0;
  uint64_t transfer_send_compressed_bytes = 0;
  uint64_t spill_serialized_bytes = 0;
  uint64_t spill_compressed_bytes = 0;
  uint64_t unspill_current_compressed_bytes = 0;
  uint64_t unspill_decompressed_bytes = 0;
  uint64_t transient_memory_bytes = 0;
  uint64_t allocator_arena_bytes = 0;
  uint64_t allocator_allocated_bytes = 0;
  uint64_t allocator_free_bytes = 0;
  uint64_t allocator_mmap_bytes = 0;
  uint64_t allocator_releasable_top_bytes = 0;
};

// One task-stream row as the JSON writer and tests read it; its texts and
// intervals belong to the update that holds it.
struct DashboardTaskEvent {
  std::string_view key;
  std::string_view worker;
  uint64_t thread_id = 0;
  std::span<const Startstop> startstops;
  bool erred = false;
  std::optional<std::string_view> exception_text;  // left out when absent
};

// An update's task-stream rows, compact: every text in one buffer and every
// interval in one list, so that building the rows costs no allocation per
// task, and neither does dropping the update, which happens on the scheduler
// thread once the channel has moved 64 updates past it.
class DashboardTaskEvents {
 public:
  void reserve(size_t rows, size_t text_bytes);
  // No rows, the buffers' capacity kept.
  void clear();
  // Worker texts are kept once per run of rows from the same worker value.
  void add(std::string_view key, const SharedString& worker, uint64_t thread_id,
           std::span<const Startstop> startstops, bool erred, const std::string* exception_text);

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  DashboardTaskEvent operator[](size_t i) const;
  DashboardTaskEvent front() const { return (*this)[0]; }
  DashboardTaskEvent back() const { return (*this)[rows_.size() - 1]; }

 private:
  struct Text {
    size_t at = 0;
    size_t size = 0;
  };
  struct Row {
    Text key;
    Text worker;
    uint64_t thread_id = 0;
    size_t intervals_at = 0;
    size_t interval_count = 0;
    bool erred = false;
    std::optional<Text> exception_text;
  };
  Text add_text(std::string_view s);
  std::string_view text(Text t) const { return std::string_view(text_).substr(t.at, t.size); }

  std::string text_;
  std::vector<Startstop> intervals_;
  std::vector<Row> rows_;
  const char* last_worker_ = nullptr;  // the bytes of the last row's worker value
  Text last_worker_text_;
};

struct PrefixCores {
  std::string prefix;
  double cores = 0.0;
};

// Average busy cores over one 500 ms bucket, from the tasks that finished
// since the previous update.
struct ActivityBucket {
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  double compute_cores = 0.0;
  double transfer_cores = 0.0;
  double disk_cores = 0.0;
  std::vector<PrefixCores> prefixes;  // cores descending, then name
};

// One span-stream row as the JSON writer and tests read it; its keys and
// metadata belong to the update that holds it.
struct StreamSpan {
  // Without "scheduler." or "client.": a view into the span's name, which is
  // static or interned text kept for the process, so that the thousands of
  // spans a busy scheduler records between two updates cost no text copy
  // there and no free when the channel drops the update.
  std::string_view name;
  uint64_t start_ns = 0;
  uint64_t stop_ns = 0;
  std::optional<uint64_t> trace_id;               // the client stream's only
  std::optional<uint64_t> count;                  // left out when absent
  std::span<const std::string> keys;              // the client stream's only; left out when empty
  std::span<const std::pair<std::string, std::string>> metadata;  // left out when empty
};

// A stream's rows, compact: a busy scheduler records a few thousand spans
// per update, nearly all without keys or metadata. Their rows hold no
// allocation of their own, so that clearing a refilled update (cold by then,
// 64 updates later) and dropping one cost nothing per row, and putting the
// rows in order moves plain values.
class DashboardSpans {
 public:
  void reserve(size_t rows) { rows_.reserve(rows); }
  // No rows, the buffers' capacity kept.
  void clear();
  // `name` must outlive the update (static or interned text).
  void add(std::string_view name, uint64_t start_ns, uint64_t stop_ns, std::optional<uint64_t> trace_id,
           std::optional<uint64_t> count, std::span<const std::string> keys,
           std::span<const std::pair<std::string, std::string>> metadata);
  // The rows in the opposite order: a walk finds them newest first.
  void reverse();

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  size_t capacity() const { return rows_.capacity(); }
  StreamSpan operator[](size_t i) const;

 private:
  struct Row {
    std::string_view name;
    uint64_t start_ns = 0;
    uint64_t stop_ns = 0;
    std::optional<uint64_t> trace_id;
    std::optional<uint64_t> count;
    size_t keys_at = 0;
    size_t key_count = 0;
    size_t metadata_at = 0;
    size_t metadata_count = 0;
  };
  std::vector<Row> rows_;
  std::vector<std::string> keys_;
  MetadataPairs metadata_;
};

// Nanoseconds the scheduler thread spent per handling category since the
// previous sample: each category is one timer of the scheduler's registry,
// here with its sample key, in JSON order.
struct LoopTimerCategory {
  std::string_view sample_key;
  std::string_view timer;
};
inline constexpr size_t kLoopTimerCategories = 14;
inline constexpr std::array<LoopTimerCategory, kLoopTimerCategories> kLoopTimers = {{
    {"busy_ns", "loop_busy"},
    {"sender_busy_ns", "loop_sender_busy"},
    {"graph_ns", "handle_update_graph"},
    {"finished_ns", "handle_task_finished"},
    {"metrics_ns", "loop_metrics"},
    {"place_ns", "place"},
    {"heartbeat_ns", "loop_heartbeat"},
    {"client_telemetry_ns", "loop_client_telemetry"},
    {"release_ns", "loop_release"},
    {"query_ns", "loop_query"},
    {"observability_ns", "loop_observability"},
    {"other_ns", "loop_other"},
    {"queue_outbound_ns", "loop_queue_outbound"},
    {"dashboard_update_ns", "dashboard_update"},
}};
constexpr bool loop_timers_are_distinct() {
  for (size_t i = 0; i < kLoopTimerCategories; ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (kLoopTimers[i].timer == kLoopTimers[j].timer || kLoopTimers[i].sample_key == kLoopTimers[j].sample_key) {
        return false;
      }
    }
  }
  return true;
}
static_assert(loop_timers_are_distinct(), "two loop timer categories read one timer or write one key");
// The category whose stretch in progress counts up to each sample, and the
// gauge that holds the stretch's start (0 when none is in progress).
inline constexpr size_t kSenderBusyCategory = 1;
inline constexpr std::string_view kSenderBusySince = "sender_busy_since_ns";

struct SchedulerSample {
  uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;
  std::array<uint64_t, kLoopTimerCategories> loop_ns{};
  uint64_t tasks_completed = 0;
  uint64_t ready_tasks = 0;
};

struct ActiveClientPhaseEvent {
  std::string client;
  std::string name;
  uint64_t start_ns = 0;
  uint64_t trace_id = 0;
  std::optional<std::string> key;
  MetadataPairs metadata;  // left out when empty
};

class PendingSpanWalks;

struct DashboardUpdate {
  DashboardStatus status;
  std::vector<DashboardWorkerRow> workers;
  DashboardTaskEvents task_stream;
  std::vector<ActivityBucket> worker_activity;
  DashboardSpans scheduler_stream;
  DashboardSpans client_stream;
  std::vector<SchedulerSample> scheduler_timeseries;
  std::vector<ClientMetricsPoint> client_timeseries;
  std::optional<ClientMetricsPoint> latest_client_metric;
  std::vector<ActiveClientPhaseEvent> active_client_phases;
  std::vector<PrefixProgress> prefixes;
  uint64_t graph_generation = 0;

  // Set when the span streams are walked for on their first reading
  // (settle_spans) rather than at the build; the update's place among its
  // builder's.
  std::shared_ptr<PendingSpanWalks> pending_spans;
  uint64_t pending_seq = 0;

  // Back to an empty update, keeping the buffers' capacity for the next build.
  void clear();
};

// Fills the update's span streams if they are still to be walked for, and
// those of every update built before it still waiting. The streams of an
// update a publisher built are read only after this (update_json calls it).
// Any thread.
void settle_spans(const DashboardUpdate& update);

// The span streams' cursors, and the updates whose streams are still to be
// walked for. Walking the ring at the build held the scheduler thread for
// most of the build, a few thousand of its spans among tens of thousands of
// the executors'; a publisher's builder only notes where in the ring each
// update's spans end, and whoever reads an update first walks for it and for
// every earlier update still waiting, in the order they were built, so each
// walk starts where the previous one stopped, as at the build.
class PendingSpanWalks : public std::enable_shared_from_this<PendingSpanWalks> {
 public:
  // Fills `u`'s streams now, after any update still waiting.
  void walk_now(DashboardUpdate& u);
  // Notes `u` as waiting for the spans recorded until now. The builder's
  // thread only; `u` must stay alive until it is settled.
  void defer(DashboardUpdate& u);
  // Fills every waiting update built up to the `seq`-th.
  void settle_through(uint64_t seq);

 private:
  struct Waiting {
    DashboardUpdate* update = nullptr;
    uint64_t until = 0;  // spans_recorded() at the build
    uint64_t seq = 0;
  };
  // The walk for one update, up to `until`. Holds walk_mu_.
  void walk(DashboardUpdate& u, uint64_t until);

  // Held for each walk, so that the walks run one at a time, in order.
  std::mutex walk_mu_;
  uint64_t last_scheduler_span_id_ = 0;  // guarded by walk_mu_
  uint64_t last_client_span_id_ = 0;     // guarded by walk_mu_
  // How far into the span ring the streams' walk has got. Guarded by walk_mu_.
  uint64_t span_position_ = 0;
  size_t last_scheduler_spans_ = 0;  // in the previous walk; guarded by walk_mu_
  // Held only to add or take one entry: the builder never waits for a walk.
  std::mutex waiting_mu_;
  std::deque<Waiting> waiting_;  // oldest first; guarded by waiting_mu_
  std::atomic<uint64_t> settled_through_{0};
  uint64_t built_ = 0;  // the builder's thread only
};

// What the broadcast channel carries: one update shared by every receiver.
using SharedUpdate = std::shared_ptr<const DashboardUpdate>;

// The running totals of the scheduler thread's handling categories, in
// sample order, and the start of a send in progress (0 when none), on the
// same clock as the process sample's timestamp.
struct LoopTimerTotals {
  std::array<uint64_t, kLoopTimerCategories> total_ns{};
  uint64_t sender_busy_since_ns = 0;
};

// The update builder's own timer, a block of the scheduler's registry.
struct UpdateMetrics {
  metrics::Timer dashboard_update;  // one build of an update

  static constexpr auto metric_fields() {
    return std::array{metrics::timer("dashboard_update", &UpdateMetrics::dashboard_update)};
  }
};

// The categories' timers in one registry, looked up once; a category that no
// block registered (a state without its service) reads 0.
class LoopTimerReader {
 public:
  explicit LoopTimerReader(const metrics::Registry& registry);
  LoopTimerTotals read() const;

 private:
  std::array<const metrics::Timer*, kLoopTimerCategories> timers_{};
  const metrics::Cell* busy_since_ = nullptr;
};

// A detected cloud provider, written once by the cloud detection.
struct CloudInfo {
  std::string provider;
  std::string region;
  std::optional<std::string> instance_type;
};
struct CloudCell {
  std::mutex mutex;
  std::optional<CloudInfo> value;  // guarded by mutex
};

// Most events, spans, samples and buckets per update (see each field).
inline constexpr size_t kUpdateTaskEvents = 1000;
inline constexpr uint64_t kUpdateSpansPerStream = 10000;
inline constexpr size_t kSchedulerSampleHistory = 3000;

// Builds successive updates of one scheduler: it keeps the cursors and
// baselines that make each update carry only what is new. Used on the
// scheduler thread only.
class DashboardUpdateBuilder {
 public:
  explicit DashboardUpdateBuilder(std::shared_ptr<CloudCell> cloud = nullptr) : cloud_cell_(std::move(cloud)) {}

  // The updates built_into from now on have their span streams walked for
  // on their first reading (settle_spans) instead of at the build; such an
  // update must stay where it is, alive, until then. (build() walks for its
  // update before it hands it back.)
  void walk_spans_on_reading() { spans_on_reading_ = true; }

  // One update from the state (its task stream and activity buckets are
  // drained), a process sample taken now and the loop timers of the state's
  // registry. The build's own time goes to that registry too.
  DashboardUpdate build(SchedulerState& st, const ProcessSample& sample);
  // The same into `u`, whose previous contents go while its buffers are
  // refilled: a publisher that hands back the updates the channel drops
  // allocates nothing per update once the buffers have grown.
  void build_into(DashboardUpdate& u, SchedulerState& st, const ProcessSample& sample);
  // The same two with the loop timers' totals given.
  DashboardUpdate build(SchedulerState& st, const ProcessSample& sample, const LoopTimerTotals& timers);
  void build_into(DashboardUpdate& u, SchedulerState& st, const ProcessSample& sample, const LoopTimerTotals& timers);

 private:
  // Looks up the timers of the state's registry when it is not the one
  // looked up last.
  void bind_metrics(const SchedulerState& st);

  const metrics::Registry* bound_registry_ = nullptr;
  std::shared_ptr<UpdateMetrics> own_metrics_;
  std::optional<LoopTimerReader> timers_;
  std::shared_ptr<CloudCell> cloud_cell_;
  std::optional<CloudInfo> cloud_;
  uint64_t last_update_ns_ = 0;
  std::array<uint64_t, kLoopTimerCategories> timer_baseline_{};
  uint64_t sender_in_progress_baseline_ = 0;
  std::shared_ptr<PendingSpanWalks> spans_ = std::make_shared<PendingSpanWalks>();
  bool spans_on_reading_ = false;
  std::deque<SchedulerSample> timeseries_;
};

// One row each, as the arrays below write their rows.
void write_json(JsonWriter& w, const DashboardTaskEvent& v);
void write_json(JsonWriter& w, const StreamSpan& v);
void write_json(JsonWriter& w, const DashboardTaskEvents& v);
void write_json(JsonWriter& w, const DashboardSpans& v);
void write_json(JsonWriter& w, const DashboardUpdate& v);
// The update's JSON text.
std::string update_json(const DashboardUpdate& update);

}  // namespace lorvik::scheduler::observability
