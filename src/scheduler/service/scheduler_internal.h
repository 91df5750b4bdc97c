// The scheduler service object: the state cell, the per-peer senders, the
// pending log and span queries, and the tasks around them (send-failure
// handler, tick, query replies). The connection manager hands it every
// inbound chunk; it applies the chunk to the state in one synchronous step,
// then queues what the state produced for workers and clients.
//
// Owned by the scheduler thread: every member is used only on its event loop.
// Tasks hold the object weakly and end when it is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "scheduler/observability/fanout.h"
#include "scheduler/observability/update.h"
#include "scheduler/state/state.h"
#include "comm/comm.h"
#include "runtime/mpsc.h"
#include "runtime/semaphore.h"
#include "runtime/task_group.h"
#include "scheduler/expand/expansion.h"
#include "scheduler/service/identity.h"
#include "scheduler/service/metrics.h"
#include "scheduler/service/peer_senders_internal.h"
#include "scheduler/service/service.h"

namespace lorvik::comm {
class ConnectionManager;
struct InboundCounters;
}

namespace lorvik::scheduler {

// The state and the one borrow of it that may be live. A second borrow while
// one is live means a task awaited while holding the state: a bug that aborts.
class StateCell {
 public:
  explicit StateCell(std::unique_ptr<SchedulerState> st) : st_(std::move(st)) {}

  class Borrow {
   public:
    explicit Borrow(StateCell& cell) : cell_(cell) {
      if (cell_.borrowed_) fatal("scheduler state already borrowed: a task awaited while holding it");
      cell_.borrowed_ = true;
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { cell_.borrowed_ = false; }
    SchedulerState& operator*() const { return *cell_.st_; }
    SchedulerState* operator->() const { return cell_.st_.get(); }

   private:
    StateCell& cell_;
  };

  Borrow borrow() { return Borrow(*this); }
  bool borrowed() const { return borrowed_; }

 private:
  std::unique_ptr<SchedulerState> st_;
  bool borrowed_ = false;
};

// One worker's answer to a fanned-out log or span query.
using LogResponseItem = observability::LogAnswer;
using SpanResponseItem = observability::SpanAnswer;

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  Scheduler(boost::asio::any_io_executor ex, std::unique_ptr<SchedulerState> state, ServiceSettings settings,
            std::shared_ptr<Hooks> hooks);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The registry the senders write through; set before the first chunk.
  void attach(std::shared_ptr<PeerRegistry> registry) { registry_ = std::move(registry); }
  // Starts the send-failure handler and the tick.
  void start();

  // Applies one inbound chunk of `peer`: coalesces it, dispatches each
  // message under one borrow of the state, expires overdue leases, answers
  // queries in reply tasks and queues the outbound messages. Never suspends.
  void handle_message_batch(const SharedString& peer, std::vector<Message> chunk);
  // Hands handler output to the per-peer senders.
  void queue_messages(Outbox out);
  // Lets the state's time pass (it fails transfers whose lease is overdue,
  // at most one scan per 100 ms and 1024 keys per scan) and refreshes the
  // stall diagnostic when asked for; runs after every chunk and on every
  // tick.
  Outbox expire_pending_transfer_leases(SchedulerState& st);

  // Installs the expression expander (before the first chunk).
  void set_expander(std::shared_ptr<const expand::Expander> expander) { expander_ = std::move(expander); }

  // The stop: retires every sender, drops the pending queries and stops the
  // task group (refuses new tasks, cancels every one and waits at most
  // `bound`, naming in the log those still running then). True when every
  // task ended.
  boost::asio::awaitable<bool> stop(std::chrono::nanoseconds bound);

  // Registers the waiter of a fanned-out log or span query; the routing of
  // worker responses sends to it until it is unregistered. A response is
  // labelled with the connection it came on.
  void register_log_query(uint64_t query_id, runtime::UnboundedSender<LogResponseItem> answers);
  void register_span_query(uint64_t query_id, runtime::UnboundedSender<SpanResponseItem> answers);
  void unregister_query(uint64_t query_id);
  // Sends one message straight to a worker's connection within `bound`, in
  // a task of its own; `failed` runs when it does not go out.
  void send_to_worker(const SharedString& worker, WorkerMessage msg, std::chrono::nanoseconds bound,
                      std::function<void()> failed);

  StateCell& state() { return state_; }
  // The scheduler's metrics: the state's registry and the service's blocks in it.
  const std::shared_ptr<metrics::Registry>& registry() const { return registry_metrics_; }
  const ServiceMetrics& metrics() const { return metrics_; }
  // What cloud detection found, for the dashboard updates.
  const std::shared_ptr<observability::CloudCell>& cloud_cell() const { return cloud_cell_; }
  // The connection manager's counters, a block of the same registry.
  const std::shared_ptr<comm::InboundCounters>& inbound_counters() const { return inbound_; }
  PeerSenderTable& senders() { return senders_; }
  runtime::TaskGroup& tasks() { return tasks_; }
  const ServiceSettings& settings() const { return settings_; }
  Hooks& hooks() { return *hooks_; }

