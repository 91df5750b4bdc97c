/*
 * Worker and client peers that speak the scheduler's protocol over the cluster's transport without
 * computing anything: a task has run once its key is put in a set. A peer's start() connects,
 * registers and then spawns coroutines that hold the peer alive and are counted in the cluster's
 * `running`, which a test waits to see at zero. On a worker, the reader records each message of a
 * batch through handle(), then runs the tasks that became ready and answers the gets they satisfy.
 * What it says afterwards goes through report() into a queue that the writer drains. Data passes
 * between workers by a direct call through the cluster's address map, not over a connection.
 */
#include "scheduler_service/fake_cluster.h"

#include "core/tracing/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lorvik::scheduler::testing {

namespace asio = boost::asio;

namespace {

Message to_scheduler(SchedulerMessage m) { return Message::ToScheduler{std::move(m)}; }

// Runs `task` detached on the caller's executor, counted in `running`.
template <class Self>
void spawn_counted(asio::any_io_executor ex, FakeCluster& cluster, comm::Task<void> task, std::shared_ptr<Self> keep,
                   asio::cancellation_signal* cancel = nullptr) {
  // Counted before the spawn and uncounted in the completion handler, which runs however the
  // coroutine ends; an exception it ends with is dropped. The handler refers to `cluster`, so the
  // cluster must outlive the count's return to zero.
  ++cluster.running;
  auto done = [&cluster, keep](std::exception_ptr) { --cluster.running; };
  if (cancel) {
    // Only a coroutine spawned with a slot can be woken from its current await by an emit. The
    // signal lives in the peer, which `keep` holds until the handler is done.
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(cancel->slot(), std::move(done)));
  } else {
    asio::co_spawn(ex, std::move(task), std::move(done));
  }
}

}  // namespace

FakeWorkerPeer::~FakeWorkerPeer() = default;

// The peer must already be owned by a shared_ptr, since shared_from_this() throws otherwise. A
// failed connect or registration returns before anything is spawned or entered in the map.
comm::Task<comm::CommStatus> FakeWorkerPeer::start() {
  auto connected = co_await cluster_.transport->connect(cluster_.scheduler_address);
  if (!connected.ok()) co_return std::move(connected).error();
  comm_ = comm::CommPtr(std::move(connected).value());
  SchedulerMessage::RegisterWorker reg;
  reg.address = SharedString(address_);
  reg.nthreads = nthreads_;
  reg.memory_bytes = 1ull << 34;
  // Values are named before an await: GCC 12 destroys a temporary made
  // inside a co_await expression twice.
  Message registration = to_scheduler(SchedulerMessage(std::move(reg)));
  // Sent directly, before the writer and heartbeats exist, so the registration precedes everything
  // this peer reports.
  auto sent = co_await comm_->send(std::move(registration));
  if (!sent.ok()) co_return sent;
  // A plain pointer that stop() takes out again. It replaces the entry of an older peer under the
  // same address.
  cluster_.workers[address_] = this;
  auto [tx, rx] = runtime::unbounded_channel<Message>();
  // Set before the coroutines are spawned: report() drops messages while there is no sender, and
  // the first heartbeat would be lost.
  out_.emplace(std::move(tx));
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  spawn_counted(ex, cluster_, reader(self), self, &stop_reading_);
  spawn_counted(ex, cluster_, writer(self, std::move(rx)), self);
  spawn_counted(ex, cluster_, heartbeats(self), self);
  co_return comm::CommStatus();
}

void FakeWorkerPeer::stop() {
  // Reached from a test, from a Close message and from the reader's own end, so later calls must
  // do nothing.
  if (stopped_) return;
  stopped_ = true;
  // A newer peer under the same address keeps its entry.
  if (auto it = cluster_.workers.find(address_); it != cluster_.workers.end() && it->second == this) {
    cluster_.workers.erase(it);
  }
  out_.reset();
  if (comm_) comm_->close();
  // The coroutines hold their own references to the connection.
  stop_reading_.emit(asio::cancellation_type::terminal);
  comm_.reset();
}

// Before start() has set up the queue and after stop(), the message is silently dropped, so
// callers need not check whether the peer still runs.
void FakeWorkerPeer::report(SchedulerMessage msg) {
  if (out_) (void)out_->send(to_scheduler(std::move(msg)));
}

comm::Task<void> FakeWorkerPeer::reader(std::shared_ptr<FakeWorkerPeer> self) {
  // An own reference, because stop() resets the peer's while this coroutine may still be using the
  // connection.
  comm::CommPtr comm = self->comm_;
  for (;;) {
    auto batch = co_await comm->recv_batch(100);
    if (!batch.ok()) break;
    for (Message& m : *batch) {
      if (auto* w = std::get_if<Message::ToWorker>(&m)) self->handle(std::move(w->msg));
    }
    // Run only after the whole batch is recorded, so a cancel can still remove a task assigned
    // earlier in it. Tasks go before gets, so a get for a key computed just now is answered in the
    // same turn.
    self->run_ready();
    self->answer_gets();
  }
  self->stop();
}

