// The dashboard's costs on the scheduler and on its own thread:
// - building one update on the scheduler thread at 10, 100 and 1,000 workers
//   (each update carrying a full 1,000 task-stream events), beside the 2 ms
//   goal, and writing it as JSON on the dashboard thread; the same for an
//   update as the in-process no-op map fills it (task stream and spans);
// - recording one finished task in the task stream, as the scheduler thread
//   does for every task whether or not a page is open;
// - the dashboard thread's processor use with a page open (a WebSocket client
//   taking every update and /api/progress read every second, as the page
//   does) while the cluster is idle, beside the 5% goal.
// - the scheduler service's throughput with the dashboard on and a page open,
//   beside the same service without a dashboard, in the same run: a closed
//   loop of 8 in-process workers that finish every task at once, reporting
//   a compute interval as real workers do, beside the 95% goal; with the
//   processor time the scheduler's threads and the dashboard thread spent
//   per task in each.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/common.h"
#include "comm/channel.h"
#include "scheduler/service/service.h"
#include "scheduler/sim.h"
#include "scheduler/test_access.h"
#include "core/tracing/span.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "scheduler/dashboard/dashboard.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/observability/tasks.h"

using namespace lorvik;
using namespace lorvik::scheduler;
namespace obs = lorvik::scheduler::observability;
namespace dash = lorvik::scheduler::dashboard;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A cluster of `workers` workers with heartbeats, 4 tasks processing on each
// and 20 task prefixes.
std::unique_ptr<SchedulerState> cluster(size_t workers) {
  auto st = std::make_unique<SchedulerState>(Settings{}, std::make_shared<ManualClock>());
  for (size_t i = 0; i < workers; ++i) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(str_cat("tcp://10.0.", i / 250, ".", i % 250, ":40000"));
    reg.nthreads = 8;
    reg.memory_bytes = uint64_t{16} << 30;
    (void)drive(*st).register_worker(reg);
    WorkerMetrics m;
    m.cpu_percent = 55.5;
    m.memory_bytes = uint64_t{3} << 30;
    m.bytes_sent = 123456789;
    (void)drive(*st).handle_heartbeat(reg.address, m);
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
  (void)drive(*st).ingest_graph(std::move(specs), std::move(keys), ClientId("client"));
  return st;
}

void fill_task_stream(SchedulerState& st, size_t events, uint64_t now) {
  for (size_t i = 0; i < events; ++i) {
    TaskStreamEvent e;
    e.key = Key(str_cat("prefix", i % 20, "-", i));
    e.worker = SharedString("tcp://10.0.0.1:40000");
    e.thread_id = i % 8;
    e.startstops.push_back(Startstop{StartstopAction::Compute, now - 40'000'000, now - 1'000'000});
    st.task_stream_buffer().record(std::move(e));
  }
}

// Builds `rounds` updates 100 ms apart, `fill(now)` before each, and prints
// the mean build and JSON times and the last JSON size as `update_*_<name>`.
template <class Fill>
void time_updates(SchedulerState& st, obs::DashboardUpdateBuilder& builder, ProcessSample sample, int rounds,
                  Fill&& fill, const std::string& name) {
  uint64_t now = sample.timestamp_ns;
  double build_s = 0;
  double json_s = 0;
  size_t json_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    now += 100'000'000;
    fill(now);
    sample.timestamp_ns = now;
    auto t0 = std::chrono::steady_clock::now();
    obs::DashboardUpdate u = builder.build(st, sample);
    build_s += bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    std::string json = obs::update_json(u);
    json_s += bench::seconds_since(t0);
    json_bytes = json.size();
    bench::do_not_optimize(json);
  }
  bench::figure(str_cat("update_build_", name), build_s / rounds * 1e3, "ms");
  bench::figure(str_cat("update_json_", name), json_s / rounds * 1e3, "ms");
  bench::figure(str_cat("update_json_size_", name), static_cast<double>(json_bytes) / 1024, "KiB");
}

void update_costs(size_t workers) {
  auto st = cluster(workers);
  obs::DashboardUpdateBuilder builder;
  ProcessSampler sampler;
  const int rounds = workers >= 1000 ? 200 : 1000;
  time_updates(
      *st, builder, sampler.sample(), rounds,
      [&](uint64_t now) { fill_task_stream(*st, obs::kUpdateTaskEvents, now); }, str_cat(workers, "_workers"));
}

