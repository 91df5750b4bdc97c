#include "client/connection.h"

#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/telemetry.h"
#include "core/logs/log.h"
#include "core/process/process_sampler.h"
#include "core/util/float_text.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "runtime/ring.h"
#include "runtime/spin.h"
#include "runtime/task_group.h"

namespace lorvik::client {

namespace asio = boost::asio;
using comm::Task;

struct Connection::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> outcome;
  std::thread thread;
  // A message here (from close, drop, or either loop's end) stops the task.
  runtime::UnboundedSender<int> stop;

  explicit State(runtime::UnboundedSender<int> s) : stop(std::move(s)) {}

  void decide(std::string text) {
    {
      std::lock_guard lock(mu);
      if (!outcome) outcome = std::move(text);
    }
    cv.notify_all();
  }
  void request_stop() { (void)stop.send(0); }
};

namespace {

// The most queued messages the send loop takes from its queue at once.
constexpr size_t kSendDrainMax = 256;

Task<void> receive_loop(comm::CommPtr comm, std::shared_ptr<SharedRecords> records) {
  for (;;) {
    auto next = comm->recv_batch(100);
    auto got = co_await std::move(next);
    if (!got.ok()) {
      LORVIK_LOG(LogLevel::Warn, "client", "recv_batch from scheduler ended: ", got.error().debug());
      records->record_disconnect_reason(str_cat("scheduler recv ended: ", got.error().to_string()));
      records->mark_disconnected();
      co_return;
    }
    records->apply_batch(std::move(got).value());
  }
}

Task<void> send_loop(comm::CommPtr comm, runtime::Receiver<Message> queue, std::shared_ptr<GatheredReleases> gathered,
                     std::shared_ptr<SharedRecords> records) {
  std::optional<Message> carry;
  // Queued messages taken in bulk, still in queue order: Python threads
  // queuing fast (a loop of submits, a million futures dropped) would
  // otherwise meet this loop at the queue's lock once per message.
  runtime::Ring<Message> taken;
  auto next = [&]() -> std::optional<Message> {
    if (taken.empty()) gathered->take(queue, taken, kSendDrainMax);
    if (taken.empty()) return std::nullopt;
    std::optional<Message> m(std::move(taken.front()));
    taken.pop_front();
    return m;
  };
  for (;;) {
    std::optional<Message> first = std::move(carry);
    carry.reset();
    if (!first) first = next();
    if (!first) {
      auto [ec, value] = co_await queue.async_recv(asio::as_tuple(asio::use_awaitable));
      if (ec || !value) co_return;
      first = std::move(value);
    }
    auto batch = next_send_batch(carry, std::move(*first), next);
    if (batch.empty()) continue;
    auto write = comm->send_batch(std::move(batch));
    auto sent = co_await std::move(write);
    if (!sent.ok()) {
      records->record_disconnect_reason(str_cat("scheduler send failed: ", sent.error().to_string()));
      records->mark_disconnected();
      co_return;
    }
  }
}

struct ConnectArgs {
  comm::TransportPtr transport;
  std::string address;
  SharedString client_id;
  std::chrono::nanoseconds timeout;
  std::shared_ptr<SharedRecords> records;
  std::shared_ptr<GatheredReleases> gathered;
  runtime::UnboundedSender<Message> outbound;  // the send queue, for telemetry
};

constexpr std::chrono::milliseconds kTelemetryPeriod{100};

// One telemetry message on the send queue, when there is anything to send; a
// closed queue drops it.
void flush_telemetry(runtime::UnboundedSender<Message>& out, const SharedString& client,
                     std::vector<ClientMetricsPoint>& samples) {
  if (auto msg = telemetry::take_flush(client, samples)) {
    (void)out.send(Message::ToScheduler{SchedulerMessage(std::move(*msg))});
  }
}

// The owner's forwarder: every 100 ms a process sample, then a flush.
Task<void> telemetry_loop(runtime::UnboundedSender<Message> out, SharedString client) {
  ProcessSampler sampler;
  std::vector<ClientMetricsPoint> samples;
  for (;;) {
    auto sleeping = comm::sleep_for(kTelemetryPeriod);
    co_await std::move(sleeping);
    const ProcessSample s = sampler.sample();
    samples.push_back(ClientMetricsPoint{s.timestamp_ns, s.cpu_percent, s.rss_bytes});
    flush_telemetry(out, client, samples);
  }
}

// Runs one of the connection's loops; its end, however it comes, stops the
// connection.
Task<void> ends_connection(Task<void> loop, std::shared_ptr<Connection::State> state) {
  struct StopAfter {
    Connection::State& state;
    ~StopAfter() { state.request_stop(); }
  } stop_after{*state};
  co_await std::move(loop);
}

// How long a closing connection waits for its cancelled loops (they end at
// once: every wait of theirs honours cancellation).
constexpr auto kLoopsStopWait = std::chrono::seconds(10);

Task<void> connection_task(ConnectArgs a, runtime::Receiver<Message> queue, runtime::Receiver<int> stop,
                           std::shared_ptr<Connection::State> state) {
  using namespace asio::experimental::awaitable_operators;
  auto connect = a.transport->connect(a.address);
  auto timer = comm::sleep_for(a.timeout);
  auto either = std::move(connect) || std::move(timer);
  auto outcome = co_await std::move(either);
  if (outcome.index() == 1) {
    LORVIK_LOG(LogLevel::Error, "lorvik::client", "Timed out connecting to scheduler at ", a.address);
    const double secs = std::chrono::duration<double>(a.timeout).count();
    state->decide(str_cat("connect to ", a.address, " timed out after ", f64_fixed(secs, 1), "s"));
    co_return;
  }
  auto connected = std::move(std::get<0>(outcome));
  if (!connected.ok()) {
    LORVIK_LOG(LogLevel::Error, "lorvik::client", "Failed to connect to scheduler: ", connected.error().debug());
    state->decide(str_cat("connect to ", a.address, ": ", connected.error().to_string()));
    co_return;
  }
  comm::CommPtr comm(std::move(connected).value());
  auto registration =
      comm->send(Message::ToScheduler{SchedulerMessage(scheduler_message::RegisterClient{a.client_id})});
  auto registered = co_await std::move(registration);
  if (!registered.ok()) {
    LORVIK_LOG(LogLevel::Error, "lorvik::client", "Failed to register client: ", registered.error().debug());
    state->decide(str_cat("register client with ", a.address, ": ", registered.error().to_string()));
    comm->close();
    co_return;
  }
  state->decide("");
  // Both loops run until one ends or the client stops; then the other is
  // cancelled (not every transport's close wakes a parked receive: the
  // in-process one does nothing), and both frames end before the loop goes,
  // because a connection must be dropped before its event loop.
  runtime::TaskGroup loops(co_await asio::this_coro::executor);
  loops.spawn("client receive loop", ends_connection(receive_loop(comm, a.records), state));
  loops.spawn("client send loop", ends_connection(send_loop(comm, std::move(queue), a.gathered, a.records), state));
  // The first client whose connection starts while no other owns telemetry
  // forwards the process's events and client spans.
  const bool owner = telemetry::try_take_ownership();
  runtime::TaskGroup::Handle telemetry;
  if (owner) telemetry = loops.spawn("client telemetry", telemetry_loop(a.outbound, a.client_id));
  auto [ec, why] = co_await stop.async_recv(asio::as_tuple(asio::use_awaitable));
  if (ec || !why) LORVIK_LOG(LogLevel::Debug, "lorvik::client", "Client received shutdown signal");
  if (owner) {
    telemetry.cancel();
    // A last flush of what is queued, then nothing is left for a later
    // owner to send under its own id.
    std::vector<ClientMetricsPoint> none;
    flush_telemetry(a.outbound, a.client_id, none);
    telemetry::release_ownership();
  }
  comm->close();
  auto stopping = loops.stop(kLoopsStopWait, str_cat("Client ", a.client_id.view()));
  co_await std::move(stopping);
}

}  // namespace

