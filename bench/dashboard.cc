// The dashboard's costs on the scheduler and on its own thread:
// - building one update on the scheduler thread at 10, 100 and 1,000 workers
//   (each update carrying a full 1,000 task-stream events), beside the 2 ms
//   goal, and writing it as JSON on the dashboard thread;
// - the dashboard thread's processor use with a page open (a WebSocket client
//   taking every update and /api/progress read every second, as the page
//   does) while the cluster is idle, beside the 5% goal.
// The cluster throughput with the page open needs the end-to-end workload
// (bench/run e2e), which is not built yet.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/common.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "scheduler/dashboard/dashboard.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/observability/tasks.h"

using namespace lorvik;
namespace obs = lorvik::scheduler::observability;
namespace dash = lorvik::scheduler::dashboard;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A cluster of `workers` workers with heartbeats, 4 tasks processing on each
// and 20 task prefixes.
std::unique_ptr<SchedulerState> cluster(size_t workers) {
  auto st = std::make_unique<SchedulerState>();
  for (size_t i = 0; i < workers; ++i) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(str_cat("tcp://10.0.", i / 250, ".", i % 250, ":40000"));
    reg.nthreads = 8;
    reg.memory_bytes = uint64_t{16} << 30;
    (void)st->register_worker(reg);
    WorkerMetrics m;
    m.cpu_percent = 55.5;
    m.memory_bytes = uint64_t{3} << 30;
    m.bytes_sent = 123456789;
    (void)st->handle_heartbeat(reg.address, m);
  }
  std::vector<TaskSpec> specs;
  for (size_t i = 0; i < workers * 4; ++i) {
    TaskSpec s;
    s.key = Key(str_cat("prefix", i % 20, "-", i));
    s.run_spec = SharedBytes(std::string_view("run"));
    specs.push_back(std::move(s));
  }
  std::vector<Key> keys;
  for (auto& s : specs) keys.push_back(s.key);
  (void)st->ingest_graph(std::move(specs), std::move(keys), ClientId("client"));
  return st;
}

void fill_task_stream(SchedulerState& st, size_t events, uint64_t now) {
  for (size_t i = 0; i < events; ++i) {
    TaskStreamEvent e;
    e.key = Key(str_cat("prefix", i % 20, "-", i));
    e.worker = SharedString("tcp://10.0.0.1:40000");
    e.thread_id = i % 8;
    e.startstops.push_back(Startstop{StartstopAction::Compute, now - 40'000'000, now - 1'000'000});
    st.task_stream.record(std::move(e));
  }
}

void update_costs(size_t workers) {
  auto st = cluster(workers);
  obs::DashboardUpdateBuilder builder;
  ProcessSampler sampler;
  const ProcessSample sample = sampler.sample();
  uint64_t now = sample.timestamp_ns;
  double build_s = 0;
  double json_s = 0;
  size_t json_bytes = 0;
  const int rounds = workers >= 1000 ? 200 : 1000;
  for (int i = 0; i < rounds; ++i) {
    now += 100'000'000;
    fill_task_stream(*st, obs::kUpdateTaskEvents, now);
    ProcessSample s = sample;
    s.timestamp_ns = now;
    auto t0 = std::chrono::steady_clock::now();
    obs::DashboardUpdate u = builder.build(*st, s, obs::state_loop_timer_totals());
    build_s += bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    std::string json = obs::update_json(u);
    json_s += bench::seconds_since(t0);
    json_bytes = json.size();
    bench::do_not_optimize(json);
  }
  bench::figure(str_cat("update_build_", workers, "_workers"), build_s / rounds * 1e3, "ms");
  bench::figure(str_cat("update_json_", workers, "_workers"), json_s / rounds * 1e3, "ms");
  bench::figure(str_cat("update_json_size_", workers, "_workers"), static_cast<double>(json_bytes) / 1024, "KiB");
}

// User plus system time of the calling process's thread named `name`, in seconds.
double thread_cpu_seconds(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  double total = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = str_cat("/proc/self/task/", e->d_name);
    std::ifstream comm(base + "/comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    uint64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return total;
}

void idle_page_cpu() {
  auto st = cluster(100);
  runtime::EventLoop scheduler_loop;
  auto work = asio::make_work_guard(scheduler_loop.context());
  auto [requests, request_rx] = obs::request_queue();
  auto [updates, first_rx] = obs::update_channel();
  { auto unsubscribe = std::move(first_rx); }
  auto api = std::make_shared<dash::ObservabilityState>(dash::ObservabilityState{requests, {}});
  dash::Router router = dash::build_router(dash::DashboardState{updates.subscriber()}, dash::api_router(api),
                                           dash::metrics_router(api), dash::LastActiveCell::of(st->cells));
  auto started = scheduler_loop.block_on(dash::DashboardServer::start({"127.0.0.1", 0}, router));
  if (!started.ok()) {
    std::fprintf(stderr, "dashboard did not start: %s\n", started.error().message.c_str());
    return;
  }
  auto server = std::move(started).value();
  auto access = obs::direct_access(*st);
  runtime::spawn_detached(scheduler_loop.executor(), obs::run_answerer(std::move(request_rx), access), "answerer");
  runtime::spawn_detached(scheduler_loop.executor(), obs::run_dashboard_updates(std::move(updates), access, {}),
                          "publisher");
  scheduler_loop.restart();
  std::thread scheduler_thread([&] {
    pthread_setname_np(pthread_self(), "bench-scheduler");
    scheduler_loop.run();
  });

  // The page: the feed, and /api/progress once a second.
  const uint16_t port = server->address().port;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread page([&] {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/ws");
    auto last_poll = std::chrono::steady_clock::now();
    while (!stop) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      ++received;
      if (std::chrono::steady_clock::now() - last_poll > std::chrono::seconds(1)) {
        last_poll = std::chrono::steady_clock::now();
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/api/progress", 11);
        req.set(beast::http::field::host, "127.0.0.1");
        beast::http::write(s, req);
        beast::flat_buffer b;
        beast::http::response<beast::http::string_body> res;
        beast::http::read(s, b, res);
      }
    }
    beast::error_code ignored;
    ws.close(beast::websocket::close_code::normal, ignored);
  });

  std::this_thread::sleep_for(std::chrono::seconds(1));  // past connecting
  const double dash0 = thread_cpu_seconds("lorvik-dashboar");
  const double sched0 = thread_cpu_seconds("bench-scheduler");
  const uint64_t updates0 = received;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double wall = bench::seconds_since(t0);
  const double dash_cpu = (thread_cpu_seconds("lorvik-dashboar") - dash0) / wall * 100;
  const double sched_cpu = (thread_cpu_seconds("bench-scheduler") - sched0) / wall * 100;
  const double rate = static_cast<double>(received - updates0) / wall;
  stop = true;
  page.join();
  server.reset();
  asio::post(scheduler_loop.executor(), [&] { scheduler_loop.stop(); });
  scheduler_thread.join();

  bench::figure("dashboard_thread_cpu_idle_page_open", dash_cpu, "% of a core");
  bench::figure("goal_dashboard_thread_cpu", 5.0, "% of a core");
  bench::figure("scheduler_thread_cpu_idle_page_open", sched_cpu, "% of a core");
  bench::figure("updates_received_per_second", rate, "updates/s");
}

}  // namespace

int main() {
  for (size_t workers : {10, 100, 1000}) update_costs(workers);
  bench::figure("goal_update_build_1000_workers", 2.0, "ms");
  idle_page_cpu();
  std::printf("# tasks per second with the page open: needs the end-to-end workload (bench/run e2e), not built yet\n");
  return 0;
}
