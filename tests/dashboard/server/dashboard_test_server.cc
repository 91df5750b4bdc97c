// A scheduler state with fake workers running a made-up workload, served by
// the real dashboard: the browser test's server until the Python host starts
// schedulers with a dashboard. Prints "PORT <n>" once it listens, then runs
// until its standard input closes.
//
//   dashboard_test_server [--port N] [--workers N] [--tasks N] [--per-step N] [--name TEXT]
//
// Every 50 ms each worker finishes --per-step of its tasks (with compute phases
// stamped now) and sends a heartbeat; once a batch is done its keys are
// released and a new batch is submitted, so progress keeps moving.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tracing/clock.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "runtime/interval.h"
#include "scheduler/dashboard/dashboard.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/observability/tasks.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

namespace asio = boost::asio;
namespace obs = observability;

// Runs a scheduler state, its made-up workload and the dashboard's data sources on one event loop.
// run() registers the workers, starts the server and prints its port, then spawns the answerer,
// the publisher and drive(), which steps the Workload on each tick. These coroutines share the
// SchedulerState without a lock because they run on the same loop. A second thread only watches
// standard input and asks the loop to stop. RealClock supplies the state with real time in place
// of a manual clock.
class RealClock final : public Hooks {
 public:
  uint64_t monotonic_ns() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  uint64_t wall_ns() override { return now_ns(); }
};

struct Options {
  // With port 0 the system picks a free port, so the caller must read the real one from the PORT
  // line.
  uint16_t port = 0;
  size_t workers = 3;
  size_t tasks = 120;
  size_t per_step = 1;
  std::string name = "worker";
};

// Arguments are read in pairs: an unknown flag is skipped together with its value, and a last flag
// without a value is ignored.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port") o.port = static_cast<uint16_t>(std::strtoul(value, nullptr, 10));
    else if (flag == "--workers") o.workers = std::strtoul(value, nullptr, 10);
    else if (flag == "--tasks") o.tasks = std::strtoul(value, nullptr, 10);
    else if (flag == "--per-step") o.per_step = std::strtoul(value, nullptr, 10);
    else if (flag == "--name") o.name = value;
  }
  return o;
}

class Workload {
 public:
  // Workers and the client are registered before the first batch, so the tasks have somewhere to
  // run and an owner. The state is held by reference and must outlive this object.
  Workload(SchedulerState& st, Options options) : st_(st), options_(std::move(options)) {
    for (size_t i = 0; i < options_.workers; ++i) {
      SchedulerMessage::RegisterWorker reg;
      reg.address = Address(str_cat("tcp://127.0.0.1:", 41000 + i, "/", options_.name, "-", i));
      reg.nthreads = 4;
      reg.memory_bytes = uint64_t{8} << 30;
      (void)drive(st_).register_worker(reg);
      addresses_.push_back(reg.address);
    }
    access(st_).add_client(kClient);
    submit();
  }

  // One step: each worker finishes some of its tasks and reports its metrics.
  void step() {
    const uint64_t now = now_ns();
    for (size_t w = 0; w < addresses_.size(); ++w) {
      const SchedWorkerState* ws = st_.worker(addresses_[w]);
      if (!ws) continue;
      std::vector<TaskFinishedSpec> done;
      uint64_t thread = 0;
      // Results are gathered first and handed over after the loop, because finishing tasks can
      // change the set being walked.
      for (const Key& k : ws->processing) {
        if (done.size() >= options_.per_step) break;
        TaskFinishedSpec r;
        r.key = k;
        r.nbytes = 1 << 20;
        // Numbering restarts at 1 for each worker and step, so tasks finished in the same step
        // show up on separate threads.
        r.thread_id = ++thread;
        // Between 20 ms and just under 50 ms, so a compute phase is shorter than the tick
        // interval.
        const uint64_t length = 20'000'000 + rng_() % 30'000'000;
        r.startstops.push_back(Startstop{StartstopAction::Compute, now - length, now});
        done.push_back(std::move(r));
      }
      if (!done.empty()) (void)drive(st_).handle_tasks_finished(addresses_[w], std::move(done));
      WorkerMetrics m;
      m.cpu_percent = 40.0 + static_cast<double>(rng_() % 50);
      m.memory_bytes = (uint64_t{1} << 30) + (rng_() % (uint64_t{1} << 29));
      (void)drive(st_).handle_heartbeat(addresses_[w], m);
    }
    // A key the state no longer holds counts as done; a task in any state but Memory keeps the
    // batch open.
    bool finished = true;
    for (const Key& k : batch_) {
      const TaskState* ts = st_.task(k);
      if (ts && ts->state != SchedulerTaskState::Memory) finished = false;
    }
    // The counter moves only on steps that find the batch finished. The 21st such step starts the
    // next one, so a finished batch stays on view for about a second.
    if (finished && ++idle_steps_ > 20) {
      (void)drive(st_).handle_client_releases_keys(batch_, kClient);
      // Must follow the release above, since submit() clears batch_, the list of keys being
      // released.
      submit();
    }
  }

