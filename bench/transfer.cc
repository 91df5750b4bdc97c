// Worker-to-worker transfer throughput over loopback TCP: values held by a
// sending worker go through its per-peer send pipeline (serialization,
// compression choice, merged frames, the writer) to a receiving worker's peer
// listener (frame reader, decompression, deserialization, store) on its own
// thread and event loop, as 1 GiB in values of 64 MiB and of 1 MiB, and as
// 10k values of 1 KiB, each compressible and not. Beside each, a plain copy of
// the same bytes over a loopback socket between two threads, in the same run,
// how busy each worker's event loop was, the CPU per GB of each thread that
// moves the bytes beside the raw copy's two, and the CPU a scheduler spends on
// the confirmations of the same transfers beside the workers' CPU, replayed
// on a scheduler state alone. Then each case is moved once more with a
// scheduler service beside the workers, hearing the receiver's
// confirmations as they are made, for the CPU its thread used over that
// transfer (apart, so that its thread does not weigh on the figures
// before). The 1 KiB cases move about 10 MB each, too little to time once: they are
// measured again (raw copy and transfer back to back) and the median and
// spread of those repeats are printed beside the first measurement, with
// how long the requests took to be handed over, when the first keys were
// confirmed and the rate from there on. Each case's keys have their own
// prefix.
//
//   bench/run transfer [total MiB (1024)] [only the cases whose label holds this text]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <sys/uio.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common.h"
#include "bench/transfer_scheduler.h"
#include "comm/codec_choice.h"
#include "comm/tcp.h"
#include "scheduler/sim.h"
#include "core/util/text.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "worker/spill_fixture.h"
#include "worker/state/state.h"
#include "worker/transfer/pipeline.h"
#include "worker/transfer/receive.h"

namespace lorvik::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using worker::testing::compressible_bytes;
using worker::testing::fake_deserialize;
using worker::testing::fake_serialize;
using worker::testing::random_bytes;
using worker::Task;
using worker::DataSlot;
using worker::DataValue;
using worker::SendContext;
using worker::Instructions;
using worker::WorkerInstruction;
using worker::WorkerIoMetrics;
using worker::WorkerStateData;

constexpr double kGB = 1e9;
// Values below this size are also copied in gathered writes beside the transfer.
constexpr size_t kBulkBelow = size_t{1} << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transfer bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double cpu_seconds() {
  tms t{};
  ::times(&t);
  return static_cast<double>(t.tms_utime + t.tms_stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- The plain socket copy -----------------------------------------------------

double own_thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

// One plain copy: its rate and the CPU seconds each of its two threads used.
struct RawCopy {
  double gbps = 0;
  double writer_cpu = 0;
  double reader_cpu = 0;
};

// Sends every value's bytes once over a loopback TCP connection to a reader
// thread: each value in a write of its own, or (`bulk`) as many values as
// one gathered write takes, up to 1 MiB or 1024 pieces: the socket's rate
// for the same bytes once nothing is spent per value.
RawCopy raw_socket_copy(const std::vector<Bytes>& values, size_t rounds, bool bulk = false) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  uint64_t total = 0;
  for (const auto& v : values) total += v.size();
  total *= rounds;
  RawCopy out;
  std::thread reader([&] {
    const double cpu0 = own_thread_cpu_seconds();
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) die("accept");
    std::vector<uint8_t> buf(size_t{4} << 20);
    uint64_t got = 0;
    while (got < total) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) die("read");
      got += static_cast<uint64_t>(n);
    }
    ::close(fd);
    out.reader_cpu = own_thread_cpu_seconds() - cpu0;
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  const auto t0 = Clock::now();
  const double writer_cpu0 = own_thread_cpu_seconds();
  for (size_t r = 0; r < rounds; ++r) {
    if (bulk) {
      std::vector<iovec> pieces;
      pieces.reserve(1024);
      for (size_t next = 0; next < values.size();) {
        pieces.clear();
        size_t bytes = 0;
        while (next < values.size() && pieces.size() < 1024 && bytes < (size_t{1} << 20)) {
          const Bytes& v = values[next++];
          pieces.push_back(iovec{const_cast<uint8_t*>(v.data()), v.size()});
          bytes += v.size();
        }
        for (size_t first = 0; first < pieces.size();) {
          const ssize_t n = ::writev(fd, pieces.data() + first, static_cast<int>(pieces.size() - first));
          if (n <= 0) die("writev");
          // Steps past what went out, pieces whole and one in part.
          auto left = static_cast<size_t>(n);
          while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
          if (left != 0) {
            pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
          }
        }
      }
      continue;
    }
    for (const auto& v : values) {
      size_t off = 0;
      while (off < v.size()) {
        const ssize_t n = ::write(fd, v.data() + off, v.size() - off);
        if (n <= 0) die("write");
        off += static_cast<size_t>(n);
      }
    }
  }
  out.writer_cpu = own_thread_cpu_seconds() - writer_cpu0;
  reader.join();
  const double s = seconds_since(t0);
  ::close(fd);
  ::close(listener);
  out.gbps = static_cast<double>(total) / s / kGB;
  return out;
}

