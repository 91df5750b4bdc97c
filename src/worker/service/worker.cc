// The Worker's assembly, its run (registration, peer listener, executor
// threads, the race of loops) and its clean-up.
#include "worker/service/worker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/process/process_sampler.h"
#include "core/settings/settings.h"
#include "core/util/debug_text.h"
#include "core/util/env.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "runtime/interval.h"
#include "worker/memory/dump_files.h"
#include "worker/memory/malloc_trim.h"
#include "worker/service/run_internal.h"
#include "worker/spill/settings.h"

namespace lorvik::worker {

namespace {

std::string debug_optional(const std::optional<uint64_t>& v) {
  return v ? str_cat("Some(", *v, ")") : std::string("None");
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? str_cat("Some(", debug_str(*v), ")") : std::string("None");
}

uint64_t wall_now_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// The state's settings for this worker: the read ones, with its own
// address and thread count.
Settings state_settings(Settings s, SharedString address, uint64_t nthreads) {
  s.address = std::move(address);
  s.nthreads = nthreads;
  return s;
}

std::string debug_key_text(const std::optional<Key>& key) {
  return key ? debug_str(key->view()) : std::string("no task (between tasks)");
}

}  // namespace

WorkerSettings WorkerSettings::from_env() {
  WorkerSettings s;
  s.state = Settings::from_env(SharedString(), 1);
  s.temp_dir = temp_directory();
  s.peer = PipelineOptions::from_settings();
  s.close_wait = std::chrono::nanoseconds(
      std::min<uint64_t>(settings::kWorkerCloseTimeout.read(), static_cast<uint64_t>(INT64_MAX)));
  return s;
}

Worker::Worker(WorkerInit init)
    : loop_(init.loop),
      pool_(init.pool),
      transport_(std::move(init.transport)),
      scheduler_(std::move(init.scheduler)),
      address_(init.address),
      bind_address_(init.listen_address.empty() ? init.address : std::move(init.listen_address)),
      nthreads_(init.nthreads),
      memory_limit_(init.memory_limit && *init.memory_limit != 0 ? init.memory_limit : std::nullopt),
      spill_base_(std::move(init.spill_base)),
      network_(init.network),
      callbacks_(std::move(init.callbacks).or_placeholders()),
      instance_type_probe_(std::move(init.instance_type_probe)),
      memory_settings_(init.memory_settings ? std::move(*init.memory_settings) : read_worker_memory_settings()),
      settings_(init.settings ? std::move(*init.settings) : WorkerSettings::from_env()),
      memory_jobs_(with_default_jobs(init.loop, init.pool, std::move(init.memory_jobs))),
      state_(make_shared_state(state_settings(settings_.state, address_, init.nthreads))),
      io_metrics_(std::make_shared<WorkerIoMetrics>()),
      metrics_(init.metrics ? std::move(init.metrics) : std::make_shared<metrics::Registry>("worker")),
      counters_(metrics_->block<WorkerCounters>()),
      outbound_tx_(nullptr),
      io_check_tx_(nullptr),
      spill_serialize_(spill_serializer(callbacks_.serialize)),
      spill_deserialize_(spill_deserializer(callbacks_.deserialize)),
      spill_results_tx_(nullptr),
      unspill_results_tx_(nullptr),
      peer_tasks_(init.loop.executor()),
      listener_(std::move(init.listener)),
      on_registered_(std::move(init.on_registered)) {
  // Without a base of its own the spill directory goes to the temporary
  // directory, as read with the other settings.
  if (!spill_base_) spill_base_ = settings_.temp_dir;
  auto [out_tx, out_rx] = runtime::unbounded_channel<OutboundMessage>();
  outbound_tx_ = std::move(out_tx);
  outbound_rx_.emplace(std::move(out_rx));
  auto [exec_tx, exec_rx] = blocking_queue<ExecuteTask>(executor_spin_budget(network_));
  executor_tx_ = std::move(exec_tx);
  executor_rx_.emplace(std::move(exec_rx));
  auto [check_tx, check_rx] = runtime::unbounded_channel<std::monostate>();
  io_check_tx_ = std::move(check_tx);
  io_check_rx_.emplace(std::move(check_rx));
  auto [spilled_tx, spilled_rx] = runtime::unbounded_channel<SpillResult>();
  spill_results_tx_ = std::move(spilled_tx);
  spill_results_rx_.emplace(std::move(spilled_rx));
  auto [unspilled_tx, unspilled_rx] = runtime::unbounded_channel<UnspillResult>();
  unspill_results_tx_ = std::move(unspilled_tx);
  unspill_results_rx_.emplace(std::move(unspilled_rx));
  spill_pipeline_.emplace(loop_, pool_, io_metrics_, spill_results_tx_);
  send_pipelines_ = std::make_shared<SendPipelineManager>(loop_, pool_, transport_, io_metrics_,
                                                          scheduler_reports(outbound_tx_, counters_), address_,
                                                          settings_.peer);
}

Worker::~Worker() {
  peer_tasks_.close();
  peer_tasks_.cancel();
  // What no executor has taken yet is not run: the run it was for is over.
  executor_tx_.discard_queued();
  // The executor threads end once their queue has no sender: the loops'
  // clones went with the run, this is the last one. A task that does not
  // return must not keep the worker from ending: its thread holds only its
  // own handles, and is left to finish it.
  executor_tx_.reset();
  executor_rx_.reset();
  const std::vector<ExecutorThreads::LeftRunning> left = executors_.join_within(settings_.close_wait);
  if (left.empty()) return;
  std::string named;
  for (const auto& l : left) {
    str_append(named, named.empty() ? "" : ", ", debug_key_text(l.task), " on thread ", l.thread_id);
  }
  LORVIK_LOG(LogLevel::Warn, "lifecycle", "Worker ", address_.view(), " closed with ", left.size(),
             left.size() == 1 ? " task" : " tasks", " still running after a ",
             std::chrono::duration_cast<std::chrono::milliseconds>(settings_.close_wait).count(),
             " ms wait; their threads finish them on their own: ", named);
}

void Worker::report_start(Status status) {
  if (auto told = std::exchange(on_registered_, nullptr)) told(std::move(status));
}

Task<std::optional<LoopId>> Worker::run() {
  // The process, and what the run needs to know of the state.
  if (memory_settings_.trim_threshold) parse_trim_threshold(*memory_settings_.trim_threshold);
  bool has_spill_directory;
  {
    auto guard = co_await lock_state(*state_);
    has_spill_directory = state_->data.spill_directory.has_value();
  }
  // What the scheduler is told of this worker's memory.
  const uint64_t memory_bytes = memory_limit_ ? *memory_limit_ : ProcessSampler().total_memory_bytes();
  // A spill directory, when a limit asks for one and the host made none.
  if (!has_spill_directory && memory_limit_) co_await setup_spill_directory();
  std::optional<std::string> instance = co_await instance_type();
  LORVIK_LOG(LogLevel::Info, "lifecycle", "Worker ", address_.view(),
             " registering with scheduler (memory_limit: ", debug_optional(memory_limit_),
             " bytes, instance_type: ", debug_optional(instance), ")");
  // The peer listener, open before the scheduler learns the address: peers
  // and clients may ask for data as soon as the worker is registered. A
  // network worker's host bound it already, where the worker said it would be.
  std::unique_ptr<comm::Listener> listener = std::move(listener_);
  if (!listener) {
    auto opened = co_await transport_->listen(bind_address_);
    if (!opened.ok()) {
      std::string error = str_cat("Failed to start peer listener: ", opened.error().debug());
      LORVIK_LOG(LogLevel::Error, "lifecycle", error);
      report_start(Error(std::move(error)));
      co_return std::nullopt;
    }
    listener = std::move(opened).value();
  }
  // Registration, with the dump of a worker that died here lately.
  SchedulerMessage::RegisterWorker reg;
  reg.address = address_;
  reg.nthreads = nthreads_;
  reg.memory_bytes = memory_bytes;
  reg.memory_limit = memory_limit_;
  reg.instance_type = std::move(instance);
  reg.prior_death = take_prior_death(memory_settings_.dump.dir, address_.view(), wall_now_ns());
  Message hello{Message::ToScheduler{SchedulerMessage(std::move(reg))}};
  if (auto sent = co_await scheduler_->send(std::move(hello)); !sent.ok()) {
    std::string error = str_cat("Failed to register with scheduler: ", sent.error().debug());
    LORVIK_LOG(LogLevel::Error, "lifecycle", error);
    report_start(Error(std::move(error)));
    co_return std::nullopt;
  }
  listen_address_ = std::string(listener->address());
  LORVIK_LOG(LogLevel::Info, "lifecycle", "Worker ", address_.view(), " registered, listening for peers on ",
             listen_address_);
  report_start(Status());

  // The receivers the loops own, the result channel and the threads.
  if (!outbound_rx_ || !executor_rx_) fatal("run() called twice");
  RunChannels channels;
  channels.listener = std::move(listener);
  channels.outbound = std::move(*outbound_rx_);
  outbound_rx_.reset();
  auto [results_tx, results_rx] = runtime::unbounded_channel<ExecuteResult>();
  channels.results = std::move(results_rx);
  executors_.start(nthreads_, *executor_rx_, callbacks_.execute, results_tx, counters_, callbacks_.begin_run);
  executor_rx_.reset();
  // The threads hold the only senders of the results: once they end, the
  // result loop sees its channel closed.
  { auto dropped = std::move(results_tx); }
  if (!io_check_rx_ || !spill_results_rx_ || !unspill_results_rx_) fatal("run() called twice");
  channels.io_checks = std::move(*io_check_rx_);
  io_check_rx_.reset();
  channels.spill_results = std::move(*spill_results_rx_);
  spill_results_rx_.reset();
  channels.unspill_results = std::move(*unspill_results_rx_);
  unspill_results_rx_.reset();
  start_pipelines();

  // The race: the first loop to end ends it, the others unwind.
  const LoopId ended = co_await race_loops(channels);
  LORVIK_LOG(LogLevel::Info, "lifecycle", "Worker ", address_.view(), " run loop exited; shutting down");
  co_await end_peer_tasks();
  clean_up();
  co_return ended;
}

Task<void> Worker::end_peer_tasks() {
  // Every wait of theirs honours the cancellation; the bound only keeps a
  // stuck task from holding the worker's end.
  auto stopping = peer_tasks_.stop(std::chrono::seconds(5), str_cat("Worker ", address_.view(), " peer"));
  co_await std::move(stopping);
}

Task<std::optional<std::string>> Worker::instance_type() {
  if (!instance_type_probe_ || is_loopback(address_.view())) co_return std::nullopt;
  co_return co_await instance_type_probe_();
}

bool is_loopback(std::string_view address) {
  if (address.starts_with("inproc://")) return true;
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  if (auto slash = address.find('/'); slash != std::string_view::npos) address = address.substr(0, slash);
  std::string_view host = address;
  if (host.starts_with('[')) {
    // [::1]:port
    auto close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (host == "::1") return true;
  std::string lower;
  for (char ch : host) lower.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  if (lower == "localhost") return true;
  return lower.starts_with("127.");
}

}  // namespace lorvik::worker
