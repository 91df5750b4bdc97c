// Worker service throughput: no-op tasks per second through one worker with
// 8 executor threads and C++ callbacks, over in-process comms, fed by a bare
// feeder in the scheduler's place (the worker's own cost); the worst lag of
// the worker's event loop during the runs (a 1 ms timer on that loop that
// measures how late it fires) and its CPU time per task.
//
// The feeder keeps a window of tasks in flight as a scheduler does: compute
// requests in messages of 20, and the finished keys released again.
// Beside it, the ceiling of the worker's own bookkeeping: the same task
// stream through the worker state machine alone on one thread.
#include <pthread.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/common.h"
#include "comm/channel.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "core/messages/encoding.h"
#include "scheduler/service/scheduler_internal.h"
#include "scheduler/state/state.h"
#include "worker/service/heartbeat.h"
#include "worker/service/worker.h"
#include "worker/state/value_forms.h"

namespace {

using namespace lorvik;
using namespace lorvik::worker;
namespace asio = boost::asio;

constexpr size_t kExecutors = 8;
constexpr size_t kBatch = 20;  // tasks per compute message, as the scheduler sends them

ExecuteOutcome no_op(const SharedBytes&, const DependencyValues&, uint64_t, uint64_t, const Key&) {
  ExecuteSuccess s;
  s.value = RawBytesValue::make(Bytes(8, 0));
  s.nbytes = 8;
  return s;
}

// Fires every millisecond on the loop it runs on and keeps the worst delay.
asio::awaitable<void> lag_probe(std::shared_ptr<std::atomic<int64_t>> worst_ns) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    deadline += std::chrono::milliseconds(1);
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    const int64_t late = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                            deadline).count();
    if (late > worst_ns->load()) worst_ns->store(late);
    // Catch up without counting a backlog twice.
    if (std::chrono::steady_clock::now() > deadline) deadline = std::chrono::steady_clock::now();
  }
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Outcome {
  double tasks_per_s = 0;
  double worst_lag_ms = 0;
  double loop_cpu_us_per_task = 0;  // the worker thread's own CPU time
};

// One worker on its own thread, fed `total` tasks with `window` in flight.
Outcome run_worker(uint64_t total, uint64_t window) {
  auto transport = std::make_shared<comm::ChannelTransport>();
  runtime::EventLoop feeder_loop;
  auto listener = std::move(feeder_loop.block_on(transport->listen("inproc://scheduler"))).value();
  auto lag = std::make_shared<std::atomic<int64_t>>(0);

  std::atomic<bool> stop{false};
  double loop_cpu = 0;
  std::thread worker_thread([&] {
    pthread_setname_np(pthread_self(), "worker-loop");
    runtime::EventLoop loop;
    runtime::BlockingPool pool(2);
    {
      auto comm = std::move(loop.block_on(transport->connect("inproc://scheduler"))).value();
      Callbacks callbacks;
      callbacks.execute = no_op;
      Worker w(WorkerInit{loop, pool, transport, comm::CommPtr(std::move(comm)), transport->new_address(), kExecutors,
                          std::nullopt, std::nullopt, false, std::move(callbacks).or_placeholders(), {}, {}, {}, {}, {}});
      asio::co_spawn(loop.context(), lag_probe(lag), asio::detached);
      const double cpu0 = thread_cpu_seconds();
      loop.block_on(w.run());
      loop_cpu = thread_cpu_seconds() - cpu0;
    }
    pool.shutdown();
    stop = true;
  });

  auto scheduler = comm::CommPtr(std::move(feeder_loop.block_on(listener->accept())).value());
  (void)feeder_loop.block_on(scheduler->recv());  // the registration
  SharedString worker;
  std::vector<Key> keys;
  keys.reserve(total);
  for (uint64_t i = 0; i < total; ++i) keys.emplace_back("noop-" + std::to_string(i));
  auto deps = make_shared_key_list({});
  SharedBytes spec(std::string_view("noop"));

  auto feed = [&]() -> asio::awaitable<double> {
    uint64_t sent = 0, done = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto send_more = [&]() -> asio::awaitable<void> {
      std::vector<Message> batch;
      while (sent < total && sent - done < window) {
        WorkerMessage::ComputeTasks msg;
        for (size_t j = 0; j < kBatch && sent < total; ++j, ++sent) {
          msg.tasks.push_back(ComputeTaskSpec{keys[sent], Priority{static_cast<int64_t>(sent), 0}, spec, deps, {}, {}});
        }
        batch.emplace_back(Message::ToWorker{worker, WorkerMessage(std::move(msg))});
      }
      if (!batch.empty()) (void)co_await scheduler->send_batch(std::move(batch));
    };
    co_await send_more();
    while (done < total) {
      auto got = co_await scheduler->recv_batch(100);
      if (!got.ok()) lorvik::fatal("worker went away");
      std::vector<Key> finished;
      for (auto& m : *got) {
        auto* to = std::get_if<Message::ToScheduler>(&m);
        if (to == nullptr) continue;
        if (auto* tf = std::get_if<SchedulerMessage::TasksFinished>(&to->msg)) {
          for (auto& t : tf->tasks) finished.push_back(std::move(t.key));
        }
      }
      done += finished.size();
      if (!finished.empty()) {
        Message release{Message::ToWorker{worker, WorkerMessage::FreeKeys{std::move(finished)}}};
        (void)co_await scheduler->send(std::move(release));
      }
      co_await send_more();
    }
    co_return bench::seconds_since(t0);
  };
  const double secs = feeder_loop.block_on(feed());
  Message close{Message::ToWorker{worker, WorkerMessage::Close{"benchmark done"}}};
  (void)feeder_loop.block_on(scheduler->send(std::move(close)));
  worker_thread.join();
  return Outcome{static_cast<double>(total) / secs, static_cast<double>(lag->load()) / 1e6,
                 loop_cpu * 1e6 / static_cast<double>(total)};
}

