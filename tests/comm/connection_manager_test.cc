// The connection manager over the in-process transport with a recording
// batch handler: identity from the first message, chunking, takeover by a
// reconnect with the same id, unknown peers and disconnects.
#include <gtest/gtest.h>

#include "comm/channel.h"
#include "comm/connection_manager.h"
#include "comm/tcp.h"
#include "comm_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;

// Which kind each message is, for compact expectations.
std::string kind(const Message& m) {
  // Returns "?" when the message is not addressed to the scheduler. Otherwise std::visit hands the
  // active alternative to the lambda, which reads the static wire_name of its type, so a heartbeat
  // gives "Heartbeat" without a switch to maintain here.
  const auto* ts = std::get_if<Message::ToScheduler>(&m);
  if (!ts) return "?";
  return std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::wire_name); }, ts->msg);
}

std::vector<std::string> kinds(const std::vector<Message>& chunk) {
  std::vector<std::string> out;
  for (const auto& m : chunk) out.push_back(kind(m));
  return out;
}

// The rows pin down two limits: a chunk holds at most ten messages and at most one UpdateGraph. In
// update_after_nine, nine heartbeats and the first update fill a chunk of 10, and the second
// update is left for a chunk of 1. Heartbeats may sit on either side of an update, so H, U, H
// stays whole.
TEST(HandlerChunksTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> batch;  // U = UpdateGraph, H = Heartbeat
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"twenty_five", std::vector<std::string>(25, "H"), {10, 10, 5}},
      {"exactly_ten", std::vector<std::string>(10, "H"), {10}},
      {"update_heartbeat_update", {"U", "H", "U"}, {2, 1}},
      {"two_updates", {"U", "U"}, {1, 1}},
      {"update_after_nine", {"H", "H", "H", "H", "H", "H", "H", "H", "H", "U", "U"}, {10, 1}},
      {"one_update_among_heartbeats", {"H", "U", "H"}, {3}},
      {"one_message", {"U"}, {1}},
  };
  for (const Case& c : cases) {
    std::vector<Message> batch;
    for (const auto& k : c.batch) batch.push_back(k == "U" ? update_graph("c") : heartbeat("w"));
    // The batch is moved away here, so the expected order below is rebuilt from the case's
    // letters.
    auto chunks = ConnectionManager::handler_message_chunks(std::move(batch));
    std::vector<size_t> sizes;
    std::vector<std::string> order;
    for (const auto& chunk : chunks) {
      sizes.push_back(chunk.size());
      for (const std::string& k : kinds(chunk)) order.push_back(k);
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Chunks keep the batch's messages in their order.
    std::vector<std::string> expected;
    // Expected names also go through kind(), so the table does not depend on the wire spelling of
    // an update.
    for (const auto& k : c.batch) expected.push_back(k == "U" ? kind(update_graph("c")) : kind(heartbeat("w")));
    EXPECT_EQ(order, expected) << c.name;
  }
}

// What the handler saw in one call, reduced to strings so that it can be compared after the chunk
// itself is gone.
struct Call {
  std::string peer;
  std::vector<std::string> kinds;
  std::string reason;  // of a PeerDisconnected
};

class ConnectionManagerTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the manager and the transport go away while the loop
  // still exists.
  runtime::EventLoop loop;
  std::shared_ptr<ChannelTransport> transport = std::make_shared<ChannelTransport>();
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  std::shared_ptr<ConnectionManager> manager;

  void SetUp() override {
    // The handler gets its own shared_ptr instead of the fixture's this, so the list it writes to
    // lives as long as the handler does.
    auto calls_ref = calls;
    BatchHandler handler = [calls_ref](SharedString peer, std::vector<Message> chunk,
                                       std::shared_ptr<ConnectionManager>) -> Task<void> {
      Call call{peer.str(), kinds(chunk), {}};
      // Looks at the first message alone, which needs a non-empty chunk. The tests expect a
      // PeerDisconnected to arrive as the single message of its chunk; for other chunks the reason
      // stays empty.
      if (const auto* ts = std::get_if<Message::ToScheduler>(&chunk.front())) {
        if (const auto* pd = std::get_if<SchedulerMessage::PeerDisconnected>(&ts->msg)) {
          call.reason = pd->reason;
          EXPECT_EQ(pd->peer_id, peer.str());
        }
      }
      calls_ref->push_back(std::move(call));
      co_return;
    };
    // The loop has to be driven for bind to complete. A fatal failure in SetUp makes gtest skip
    // the test body, so the bodies can use manager without checking it.
    auto bound = run(loop, ConnectionManager::bind(transport, "inproc://0", handler));
    ASSERT_TRUE(bound.ok());
    manager = std::move(bound).value();
    EXPECT_EQ(manager->address().view(), "inproc://0");
  }

  std::unique_ptr<Comm> dial() {
    auto c = run(loop, transport->connect("inproc://0"));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  // Waits for at least n calls in total, not n further ones. It cannot show that no extra call
  // follows, so tests that care also check the exact size.
  void wait_for_calls(size_t n) {
    run_until(loop, [&] { return calls->size() >= n; });
  }
};

