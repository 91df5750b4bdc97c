// The scheduler service between its connections and its state machine.
//
// Closed loop: a client submits N independent tasks; 8 workers of 8 threads
// answer every compute request at once with a TaskFinished; the client hears
// every result and then releases them all. The scheduler thread's CPU time
// for the whole run, less the state machine's own time for the same work
// (driven directly, the way the chunks reach it), is the cost of the service
// itself: coalescing, dispatch, identity checks, outbound queues, merges and
// writes (and, over TCP, reading, decoding and encoding). Printed per message
// (TaskFinished in, ComputeTask and KeyInMemory out) beside the 1 us goal,
// with the state machine's cost per task beside the cluster simulator's in
// the same run.
//
// Fan-out: 100,000 runnable tasks ingested at once and sent to 8 workers:
// the time from the client's submission until the workers have read every
// compute request, over TCP (goal 0.5 s) and in process.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "bench/common.h"
#include "comm/channel.h"
#include "comm/connection_manager.h"
#include "comm/tcp.h"
#include "runtime/event_loop.h"
#include "scheduler/service/scheduler_internal.h"
#include "scheduler/sim.h"

using namespace lorvik;
using namespace lorvik::scheduler;
namespace asio = boost::asio;

namespace {

constexpr size_t kWorkers = 8;
constexpr uint64_t kThreads = 8;

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

// The scheduler on its own thread and loop, built from the service's parts
// so that the run can read that thread's CPU time.
class SchedulerThread {
  // Runs `f` on the scheduler's loop and returns its value.
  template <class F>
  auto on_loop(F f) {
    using T = decltype(f());
    std::promise<T> done;
    asio::post(loop_.executor(), [&] { done.set_value(f()); });
    return done.get_future().get();
  }
  template <class F>
  auto on_loop_task(F make) {
    using T = typename decltype(make())::value_type;
    std::promise<T> done;
    asio::co_spawn(loop_.executor(), make(), [&](std::exception_ptr e, T v) {
      if (e) std::abort();
      done.set_value(std::move(v));
    });
    return done.get_future().get();
  }

 public:
  SchedulerThread(comm::TransportPtr transport, std::string address, Settings settings)
      : keep_(asio::make_work_guard(loop_.context())) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "lorvik-sched");
      loop_.run();
    });
    address_ = on_loop_task([this, transport, address, settings]() -> comm::Task<std::string> {
      auto hooks = system_hooks();
      auto state = std::make_unique<SchedulerState>(settings, hooks);
      counters_ = state->tables().cells.counters;
      sched_ = std::make_shared<Scheduler>(loop_.executor(), std::move(state), ServiceSettings{}, hooks);
      auto binding = bind_scheduler(sched_, transport, address);
      auto bound = co_await std::move(binding);
      if (!bound.ok()) {
        std::fprintf(stderr, "bind failed: %s\n", bound.error().to_string().c_str());
        std::exit(1);
      }
      manager_ = std::move(bound).value();
      co_return manager_->address().str();
    });
  }
  ~SchedulerThread() {
    // The cancelled tasks unwind, then the loop stops.
    on_loop_task([this]() -> comm::Task<int> {
      co_await sched_->stop(std::chrono::seconds(10));
      co_return 0;
    });
    keep_.reset();
    loop_.stop();
    thread_.join();
    sched_.reset();
    manager_.reset();
  }

  const std::string& address() const { return address_; }
  uint64_t cpu_ns() {
    return on_loop([] { return thread_cpu_ns(); });
  }
  // The state machine's own timers of this scheduler.
  const Counters& counters() const { return *counters_; }
  size_t task_count() {
    return on_loop([this] { return sched_->state().borrow()->task_count(); });
  }

 private:
  runtime::EventLoop loop_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_;
  std::thread thread_;
  std::shared_ptr<Scheduler> sched_;
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<comm::ConnectionManager> manager_;
  std::string address_;
};

Message to_scheduler(SchedulerMessage m) { return Message::ToScheduler{std::move(m)}; }

// The driver's side: workers that report every compute request as finished
// (or only count them), and a client that counts its results.
struct Driver {
  runtime::EventLoop loop;
  comm::TransportPtr transport;
  std::string address;
  std::vector<comm::CommPtr> workers;
  comm::CommPtr client;
  size_t computes = 0;
  size_t in_memory = 0;
  bool complete = true;