comm::Task<void> FakeWorkerPeer::writer(std::shared_ptr<FakeWorkerPeer> self, runtime::Receiver<Message> queue) {
  comm::CommPtr comm = self->comm_;
  for (;;) {
    auto [ec, first] = co_await queue.async_recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !first) co_return;
    // Whatever else is already queued joins the first message, in order, so reports made in one
    // turn can leave as one batch.
    std::vector<Message> batch;
    batch.push_back(std::move(*first));
    while (auto next = queue.try_recv()) batch.push_back(std::move(*next));
    auto sent = co_await comm->send_batch(std::move(batch));
    if (!sent.ok()) co_return;
  }
}

comm::Task<void> FakeWorkerPeer::heartbeats(std::shared_ptr<FakeWorkerPeer> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first heartbeat goes out at once. stop() does not cancel the timer, so this coroutine can
  // stay counted in `running` for about 20 ms more.
  while (!self->stopped_) {
    self->report(SchedulerMessage::Heartbeat{SharedString(self->address_), {}});
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Compute and get requests are only recorded here; run_ready() and answer_gets() act on them
// later. A task without a dependency list is stored with none and is therefore ready at the next
// pass.
void FakeWorkerPeer::handle(WorkerMessage msg) {
  if (auto* many = std::get_if<WorkerMessage::ComputeTasks>(&msg)) {
    for (auto& spec : many->tasks) {
      std::vector<Key> deps;
      if (spec.dependencies) deps = *spec.dependencies;
      assigned_.push_back(Assigned{spec.key, std::move(deps)});
    }
  } else if (auto* one = std::get_if<WorkerMessage::ComputeTask>(&msg)) {
    std::vector<Key> deps;
    if (one->dependencies) deps = *one->dependencies;
    assigned_.push_back(Assigned{one->key, std::move(deps)});
  } else if (auto* send = std::get_if<WorkerMessage::SendData>(&msg)) {
    // Keys this worker lacks are left out without a report. If none is held or the target is not
    // in the map, nothing happens.
    std::vector<Key> held;
    for (const Key& k : send->keys) {
      if (data_.count(k)) held.push_back(k);
    }
    auto it = cluster_.workers.find(send->to_worker.str());
    // Runs the target's code within this worker's turn with no lock, so the peers of a cluster
    // must share one thread.
    if (it != cluster_.workers.end() && !held.empty()) it->second->land(held, address_);
  } else if (auto* free = std::get_if<WorkerMessage::FreeKeys>(&msg)) {
    for (const Key& k : free->keys) data_.erase(k);
    // Every requested key is confirmed, held or not. The erase comes first because the list is
    // moved away here.
    report(SchedulerMessage::KeysFreed{std::move(free->keys), SharedString(address_)});
  } else if (auto* cancel = std::get_if<WorkerMessage::CancelCompute>(&msg)) {
    std::erase_if(assigned_, [&](const Assigned& a) { return a.key == cancel->key; });
    data_.erase(cancel->key);
    report(SchedulerMessage::KeysFreed{{cancel->key}, SharedString(address_)});
  } else if (auto* get = std::get_if<WorkerMessage::GetData>(&msg)) {
    for (const Key& k : get->keys) pending_gets_.emplace_back(k, get->for_client);
  } else if (auto* receive = std::get_if<WorkerMessage::ReceiveData>(&msg)) {
    std::vector<Key> keys;
    // The keys count as arrived at once; the named sender is not asked for them.
    for (auto& entry : receive->keys) keys.push_back(std::get<0>(entry));
    land(keys, receive->from_worker.str());
  } else if (std::holds_alternative<WorkerMessage::ClearState>(msg)) {
    data_.clear();
    assigned_.clear();
    pending_gets_.clear();
    report(SchedulerMessage::StateCleared{SharedString(address_), 0, 0});
  } else if (auto* spans = std::get_if<WorkerMessage::QuerySpans>(&msg)) {
    // Zero answers leaves the query open, and two send the same query id twice. With 2, the spans
    // start at 1 and 2 but share one span id, as it is derived from the address.
    for (size_t i = 0; i < query_answers; ++i) {
      SpanEventWire span;
      span.span_id = std::hash<std::string>{}(address_);
      span.name = "fake.span";
      span.start_ns = 1 + i;
      report(SchedulerMessage::SpansResponse{spans->query_id, SharedString(address_), {span}, 1});
    }
  } else if (auto* logs = std::get_if<WorkerMessage::QueryLogs>(&msg)) {
    for (size_t i = 0; i < query_answers; ++i) {
      LogEntry line{1 + i, LogLevel::Info, "fake", "a line", address_};
      report(SchedulerMessage::LogsResponse{logs->query_id, SharedString(address_), {line}, 1});
    }
  } else if (std::holds_alternative<WorkerMessage::Close>(msg)) {
    stop();
  }
}

void FakeWorkerPeer::land(const std::vector<Key>& keys, const std::string& from) {
  for (const Key& k : keys) data_.insert(k);
  SchedulerMessage::DataReceived r;
  r.keys = keys;
  r.from_worker = SharedString(from);
  r.worker = SharedString(address_);
  // Reported before the tasks run, so the scheduler hears of the data ahead of any TaskFinished
  // that depended on it.
  report(std::move(r));
  run_ready();
  answer_gets();
}

// One pass in order of assignment. With a, then b needing a, both run, since a's key is inserted
// before b is checked. With b first, b waits for the next call.
void FakeWorkerPeer::run_ready() {
  std::vector<Assigned> waiting;
  for (Assigned& a : assigned_) {
    bool ready = true;
    for (const Key& d : a.deps) ready = ready && data_.count(d);
    if (!ready) {
      waiting.push_back(std::move(a));
      continue;
    }
    data_.insert(a.key);
    ++computed_;
    SchedulerMessage::TaskFinished f;
    f.key = a.key;
    f.worker = SharedString(address_);
    f.nbytes = 100;
    // A millisecond of compute just ended, as a real worker would stamp it.
    const uint64_t now = now_ns();
    f.startstops.push_back(Startstop{StartstopAction::Compute, now - 1'000'000, now});
    report(std::move(f));
  }
  assigned_ = std::move(waiting);
}

void FakeWorkerPeer::answer_gets() {
  std::vector<std::pair<Key, SharedString>> keep;
  for (auto& [key, client] : pending_gets_) {
    if (!data_.count(key)) {
      keep.emplace_back(key, client);
      continue;
    }
    SerializedValue v;
    // The same header for every key, so a client can tell that a result came but not which task
    // made it.
    v.header = {1, 2, 3};
    report(SchedulerMessage::DataForClient{key, std::move(v), client});
  }
  pending_gets_ = std::move(keep);
}

// ---- client ------------------------------------------------------------------------

comm::Task<comm::CommStatus> FakeClient::start() {
  auto connected = co_await cluster_.transport->connect(cluster_.scheduler_address);
  if (!connected.ok()) co_return std::move(connected).error();
  comm_ = comm::CommPtr(std::move(connected).value());
  Message registration = to_scheduler(SchedulerMessage::RegisterClient{SharedString(id_)});
  auto sent = co_await comm_->send(std::move(registration));
  if (!sent.ok()) co_return sent;
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  spawn_counted(ex, cluster_, reader(self), self);
  co_return comm::CommStatus();
}

comm::Task<comm::CommStatus> FakeClient::send(SchedulerMessage msg) {
  Message wrapped = to_scheduler(std::move(msg));
  // Goes straight to the connection, so the caller sees the status; start() must have succeeded
  // first.
  co_return co_await comm_->send(std::move(wrapped));
}

void FakeClient::stop() {
  // Closed but not reset, since the reader goes through this member on each turn. It ends when its
  // receive fails.
  if (comm_) comm_->close();
}

comm::Task<void> FakeClient::reader(std::shared_ptr<FakeClient> self) {
  for (;;) {
    auto batch = co_await self->comm_->recv_batch(100);
    if (!batch.ok()) co_return;
    for (Message& m : *batch) {
      if (auto* q = std::get_if<Message::QueryResponse>(&m)) {
        self->answers.push_back(std::move(q->msg));
        continue;
      }
      auto* c = std::get_if<Message::ToClient>(&m);
      if (!c) continue;
      if (auto* keys = std::get_if<ClientMessage::KeysInMemory>(&c->msg); keys && self->release_on_arrival) {
        // Counted before the keys are moved into the release. Keys given back this way are not
        // entered in `in_memory`.
        self->released += keys->keys.size();
        // Named before the await: GCC 12 destroys a braced temporary of a
        // co_await expression twice, which frees keys the scheduler holds.
        SchedulerMessage release = SchedulerMessage::ClientReleasesKeys{std::move(keys->keys), SharedString(self->id_)};
        auto sent = co_await self->send(std::move(release));
        if (!sent.ok()) co_return;
      } else if (keys) {
        self->in_memory.insert(keys->keys.begin(), keys->keys.end());
      } else if (auto* one = std::get_if<ClientMessage::KeyInMemory>(&c->msg)) {
        self->in_memory.insert(one->key);
      } else if (auto* e = std::get_if<ClientMessage::TaskErred>(&c->msg)) {
        // The exception's bytes are kept as text; a later error for the same key replaces the
        // earlier one.
        self->erred[e->key] = std::string(e->exception.begin(), e->exception.end());
      } else if (std::holds_alternative<ClientMessage::RestartComplete>(c->msg)) {
        ++self->restart_completions;
      }
    }
  }
}

}  // namespace lorvik::scheduler::testing