// Recording finished tasks in the task stream as the scheduler thread does
// for every task, with or without a page: from the key, the worker, the
// thread and the reported intervals (built beforehand, as the message
// decoder builds them), into a full ring.
void record_costs() {
  constexpr size_t kTasks = 200'000;
  std::vector<Key> keys;
  std::vector<std::vector<Startstop>> intervals;
  uint64_t t = 1'765'000'000'000'000'000ull;
  for (size_t i = 0; i < kTasks; ++i) {
    keys.emplace_back(str_cat("noop-", i % 1000, "b1a2c3d4e5f6a7b8c9d0e1f2a3b4c5d6-", i));
    intervals.push_back({Startstop{StartstopAction::Compute, t, t + 30'000}});
    t += 43'000;
  }
  const SharedString worker("inproc://lorvik-worker-1");
  const SharedString prefix("noop");
  TaskStreamBuffer buf;
  for (size_t i = 0; i < TaskStreamBuffer::kMaxEvents; ++i) {
    buf.record(TaskStreamEvent{keys[i], worker, 1, intervals[i], false, std::nullopt}, prefix);
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kTasks; ++i) {
    buf.record(TaskStreamEvent{keys[i], worker, 1 + i % 8, std::move(intervals[i]), false, std::nullopt}, prefix);
  }
  const double secs = bench::seconds_since(t0);
  bench::do_not_optimize(buf);
  bench::figure("task_stream_record", secs / kTasks * 1e9, "ns/task");
}

// Building one update while workers fill the span ring: 10,000 worker spans
// between two updates on a full ring of a million whose last client span is
// old, beside walking that ring back to the client stream's cursor (what each
// update did before its walk stopped at the spans it had already seen).
// Ten workers' state, an update builder and one process sample, beside a
// fresh span ring of a million.
struct SpanRingUpdates {
  static constexpr size_t kRing = 1'000'000;
  std::unique_ptr<SchedulerState> st = cluster(10);
  obs::DashboardUpdateBuilder builder;
  ProcessSample sample = ProcessSampler().sample();

  SpanRingUpdates() {
    disable_tracing();
    enable_tracing(kRing);
  }
  obs::DashboardUpdate build() {
    return builder.build(*st, sample);
  }
};

void update_costs_busy_span_ring() {
  SpanRingUpdates ring;
  constexpr size_t kRing = SpanRingUpdates::kRing;
  constexpr size_t kSpansPerUpdate = 10'000;
  record_timing_span("client.map.send", 1, 2, {}, std::nullopt, {});
  const uint64_t client_cursor = next_span_id();
  auto record_worker_spans = [](size_t n) {
    for (size_t i = 0; i < n; ++i) record_timing_span("worker.exec.call", 10, 20, {}, std::nullopt, {});
  };
  record_worker_spans(kRing);
  (void)ring.build();
  double build_s = 0;
  double walk_s = 0;
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    record_worker_spans(kSpansPerUpdate);
    auto t0 = std::chrono::steady_clock::now();
    obs::DashboardUpdate u = ring.build();
    build_s += bench::seconds_since(t0);
    bench::do_not_optimize(u);
    SpanFilter filter;
    filter.name_prefix = "client.";
    filter.limit = obs::kUpdateSpansPerStream;
    filter.min_span_id = client_cursor - 1;
    t0 = std::chrono::steady_clock::now();
    SpanQueryResult walked = query_spans(filter);
    walk_s += bench::seconds_since(t0);
    bench::do_not_optimize(walked);
  }
  disable_tracing();
  (void)take_spans();
  bench::figure("update_build_busy_span_ring", build_s / kRounds * 1e3, "ms");
  bench::figure("span_walk_back_to_cursor_busy_ring", walk_s / kRounds * 1e3, "ms");
}

// Building one update after a map's worth of spans from another thread: per
// update 30,000 spans, 4,000 of them the scheduler's (which the update carries)
// among worker spans with one key each, on a full ring of a million, the
// caches then flushed as a map's other work would. What is left of the build
// beside the walk over the briefs is the first read of each matched span.
void update_costs_matched_spans() {
  SpanRingUpdates ring;
  constexpr size_t kRing = SpanRingUpdates::kRing;
  auto record_map_spans = [](size_t n) {
    std::thread recorder([n] {
      for (size_t i = 0; i < n; ++i) {
        if (i % 15 == 0 || i % 15 == 7) {
          record_timing_span("scheduler.decide_worker", 10, 20, {}, std::nullopt, {});
        } else {
          record_timing_span("worker.exec.call", 10, 20, {str_cat("noop-0-call1-", i)}, std::nullopt, {});
        }
      }
    });
    recorder.join();
  };
  std::vector<char> flush(64 << 20);
  auto flush_caches = [&flush] {
    for (size_t i = 0; i < flush.size(); i += 64) flush[i] = static_cast<char>(flush[i] + 1);
    bench::do_not_optimize(flush.data());
  };
  record_map_spans(kRing);
  (void)ring.build();
  double build_s = 0;
  size_t carried = 0;
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    record_map_spans(30'000);
    flush_caches();
    auto t0 = std::chrono::steady_clock::now();
    obs::DashboardUpdate u = ring.build();
    build_s += bench::seconds_since(t0);
    carried += u.scheduler_stream.size();
    bench::do_not_optimize(u);
  }
  disable_tracing();
  (void)take_spans();
  bench::figure("update_build_map_spans_cold", build_s / kRounds * 1e3, "ms");
  bench::figure("update_build_map_spans_cold_per_carried_span", build_s / static_cast<double>(carried) * 1e9,
                "ns/span");
}

// Building one update as the in-process no-op map of bench/run e2e fills it
// at about 16,000 tasks a second: per 100 ms, 1,600 finished tasks in the
// task stream (deserialize and compute intervals each), 1,900 scheduler spans
// (a client flush and a finished batch, as the service records them) and two
// worker spans per task with its key, in a ring of the default million. The
// build runs on the scheduler thread while the map waits for it.
void update_costs_in_map() {
  auto st = cluster(1);
  obs::DashboardUpdateBuilder builder;
  ProcessSampler sampler;
  const ProcessSample sample = sampler.sample();
  disable_tracing();
  (void)take_spans();
  enable_tracing(1'000'000);
  constexpr size_t kTasks = 1600;
  constexpr size_t kSchedulerSpans = 1900;
  const SharedString worker("inproc://1");
  const SharedString prefix("noop");
  std::vector<Key> keys;
  for (size_t i = 0; i < 100 * kTasks; ++i) keys.emplace_back(str_cat("noop-0-call3-", i));
  size_t next_key = 0;
  auto fill = [&](uint64_t now) {
    for (size_t i = 0; i < kTasks; ++i, ++next_key) {
      const Key& key = keys[next_key % keys.size()];
      record_timing_span("worker.receive_task", now, now + 1000, {std::string(key.view())}, std::nullopt, {});
      record_timing_span("worker.task_complete", now + 2000, now + 3000, {std::string(key.view())}, std::nullopt, {});
      TaskStreamEvent e;
      e.key = key;
      e.worker = worker;
      e.thread_id = 11876854719037224982ull;
      e.startstops = {Startstop{StartstopAction::Deserialize, now, now + 1200},
                      Startstop{StartstopAction::Compute, now + 1300, now + 1700}};
      st->task_stream_buffer().record(std::move(e), prefix);
    }
    for (size_t i = 0; i < kSchedulerSpans; ++i) {
      if (i % 2 == 0) {
        record_timing_span("scheduler.sender.flush_client", now, now + 27'000, {}, std::nullopt, {});
      } else {
        record_timing_span("scheduler.tasks_finished", now, now + 6'000, {}, 1, {});
      }
    }
  };
  fill(sample.timestamp_ns);
  (void)builder.build(*st, sample);
  time_updates(*st, builder, sample, 200, fill, "as_in_a_map");

  // The same as the publisher builds: the span walk left to the update's
  // first reading (a feed, on the dashboard thread), timed apart.
  obs::DashboardUpdateBuilder on_reading;
  on_reading.walk_spans_on_reading();
  obs::DashboardUpdate u;
  uint64_t now = sample.timestamp_ns + 100'000'000;
  ProcessSample at = sample;
  double build_s = 0;
  double walk_s = 0;
  constexpr int kRounds = 200;
  for (int i = -1; i < kRounds; ++i) {
    now += 100'000'000;
    fill(now);
    at.timestamp_ns = now;
    auto t0 = std::chrono::steady_clock::now();
    on_reading.build_into(u, *st, at);
    const double built = bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    obs::settle_spans(u);
    const double walked = bench::seconds_since(t0);
    if (i >= 0) {  // the first catches up with the ring
      build_s += built;
      walk_s += walked;
    }
    bench::do_not_optimize(u);
  }
  bench::figure("update_build_as_in_a_map_walk_on_reading", build_s / kRounds * 1e3, "ms");
  bench::figure("update_span_walk_on_reading_as_in_a_map", walk_s / kRounds * 1e3, "ms");
  disable_tracing();
  (void)take_spans();
}

// User plus system time so far of each of the calling process's threads, in
// seconds, by thread id, with the thread's name.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<std::string, ThreadCpu> threads_cpu() {
  std::map<std::string, ThreadCpu> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = str_cat("/proc/self/task/", e->d_name);
    std::ifstream comm(base + "/comm");
    ThreadCpu t;
    std::getline(comm, t.name);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) continue;  // ended meanwhile
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    uint64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    t.seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    out.emplace(e->d_name, std::move(t));
  }
  closedir(dir);
  return out;
}

// User plus system time of the calling process's threads named `name`, in seconds.
double thread_cpu_seconds(const std::string& name) {
  double total = 0;
  for (const auto& [tid, t] : threads_cpu()) {
    if (t.name == name) total += t.seconds;
  }
  return total;
}

uint64_t wall_clock_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

constexpr const char* kPageThread = "bench-page";
constexpr const char* kDashboardThread = "lorvik-dashboar";  // as the kernel keeps it: 15 bytes

// An open page, as far as the server can tell: the feed read as it comes,
// and /api/progress read once a second.
class Page {
 public:
  explicit Page(uint16_t port)
      : thread_([this, port] {
          pthread_setname_np(pthread_self(), kPageThread);
          asio::io_context io;
          beast::websocket::stream<asio::ip::tcp::socket> ws(io);
          ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
          ws.handshake("127.0.0.1", "/ws");
          auto last_poll = std::chrono::steady_clock::now();
          while (!stop_) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) return;
            ++received_;
            if (std::chrono::steady_clock::now() - last_poll > std::chrono::seconds(1)) {
              last_poll = std::chrono::steady_clock::now();
              // A server that is stopping refuses or cuts the request: the
              // page goes on reading the feed until that ends too.
              asio::ip::tcp::socket s(io);
              if (s.connect({asio::ip::make_address("127.0.0.1"), port}, ec); ec) continue;
              beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/api/progress", 11);
              req.set(beast::http::field::host, "127.0.0.1");
              if (beast::http::write(s, req, ec); ec) continue;
              beast::flat_buffer b;
              beast::http::response<beast::http::string_body> res;
              beast::http::read(s, b, res, ec);
            }
          }
          beast::error_code ignored;
          ws.close(beast::websocket::close_code::normal, ignored);
        }) {}
  ~Page() { close(); }
  uint64_t received() const { return received_; }
  // Ends after the next update (or at once when the feed has closed).
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

