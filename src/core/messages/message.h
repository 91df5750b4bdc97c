// The wire message vocabulary. Every connection carries a stream of `Message`
// values; `Message` says who the payload is for and wraps one of five enums.
// Each enum is a std::variant whose alternative order is the wire index, and
// each alternative is a plain struct whose `wire_fields()` order is its wire
// layout: neither order may change. Alternatives are reached as
// `SchedulerMessage::UpdateGraph`, `WorkerMessage::ComputeTask`, and so on.
//
// A message owns its payload; keys, addresses and run specifications inside it
// are shared, so one task record can feed many messages without copying bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/logs/log_entry.h"
#include "core/messages/boxed.h"
#include "core/messages/fields.h"
#include "core/messages/key_list.h"
#include "core/messages/records.h"
#include "core/messages/serialized_value.h"
#include "core/tracing/span.h"
#include "core/types/priority.h"
#include "core/types/shared.h"

namespace lorvik {

// ---------------------------------------------------------------------------
// Everything the scheduler receives, from workers and clients.
namespace scheduler_message {

// A client submits a task graph; `keys` are the submission's output keys.
struct UpdateGraph {
  std::vector<TaskSpec> tasks;
  std::vector<Key> keys;
  SharedString client;
  std::optional<SharedString> group;
  std::optional<SharedString> group_metadata;

  static constexpr std::string_view wire_name = "UpdateGraph";
  static constexpr auto wire_fields() {
    using T = UpdateGraph;
    return std::tuple{field("tasks", &T::tasks), field("keys", &T::keys), field("client", &T::client),
                      field("group", &T::group), field("group_metadata", &T::group_metadata)};
  }
};

// A client submits a pickled collection expression for the scheduler to expand.
struct SubmitExpression {
  SharedBytes expr;
  OutputKeyFingerprint output_key_fingerprint;
  uint64_t submission_id = 0;
  SharedString client;

  static constexpr std::string_view wire_name = "SubmitExpression";
  static constexpr auto wire_fields() {
    using T = SubmitExpression;
    return std::tuple{field("expr", &T::expr), field("output_key_fingerprint", &T::output_key_fingerprint),
                      field("submission_id", &T::submission_id), field("client", &T::client)};
  }
};

// A client stores values in the cluster, optionally only on the listed workers.
struct ScatterData {
  std::vector<ScatterDataSpec> data;
  SharedString client;
  std::optional<std::vector<SharedString>> workers;

  static constexpr std::string_view wire_name = "ScatterData";
  static constexpr auto wire_fields() {
    using T = ScatterData;
    return std::tuple{field("data", &T::data), field("client", &T::client), field("workers", &T::workers)};
  }
};

struct Restart {
  SharedString client;
  uint64_t request_id = 0;

  static constexpr std::string_view wire_name = "Restart";
  static constexpr auto wire_fields() {
    using T = Restart;
    return std::tuple{field("client", &T::client), field("request_id", &T::request_id)};
  }
};

// A worker has cleared its state (answers `WorkerMessage::ClearState`).
struct StateCleared {
  SharedString worker;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;

  static constexpr std::string_view wire_name = "StateCleared";
  static constexpr auto wire_fields() {
    using T = StateCleared;
    return std::tuple{field("worker", &T::worker), field("data_count", &T::data_count),
                      field("spilled_count", &T::spilled_count)};
  }
};

// One task completed: the fields of TaskFinishedSpec with the worker second.
struct TaskFinished {
  Key key;
  SharedString worker;
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  std::vector<Key> released_keys;

  static constexpr std::string_view wire_name = "TaskFinished";
  static constexpr auto wire_fields() {
    using T = TaskFinished;
    return std::tuple{field("key", &T::key),
                      field("worker", &T::worker),
                      field("nbytes", &T::nbytes),
                      field("trace_ctx", &T::trace_ctx),
                      field("thread_id", &T::thread_id),
                      field("startstops", &T::startstops),
                      field("released_keys", &T::released_keys)};
  }
};

struct TasksFinished {
  SharedString worker;
  std::vector<TaskFinishedSpec> tasks;