// ---- The receiving worker: its own thread, loop, pool and state -----------------

class Receiver {
 public:
  Receiver() {
    transport_ = std::make_shared<comm::TcpTransport>();
    auto listened = loop_.block_on_for(transport_->listen("127.0.0.1:0"), std::chrono::seconds(10));
    if (!listened || !listened->ok()) die("listen");
    auto listener = std::move(**listened);
    address = std::string(listener->address());
    state_ = std::make_shared<WorkerStateData>(worker::Settings{SharedString(address)});
    h_.state = worker::StateAccess{lock_, state_};
    h_.serialize = fake_serialize();
    h_.deserialize = fake_deserialize();
    h_.metrics = std::make_shared<WorkerIoMetrics>();
    h_.reports = [this](SchedulerMessage) { failures.fetch_add(1); };
    h_.execute = [this](Instructions ins) { return count(std::move(ins)); };
    h_.pool = &pool_;
    h_.address = state_->address;
    asio::co_spawn(loop_.executor(), accept_loop(std::move(listener)), asio::detached);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        loop_.run_for(std::chrono::milliseconds(20));
        loop_.restart();
      }
    });
  }
  ~Receiver() {
    stop_.store(true);
    thread_.join();
    pool_.shutdown();
  }

  // Drops what was received, on the receiver's loop.
  void clear() {
    std::atomic<bool> done{false};
    asio::post(loop_.context(), [&] {
      state_->data.clear();
      state_->managed_bytes = 0;
      done.store(true);
    });
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // CPU seconds the receiver's event-loop thread has used.
  double loop_cpu_seconds() { return thread_cpu_seconds(thread_.native_handle()); }

  // The receive-bandwidth estimate the receiving worker keeps from what it
  // received (bytes per second; 0 before its first large batch).
  double recv_bandwidth() const { return h_.metrics->recv_bandwidth_bps.load(); }

  // Passes every confirmation on to `scheduler` from now on.
  void forward_to(SchedulerSide* scheduler) { scheduler_.store(scheduler); }

  // The key lists of the confirmations sent since the last call.
  std::vector<std::vector<Key>> take_confirmations() {
    std::lock_guard lock(batches_mutex_);
    return std::exchange(batches_, {});
  }

  // Wakes `waiter` (on its own loop) once `confirmed` reaches `target`, or
  // at once when it has: the sender waits for a round's confirmations
  // without polling, so its loop does no work the transfer does not need.
  void wake_at(uint64_t target, asio::any_io_executor ex, std::shared_ptr<asio::steady_timer> waiter) {
    {
      std::lock_guard lock(wake_mutex_);
      wake_target_ = target;
      wake_ex_ = std::move(ex);
      wake_timer_ = std::move(waiter);
    }
    wake_if_reached(confirmed.load());
  }

  std::string address;
  std::atomic<uint64_t> confirmed{0};
  std::atomic<uint64_t> failures{0};
  // The first confirmation since the sender last cleared these: when (steady
  // clock ticks) and how many keys were confirmed by then.
  std::atomic<int64_t> first_at_ns{0};
  std::atomic<uint64_t> first_count{0};

 private:
  void wake_if_reached(uint64_t now) {
    std::lock_guard lock(wake_mutex_);
    if (wake_timer_ == nullptr || now < wake_target_) return;
    // Cancelled on the waiter's loop, where it is armed. A cancel that lands
    // after the wait ended only wakes a later wait early, which checks again.
    asio::post(wake_ex_, [timer = std::move(wake_timer_)] { timer->cancel(); });
    wake_timer_.reset();
  }

  Task<void> count(Instructions ins) {
    for (const auto& i : ins) {
      if (auto* s = i.get_if<WorkerInstruction::SendToScheduler>()) {
        if (auto* m = std::get_if<SchedulerMessage::DataReceived>(
                static_cast<const SchedulerMessage::WireVariant*>(s->msg.get()))) {
          {
            std::lock_guard lock(batches_mutex_);
            batches_.push_back(m->keys);
          }
          if (SchedulerSide* scheduler = scheduler_.load()) scheduler->confirm(*m);
          const uint64_t now = confirmed.fetch_add(m->keys.size()) + m->keys.size();
          if (first_at_ns.load() == 0) {
            first_count.store(now);
            first_at_ns.store(Clock::now().time_since_epoch().count());
          }
          wake_if_reached(now);
        }
      }
    }
    co_return;
  }
  Task<void> accept_loop(std::unique_ptr<comm::Listener> listener) {
    for (;;) {
      auto accepted = co_await listener->accept();
      if (!accepted.ok()) co_return;
      runtime::spawn_detached(loop_.executor(),
                              worker::serve_peer_connection(comm::CommPtr(std::move(accepted).value()), h_),
                              "peer connection");
    }
  }

  runtime::EventLoop loop_;
  runtime::BlockingPool pool_{4};
  comm::TransportPtr transport_;
  std::shared_ptr<runtime::AsyncMutex> lock_ = std::make_shared<runtime::AsyncMutex>();
  std::shared_ptr<WorkerStateData> state_;
  worker::ReceiveHandles h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<SchedulerSide*> scheduler_{nullptr};
  std::mutex batches_mutex_;
  std::vector<std::vector<Key>> batches_;  // guarded by batches_mutex_
  std::mutex wake_mutex_;
  uint64_t wake_target_ = 0;                // guarded by wake_mutex_
  asio::any_io_executor wake_ex_;           // guarded by wake_mutex_
  std::shared_ptr<asio::steady_timer> wake_timer_;  // guarded by wake_mutex_
};