TEST_F(ConnectionManagerTest, RegistersAndHandsChunksInOrder) {
  const InboundCounters& counters = manager->counters();
  // The counters are held by reference and keep moving, so starting values are copied and later
  // checks compare differences.
  const uint64_t active0 = counters.active_connections, started0 = counters.reader_tasks_started;
  const uint64_t chunks0 = counters.handler_chunks, msgs0 = counters.handler_msgs;
  auto worker = dial();
  // One registration plus eleven heartbeats makes 12 messages, which the handler gets as chunks of
  // 10 and 2.
  std::vector<Message> first{register_worker("tcp://w1:1")};
  for (int i = 0; i < 11; ++i) first.push_back(heartbeat("tcp://w1:1"));
  ASSERT_TRUE(run(loop, worker->send_batch(std::move(first))).ok());
  wait_for_calls(2);
  EXPECT_EQ((*calls)[0].peer, "tcp://w1:1");
  EXPECT_EQ((*calls)[0].kinds.size(), 10u);
  EXPECT_EQ((*calls)[0].kinds[0], "RegisterWorker");
  EXPECT_EQ((*calls)[1].kinds.size(), 2u);
  EXPECT_TRUE(manager->connection("tcp://w1:1"));
  EXPECT_EQ(counters.active_connections - active0, 1u);
  EXPECT_EQ(counters.handler_chunks - chunks0, 0u) << "the first batch leaves the handler counters alone";

  std::vector<Message> later(25, heartbeat("tcp://w1:1"));
  ASSERT_TRUE(run(loop, worker->send_batch(std::move(later))).ok());
  // Two calls from the first batch plus three for 25 heartbeats (10, 10 and 5) make five. Unlike
  // the first batch, this one does show up in handler_chunks and handler_msgs.
  wait_for_calls(5);
  EXPECT_EQ((*calls)[2].kinds.size() + (*calls)[3].kinds.size() + (*calls)[4].kinds.size(), 25u);
  EXPECT_EQ(counters.reader_tasks_started - started0, 1u);
  EXPECT_EQ(counters.handler_chunks - chunks0, 3u);
  EXPECT_EQ(counters.handler_msgs - msgs0, 25u);

  // The manager sends through the registered connection.
  ASSERT_TRUE(run(loop, manager->send("tcp://w1:1", client_closed("to worker"))).ok());
  // Reading from the worker's end shows that the id given at registration leads back to this very
  // connection.
  auto got = run(loop, worker->recv());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(encoded(*got), encoded(client_closed("to worker")));
}

TEST_F(ConnectionManagerTest, DisconnectIsReportedAndTheEntryRemoved) {
  const InboundCounters& counters = manager->counters();
  const uint64_t active0 = counters.active_connections, ended0 = counters.reader_tasks_ended;
  auto client = dial();
  ASSERT_TRUE(run(loop, client->send(register_client("client-1"))).ok());
  wait_for_calls(1);
  // Destroying the client's end is the disconnect; the manager's reader sees it as a closed
  // channel.
  client.reset();
  wait_for_calls(2);
  EXPECT_EQ((*calls)[1].peer, "client-1");
  EXPECT_EQ((*calls)[1].kinds, std::vector<std::string>{"PeerDisconnected"});
  EXPECT_EQ((*calls)[1].reason, "channel closed");
  // The entry's removal is awaited separately, so the test does not rely on it happening before
  // the handler is told.
  run_until(loop, [&] { return !manager->connection("client-1"); });
  auto sent = run(loop, manager->send("client-1", client_closed("x")));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "io error: no connection to peer client-1");
  EXPECT_EQ(counters.active_connections, active0);
  EXPECT_EQ(counters.reader_tasks_ended - ended0, 1u);
}