  comm::CommPtr connect(Message registration) {
    auto c = loop.block_on(transport->connect(address));
    if (!c.ok()) std::exit(1);
    comm::CommPtr comm(std::move(c).value());
    auto sent = loop.block_on(comm->send(std::move(registration)));
    if (!sent.ok()) std::exit(1);
    return comm;
  }

  void start(size_t n_workers) {
    for (size_t i = 0; i < n_workers; ++i) {
      SchedulerMessage::RegisterWorker r;
      r.address = SharedString(str_cat("tcp://10.0.0.", i, ":9000"));
      r.nthreads = kThreads;
      r.memory_bytes = 1ull << 36;
      // The root-task queue admits past twice the threads only with a limit.
      if (!complete) r.memory_limit = 1ull << 40;
      workers.push_back(connect(to_scheduler(SchedulerMessage(std::move(r)))));
      asio::co_spawn(loop.executor(), worker_loop(workers.back(), str_cat("tcp://10.0.0.", i, ":9000")), asio::detached);
    }
    client = connect(to_scheduler(SchedulerMessage::RegisterClient{SharedString("client")}));
    asio::co_spawn(loop.executor(), client_loop(client), asio::detached);
  }

  comm::Task<void> worker_loop(comm::CommPtr comm, std::string address) {
    const SharedString self(address);
    for (;;) {
      auto batch = co_await comm->recv_batch(1000);
      if (!batch.ok()) co_return;
      std::vector<Message> reports;
      for (Message& m : *batch) {
        auto* w = std::get_if<Message::ToWorker>(&m);
        if (!w) continue;
        if (auto* free = std::get_if<WorkerMessage::FreeKeys>(&w->msg)) {
          reports.push_back(to_scheduler(SchedulerMessage::KeysFreed{std::move(free->keys), self}));
          continue;
        }
        auto* many = std::get_if<WorkerMessage::ComputeTasks>(&w->msg);
        if (!many) continue;
        computes += many->tasks.size();
        if (!complete) continue;
        for (auto& spec : many->tasks) {
          SchedulerMessage::TaskFinished f;
          f.key = std::move(spec.key);
          f.worker = self;
          f.nbytes = 8;
          reports.push_back(to_scheduler(SchedulerMessage(std::move(f))));
        }
      }
      if (reports.empty()) continue;
      auto sent = co_await comm->send_batch(std::move(reports));
      if (!sent.ok()) co_return;
    }
  }

  comm::Task<void> client_loop(comm::CommPtr comm) {
    for (;;) {
      auto batch = co_await comm->recv_batch(1000);
      if (!batch.ok()) co_return;
      for (Message& m : *batch) {
        auto* c = std::get_if<Message::ToClient>(&m);
        if (!c) continue;
        if (auto* keys = std::get_if<ClientMessage::KeysInMemory>(&c->msg)) in_memory += keys->keys.size();
      }
    }
  }

  void send(SchedulerMessage msg) {
    auto sent = loop.block_on(client->send(to_scheduler(std::move(msg))));
    if (!sent.ok()) std::exit(1);
  }
  template <class Pred>
  void run_until(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      loop.run_for(std::chrono::milliseconds(1));
      loop.restart();
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "benchmark run did not finish\n");
        std::exit(1);
      }
    }
  }
  void stop() {
    for (auto& w : workers) w->close();
    client->close();
  }
};

SchedulerMessage::UpdateGraph graph(size_t n, std::vector<Key>& keys) {
  SchedulerMessage::UpdateGraph g;
  g.client = SharedString("client");
  g.tasks = sim::independent(n, "inc");
  for (const auto& t : g.tasks) keys.push_back(t.key);
  g.keys = keys;
  return g;
}

struct ServiceRun {
  double seconds;
  uint64_t cpu_ns;  // the scheduler thread's CPU time
  uint64_t sm_ns;   // of which the state machine's graph and finished-task calls
};

// The state machine's own time in graph ingestion and finished-task handling.
uint64_t state_machine_timers_ns(const Counters& c) {
  return c.update_graph.total_ns.load() + c.task_finished.total_ns.load();
}