// ---- The scheduler's side of the same transfers --------------------------------

// The seconds a scheduler spends on the confirmations of these transfers: a
// scheduler state with both workers registered and every key in memory on
// one of them handles each confirmation the receiver sent, as coming from
// the worker that does not hold the key.
double scheduler_bookkeeping_seconds(const std::vector<std::vector<Key>>& batches) {
  scheduler::sim::Simulator sim(scheduler::Settings{}, /*validate=*/false);
  const std::string a = "tcp://127.0.0.1:1";
  const std::string b = "tcp://127.0.0.1:2";
  sim.add_worker(a, 4);
  sim.add_worker(b, 4);
  boost::unordered_flat_set<Key, scheduler::KeyHash> seen;
  std::vector<TaskSpec> specs;
  std::vector<Key> keys;
  for (const auto& batch : batches) {
    for (const Key& k : batch) {
      if (seen.insert(k).second) {
        specs.push_back(scheduler::sim::spec(k.str()));
        keys.push_back(k);
      }
    }
  }
  sim.submit(std::move(specs), std::move(keys));
  sim.run_until_quiet();
  const auto& on_a = sim.fake(a).data;
  const auto t0 = Clock::now();
  for (const auto& batch : batches) {
    std::vector<Key> from_a;
    std::vector<Key> from_b;
    for (const Key& k : batch) (on_a.contains(k) ? from_a : from_b).push_back(k);
    if (!from_a.empty()) {
      (void)sim.st.handle(SharedString(b), SchedulerMessage::DataReceived{std::move(from_a), SharedString(a), SharedString(b)});
    }
    if (!from_b.empty()) {
      (void)sim.st.handle(SharedString(a), SchedulerMessage::DataReceived{std::move(from_b), SharedString(b), SharedString(a)});
    }
  }
  return seconds_since(t0);
}

// ---- The sending worker: the bench's own thread ---------------------------------