std::shared_ptr<Connection> Connection::start(comm::TransportPtr transport, std::string address,
                                              SharedString client_id, std::chrono::nanoseconds timeout,
                                              std::shared_ptr<SharedRecords> records) {
  auto [tx, rx] = runtime::unbounded_channel<Message>();
  auto [stop_tx, stop_rx] = runtime::unbounded_channel<int>();
  auto conn = std::make_shared<Connection>();
  conn->state_ = std::make_shared<State>(std::move(stop_tx));
  auto gathered = std::make_shared<GatheredReleases>();
  conn->backend_ = std::make_shared<ClientBackend>(tx, gathered);
  auto state = conn->state_;
  ConnectArgs args{std::move(transport), std::move(address), std::move(client_id), timeout, std::move(records),
                   std::move(gathered), tx};
  state->thread = std::thread(
      [state, args = std::move(args), queue = std::move(rx), stop = std::move(stop_rx)]() mutable {
        {
          runtime::EventLoop loop;
          const std::shared_ptr<SharedRecords> shared = args.records;
          shared->background.set_post(
              [ex = loop.executor()](std::function<void()> work) { asio::post(ex, std::move(work)); });
          // Before the loop goes (work it never ran goes with it): from now
          // on callers do the work themselves, and what the loop was asked
          // to count out and did not is counted out here.
          struct StopPosting {
            SharedRecords& records;
            ~StopPosting() {
              records.background.set_post({});
              records.settle_gone();
            }
          } stop_posting{*shared};
          asio::co_spawn(loop.executor(), connection_task(std::move(args), std::move(queue), std::move(stop), state),
                         [&loop, state](std::exception_ptr e) {
                           if (e) {
                             try {
                               std::rethrow_exception(e);
                             } catch (const std::exception& failure) {
                               state->decide(str_cat("client connection failed: ", failure.what()));
                             } catch (...) {
                               state->decide("client connection failed");
                             }
                           }
                           loop.stop();
                         });
          // The connection waits on the scheduler's answers, which over TCP
          // take longer than a plain spin.
          loop.run(runtime::SpinPolicy::replies());
        }
        // Every frame the loop held (the send queue's receiving end, the
        // connection) is gone: later sends are refused.
        state->decide("client connection ended before it was established");
      });
  return conn;
}

Connection::~Connection() { detach(); }

std::optional<std::string> Connection::wait_ready(std::chrono::nanoseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [&] { return state_->outcome.has_value(); });
  return state_->outcome;
}

void Connection::close() {
  if (!state_) return;
  state_->request_stop();
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) state_->thread.join();
}

void Connection::detach() {
  if (!state_) return;
  state_->request_stop();
  if (state_->thread.joinable()) state_->thread.detach();
}

}  // namespace lorvik::client
