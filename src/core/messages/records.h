// Records carried inside wire messages: task specifications, completion
// reports, heartbeat metrics, state-query answers and client telemetry.
// Plain immutable values once built; they move freely between threads. Keys,
// addresses, run specifications and dependency lists are shared by reference
// count, so copying a record into several messages never copies their bytes.
//
// The order of the fields in each `wire_fields()` list IS the wire format:
// fields are written one after another, with no names, padding or count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/logs/log_entry.h"
#include "core/messages/fields.h"
#include "core/messages/key_list.h"
#include "core/messages/serialized_value.h"
#include "core/tracing/span.h"
#include "core/types/priority.h"
#include "core/types/shared.h"

namespace lorvik {

// An immutable list of keys shared between the records that carry it (the
// scheduler hands the same dependency list to every message for a task).
// A null pointer reads as the empty list.
using SharedKeyList = std::shared_ptr<const std::vector<Key>>;

inline SharedKeyList make_shared_key_list(std::vector<Key> keys) {
  return std::make_shared<const std::vector<Key>>(std::move(keys));
}

struct TraceContext {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;

  friend bool operator==(const TraceContext&, const TraceContext&) = default;
  static constexpr std::string_view wire_name = "TraceContext";
  static constexpr auto wire_fields() {
    return std::tuple{field("trace_id", &TraceContext::trace_id), field("span_id", &TraceContext::span_id)};
  }
};

// Summary of the output keys of an expression submission; how it is computed
// belongs to the client and the scheduler service.
struct OutputKeyFingerprint {
  uint64_t count = 0;
  uint64_t digest = 0;

  friend bool operator==(const OutputKeyFingerprint&, const OutputKeyFingerprint&) = default;
  static constexpr std::string_view wire_name = "OutputKeyFingerprint";
  static constexpr auto wire_fields() {
    return std::tuple{field("count", &OutputKeyFingerprint::count), field("digest", &OutputKeyFingerprint::digest)};
  }
};

// One task of a client's graph submission.
struct TaskSpec {
  Key key;
  SharedBytes run_spec;  // opaque here; laid out by task execution
  std::vector<Key> dependencies;
  Priority priority;  // client-side; lower runs first
  std::optional<std::vector<SharedString>> worker_restrictions;  // absent = any worker
  TraceContext trace_ctx;

  static constexpr std::string_view wire_name = "TaskSpec";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("key", &TaskSpec::key),
        field("run_spec", &TaskSpec::run_spec),
        field("dependencies", &TaskSpec::dependencies),
        field("priority", &TaskSpec::priority),
        field("worker_restrictions", &TaskSpec::worker_restrictions),
        field("trace_ctx", &TaskSpec::trace_ctx),
    };
  }
};

// One task the scheduler hands to a worker.
struct ComputeTaskSpec {
  Key key;
  Priority priority;
  SharedBytes run_spec;
  SharedKeyList dependencies;
  TraceContext trace_ctx;
  KeyList release_on_complete;  // inputs the worker may drop once this task completes

  static constexpr std::string_view wire_name = "ComputeTaskSpec";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("key", &ComputeTaskSpec::key),
        field("priority", &ComputeTaskSpec::priority),
        field("run_spec", &ComputeTaskSpec::run_spec),
        field("dependencies", &ComputeTaskSpec::dependencies),
        field("trace_ctx", &ComputeTaskSpec::trace_ctx),
        field("release_on_complete", &ComputeTaskSpec::release_on_complete),
    };
  }
};

// The kind of a timed phase; the values are the wire indices.
enum class StartstopAction : uint8_t { Compute = 0, Deserialize = 1, Transfer = 2, Disk = 3, Erred = 4 };

struct Startstop {
  StartstopAction action = StartstopAction::Compute;
  uint64_t start_ns = 0;
  uint64_t stop_ns = 0;

  friend bool operator==(const Startstop&, const Startstop&) = default;
  static constexpr std::string_view wire_name = "Startstop";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("action", &Startstop::action),
        field("start_ns", &Startstop::start_ns),
        field("stop_ns", &Startstop::stop_ns),
    };
  }
};

// One finished task inside a batched completion report.
struct TaskFinishedSpec {
  Key key;
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  std::vector<Key> released_keys;