// The same stream of tasks through the state machine alone.
double state_machine_only(uint64_t total) {
  WorkerStateData w(Settings{SharedString("inproc://0"), kExecutors});
  auto deps = make_shared_key_list({});
  SharedBytes spec(std::string_view("noop"));
  std::vector<Key> running;
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < total; ++i) {
    Key key("noop-" + std::to_string(i));
    auto r = w.handle_event(WorkerEvent::ComputeTask{key, Priority{static_cast<int64_t>(i), 0}, spec, deps, {}, {}});
    for (auto& ins : r->instructions) {
      if (auto* e = ins.get_if<WorkerInstruction::Execute>()) running.push_back(e->key);
    }
    while (!running.empty()) {
      Key k = std::move(running.back());
      running.pop_back();
      (void)w.store_data(k, RawBytesValue::make(Bytes(8, 0)), 8);
      auto f = w.handle_event(WorkerEvent::TaskFinished{k, 8, 0, {}});
      for (auto& ins : f->instructions) {
        if (auto* e = ins.get_if<WorkerInstruction::Execute>()) running.push_back(e->key);
      }
      (void)w.handle_event(WorkerEvent::FreeKeys{{k}});
    }
  }
  return static_cast<double>(total) / bench::seconds_since(t0);
}

}  // namespace