void idle_page_cpu() {
  auto st = cluster(100);
  runtime::EventLoop scheduler_loop;
  auto work = asio::make_work_guard(scheduler_loop.context());
  auto [requests, request_rx] = obs::request_queue();
  auto [updates, first_rx] = obs::update_channel();
  { auto unsubscribe = std::move(first_rx); }
  auto api = std::make_shared<dash::ObservabilityState>(dash::ObservabilityState{requests, {}});
  // As the service wires them: the feed reads the process sample for the next build.
  auto process = std::make_shared<HandedOffProcessSample>();
  dash::Router router = dash::build_router(dash::DashboardState{updates.subscriber(), process}, dash::api_router(api),
                                           dash::metrics_router(api), dash::LastActiveCell::of(st->tables().cells));
  auto started = scheduler_loop.block_on(dash::DashboardServer::start({"127.0.0.1", 0}, router));
  if (!started.ok()) {
    std::fprintf(stderr, "dashboard did not start: %s\n", started.error().message.c_str());
    return;
  }
  auto server = std::move(started).value();
  auto access = obs::direct_access(*st);
  runtime::spawn_detached(scheduler_loop.executor(), obs::run_answerer(std::move(request_rx), access), "answerer");
  runtime::spawn_detached(scheduler_loop.executor(), obs::run_dashboard_updates(std::move(updates), access, {{}, process}),
                          "publisher");
  scheduler_loop.restart();
  std::thread scheduler_thread([&] {
    pthread_setname_np(pthread_self(), "bench-scheduler");
    scheduler_loop.run();
  });

  Page page(server->address().port);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past connecting
  const double dash0 = thread_cpu_seconds(kDashboardThread);
  const double sched0 = thread_cpu_seconds("bench-scheduler");
  const uint64_t updates0 = page.received();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double wall = bench::seconds_since(t0);
  const double dash_cpu = (thread_cpu_seconds(kDashboardThread) - dash0) / wall * 100;
  const double sched_cpu = (thread_cpu_seconds("bench-scheduler") - sched0) / wall * 100;
  const double rate = static_cast<double>(page.received() - updates0) / wall;
  page.close();
  server.reset();
  asio::post(scheduler_loop.executor(), [&] { scheduler_loop.stop(); });
  scheduler_thread.join();

  bench::figure("dashboard_thread_cpu_idle_page_open", dash_cpu, "% of a core");
  bench::figure("goal_dashboard_thread_cpu", 5.0, "% of a core");
  bench::figure("scheduler_thread_cpu_idle_page_open", sched_cpu, "% of a core");
  bench::figure("updates_received_per_second", rate, "updates/s");
}