  static constexpr std::string_view wire_name = "TaskFinishedSpec";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("key", &TaskFinishedSpec::key),
        field("nbytes", &TaskFinishedSpec::nbytes),
        field("trace_ctx", &TaskFinishedSpec::trace_ctx),
        field("thread_id", &TaskFinishedSpec::thread_id),
        field("startstops", &TaskFinishedSpec::startstops),
        field("released_keys", &TaskFinishedSpec::released_keys),
    };
  }
};

// One value a client scatters.
struct ScatterDataSpec {
  Key key;
  SerializedValue value;
  int64_t nbytes = 0;

  static constexpr std::string_view wire_name = "ScatterDataSpec";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("key", &ScatterDataSpec::key),
        field("value", &ScatterDataSpec::value),
        field("nbytes", &ScatterDataSpec::nbytes),
    };
  }
};

// One result a worker forwards for a client.
struct DataForClientSpec {
  Key key;
  SerializedValue value;
  SharedString client;
  TraceContext trace_ctx;

  static constexpr std::string_view wire_name = "DataForClientSpec";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("key", &DataForClientSpec::key),
        field("value", &DataForClientSpec::value),
        field("client", &DataForClientSpec::client),
        field("trace_ctx", &DataForClientSpec::trace_ctx),
    };
  }
};

// One telemetry event recorded by a client.
struct ClientEventWire {
  std::string kind;
  std::optional<Key> key;
  std::vector<std::pair<std::string, std::string>> metadata;  // in the order recorded

  static constexpr std::string_view wire_name = "ClientEventWire";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("kind", &ClientEventWire::kind),
        field("key", &ClientEventWire::key),
        field("metadata", &ClientEventWire::metadata),
    };
  }
};

// One process sample of a client.
struct ClientMetricsPoint {
  uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;

  friend bool operator==(const ClientMetricsPoint&, const ClientMetricsPoint&) = default;
  static constexpr std::string_view wire_name = "ClientMetricsPoint";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("timestamp_ns", &ClientMetricsPoint::timestamp_ns),
        field("cpu_percent", &ClientMetricsPoint::cpu_percent),
        field("memory_bytes", &ClientMetricsPoint::memory_bytes),
    };
  }
};

// Per-codec counters. Slots are the comm layer's codec numbers: 0 raw, 1 LZ4,
// 2 LZ4 with byte shuffle, 3 zstd, 4 zstd with byte shuffle. Fixed arrays are
// written as their five values with no length.
struct CodecBuckets {
  static constexpr size_t kSlots = 5;
  std::array<uint64_t, kSlots> logical{};  // uncompressed bytes
  std::array<uint64_t, kSlots> wire{};     // bytes after compression
  std::array<uint64_t, kSlots> count{};    // items counted

  friend bool operator==(const CodecBuckets&, const CodecBuckets&) = default;
  static constexpr std::string_view wire_name = "CodecBuckets";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("logical", &CodecBuckets::logical),
        field("wire", &CodecBuckets::wire),
        field("count", &CodecBuckets::count),
    };
  }
};

// Transfer counters of one task prefix. The two message counts are floats.
struct TransferPrefixMetrics {
  double send_msgs = 0.0;
  uint64_t send_keys = 0;
  uint64_t send_logical_bytes = 0;
  uint64_t send_wire_bytes = 0;
  uint64_t send_serialize_ns = 0;
  uint64_t send_queue_ns = 0;
  uint64_t send_compress_ns = 0;
  uint64_t send_write_queue_ns = 0;
  uint64_t send_write_ns = 0;
  double recv_msgs = 0.0;
  uint64_t recv_keys = 0;
  uint64_t recv_logical_bytes = 0;
  uint64_t recv_wire_ns = 0;
  uint64_t recv_queue_ns = 0;
  uint64_t recv_decompress_ns = 0;
  uint64_t recv_deserialize_ns = 0;
  CodecBuckets codecs;