  static constexpr std::string_view wire_name = "TasksFinished";
  static constexpr auto wire_fields() {
    using T = TasksFinished;
    return std::tuple{field("worker", &T::worker), field("tasks", &T::tasks)};
  }
};

struct ClientDesires {
  std::vector<Key> keys;
  SharedString client;

  static constexpr std::string_view wire_name = "ClientDesires";
  static constexpr auto wire_fields() {
    using T = ClientDesires;
    return std::tuple{field("keys", &T::keys), field("client", &T::client)};
  }
};

// The value is boxed: workers send values in DataForClients lists, so this
// form is rare, and an inline value would set the size of every message.
struct DataForClient {
  Key key;
  Boxed<SerializedValue> value;
  SharedString client;

  static constexpr std::string_view wire_name = "DataForClient";
  static constexpr auto wire_fields() {
    using T = DataForClient;
    return std::tuple{field("key", &T::key), field("value", &T::value), field("client", &T::client)};
  }
};

struct DataForClients {
  std::vector<DataForClientSpec> data;

  static constexpr std::string_view wire_name = "DataForClients";
  static constexpr auto wire_fields() { return std::tuple{field("data", &DataForClients::data)}; }
};

// A task raised: `exception` is the pickled exception, `traceback` its text.
struct TaskErred {
  Key key;
  SharedString worker;
  Bytes exception;
  std::string traceback;

  static constexpr std::string_view wire_name = "TaskErred";
  static constexpr auto wire_fields() {
    using T = TaskErred;
    return std::tuple{field("key", &T::key), field("worker", &T::worker), field("exception", &T::exception),
                      field("traceback", &T::traceback)};
  }
};

// First message on a worker's connection.
struct RegisterWorker {
  SharedString address;
  uint64_t nthreads = 0;
  uint64_t memory_bytes = 0;
  std::optional<uint64_t> memory_limit;
  // The two texts are boxed: sent once per worker, they would otherwise set
  // the size of every message the scheduler receives.
  Boxed<std::optional<std::string>> instance_type;  // cloud instance type, when detected
  Boxed<std::optional<std::string>> prior_death;    // death-dump text left by an earlier worker process

  static constexpr std::string_view wire_name = "RegisterWorker";
  static constexpr auto wire_fields() {
    using T = RegisterWorker;
    return std::tuple{field("address", &T::address),          field("nthreads", &T::nthreads),
                      field("memory_bytes", &T::memory_bytes), field("memory_limit", &T::memory_limit),
                      field("instance_type", &T::instance_type), field("prior_death", &T::prior_death)};
  }
};

// First message on a client's connection.
struct RegisterClient {
  SharedString client;

  static constexpr std::string_view wire_name = "RegisterClient";
  static constexpr auto wire_fields() { return std::tuple{field("client", &RegisterClient::client)}; }
};

struct ClientClosed {
  SharedString client;

  static constexpr std::string_view wire_name = "ClientClosed";
  static constexpr auto wire_fields() { return std::tuple{field("client", &ClientClosed::client)}; }
};

struct ClientReleasesKeys {
  std::vector<Key> keys;
  SharedString client;

  static constexpr std::string_view wire_name = "ClientReleasesKeys";
  static constexpr auto wire_fields() {
    using T = ClientReleasesKeys;
    return std::tuple{field("keys", &T::keys), field("client", &T::client)};
  }
};

// A client asks the scheduler to close a worker.
struct CloseWorker {
  SharedString worker;
  std::string reason;

  static constexpr std::string_view wire_name = "CloseWorker";
  static constexpr auto wire_fields() {
    using T = CloseWorker;
    return std::tuple{field("worker", &T::worker), field("reason", &T::reason)};
  }
};

// Unlike the other queries, the key comes before the query id.
struct QueryTaskState {
  Key key;
  uint64_t query_id = 0;