struct LoopRun {
  double tasks_per_second = 0;
  // Processor time per task of the service's threads other than the
  // dashboard's (the scheduler thread's, mostly), and of the dashboard thread.
  double scheduler_us_per_task = 0;
  double dashboard_us_per_task = 0;
};

// A closed loop on a scheduler service over the in-process transport: 8
// workers of 8 threads that report every compute request finished at once,
// each report with a compute interval and a thread id as a real worker's,
// and a client that submits `n` independent tasks, waits for all of them and
// releases them.
LoopRun closed_loop(bool with_page, size_t n) {
  SchedulerOptions options;
  options.transport = std::make_shared<comm::ChannelTransport>();
  options.address = str_cat("inproc://bench-dashboard-", with_page ? "page" : "none");
  options.state.rootish.multiplier = 1e12;
  options.state.rootish.unknown_multiplier = 1e12;
  if (with_page) {
    options.dashboard.enabled = true;
    options.dashboard.address = "127.0.0.1:0";
  }
  auto started = SchedulerService::start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "scheduler did not start: %s\n", started.error().message.c_str());
    std::exit(1);
  }
  auto service = std::move(started).value();
  std::optional<Page> page;
  if (with_page) {
    const auto url = service->dashboard_address();
    if (!url) std::exit(1);
    page.emplace(static_cast<uint16_t>(std::stoul(url->substr(url->rfind(':') + 1))));
  }

  runtime::EventLoop loop;
  const auto connect = [&](SchedulerMessage registration) {
    auto c = loop.block_on(options.transport->connect(service->address()));
    if (!c.ok()) std::exit(1);
    comm::CommPtr comm(std::move(c).value());
    if (!loop.block_on(comm->send(Message::ToScheduler{std::move(registration)})).ok()) std::exit(1);
    return comm;
  };
  std::vector<comm::CommPtr> workers;
  for (int i = 0; i < 8; ++i) {
    const std::string address = str_cat("tcp://10.0.0.", i, ":9000");
    SchedulerMessage::RegisterWorker r;
    r.address = SharedString(address);
    r.nthreads = 8;
    r.memory_bytes = uint64_t{1} << 36;
    workers.push_back(connect(SchedulerMessage(std::move(r))));
    runtime::spawn_detached(loop.executor(), [](comm::CommPtr comm, SharedString self) -> asio::awaitable<void> {
      for (;;) {
        auto batch = co_await comm->recv_batch(1000);
        if (!batch.ok()) co_return;
        std::vector<Message> reports;
        for (Message& m : *batch) {
          auto* w = std::get_if<Message::ToWorker>(&m);
          auto* many = w ? std::get_if<WorkerMessage::ComputeTasks>(&w->msg) : nullptr;
          if (!many) continue;
          const uint64_t now = wall_clock_ns();
          for (auto& spec : many->tasks) {
            SchedulerMessage::TaskFinished f;
            f.key = std::move(spec.key);
            f.worker = self;
            f.nbytes = 8;
            f.thread_id = 1 + reports.size() % 8;
            f.startstops.push_back(Startstop{StartstopAction::Compute, now - 20'000, now});
            reports.push_back(Message::ToScheduler{SchedulerMessage(std::move(f))});
          }
        }
        if (!reports.empty() && !(co_await comm->send_batch(std::move(reports))).ok()) co_return;
      }
    }(workers.back(), SharedString(address)), "bench worker");
  }
  comm::CommPtr client = connect(SchedulerMessage::RegisterClient{SharedString("client")});
  size_t in_memory = 0;
  runtime::spawn_detached(loop.executor(), [](comm::CommPtr comm, size_t& count) -> asio::awaitable<void> {
    for (;;) {
      auto batch = co_await comm->recv_batch(1000);
      if (!batch.ok()) co_return;
      for (Message& m : *batch) {
        auto* c = std::get_if<Message::ToClient>(&m);
        if (!c) continue;
        if (auto* keys = std::get_if<ClientMessage::KeysInMemory>(&c->msg)) count += keys->keys.size();
        if (std::get_if<ClientMessage::KeyInMemory>(&c->msg)) ++count;
      }
    }
  }(client, in_memory), "bench client");

  SchedulerMessage::UpdateGraph g;
  g.client = SharedString("client");
  g.tasks = sim::independent(n, "inc");
  for (const auto& t : g.tasks) g.keys.push_back(t.key);
  std::vector<Key> keys = g.keys;
  const auto cpu0 = threads_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  if (!loop.block_on(client->send(Message::ToScheduler{SchedulerMessage(std::move(g))})).ok()) std::exit(1);
  const auto deadline = t0 + std::chrono::seconds(120);
  while (in_memory < n) {
    loop.run_for(std::chrono::milliseconds(1));
    loop.restart();
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "closed loop did not finish\n");
      std::exit(1);
    }
  }
  const double secs = bench::seconds_since(t0);
  const auto cpu1 = threads_cpu();
  LoopRun run;
  run.tasks_per_second = static_cast<double>(n) / secs;
  const pid_t self = gettid();
  for (const auto& [tid, t] : cpu1) {
    if (tid == std::to_string(self) || t.name == kPageThread) continue;  // the cluster and the page
    auto before = cpu0.find(tid);
    const double used = t.seconds - (before == cpu0.end() ? 0.0 : before->second.seconds);
    (t.name == kDashboardThread ? run.dashboard_us_per_task : run.scheduler_us_per_task) +=
        used / static_cast<double>(n) * 1e6;
  }
  (void)loop.block_on(client->send(Message::ToScheduler{SchedulerMessage::ClientReleasesKeys{keys, SharedString("client")}}));
  if (page) page->close();
  service->stop();
  for (auto& w : workers) w->close();
  client->close();
  loop.run_for(std::chrono::milliseconds(50));
  return run;
}