  friend bool operator==(const TransferPrefixMetrics&, const TransferPrefixMetrics&) = default;
  static constexpr std::string_view wire_name = "TransferPrefixMetrics";
  static constexpr auto wire_fields() {
    using T = TransferPrefixMetrics;
    return std::tuple{
        field("send_msgs", &T::send_msgs),
        field("send_keys", &T::send_keys),
        field("send_logical_bytes", &T::send_logical_bytes),
        field("send_wire_bytes", &T::send_wire_bytes),
        field("send_serialize_ns", &T::send_serialize_ns),
        field("send_queue_ns", &T::send_queue_ns),
        field("send_compress_ns", &T::send_compress_ns),
        field("send_write_queue_ns", &T::send_write_queue_ns),
        field("send_write_ns", &T::send_write_ns),
        field("recv_msgs", &T::recv_msgs),
        field("recv_keys", &T::recv_keys),
        field("recv_logical_bytes", &T::recv_logical_bytes),
        field("recv_wire_ns", &T::recv_wire_ns),
        field("recv_queue_ns", &T::recv_queue_ns),
        field("recv_decompress_ns", &T::recv_decompress_ns),
        field("recv_deserialize_ns", &T::recv_deserialize_ns),
        field("codecs", &T::codecs),
    };
  }
};

// Spill counters of one task prefix.
struct SpillPrefixMetrics {
  uint64_t spill_keys = 0;
  uint64_t spill_logical_bytes = 0;
  uint64_t spill_disk_bytes = 0;
  uint64_t spill_serialize_ns = 0;
  uint64_t spill_compress_ns = 0;
  uint64_t spill_write_ns = 0;
  uint64_t unspill_keys = 0;
  uint64_t unspill_logical_bytes = 0;
  uint64_t unspill_read_ns = 0;
  uint64_t unspill_decompress_ns = 0;
  uint64_t unspill_deserialize_ns = 0;
  CodecBuckets codecs;

  friend bool operator==(const SpillPrefixMetrics&, const SpillPrefixMetrics&) = default;
  static constexpr std::string_view wire_name = "SpillPrefixMetrics";
  static constexpr auto wire_fields() {
    using T = SpillPrefixMetrics;
    return std::tuple{
        field("spill_keys", &T::spill_keys),
        field("spill_logical_bytes", &T::spill_logical_bytes),
        field("spill_disk_bytes", &T::spill_disk_bytes),
        field("spill_serialize_ns", &T::spill_serialize_ns),
        field("spill_compress_ns", &T::spill_compress_ns),
        field("spill_write_ns", &T::spill_write_ns),
        field("unspill_keys", &T::unspill_keys),
        field("unspill_logical_bytes", &T::unspill_logical_bytes),
        field("unspill_read_ns", &T::unspill_read_ns),
        field("unspill_decompress_ns", &T::unspill_decompress_ns),
        field("unspill_deserialize_ns", &T::unspill_deserialize_ns),
        field("codecs", &T::codecs),
    };
  }
};

// A worker's per-prefix counter tables name at most this many prefixes;
// counters of further prefixes are kept under kOtherPrefix, so a heartbeat
// carries at most 513 entries per table.
inline constexpr size_t kPrefixTableLimit = 512;
inline constexpr std::string_view kOtherPrefix = "(other)";

