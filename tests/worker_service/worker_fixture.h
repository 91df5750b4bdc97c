// A Worker run on the test's own event loop against a fake scheduler: the
// test holds the scheduler's end of an in-process connection, reads what the
// worker reports and sends it what a scheduler would. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include "comm/channel.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "worker/service/counters.h"
#include "worker/service/worker.h"
#include "worker/spill_fixture.h"
#include "worker/state/value_forms.h"

namespace lorvik::worker::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kTimeout = std::chrono::seconds(10);

// ---- Values and callbacks --------------------------------------------------

inline DataValue number_value(uint64_t n) {
  Bytes b(8);
  std::memcpy(b.data(), &n, 8);
  return RawBytesValue::make(std::move(b));
}

inline uint64_t number_of(const Bytes& b) {
  uint64_t n = 0;
  if (b.size() >= 8) std::memcpy(&n, b.data(), 8);
  return n;
}

inline uint64_t number_of(const DataValue& v) {
  const auto* raw = v.as<RawBytesValue>();
  return raw == nullptr ? 0 : number_of(raw->bytes());
}

// Runs a task whose run specification names what it does:
//   "fail"      fails with the traceback "boom"
//   "size:N"    returns N bytes (the number 1 in the first eight)
//   anything    returns 1 + the sum of its inputs' numbers
// so a chain of n tasks ends with n, and a tree counts its nodes.
inline ExecuteOutcome counting_execute(const SharedBytes& spec, const DependencyValues& deps, uint64_t, uint64_t,
                                       const Key&) {
  const std::string_view text = spec.view();
  if (text == "fail") return TaskFailure{Bytes{'e'}, "boom"};
  if (text.starts_with("size:")) {
    const uint64_t n = std::stoull(std::string(text.substr(5)));
    Bytes b(n, 7);
    const uint64_t one = 1;
    std::memcpy(b.data(), &one, std::min<uint64_t>(8, n));
    ExecuteSuccess s;
    s.value = RawBytesValue::make(std::move(b));
    s.nbytes = n;
    return s;
  }
  uint64_t sum = 1;
  for (const auto& [k, v] : deps) sum += number_of(v);
  ExecuteSuccess s;
  s.value = number_value(sum);
  s.nbytes = 8;
  return s;
}

inline Callbacks counting_callbacks() {
  Callbacks c;
  c.execute = counting_execute;
  return std::move(c).or_placeholders();
}

// ---- Messages ----------------------------------------------------------------

inline ComputeTaskSpec compute_spec(std::string key, std::string spec = "", std::vector<std::string> deps = {},
                                    int64_t priority = 0) {
  ComputeTaskSpec t;
  t.key = Key(key);
  t.priority = Priority{priority, 0};
  t.run_spec = SharedBytes(std::string_view(spec));
  std::vector<Key> d;
  for (auto& k : deps) d.emplace_back(k);
  t.dependencies = make_shared_key_list(std::move(d));
  return t;
}

inline WorkerMessage compute_task(std::string key, std::string spec = "", std::vector<std::string> deps = {}) {
  ComputeTaskSpec t = compute_spec(std::move(key), std::move(spec), std::move(deps));
  return WorkerMessage::ComputeTask{t.key, t.priority, t.run_spec, t.dependencies, t.trace_ctx,
                                    t.release_on_complete};
}

// ---- Logs ----------------------------------------------------------------------