  static constexpr std::string_view wire_name = "QueryTaskState";
  static constexpr auto wire_fields() {
    using T = QueryTaskState;
    return std::tuple{field("key", &T::key), field("query_id", &T::query_id)};
  }
};

struct QueryAllTaskStates {
  uint64_t query_id = 0;

  static constexpr std::string_view wire_name = "QueryAllTaskStates";
  static constexpr auto wire_fields() { return std::tuple{field("query_id", &QueryAllTaskStates::query_id)}; }
};

struct QueryDumpState {
  uint64_t query_id = 0;

  static constexpr std::string_view wire_name = "QueryDumpState";
  static constexpr auto wire_fields() { return std::tuple{field("query_id", &QueryDumpState::query_id)}; }
};

struct QuerySchedulerState {
  uint64_t query_id = 0;
  std::vector<Key> keys;
  bool include_tasks = false;
  bool include_workers = false;

  static constexpr std::string_view wire_name = "QuerySchedulerState";
  static constexpr auto wire_fields() {
    using T = QuerySchedulerState;
    return std::tuple{field("query_id", &T::query_id), field("keys", &T::keys),
                      field("include_tasks", &T::include_tasks), field("include_workers", &T::include_workers)};
  }
};

// Built by the scheduler's connection acceptor when a peer's connection ends.
struct PeerDisconnected {
  std::string peer_id;
  std::string reason;

  static constexpr std::string_view wire_name = "PeerDisconnected";
  static constexpr auto wire_fields() {
    using T = PeerDisconnected;
    return std::tuple{field("peer_id", &T::peer_id), field("reason", &T::reason)};
  }
};

// A worker answers `WorkerMessage::QueryLogs`.
struct LogsResponse {
  uint64_t query_id = 0;
  SharedString worker;
  std::vector<LogEntry> logs;
  uint64_t total_in_buffer = 0;

  static constexpr std::string_view wire_name = "LogsResponse";
  static constexpr auto wire_fields() {
    using T = LogsResponse;
    return std::tuple{field("query_id", &T::query_id), field("worker", &T::worker), field("logs", &T::logs),
                      field("total_in_buffer", &T::total_in_buffer)};
  }
};

// A worker answers `WorkerMessage::QuerySpans`.
struct SpansResponse {
  uint64_t query_id = 0;
  SharedString worker;
  std::vector<SpanEventWire> spans;
  uint64_t total_in_buffer = 0;

  static constexpr std::string_view wire_name = "SpansResponse";
  static constexpr auto wire_fields() {
    using T = SpansResponse;
    return std::tuple{field("query_id", &T::query_id), field("worker", &T::worker), field("spans", &T::spans),
                      field("total_in_buffer", &T::total_in_buffer)};
  }
};

// Worker `worker` has received these keys from `from_worker`.
struct DataReceived {
  std::vector<Key> keys;
  SharedString from_worker;
  SharedString worker;

  static constexpr std::string_view wire_name = "DataReceived";
  static constexpr auto wire_fields() {
    using T = DataReceived;
    return std::tuple{field("keys", &T::keys), field("from_worker", &T::from_worker), field("worker", &T::worker)};
  }
};

struct TransferFailed {
  std::vector<Key> keys;
  SharedString from_worker;
  SharedString to_worker;
  std::string reason;

  static constexpr std::string_view wire_name = "TransferFailed";
  static constexpr auto wire_fields() {
    using T = TransferFailed;
    return std::tuple{field("keys", &T::keys), field("from_worker", &T::from_worker),
                      field("to_worker", &T::to_worker), field("reason", &T::reason)};
  }
};

// The metrics are boxed: they are several times the size of any other
// message the scheduler receives, and every message in its queues and
// batches would otherwise carry their size.
struct Heartbeat {
  SharedString worker;
  Boxed<WorkerMetrics> metrics;