// The heartbeat sample a worker sends every second. The units of the
// bandwidth fields and the sources of the memory figures are the heartbeat
// loop's business; this record fixes only order and types.
struct WorkerMetrics {
  uint64_t timestamp_ns = 0;  // sample time, nanoseconds
  double cpu_percent = 0.0;  // CPU use of the worker process, percent
  uint64_t memory_bytes = 0;  // memory of the worker process, bytes
  uint64_t managed_memory_bytes = 0;  // bytes of task data held in memory
  uint64_t data_count = 0;  // number of keys held in memory
  double gil_wait_pct = 0.0;  // share of time spent waiting for the interpreter lock, percent
  uint64_t serialize_ns = 0;  // time spent serializing values, nanoseconds
  uint64_t deserialize_ns = 0;  // time spent deserializing values, nanoseconds
  uint64_t exec_call_ns = 0;  // time spent inside task function calls, nanoseconds
  double send_bandwidth = 0.0;  // send bandwidth estimate
  double recv_bandwidth = 0.0;  // receive bandwidth estimate
  double external_send_bandwidth = 0.0;  // external send bandwidth estimate
  double external_recv_bandwidth = 0.0;  // external receive bandwidth estimate
  double logical_send_bandwidth = 0.0;  // send bandwidth counted in logical bytes
  double logical_recv_bandwidth = 0.0;  // receive bandwidth counted in logical bytes
  double spill_bandwidth = 0.0;  // spill throughput estimate
  double unspill_bandwidth = 0.0;  // unspill throughput estimate
  double device_write_bandwidth = 0.0;  // disk write bandwidth estimate
  double device_read_bandwidth = 0.0;  // disk read bandwidth estimate
  uint64_t spilled_count = 0;  // number of keys currently spilled to disk
  uint64_t spilled_bytes = 0;  // bytes currently spilled to disk
  uint64_t spill_count = 0;  // number of spill operations
  uint64_t cumulative_spill_bytes = 0;  // bytes spilled in total
  uint64_t cumulative_spill_compressed_bytes = 0;  // compressed bytes spilled in total
  uint64_t spill_write_ns = 0;  // time spent writing spill files, nanoseconds
  uint64_t spill_fsync_ns = 0;  // time spent syncing spill files, nanoseconds
  uint64_t unspill_count = 0;  // number of unspill operations
  uint64_t unspill_bytes = 0;  // bytes read back from disk
  uint64_t unspill_compressed_bytes = 0;  // compressed bytes read back from disk
  uint64_t bytes_sent = 0;  // bytes sent to peers
  uint64_t bytes_received = 0;  // bytes received from peers
  uint64_t send_count = 0;  // number of peer sends
  uint64_t send_ns = 0;  // time spent sending, nanoseconds
  uint64_t recv_count = 0;  // number of peer receives
  uint64_t unspill_read_ns = 0;  // time spent reading spill files, nanoseconds
  uint64_t ready_count = 0;  // tasks ready to run
  uint64_t executing_count = 0;  // tasks executing
  uint64_t waiting_on_disk_count = 0;  // tasks waiting for inputs to come back from disk
  uint64_t waiting_count = 0;  // tasks waiting for inputs
  bool paused = false;  // the worker is paused on memory pressure
  bool active_io = false;  // disk input/output work is active
  uint64_t inbound_in_flight_bytes = 0;  // bytes of incoming transfers not yet stored
  uint64_t transfer_send_serialized_bytes = 0;  // serialized bytes of outgoing transfers
  uint64_t transfer_send_compressed_bytes = 0;  // compressed bytes of outgoing transfers
  uint64_t spill_serialized_bytes = 0;  // serialized bytes spilled
  uint64_t spill_compressed_bytes = 0;  // compressed bytes spilled
  uint64_t unspill_current_compressed_bytes = 0;  // compressed bytes of unspills under way
  uint64_t unspill_decompressed_bytes = 0;  // decompressed bytes of unspills
  uint64_t transient_memory_bytes = 0;  // transient memory in use, bytes
  uint64_t cgroup_current_bytes = 0;  // control-group memory in use, bytes
  uint64_t cgroup_nonreclaimable_bytes = 0;  // control-group memory that cannot be reclaimed, bytes
  uint64_t cgroup_memory_max = 0;  // control-group memory limit, bytes
  uint64_t allocator_arena_bytes = 0;  // memory allocator: arena bytes
  uint64_t allocator_allocated_bytes = 0;  // memory allocator: allocated bytes
  uint64_t allocator_free_bytes = 0;  // memory allocator: free bytes
  uint64_t allocator_mmap_bytes = 0;  // memory allocator: mapped bytes
  uint64_t allocator_releasable_top_bytes = 0;  // memory allocator: bytes releasable from the top of the heap
  uint64_t keys_sent = 0;  // keys sent to peers
  uint64_t wire_bytes_sent = 0;  // bytes sent as they travel on the wire
  uint64_t send_queue_ns = 0;  // time outgoing data waited in queues, nanoseconds
  uint64_t send_write_queue_ns = 0;  // time outgoing data waited for the writer, nanoseconds
  uint64_t compress_ns = 0;  // time spent compressing, nanoseconds
  uint64_t recv_keys = 0;  // keys received from peers
  uint64_t recv_wire_ns = 0;  // time spent reading incoming data from the wire, nanoseconds
  uint64_t recv_queue_ns = 0;  // time incoming data waited in queues, nanoseconds
  uint64_t decompress_ns = 0;  // time spent decompressing, nanoseconds
  std::vector<std::pair<std::string, TransferPrefixMetrics>> transfer_prefixes;  // transfer counters per task prefix (the text is the prefix)
  std::vector<std::pair<std::string, SpillPrefixMetrics>> spill_prefixes;  // spill counters per task prefix
  uint64_t error_log_count = 0;  // count of error log entries