// A held value whose serialized form borrows its bytes, as a pickled array's
// out-of-band buffer does: serializing it copies nothing.
struct OwnedBytes final : BufferOwner {
  Bytes bytes;
};
DataValue borrowing_value(Bytes bytes) {
  auto owner = std::make_shared<OwnedBytes>();
  owner->bytes = std::move(bytes);
  SerializedValue v;
  v.header = Bytes{'h'};
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{owner, owner->bytes.data(), owner->bytes.size()});
  return DataValue(std::make_unique<worker::testing::FakeValue>(std::move(v)));
}

struct Case {
  std::string name;
  size_t value_bytes;
  size_t count;  // distinct values held
  size_t rounds;  // each value sent this many times
  bool compressible;
  // How often the whole case (raw copy and transfer) is measured again
  // after the first: a case too short to time once gets the median and
  // spread of its repeats beside the first measurement.
  size_t repeats = 0;
};

// The phases of one send_all: how long the send requests took to be
// handed over, when the receiver first confirmed keys and how many it had
// confirmed then (as the receiver saw them).
struct SendPhases {
  double seconds = 0;
  double spawned = 0;
  double first_confirmed = 0;
  uint64_t confirmed_then = 0;
  double first_round = 0;  // seconds until the first round was confirmed
  double receiver_loop_first_round = 0;  // the receiver's loop CPU seconds (its clock) then
};