ServiceRun service_closed_loop(comm::TransportPtr transport, const std::string& listen, size_t n) {
  SchedulerThread sched(transport, listen, Settings{});
  Driver d;
  d.transport = transport;
  d.address = sched.address();
  d.start(kWorkers);
  std::vector<Key> keys;
  auto g = graph(n, keys);
  const uint64_t cpu0 = sched.cpu_ns();
  const uint64_t sm0 = state_machine_timers_ns(sched.counters());
  auto t0 = std::chrono::steady_clock::now();
  d.send(SchedulerMessage(std::move(g)));
  d.run_until([&] { return d.in_memory >= n; });
  ServiceRun r{bench::seconds_since(t0), sched.cpu_ns() - cpu0, state_machine_timers_ns(sched.counters()) - sm0};
  d.send(SchedulerMessage::ClientReleasesKeys{std::move(keys), SharedString("client")});
  d.run_until([&] { return sched.task_count() == 0; });
  d.stop();
  return r;
}

// The state machine alone, fed the same way: one graph, then per worker the
// finished tasks in chunks of 10 (what a chunk of TaskFinished becomes). Only
// the state machine's calls are timed.
uint64_t state_machine_ns(size_t n) {
  SchedulerState st(Settings{}, system_hooks());
  // Through the state machine's one way in, as the service drives it.
  auto handle = [&st](const SharedString& from, SchedulerMessage msg) {
    auto out = st.handle(from, std::move(msg));
    if (!out.ok()) std::abort();
    return std::move(out).value();
  };
  std::vector<Address> addrs;
  std::vector<std::deque<Key>> pending(kWorkers);
  boost::unordered_flat_map<Address, size_t, KeyHash> index;
  for (size_t i = 0; i < kWorkers; ++i) {
    SchedulerMessage::RegisterWorker r;
    r.address = Address(str_cat("tcp://10.0.0.", i, ":9000"));
    r.nthreads = kThreads;
    r.memory_bytes = 1ull << 36;
    index[r.address] = i;
    addrs.push_back(r.address);
    (void)handle(addrs.back(), SchedulerMessage(std::move(r)));
  }
  auto route = [&](Outbox out) {
    for (auto& [addr, list] : out.workers) {
      auto it = index.find(addr);
      for (auto& m : list) {
        if (auto* c = std::get_if<WorkerMessage::ComputeTask>(&m)) pending[it->second].push_back(std::move(c->key));
      }
    }
  };
  uint64_t ns = 0;
  auto timed = [&](auto&& call) {
    auto t0 = std::chrono::steady_clock::now();
    Outbox out = call();
    ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - t0)
                                    .count());
    route(std::move(out));
  };
  std::vector<Key> keys;
  auto g = graph(n, keys);
  timed([&] {
    const SharedString client = g.client;
    return handle(client, SchedulerMessage(std::move(g)));
  });
  for (bool any = true; any;) {
    any = false;
    for (size_t w = 0; w < kWorkers; ++w) {
      if (pending[w].empty()) continue;
      any = true;
      std::vector<TaskFinishedSpec> chunk;
      while (!pending[w].empty() && chunk.size() < 10) {
        chunk.push_back(TaskFinishedSpec{std::move(pending[w].front()), 8, {}, 0, {}, {}});
        pending[w].pop_front();
      }
      timed([&] { return handle(addrs[w], SchedulerMessage::TasksFinished{addrs[w], std::move(chunk)}); });
    }
  }
  return ns;
}

// The cluster simulator on the same workload: microseconds per task from
// ingestion to forgotten, simulator included.
double simulator_us_per_task(size_t n) {
  sim::Simulator s(Settings{}, /*validate=*/false);
  for (size_t i = 0; i < kWorkers; ++i) s.add_worker(str_cat("tcp://10.0.0.", i, ":9000"), kThreads);
  std::vector<Key> keys;
  auto g = graph(n, keys);
  auto t0 = std::chrono::steady_clock::now();
  s.submit(std::move(g.tasks), keys, "client");
  s.run_until_quiet(10'000'000);
  s.release(keys, "client");
  s.run_until_quiet();
  return bench::seconds_since(t0) * 1e6 / static_cast<double>(n);
}