  static constexpr std::string_view wire_name = "WorkerMetrics";
  static constexpr auto wire_fields() {
    return std::tuple{
        field("timestamp_ns", &WorkerMetrics::timestamp_ns),
        field("cpu_percent", &WorkerMetrics::cpu_percent),
        field("memory_bytes", &WorkerMetrics::memory_bytes),
        field("managed_memory_bytes", &WorkerMetrics::managed_memory_bytes),
        field("data_count", &WorkerMetrics::data_count),
        field("gil_wait_pct", &WorkerMetrics::gil_wait_pct),
        field("serialize_ns", &WorkerMetrics::serialize_ns),
        field("deserialize_ns", &WorkerMetrics::deserialize_ns),
        field("exec_call_ns", &WorkerMetrics::exec_call_ns),
        field("send_bandwidth", &WorkerMetrics::send_bandwidth),
        field("recv_bandwidth", &WorkerMetrics::recv_bandwidth),
        field("external_send_bandwidth", &WorkerMetrics::external_send_bandwidth),
        field("external_recv_bandwidth", &WorkerMetrics::external_recv_bandwidth),
        field("logical_send_bandwidth", &WorkerMetrics::logical_send_bandwidth),
        field("logical_recv_bandwidth", &WorkerMetrics::logical_recv_bandwidth),
        field("spill_bandwidth", &WorkerMetrics::spill_bandwidth),
        field("unspill_bandwidth", &WorkerMetrics::unspill_bandwidth),
        field("device_write_bandwidth", &WorkerMetrics::device_write_bandwidth),
        field("device_read_bandwidth", &WorkerMetrics::device_read_bandwidth),
        field("spilled_count", &WorkerMetrics::spilled_count),
        field("spilled_bytes", &WorkerMetrics::spilled_bytes),
        field("spill_count", &WorkerMetrics::spill_count),
        field("cumulative_spill_bytes", &WorkerMetrics::cumulative_spill_bytes),
        field("cumulative_spill_compressed_bytes", &WorkerMetrics::cumulative_spill_compressed_bytes),
        field("spill_write_ns", &WorkerMetrics::spill_write_ns),
        field("spill_fsync_ns", &WorkerMetrics::spill_fsync_ns),
        field("unspill_count", &WorkerMetrics::unspill_count),
        field("unspill_bytes", &WorkerMetrics::unspill_bytes),
        field("unspill_compressed_bytes", &WorkerMetrics::unspill_compressed_bytes),
        field("bytes_sent", &WorkerMetrics::bytes_sent),
        field("bytes_received", &WorkerMetrics::bytes_received),
        field("send_count", &WorkerMetrics::send_count),
        field("send_ns", &WorkerMetrics::send_ns),
        field("recv_count", &WorkerMetrics::recv_count),
        field("unspill_read_ns", &WorkerMetrics::unspill_read_ns),
        field("ready_count", &WorkerMetrics::ready_count),
        field("executing_count", &WorkerMetrics::executing_count),
        field("waiting_on_disk_count", &WorkerMetrics::waiting_on_disk_count),
        field("waiting_count", &WorkerMetrics::waiting_count),
        field("paused", &WorkerMetrics::paused),
        field("active_io", &WorkerMetrics::active_io),
        field("inbound_in_flight_bytes", &WorkerMetrics::inbound_in_flight_bytes),
        field("transfer_send_serialized_bytes", &WorkerMetrics::transfer_send_serialized_bytes),
        field("transfer_send_compressed_bytes", &WorkerMetrics::transfer_send_compressed_bytes),
        field("spill_serialized_bytes", &WorkerMetrics::spill_serialized_bytes),
        field("spill_compressed_bytes", &WorkerMetrics::spill_compressed_bytes),
        field("unspill_current_compressed_bytes", &WorkerMetrics::unspill_current_compressed_bytes),
        field("unspill_decompressed_bytes", &WorkerMetrics::unspill_decompressed_bytes),
        field("transient_memory_bytes", &WorkerMetrics::transient_memory_bytes),
        field("cgroup_current_bytes", &WorkerMetrics::cgroup_current_bytes),
        field("cgroup_nonreclaimable_bytes", &WorkerMetrics::cgroup_nonreclaimable_bytes),
        field("cgroup_memory_max", &WorkerMetrics::cgroup_memory_max),
        field("allocator_arena_bytes", &WorkerMetrics::allocator_arena_bytes),
        field("allocator_allocated_bytes", &WorkerMetrics::allocator_allocated_bytes),
        field("allocator_free_bytes", &WorkerMetrics::allocator_free_bytes),
        field("allocator_mmap_bytes", &WorkerMetrics::allocator_mmap_bytes),
        field("allocator_releasable_top_bytes", &WorkerMetrics::allocator_releasable_top_bytes),
        field("keys_sent", &WorkerMetrics::keys_sent),
        field("wire_bytes_sent", &WorkerMetrics::wire_bytes_sent),
        field("send_queue_ns", &WorkerMetrics::send_queue_ns),
        field("send_write_queue_ns", &WorkerMetrics::send_write_queue_ns),
        field("compress_ns", &WorkerMetrics::compress_ns),
        field("recv_keys", &WorkerMetrics::recv_keys),
        field("recv_wire_ns", &WorkerMetrics::recv_wire_ns),
        field("recv_queue_ns", &WorkerMetrics::recv_queue_ns),
        field("decompress_ns", &WorkerMetrics::decompress_ns),
        field("transfer_prefixes", &WorkerMetrics::transfer_prefixes),
        field("spill_prefixes", &WorkerMetrics::spill_prefixes),
        field("error_log_count", &WorkerMetrics::error_log_count),
    };
  }
};

