/*
 * Checks the dashboard's address, starts its server and connects that server to the scheduler.
 * Preparation fills the candidate addresses, log capture fills the receiver, and the start task
 * consumes both from the shared `DashboardRun`, so they have to come first. HTTP handlers reach
 * the state only through a request queue and an update channel, whose other ends are served by
 * tasks on the scheduler. Those tasks hold the scheduler weakly and lock it per call.
 */
#include "scheduler/service/dashboard_internal.h"

#include "core/logs/capture.h"
#include "core/util/text.h"
#include "runtime/blocking_pool.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/observability/tasks.h"
#include "scheduler/service/scheduler_internal.h"

namespace lorvik::scheduler {

namespace asio = boost::asio;
namespace obs = observability;

namespace {

// The state as the observability tasks borrow it: one borrow per call, none
// once the scheduler is gone.
obs::StateAccess state_access(std::weak_ptr<Scheduler> weak) {
  // `f` runs synchronously inside the borrow, so the reference it gets must not outlive the call.
  // With the scheduler gone `f` is not called at all, and a caller can tell only by what `f` left
  // unset.
  return [weak = std::move(weak)](const std::function<void(SchedulerState&)>& f) {
    auto self = weak.lock();
    if (!self) return;
    auto st = self->state().borrow();
    f(*st);
  };
}

// The reports that ask the workers, through the scheduler: its query
// registry, its connections and its task set, and a pool of their own for
// the merges, joined when the last fan-out lets it go.
class SchedulerFanout final : public obs::WorkerFanout {
 public:
  explicit SchedulerFanout(std::weak_ptr<Scheduler> weak) : weak_(std::move(weak)), pool_(kMergeThreads) {}

  void open(uint64_t query_id, runtime::UnboundedSender<obs::SpanAnswer> answers) override {
    if (auto self = weak_.lock()) self->register_span_query(query_id, std::move(answers));
  }
  void open(uint64_t query_id, runtime::UnboundedSender<obs::LogAnswer> answers) override {
    if (auto self = weak_.lock()) self->register_log_query(query_id, std::move(answers));
  }
  void close(uint64_t query_id) override {
    if (auto self = weak_.lock()) self->unregister_query(query_id);
  }
  // `failed` may run before this returns: with the scheduler gone it is called on the spot, so a
  // fan-out still counts that worker as answered.
  void send(const SharedString& worker, WorkerMessage msg, std::chrono::nanoseconds bound,
            std::function<void()> failed) override {
    auto self = weak_.lock();
    if (!self) {
      failed();
      return;
    }
    self->send_to_worker(worker, std::move(msg), bound, std::move(failed));
  }
  // With the scheduler gone the task is destroyed without having started.
  void spawn(std::string name, asio::awaitable<void> task) override {
    if (auto self = weak_.lock()) self->tasks().spawn(std::move(name), std::move(task));
  }
  runtime::BlockingPool* pool() override { return &pool_; }

 private:
  static constexpr size_t kMergeThreads = 2;
  std::weak_ptr<Scheduler> weak_;
  runtime::BlockingPool pool_;
};

asio::awaitable<void> run_dashboard_start(std::weak_ptr<Scheduler> weak, SharedCells cells,
                                          std::shared_ptr<DashboardRun> run) {
  auto [requests, request_rx] = obs::request_queue();
  auto [updates, first_rx] = obs::update_channel();
  { auto unsubscribed = std::move(first_rx); }
  auto api_state = std::make_shared<const dashboard::ObservabilityState>(
      dashboard::ObservabilityState{requests, run->options.versions});
  auto metrics_state =
      std::make_shared<const dashboard::ObservabilityState>(dashboard::ObservabilityState{requests, {}});
  // Taken before `updates` is moved into the publisher task below.
  auto subscriber = updates.subscriber();
  auto process = std::make_shared<HandedOffProcessSample>();
  // Captures this coroutine's locals by reference: they survive the `co_await` in its frame, but
  // the lambda must not be called once the coroutine has ended.
  auto make_router = [&] {
    return dashboard::build_router(dashboard::DashboardState{subscriber, process}, dashboard::api_router(api_state),
                                   dashboard::metrics_router(metrics_state), dashboard::LastActiveCell::of(cells));
  };
  const auto& capacity = run->options.tracing_capacity;
  auto starting = dashboard::start_dashboard(
      run->candidates, make_router,
      dashboard::tracing_capacity_from(capacity ? std::optional<std::string_view>(*capacity) : std::nullopt));
  auto server = co_await std::move(starting);
  auto self = weak.lock();
  // The scheduler may have stopped while the server was starting. A server that did start is still
  // handed to `run`, because destroying it here would join its thread from the scheduler thread.
  if (!server || !self || self->tasks().closed()) {
    run->settle(std::nullopt);
    run->server = std::move(server);
    co_return;
  }
  // The URL is read before the move below empties `server`.
  run->settle(str_cat("http://", server->address().to_string()));
  run->server = std::move(server);
  auto access = state_access(weak);
  self->tasks().spawn("dashboard updates",
                      obs::run_dashboard_updates(std::move(updates), access, obs::PublisherSources{self->cloud_cell(), process}));
  self->tasks().spawn("observability answerer",
                      obs::run_answerer(std::move(request_rx), access, std::make_shared<SchedulerFanout>(weak)));
  self->tasks().spawn("log drain", obs::run_scheduler_log_drain(std::move(run->logs), access));
}

}  // namespace

// The exchange lets only the first call reach `on_settled`, while the address is set on every
// call. The callback runs first, since the move then empties `url`.
void DashboardRun::settle(std::optional<std::string> url) {
  const bool first = !settled.exchange(true);
  if (first && options.on_settled) options.on_settled(url);
  address.set(std::move(url));
}

Status prepare_dashboard(DashboardRun& run) {
  // The address is checked also when the dashboard is off, so a typo shows
  // before anyone turns it on.
  auto candidates = dashboard::dashboard_candidates(dashboard::DashboardConfig{run.options.address});
  // A bad address returns with the run unsettled, so `on_settled` has not been called.
  if (!candidates.ok()) return std::move(candidates).error();
  if (!run.options.enabled) {
    run.settle(std::nullopt);
    return Status();
  }
  run.candidates = std::move(candidates).value();
  return Status();
}

// The receiver stays in `run.logs` until the start task moves it into the log drain. When
// disabled, the null guard leaves the thread's subscriber as it was.
std::unique_ptr<log::ScopedDefault> capture_scheduler_logs(DashboardRun& run,
                                                           const std::shared_ptr<const log::Subscriber>& beside) {
  if (!run.options.enabled) return nullptr;
  auto [layer, receiver] = LogCaptureLayer::create(std::nullopt);
  run.logs = std::move(receiver);
  return std::make_unique<log::ScopedDefault>(capturing_subscriber(std::move(layer), beside));
}

void start_scheduler_dashboard(const std::shared_ptr<Scheduler>& scheduler, const SharedCells& cells,
                               std::shared_ptr<DashboardRun> run) {
  if (!run->options.enabled) return;
  // The shared pointer becomes a weak one in the coroutine's parameter, so a task in the
  // scheduler's own set does not keep the scheduler alive.
  scheduler->tasks().spawn("dashboard start", run_dashboard_start(scheduler, cells, std::move(run)));
}

}  // namespace lorvik::scheduler