  static constexpr std::string_view wire_name = "Heartbeat";
  static constexpr auto wire_fields() {
    using T = Heartbeat;
    return std::tuple{field("worker", &T::worker), field("metrics", &T::metrics)};
  }
};

struct ClientTelemetry {
  SharedString client;
  std::vector<SpanEventWire> spans;
  std::vector<ClientEventWire> events;
  std::vector<ClientMetricsPoint> metrics;

  static constexpr std::string_view wire_name = "ClientTelemetry";
  static constexpr auto wire_fields() {
    using T = ClientTelemetry;
    return std::tuple{field("client", &T::client), field("spans", &T::spans), field("events", &T::events),
                      field("metrics", &T::metrics)};
  }
};

// Worker `worker` has carried out the scheduler's FreeKeys and CancelCompute
// orders for these keys. Reports cannot tell whether they were sent before
// or after such an order reached the worker: until this arrives, the
// scheduler takes the worker's reports about these keys for stale ones.
// Appended last, so every earlier variant keeps its index.
struct KeysFreed {
  KeyList keys;
  SharedString worker;

  static constexpr std::string_view wire_name = "KeysFreed";
  static constexpr auto wire_fields() {
    using T = KeysFreed;
    return std::tuple{field("keys", &T::keys), field("worker", &T::worker)};
  }
};

}  // namespace scheduler_message

using SchedulerMessageVariant = std::variant<
    scheduler_message::UpdateGraph, scheduler_message::SubmitExpression, scheduler_message::ScatterData,
    scheduler_message::Restart, scheduler_message::StateCleared, scheduler_message::TaskFinished,
    scheduler_message::TasksFinished, scheduler_message::ClientDesires, scheduler_message::DataForClient,
    scheduler_message::DataForClients, scheduler_message::TaskErred, scheduler_message::RegisterWorker,
    scheduler_message::RegisterClient, scheduler_message::ClientClosed, scheduler_message::ClientReleasesKeys,
    scheduler_message::CloseWorker, scheduler_message::QueryTaskState, scheduler_message::QueryAllTaskStates,
    scheduler_message::QueryDumpState, scheduler_message::QuerySchedulerState, scheduler_message::PeerDisconnected,
    scheduler_message::LogsResponse, scheduler_message::SpansResponse, scheduler_message::DataReceived,
    scheduler_message::TransferFailed, scheduler_message::Heartbeat, scheduler_message::ClientTelemetry,
    scheduler_message::KeysFreed>;

struct SchedulerMessage : SchedulerMessageVariant {
  using SchedulerMessageVariant::SchedulerMessageVariant;
  using WireVariant = SchedulerMessageVariant;
  static constexpr std::string_view wire_expected = "variant index 0 <= i < 28";

  using UpdateGraph = scheduler_message::UpdateGraph;
  using SubmitExpression = scheduler_message::SubmitExpression;
  using ScatterData = scheduler_message::ScatterData;
  using Restart = scheduler_message::Restart;
  using StateCleared = scheduler_message::StateCleared;
  using TaskFinished = scheduler_message::TaskFinished;
  using TasksFinished = scheduler_message::TasksFinished;
  using ClientDesires = scheduler_message::ClientDesires;
  using DataForClient = scheduler_message::DataForClient;
  using DataForClients = scheduler_message::DataForClients;
  using TaskErred = scheduler_message::TaskErred;
  using RegisterWorker = scheduler_message::RegisterWorker;
  using RegisterClient = scheduler_message::RegisterClient;
  using ClientClosed = scheduler_message::ClientClosed;
  using ClientReleasesKeys = scheduler_message::ClientReleasesKeys;
  using CloseWorker = scheduler_message::CloseWorker;
  using QueryTaskState = scheduler_message::QueryTaskState;
  using QueryAllTaskStates = scheduler_message::QueryAllTaskStates;
  using QueryDumpState = scheduler_message::QueryDumpState;
  using QuerySchedulerState = scheduler_message::QuerySchedulerState;
  using PeerDisconnected = scheduler_message::PeerDisconnected;
  using LogsResponse = scheduler_message::LogsResponse;
  using SpansResponse = scheduler_message::SpansResponse;
  using DataReceived = scheduler_message::DataReceived;
  using TransferFailed = scheduler_message::TransferFailed;
  using Heartbeat = scheduler_message::Heartbeat;
  using ClientTelemetry = scheduler_message::ClientTelemetry;
  using KeysFreed = scheduler_message::KeysFreed;
};

// ---------------------------------------------------------------------------
// Instructions for a worker: from the scheduler, except `ReceiveData`, which
// a peer worker sends (and the scheduler too, for scattered data, with
// `from_worker` = "client:" + the client id).
namespace worker_message {

// Run one task: the six fields of ComputeTaskSpec, in the same order.
struct ComputeTask {
  Key key;
  Priority priority;
  SharedBytes run_spec;
  SharedKeyList dependencies;
  TraceContext trace_ctx;
  KeyList release_on_complete;