// One heartbeat of a worker holding 100,000 keys with 1,000 spill and 1,000
// transfer prefixes: building the record from the state and the I/O figures
// and encoding it.
void heartbeat_figures() {
  const SharedString address("tcp://10.0.0.1:4000");
  Settings settings;
  settings.address = address;
  WorkerStateData state(settings);
  for (int i = 0; i < 100'000; ++i) {
    state.data[Key("x-" + std::to_string(i))] = DataSlot{RawBytesValue::make(Bytes(8, 0)), 8};
    state.managed_bytes += 8;
  }
  WorkerIoMetrics io;
  for (int i = 0; i < 1000; ++i) {
    state.spill_prefixes["spill-prefix-" + std::to_string(i)] = SpillPrefixMetrics{.spill_keys = 1, .spill_logical_bytes = 100, .codecs = {}};
    io.transfer_prefixes["transfer-prefix-" + std::to_string(i)] = TransferPrefixMetrics{};
  }
  const double build = bench::time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      WorkerMetrics m;
      read_io_metrics(io, 0, m);
      read_state_metrics(state, m);
      Message msg{Message::ToScheduler{SchedulerMessage(SchedulerMessage::Heartbeat{address, std::move(m)})}};
      bench::do_not_optimize(encode_message(msg));
    }
  });
  bench::figure("worker: build and encode one heartbeat (100,000 keys, 1,000 + 1,000 prefixes)", build * 1e6, "us");
  bench::figure("goal: one heartbeat on the worker", 1000, "us");

  // The scheduler's side of the same heartbeat: decoding the frame and
  // applying it to the state of a registered worker (no task queued).
  WorkerMetrics full;
  read_io_metrics(io, 0, full);
  read_state_metrics(state, full);
  const Bytes frame =
      encode_message(Message{Message::ToScheduler{SchedulerMessage(SchedulerMessage::Heartbeat{address, full})}});
  scheduler::SchedulerState sched(scheduler::Settings{}, scheduler::system_hooks());
  SchedulerMessage::RegisterWorker reg;
  reg.address = address;
  reg.nthreads = 8;
  reg.memory_bytes = uint64_t{1} << 36;
  if (!sched.handle(address, SchedulerMessage(std::move(reg))).ok()) std::abort();
  const double decode = bench::time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) bench::do_not_optimize(decode_message(frame));
  });
  const double apply = bench::time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      SchedulerMessage msg(SchedulerMessage::Heartbeat{address, full});
      bench::do_not_optimize(sched.handle(address, std::move(msg)));
    }
  });
  // The copy the loop above makes for each call, timed alone, is not the
  // scheduler's: it arrives as the decoded message.
  const double copy = bench::time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      SchedulerMessage msg(SchedulerMessage::Heartbeat{address, full});
      bench::do_not_optimize(msg);
    }
  });
  bench::figure("scheduler: decode one heartbeat (1,000 + 1,000 prefixes)", decode * 1e6, "us");
  bench::figure("scheduler: apply one decoded heartbeat to the state", std::max(apply - copy, 0.0) * 1e6, "us");
  bench::figure("goal: the scheduler applying one heartbeat", 50, "us");
}

int main(int argc, char** argv) {
  // "loop N": one run of N tasks through the worker and nothing else, small
  // enough to profile under an instruction counter.
  if (argc > 2 && std::string(argv[1]) == "loop") {
    const uint64_t n = std::strtoull(argv[2], nullptr, 10);
    Outcome o = run_worker(n, 4000);
    bench::figure("worker: no-op tasks through one worker (8 executor threads, in process)", o.tasks_per_s, "tasks/s");
    bench::figure("worker event loop CPU time per task (the loop thread's own)", o.loop_cpu_us_per_task, "us");
    return 0;
  }
  heartbeat_figures();
  constexpr uint64_t kTasks = 400'000;
  (void)run_worker(50'000, 4000);  // warm-up
  Outcome best;
  for (int round = 0; round < 3; ++round) {
    Outcome o = run_worker(kTasks, 4000);
    if (o.tasks_per_s > best.tasks_per_s) best.tasks_per_s = o.tasks_per_s;
    best.worst_lag_ms = std::max(best.worst_lag_ms, o.worst_lag_ms);
    if (best.loop_cpu_us_per_task == 0 || o.loop_cpu_us_per_task < best.loop_cpu_us_per_task) {
      best.loop_cpu_us_per_task = o.loop_cpu_us_per_task;
    }
  }
  bench::figure("worker: no-op tasks through one worker (8 executor threads, in process)", best.tasks_per_s,
                "tasks/s");
  bench::figure("goal: no-op tasks through one worker", 200'000, "tasks/s");
  bench::figure("ceiling: the same tasks through the worker state machine alone, one thread",
                state_machine_only(kTasks), "tasks/s");
  bench::figure("worker event loop CPU time per task (the loop thread's own)", best.loop_cpu_us_per_task, "us");
  bench::figure("worker event loop worst lag during the runs", best.worst_lag_ms, "ms");
  return 0;
}