// Seconds from the submission of `n` runnable tasks until the workers have
// read every compute request.
double fan_out_seconds(comm::TransportPtr transport, const std::string& listen, size_t n) {
  Settings settings;
  // Every task is admitted at once: none waits in the root-task queue.
  settings.rootish.multiplier = 1e12;
  settings.rootish.unknown_multiplier = 1e12;
  SchedulerThread sched(transport, listen, settings);
  Driver d;
  d.transport = transport;
  d.address = sched.address();
  d.complete = false;
  d.start(kWorkers);
  std::vector<Key> keys;
  auto g = graph(n, keys);
  auto t0 = std::chrono::steady_clock::now();
  d.send(SchedulerMessage(std::move(g)));
  d.run_until([&] { return d.computes >= n; });
  const double secs = bench::seconds_since(t0);
  d.stop();
  return secs;
}

}  // namespace

// An optional first argument sets the closed-loop task count (default 200,000).
int main(int argc, char** argv) {
  size_t n = 200'000;
  if (argc > 1) n = std::strtoull(argv[1], nullptr, 10);
  if (n == 0) n = 200'000;
  // A second argument "profile" runs only the in-process closed loop.
  if (argc > 2 && std::string_view(argv[2]) == "profile") {
    ServiceRun r = service_closed_loop(std::make_shared<comm::ChannelTransport>(), "inproc://bench-profile", n);
    bench::figure("in_process outside the state machine per task",
                  (static_cast<double>(r.cpu_ns) - static_cast<double>(r.sm_ns)) / 1e3 / static_cast<double>(n), "us");
    return 0;
  }
  const double messages = 3.0 * static_cast<double>(n);  // TaskFinished in; ComputeTask and KeyInMemory out

  const double direct_us = static_cast<double>(state_machine_ns(n)) / 1e3 / static_cast<double>(n);
  const double sim_us = simulator_us_per_task(n);
  struct Wire {
    const char* name;
    comm::TransportPtr transport;
    std::string listen;
  };
  const Wire wires[] = {{"in_process", std::make_shared<comm::ChannelTransport>(), "inproc://bench-scheduler"},
                        {"tcp", std::make_shared<comm::TcpTransport>(), "127.0.0.1:0"}};
  for (const Wire& w : wires) {
    ServiceRun r = service_closed_loop(w.transport, w.listen, n);
    const double outside_ns = static_cast<double>(r.cpu_ns) - static_cast<double>(r.sm_ns);
    bench::figure(str_cat(w.name, " scheduler thread CPU per task (", n, " tasks, 8 workers x 8 threads)"),
                  static_cast<double>(r.cpu_ns) / 1e3 / static_cast<double>(n), "us");
    bench::figure(str_cat(w.name, " state machine per task, in the service"),
                  static_cast<double>(r.sm_ns) / 1e3 / static_cast<double>(n), "us");
    bench::figure(str_cat(w.name, " outside the state machine per message (3 per task)"), outside_ns / 1e3 / messages,
                  "us");
    bench::figure(str_cat(w.name, " outside the state machine per task"), outside_ns / 1e3 / static_cast<double>(n),
                  "us");
    bench::figure(str_cat(w.name, " closed loop wall time"), r.seconds, "s");
  }
  bench::figure("goal: outside the state machine per message", 1.0, "us");
  bench::figure("state machine per task, driven directly the same way", direct_us, "us");
  bench::figure("peer: scheduler_sim us_per_task (same workload, incl. simulator and release)", sim_us, "us");
  bench::figure("goal: state machine per task within 1.5x of scheduler_sim", 1.5 * sim_us, "us");

  constexpr size_t kFanOut = 100'000;
  bench::figure("tcp fan-out of 100,000 tasks to 8 workers (ingestion to every ComputeTask read)",
                fan_out_seconds(std::make_shared<comm::TcpTransport>(), "127.0.0.1:0", kFanOut), "s");
  bench::figure("in_process fan-out of 100,000 tasks to 8 workers",
                fan_out_seconds(std::make_shared<comm::ChannelTransport>(), "inproc://bench-fan-out", kFanOut), "s");
  bench::figure("goal: tcp fan-out of 100,000 tasks", 0.5, "s");
  return 0;
}
