// The in-process transport: addresses, the listener queue's limit, batch
// receives, and what dropping either end or a listener does.
#include <gtest/gtest.h>

#include "comm/channel.h"
#include "comm_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;

class ChannelTest : public ::testing::Test {
 protected:
  runtime::EventLoop loop;
  ChannelTransport transport;

  std::unique_ptr<Listener> listen(const std::string& address) {
    auto l = run(loop, transport.listen(address));
    EXPECT_TRUE(l.ok());
    return std::move(l).value();
  }
  // A connected pair: (client end, server end).
  std::pair<std::unique_ptr<Comm>, std::unique_ptr<Comm>> pair(Listener& listener) {
    auto client = run(loop, transport.connect(listener.address()));
    EXPECT_TRUE(client.ok());
    auto server = run(loop, listener.accept());
    EXPECT_TRUE(server.ok());
    return {std::move(client).value(), std::move(server).value()};
  }
};

TEST_F(ChannelTest, AddressesCountFromZeroPerTransport) {
  EXPECT_EQ(transport.new_address(), "inproc://0");
  EXPECT_EQ(transport.new_address(), "inproc://1");
  ChannelTransport other;
  EXPECT_EQ(other.new_address(), "inproc://0");
  EXPECT_EQ(transport.new_address(), "inproc://2");
}

TEST_F(ChannelTest, ConnectToUnknownAddressFails) {
  auto c = run(loop, transport.connect("inproc://7"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string(), "io error: no listener at inproc://7");
}

TEST_F(ChannelTest, MessagesFlowBothWaysInOrder) {
  auto listener = listen("inproc://0");
  EXPECT_EQ(listener->address(), "inproc://0");
  auto [client, server] = pair(*listener);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(loop, client->send(client_closed(std::to_string(i)))).ok());
  for (int i = 0; i < 3; ++i) {
    auto m = run(loop, server->recv());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(encoded(*m), encoded(client_closed(std::to_string(i))));
  }
  ASSERT_TRUE(run(loop, server->send(client_closed("back"))).ok());
  auto back = run(loop, client->recv());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(encoded(*back), encoded(client_closed("back")));
}

TEST_F(ChannelTest, RecvBatchTakesWhatIsQueuedAtLeastOne) {
  auto listener = listen("inproc://0");
  auto [client, server] = pair(*listener);
  std::vector<Message> three;
  for (int i = 0; i < 3; ++i) three.push_back(client_closed(std::to_string(i)));
  ASSERT_TRUE(run(loop, client->send_batch(std::move(three))).ok());
  auto got = run(loop, server->recv_batch(10));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 3u);

  ASSERT_TRUE(run(loop, client->send_batch({client_closed("a"), client_closed("b")})).ok());
  for (size_t max : {size_t{0}, size_t{1}}) {
    auto one = run(loop, server->recv_batch(max));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 1u);
  }

  auto waiting = start(loop, server->recv_batch(10));
  run_ready(loop);
  EXPECT_FALSE(waiting.done());
  ASSERT_TRUE(run(loop, client->send(client_closed("late"))).ok());
  run_until(loop, [&] { return waiting.done(); });
  ASSERT_TRUE(waiting.value().ok());
  EXPECT_EQ(waiting.value()->size(), 1u);
}

// Single sends and batches of every size against receives of every limit:
// each receive hands out at most its limit (at least one), never reorders,
// and a batch cut by a limit goes on where it stopped, before anything sent
// after it.
constexpr int kRecv = -1;

struct MixedSendCase {
  const char* name;
  std::vector<size_t> sends;      // 0 = one `send`, n = a batch of n
  std::vector<int> receives;      // kRecv = one `recv`, n = recv_batch(n)
  std::vector<size_t> expected;   // messages each receive hands out
};

const MixedSendCase kMixedSendCases[] = {
    // A batch that fits is handed out whole, with what is queued behind it.
    {"BatchAndSinglesInOneReceive", {3, 0, 2}, {10}, {6}},
    // A limit cuts a batch; its rest comes first next time, then the queue.
    {"LimitCutsABatch", {5, 0}, {2, 2, 10}, {2, 2, 2}},
    // A cut in the second batch of one receive.
    {"LimitCutsTheSecondBatch", {2, 4, 1}, {3, 10}, {3, 4}},
    // Single receives walk through a batch one message at a time.
    {"SingleReceivesThroughABatch", {3, 0}, {kRecv, kRecv, kRecv, kRecv}, {1, 1, 1, 1}},
    // A single receive, then a batch receive takes the batch's rest.
    {"SingleThenBatchReceive", {4}, {kRecv, 10}, {1, 3}},
    // Batch and single receives taking turns through two batches.
    {"AlternatingReceives", {3, 3}, {2, kRecv, 2, kRecv}, {2, 1, 2, 1}},
    // Limit zero still takes one, even from the middle of a batch.
    {"LimitZeroTakesOne", {3}, {0, 0, 5}, {1, 1, 1}},
    // A limit of exactly the batch takes it whole and nothing more.
    {"ExactLimit", {4, 0}, {4, 4}, {4, 1}},
};

