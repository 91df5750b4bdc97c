// Encode and decode speed of the binary message encoding, each beside a
// memcpy of the same number of bytes measured in the same run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/common.h"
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

// The machine is shared with builds: each form is timed in turns with the
// others, round after round, keeping its best, so that a burst of load during
// one measurement skews no ratio between them.
class Turns {
 public:
  // Returns the index of `fn(iterations)` among the timed forms.
  size_t add(std::function<void(uint64_t)> fn) {
    fns_.push_back(std::move(fn));
    best_.push_back(1e300);
    return fns_.size() - 1;
  }
  void run(int rounds = 7) {
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < fns_.size(); ++i) best_[i] = std::min(best_[i], bench::time_per_iter(fns_[i], 0.05));
    }
  }
  double ns(size_t i) const { return best_[i] * 1e9; }

 private:
  std::vector<std::function<void(uint64_t)>> fns_;
  std::vector<double> best_;
};

// The peer every figure is set against: a memcpy of `src` into `dst`, one
// source byte changed per pass so the copy cannot be hoisted out of the loop.
size_t add_memcpy(Turns& turns, std::vector<uint8_t>& src, std::vector<uint8_t>& dst) {
  return turns.add([&src, &dst](uint64_t iters) {
    const size_t n = src.size();
    for (uint64_t i = 0; i < iters; ++i) {
      src[i % n] = static_cast<uint8_t>(i);
      std::memcpy(dst.data(), src.data(), n);
      do_not_optimize(dst);
    }
  });
}

void measure(const std::string& name, const Message& msg) {
  const Bytes encoded = encode_message(msg);
  std::vector<uint8_t> src(encoded), dst(encoded.size());
  Turns turns;
  const size_t enc = turns.add([&](uint64_t iters) {
    for (uint64_t i = 0; i < iters; ++i) {
      Bytes b = encode_message(msg);
      do_not_optimize(b);
    }
  });
  const size_t dec = turns.add([&](uint64_t iters) {
    for (uint64_t i = 0; i < iters; ++i) {
      auto m = decode_message(encoded);
      do_not_optimize(m);
    }
  });
  const size_t copy = add_memcpy(turns, src, dst);
  const size_t copy_new = turns.add([&](uint64_t iters) {
    for (uint64_t i = 0; i < iters; ++i) {
      Bytes b(encoded);
      do_not_optimize(b);
    }
  });
  turns.run();
  figure(name + " size", double(encoded.size()), "bytes");
  figure(name + " encode", turns.ns(enc), "ns");
  figure(name + " decode", turns.ns(dec), "ns");
  figure(name + " memcpy (same bytes)", turns.ns(copy), "ns");
  figure(name + " copy into a new buffer (same bytes)", turns.ns(copy_new), "ns");
  figure(name + " encode / memcpy", turns.ns(enc) / turns.ns(copy), "x");
  figure(name + " decode / memcpy", turns.ns(dec) / turns.ns(copy), "x");
}

// A floor for the run-spec-heavy encode: only the 20 run-spec copies, each
// from its own block to where the encoding puts it, nothing else. Unlike the
// single memcpy, the encode reads 20 separate blocks besides writing its
// output: about 51 KiB touched per encode, more than a 48 KiB L1 data cache
// holds, where the memcpy's 45 KiB still fits.
void run_spec_copies_floor(const Message& msg) {
  const auto& tasks = std::get<WorkerMessage::ComputeTasks>(std::get<Message::ToWorker>(msg).msg).tasks;
  const Bytes encoded = encode_message(msg);
  // Where each run spec's bytes sit in the encoding, found in order.
  std::vector<std::pair<size_t, const ComputeTaskSpec*>> spots;
  auto from = encoded.begin();
  for (const ComputeTaskSpec& t : tasks) {
    const auto spec = t.run_spec.span();
    from = std::search(from, encoded.end(), spec.begin(), spec.end());
    if (from == encoded.end()) {
      std::fprintf(stderr, "run spec not found in the encoding\n");
      return;
    }
    spots.emplace_back(static_cast<size_t>(from - encoded.begin()), &t);
    from += static_cast<ptrdiff_t>(spec.size());
  }
  Bytes out = encoded;  // the copies below rewrite the run specs with the same bytes
  std::vector<uint8_t> src(encoded), dst(encoded.size());
  Turns turns;
  const size_t specs = turns.add([&](uint64_t iters) {
    for (uint64_t i = 0; i < iters; ++i) {
      for (const auto& [offset, t] : spots) std::memcpy(out.data() + offset, t->run_spec.data(), t->run_spec.size());
      do_not_optimize(out);
    }
  });
  const size_t copy = add_memcpy(turns, src, dst);
  turns.run();
  if (out != encoded) std::fprintf(stderr, "run spec offsets disagree with the encoding\n");
  figure("compute_tasks_20x1KiB run-spec copies alone (same places)", turns.ns(specs), "ns");
  figure("compute_tasks_20x1KiB run-spec copies alone / memcpy", turns.ns(specs) / turns.ns(copy), "x");
}

}  // namespace

int main() {
  measure("compute_tasks_20x1KiB", compute_tasks_1k());
  run_spec_copies_floor(compute_tasks_1k());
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
