// A program's handle on one scheduler, from C++: connect and register, submit
// tasks and graphs, scatter data, gather values, restart the cluster, ask the
// scheduler for its state, close. The Python `Client` is a thin binding over
// this class (argument conversion, the interpreter lock, exceptions).
//
//   auto c = Client::connect({transport, address, 5s, Client::take_number()});
//   if (!c.ok()) ...c.error().what()...
//   auto futures = (*c)->dispatch(tasks, {root});
//   auto done = (*c)->gather({&(*futures)[0]}, std::nullopt, Waiter::plain(), sink);
//   (*c)->close();
//
// Messages go out through the send queue and calls return at once, except
// the waits: each runs on the caller's thread in slices, through the caller's
// `Waiter` (wait.h), and every one has a deadline or ends when the
// connection does. One request primitive carries every call that awaits a
// reply (queries, restarts, and later expression submissions).
//
// Threads: any thread may call any member; the sequence counters are atomic.
// `close` must not be called from the connection thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/future.h"
#include "client/records.h"
#include "client/wait.h"
#include "comm/comm.h"
#include "core/messages/message.h"
#include "core/pickle/task_specs.h"

namespace lorvik::client {

struct ConnectOptions {
  comm::TransportPtr transport;
  std::string address;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // The client's number, taken with `Client::take_number` before the
  // caller's own checks (a call refused after that still uses one up).
  uint64_t number = 0;
  // How long a state query waits for the scheduler's reply.
  std::chrono::nanoseconds query_deadline = std::chrono::seconds(60);
};

// How `gather` hands over values as they come, and when all are there. The
// values stay stored until every `take` succeeded, so a failure in one
// leaves them for a later gather or result.
class GatherSink {
 public:
  virtual ~GatherSink() = default;
  // `found` holds every value before the first one still missing, in the
  // futures' order; called with the caller's hold taken, between sleeps.
  virtual void arrived(std::span<const ValueRef> found) { (void)found; }
  // Every value is here and none of the futures is cancelled: the value
  // of future `index`. False (an error the sink keeps) ends the gather.
  virtual bool take(size_t index, const ValueRef& value) = 0;
};

class Client {
 public:
  // The next client number of the process (0 for the first).
  static uint64_t take_number();
  // Eight hex digits drawn once per process, after the number in `id` and
  // generated keys so that clients of different processes never share them.
  static const std::string& process_token();

  // Starts the connection thread and waits, through `waiter`, until the
  // client is connected and registered. Errors: `Disconnected` with the
  // connection's failure ("connect to ..."), `Interrupted`.
  static ClientResult<std::unique_ptr<Client>> connect(ConnectOptions options, Waiter& waiter = Waiter::plain());

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Without `close`: the connection thread is told to stop and left to end
  // on its own; futures keep the shared records alive.
  ~Client();

  const SharedString& id() const { return handles_->client_id; }
  // The number in decimal and the process token ("0-1f2e3d4c"), as in `id`
  // and generated keys.
  const std::string& number() const { return number_; }
  const std::string& address() const { return address_; }
  SharedRecords& records() const { return *handles_->records; }
  const std::shared_ptr<const ClientHandles>& handles() const { return handles_; }
  // Queues `msg` for the scheduler; `Refused` once the connection ended.
  ClientResult<void> send(Message msg) const;

  // ---- Task numbers
  // The next task number for one submitted task: `Overflow` when it would
  // leave the signed 32-bit range of a priority's second element.
  ClientResult<uint64_t> next_task_number();
  // Checks that `n` more task numbers stay in that range (nothing is
  // taken); `take_task_numbers` then takes them one by one.
  ClientResult<void> check_task_numbers(uint64_t n) const;
  ClientResult<uint64_t> take_task_number();
  // The number of a scattered value (no range check).
  uint64_t take_scatter_number() { return task_seq_.fetch_add(1) + 1; }
  // The number of a map call.
  uint64_t take_map_number() { return map_seq_.fetch_add(1) + 1; }

