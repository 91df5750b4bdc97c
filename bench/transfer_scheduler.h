// The scheduler beside the transfer benchmark's two workers: a scheduler
// service on its own thread, over loopback TCP, that holds every case's keys
// in memory on the sending worker and hears the receiving worker's
// confirmations while the transfer runs, so the benchmark can read the CPU
// time of the scheduler's thread over the same window.
//
// The two workers' connections to it (and a client's) are played by a
// driver on a thread of its own: it registers both workers, reports the
// sender's tasks finished, answers every FreeKeys with KeysFreed and
// forwards the receiver's confirmations in the order they were made.
#pragma once

#include <time.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common.h"
#include "comm/tcp.h"
#include "runtime/event_loop.h"
#include "scheduler/service/service.h"
#include "scheduler/sim.h"

namespace lorvik::bench {

class SchedulerSide {
 public:
  // `sender` and `receiver` are the addresses the two workers go by: the
  // receiver's confirmations name them.
  SchedulerSide(std::string sender, std::string receiver) : sender_(std::move(sender)), receiver_(std::move(receiver)) {
    const std::set<pid_t> before = task_ids();
    scheduler::SchedulerOptions options;
    options.transport = std::make_shared<comm::TcpTransport>();
    options.address = "127.0.0.1:0";
    auto started = scheduler::SchedulerService::start(std::move(options));
    if (!started.ok()) fail(str_cat("scheduler start: ", started.error().message));
    service_ = std::move(started).value();
    // The service runs on one thread of its own: the one that is new.
    for (pid_t tid : task_ids()) {
      if (!before.contains(tid)) scheduler_threads_.push_back(tid);
    }
    to_client_.comm = connect(Message::ToScheduler{SchedulerMessage::RegisterClient{SharedString("bench-client")}});
    to_sender_.comm = connect(Message::ToScheduler{SchedulerMessage(registration(sender_))});
    to_receiver_.comm = connect(Message::ToScheduler{SchedulerMessage(registration(receiver_))});
    boost::asio::co_spawn(loop_.executor(), client_loop(), boost::asio::detached);
    boost::asio::co_spawn(loop_.executor(), worker_loop(to_sender_, sender_, sender_freed_), boost::asio::detached);
    boost::asio::co_spawn(loop_.executor(), worker_loop(to_receiver_, receiver_, receiver_freed_),
                          boost::asio::detached);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        loop_.run_for(std::chrono::milliseconds(20));
        loop_.restart();
      }
    });
  }
  ~SchedulerSide() {
    on_loop([this] {
      to_client_.comm->close();
      to_sender_.comm->close();
      to_receiver_.comm->close();
    });
    stop_.store(true);
    thread_.join();
    service_->stop();
  }

  // Puts `keys` in memory on the sender alone, each of `nbytes`: a client
  // submits them as tasks only the sender may run, and the sender reports
  // them finished. Returns once the client heard they are in memory.
  void hold_on_sender(const std::vector<Key>& keys, int64_t nbytes) {
    nbytes_.store(nbytes);
    SchedulerMessage::UpdateGraph g;
    g.client = SharedString("bench-client");
    for (const Key& k : keys) {
      TaskSpec spec = scheduler::sim::spec(k.str());
      spec.worker_restrictions = std::vector<SharedString>{SharedString(sender_)};
      g.tasks.push_back(std::move(spec));
    }
    g.keys = keys;
    const uint64_t target = in_memory_.load() + keys.size();
    send(to_client_, Message::ToScheduler{SchedulerMessage(std::move(g))});
    wait_for([&] { return in_memory_.load() >= target; }, "the sender's keys in memory");
  }

  // The client lets go of `keys`, which the receiver holds too: returns
  // once both workers have said they freed them.
  void release(const std::vector<Key>& keys) {
    const uint64_t sender_target = sender_freed_.load() + keys.size();
    const uint64_t receiver_target = receiver_freed_.load() + keys.size();
    send(to_client_, Message::ToScheduler{SchedulerMessage::ClientReleasesKeys{keys, SharedString("bench-client")}});
    wait_for([&] { return sender_freed_.load() >= sender_target && receiver_freed_.load() >= receiver_target; },
             "both workers freeing the keys");
  }

  // Passes one of the receiver's confirmations on, from any thread.
  void confirm(SchedulerMessage::DataReceived received) {
    boost::asio::post(loop_.executor(), [this, received = std::move(received)]() mutable {
      forward(to_receiver_, Message::ToScheduler{SchedulerMessage(std::move(received))});
    });
  }

  // Returns once the scheduler has handled every confirmation passed on so
  // far: it answers a query on the receiver's connection after whatever
  // that connection sent before it.
  void settle() {
    const uint64_t id = ++query_id_;
    boost::asio::post(loop_.executor(), [this, id] {
      forward(to_receiver_, Message::ToScheduler{SchedulerMessage::QueryTaskState{Key("settle"), id}});
    });
    wait_for([&] { return answered_.load() >= id; }, "the scheduler's answer");
  }

  // CPU seconds the scheduler's thread has used.
  double scheduler_cpu_seconds() const {
    double total = 0;
    for (pid_t tid : scheduler_threads_) total += tid_cpu_seconds(tid);
    return total;
  }
  // CPU seconds the driver's thread has used: not the workers' own.
  double driver_cpu_seconds() { return thread_cpu_seconds(thread_.native_handle()); }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "transfer bench: scheduler: %s\n", what.c_str());
    std::exit(1);
  }
  // A thread's CPU clock from its id, as Linux numbers them (what
  // pthread_getcpuclockid returns for a thread it has a handle of).
  static double tid_cpu_seconds(pid_t tid) {
    return clock_seconds(static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6));
  }
  static std::set<pid_t> task_ids() {
    std::set<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    return out;
  }
  static SchedulerMessage::RegisterWorker registration(const std::string& address) {
    SchedulerMessage::RegisterWorker r;
    r.address = SharedString(address);
    r.nthreads = 4;
    r.memory_bytes = uint64_t{1} << 36;
    return r;
  }

  template <class Done>
  static void wait_for(Done done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) fail(str_cat("timed out waiting for ", what));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  template <class F>
  void on_loop(F f) {
    std::atomic<bool> done{false};
    boost::asio::post(loop_.executor(), [&] {
      f();
      done.store(true);
    });
    wait_for([&] { return done.load(); }, "the driver's loop");
  }

  comm::CommPtr connect(Message registration) {
    auto connected = loop_.block_on_for(transport_->connect(service_->address()), std::chrono::seconds(10));
    if (!connected || !connected->ok()) fail("connect");
    comm::CommPtr comm(std::move(**connected));
    auto sent = loop_.block_on_for(comm->send(std::move(registration)), std::chrono::seconds(10));
    if (!sent || !sent->ok()) fail("register");
    return comm;
  }
  // A connection's messages go out in the order they were made, on the
  // driver's loop.
  struct Outgoing {
    comm::CommPtr comm;
    std::vector<Message> queue;
    bool sending = false;
  };
  void send(Outgoing& out, Message msg) {
    boost::asio::post(loop_.executor(), [this, &out, msg = std::move(msg)]() mutable { forward(out, std::move(msg)); });
  }
  void forward(Outgoing& out, Message msg) {
    out.queue.push_back(std::move(msg));
    if (out.sending) return;
    out.sending = true;
    boost::asio::co_spawn(loop_.executor(), flush(out), boost::asio::detached);
  }
  static comm::Task<void> flush(Outgoing& out) {
    while (!out.queue.empty()) {
      // Named before it is awaited: GCC 12 destroys a temporary made inside
      // a co_await expression twice.
      std::vector<Message> batch = std::exchange(out.queue, {});
      auto sending = out.comm->send_batch(std::move(batch));
      const comm::CommStatus sent = co_await std::move(sending);
      if (!sent.ok()) fail("send");
    }
    out.sending = false;
  }

  comm::Task<void> client_loop() {
    for (;;) {
      auto batch = co_await to_client_.comm->recv_batch(1000);
      if (!batch.ok()) co_return;
      for (Message& m : *batch) {
        auto* c = std::get_if<Message::ToClient>(&m);
        if (!c) continue;
        if (auto* keys = std::get_if<ClientMessage::KeysInMemory>(&c->msg)) in_memory_.fetch_add(keys->keys.size());
      }
    }
  }
  // One worker's connection: its tasks are reported finished, its
  // FreeKeys answered, and a query's answer counted.
  comm::Task<void> worker_loop(Outgoing& out, std::string address, std::atomic<uint64_t>& freed) {
    const SharedString self(address);
    auto report = [&](SchedulerMessage msg) { forward(out, Message::ToScheduler{std::move(msg)}); };
    auto finished = [&](Key key) {
      SchedulerMessage::TaskFinished f;
      f.key = std::move(key);
      f.worker = self;
      f.nbytes = nbytes_.load();
      report(SchedulerMessage(std::move(f)));
    };
    for (;;) {
      auto batch = co_await out.comm->recv_batch(1000);
      if (!batch.ok()) co_return;
      for (Message& m : *batch) {
        if (std::holds_alternative<Message::QueryResponse>(m)) answered_.fetch_add(1);
        auto* w = std::get_if<Message::ToWorker>(&m);
        if (!w) continue;
        if (auto* free = std::get_if<WorkerMessage::FreeKeys>(&w->msg)) {
          freed.fetch_add(free->keys.size());
          report(SchedulerMessage::KeysFreed{std::move(free->keys), self});
        } else if (auto* many = std::get_if<WorkerMessage::ComputeTasks>(&w->msg)) {
          for (auto& spec : many->tasks) finished(std::move(spec.key));
        } else if (auto* one = std::get_if<WorkerMessage::ComputeTask>(&w->msg)) {
          finished(std::move(one->key));
        }
      }
    }
  }

  std::string sender_;
  std::string receiver_;
  std::unique_ptr<scheduler::SchedulerService> service_;
  std::vector<pid_t> scheduler_threads_;
  runtime::EventLoop loop_;
  comm::TransportPtr transport_ = std::make_shared<comm::TcpTransport>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<int64_t> nbytes_{0};
  std::atomic<uint64_t> in_memory_{0};
  std::atomic<uint64_t> sender_freed_{0};
  std::atomic<uint64_t> receiver_freed_{0};
  std::atomic<uint64_t> answered_{0};
  uint64_t query_id_ = 0;
  Outgoing to_client_;    // the driver loop's alone
  Outgoing to_sender_;    // the driver loop's alone
  Outgoing to_receiver_;  // the driver loop's alone
};

}  // namespace lorvik::bench