  static constexpr std::string_view wire_name = "ComputeTask";
  static constexpr auto wire_fields() {
    using T = ComputeTask;
    return std::tuple{field("key", &T::key),
                      field("priority", &T::priority),
                      field("run_spec", &T::run_spec),
                      field("dependencies", &T::dependencies),
                      field("trace_ctx", &T::trace_ctx),
                      field("release_on_complete", &T::release_on_complete)};
  }
};

struct ComputeTasks {
  std::vector<ComputeTaskSpec> tasks;

  static constexpr std::string_view wire_name = "ComputeTasks";
  static constexpr auto wire_fields() { return std::tuple{field("tasks", &ComputeTasks::tasks)}; }
};

struct CancelCompute {
  Key key;

  static constexpr std::string_view wire_name = "CancelCompute";
  static constexpr auto wire_fields() { return std::tuple{field("key", &CancelCompute::key)}; }
};

struct FreeKeys {
  KeyList keys;

  static constexpr std::string_view wire_name = "FreeKeys";
  static constexpr auto wire_fields() { return std::tuple{field("keys", &FreeKeys::keys)}; }
};

// Send these values for client `for_client`.
struct GetData {
  std::vector<Key> keys;
  SharedString for_client;

  static constexpr std::string_view wire_name = "GetData";
  static constexpr auto wire_fields() {
    using T = GetData;
    return std::tuple{field("keys", &T::keys), field("for_client", &T::for_client)};
  }
};

struct Close {
  std::string reason;

  static constexpr std::string_view wire_name = "Close";
  static constexpr auto wire_fields() { return std::tuple{field("reason", &Close::reason)}; }
};

struct ClearState {
  static constexpr std::string_view wire_name = "ClearState";
  static constexpr auto wire_fields() { return std::tuple{}; }
};

// Push these keys to the peer `to_worker`.
struct SendData {
  KeyList keys;
  SharedString to_worker;

  static constexpr std::string_view wire_name = "SendData";
  static constexpr auto wire_fields() {
    using T = SendData;
    return std::tuple{field("keys", &T::keys), field("to_worker", &T::to_worker)};
  }
};

// The values of a transfer: (key, value, size in bytes), with two send-side
// timestamps in nanoseconds.
struct ReceiveData {
  std::vector<std::tuple<Key, SerializedValue, int64_t>> keys;
  SharedString from_worker;
  uint64_t send_start_ns = 0;
  uint64_t write_start_ns = 0;

  static constexpr std::string_view wire_name = "ReceiveData";
  static constexpr auto wire_fields() {
    using T = ReceiveData;
    return std::tuple{field("keys", &T::keys), field("from_worker", &T::from_worker),
                      field("send_start_ns", &T::send_start_ns), field("write_start_ns", &T::write_start_ns)};
  }
};

// `min_level` is a plain optional byte on the wire, not an enum index.
struct QueryLogs {
  uint64_t query_id = 0;
  std::optional<uint8_t> min_level;
  std::optional<std::string> target_contains;
  std::optional<uint64_t> since_ns;
  uint64_t limit = 0;
  // Tested at the source, before the limit: a search for text in older
  // entries than the newest `limit` still finds them. Boxed, so that no
  // order to a worker grows for it.
  Boxed<std::optional<std::string>> message_contains;