TEST_F(ConnectionManagerTest, ReconnectWithTheSameIdTakesOver) {
  LogRecorder logs;
  auto old_conn = dial();
  ASSERT_TRUE(run(loop, old_conn->send(register_worker("tcp://w:1"))).ok());
  wait_for_calls(1);
  auto new_conn = dial();
  ASSERT_TRUE(run(loop, new_conn->send(register_worker("tcp://w:1"))).ok());
  wait_for_calls(2);

  // The old connection's later batches and its disconnect are dropped.
  ASSERT_TRUE(run(loop, old_conn->send(heartbeat("tcp://w:1"))).ok());
  // The send itself succeeds, since the old channel is still open. The manager discards the batch
  // on arrival, and the log line is the sign that it got that far.
  run_until(loop, [&] {
    return logs.contains(LogLevel::Debug, "lorvik_comm::server",
                         "Dropping stale inbound batch for tcp://w:1 after same-id reconnect");
  });
  // That reader has ended: dropping the old connection reports nothing.
  old_conn.reset();
  // Gives a wrongly reported disconnect the chance to reach the handler before the calls are
  // counted.
  run_ready(loop);
  EXPECT_EQ(calls->size(), 2u);
  ASSERT_TRUE(manager->connection("tcp://w:1"));

  // The new one still delivers, and its own disconnect is reported.
  ASSERT_TRUE(run(loop, new_conn->send(heartbeat("tcp://w:1"))).ok());
  // The third call is the new connection's heartbeat, and the fourth is the disconnect that
  // follows the reset.
  wait_for_calls(3);
  new_conn.reset();
  wait_for_calls(4);
  EXPECT_EQ((*calls)[3].kinds, std::vector<std::string>{"PeerDisconnected"});
  run_until(loop, [&] { return !manager->connection("tcp://w:1"); });
}

TEST_F(ConnectionManagerTest, StaleDisconnectIsIgnored) {
  LogRecorder logs;
  auto old_conn = dial();
  ASSERT_TRUE(run(loop, old_conn->send(register_worker("tcp://w:1"))).ok());
  wait_for_calls(1);
  auto new_conn = dial();
  ASSERT_TRUE(run(loop, new_conn->send(register_worker("tcp://w:1"))).ok());
  wait_for_calls(2);
  // Unlike the takeover test, the old connection sends nothing after being replaced, so its reader
  // meets the closed channel itself and takes the other log path.
  old_conn.reset();
  run_until(loop, [&] {
    return logs.contains(LogLevel::Debug, "lorvik_comm::server",
                         "Ignoring stale disconnect for tcp://w:1 after same-id reconnect");
  });
  EXPECT_EQ(calls->size(), 2u) << "no PeerDisconnected for the replaced connection";
  EXPECT_TRUE(logs.contains(LogLevel::Debug, "lorvik_comm::server", "Connection tcp://w:1 closed: channel closed"));
  EXPECT_TRUE(manager->connection("tcp://w:1"));
}

