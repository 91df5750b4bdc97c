// A scheduler service object on the test's event loop with fake connections
// and a manual clock: tests hand it chunks as the connection manager would
// and read what each peer's connection was asked to write.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/event_loop.h"
#include "scheduler/service/scheduler_internal.h"
#include "scheduler/test_access.h"
#include "scheduler_service/fakes.h"

namespace lorvik::scheduler::testing {

// Builds scheduler messages with small helpers, feeds them to a live Scheduler in per-peer
// batches, and sorts what each FakeComm recorded into typed lists. The fixture shares one
// ManualClock between the SchedulerState and the Scheduler, and one FakeRegistry that maps a peer
// name to its connection. A test connects a worker or client, sends chunks under the same name,
// runs the loop with settle or wait_for, and then reads the written messages or the state.
inline Message to_scheduler(SchedulerMessage m) { return Message::ToScheduler{std::move(m)}; }

inline Message register_worker_msg(const std::string& address, uint64_t nthreads = 1) {
  SchedulerMessage::RegisterWorker r;
  r.address = SharedString(address);
  r.nthreads = nthreads;
  // 1 << 34 is 17,179,869,184 bytes (16 GiB), the same for each worker registered through this
  // helper.
  r.memory_bytes = 1ull << 34;
  return to_scheduler(SchedulerMessage(std::move(r)));
}
inline Message register_client_msg(const std::string& id) {
  return to_scheduler(SchedulerMessage(SchedulerMessage::RegisterClient{SharedString(id)}));
}
inline TaskSpec task(const std::string& key, std::vector<std::string> deps = {},
                     std::optional<std::string> only_on = std::nullopt) {
  TaskSpec s;
  s.key = Key(key);
  s.run_spec = SharedBytes(std::string_view("run"));
  for (auto& d : deps) s.dependencies.push_back(Key(d));
  if (only_on) s.worker_restrictions = std::vector<SharedString>{SharedString(*only_on)};
  return s;
}
inline Message graph_msg(const std::string& client, std::vector<TaskSpec> tasks, std::vector<std::string> wanted) {
  SchedulerMessage::UpdateGraph g;
  g.client = SharedString(client);
  g.tasks = std::move(tasks);
  // Wanted keys are passed on as given, with no check that the tasks define them.
  for (auto& k : wanted) g.keys.push_back(Key(k));
  return to_scheduler(SchedulerMessage(std::move(g)));
}
inline Message finished_msg(const std::string& worker, std::vector<std::string> keys) {
  SchedulerMessage::TasksFinished f;
  f.worker = SharedString(worker);
  // Each task gets the same 10 and otherwise empty or zero fields, so a test that needs other
  // figures must build its own message.
  for (auto& k : keys) f.tasks.push_back(TaskFinishedSpec{Key(k), 10, {}, 0, {}, {}});
  return to_scheduler(SchedulerMessage(std::move(f)));
}

class ServiceTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the scheduler holds this loop's executor and must go
  // before it.
  runtime::EventLoop loop;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<Scheduler> sched;
  comm::testing::LogRecorder logs;

  void SetUp() override { start(ServiceSettings{}); }
  void TearDown() override { stop(); }

  // SetUp has already started a scheduler with default settings, so a test calls this again to get
  // others. The running one is stopped first; the clock and the registry carry over to the new
  // one, while the SchedulerState starts afresh.
  void start(ServiceSettings settings) {
    if (sched) stop();
    sched = std::make_shared<Scheduler>(loop.executor(), std::make_unique<SchedulerState>(Settings{}, clock),
                                        settings, clock);
    sched->attach(registry);
    sched->start();
  }
  // Needs a live scheduler. TearDown calls this unconditionally, so a test that stops the
  // scheduler itself must start another before it ends.
  void stop() {
    comm::testing::run(loop, sched->stop(std::chrono::seconds(10)));
    sched.reset();
  }

  // A peer with a connection, registered by its first chunk.
  std::shared_ptr<FakeComm> connect(const std::string& peer, Message registration) {
    auto c = fake_comm();
    // The connection is in the registry before the registration chunk is handled, so a reply to
    // that chunk has somewhere to go. Connecting the same name again replaces the entry.
    registry->map[peer] = c;
    chunk(peer, {std::move(registration)});
    return c;
  }
  // The address is both the peer name and the registered worker address, so later chunks and
  // finished_msg take the same string.
  std::shared_ptr<FakeComm> worker(const std::string& address, uint64_t nthreads = 1) {
    return connect(address, register_worker_msg(address, nthreads));
  }
  std::shared_ptr<FakeComm> client(const std::string& id) { return connect(id, register_client_msg(id)); }

  void chunk(const std::string& peer, std::vector<Message> msgs) {
    sched->handle_message_batch(SharedString(peer), std::move(msgs));
  }
  void chunk(const std::string& peer, Message msg) {
    std::vector<Message> one;
    // push_back moves the message in; a braced initializer list would copy it.
    one.push_back(std::move(msg));
    chunk(peer, std::move(one));
  }
  void settle() { comm::testing::settle(loop); }
  template <class Pred>
  void wait_for(Pred p) {
    comm::testing::run_until(loop, p);
  }

  // Reads the state between chunks, as every scheduler-thread task does.
  template <class F>
  auto with_state(F f) {
    // The borrow ends when f returns. The auto return type copies a returned reference, but a
    // pointer into the state must not be kept.
    auto st = sched->state().borrow();
    return f(*st);
  }

  size_t count_logs(LogLevel level, std::string_view prefix) const {
    size_t n = 0;
    // rfind from position 0 can match only at the start, which makes it a prefix test; each
    // matching line adds one.
    for (const auto& l : logs.lines()) n += l.level == level && l.message.rfind(prefix, 0) == 0;
    return n;
  }
};

// The messages of one kind a connection was asked to write, in order.
template <class Wrapper, class T>
std::vector<T> written_of(const FakeComm& c) {
  std::vector<T> out;
  for (const auto& m : c.written()) {
    // Two variants are unpacked in turn, the direction and then the kind inside it; a message that
    // fails either test is skipped.
    if (const auto* w = std::get_if<Wrapper>(&m)) {
      if (const auto* t = std::get_if<T>(&w->msg)) out.push_back(*t);
    }
  }
  return out;
}
template <class T>
std::vector<T> worker_msgs(const FakeComm& c) {
  return written_of<Message::ToWorker, T>(c);
}
template <class T>
std::vector<T> client_msgs(const FakeComm& c) {
  return written_of<Message::ToClient, T>(c);
}
// Flattens the batches in write order: messages carrying a, b and then c give a, b, c. A key sent
// twice is listed twice.
inline std::vector<std::string> computed_keys(const FakeComm& c) {
  std::vector<std::string> keys;
  for (const auto& m : worker_msgs<WorkerMessage::ComputeTasks>(c)) {
    for (const auto& t : m.tasks) keys.push_back(t.key.str());
  }
  return keys;
}

}  // namespace lorvik::scheduler::testing