  static constexpr std::string_view wire_name = "QueryLogs";
  static constexpr auto wire_fields() {
    using T = QueryLogs;
    return std::tuple{field("query_id", &T::query_id), field("min_level", &T::min_level),
                      field("target_contains", &T::target_contains), field("since_ns", &T::since_ns),
                      field("limit", &T::limit), field("message_contains", &T::message_contains)};
  }
};

// The filter is boxed: it is the largest field any order to a worker has, and
// every compute order would otherwise carry its size.
struct QuerySpans {
  uint64_t query_id = 0;
  Boxed<SpanFilter> filter;

  static constexpr std::string_view wire_name = "QuerySpans";
  static constexpr auto wire_fields() {
    using T = QuerySpans;
    return std::tuple{field("query_id", &T::query_id), field("filter", &T::filter)};
  }
};

}  // namespace worker_message

using WorkerMessageVariant =
    std::variant<worker_message::ComputeTask, worker_message::ComputeTasks, worker_message::CancelCompute,
                 worker_message::FreeKeys, worker_message::GetData, worker_message::Close, worker_message::ClearState,
                 worker_message::SendData, worker_message::ReceiveData, worker_message::QueryLogs,
                 worker_message::QuerySpans>;

struct WorkerMessage : WorkerMessageVariant {
  using WorkerMessageVariant::WorkerMessageVariant;
  using WireVariant = WorkerMessageVariant;
  static constexpr std::string_view wire_expected = "variant index 0 <= i < 11";

  using ComputeTask = worker_message::ComputeTask;
  using ComputeTasks = worker_message::ComputeTasks;
  using CancelCompute = worker_message::CancelCompute;
  using FreeKeys = worker_message::FreeKeys;
  using GetData = worker_message::GetData;
  using Close = worker_message::Close;
  using ClearState = worker_message::ClearState;
  using SendData = worker_message::SendData;
  using ReceiveData = worker_message::ReceiveData;
  using QueryLogs = worker_message::QueryLogs;
  using QuerySpans = worker_message::QuerySpans;
};

// ---------------------------------------------------------------------------
// Notifications from the scheduler to one client.
namespace client_message {

struct KeyInMemory {
  Key key;

  static constexpr std::string_view wire_name = "KeyInMemory";
  static constexpr auto wire_fields() { return std::tuple{field("key", &KeyInMemory::key)}; }
};

struct KeysInMemory {
  std::vector<Key> keys;

  static constexpr std::string_view wire_name = "KeysInMemory";
  static constexpr auto wire_fields() { return std::tuple{field("keys", &KeysInMemory::keys)}; }
};

// `exception` is the pickled exception.
struct TaskErred {
  Key key;
  Bytes exception;

  static constexpr std::string_view wire_name = "TaskErred";
  static constexpr auto wire_fields() {
    using T = TaskErred;
    return std::tuple{field("key", &T::key), field("exception", &T::exception)};
  }
};

// The value stays inline although it sets the enum's size: a result is
// made for every task a client waits on, and a box would cost each one an
// allocation on the scheduler's thread.
struct TaskResult {
  Key key;
  SerializedValue value;

  static constexpr std::string_view wire_name = "TaskResult";
  static constexpr auto wire_fields() {
    using T = TaskResult;
    return std::tuple{field("key", &T::key), field("value", &T::value)};
  }
};

struct TaskResults {
  std::vector<std::pair<Key, SerializedValue>> results;

  static constexpr std::string_view wire_name = "TaskResults";
  static constexpr auto wire_fields() { return std::tuple{field("results", &TaskResults::results)}; }
};

struct SubmissionIngested {
  uint64_t submission_id = 0;