TEST_F(ConnectionManagerTest, FirstMessageWithoutRegistrationGetsAnUnknownId) {
  LogRecorder logs;
  auto peer = dial();
  ASSERT_TRUE(run(loop, peer->send(heartbeat("w"))).ok());
  wait_for_calls(1);
  const std::string id = (*calls)[0].peer;
  ASSERT_TRUE(id.starts_with("unknown-")) << id;
  // The prefix "unknown-" is 8 characters long, so a longer id has something after it.
  EXPECT_GT(id.size(), 8u);
  EXPECT_EQ((*calls)[0].kinds, std::vector<std::string>{"Heartbeat"});
  EXPECT_TRUE(manager->connection(id));
  ASSERT_FALSE(logs.lines().empty());
  // The recorder was created after SetUp, and the warning must be the first line it catches. The
  // heartbeat is still delivered, as the call checked above shows.
  EXPECT_EQ(logs.lines()[0].level, LogLevel::Warn);
  EXPECT_TRUE(logs.lines()[0].message.starts_with("First message was not a registration: Some(ToScheduler(Heartbeat"))
      << logs.lines()[0].message;
  ASSERT_TRUE(run(loop, peer->send(heartbeat("w"))).ok());
  wait_for_calls(2);
  // The made-up id belongs to the connection: the second batch arrives under it too, not under a
  // fresh one.
  EXPECT_EQ((*calls)[1].peer, id);
}

TEST_F(ConnectionManagerTest, ConnectionLostBeforeIdentityChangesNothing) {
  const InboundCounters& counters = manager->counters();
  const uint64_t active0 = counters.active_connections, started0 = counters.reader_tasks_started;
  const uint64_t ended0 = counters.reader_tasks_ended;
  LogRecorder logs;
  auto peer = dial();
  // Lets the manager's side run before the peer goes away, having sent nothing.
  run_ready(loop);
  peer.reset();
  run_until(loop, [&] {
    return logs.contains(LogLevel::Debug, "lorvik_comm::server", "Connection closed before identity: ChannelClosed");
  });
  EXPECT_TRUE(calls->empty());
  EXPECT_EQ(counters.active_connections, active0);
  // A connection without an identity leaves the reader counters alone, both when it opens and when
  // it ends.
  EXPECT_EQ(counters.reader_tasks_started, started0);
  EXPECT_EQ(counters.reader_tasks_ended, ended0);
}

// close(): over both transports, with a registered peer whose chunk is still
// inside the handler and a peer that never registered. The chunk finishes,
// nothing is reported as a disconnect, both peers see their connection end,
// and nothing more is accepted.
class ConnectionManagerCloseTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string_view(GetParam()) == "tcp") {
      transport = std::make_shared<TcpTransport>();
    } else {
      transport = std::make_shared<ChannelTransport>();
    }
    // The lambda's capture lives in the handler object, not in the coroutine frame, and is used
    // again after the wait. The handler and the fixture must therefore outlive a held call.
    BatchHandler handler = [this](SharedString peer, std::vector<Message> chunk,
                                  std::shared_ptr<ConnectionManager>) -> Task<void> {
      // Recorded before the wait, so a chunk that is still held already counts in calls.
      calls.push_back(Call{peer.str(), kinds(chunk), {}});
      if (hold) {
        ++held;
        co_await release.async_wait(asio::use_awaitable);
        ++released;
      }
    };
    // The transport supplies the address and dial() reads back the bound one, which keeps the test
    // bodies the same for both transports.
    auto bound = run(loop, ConnectionManager::bind(transport, transport->new_address(), handler));
    ASSERT_TRUE(bound.ok());
    manager = std::move(bound).value();
  }

  std::unique_ptr<Comm> dial() {
    auto c = run(loop, transport->connect(manager->address().view()));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  runtime::EventLoop loop;
  TransportPtr transport;
  std::shared_ptr<ConnectionManager> manager;
  std::vector<Call> calls;
  // Read at each call: tests leave it false until the registration has passed, then set it so that
  // the next chunk blocks.
  bool hold = false;
  int held = 0;
  int released = 0;
  runtime::Notify release;
};