  // ---- Submission. Each registers the wake-up slot of every key before
  // the scheduler can deliver it, and returns `Refused` when the message
  // cannot be queued.
  // One task, wanted by this client, with its future.
  ClientResult<Future> submit(TaskSpec task, Waiter& waiter = Waiter::plain());
  // One graph update of `tasks`, wanting `keys` (a map's batch), with the
  // keys' futures in order.
  ClientResult<std::vector<Future>> submit_batch(std::vector<TaskSpec> tasks, std::vector<Key> keys,
                                                 std::optional<SharedString> group,
                                                 std::optional<SharedString> group_metadata,
                                                 Waiter& waiter = Waiter::plain());
  // A ready-made graph: one graph update of `tasks` wanting `output_keys`,
  // with their futures in order. The update is queued first and the slots
  // registered after, under the lock a delivery wakes a slot with, so the
  // scheduler takes in a large graph while this thread makes the futures.
  ClientResult<std::vector<Future>> dispatch(std::vector<TaskSpec> tasks, std::vector<Key> output_keys,
                                             Waiter& waiter = Waiter::plain());
  // Task records (functions and arguments pickled, or argument trees) made
  // into specs with priorities from the ordering, then dispatched as one
  // graph. A `trace_id` of 0 gives every task a trace of its own. Errors:
  // `Failed` (a cycle: the ordering's text; a pickle the writer refuses),
  // `Overflow` (a priority outside the signed 32-bit range, more tasks than
  // 32-bit indices hold), `Invalid` (a key named twice), `Refused`. Nothing
  // is sent on an error.
  ClientResult<std::vector<Future>> submit_tasks(const std::vector<task_specs::Pending>& tasks,
                                                 std::vector<Key> output_keys, uint64_t trace_id,
                                                 Waiter& waiter = Waiter::plain());
  // Has the scheduler expand the pickled expression `expr` and waits until
  // it has ingested the graph, then returns one future per output key (in
  // order; a key named twice shares its slot). Only a fingerprint of the
  // keys travels; the scheduler checks its own keys against it. The wait
  // has no limit but goes through `waiter` (an interrupt ends it). Errors:
  // `Fallback` (the scheduler cannot expand it: the text says why; submit
  // the graph instead), `Remote` (the expression raised: its exception),
  // `Disconnected` ("Connection to scheduler closed before the expression
  // submission was acknowledged" with the reason), `Refused`,
  // `Interrupted`. On an error no reply slot stays and the futures made
  // for the keys are gone again.
  ClientResult<std::vector<Future>> submit_expression(SharedBytes expr, std::vector<Key> output_keys,
                                                      Waiter& waiter = Waiter::plain());
  // Data placed on workers as it is, one future per value in order.
  ClientResult<std::vector<Future>> scatter(std::vector<ScatterDataSpec> data,
                                            std::optional<std::vector<SharedString>> workers,
                                            Waiter& waiter = Waiter::plain());
  // Refuses scatter keys that repeat ("Cannot scatter duplicate keys: ...")
  // or that the scheduler already knows ("Cannot scatter to existing keys:
  // ...", asked with one state query); `Failed` either way.
  ClientResult<void> check_scatter_keys(const std::vector<std::string>& keys, Waiter& waiter = Waiter::plain());
  // The generated key of a scattered value without a name.
  std::string scatter_key(uint64_t number) const;

  // ---- Waiting
  // Asks for every future's value in one message and waits until all came
  // or one failed. Errors: `TimedOut` ("gather() timed out after ..."),
  // `Remote` for the first failed future met in order or the first failure
  // among them that arrived during the call, `Cancelled`, `Disconnected`,
  // `Interrupted` (the sink's `proceed` or `take` refused), or `Invalid` for
  // a timeout (in seconds) that is not one, found once the request is sent.
  ClientResult<void> gather(std::span<const Future* const> futures, std::optional<double> timeout, Waiter& waiter,
                            GatherSink& sink);

  // ---- Cluster
  // Restarts the whole cluster and waits for the scheduler's completion;
  // then every future made before it is cancelled. Errors: `TimedOut`,
  // `Disconnected`, `Refused`.
  ClientResult<void> restart(const Timeout& timeout, Waiter& waiter = Waiter::plain());
  // Asks the scheduler to close a worker; nothing is awaited.
  ClientResult<void> close_worker(std::string worker, std::string reason);
  // The scheduler's task records (for `keys`, or all when empty) and, when
  // asked, its worker records.
  ClientResult<SchedulerStateInfo> scheduler_state(std::vector<Key> keys, bool include_workers,
                                                   Waiter& waiter = Waiter::plain());
  // The scheduler's state dump text.
  ClientResult<std::string> dump_state(Waiter& waiter = Waiter::plain());
  // The cluster's totals, when the scheduler answers within one second.
  std::optional<SchedulerStateInfo> cluster_totals(Waiter& waiter = Waiter::plain());

  // Marks the client disconnected (waking every waiter), stops the
  // connection thread and waits for it. Later calls are harmless.
  void close(Waiter& waiter = Waiter::plain());

  // The request primitive: enters a reply slot under `id` in `table`,
  // queues `msg`, and waits in slices for the reply until the limit. The
  // slot is gone however it ends. Errors: `Refused` (the send's text),
  // `Disconnected` (the slot's sender went, or the connection ended),
  // `TimedOut`, `Interrupted`.
  // `limit` counts from the queuing.
  template <class Reply>
  ClientResult<Reply> request(ReplyTable<Reply>& table, uint64_t id, SchedulerMessage msg, Clock::duration limit,
                              Waiter& waiter);

 private:
  Client(std::shared_ptr<Connection> connection, std::shared_ptr<const ClientHandles> handles, std::string number,
         std::string address, std::chrono::nanoseconds query_deadline);
  // What returned gathers left for the connection thread to drop goes
  // before keys are counted in again; any still waiting is dropped here,
  // with the caller's hold given up.
  void settle_collected(Waiter& waiter);
  // Futures over the slots `register_futures` made and counted for `keys`.
  std::vector<Future> futures_of(const std::vector<Key>& keys, std::vector<std::shared_ptr<FutureSlot>> slots,
                                 uint64_t epoch) const;
  // A state query's reply.
  ClientResult<SchedulerQueryResponse> query(SchedulerMessage msg, uint64_t id, Waiter& waiter);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const ClientHandles> handles_;
  std::string number_;
  std::string address_;
  std::chrono::nanoseconds query_deadline_;
  std::atomic<uint64_t> task_seq_{0};
  std::atomic<uint64_t> map_seq_{0};
  std::atomic<bool> closed_{false};
};

// How many futures gathers have looked up since the process started (a wide
// gather's look-ups grow with its width, not its square).
uint64_t gather_futures_scanned();

// The trace id a submitted task takes when the caller gives none; `count`
// consecutive ids from the first returned.
uint64_t new_trace_ids(uint64_t count = 1);

}  // namespace lorvik::client
