// One sample of every wire message variant, each field set to a non-default
// value, for round-trip, truncation and debug-text tests.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/messages/message.h"

namespace lorvik::testing {

// The seed lands in the first header byte and in the last buffer, so values built from different
// seeds differ in both places. The empty middle buffer checks that a zero-length part keeps its
// position: sample_value(5) has buffers of 3, 0 and 1 bytes.
inline SerializedValue sample_value(uint8_t seed) {
  SerializedValue v;
  v.header = {seed, 0x80, 0x05};
  v.buffers = {Bytes{1, 2, 3}, Bytes{}, Bytes{seed}};
  return v;
}

// Offsets both numbers by the seed, so traces placed in different messages stay distinct; seed 1
// gives 0x1122334455667789 and 0x9a.
inline TraceContext sample_trace(uint64_t seed) { return {0x1122334455667788ull + seed, 0x99 + seed}; }

// The key comes from the caller and the rest is fixed, so two specs in one message differ only by
// key. The priority mixes a negative and a positive number, which exercises sign handling.
inline TaskSpec sample_task_spec(const std::string& key) {
  TaskSpec t;
  t.key = key;
  t.run_spec = SharedBytes(std::string_view("\x04\x00\x00\x00func-args", 13));
  t.dependencies = {"dep-1", "dep-2"};
  t.priority = {-3, 7};
  t.worker_restrictions = std::vector<SharedString>{"tcp://10.0.0.1:1", "tcp://10.0.0.2:2"};
  t.trace_ctx = sample_trace(1);
  return t;
}

// As with sample_task_spec(), only the key varies. The key in release_on_complete is also one of
// the dependencies.
inline ComputeTaskSpec sample_compute_spec(const std::string& key) {
  ComputeTaskSpec t;
  t.key = key;
  t.priority = {5, -1};
  t.run_spec = SharedBytes(std::string_view("run-spec-bytes"));
  t.dependencies = make_shared_key_list({"a", "b", "c"});
  t.trace_ctx = sample_trace(2);
  t.release_on_complete = {"a"};
  return t;
}

// Starts the three arrays at different values, so swapped arrays or shifted slots change the
// result: with seed 7, slot 2 holds logical 9, wire 72 and count 702. Looping to kSlots also fills
// slots added later.
inline CodecBuckets sample_buckets(uint64_t seed) {
  CodecBuckets b;
  for (size_t i = 0; i < CodecBuckets::kSlots; ++i) {
    b.logical[i] = seed + i;
    b.wire[i] = seed * 10 + i;
    b.count[i] = seed * 100 + i;
  }
  return b;
}

// Any field not assigned here, or in the nested prefix metrics, keeps its type's default, so a new
// field needs a line of its own to be covered.
inline WorkerMetrics sample_metrics() {
  WorkerMetrics m;
  m.timestamp_ns = 1'700'000'000'000'000'000ull;
  m.cpu_percent = 42.5;
  m.memory_bytes = 1 << 30;
  m.managed_memory_bytes = 12345;
  m.data_count = 17;
  m.gil_wait_pct = 0.25;
  m.send_bandwidth = 1e8;
  m.spilled_count = 3;
  m.paused = true;
  m.active_io = true;
  // All 64 bits set, 18446744073709551615, the largest value an unsigned 64-bit integer can hold.
  m.cgroup_memory_max = ~0ull;
  m.decompress_ns = 99;
  TransferPrefixMetrics t;
  t.send_msgs = 1.5;
  t.send_keys = 2;
  t.recv_msgs = 3.0;
  t.recv_deserialize_ns = 4;
  t.codecs = sample_buckets(7);
  // Puts a filled entry next to a default-constructed one, so both forms pass through the same
  // list.
  m.transfer_prefixes = {{"inc", t}, {"sum", TransferPrefixMetrics{}}};
  SpillPrefixMetrics s;
  s.spill_keys = 8;
  s.unspill_deserialize_ns = 9;
  s.codecs = sample_buckets(3);
  m.spill_prefixes = {{"inc", s}};
  m.error_log_count = 11;
  return m;
}

inline SpanEventWire sample_span(uint64_t id) {
  SpanEventWire s;
  s.trace_id = 1;
  s.span_id = id;
  s.parent_span_id = 0;
  s.name = "worker.execute";
  s.start_ns = 100;
  s.end_ns = 250;
  s.count = 4;
  s.keys = {"x-1", "x-2"};
  s.metadata = {{"codec", "lz4"}};
  return s;
}

// Without a label the field is left unset, so calling this with both values covers both forms, as
// LogsResponse does. The quotes inside the message give debug text something to escape.
inline LogEntry sample_log(bool with_label) {
  LogEntry e;
  e.timestamp_ns = 1234;
  e.level = LogLevel::Warn;
  e.target = "transfers";
  e.message = "slow peer \"w2\"";
  if (with_label) e.label = "worker-1";
  return e;
}

inline TaskStateInfo sample_task_info() {
  TaskStateInfo t;
  t.key = "x-1";
  t.state = "memory";
  t.who_wants = {"client-1"};
  t.who_has = {"w1", "w2"};
  t.waiters = {"y-1"};
  t.dependencies = {"a"};
  t.dependents = {"y-1", "y-2"};
  t.processing_on = SharedString("w1");
  t.nbytes = -5;
  return t;
}

inline WorkerStateInfo sample_worker_info() {
  WorkerStateInfo w;
  w.address = "tcp://127.0.0.1:9000";
  w.processing = {"x-2"};
  w.has_what = {"x-1"};
  w.nthreads = 4;
  w.cpu_percent = 99.5;
  w.memory_total = 1 << 20;
  w.memory_used = 1 << 19;
  w.data_count = 1;
  w.spilled_count = 2;
  w.spilled_bytes = 3;
  w.executing_count = 1;
  w.last_seen_secs = 0.5;
  return w;
}

struct Sample {
  std::string name;
  Message msg;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in Sample's namespace; a
// printed parameter then shows the variant name instead of raw bytes.
inline void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

// Wraps an inner variant in the outer Message. The parameter is taken by value and moved on, so a
// temporary built in all_samples() is not copied here. to_worker and to_client also fill in a
// fixed recipient.
inline Message to_scheduler(SchedulerMessage m) { return Message::ToScheduler{std::move(m)}; }
inline Message to_worker(WorkerMessage m) { return Message::ToWorker{"tcp://w1:1", std::move(m)}; }
inline Message to_client(ClientMessage m) { return Message::ToClient{"client-7", std::move(m)}; }
inline Message query_response(SchedulerQueryResponse m) { return Message::QueryResponse{std::move(m)}; }
inline Message peer_data(WorkerDataMessage m) { return Message::PeerData{std::move(m)}; }

// Every variant of every message enum, in wire-index order within each enum.
inline std::vector<Sample> all_samples() {
  using SM = SchedulerMessage;
  using WM = WorkerMessage;
  using CM = ClientMessage;
  using QR = SchedulerQueryResponse;
  using PD = WorkerDataMessage;
  std::vector<Sample> out;
  // Appends in call order, so the calls below fix the order of the returned list. A new variant
  // belongs where its wire index puts it, not at the end.
  auto add = [&](std::string name, Message m) { out.push_back({std::move(name), std::move(m)}); };

  // The second key contains quotes, parentheses and a space, so keys are covered beyond the plain
  // "x-1" form. Only the first of the two tasks appears in the key list that follows.
  add("UpdateGraph", to_scheduler(SM::UpdateGraph{{sample_task_spec("x-1"), sample_task_spec("('x', 2)")},
                                                  {"x-1"},
                                                  "client-7",
                                                  SharedString("group-a"),
                                                  SharedString("{\"m\": 1}")}));
  add("SubmitExpression",
      to_scheduler(SM::SubmitExpression{SharedBytes(std::string_view("\x80\x05expr")), {3, 0xdeadbeef}, 42, "c1"}));
  {
    // push_back can move each temporary in, whereas a braced list would copy its elements. The
    // last numbers are 300, too big for one byte, and 0.
    std::vector<ScatterDataSpec> data;
    data.push_back({"s-1", sample_value(1), 300});
    data.push_back({"s-2", sample_value(2), 0});
    add("ScatterData", to_scheduler(SM::ScatterData{std::move(data), "c1", std::vector<SharedString>{"w1"}}));
  }
  add("Restart", to_scheduler(SM::Restart{"c1", 9}));
  add("StateCleared", to_scheduler(SM::StateCleared{"w1", 5, 6}));
  add("TaskFinished", to_scheduler(SM::TaskFinished{"x-1",
                                                    "w1",
                                                    -2,
                                                    sample_trace(3),
                                                    77,
                                                    {{StartstopAction::Compute, 1, 2}, {StartstopAction::Erred, 3, 4}},
                                                    {"r-1"}}));
  {
    TaskFinishedSpec a{"x-1", 100, sample_trace(4), 8, {{StartstopAction::Disk, 5, 6}}, {"r-2", "r-3"}};
    // Follows the filled a with zeros, a default trace and an empty last list, so a decoder that
    // misjudges where the first element ends fails on this pair.
    TaskFinishedSpec b{"x-2", 0, {}, 0, {{StartstopAction::Transfer, 1, 1}, {StartstopAction::Deserialize, 2, 2}}, {}};
    add("TasksFinished", to_scheduler(SM::TasksFinished{"w1", {a, b}}));
  }
  add("ClientDesires", to_scheduler(SM::ClientDesires{{"x-1", "x-2"}, "c1"}));
  add("DataForClient", to_scheduler(SM::DataForClient{"x-1", sample_value(3), "c1"}));
  {
    std::vector<DataForClientSpec> data;
    data.push_back({"x-1", sample_value(4), "c1", sample_trace(5)});
    add("DataForClients", to_scheduler(SM::DataForClients{std::move(data)}));
  }
  add("TaskErred", to_scheduler(SM::TaskErred{"x-1", "w1", Bytes{0x80, 0x04, 0x95}, "Traceback:\n  boom\n"}));
  add("RegisterWorker", to_scheduler(SM::RegisterWorker{"tcp://w1:1", 8, 1 << 30, uint64_t{1} << 29,
                                                        std::optional<std::string>("m5.large"),
                                                        std::optional<std::string>("{\"pid\": 1}")}));
  add("RegisterClient", to_scheduler(SM::RegisterClient{"c1"}));
  add("ClientClosed", to_scheduler(SM::ClientClosed{"c1"}));
  add("ClientReleasesKeys", to_scheduler(SM::ClientReleasesKeys{{"x-1"}, "c1"}));
  add("CloseWorker", to_scheduler(SM::CloseWorker{"w1", "retire"}));
  add("QueryTaskState", to_scheduler(SM::QueryTaskState{"x-1", 3}));
  add("QueryAllTaskStates", to_scheduler(SM::QueryAllTaskStates{7}));
  add("QueryDumpState", to_scheduler(SM::QueryDumpState{8}));
  add("QuerySchedulerState", to_scheduler(SM::QuerySchedulerState{9, {"x-1", "x-2"}, true, false}));
  add("PeerDisconnected", to_scheduler(SM::PeerDisconnected{"peer-3", "connection reset"}));
  add("LogsResponse", to_scheduler(SM::LogsResponse{10, "w1", {sample_log(true), sample_log(false)}, 500}));
  add("SpansResponse", to_scheduler(SM::SpansResponse{11, "w1", {sample_span(1), sample_span(2)}, 20}));
  add("DataReceived", to_scheduler(SM::DataReceived{{"x-1"}, "w2", "w1"}));
  add("TransferFailed", to_scheduler(SM::TransferFailed{{"x-1", "x-2"}, "w2", "w1", "timeout"}));
  add("Heartbeat", to_scheduler(SM::Heartbeat{"w1", sample_metrics()}));
  {
    ClientEventWire ev{"submit", Key("x-1"), {{"n", "3"}, {"kind", "map"}}};
    // Counterpart of ev with no key and no attributes, which puts the absent and the present form
    // into one message.
    ClientEventWire bare{"tick", std::nullopt, {}};
    add("ClientTelemetry",
        to_scheduler(SM::ClientTelemetry{"c1", {sample_span(5)}, {ev, bare}, {{1, 12.5, 1000}, {2, 0.0, 0}}}));
  }
  add("KeysFreed", to_scheduler(SM::KeysFreed{{"x-1", "x-2"}, "w1"}));

  {
    WM::ComputeTask t;
    t.key = "x-1";
    t.priority = {1, 2};
    t.run_spec = SharedBytes(std::string_view("spec"));
    t.dependencies = make_shared_key_list({"a"});
    t.trace_ctx = sample_trace(6);
    t.release_on_complete = {"a"};
    add("ComputeTask", to_worker(std::move(t)));
  }
  add("ComputeTasks", to_worker(WM::ComputeTasks{{sample_compute_spec("x-1"), sample_compute_spec("x-2")}}));
  add("CancelCompute", to_worker(WM::CancelCompute{"x-1"}));
  add("FreeKeys", to_worker(WM::FreeKeys{{"x-1", "x-2"}}));
  add("GetData", to_worker(WM::GetData{{"x-1"}, "c1"}));
  add("Close", to_worker(WM::Close{"scheduler closing"}));
  add("ClearState", to_worker(WM::ClearState{}));
  add("SendData", to_worker(WM::SendData{{"x-1"}, "w2"}));
  {
    WM::ReceiveData r;
    r.keys.emplace_back(Key("x-1"), sample_value(5), 123);
    // The -1 here and the 123 above cover both signs of the same element.
    r.keys.emplace_back(Key("x-2"), sample_value(6), -1);
    r.from_worker = "client:c1";
    r.send_start_ns = 1000;
    r.write_start_ns = 2000;
    add("ReceiveData", to_worker(std::move(r)));
  }
  add("QueryLogs", to_worker(WM::QueryLogs{5, uint8_t{2}, std::string("trans"), uint64_t{1000}, 10}));
  {
    // The numeric fields hold 5, 1, 2, 3 and 4, all different, so two exchanged fields show up.
    // They are chosen for encoding, not as a realistic query.
    SpanFilter f;
    f.name_prefix = "worker.";
    f.min_duration_ns = 5;
    f.task_key = "x-1";
    f.start_ns = 1;
    f.end_ns = 2;
    f.limit = 3;
    f.min_span_id = 4;
    add("QuerySpans", to_worker(WM::QuerySpans{12, f}));
  }

  add("KeyInMemory", to_client(CM::KeyInMemory{"x-1"}));
  add("KeysInMemory", to_client(CM::KeysInMemory{{"x-1", "x-2"}}));
  // The Client prefix keeps this apart from the TaskErred sample of SchedulerMessage, as Peer does
  // for GetData below; a printed sample shows nothing but its name.
  add("ClientTaskErred", to_client(CM::TaskErred{"x-1", Bytes{1, 2}}));
  add("TaskResult", to_client(CM::TaskResult{"x-1", sample_value(7)}));
  {
    CM::TaskResults r;
    r.results.emplace_back(Key("x-1"), sample_value(8));
    // A default-constructed value after a filled one covers a result in which nothing was set.
    r.results.emplace_back(Key("x-2"), SerializedValue{});
    add("TaskResults", to_client(std::move(r)));
  }
  add("SubmissionIngested", to_client(CM::SubmissionIngested{13}));
  add("RestartComplete", to_client(CM::RestartComplete{14}));
  add("ClusterRestarted", to_client(CM::ClusterRestarted{}));
  add("SubmissionFailed", to_client(CM::SubmissionFailed{15, Bytes{9, 9}, true}));

  add("TaskState", query_response(QR::TaskState{16, "x-1", std::string("processing")}));
  add("AllTaskStates", query_response(QR::AllTaskStates{17, {{"x-1", "memory"}, {"x-2", "waiting"}}}));
  add("DumpState", query_response(QR::DumpState{18, "tasks: 2\nworkers: 1"}));
  {
    SchedulerStateInfo info{{sample_task_info()}, {sample_worker_info()}, 1, 4, 1 << 20};
    add("SchedulerState", query_response(QR::SchedulerState{19, std::move(info)}));
  }

  add("PeerGetData", peer_data(PD::GetData{{"x-1", "x-2"}}));
  // The second entry has an empty payload, so a zero length must not be taken for a missing key.
  add("GetDataResponse", peer_data(PD::GetDataResponse{{{"x-1", Bytes{1, 2, 3}}, {"x-2", Bytes{}}}}));
  return out;
}

}  // namespace lorvik::testing