TEST_P(ConnectionManagerCloseTest, StopsAcceptingClosesConnectionsAndWaitsForReaders) {
  const InboundCounters& counters = manager->counters();
  const uint64_t active0 = counters.active_connections;
  const uint64_t started0 = counters.reader_tasks_started, ended0 = counters.reader_tasks_ended;
  auto worker = dial();
  ASSERT_TRUE(run(loop, worker->send(register_worker("tcp://w:1"))).ok());
  run_until(loop, [&] { return calls.size() == 1; });
  // This connection has no id to be looked up by, yet close must end it too.
  auto silent = dial();  // never registers

  hold = true;
  ASSERT_TRUE(run(loop, worker->send(heartbeat("tcp://w:1"))).ok());
  run_until(loop, [&] { return held == 1; });
  // Started but not run to its end: close cannot finish until the handler is released, and that
  // happens further down in this same test.
  auto closed = start(loop, manager->close(kTimeout));
  run_ready(loop);
  EXPECT_FALSE(closed.done()) << "close waits for the chunk inside the handler";
  release.notify_one();
  run_until(loop, [&] { return closed.done(); });
  EXPECT_TRUE(closed.value()) << "everything ended within the bound";
  EXPECT_EQ(released, 1);

  // The two calls are the registration and the held heartbeat.
  EXPECT_EQ(calls.size(), 2u) << "a disconnect caused by close is not reported";
  EXPECT_FALSE(manager->connection("tcp://w:1"));
  EXPECT_FALSE(run(loop, manager->send("tcp://w:1", heartbeat("x"))).ok());
  EXPECT_FALSE(run(loop, worker->recv()).ok());
  EXPECT_FALSE(run(loop, silent->recv()).ok());
  EXPECT_EQ(counters.active_connections, active0);
  // As many readers ended as started, without fixing how many there were.
  EXPECT_EQ(counters.reader_tasks_started - started0, counters.reader_tasks_ended - ended0);

  auto late = run(loop, transport->connect(manager->address().view()));
  EXPECT_FALSE(late.ok()) << "nothing listens any more";
  EXPECT_TRUE(run(loop, manager->close(kTimeout)));  // a second close only waits again
}

// A reader stuck in the handler past the bound: close gives up, saying what
// it still waits for and for which peer, and the reader still finishes its
// chunk, later, on the loop.
TEST_P(ConnectionManagerCloseTest, AStopPastItsBoundNamesTheReaderAndItsPeer) {
  const InboundCounters& counters = manager->counters();
  const uint64_t started0 = counters.reader_tasks_started, ended0 = counters.reader_tasks_ended;
  auto worker = dial();
  ASSERT_TRUE(run(loop, worker->send(register_worker("tcp://w:1"))).ok());
  run_until(loop, [&] { return calls.size() == 1; });
  hold = true;
  ASSERT_TRUE(run(loop, worker->send(heartbeat("tcp://w:1"))).ok());
  run_until(loop, [&] { return held == 1; });

  LogRecorder logs;
  // Run directly this time, since the 20 ms bound ends the wait although the handler is still
  // held. The false result reports that something was left running.
  EXPECT_FALSE(run(loop, manager->close(std::chrono::milliseconds(20))));
  const std::string who = "Connection manager " + manager->address().str();
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle",
                            who + " stop gave up after 20 ms waiting for 1 task: connection reader"))
      << logs.dump();
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lifecycle", who + " still reading from: tcp://w:1")) << logs.dump();
  EXPECT_FALSE(manager->connection("tcp://w:1")) << "sends find no connection even so";

  release.notify_one();
  // False until the release, as one reader has started and not ended. Waiting here also keeps the
  // fixture alive until the held handler has finished using it.
  run_until(loop, [&] { return counters.reader_tasks_started - started0 == counters.reader_tasks_ended - ended0; });
  EXPECT_EQ(released, 1);
  EXPECT_EQ(calls.size(), 2u) << "the disconnect close caused is not reported";
}

// The generator puts the transport's name into the test name, where gtest allows only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, ConnectionManagerCloseTest, ::testing::Values("inproc", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ConnectionManagerBindTest, ListenFailureIsReturned) {
  runtime::EventLoop loop;
  auto tcp = std::make_shared<TcpTransport>();
  // Port 0 lets the system pick a free port. Keeping this listener alive holds the port, so
  // binding the manager to the same address must fail.
  auto taken = run(loop, tcp->listen("127.0.0.1:0"));
  ASSERT_TRUE(taken.ok());
  BatchHandler handler = [](SharedString, std::vector<Message>, std::shared_ptr<ConnectionManager>) -> Task<void> {
    // Without a co_return the lambda would not be a coroutine and would return no Task.
    co_return;
  };
  auto bound = run(loop, ConnectionManager::bind(tcp, (*taken)->address(), handler));
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().code, CommError::Kind::Io);
}

}  // namespace
}  // namespace lorvik::comm