void throughput() {
  constexpr size_t kTasks = 100'000;
  constexpr int kRounds = 5;
  std::vector<LoopRun> without, with;
  // Alternating runs: the machine's other load moves both alike.
  for (int round = 0; round < kRounds; ++round) {
    without.push_back(closed_loop(false, kTasks));
    with.push_back(closed_loop(true, kTasks));
  }
  const auto best = [](const std::vector<LoopRun>& runs) {
    double b = 0;
    for (const LoopRun& r : runs) b = std::max(b, r.tasks_per_second);
    return b;
  };
  // Processor time per task: the median of the rounds, as single rounds
  // carry the machine's other load.
  const auto median = [](const std::vector<LoopRun>& runs, double LoopRun::*field) {
    std::vector<double> v;
    for (const LoopRun& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double best_without = best(without);
  const double best_with = best(with);
  bench::figure("tasks_per_second_without_dashboard", best_without, "tasks/s");
  bench::figure("tasks_per_second_with_page_open", best_with, "tasks/s");
  bench::figure("throughput_with_page_open", best_with / best_without * 100, "% of without");
  bench::figure("goal_throughput_with_page_open", 95.0, "% of without");
  bench::figure("scheduler_cpu_per_task_without_dashboard", median(without, &LoopRun::scheduler_us_per_task),
                "us/task");
  bench::figure("scheduler_cpu_per_task_with_page_open", median(with, &LoopRun::scheduler_us_per_task), "us/task");
  bench::figure("dashboard_thread_cpu_per_task_with_page_open", median(with, &LoopRun::dashboard_us_per_task),
                "us/task");
}

}  // namespace

// `bench_dashboard matched_spans` runs that case alone.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "matched_spans") {
    update_costs_matched_spans();
    return 0;
  }
  for (size_t workers : {10, 100, 1000}) update_costs(workers);
  bench::figure("goal_update_build_1000_workers", 2.0, "ms");
  update_costs_busy_span_ring();
  update_costs_matched_spans();
  update_costs_in_map();
  record_costs();
  idle_page_cpu();
  throughput();
  return 0;
}
