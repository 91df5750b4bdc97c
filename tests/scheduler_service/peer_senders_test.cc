// Per-peer senders over fake connections: batching of what queued up, the
// worker send bound, failures, reconnects and departed peers.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "runtime/event_loop.h"
#include "scheduler_service/fakes.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;
using comm::testing::LogRecorder;
using comm::testing::run_until;
using comm::testing::run_ready;
using comm::testing::settle;

class PeerSendersTest : public ::testing::Test {
 protected:
  runtime::EventLoop loop;
  runtime::TaskGroup tasks{loop.executor()};
  std::pair<runtime::UnboundedSender<SendFailure>, runtime::Receiver<SendFailure>> failures =
      runtime::unbounded_channel<SendFailure>();
  FakeRegistry registry;
  SenderMetrics metrics{std::make_shared<WireSendCounters>(), std::make_shared<SenderFlushClock>()};
  std::unique_ptr<PeerSenderTable> table;
  LogRecorder logs;

  void SetUp() override { make_table(10'000'000'000); }
  void TearDown() override {
    table->retire_all();
    comm::testing::run(loop, tasks.stop(std::chrono::seconds(10), "peer senders test"));
  }
  void make_table(uint64_t timeout_ns) {
    table = std::make_unique<PeerSenderTable>(tasks, failures.first, timeout_ns, metrics);
  }

  std::shared_ptr<FakeComm> connect(const std::string& peer) {
    auto c = fake_comm();
    registry.map[peer] = c;
    return c;
  }
  void to_worker(const std::string& peer, std::vector<WorkerMessage> list) {
    Outbox out;
    out.workers[SharedString(peer)] = std::move(list);
    table->queue_messages(registry, std::move(out));
  }
  void to_client(const std::string& peer, std::vector<ClientMessage> list) {
    Outbox out;
    out.clients[SharedString(peer)] = std::move(list);
    table->queue_messages(registry, std::move(out));
  }
  std::vector<SendFailure> take_failures() {
    std::vector<SendFailure> out;
    while (auto f = failures.second.try_recv()) out.push_back(std::move(*f));
    return out;
  }
  // Inbound chunks handled one after another, as busy readers deliver
  // them: each counts as a chunk, queues notice "n<i>" for c1 and,
  // with `to_w1`, FreeKeys f<i> for w1, then makes the next one ready.
  void stream_chunks(int count, bool to_w1, int i = 0) {
    if (i == count) return;
    boost::asio::post(loop.executor(), [this, count, to_w1, i] {
      table->note_chunk();
      to_client("c1", {key_in_memory(str_cat("n", i))});
      if (to_w1) to_worker("w1", {free_keys({str_cat("f", i)})});
      stream_chunks(count, to_w1, i + 1);
    });
  }
  bool logged(LogLevel level, std::string_view target, std::string_view prefix) const {
    for (const auto& l : logs.lines()) {
      if (l.level == level && l.target == target && l.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// Everything queued before the sender runs goes out in writes of at most 100
// queued messages.
TEST_F(PeerSendersTest, QueuedMessagesGoInWritesOfAHundred) {
  auto w = connect("w1");
  std::vector<WorkerMessage> list;
  for (int i = 0; i < 250; ++i) list.push_back(free_keys({str_cat("k", i)}));
  to_worker("w1", std::move(list));
  run_until(loop, [&] { return w->state().batches.size() == 3; });
  EXPECT_EQ(w->state().batches[0].size(), 100u);
  EXPECT_EQ(w->state().batches[1].size(), 100u);
  EXPECT_EQ(w->state().batches[2].size(), 50u);
  EXPECT_EQ(describe(w->state().batches[2].back()), "FreeKeys[k249]");
}

// A list queued while the sender waits on its empty queue: the first message
// wakes it and the rest follow it in the same writes, in order, at most 100
// to a write.
TEST_F(PeerSendersTest, ListQueuedToAWaitingSenderKeepsItsOrder) {
  auto w = connect("w1");
  to_worker("w1", {free_keys({"first"})});
  run_until(loop, [&] { return w->state().batches.size() == 1; });
  run_ready(loop);
  std::vector<WorkerMessage> list;
  for (int i = 0; i < 150; ++i) list.push_back(free_keys({str_cat("k", i)}));
  to_worker("w1", std::move(list));
  run_until(loop, [&] { return w->state().batches.size() == 3; });
  EXPECT_EQ(w->state().batches[1].size(), 100u);
  EXPECT_EQ(w->state().batches[2].size(), 50u);
  std::vector<std::string> seen;
  for (size_t b = 1; b < 3; ++b) {
    for (const auto& m : w->state().batches[b]) seen.push_back(describe(m));
  }
  ASSERT_EQ(seen.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], str_cat("FreeKeys[k", i, "]"));
}

// Several handler outputs queued before the sender runs: they join into
// writes of at most 100 messages, a list is cut where a write fills and its
// rest leads the next write, and nothing is lost or reordered.
TEST_F(PeerSendersTest, QueuedListsJoinAndAreCutAtAHundred) {
  struct Case {
    std::vector<int> lists;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      {{1, 1, 1}, {3}},             // small lists share one write
      {{60, 60, 60}, {100, 80}},    // the second list is cut: its rest and the third share a write
      {{100, 1}, {100, 1}},         // a list filling a write leaves the next one whole
      {{30, 250}, {100, 100, 80}},  // a long list is cut twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lists));
    auto w = connect("w1");
    int next = 0;
    for (int n : c.lists) {
      std::vector<WorkerMessage> list;
      for (int i = 0; i < n; ++i) list.push_back(free_keys({str_cat("k", next++)}));
      to_worker("w1", std::move(list));
    }
    run_until(loop, [&] { return w->state().batches.size() == c.writes.size(); });
    run_ready(loop);
    ASSERT_EQ(w->state().batches.size(), c.writes.size());
    std::vector<std::string> seen;
    for (size_t b = 0; b < c.writes.size(); ++b) {
      EXPECT_EQ(w->state().batches[b].size(), c.writes[b]) << "write " << b;
      for (const auto& m : w->state().batches[b]) seen.push_back(describe(m));
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(next));
    for (int i = 0; i < next; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], str_cat("FreeKeys[k", i, "]"));
    table->retire_all();
    run_ready(loop);
  }
}

TEST_F(PeerSendersTest, ComputeRunsMergeOnTheWire) {
  auto w = connect("w1");
  std::vector<WorkerMessage> list;
  for (int i = 0; i < 45; ++i) list.push_back(compute(str_cat("t", i)));
  to_worker("w1", std::move(list));
  run_until(loop, [&] { return !w->state().batches.empty(); });
  std::vector<size_t> sizes;
  for (const auto& m : w->written()) {
    sizes.push_back(std::get<WorkerMessage::ComputeTasks>(std::get<Message::ToWorker>(m).msg).tasks.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
}

TEST_F(PeerSendersTest, ClientNoticesTravelAsOneMessage) {
  auto c = connect("c1");
  std::vector<ClientMessage> list;
  list.push_back(key_in_memory("a"));
  list.push_back(client_erred("x"));
  list.push_back(key_in_memory("b"));
  to_client("c1", std::move(list));
  run_until(loop, [&] { return !c->state().batches.empty(); });
  EXPECT_EQ(describe_all(c->written()), (std::vector<std::string>{"KeysInMemory[a,b]", "TaskErred(x)"}));
}

// A client's write waits while the loop keeps handling inbound chunks, and
// takes their notices along, for at most kClientHoldTurnsMax chunks; a
// worker's write never waits. Nothing is lost or reordered.
TEST_F(PeerSendersTest, ClientWriteTakesTheNoticesOfChunksHandledMeanwhile) {
  static_assert(kClientHoldTurnsMax == 4, "the expected writes below assume four turns");
  struct Case {
    int chunks;
    std::vector<std::string> held_write;
  };
  const Case cases[] = {
      {0, {"KeysInMemory[b]"}},
      {1, {"KeysInMemory[b,n0]"}},
      {3, {"KeysInMemory[b,n0,n1,n2]"}},
      {10, {"KeysInMemory[b,n0,n1,n2,n3]"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(str_cat("chunks=", tc.chunks));
    auto c = connect("c1");
    auto w = connect("w1");
    to_client("c1", {key_in_memory("a")});
    to_worker("w1", {free_keys({"f"})});
    run_until(loop, [&] { return c->state().batches.size() == 1 && w->state().batches.size() == 1; });
    run_ready(loop);
    // The sender waits on its empty queue: "b" wakes it, with the chunks
    // already behind it on the loop.
    table->note_chunk();
    to_client("c1", {key_in_memory("b")});
    stream_chunks(tc.chunks, true);
    run_ready(loop);
    ASSERT_GE(c->state().batches.size(), 2u);
    EXPECT_EQ(describe_all(c->state().batches[1]), tc.held_write);
    std::vector<std::string> keys;
    for (size_t b = 1; b < c->state().batches.size(); ++b) {
      for (const auto& m : c->state().batches[b]) {
        for (const Key& k : std::get<ClientMessage::KeysInMemory>(std::get<Message::ToClient>(m).msg).keys) {
          keys.emplace_back(k.view());
        }
      }
    }
    std::vector<std::string> expected{"b"};
    for (int i = 0; i < tc.chunks; ++i) expected.push_back(str_cat("n", i));
    EXPECT_EQ(keys, expected);
    // One write per chunk for the worker, as soon as its chunk queued it.
    ASSERT_EQ(w->state().batches.size(), static_cast<size_t>(tc.chunks) + 1);
    for (int i = 0; i < tc.chunks; ++i) {
      EXPECT_EQ(describe_all(w->state().batches[static_cast<size_t>(i) + 1]),
                (std::vector<std::string>{str_cat("FreeKeys[f", i, "]")}));
    }
    table->retire_all();
    run_ready(loop);
  }
}

// A woken client sender with no chunk behind it (a lone round trip's notice)
// writes after one turn of the loop; a worker's sender at once.
TEST_F(PeerSendersTest, WriteWithNoChunkBehindItWaitsOneTurnForAClientOnly) {
  struct Case {
    bool client;
    size_t handlers;  // run until the write, the sender's wake-up included
  };
  for (const Case tc : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(str_cat("client=", tc.client));
    auto peer = connect(tc.client ? "c1" : "w1");
    auto queue_one = [&](const char* key) {
      if (tc.client) {
        to_client("c1", {key_in_memory(key)});
      } else {
        to_worker("w1", {free_keys({key})});
      }
    };
    queue_one("a");
    run_until(loop, [&] { return peer->state().batches.size() == 1; });
    run_ready(loop);
    table->note_chunk();
    queue_one("b");
    loop.restart();
    size_t handlers = 0;
    while (peer->state().batches.size() < 2 && loop.context().poll_one() > 0) ++handlers;
    ASSERT_EQ(peer->state().batches.size(), 2u);
    EXPECT_EQ(describe_all(peer->state().batches[1]),
              (std::vector<std::string>{tc.client ? "KeysInMemory[b]" : "FreeKeys[b]"}));
    EXPECT_EQ(handlers, tc.handlers);
    table->retire_all();
    run_ready(loop);
  }
}

// A worker flush that outlives its bound is given up: the connection (which
// may hold half a frame) is closed, exactly one failure is reported, the log
// names the first 20 compute keys, and the task ends.
TEST_F(PeerSendersTest, StalledWorkerFlushTimesOut) {
  make_table(30'000'000);  // 30 ms
  auto w = connect("w1");
  w->set_mode(FakeComm::Mode::Stall);
  std::vector<WorkerMessage> list;
  for (int i = 0; i < 21; ++i) list.push_back(compute(str_cat("t", i)));
  to_worker("w1", std::move(list));
  run_until(loop, [&] { return failures.second.buffered() == 1; });
  settle(loop);
  auto reported = take_failures();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].worker.view(), "w1");
  EXPECT_EQ(reported[0].comm.get(), w.get());
  EXPECT_EQ(w->state().closes, 1u);
  EXPECT_TRUE(w->state().batches.empty());
  EXPECT_TRUE(table->entry(SharedString("w1"))->task.done());
  EXPECT_TRUE(logged(LogLevel::Warn, "lifecycle", "send_batch to worker w1 timed out after 30ms (lost 2 messages, "
                                                  "compute_tasks=[\"t0\", \"t1\""));
  bool more = false;
  for (const auto& l : logs.lines()) more |= l.message.find("\"t19\"] (+1 more))") != std::string::npos;
  EXPECT_TRUE(more);
}

// The bound belongs to each flush, not to the sender: flushes that finish in
// time leave nothing behind, and a later flush that stalls is given up no
// sooner than its own bound after it began (not at the deadline of an earlier
// flush), exactly once.
TEST_F(PeerSendersTest, EachWorkerFlushHasItsOwnBound) {
  using Clock = std::chrono::steady_clock;
  const auto bound = std::chrono::milliseconds(200);
  make_table(200'000'000);
  auto w = connect("w1");
  to_worker("w1", {free_keys({"a"})});
  run_until(loop, [&] { return w->state().batches.size() == 1; });
  // A flush that stalls for a while, but less than its bound.
  w->set_mode(FakeComm::Mode::Stall);
  to_worker("w1", {free_keys({"b"})});
  run_until(loop, [&] { return w->state().writes_started == 2; });
  settle(loop, std::chrono::milliseconds(20));
  w->set_mode(FakeComm::Mode::Record);
  run_until(loop, [&] { return w->state().batches.size() == 2; });
  // Well past both deadlines with nothing in flight: no time-out. (The bound
  // is ten times the stall so that a loaded machine cannot stretch the
  // stall past it.)
  settle(loop, std::chrono::milliseconds(250));
  EXPECT_TRUE(take_failures().empty());
  EXPECT_EQ(w->state().closes, 0u);
  // A flush begun after the first one's deadline would have passed.
  to_worker("w1", {free_keys({"c"})});
  run_until(loop, [&] { return w->state().batches.size() == 3; });
  settle(loop, std::chrono::milliseconds(30));
  w->set_mode(FakeComm::Mode::Stall);
  const auto began = Clock::now();
  to_worker("w1", {free_keys({"d"})});
  run_until(loop, [&] { return failures.second.buffered() == 1; });
  EXPECT_GE(Clock::now() - began, bound);
  settle(loop, std::chrono::milliseconds(100));
  EXPECT_EQ(take_failures().size(), 1u);
  EXPECT_EQ(w->state().closes, 1u);
  EXPECT_TRUE(logged(LogLevel::Warn, "lifecycle", "send_batch to worker w1 timed out after 200ms (lost 1 messages"));
  EXPECT_TRUE(table->entry(SharedString("w1"))->task.done());
}

// A sender retired while its flush stalls ends quietly: the connection is
// closed, and its bound, passing later, reports nothing.
TEST_F(PeerSendersTest, RetiredDuringAStalledFlushReportsNoTimeOut) {
  make_table(30'000'000);
  auto w = connect("w1");
  w->set_mode(FakeComm::Mode::Stall);
  to_worker("w1", {free_keys({"a"})});
  run_until(loop, [&] { return w->state().writes_started == 1; });
  auto task = table->entry(SharedString("w1"))->task;
  EXPECT_TRUE(table->retire(SharedString("w1")));
  run_until(loop, [&] { return task.done(); });
  settle(loop, std::chrono::milliseconds(80));
  EXPECT_TRUE(take_failures().empty());
  EXPECT_EQ(w->state().closes, 1u);
  EXPECT_FALSE(logged(LogLevel::Warn, "lifecycle", "send_batch to worker w1 timed out"));
}

// A failed flush closes its connection and ends its sender. The next message
// for the worker, while the registry still holds that connection, starts a
// new sender on it, whose write fails at once: a second report, which the
// failure handler will find stale.
TEST_F(PeerSendersTest, FailedFlushThenNewSenderOnSameConnection) {
  auto w = connect("w1");
  w->set_mode(FakeComm::Mode::Fail);
  to_worker("w1", {free_keys({"a"})});
  run_until(loop, [&] { return failures.second.buffered() == 1; });
  EXPECT_TRUE(logged(LogLevel::Warn, "lifecycle",
                     "send_batch to worker w1 failed (lost 1 messages, compute_tasks=[]): Io(\"broken pipe\")"));
  auto first_task = table->entry(SharedString("w1"))->task;
  run_until(loop, [&] { return first_task.done(); });
  EXPECT_EQ(w->state().closes, 1u);
  to_worker("w1", {free_keys({"b"})});
  EXPECT_NE(table->entry(SharedString("w1"))->task, first_task);
  run_until(loop, [&] { return failures.second.buffered() == 2; });
  EXPECT_EQ(w->state().writes_started, 2u);
  EXPECT_TRUE(w->state().batches.empty());
}

// A failed client flush loses its batch but not the sender.
TEST_F(PeerSendersTest, ClientFailureKeepsTheSender) {
  auto c = connect("c1");
  c->set_mode(FakeComm::Mode::Fail);
  to_client("c1", {client_erred("x")});
  run_until(loop, [&] { return c->state().writes_started == 1; });
  settle(loop);
  EXPECT_TRUE(logged(LogLevel::Warn, "client", "send_batch to client c1 failed (lost 1 messages): Io(\"broken pipe\")"));
  EXPECT_TRUE(take_failures().empty());
  const auto* entry = table->entry(SharedString("c1"));
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->task.done());
  c->set_mode(FakeComm::Mode::Record);
  to_client("c1", {client_erred("y")});
  run_until(loop, [&] { return !c->state().batches.empty(); });
  EXPECT_EQ(describe_all(c->written()), (std::vector<std::string>{"TaskErred(y)"}));
}

// A peer that reconnected: the next message cancels the old sender (its
// queued messages go with it) and starts one on the new connection.
TEST_F(PeerSendersTest, ReconnectReplacesTheSender) {
  auto old_comm = connect("w1");
  old_comm->set_mode(FakeComm::Mode::Stall);
  to_worker("w1", {free_keys({"a"})});
  run_until(loop, [&] { return old_comm->state().writes_started == 1; });
  to_worker("w1", {free_keys({"queued-behind"})});
  auto old_task = table->entry(SharedString("w1"))->task;
  auto new_comm = connect("w1");
  to_worker("w1", {free_keys({"b"})});
  run_until(loop, [&] { return !new_comm->state().batches.empty() && old_task.done(); });
  EXPECT_EQ(describe_all(new_comm->written()), (std::vector<std::string>{"FreeKeys[b]"}));
  EXPECT_TRUE(old_comm->state().batches.empty());
  // The old write was cut short: its stream must not be used again.
  EXPECT_EQ(old_comm->state().closes, 1u);
  EXPECT_EQ(table->entry(SharedString("w1"))->comm.get(), new_comm.get());
  EXPECT_TRUE(take_failures().empty());
}

TEST_F(PeerSendersTest, DepartedPeerIsDroppedWithoutAnEntry) {
  to_worker("gone", {free_keys({"a"})});
  EXPECT_EQ(table->entry(SharedString("gone")), nullptr);
  EXPECT_TRUE(logs.contains(LogLevel::Debug, "lifecycle", "Dropping outbound message for departed peer gone"));
  // A peer whose connection left the registry loses its entry at the next message.
  auto w = connect("w1");
  to_worker("w1", {free_keys({"a"})});
  auto task = table->entry(SharedString("w1"))->task;
  registry.map.erase("w1");
  to_worker("w1", {free_keys({"b"})});
  EXPECT_EQ(table->entry(SharedString("w1")), nullptr);
  run_until(loop, [&] { return task.done(); });
}

TEST_F(PeerSendersTest, RetireOnlyOnTheNamedConnection) {
  auto w = connect("w1");
  to_worker("w1", {free_keys({"a"})});
  CommPtr other = fake_comm();
  EXPECT_FALSE(table->retire(SharedString("w1"), &other));
  CommPtr same = w;
  EXPECT_TRUE(table->retire(SharedString("w1"), &same));
  EXPECT_EQ(table->size(), 0u);
}

}  // namespace
}  // namespace lorvik::scheduler
