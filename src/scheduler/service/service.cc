#include "scheduler/service/service.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/cloud.h"
#include "comm/connection_manager.h"
#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/util/env.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "scheduler/service/dashboard_internal.h"
#include "scheduler/service/outbound.h"
#include "scheduler/service/summary.h"
#include "scheduler/service/pinning.h"
#include "scheduler/service/scheduler_internal.h"

namespace lorvik::scheduler {

namespace asio = boost::asio;

namespace {

// What a running scheduler's state machine uses of the process: its clocks,
// the process span ring and the logging facility (the defaults).
class SystemHooks final : public Hooks {
 public:
  uint64_t monotonic_ns() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  uint64_t wall_ns() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<uint64_t>(ns) : 0;
  }
  bool tracing_enabled() override { return lorvik::tracing_enabled(); }
  uint64_t span_now_ns() override { return lorvik::now_ns(); }
  // monotonic_ns() reads the steady clock, the process clock's own source.
  uint64_t span_ns_at(uint64_t monotonic) override {
    return lorvik::process_clock().at(static_cast<int64_t>(monotonic));
  }
  uint64_t next_span_id() override { return lorvik::next_span_id(); }
  void record_span(SpanEvent event) override { lorvik::record_span(std::move(event)); }
  void discard_spans() override { (void)lorvik::take_spans(); }
};

// The connection manager as the senders' registry.
class ManagerRegistry final : public PeerRegistry {
 public:
  explicit ManagerRegistry(std::shared_ptr<comm::ConnectionManager> manager) : manager_(std::move(manager)) {}
  comm::CommPtr connection(std::string_view peer_id) const override { return manager_->connection(peer_id); }
  bool remove_if_current(std::string_view peer_id, const comm::CommPtr& comm) override {
    return manager_->unregister(peer_id, comm);
  }

 private:
  std::shared_ptr<comm::ConnectionManager> manager_;
};

comm::Task<void> deliver_chunk(std::weak_ptr<Scheduler> weak, SharedString peer, std::vector<Message> chunk) {
  if (auto self = weak.lock()) self->handle_message_batch(peer, std::move(chunk));
  co_return;
}

// How long a stop waits for the service's tasks before it gives up on them
// (their frames then go with the event loop).
constexpr auto kStopWait = std::chrono::seconds(10);

const env::Setting<uint64_t> kWorkerSendTimeout(
    [] { return parse_worker_send_timeout(env::env_get("LORVIK_WORKER_SEND_TIMEOUT")); });
// The one-shot detection task: the answer goes to the dashboard's cell.
asio::awaitable<void> detect_cloud_for(std::shared_ptr<observability::CloudCell> cell, std::string address) {
  auto detecting = comm::cloud::detect_for(std::move(address));
  auto found = co_await std::move(detecting);
  if (!found) co_return;
  LORVIK_LOG(LogLevel::Info, "lorvik_scheduler", "Detected cloud: ", found->provider, " (", found->region, ")",
             found->instance_type ? " " + *found->instance_type : std::string());
  std::lock_guard lock(cell->mutex);
  cell->value = observability::CloudInfo{found->provider, found->region, found->instance_type};
}

const env::Setting<bool> kStallDiagnostic([] { return env::env_get("LORVIK_STALL_TIMEOUT").has_value(); });

}  // namespace

// An address in double quotes, with quotes and backslashes escaped.
static std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::shared_ptr<Hooks> system_hooks() { return std::make_shared<SystemHooks>(); }

comm::Task<comm::CommResult<std::shared_ptr<comm::ConnectionManager>>> bind_scheduler(
    std::shared_ptr<Scheduler> scheduler, comm::TransportPtr transport, std::string address) {
  std::weak_ptr<Scheduler> weak = scheduler;
  comm::BatchHandler handler = [weak](SharedString peer, std::vector<Message> chunk,
                                      std::shared_ptr<comm::ConnectionManager>) {
    return deliver_chunk(weak, std::move(peer), std::move(chunk));
  };
  auto binding =
      comm::ConnectionManager::bind(std::move(transport), address, std::move(handler), scheduler->inbound_counters());
  auto bound = co_await std::move(binding);
  if (!bound.ok()) co_return std::move(bound).error();
  scheduler->attach(std::make_shared<ManagerRegistry>(*bound));
  scheduler->start();
  co_return std::move(bound).value();
}

ServiceSettings ServiceSettings::from_env() {
  ServiceSettings s;
  s.worker_send_timeout_ns = kWorkerSendTimeout.get();
  s.stall_diagnostic = kStallDiagnostic.get();
  return s;
}

struct SchedulerService::Impl {
  // Reset by stop(): whatever the loop still holds (connections among it)
  // goes with it.
  std::unique_ptr<runtime::EventLoop> loop = std::make_unique<runtime::EventLoop>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<comm::ConnectionManager> manager;
  std::string address;
  std::optional<std::string> extra_address;
  SharedCells cells;
  std::shared_ptr<DashboardRun> dashboard = std::make_shared<DashboardRun>();
  std::thread thread;
  std::mutex stop_mu;
  bool stopped = false;