// Sends every value of `values` `rounds` times, one send request per value,
// and waits for the receiver to confirm them all.
SendPhases send_all(runtime::EventLoop& loop, worker::SendContext ctx, Receiver& receiver, const std::string& prefix,
                    size_t count, size_t rounds) {
  const uint64_t start = receiver.confirmed.load();
  const uint64_t target = start + count * rounds;
  receiver.first_at_ns.store(0);
  const auto t0 = Clock::now();
  SendPhases phases;
  auto task = [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the receiver's wake, which may land after this task.
    auto timer = std::make_shared<asio::steady_timer>(ex);
    for (size_t r = 0; r < rounds; ++r) {
      // Handed over as the worker service does: a request that finds the
      // peer without a gatherer starts one, the rest are queued for it.
      const SharedString to(receiver.address);
      for (size_t i = 0; i < count; ++i) {
        if (worker::queue_send_data_to_worker({Key(str_cat(prefix, "-", i))}, to, *ctx.manager)) {
          runtime::spawn_detached(ex, worker::gather_sends(to, ctx), "send");
        }
      }
      if (r == 0) phases.spawned = seconds_since(t0);
      // Rounds follow one another: a key is in flight once at a time. The
      // receiver wakes this wait when the round is confirmed; the deadline
      // only notices a failed transfer.
      const uint64_t round_target = target - count * (rounds - r - 1);
      while (receiver.confirmed.load() < round_target) {
        if (receiver.failures.load() != 0) co_return;
        timer->expires_after(std::chrono::milliseconds(20));
        receiver.wake_at(round_target, ex, timer);
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      receiver.wake_at(UINT64_MAX, ex, nullptr);
      if (r == 0) {
        phases.first_round = seconds_since(t0);
        phases.receiver_loop_first_round = receiver.loop_cpu_seconds();
      }
    }
  };
  if (!loop.block_on_for(task(), std::chrono::minutes(5))) die("transfer timed out");
  if (receiver.failures.load() != 0) die("a transfer failed");
  phases.seconds = seconds_since(t0);
  if (const int64_t first = receiver.first_at_ns.load(); first != 0) {
    phases.first_confirmed = std::chrono::duration<double>(Clock::time_point(Clock::duration(first)) - t0).count();
    phases.confirmed_then = receiver.first_count.load() - start;
  }
  return phases;
}

// One measurement of a case: the raw socket copy of its bytes, then the
// transfer, with the CPU each side used.
struct Measured {
  double raw = 0;  // GB/s
  double raw_writer_cpu = 0;  // CPU seconds of the raw copy's writer thread
  double raw_reader_cpu = 0;  // and of its reader thread
  // Small values: the same bytes in gathered writes (0 for large values,
  // whose writes are large already).
  double raw_bulk = 0;  // GB/s
  double raw_bulk_cpu = 0;  // CPU seconds of both its threads
  double gbps = 0;
  double estimate = 0;  // the sender's bandwidth estimate, bytes per second
  double seconds = 0;
  double spawned = 0;          // seconds until every send request was handed over
  double first_confirmed = 0;  // seconds until the receiver's first confirmation
  double after_first = 0;      // GB/s from the first confirmation to the end
  double first_round = 0;      // GB/s of the first round
  double later_rounds = 0;     // GB/s of the rounds after it (0 with one round)
  double receiver_loop_first_round = 0;  // CPU seconds of the receiver's loop over the first round
  double cpu = 0;  // the workers' CPU seconds over the transfer: the process's, less the scheduler's side
  double scheduler_cpu = 0;  // with a scheduler: its thread's CPU seconds for the transfer's confirmations
  double sender_loop = 0;
  double receiver_loop = 0;
  double writing = 0;  // seconds the sender's writer had a frame write in progress
};

Measured measure(runtime::EventLoop& loop, const worker::SendContext& ctx, Receiver& receiver,
                 SchedulerSide* scheduler, WorkerIoMetrics& metrics, const std::vector<Bytes>& values,
                 const std::string& prefix, const Case& c) {
  Measured m;
  // With a scheduler, the measurement starts with it knowing the keys on
  // the sender alone, as after the tasks that made them.
  std::vector<Key> keys;
  if (scheduler != nullptr) {
    keys.reserve(c.count);
    for (size_t i = 0; i < c.count; ++i) keys.emplace_back(str_cat(prefix, "-", i));
    scheduler->hold_on_sender(keys, static_cast<int64_t>(c.value_bytes));
    receiver.forward_to(scheduler);
  }
  const RawCopy copy = raw_socket_copy(values, c.rounds);
  m.raw = copy.gbps;
  m.raw_writer_cpu = copy.writer_cpu;
  m.raw_reader_cpu = copy.reader_cpu;
  if (c.value_bytes < kBulkBelow) {
    const RawCopy bulk = raw_socket_copy(values, c.rounds, /*bulk=*/true);
    m.raw_bulk = bulk.gbps;
    m.raw_bulk_cpu = bulk.writer_cpu + bulk.reader_cpu;
  }
  // The sender chooses codecs by its own receive-bandwidth estimate, as a
  // worker that has received over this network before would: the
  // receiver's, measured over the same loopback (the raw socket's figure
  // until the receiver has one). A worker with no estimate at all always
  // compresses with LZ4.
  m.estimate = receiver.recv_bandwidth() > 0 ? receiver.recv_bandwidth() : m.raw * kGB;
  metrics.recv_bandwidth_bps.store(m.estimate);
  const double sender_loop0 = thread_cpu_seconds(::pthread_self());
  const double receiver_loop0 = receiver.loop_cpu_seconds();
  const double scheduler0 = scheduler != nullptr ? scheduler->scheduler_cpu_seconds() : 0;
  const double driver0 = scheduler != nullptr ? scheduler->driver_cpu_seconds() : 0;
  const double cpu0 = cpu_seconds();
  const uint64_t writing0 = metrics.send_ns.load();
  const SendPhases phases = send_all(loop, ctx, receiver, prefix, c.count, c.rounds);
  const double cpu1 = cpu_seconds();
  const double scheduler1 = scheduler != nullptr ? scheduler->scheduler_cpu_seconds() : 0;
  const double driver1 = scheduler != nullptr ? scheduler->driver_cpu_seconds() : 0;
  m.seconds = phases.seconds;
  m.spawned = phases.spawned;
  m.first_confirmed = phases.first_confirmed;
  const double rest = m.seconds - m.first_confirmed;
  if (rest > 0) {
    m.after_first = static_cast<double>(c.value_bytes) *
                    static_cast<double>(c.count * c.rounds - phases.confirmed_then) / rest / kGB;
  }
  m.cpu = std::max(0.0, (cpu1 - cpu0) - (scheduler1 - scheduler0) - (driver1 - driver0));
  m.sender_loop = thread_cpu_seconds(::pthread_self()) - sender_loop0;
  m.receiver_loop = receiver.loop_cpu_seconds() - receiver_loop0;
  m.receiver_loop_first_round = phases.receiver_loop_first_round - receiver_loop0;
  m.writing = static_cast<double>(metrics.send_ns.load() - writing0) / 1e9;
  m.gbps = static_cast<double>(c.value_bytes) * static_cast<double>(c.count * c.rounds) / m.seconds / kGB;
  const double round_bytes = static_cast<double>(c.value_bytes) * static_cast<double>(c.count);
  if (phases.first_round > 0) m.first_round = round_bytes / phases.first_round / kGB;
  if (c.rounds > 1 && m.seconds > phases.first_round) {
    m.later_rounds = round_bytes * static_cast<double>(c.rounds - 1) / (m.seconds - phases.first_round) / kGB;
  }
  if (scheduler != nullptr) {
    // Its work for these confirmations ends once it has handled the last
    // of them, which may be just after the receiver made it.
    receiver.forward_to(nullptr);
    scheduler->settle();
    m.scheduler_cpu = scheduler->scheduler_cpu_seconds() - scheduler0;
    scheduler->release(keys);
  }
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace
}  // namespace lorvik::bench

int main(int argc, char** argv) {
  using namespace lorvik;
  using namespace lorvik::bench;
  const size_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const size_t total = total_mib << 20;
  // At most 256 MiB held at once on each side; the rest is rounds.
  const size_t held = std::min<size_t>(total, size_t{256} << 20);
  const std::vector<Case> cases{
      {"64MiB", size_t{64} << 20, held / (size_t{64} << 20), total / held, false},
      {"64MiB", size_t{64} << 20, held / (size_t{64} << 20), total / held, true},
      {"1MiB", size_t{1} << 20, held / (size_t{1} << 20), total / held, false},
      {"1MiB", size_t{1} << 20, held / (size_t{1} << 20), total / held, true},
      {"1KiB", 1024, 10000, 1, false, 15},
      {"1KiB", 1024, 10000, 1, true, 15},
  };

  // The codec speeds are measured once per process, on first use: done
  // here, outside every timed case, whichever case comes first.
  (void)comm::throughput_table();
  Receiver receiver;
  SchedulerSide scheduler("sender", receiver.address);
  runtime::EventLoop loop;
  runtime::BlockingPool pool(4);
  auto metrics = std::make_shared<worker::WorkerIoMetrics>();
  auto manager = std::make_shared<worker::SendPipelineManager>(
      loop, pool, std::make_shared<comm::TcpTransport>(), metrics, [](SchedulerMessage) {}, SharedString("sender"));
  auto lock = std::make_shared<runtime::AsyncMutex>();
  auto state = std::make_shared<WorkerStateData>(worker::Settings{SharedString("sender")});

  const std::string only = argc > 2 ? argv[2] : "";
  const SendContext ctx{worker::StateAccess{lock, state}, fake_serialize(), manager};
  for (const Case& c : cases) {
    const std::string label = str_cat(c.name, c.compressible ? "_compressible" : "_random");
    if (label.find(only) == std::string::npos) continue;
    // Each case's keys have a prefix of their own: the sender's per-prefix
    // ratio estimates start cold in every case instead of carrying over
    // from one kind of data to another.
    const std::string prefix = label;
    std::vector<Bytes> values;
    values.reserve(c.count);
    state->data.clear();
    for (size_t i = 0; i < c.count; ++i) {
      values.push_back(c.compressible ? compressible_bytes(c.value_bytes, i) : random_bytes(c.value_bytes, i));
      DataSlot slot;
      slot.value = borrowing_value(values.back());
      slot.size = c.value_bytes;
      state->data.insert_or_assign(Key(str_cat(prefix, "-", i)), std::move(slot));
    }
    const double bytes = static_cast<double>(c.value_bytes) * static_cast<double>(c.count * c.rounds);
    const Measured first = measure(loop, ctx, receiver, nullptr, *metrics, values, prefix, c);
    figure(str_cat("transfer_", label, "_gbps"), first.gbps, "GB/s");
    figure(str_cat("raw_socket_", label, "_gbps"), first.raw, "GB/s");
    figure(str_cat("transfer_", label, "_vs_raw"), first.gbps / first.raw, "ratio");
    figure(str_cat("transfer_", label, "_cpu_per_gb"), first.cpu / (bytes / kGB), "cpu-s/GB");
    if (first.raw_bulk > 0) {
      // Small values: the socket's rate for the same bytes in large writes is
      // the limit to approach, the per-value writes above only a floor.
      figure(str_cat("raw_socket_bulk_", label, "_gbps"), first.raw_bulk, "GB/s");
      figure(str_cat("transfer_", label, "_vs_raw_bulk (goal >= 0.4)"), first.gbps / first.raw_bulk, "ratio");
      figure(str_cat("raw_socket_bulk_", label, "_cpu_per_gb"), first.raw_bulk_cpu / (bytes / kGB), "cpu-s/GB");
    }
    figure(str_cat("sender_bandwidth_estimate_", label), first.estimate / kGB, "GB/s");
    // The scheduler's bookkeeping of these transfers beside the CPU the two
    // workers spent moving them.
    const double scheduler_s = scheduler_bookkeeping_seconds(receiver.take_confirmations());
    figure(str_cat("scheduler_bookkeeping_share_", label), 100.0 * scheduler_s / first.cpu, "% of the workers' CPU");
    // How busy each worker's event loop was over the transfer: a loop near 1
    // is the limit.
    figure(str_cat("sender_loop_busy_", label), first.sender_loop / first.seconds, "share of wall time");
    figure(str_cat("receiver_loop_busy_", label), first.receiver_loop / first.seconds, "share of wall time");
    // How long a frame write was in progress (waiting on the socket
    // included): near 1, the writer never waited for its next frame and the
    // socket or the receiver set the pace; well below, the stages before the
    // writer did.
    figure(str_cat("sender_writing_", label), first.writing / first.seconds, "share of wall time");
    // The first round against the later ones: the receiver stores the
    // first round's values in memory it never touched before (a page fault
    // and a zeroed page every 4 KiB, where the raw copy reuses one buffer),
    // or, after a case of larger values, partly in the pages those left;
    // the later rounds replace held values and reuse their pages.
    if (c.rounds > 1) {
      figure(str_cat("transfer_", label, "_first_round_gbps"), first.first_round, "GB/s");
      figure(str_cat("transfer_", label, "_later_rounds_gbps"), first.later_rounds, "GB/s");
      // The same split of the receiving loop's CPU, steadier than the
      // rates on a busy machine: fresh pages cost it the most.
      const double round_gb = static_cast<double>(c.value_bytes) * static_cast<double>(c.count) / kGB;
      figure(str_cat("receiver_loop_first_round_cpu_per_gb_", label), first.receiver_loop_first_round / round_gb,
             "cpu-s/GB");
      figure(str_cat("receiver_loop_later_rounds_cpu_per_gb_", label),
             (first.receiver_loop - first.receiver_loop_first_round) / (round_gb * static_cast<double>(c.rounds - 1)),
             "cpu-s/GB");
    }
    // The CPU per GB of each thread that moves the bytes, beside the raw
    // copy's two threads in the same run: steadier than the rates on a busy
    // machine (where CPU, not the socket, sets both paces), and it says
    // which side costs more than the plain copy. "Other threads" is the
    // rest of the process over the transfer: compression and checksums on
    // the pools, decompression, deserialization.
    const double gb = bytes / kGB;
    figure(str_cat("raw_socket_writer_cpu_per_gb_", label), first.raw_writer_cpu / gb, "cpu-s/GB");
    figure(str_cat("raw_socket_reader_cpu_per_gb_", label), first.raw_reader_cpu / gb, "cpu-s/GB");
    figure(str_cat("sender_loop_cpu_per_gb_", label), first.sender_loop / gb, "cpu-s/GB");
    figure(str_cat("receiver_loop_cpu_per_gb_", label), first.receiver_loop / gb, "cpu-s/GB");
    figure(str_cat("other_threads_cpu_per_gb_", label),
           std::max(0.0, first.cpu - first.sender_loop - first.receiver_loop) / gb, "cpu-s/GB");
    receiver.clear();
    {
      // The same transfer once more with a scheduler service hearing the
      // confirmations: its thread's share of one core over the transfer
      // (near 100 it would set the pace), its CPU per transferred value and
      // beside the two workers' CPU, and the rate with it beside them.
      const Measured with = measure(loop, ctx, receiver, &scheduler, *metrics, values, prefix, c);
      (void)receiver.take_confirmations();
      receiver.clear();
      const double values_moved = static_cast<double>(c.count * c.rounds);
      figure(str_cat("scheduler_cpu_share_", label), 100.0 * with.scheduler_cpu / with.seconds, "% of one core");
      figure(str_cat("scheduler_cpu_per_value_", label), with.scheduler_cpu / values_moved * 1e6, "us");
      figure(str_cat("scheduler_cpu_vs_workers_", label), 100.0 * with.scheduler_cpu / with.cpu,
             "% of the workers' CPU");
      figure(str_cat("transfer_", label, "_vs_raw_with_scheduler"), with.gbps / with.raw, "ratio");
    }
    if (c.repeats == 0) continue;
    // The repeats: each a raw copy and a transfer back to back, with the
    // receiver emptied in between, so every one moves the same as the first
    // (the sender's estimates stay warm from the rounds before).
    std::vector<double> ratios;
    std::vector<double> bulk_ratios;
    std::vector<double> rates;
    std::vector<double> spawned;
    std::vector<double> first_confirmed;
    std::vector<double> after_first;
    double sender_loop = 0;
    double receiver_loop = 0;
    double seconds = 0;
    double cpu = 0;
    for (size_t r = 0; r < c.repeats; ++r) {
      const Measured m = measure(loop, ctx, receiver, nullptr, *metrics, values, prefix, c);
      ratios.push_back(m.gbps / m.raw);
      if (m.raw_bulk > 0) bulk_ratios.push_back(m.gbps / m.raw_bulk);
      rates.push_back(m.gbps);
      spawned.push_back(m.spawned * 1e3);
      first_confirmed.push_back(m.first_confirmed * 1e3);
      after_first.push_back(m.after_first);
      sender_loop += m.sender_loop;
      receiver_loop += m.receiver_loop;
      seconds += m.seconds;
      cpu += m.cpu;
      (void)receiver.take_confirmations();
      receiver.clear();
    }
    const std::string rounds = str_cat("ratio over ", c.repeats, " repeats");
    figure(str_cat("transfer_", label, "_vs_raw_median"), median(ratios), rounds);
    figure(str_cat("transfer_", label, "_vs_raw_min"), *std::min_element(ratios.begin(), ratios.end()), rounds);
    figure(str_cat("transfer_", label, "_vs_raw_max"), *std::max_element(ratios.begin(), ratios.end()), rounds);
    if (!bulk_ratios.empty()) {
      figure(str_cat("transfer_", label, "_vs_raw_bulk_median"), median(bulk_ratios), rounds);
      figure(str_cat("transfer_", label, "_vs_raw_bulk_min"), *std::min_element(bulk_ratios.begin(), bulk_ratios.end()),
             rounds);
      figure(str_cat("transfer_", label, "_vs_raw_bulk_max"), *std::max_element(bulk_ratios.begin(), bulk_ratios.end()),
             rounds);
    }
    figure(str_cat("transfer_", label, "_gbps_median"), median(rates), "GB/s");
    // Where a short case's time goes: handing the requests over (the
    // sender's queueing of each request), the wait for the first
    // confirmation (the first frame through every stage), and the rate
    // from there to the end (the pipeline's steady state).
    figure(str_cat("transfer_", label, "_requests_handed_over_ms_median"), median(spawned), "ms");
    figure(str_cat("transfer_", label, "_first_confirmation_ms_median"), median(first_confirmed), "ms");
    figure(str_cat("transfer_", label, "_after_first_confirmation_gbps_median"), median(after_first), "GB/s");
    // The CPU both workers spent per GB moved: steadier than the rates on a
    // busy machine.
    figure(str_cat("transfer_", label, "_cpu_per_gb_repeats"), cpu / (bytes * static_cast<double>(c.repeats) / kGB),
           "cpu-s/GB");
    figure(str_cat("sender_loop_busy_", label, "_repeats"), sender_loop / seconds, "share of wall time");
    figure(str_cat("receiver_loop_busy_", label, "_repeats"), receiver_loop / seconds, "share of wall time");
  }
  std::printf("frames_sent: %llu for %llu keys\n", static_cast<unsigned long long>(metrics->send_count.load()),
              static_cast<unsigned long long>(metrics->send_keys.load()));
  manager.reset();
  loop.run_for(std::chrono::milliseconds(200));
  pool.shutdown();
  return 0;
}