  static constexpr std::string_view wire_name = "SubmissionIngested";
  static constexpr auto wire_fields() { return std::tuple{field("submission_id", &SubmissionIngested::submission_id)}; }
};

struct RestartComplete {
  uint64_t request_id = 0;

  static constexpr std::string_view wire_name = "RestartComplete";
  static constexpr auto wire_fields() { return std::tuple{field("request_id", &RestartComplete::request_id)}; }
};

struct ClusterRestarted {
  static constexpr std::string_view wire_name = "ClusterRestarted";
  static constexpr auto wire_fields() { return std::tuple{}; }
};

// `exception` is pickled; `fallback` steers the client's submission handling.
// Boxed, as it is rare: it would otherwise set the size of every notification.
struct SubmissionFailed {
  uint64_t submission_id = 0;
  Boxed<Bytes> exception;
  bool fallback = false;

  static constexpr std::string_view wire_name = "SubmissionFailed";
  static constexpr auto wire_fields() {
    using T = SubmissionFailed;
    return std::tuple{field("submission_id", &T::submission_id), field("exception", &T::exception),
                      field("fallback", &T::fallback)};
  }
};

}  // namespace client_message

using ClientMessageVariant =
    std::variant<client_message::KeyInMemory, client_message::KeysInMemory, client_message::TaskErred,
                 client_message::TaskResult, client_message::TaskResults, client_message::SubmissionIngested,
                 client_message::RestartComplete, client_message::ClusterRestarted, client_message::SubmissionFailed>;

struct ClientMessage : ClientMessageVariant {
  using ClientMessageVariant::ClientMessageVariant;
  using WireVariant = ClientMessageVariant;
  static constexpr std::string_view wire_expected = "variant index 0 <= i < 9";

  using KeyInMemory = client_message::KeyInMemory;
  using KeysInMemory = client_message::KeysInMemory;
  using TaskErred = client_message::TaskErred;
  using TaskResult = client_message::TaskResult;
  using TaskResults = client_message::TaskResults;
  using SubmissionIngested = client_message::SubmissionIngested;
  using RestartComplete = client_message::RestartComplete;
  using ClusterRestarted = client_message::ClusterRestarted;
  using SubmissionFailed = client_message::SubmissionFailed;
};

// ---------------------------------------------------------------------------
// Answers to a client's queries; `query_id` repeats the query's identifier.
namespace query_response {

struct TaskState {
  uint64_t query_id = 0;
  Key key;
  std::optional<std::string> state;

  static constexpr std::string_view wire_name = "TaskState";
  static constexpr auto wire_fields() {
    using T = TaskState;
    return std::tuple{field("query_id", &T::query_id), field("key", &T::key), field("state", &T::state)};
  }
};

struct AllTaskStates {
  uint64_t query_id = 0;
  std::vector<std::pair<Key, std::string>> states;

  static constexpr std::string_view wire_name = "AllTaskStates";
  static constexpr auto wire_fields() {
    using T = AllTaskStates;
    return std::tuple{field("query_id", &T::query_id), field("states", &T::states)};
  }
};

struct DumpState {
  uint64_t query_id = 0;
  std::string dump;

  static constexpr std::string_view wire_name = "DumpState";
  static constexpr auto wire_fields() {
    using T = DumpState;
    return std::tuple{field("query_id", &T::query_id), field("dump", &T::dump)};
  }
};

struct SchedulerState {
  uint64_t query_id = 0;
  SchedulerStateInfo state;

  static constexpr std::string_view wire_name = "SchedulerState";
  static constexpr auto wire_fields() {
    using T = SchedulerState;
    return std::tuple{field("query_id", &T::query_id), field("state", &T::state)};
  }
};

}  // namespace query_response

using SchedulerQueryResponseVariant =
    std::variant<query_response::TaskState, query_response::AllTaskStates, query_response::DumpState,
                 query_response::SchedulerState>;

struct SchedulerQueryResponse : SchedulerQueryResponseVariant {
  using SchedulerQueryResponseVariant::SchedulerQueryResponseVariant;
  using WireVariant = SchedulerQueryResponseVariant;
  static constexpr std::string_view wire_expected = "variant index 0 <= i < 4";