// Records every log event of every thread whose subscriber it is.
class SharedLog {
 public:
  SharedLog() : sink_(std::make_shared<Sink>()) {}
  std::shared_ptr<const log::Subscriber> subscriber() const {
    return std::make_shared<const log::Subscriber>(std::vector<std::shared_ptr<log::Sink>>{sink_});
  }
  std::vector<std::string> lines() const { return sink_->lines(); }
  // Whether some line reads "target:message" exactly, or starts with it.
  bool has(std::string_view line) const { return find(line, false); }
  bool has_prefix(std::string_view start) const { return find(start, true); }
  size_t count_prefix(std::string_view start) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(start) ? 1 : 0;
    return n;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  bool find(std::string_view s, bool prefix) const {
    for (const auto& l : lines()) {
      if (prefix ? l.starts_with(s) : l == s) return true;
    }
    return false;
  }
  class Sink final : public log::Sink {
   public:
    std::optional<LogLevel> min_level() const override { return LogLevel::Trace; }
    bool wants(LogLevel, std::string_view) const override { return true; }
    void record(const log::Event& e) override {
      std::lock_guard lock(mu_);
      lines_.push_back(str_cat(e.target, ":", e.message));
    }
    std::vector<std::string> lines() const {
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
};

// ---- The fixture -------------------------------------------------------------

struct WorkerSetup {
  uint64_t nthreads = 2;
  std::optional<uint64_t> memory_limit;
  std::optional<std::string> spill_base;
  Callbacks callbacks = counting_callbacks();
  InstanceTypeProbe probe;
  // The test's own: no dump of a real worker is read back (or deleted).
  WorkerMemorySettings memory_settings = [] {
    WorkerMemorySettings m;
    m.dump.dir = (std::filesystem::temp_directory_path() / ("lorvik-test-dumps-" + std::to_string(::getpid()))).string();
    return m;
  }();
  MemoryJobs memory_jobs;
};

class WorkerFixture : public ::testing::Test {
 protected:
  WorkerFixture() : log_scope_(log_.subscriber()) {}

  // The counters of the worker this fixture builds (they outlive it).
  WorkerCounters& counters() { return *metrics_->block<WorkerCounters>(); }

  ~WorkerFixture() override { stop_worker(); }

  // Runs `task` on the loop to its end; throws after kTimeout.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = loop_.block_on_for(std::move(task), kTimeout);
    if (!out) throw std::runtime_error("test task timed out");
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  template <class Pred>
  void run_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition not reached");
      loop_.restart();
      loop_.run_for(1ms);
    }
    loop_.restart();
  }

  // Builds the worker, connected to the fake scheduler, without running it.
  void build_worker(WorkerSetup setup = {}) {
    auto listener = run(transport_->listen("inproc://scheduler"));
    ASSERT_TRUE(listener.ok());
    listener_ = std::move(listener).value();
    auto worker_end = run(transport_->connect("inproc://scheduler"));
    ASSERT_TRUE(worker_end.ok());
    auto scheduler_end = run(listener_->accept());
    ASSERT_TRUE(scheduler_end.ok());
    scheduler_ = comm::CommPtr(std::move(scheduler_end).value());
    worker_comm_ = comm::CommPtr(std::move(worker_end).value());
    worker_ = std::make_unique<Worker>(WorkerInit{loop_, pool_, transport_, worker_comm_, transport_->new_address(),
                                                  setup.nthreads, setup.memory_limit, setup.spill_base, false,
                                                  std::move(setup.callbacks), std::move(setup.probe),
                                                  std::move(setup.memory_settings), std::move(setup.memory_jobs),
                                                  metrics_, {}});
  }

  // Starts the run and reads the registration.
  SchedulerMessage::RegisterWorker start_worker(WorkerSetup setup = {}) {
    build_worker(std::move(setup));
    if (HasFatalFailure()) return {};
    run(worker_->setup_spill_directory());
    launch();
    Message first = next_message();
    auto* to = std::get_if<Message::ToScheduler>(&first);
    if (to == nullptr || !std::holds_alternative<SchedulerMessage::RegisterWorker>(to->msg)) {
      ADD_FAILURE() << "the first message is not a registration";
      return {};
    }
    return std::get<SchedulerMessage::RegisterWorker>(to->msg);
  }

  void launch() {
    ended_ = std::make_shared<std::optional<std::optional<LoopId>>>();
    done_ = std::make_shared<bool>(false);
    asio::co_spawn(loop_.context(), worker_->run(),
                   asio::bind_cancellation_slot(cancel_.slot(), [ended = ended_, done = done_](
                                                                    std::exception_ptr e, std::optional<LoopId> id) {
                     *done = true;
                     if (!e) ended->emplace(id);
                   }));
  }

  // Cancels a run still going (as a host closing the worker does) and lets it unwind.
  void stop_worker() {
    if (done_ && !*done_) {
      cancel_.emit(asio::cancellation_type::terminal);
      run_until([&] { return *done_; });
    }
    worker_.reset();
  }