// One scheduler task as described by state queries.
struct TaskStateInfo {
  Key key;
  std::string state;  // the scheduler state's name
  std::vector<SharedString> who_wants;
  std::vector<SharedString> who_has;
  std::vector<Key> waiters;
  std::vector<Key> dependencies;
  std::vector<Key> dependents;
  std::optional<SharedString> processing_on;
  int64_t nbytes = 0;

  static constexpr std::string_view wire_name = "TaskStateInfo";
  static constexpr auto wire_fields() {
    using T = TaskStateInfo;
    return std::tuple{
        field("key", &T::key),
        field("state", &T::state),
        field("who_wants", &T::who_wants),
        field("who_has", &T::who_has),
        field("waiters", &T::waiters),
        field("dependencies", &T::dependencies),
        field("dependents", &T::dependents),
        field("processing_on", &T::processing_on),
        field("nbytes", &T::nbytes),
    };
  }
};

// One worker as described by state queries.
struct WorkerStateInfo {
  SharedString address;
  std::vector<Key> processing;
  std::vector<Key> has_what;
  uint64_t nthreads = 0;
  double cpu_percent = 0.0;
  uint64_t memory_total = 0;
  uint64_t memory_used = 0;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;
  uint64_t spilled_bytes = 0;
  uint64_t executing_count = 0;
  double last_seen_secs = 0.0;  // since the last heartbeat

  static constexpr std::string_view wire_name = "WorkerStateInfo";
  static constexpr auto wire_fields() {
    using T = WorkerStateInfo;
    return std::tuple{
        field("address", &T::address),
        field("processing", &T::processing),
        field("has_what", &T::has_what),
        field("nthreads", &T::nthreads),
        field("cpu_percent", &T::cpu_percent),
        field("memory_total", &T::memory_total),
        field("memory_used", &T::memory_used),
        field("data_count", &T::data_count),
        field("spilled_count", &T::spilled_count),
        field("spilled_bytes", &T::spilled_bytes),
        field("executing_count", &T::executing_count),
        field("last_seen_secs", &T::last_seen_secs),
    };
  }
};

// The answer to a scheduler-state query.
struct SchedulerStateInfo {
  std::vector<TaskStateInfo> tasks;
  std::vector<WorkerStateInfo> workers;
  uint64_t n_workers = 0;
  uint64_t total_threads = 0;
  uint64_t total_memory = 0;

  static constexpr std::string_view wire_name = "SchedulerStateInfo";
  static constexpr auto wire_fields() {
    using T = SchedulerStateInfo;
    return std::tuple{
        field("tasks", &T::tasks),
        field("workers", &T::workers),
        field("n_workers", &T::n_workers),
        field("total_threads", &T::total_threads),
        field("total_memory", &T::total_memory),
    };
  }
};

}  // namespace lorvik