  comm::Task<Status> bind(SchedulerOptions options) {
    auto hooks = options.hooks ? options.hooks : system_hooks();
    auto state = std::make_unique<SchedulerState>(options.state, hooks);
    cells = state->tables().cells;
    scheduler = std::make_shared<Scheduler>(loop->executor(), std::move(state), options.service, hooks);
    scheduler->set_expander(std::move(options.expander));
    auto binding = bind_scheduler(scheduler, options.transport, options.address);
    auto bound = co_await std::move(binding);
    if (!bound.ok()) {
      LORVIK_LOG(LogLevel::Error, "lorvik::scheduler", "Failed to bind scheduler: ", bound.error().debug());
      // The log line says what failed; the caller gets the error itself.
      co_return Error(bound.error().debug());
    }
    manager = std::move(bound).value();
    address = manager->address().str();
    summary::set_label(address);
    summary::init_from_env_once();
    if (!comm::cloud::is_loopback(address)) {
      scheduler->tasks().spawn("cloud detection", detect_cloud_for(scheduler->cloud_cell(), address));
    }
    for (auto& [extra_transport, extra] : options.extra_listeners) {
      auto listening = manager->listen_also(extra_transport, extra);
      auto listened = co_await std::move(listening);
      if (!listened.ok()) {
        // The main listener and the tasks already started end here: the
        // start fails and leaves nothing behind.
        auto ending = end_tasks();
        co_await std::move(ending);
        co_return Error(str_cat("ws_listen_address ", quoted(extra), ": ", listened.error().debug()));
      }
      extra_address = std::move(listened).value();
    }
    start_scheduler_dashboard(scheduler, cells, dashboard);
    co_return Status();
  }

  // On the loop: ends every task of the service, then lets the loop go.
  comm::Task<void> shutdown() {
    auto ending = end_tasks();
    co_await std::move(ending);
    keep_running.reset();
    loop->stop();
  }

  // On the loop: stops accepting, closes every connection and ends the
  // service's tasks.
  comm::Task<void> end_tasks() {
    // No new peer or chunk while the tasks end; every connection closed.
    if (manager) {
      auto closing = manager->close(kStopWait);
      co_await std::move(closing);
    }
    auto stopping = scheduler->stop(kStopWait);
    co_await std::move(stopping);
    dashboard->settle(std::nullopt);
  }
};

Result<std::unique_ptr<SchedulerService>> SchedulerService::start(SchedulerOptions options) {
  settings::read_once_per_process();
  auto impl = std::make_unique<Impl>();
  impl->dashboard->options = std::move(options.dashboard);
  if (Status ready = prepare_dashboard(*impl->dashboard); !ready.ok()) return std::move(ready).error();
  impl->keep_running.emplace(asio::make_work_guard(impl->loop->context()));
  auto bound = std::make_shared<std::promise<Status>>();
  std::future<Status> bind_result = bound->get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, bound, options = std::move(options)]() mutable {
    pin_event_loop_thread(options.scheduler_core ? std::optional<std::string_view>(*options.scheduler_core)
                                                 : std::nullopt);
    // With a dashboard its log capture beside the caller's sinks is the
    // thread's subscriber; without one, the caller's alone.
    auto capture = capture_scheduler_logs(*raw->dashboard, options.log_subscriber);
    std::optional<log::ScopedDefault> logs;
    if (!capture && options.log_subscriber) logs.emplace(options.log_subscriber);
    Status status = raw->loop->block_on(raw->bind(std::move(options)));
    const bool ok = status.ok();
    bound->set_value(std::move(status));
    // The plain spin: the scheduler serves many peers, and at a steady
    // message rate a stretched spin would keep its core busy between them.
    if (ok) raw->loop->run();
  });
  Status status = bind_result.get();
  if (!status.ok()) {
    impl->thread.join();
    return std::move(status).error();
  }
  return std::unique_ptr<SchedulerService>(new SchedulerService(std::move(impl)));
}

SchedulerService::SchedulerService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SchedulerService::~SchedulerService() { stop(); }

const std::string& SchedulerService::address() const { return impl_->address; }

const std::optional<std::string>& SchedulerService::extra_address() const { return impl_->extra_address; }

const SharedCells& SchedulerService::cells() const { return impl_->cells; }

std::optional<std::string> SchedulerService::dashboard_address() const { return impl_->dashboard->address.wait(); }

std::optional<std::string> SchedulerService::stall_snapshot(std::chrono::nanoseconds limit) const {
  auto text = std::make_shared<std::promise<std::string>>();
  std::future<std::string> built = text->get_future();
  {
    std::lock_guard lock(impl_->stop_mu);
    if (impl_->stopped) return std::nullopt;
    asio::post(impl_->loop->context(), [scheduler = impl_->scheduler, text] {
      text->set_value(scheduler->state().borrow()->stall_snapshot());
    });
  }
  if (built.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    return built.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the service stopped with the job still queued
  }
}

void SchedulerService::stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  runtime::assert_not_on_loop_thread("SchedulerService::stop");
  Impl* raw = impl_.get();
  runtime::spawn_detached(raw->loop->executor(), raw->shutdown(), "scheduler shutdown");
  raw->thread.join();
  // The publisher went with the loop's tasks: the feed has closed for every
  // browser, and the server goes now.
  raw->dashboard->server.reset();
  raw->scheduler.reset();
  raw->manager.reset();
  raw->loop.reset();
}

}  // namespace lorvik::scheduler