 private:
  // What one chunk collects while the state is borrowed.
  struct ChunkWork {
    Outbox out;
    std::vector<Message> replies;
    std::vector<SchedulerMessage::SubmitExpression> submissions;
    // A protocol error ends the peer: the rest of its chunk is dropped.
    std::optional<std::string> drop_peer;
    // The chunk's messages not yet dispatched.
    size_t messages_left = 0;
    // Whether the per-message debug lines are wanted, asked once a chunk:
    // asking the log costs a thread-local look-up and a virtual call, twice
    // a task in a map.
    bool debug_scheduling = false;
  };
  void dispatch(SchedulerState& st, const SharedString& peer, Message&& msg, ChunkWork& work);
  void dispatch_scheduler_message(SchedulerState& st, const SharedString& peer, SchedulerMessage&& msg,
                                  ChunkWork& work);
  // Applies through the state port; a refused message ends the peer.
  bool apply(SchedulerState& st, const SharedString& peer, SchedulerMessage&& msg, ChunkWork& work);
  // Closes and unregisters the peer's connection and applies its departure.
  void end_peer(SchedulerState& st, const SharedString& peer, const std::string& reason, ChunkWork& work);
  void route_logs(const SharedString& peer, SchedulerMessage::LogsResponse msg);
  void route_spans(const SharedString& peer, SchedulerMessage::SpansResponse msg);
  // One task per submission: expands it on the blocking pool, checks the
  // output keys, ingests and answers (expression.cc).
  void spawn_submissions(const SharedString& client, std::vector<SchedulerMessage::SubmitExpression> submissions);
  static boost::asio::awaitable<void> submission_task(std::weak_ptr<Scheduler> weak, SharedString client,
                                                      SchedulerMessage::SubmitExpression msg);
  static boost::asio::awaitable<void> phase_forwarder(std::weak_ptr<Scheduler> weak, SharedString client,
                                                      runtime::Receiver<std::string> phases);
  // Queues the one failure answer of a submission, logged as failed.
  void answer_failed(const SharedString& client, uint64_t submission_id, std::string_view message, bool fallback,
                     bool recoverable_form);
  void spawn_reply(const SharedString& peer, Message answer);

  static boost::asio::awaitable<void> send_failure_handler(std::weak_ptr<Scheduler> weak,
                                                           runtime::Receiver<SendFailure> failures);
  void on_send_failure(SendFailure failure);
  static boost::asio::awaitable<void> tick_loop(std::weak_ptr<Scheduler> weak, std::chrono::nanoseconds period,
                                                std::shared_ptr<TickCounters> tick);
  void refresh_stall_diagnostic(const SchedulerState& st);

  Scheduler(boost::asio::any_io_executor ex, std::unique_ptr<SchedulerState> state, ServiceSettings settings,
            std::shared_ptr<Hooks> hooks,
            std::pair<runtime::UnboundedSender<SendFailure>, runtime::Receiver<SendFailure>> failures);

  boost::asio::any_io_executor ex_;
  ServiceSettings settings_;
  std::shared_ptr<Hooks> hooks_;
  std::shared_ptr<metrics::Registry> registry_metrics_;
  ServiceMetrics metrics_;
  ClusterRefresh cluster_refresh_;
  // The cluster gauges and, with them, the task counts: at most every
  // kClusterRefreshNs unless `force`.
  void refresh_cluster_gauges(const SchedulerState& st, bool force);
  // The same, at `now_mono_ns`, a reading of the hooks' monotonic clock.
  void refresh_cluster_gauges_at(const SchedulerState& st, bool force, uint64_t now_mono_ns);
  std::shared_ptr<observability::CloudCell> cloud_cell_ = std::make_shared<observability::CloudCell>();
  std::shared_ptr<comm::InboundCounters> inbound_;
  StateCell state_;
  runtime::TaskGroup tasks_;
  runtime::Receiver<SendFailure> failure_rx_;
  PeerSenderTable senders_;
  std::shared_ptr<PeerRegistry> registry_;
  boost::unordered_flat_map<SharedString, PeerRole, KeyHash> roles_;
  boost::unordered_flat_map<uint64_t, runtime::UnboundedSender<LogResponseItem>> pending_log_queries_;
  boost::unordered_flat_map<uint64_t, runtime::UnboundedSender<SpanResponseItem>> pending_span_queries_;
  std::shared_ptr<const expand::Expander> expander_;
  runtime::Semaphore expansion_slots_;
  // Per client: its submissions waiting for a slot or expanding.
  boost::unordered_flat_map<SharedString, size_t, KeyHash> expansions_outstanding_;
};

// The process's own hooks: steady time for monotonic, the system clock for
// wall time, the process span ring and logging.
std::shared_ptr<Hooks> system_hooks();

// Binds a connection manager that hands every chunk to `scheduler`, makes it
// the scheduler's registry and starts the scheduler's tasks. On the
// scheduler's event loop.
comm::Task<comm::CommResult<std::shared_ptr<comm::ConnectionManager>>> bind_scheduler(
    std::shared_ptr<Scheduler> scheduler, comm::TransportPtr transport, std::string address);

}  // namespace lorvik::scheduler
