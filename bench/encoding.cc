// Encode and decode speed of the binary message encoding, each beside a
// memcpy of the same number of bytes measured in the same run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common.h"
#include "comm/byte_buffer.h"
#include "core/messages/encoding.h"

namespace {

using namespace lorvik;
using bench::do_not_optimize;
using bench::figure;

// The machine is shared with builds: take the best of several short runs.
template <class Fn>
double time_per_iter(Fn&& fn) {
  double best = bench::time_per_iter(fn, 0.05);
  for (int i = 0; i < 6; ++i) best = std::min(best, bench::time_per_iter(fn, 0.05));
  return best;
}

Message compute_tasks_1k() {
  WorkerMessage::ComputeTasks m;
  std::string spec(1024, 'r');
  for (int i = 0; i < 20; ++i) {
    ComputeTaskSpec t;
    t.key = "('inc-8f2c1a', " + std::to_string(i) + ")";
    t.priority = {i, 0};
    t.run_spec = SharedBytes(std::string_view(spec));
    t.dependencies = make_shared_key_list({"('load-3b9d', " + std::to_string(i) + ")"});
    t.trace_ctx = {uint64_t(i) * 7919, uint64_t(i)};
    m.tasks.push_back(std::move(t));
  }
  return Message::ToWorker{"tcp://10.0.0.12:40123", std::move(m)};
}

Message update_graph_100k() {
  SchedulerMessage::UpdateGraph g;
  std::string spec(48, 's');
  g.tasks.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    TaskSpec t;
    t.key = "('sum-5e1f', " + std::to_string(i) + ")";
    t.run_spec = SharedBytes(std::string_view(spec));
    if (i > 0) t.dependencies = {"('sum-5e1f', " + std::to_string(i - 1) + ")"};
    t.priority = {i, 0};
    t.trace_ctx = {1, uint64_t(i)};
    g.tasks.push_back(std::move(t));
  }
  g.keys = {"('sum-5e1f', 99999)"};
  g.client = "client-4a1b";
  return Message::ToScheduler{std::move(g)};
}

Message heartbeat() {
  WorkerMetrics m;
  m.timestamp_ns = 1'700'000'000'000'000'000ull;
  m.cpu_percent = 37.5;
  m.memory_bytes = 3ull << 30;
  for (const char* prefix : {"inc", "sum", "load", "getitem"}) {
    TransferPrefixMetrics t;
    t.send_msgs = 12;
    t.send_keys = 40;
    m.transfer_prefixes.emplace_back(prefix, t);
    m.spill_prefixes.emplace_back(prefix, SpillPrefixMetrics{});
  }
  return Message::ToScheduler{SchedulerMessage::Heartbeat{"tcp://10.0.0.12:40123", std::move(m)}};
}

Message task_finished() {
  return Message::ToScheduler{SchedulerMessage::TaskFinished{
      "('inc-8f2c1a', 17)", "tcp://10.0.0.12:40123", 8000, {3, 4}, 140234, {{StartstopAction::Compute, 1, 2}}, {}}};
}

double memcpy_ns(size_t n) {
  std::vector<uint8_t> src(n, 1), dst(n);
  return time_per_iter([&](uint64_t iters) {
           for (uint64_t i = 0; i < iters; ++i) {
             src[i % n] = static_cast<uint8_t>(i);
             std::memcpy(dst.data(), src.data(), n);
             do_not_optimize(dst);
           }
         }) *
         1e9;
}

void measure(const std::string& name, const Message& msg) {
  const Bytes encoded = encode_message(msg);
  const double enc = time_per_iter([&](uint64_t iters) {
                       for (uint64_t i = 0; i < iters; ++i) {
                         Bytes b = encode_message(msg);
                         do_not_optimize(b);
                       }
                     }) *
                     1e9;
  const double dec = time_per_iter([&](uint64_t iters) {
                       for (uint64_t i = 0; i < iters; ++i) {
                         auto m = decode_message(encoded);
                         do_not_optimize(m);
                       }
                     }) *
                     1e9;
  // The same encode into a buffer handed out uninitialised, as the comm layer's
  // own buffer type does.
  const double enc_uninit = time_per_iter([&](uint64_t iters) {
                              for (uint64_t i = 0; i < iters; ++i) {
                                comm::ByteBuffer b;
                                encode_message_into(msg, [&](size_t n) {
                                  b = comm::ByteBuffer::uninitialized(n);
                                  return b.data();
                                });
                                do_not_optimize(b);
                              }
                            }) *
                            1e9;
  const double copy = memcpy_ns(encoded.size());
  const double copy_new = time_per_iter([&](uint64_t iters) {
                            for (uint64_t i = 0; i < iters; ++i) {
                              Bytes b(encoded);
                              do_not_optimize(b);
                            }
                          }) *
                          1e9;
  figure(name + " size", double(encoded.size()), "bytes");
  figure(name + " encode", enc, "ns");
  figure(name + " decode", dec, "ns");
  figure(name + " memcpy (same bytes)", copy, "ns");
  figure(name + " copy into a new buffer (same bytes)", copy_new, "ns");
  figure(name + " encode into an uninitialised buffer", enc_uninit, "ns");
  figure(name + " encode / memcpy", enc / copy, "x");
  figure(name + " encode into an uninitialised buffer / memcpy", enc_uninit / copy, "x");
  figure(name + " decode / memcpy", dec / copy, "x");
}

}  // namespace

int main() {
  measure("compute_tasks_20x1KiB", compute_tasks_1k());
  measure("update_graph_100k", update_graph_100k());
  measure("heartbeat", heartbeat());

  // Small messages decoded per second on one core.
  for (auto [name, msg] : {std::pair{std::string("task_finished"), task_finished()},
                           std::pair{std::string("query_all_task_states"),
                                     Message{Message::ToScheduler{SchedulerMessage::QueryAllTaskStates{7}}}}}) {
    const Bytes encoded = encode_message(msg);
    const double s = time_per_iter([&](uint64_t iters) {
      for (uint64_t i = 0; i < iters; ++i) {
        auto m = decode_message(encoded);
        do_not_optimize(m);
      }
    });
    figure(name + " decode rate", 1.0 / s / 1e6, "M msgs/s");
  }
  return 0;
}