class ChannelMixedSendTest : public ChannelTest, public ::testing::WithParamInterface<MixedSendCase> {};

TEST_P(ChannelMixedSendTest, ReceivesKeepOrderAndLimits) {
  const MixedSendCase& c = GetParam();
  auto listener = listen("inproc://0");
  auto [client, server] = pair(*listener);
  int next = 0;
  for (size_t n : c.sends) {
    if (n == 0) {
      ASSERT_TRUE(run(loop, client->send(client_closed(std::to_string(next++)))).ok());
      continue;
    }
    std::vector<Message> batch;
    for (size_t i = 0; i < n; ++i) batch.push_back(client_closed(std::to_string(next++)));
    ASSERT_TRUE(run(loop, client->send_batch(std::move(batch))).ok());
  }
  int seen = 0;
  ASSERT_EQ(c.receives.size(), c.expected.size());
  for (size_t i = 0; i < c.receives.size(); ++i) {
    std::vector<Message> got;
    if (c.receives[i] == kRecv) {
      auto one = run(loop, server->recv());
      ASSERT_TRUE(one.ok());
      got.push_back(std::move(one).value());
    } else {
      auto many = run(loop, server->recv_batch(static_cast<size_t>(c.receives[i])));
      ASSERT_TRUE(many.ok());
      got = std::move(many).value();
    }
    ASSERT_EQ(got.size(), c.expected[i]) << "receive " << i;
    for (const Message& m : got) EXPECT_EQ(encoded(m), encoded(client_closed(std::to_string(seen++))));
  }
  EXPECT_EQ(seen, next);
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelMixedSendTest, ::testing::ValuesIn(kMixedSendCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, BatchRestDrainsAfterThePeerGoes) {
  // The rest of a cut batch is still handed out once the sender is gone;
  // only then does the end report closed.
  auto listener = listen("inproc://0");
  auto [client, server] = pair(*listener);
  ASSERT_TRUE(run(loop, client->send_batch({client_closed("a"), client_closed("b"), client_closed("c")})).ok());
  client.reset();
  auto first = run(loop, server->recv_batch(2));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 2u);
  auto rest = run(loop, server->recv());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(encoded(*rest), encoded(client_closed("c")));
  auto closed = run(loop, server->recv_batch(10));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), CommError::channel_closed());
}

TEST_F(ChannelTest, CloseDoesNothing) {
  auto listener = listen("inproc://0");
  auto [client, server] = pair(*listener);
  client->close();
  server->close();
  ASSERT_TRUE(run(loop, client->send(client_closed("x"))).ok());
  ASSERT_TRUE(run(loop, server->recv()).ok());
}

TEST_F(ChannelTest, DroppedEndDrainsThenReportsClosed) {
  auto listener = listen("inproc://0");
  auto [client, server] = pair(*listener);
  ASSERT_TRUE(run(loop, client->send(client_closed("1"))).ok());
  ASSERT_TRUE(run(loop, client->send(client_closed("2"))).ok());
  client.reset();
  EXPECT_TRUE(run(loop, server->recv()).ok());
  EXPECT_TRUE(run(loop, server->recv_batch(10)).ok());
  auto closed = run(loop, server->recv());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), CommError::channel_closed());
  auto sent = run(loop, server->send(client_closed("nobody")));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), CommError::channel_closed());
}

TEST_F(ChannelTest, BlockedReceiverWakesWhenThePeerGoes) {
  auto listener = listen("inproc://0");
  auto [client, server] = pair(*listener);
  auto waiting = start(loop, server->recv());
  run_ready(loop);
  EXPECT_FALSE(waiting.done());
  client.reset();
  run_until(loop, [&] { return waiting.done(); });
  EXPECT_EQ(waiting.value().error(), CommError::channel_closed());
}

TEST_F(ChannelTest, HundredAndFirstConnectWaitsForAnAccept) {
  auto listener = listen("inproc://0");
  std::vector<std::unique_ptr<Comm>> clients;
  for (size_t i = 0; i < ChannelTransport::kConnectionQueueCapacity; ++i) {
    auto c = run(loop, transport.connect("inproc://0"));
    ASSERT_TRUE(c.ok());
    clients.push_back(std::move(c).value());
  }
  auto extra = start(loop, transport.connect("inproc://0"));
  run_ready(loop);
  EXPECT_FALSE(extra.done());
  auto first = run(loop, listener->accept());
  ASSERT_TRUE(first.ok());
  run_until(loop, [&] { return extra.done(); });
  EXPECT_TRUE(extra.value().ok());
}