 private:
  void submit() {
    idle_steps_ = 0;
    ++generation_;
    std::vector<TaskSpec> specs;
    batch_.clear();
    for (size_t i = 0; i < options_.tasks; ++i) {
      TaskSpec s;
      // The generation keeps a new batch's keys apart from the last one's. In the first batch i =
      // 0 gives load-1-0 and i = 1 gives inc-1-1; of 120 tasks, 40 are load and 80 inc.
      s.key = Key(str_cat(i % 3 == 0 ? "load" : "inc", "-", generation_, "-", i));
      s.run_spec = SharedBytes(std::string_view("run"));
      s.priority = Priority{static_cast<int64_t>(i), 0};
      // The key is copied before the spec is moved away on the next line. The batch is also passed
      // as the client's wanted keys, and the client holds them until step() releases them.
      batch_.push_back(s.key);
      specs.push_back(std::move(s));
    }
    (void)drive(st_).ingest_graph(std::move(specs), batch_, kClient);
  }

  inline static const ClientId kClient{"client-1"};
  SchedulerState& st_;
  Options options_;
  std::vector<Address> addresses_;
  std::vector<Key> batch_;
  uint64_t generation_ = 0;
  int idle_steps_ = 0;
  // A fixed seed gives the same sequence of numbers on every run.
  std::mt19937_64 rng_{42};
};

asio::awaitable<void> drive(Workload& workload) {
  runtime::Interval ticks(co_await asio::this_coro::executor, std::chrono::milliseconds(50),
                          runtime::MissedTickBehavior::kSkip);
  for (;;) {
    // as_tuple turns a failed or cancelled tick into a value, so the coroutine ends quietly
    // instead of throwing.
    auto [ec] = co_await ticks.async_tick(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    workload.step();
  }
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  SchedulerState st(Settings{}, std::make_shared<RealClock>());
  runtime::EventLoop loop;  // the scheduler thread: this one
  auto [requests, request_rx] = obs::request_queue();
  // The channel comes with a first receiver that nobody reads, so it is destroyed at once. The
  // router takes its own subscriber, and must do so before updates is moved into the publisher.
  auto [updates, first_rx] = obs::update_channel();
  { auto unsubscribe = std::move(first_rx); }
  Workload workload(st, options);

  auto api_state = std::make_shared<dashboard::ObservabilityState>(
      dashboard::ObservabilityState{requests, {{"python", "3.11"}}});
  auto metrics_state = std::make_shared<dashboard::ObservabilityState>(dashboard::ObservabilityState{requests, {}});
  dashboard::Router router =
      dashboard::build_router(dashboard::DashboardState{updates.subscriber()}, dashboard::api_router(api_state),
                              dashboard::metrics_router(metrics_state), dashboard::LastActiveCell::of(st.tables().cells));
  const dashboard::SocketAddress address{"127.0.0.1", options.port};
  // Starting is awaited before anything is spawned, so a failure can return without stopping any
  // coroutines.
  auto started = loop.block_on(dashboard::DashboardServer::start(address, router));
  if (!started.ok()) {
    std::fprintf(stderr, "dashboard did not start: %s\n", started.error().message.c_str());
    return 1;
  }
  std::unique_ptr<dashboard::DashboardServer> server = std::move(started).value();
  std::printf("PORT %u\n", static_cast<unsigned>(server->address().port));
  // Output to a pipe is buffered, so without the flush the parent could wait for the PORT line for
  // as long as the server runs.
  std::fflush(stdout);

  auto access = obs::direct_access(st);
  runtime::spawn_detached(loop.executor(), obs::run_answerer(std::move(request_rx), access), "answerer");
  runtime::spawn_detached(loop.executor(), obs::run_dashboard_updates(std::move(updates), access, {}), "publisher");
  runtime::spawn_detached(loop.executor(), drive(workload), "workload");
  // Ends when the test closes our standard input.
  std::thread watch_stdin([&loop] {
    char buf[64];
    // What is read is thrown away; end of input and a read error both end the loop.
    while (::read(0, buf, sizeof buf) > 0) {
    }
    // Posted so that stop() runs on the loop's own thread. A request made before restart() waits
    // in the queue until run(), so restart() does not undo it.
    boost::asio::post(loop.executor(), [&loop] { loop.stop(); });
  });
  loop.restart();  // the start above may have left the loop stopped
  loop.run();
  // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
  // ends the program.
  watch_stdin.join();
  server.reset();
  return 0;
}

}  // namespace
}  // namespace lorvik::scheduler

int main(int argc, char** argv) { return lorvik::scheduler::run(argc, argv); }