  using TaskState = query_response::TaskState;
  using AllTaskStates = query_response::AllTaskStates;
  using DumpState = query_response::DumpState;
  using SchedulerState = query_response::SchedulerState;
};

// ---------------------------------------------------------------------------
// Requests between workers.
namespace worker_data_message {

struct GetData {
  std::vector<Key> keys;

  static constexpr std::string_view wire_name = "GetData";
  static constexpr auto wire_fields() { return std::tuple{field("keys", &GetData::keys)}; }
};

// The entries have no defined order, on the wire or in memory.
struct GetDataResponse {
  std::unordered_map<Key, Bytes> data;

  static constexpr std::string_view wire_name = "GetDataResponse";
  static constexpr auto wire_fields() { return std::tuple{field("data", &GetDataResponse::data)}; }
};

}  // namespace worker_data_message

using WorkerDataMessageVariant = std::variant<worker_data_message::GetData, worker_data_message::GetDataResponse>;

struct WorkerDataMessage : WorkerDataMessageVariant {
  using WorkerDataMessageVariant::WorkerDataMessageVariant;
  using WireVariant = WorkerDataMessageVariant;
  static constexpr std::string_view wire_expected = "variant index 0 <= i < 2";

  using GetData = worker_data_message::GetData;
  using GetDataResponse = worker_data_message::GetDataResponse;
};

// ---------------------------------------------------------------------------
// The single wire message: who the payload is for, and the payload.
namespace message_alt {

// Worker or client to the scheduler.
struct ToScheduler {
  SchedulerMessage msg;

  static constexpr std::string_view wire_name = "ToScheduler";
  static constexpr auto wire_fields() { return std::tuple{field("", &ToScheduler::msg)}; }
};

// To the worker at address `worker`: from the scheduler, or from a peer.
struct ToWorker {
  SharedString worker;
  WorkerMessage msg;

  static constexpr std::string_view wire_name = "ToWorker";
  static constexpr auto wire_fields() {
    using T = ToWorker;
    return std::tuple{field("worker", &T::worker), field("msg", &T::msg)};
  }
};

// Scheduler to the client whose identifier is `client`.
struct ToClient {
  SharedString client;
  ClientMessage msg;

  static constexpr std::string_view wire_name = "ToClient";
  static constexpr auto wire_fields() {
    using T = ToClient;
    return std::tuple{field("client", &T::client), field("msg", &T::msg)};
  }
};

// Scheduler to a client, answering a query.
struct QueryResponse {
  SchedulerQueryResponse msg;

  static constexpr std::string_view wire_name = "QueryResponse";
  static constexpr auto wire_fields() { return std::tuple{field("", &QueryResponse::msg)}; }
};

// Between workers.
struct PeerData {
  WorkerDataMessage msg;

  static constexpr std::string_view wire_name = "PeerData";
  static constexpr auto wire_fields() { return std::tuple{field("", &PeerData::msg)}; }
};

}  // namespace message_alt

using MessageVariant =
    std::variant<message_alt::ToScheduler, message_alt::ToWorker, message_alt::ToClient, message_alt::QueryResponse,
                 message_alt::PeerData>;

struct Message : MessageVariant {
  using MessageVariant::MessageVariant;
  using WireVariant = MessageVariant;
  static constexpr std::string_view wire_expected = "variant index 0 <= i < 5";

  using ToScheduler = message_alt::ToScheduler;
  using ToWorker = message_alt::ToWorker;
  using ToClient = message_alt::ToClient;
  using QueryResponse = message_alt::QueryResponse;
  using PeerData = message_alt::PeerData;
};

}  // namespace lorvik