  bool run_done() const { return done_ && *done_; }
  // Which loop ended the run, once it ended on its own.
  std::optional<LoopId> ended_by() const { return ended_ && *ended_ ? **ended_ : std::nullopt; }

  void send(WorkerMessage msg) {
    Message m{Message::ToWorker{worker_->address(), std::move(msg)}};
    auto sent = run(scheduler_->send(std::move(m)));
    ASSERT_TRUE(sent.ok());
  }

  // Sends `msgs` in one batch: the worker receives them together.
  void send_together(std::vector<WorkerMessage> msgs) {
    std::vector<Message> batch;
    for (auto& m : msgs) batch.emplace_back(Message::ToWorker{worker_->address(), std::move(m)});
    auto sent = run(scheduler_->send_batch(std::move(batch)));
    ASSERT_TRUE(sent.ok());
  }

  Message next_message() {
    auto got = run(scheduler_->recv());
    if (!got.ok()) throw std::runtime_error("scheduler connection closed: " + got.error().to_string());
    return std::move(got).value();
  }

  // The next message for the scheduler, unwrapped; heartbeats (which come
  // every second) are set aside in `heartbeats`.
  SchedulerMessage next() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      SchedulerMessage m = next_any(deadline);
      auto* hb = std::get_if<SchedulerMessage::Heartbeat>(&m);
      if (hb == nullptr) return m;
      heartbeats.push_back(std::move(*hb));
    }
  }

  // The next heartbeat, setting other messages aside in `others`.
  SchedulerMessage::Heartbeat next_heartbeat() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      SchedulerMessage m = next_any(deadline);
      if (auto* hb = std::get_if<SchedulerMessage::Heartbeat>(&m)) return std::move(*hb);
      others.push_back(std::move(m));
    }
  }

  // Messages keep coming (heartbeats): the wait for a wanted one has its
  // own deadline.
  SchedulerMessage next_any(std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no such message in time");
    Message m = next_message();
    auto* to = std::get_if<Message::ToScheduler>(&m);
    if (to == nullptr) throw std::runtime_error("not a message for the scheduler");
    return std::move(to->msg);
  }

  // Reads reports until every key of `keys` was reported finished; returns
  // the finished specs by key, and keeps anything else in `others`.
  std::map<std::string, TaskFinishedSpec> await_finished(const std::vector<std::string>& keys) {
    std::map<std::string, TaskFinishedSpec> done;
    auto missing = [&] {
      for (const auto& k : keys) {
        if (!done.count(k)) return true;
      }
      return false;
    };
    while (missing()) {
      SchedulerMessage m = next();
      if (auto* tf = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
        for (auto& t : tf->tasks) done[t.key.str()] = t;
      } else {
        others.push_back(std::move(m));
      }
    }
    return done;
  }

  // The value the worker holds for `key`, as a number.
  std::optional<uint64_t> held_number(const std::string& key) {
    auto guard = run(lock_state(*worker_->state()));
    const auto& data = worker_->state()->data.data;
    auto it = data.find(Key(key));
    if (it == data.end()) return std::nullopt;
    return number_of(it->second.value);
  }

  std::shared_ptr<metrics::Registry> metrics_ = std::make_shared<metrics::Registry>("worker");
  SharedLog log_;
  log::ScopedDefault log_scope_;
  runtime::EventLoop loop_;
  runtime::BlockingPool pool_{2};
  std::shared_ptr<comm::ChannelTransport> transport_ = std::make_shared<comm::ChannelTransport>();
  std::unique_ptr<comm::Listener> listener_;
  comm::CommPtr scheduler_;
  comm::CommPtr worker_comm_;
  std::unique_ptr<Worker> worker_;
  asio::cancellation_signal cancel_;
  std::shared_ptr<std::optional<std::optional<LoopId>>> ended_;
  std::shared_ptr<bool> done_;
  std::vector<SchedulerMessage> others;
  std::vector<SchedulerMessage::Heartbeat> heartbeats;
};

}  // namespace lorvik::worker::testing