TEST_F(ChannelTest, DroppedListener) {
  auto listener = listen("inproc://0");
  auto client = run(loop, transport.connect("inproc://0"));
  ASSERT_TRUE(client.ok());
  listener.reset();
  // Its unaccepted server end went with it.
  auto recv = run(loop, (*client)->recv());
  EXPECT_EQ(recv.error(), CommError::channel_closed());
  // The address stays registered, so a later connect sees the queue closed.
  auto later = run(loop, transport.connect("inproc://0"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), CommError::channel_closed());
}

TEST_F(ChannelTest, SecondListenTakesTheAddressOver) {
  auto old_listener = listen("inproc://0");
  auto queued = run(loop, transport.connect("inproc://0"));
  ASSERT_TRUE(queued.ok());
  auto new_listener = listen("inproc://0");
  auto fresh = run(loop, transport.connect("inproc://0"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(run(loop, new_listener->accept()).ok());
  // The old listener keeps what was queued, then has no sender left.
  EXPECT_TRUE(run(loop, old_listener->accept()).ok());
  auto none = run(loop, old_listener->accept());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), CommError::channel_closed());
}

TEST_F(ChannelTest, DefaultSendPrecompressedChecksCountsAndContainers) {
  auto listener = listen("inproc://0");
  auto [client, server] = pair(*listener);
  auto entry = [](const char* key) { return TransferEntry{Key(key), SerializedValue{{1, 2}, {}, {}, {}}, 10}; };

  PreCompressedReceiveData three;
  three.buffers.resize(3);
  auto mismatch = run(loop, client->send_precompressed("w2", {entry("a"), entry("b")}, "w1", 5, std::move(three)));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().to_string(),
            "serialization error: precompressed key count mismatch: keys=2 compressed=3");

  PreCompressedReceiveData corrupt;
  ByteBuffer bad = raw(as_bytes("payload"));
  bad[bad.size() - 1] ^= 1;
  corrupt.buffers.resize(1);
  corrupt.buffers[0].push_back(std::move(bad));
  auto failed = run(loop, client->send_precompressed("w2", {entry("a")}, "w1", 5, std::move(corrupt)));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().what().starts_with("serialization error: LZ4 decompress: ")) << failed.error().what();

  PreCompressedReceiveData good;
  good.buffers.resize(1);
  good.buffers[0].push_back(raw(as_bytes("payload")));
  auto times = run(loop, client->send_precompressed("w2", {entry("a")}, "w1", 5, std::move(good)));
  ASSERT_TRUE(times.ok());
  EXPECT_LE(times->first, times->second);

  // A raw container written in place: its header here, its bytes the value's.
  const std::string kept = "in place";
  PreCompressedReceiveData in_place;
  in_place.buffers.resize(1);
  in_place.buffers[0].push_back(raw_header(as_bytes(kept)));
  in_place.in_place = {{as_bytes(kept)}};
  auto in_place_times = run(loop, client->send_precompressed("w2", {entry("b")}, "w1", 6, std::move(in_place)));
  ASSERT_TRUE(in_place_times.ok());

  // Only the good ones arrived, decompressed.
  auto got = run(loop, server->recv_batch(10));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  const auto& second = std::get<WorkerMessage::ReceiveData>(std::get<Message::ToWorker>(got->back()).msg);
  ASSERT_EQ(second.keys.size(), 1u);
  ASSERT_EQ(std::get<1>(second.keys[0]).buffers.size(), 1u);
  const auto& arrived = std::get<1>(second.keys[0]).buffers[0];
  EXPECT_EQ(std::string(arrived.begin(), arrived.end()), kept);
  const auto& tw = std::get<Message::ToWorker>(got->front());
  EXPECT_EQ(tw.worker.view(), "w2");
  const auto& rd = std::get<WorkerMessage::ReceiveData>(tw.msg);
  EXPECT_EQ(rd.from_worker.view(), "w1");
  EXPECT_EQ(rd.send_start_ns, 5u);
  EXPECT_EQ(rd.write_start_ns, times->first);
  ASSERT_EQ(rd.keys.size(), 1u);
  const auto& value = std::get<1>(rd.keys[0]);
  EXPECT_EQ(value.header, (std::vector<uint8_t>{1, 2}));
  ASSERT_EQ(value.buffers.size(), 1u);
  EXPECT_EQ(std::string(value.buffers[0].begin(), value.buffers[0].end()), "payload");
  EXPECT_EQ(std::get<2>(rd.keys[0]), 10);
}

}  // namespace
}  // namespace lorvik::comm
