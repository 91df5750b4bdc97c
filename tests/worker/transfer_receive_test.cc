// The receiving side of peer transfers, against real send pipelines over the
// in-process and TCP transports: values stored bit-exact in memory or
// straight to disk and confirmed, frames for another worker refused, failed
// writes and corrupt frames reported, data requests answered with whole
// values outside the state lock, and a connection's receive permits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "comm/byte_buffer.h"
#include "comm/channel.h"
#include "comm/compression.h"
#include "comm/stream.h"
#include "comm/tcp.h"
#include "core/messages/encoding.h"
#include "runtime/event_loop.h"
#include "runtime/interval.h"
#include "worker/transfer/receive.h"
#include "worker/transfer_fixture.h"
#include "worker/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

namespace asio = boost::asio;

enum class Net { kChannel, kTcp };

std::string net_name(Net n) { return n == Net::kChannel ? "Channel" : "Tcp"; }

// What the receiving worker did with the state machine's instructions: they
// are only recorded.
struct Executed {
  std::mutex mu;
  Instructions list;
};

Task<void> record(std::shared_ptr<Executed> log, Instructions instructions) {
  std::lock_guard lock(log->mu);
  append(log->list, std::move(instructions));
  co_return;
}

// A value with a header and out-of-band buffers of both kinds of content.
DataValue sample_value(const std::string& key, size_t big) {
  return fake_value(to_bytes("h:" + key), {compressible_bytes(big, 1), random_bytes(big / 3 + 7, 2), Bytes{}});
}

void expect_same_value(const SerializedValue& got, const SerializedValue& want, const std::string& key) {
  EXPECT_EQ(got.header, want.header) << key;
  EXPECT_EQ(buffers_of(got), buffers_of(want)) << key;
}

// A receiving worker (state, lock, peer listener and its connection tasks)
// and a sending worker (state, lock, send pipelines), joined by one transport.
class PeerPair : public TransferFixture {
 protected:
  void start(Net net, std::string own_address = "") {
    if (net == Net::kChannel) {
      transport = std::make_shared<comm::ChannelTransport>();
    } else {
      transport = std::make_shared<comm::TcpTransport>();
    }
    auto listened = run(transport->listen(net == Net::kChannel ? transport->new_address() : "127.0.0.1:0"));
    ASSERT_TRUE(listened.ok());
    listener = listened->get();
    address = std::string(listener->address());
    recv_state = std::make_shared<WorkerStateData>(
        Settings{SharedString(own_address.empty() ? address : own_address)});
    handles.state = StateAccess{recv_lock, recv_state};
    handles.serialize = fake_serialize();
    handles.deserialize = fake_deserialize();
    handles.metrics = metrics;
    handles.reports = collect_reports();
    handles.execute = [log = executed](Instructions ins) { return record(log, std::move(ins)); };
    handles.request_io_check = [checks = io_checks] { checks->fetch_add(1); };
    handles.pool = &pool;
    handles.address = recv_state->address;
    asio::co_spawn(loop.executor(), accept_loop(std::move(listened).value()), asio::detached);
    manager = std::make_shared<SendPipelineManager>(loop, pool, transport, send_metrics, collect_reports(),
                                                     SharedString("sender:1"), options);
    baseline = comm::incoming_transfer_bytes();
  }

  void TearDown() override {
    manager.reset();
    if (listener != nullptr) listener->close();
    // Every connection ends once the pipelines let go of theirs.
    EXPECT_TRUE(run_until([&] { return serving->load() == 0; }, std::chrono::seconds(5))) << serving->load() << " " << accepting;
  }

  Task<void> accept_loop(std::unique_ptr<comm::Listener> owned) {
    ++accepting;
    for (;;) {
      auto accepted = co_await owned->accept();
      if (!accepted.ok()) break;
      comm::CommPtr connection(std::move(accepted).value());
      runtime::spawn_detached(loop.executor(), serve(connection, handles, serving), "peer connection");
    }
    --accepting;
  }
  static Task<void> serve(comm::CommPtr connection, ReceiveHandles h, std::shared_ptr<std::atomic<int>> count) {
    count->fetch_add(1);
    co_await serve_peer_connection(std::move(connection), std::move(h));
    count->fetch_sub(1);
  }

  void hold(const std::string& key, DataValue value) {
    DataSlot slot;
    slot.value = std::move(value);
    slot.size = 100;
    send_state->data.insert_or_assign(Key(key), std::move(slot));
  }
  void send(const std::vector<std::string>& keys, const std::string& to = "") {
    std::vector<Key> ks(keys.begin(), keys.end());
    SendContext ctx{StateAccess{send_lock, send_state}, fake_serialize(), manager};
    run(execute_send_data_to_worker_pipelined(std::move(ks), SharedString(to.empty() ? address : to), std::move(ctx)));
  }

  // The keys the receiver confirmed to the scheduler so far.
  std::set<std::string> confirmed() {
    std::lock_guard lock(executed->mu);
    std::set<std::string> out;
    for (const auto* m : messages<SchedulerMessage::DataReceived>(executed->list)) {
      EXPECT_EQ(m->from_worker.view(), "sender:1");
      for (const Key& k : m->keys) out.insert(k.str());
    }
    return out;
  }
  bool confirmed_all(size_t n) { return confirmed().size() >= n; }

  // Sends two values that fail together: the one report naming both keys,
  // from the sender to this receiver.
  Report send_two_for_one_report() {
    hold("a-1", sample_value("a-1", 4096));
    hold("b-2", sample_value("b-2", 10));
    send({"a-1", "b-2"});
    if (!run_until([&] { return !reports().empty(); })) {
      ADD_FAILURE() << "no report";
      return Report{};
    }
    const Report r = reports().at(0);
    EXPECT_EQ(std::set<std::string>(r.keys.begin(), r.keys.end()), (std::set<std::string>{"a-1", "b-2"}));
    EXPECT_EQ(r.from, "sender:1");
    EXPECT_EQ(r.to, address);
    return r;
  }

  std::shared_ptr<comm::Transport> transport;
  comm::Listener* listener = nullptr;
  std::string address;
  PipelineOptions options = PipelineOptions::from_settings();
  int accepting = 0;
  std::shared_ptr<std::atomic<int>> serving = std::make_shared<std::atomic<int>>(0);
  int64_t baseline = 0;

  std::shared_ptr<runtime::AsyncMutex> recv_lock = std::make_shared<runtime::AsyncMutex>();
  std::shared_ptr<WorkerStateData> recv_state;
  ReceiveHandles handles;
  std::shared_ptr<Executed> executed = std::make_shared<Executed>();
  std::shared_ptr<std::atomic<int>> io_checks = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<WorkerIoMetrics> send_metrics = std::make_shared<WorkerIoMetrics>();
  std::shared_ptr<runtime::AsyncMutex> send_lock = std::make_shared<runtime::AsyncMutex>();
  std::shared_ptr<WorkerStateData> send_state =
      std::make_shared<WorkerStateData>(Settings{SharedString("sender:1")});
  std::shared_ptr<SendPipelineManager> manager;
  ScratchDir dir;
};

// ---- Values pushed by a peer ---------------------------------------------------

enum class Store { kMemory, kDisk };

class PushTest : public PeerPair, public ::testing::WithParamInterface<std::tuple<Net, Store>> {};

// Whatever the transport, and whether the values land in memory or straight
// in spill files, they arrive bit-exact (header and every out-of-band
// buffer), are confirmed to the scheduler once, and the inbound gauge ends
// where it started.
TEST_P(PushTest, ValuesArriveBitExactAndAreConfirmed) {
  const auto [net, store] = GetParam();
  start(net);
  if (store == Store::kDisk) {
    // Far over a tiny limit: every batch goes to disk.
    recv_state->spill_directory = dir.path();
    recv_state->memory_limit = 1000;
    recv_state->managed_bytes = 5000;
  }
  const std::vector<std::string> keys{"x-1", "y-2", "z/3"};
  hold("x-1", sample_value("x-1", 1 << 20));
  hold("y-2", fake_value(to_bytes("h:y-2")));
  hold("z/3", sample_value("z/3", 1000));
  send(keys);
  ASSERT_TRUE(run_until([&] { return confirmed_all(keys.size()); }));
  EXPECT_EQ(confirmed(), std::set<std::string>(keys.begin(), keys.end()));

  run([&]() -> Task<void> {
    auto [ec, guard] = co_await recv_lock->async_lock(asio::as_tuple(asio::use_awaitable));
    for (const auto& key : keys) {
      const SerializedValue& want = serialized_of(send_state->data.at(Key(key)).value);
      if (store == Store::kMemory) {
        auto it = recv_state->data.find(Key(key));
        if (it == recv_state->data.end()) {
          ADD_FAILURE() << key << " not in memory";
          continue;
        }
        expect_same_value(serialized_of(it->second.value), want, key);
      } else {
        EXPECT_FALSE(recv_state->data.contains(Key(key))) << key;
        auto it = recv_state->spilled.find(Key(key));
        if (it == recv_state->spilled.end()) {
          ADD_FAILURE() << key << " not on disk";
          continue;
        }
        EXPECT_EQ(it->second.path.rfind(dir.path() + "/", 0), 0u) << it->second.path;
        EXPECT_TRUE(it->second.path.ends_with("_recv.spill")) << it->second.path;
        EXPECT_EQ(it->second.path.find("z/3"), std::string::npos) << "a key's separator reached the file name";
        auto file = read_spill_file_blocking(it->second.path);
        if (!file.ok()) {
          ADD_FAILURE() << file.error().message;
          continue;
        }
        expect_same_value(file->value, want, key);
      }
    }
    EXPECT_TRUE(recv_state->receiving_to_disk.empty());
    EXPECT_EQ(recv_state->receive_stats.recv_keys, keys.size());
  }());
  EXPECT_TRUE(reports().empty());
  EXPECT_GE(io_checks->load(), 1);
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Peers, PushTest,
                         ::testing::Combine(::testing::Values(Net::kChannel, Net::kTcp),
                                            ::testing::Values(Store::kMemory, Store::kDisk)),
                         [](const auto& info) {
                           return net_name(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Store::kMemory ? "Memory" : "Disk");
                         });

// A state lock someone else holds is waited for on both sides: the sender
// looks nothing up, the receiver stores and confirms nothing, and the data
// moves once the lock is let go.
struct HeldLockCase {
  std::string name;
  bool sender;  // whose lock is held
};

class HeldLockTest : public PeerPair, public ::testing::WithParamInterface<HeldLockCase> {};

TEST_P(HeldLockTest, NothingMovesPastAHeldStateLock) {
  start(Net::kTcp);
  const std::vector<std::string> keys{"held-1", "held-2"};
  for (const auto& key : keys) hold(key, sample_value(key, 1000));
  runtime::MutexGuard held = (GetParam().sender ? send_lock : recv_lock)->try_lock();
  ASSERT_TRUE(static_cast<bool>(held));
  // Not awaited here: with the sender's lock held it cannot end.
  SendContext ctx{StateAccess{send_lock, send_state}, fake_serialize(), manager};
  runtime::spawn_detached(loop.executor(),
                          execute_send_data_to_worker_pipelined({Key(keys[0]), Key(keys[1])}, SharedString(address),
                                                                std::move(ctx)),
                          "send");
  // Long enough for the data to cross had the lock not been held.
  run([&]() -> Task<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }());
  EXPECT_TRUE(confirmed().empty());
  EXPECT_TRUE(recv_state->data.empty());
  EXPECT_EQ(recv_state->receive_stats.recv_count, 0u);
  held.unlock();
  ASSERT_TRUE(run_until([&] { return confirmed_all(keys.size()); }));
  EXPECT_EQ(confirmed(), std::set<std::string>(keys.begin(), keys.end()));
  EXPECT_EQ(recv_state->data.size(), keys.size());
  EXPECT_TRUE(reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Sides, HeldLockTest,
                         ::testing::Values(HeldLockCase{"Sender", true}, HeldLockCase{"Receiver", false}),
                         [](const auto& info) { return info.param.name; });

class ReceiveFailureTest : public PeerPair, public ::testing::WithParamInterface<Net> {};

// A receive-to-disk write that fails ends its keys in one failure report
// naming the sender: none stays in flight, none is confirmed.
TEST_P(ReceiveFailureTest, FailedDiskWritesAreReportedAndLeaveNothingInFlight) {
  start(GetParam());
  recv_state->spill_directory = dir.file("missing/dir");
  recv_state->memory_limit = 1000;
  recv_state->managed_bytes = 5000;
  const Report r = send_two_for_one_report();
  EXPECT_EQ(r.reason.rfind("receive-to-disk write failed: ", 0), 0u) << r.reason;
  run_until([&] { return io_checks->load() >= 1; });
  EXPECT_TRUE(recv_state->receiving_to_disk.empty());
  EXPECT_TRUE(recv_state->spilled.empty());
  EXPECT_TRUE(confirmed().empty());
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
}

// A frame addressed to another worker is refused and logged: its sender has
// the wrong address for this port, and nothing of it is stored.
TEST_P(ReceiveFailureTest, AFrameForAnotherWorkerIsRefused) {
  LogRecorder logs;
  start(GetParam(), "tcp://10.1.2.3:4000");
  hold("a-1", sample_value("a-1", 4096));
  send({"a-1"});
  ASSERT_TRUE(run_until([&] { return logged(logs, "peer receive refused"); })) << logs.dump();
  EXPECT_TRUE(logged(logs, "for " + address + " from sender:1")) << logs.dump();
  EXPECT_TRUE(recv_state->data.empty());
  EXPECT_TRUE(confirmed().empty());
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
}

// A data request is answered with whole values, header and out-of-band
// buffers, for the keys held in memory only; a stray response is dropped
// and the connection stays open.
TEST_P(ReceiveFailureTest, DataRequestsAreAnsweredWithWholeValues) {
  LogRecorder logs;
  start(GetParam());
  DataSlot slot;
  slot.value = sample_value("a-1", 5000);
  recv_state->data.insert_or_assign(Key("a-1"), std::move(slot));
  const SerializedValue want = serialized_of(recv_state->data.at(Key("a-1")).value).clone();
  auto connected = run(transport->connect(address));
  ASSERT_TRUE(connected.ok());
  comm::CommPtr peer(std::move(connected).value());

  auto request = [&](std::vector<Key> keys) {
    auto sent = run(peer->send(Message(Message::PeerData{WorkerDataMessage(WorkerDataMessage::GetData{keys})})));
    EXPECT_TRUE(sent.ok());
    auto reply = run(peer->recv());
    EXPECT_TRUE(reply.ok());
    auto* data = std::get_if<Message::PeerData>(&reply.value());
    EXPECT_NE(data, nullptr);
    return std::get<WorkerDataMessage::GetDataResponse>(data->msg).data;
  };
  auto got = request({Key("a-1"), Key("missing"), Key("a-1")});
  ASSERT_EQ(got.size(), 1u);
  auto decoded = decode_serialized_value(got.at(Key("a-1")));
  ASSERT_TRUE(decoded.ok());
  expect_same_value(*decoded, want, "a-1");

  auto stray = run(peer->send(Message(Message::PeerData{WorkerDataMessage(WorkerDataMessage::GetDataResponse{})})));
  ASSERT_TRUE(stray.ok());
  EXPECT_TRUE(request({Key("missing")}).empty());
  EXPECT_TRUE(logged(logs, "Received GetDataResponse on listener - unexpected")) << logs.dump();
  peer.reset();
}

INSTANTIATE_TEST_SUITE_P(Peers, ReceiveFailureTest, ::testing::Values(Net::kChannel, Net::kTcp),
                         [](const auto& info) { return net_name(info.param); });

// ---- Over TCP only: frames still compressed, and a peer that never reads ----

class TcpReceiveTest : public PeerPair {
 protected:
  void SetUp() override { start(Net::kTcp); }
};

// A frame with a corrupt container is reported at once with all its keys and
// its gauge share given back; the connection goes on serving. Whether the
// frame was bound for memory or for spill files (decided before it is
// opened), nothing of it stays in the state.
class CorruptFrameTest : public PeerPair, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override { start(Net::kTcp); }
};

TEST_P(CorruptFrameTest, ACorruptFrameIsReportedAndTheConnectionGoesOn) {
  const bool to_disk = GetParam() == Store::kDisk;
  if (to_disk) {
    recv_state->spill_directory = dir.path();
    recv_state->memory_limit = 1000;
    recv_state->managed_bytes = 5000;
  }
  auto connected = run(transport->connect(address));
  ASSERT_TRUE(connected.ok());
  comm::CommPtr peer(std::move(connected).value());
  auto push = [&](bool corrupt) {
    comm::ByteBuffer container = comm::raw(random_bytes(1000, 3));
    if (corrupt) container.data()[container.size() - 1] ^= 1;
    std::vector<TransferEntry> entries;
    SerializedValue a;
    a.header = to_bytes("h:a");
    entries.emplace_back(Key("a-1"), std::move(a), 1000);
    SerializedValue b;
    b.header = to_bytes("h:b");
    entries.emplace_back(Key("b-2"), std::move(b), 5);
    comm::PreCompressedReceiveData payload;
    payload.buffers.resize(2);
    payload.buffers[0].push_back(std::move(container));
    auto sent = run(peer->send_precompressed(SharedString(address), std::move(entries), SharedString("sender:1"),
                                             now_ns(), std::move(payload)));
    EXPECT_TRUE(sent.ok());
  };
  push(true);
  ASSERT_TRUE(run_until([&] { return !reports().empty(); }));
  const Report r = reports().at(0);
  EXPECT_EQ(r.keys, (std::vector<std::string>{"a-1", "b-2"}));
  EXPECT_EQ(r.reason.rfind("peer receive decompress failed: ", 0), 0u) << r.reason;
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
  run([&]() -> Task<void> {
    auto [ec, guard] = co_await recv_lock->async_lock(asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(recv_state->receiving_to_disk.empty());
    EXPECT_TRUE(recv_state->data.empty());
    EXPECT_TRUE(recv_state->spilled.empty());
  }());

  push(false);
  ASSERT_TRUE(run_until([&] { return confirmed().size() == 2; }));
  if (to_disk) {
    auto file = read_spill_file_blocking(recv_state->spilled.at(Key("a-1")).path);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(buffers_of(file->value), std::vector<Bytes>{random_bytes(1000, 3)});
  } else {
    EXPECT_EQ(buffers_of(serialized_of(recv_state->data.at(Key("a-1")).value)),
              std::vector<Bytes>{random_bytes(1000, 3)});
  }
  EXPECT_TRUE(recv_state->receiving_to_disk.empty());
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
  peer.reset();
}

INSTANTIATE_TEST_SUITE_P(Placements, CorruptFrameTest, ::testing::Values(Store::kMemory, Store::kDisk),
                         [](const auto& info) { return info.param == Store::kMemory ? "Memory" : "Disk"; });

// A frame cut off part-way (its sender's write may well have completed) is
// reported at once with the keys whose records had begun, so the scheduler
// need not wait for the transfer's lease to send them again.
TEST_F(TcpReceiveTest, AFrameCutOffPartWayIsReportedWithItsKeys) {
  auto be32 = [](uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return out;
  };
  auto be64 = [&](uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); };
  auto text = [&](const std::string& t) { return be32(static_cast<uint32_t>(t.size())) + t; };
  std::string frame = std::string(1, '\1') + text(address) + text("sender:1") + be64(1) + be64(2) + be32(3);
  for (const char* key : {"a-1", "b-2"}) {
    const std::string container(comm::raw(random_bytes(1000, 4)).view());
    frame += text(key) + text("h") + be64(1000) + be32(1) + be64(container.size()) + container;
  }
  frame += text("c-3") + text("h");  // the third key's record stops in its header

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  ::close(fd);
  run(runtime::sleep_for(std::chrono::milliseconds(1)));  // the accept loop starts

  ASSERT_TRUE(run_until([&] { return !reports().empty(); }));
  const Report r = reports().at(0);
  EXPECT_EQ(r.keys, (std::vector<std::string>{"a-1", "b-2", "c-3"}));
  EXPECT_EQ(r.from, "sender:1");
  EXPECT_EQ(r.to, address);
  EXPECT_EQ(r.reason.rfind("peer receive cut off: ", 0), 0u) << r.reason;
  EXPECT_TRUE(confirmed().empty());
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
}

// A deserializer that throws fails the values of its frame, reported as one
// failure naming every key; nothing is stored and the gauge comes back.
TEST_F(TcpReceiveTest, AThrowingDeserializerFailsItsFrame) {
  handles.deserialize = [](SerializedValue) -> Result<DataValue> { throw std::runtime_error("no such class"); };
  const Report r = send_two_for_one_report();
  EXPECT_EQ(r.reason.rfind("peer receive deserialize failed: ", 0), 0u) << r.reason;
  EXPECT_NE(r.reason.find("no such class"), std::string::npos) << r.reason;
  ASSERT_TRUE(run_until([&] { return comm::incoming_transfer_bytes() == baseline; }));
  EXPECT_TRUE(recv_state->data.empty());
  EXPECT_TRUE(confirmed().empty());
}

// Frames of every size (opened with their values' deserialization in one job
// on the pool): a corrupt one is reported at once with all its keys, its
// gauge share comes back, and the next frame of the same size is stored whole.
struct OpenedWhereCase {
  const char* name;
  size_t value_bytes;
  bool zeros_zstd = false;  // a value that shrinks to a few wire bytes
};

class OpenedWhereTest : public PeerPair, public ::testing::WithParamInterface<OpenedWhereCase> {
 protected:
  void SetUp() override { start(Net::kTcp); }
};

TEST_P(OpenedWhereTest, ACorruptFrameIsReportedWhereverItIsOpened) {
  const size_t n = GetParam().value_bytes;
  auto connected = run(transport->connect(address));
  ASSERT_TRUE(connected.ok());
  comm::CommPtr peer(std::move(connected).value());
  auto push = [&](bool corrupt, const char* key) {
    const std::vector<uint8_t> bytes = GetParam().zeros_zstd ? std::vector<uint8_t>(n) : random_bytes(n, 9);
    comm::ByteBuffer container = GetParam().zeros_zstd ? comm::compress_zstd(bytes) : comm::raw(bytes);
    // A compressed container loses its tag: a flipped byte inside a zstd
    // stream need not be caught without a content checksum.
    if (corrupt) container.data()[GetParam().zeros_zstd ? 0 : container.size() / 2] ^= 1;
    std::vector<TransferEntry> entries;
    SerializedValue v;
    v.header = to_bytes("h");
    entries.emplace_back(Key(key), std::move(v), static_cast<int64_t>(n));
    comm::PreCompressedReceiveData payload;
    payload.buffers.resize(1);
    payload.buffers[0].push_back(std::move(container));
    auto sent = run(peer->send_precompressed(SharedString(address), std::move(entries), SharedString("sender:1"),
                                             now_ns(), std::move(payload)));
    EXPECT_TRUE(sent.ok());
  };
  push(true, "bad-1");
  ASSERT_TRUE(run_until([&] { return !reports().empty(); }));
  const Report r = reports().at(0);
  EXPECT_EQ(r.keys, (std::vector<std::string>{"bad-1"}));
  EXPECT_EQ(r.reason.rfind("peer receive decompress failed: ", 0), 0u) << r.reason;
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
  push(false, "good-1");
  ASSERT_TRUE(run_until([&] { return confirmed().size() == 1; }));
  const std::vector<uint8_t> expected = GetParam().zeros_zstd ? std::vector<uint8_t>(n) : random_bytes(n, 9);
  EXPECT_EQ(buffers_of(serialized_of(recv_state->data.at(Key("good-1")).value)), std::vector<Bytes>{expected});
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
  peer.reset();
}

INSTANTIATE_TEST_SUITE_P(Frames, OpenedWhereTest,
                         ::testing::Values(OpenedWhereCase{"OnTheLoop", 1000},
                                           OpenedWhereCase{"JustUnderTheLoopBound", (size_t{512} << 10) - 4096},
                                           OpenedWhereCase{"OnThePool", size_t{1} << 20},
                                           // Few wire bytes, many value bytes: on the pool.
                                           OpenedWhereCase{"SmallFrameLargeValues", size_t{16} << 20, true}),
                         [](const auto& info) { return info.param.name; });

// The answer to a data request is written without the state lock: a peer that
// asks and never reads does not freeze the worker's state.
TEST_F(TcpReceiveTest, APeerThatNeverReadsItsAnswerDoesNotHoldTheState) {
  auto serialized = std::make_shared<std::atomic<bool>>(false);
  handles.serialize = [serialized, inner = fake_serialize()](const DataValue& v) {
    serialized->store(true);
    return inner(v);
  };
  DataSlot slot;
  // Far more than the socket buffers of both ends hold.
  slot.value = fake_value(to_bytes("h:big"), {random_bytes(size_t{64} << 20, 5)});
  recv_state->data.insert_or_assign(Key("big"), std::move(slot));
  auto connected = run(transport->connect(address));
  ASSERT_TRUE(connected.ok());
  comm::CommPtr peer(std::move(connected).value());
  auto sent = run(peer->send(Message(Message::PeerData{WorkerDataMessage(WorkerDataMessage::GetData{{Key("big")}})})));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(run_until([&] { return serialized->load(); }));
  // The reply is now being written to a peer that does not read.
  loop.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(static_cast<bool>(recv_lock->try_lock()));
  // The reply still arrives whole once the peer reads.
  auto reply = run(peer->recv());
  ASSERT_TRUE(reply.ok());
  auto& data = std::get<WorkerDataMessage::GetDataResponse>(std::get<Message::PeerData>(reply.value()).msg).data;
  auto decoded = decode_serialized_value(data.at(Key("big")));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->buffers.at(0), random_bytes(size_t{64} << 20, 5));
  peer.reset();
}

// A peer that stops reading: the write time-out fails the transfer at once,
// and the next send to that peer dials a fresh connection, which delivers.
TEST_F(TcpReceiveTest, AStalledPeerTimesOutAndTheNextSendRedials) {
  auto listened = run(transport->listen("127.0.0.1:0"));
  ASSERT_TRUE(listened.ok());
  std::unique_ptr<comm::Listener> stalling = std::move(listened).value();
  const std::string stalled_address(stalling->address());
  ReceiveHandles h = handles;
  h.address = SharedString(stalled_address);
  // Its first connection is never read; later ones are served.
  auto accepted = std::make_shared<std::vector<comm::CommPtr>>();
  asio::co_spawn(
      loop.executor(),
      [](std::unique_ptr<comm::Listener> l, ReceiveHandles h, std::shared_ptr<std::vector<comm::CommPtr>> held,
         std::shared_ptr<std::atomic<int>> count, runtime::EventLoop& loop) -> Task<void> {
        for (;;) {
          auto next = co_await l->accept();
          if (!next.ok()) co_return;
          held->push_back(comm::CommPtr(std::move(next).value()));
          if (held->size() > 1) runtime::spawn_detached(loop.executor(), serve(held->back(), h, count), "peer");
        }
      }(std::move(stalling), h, accepted, serving, loop),
      asio::detached);
  options.timeout = PeerTimeout{0, 300'000'000};
  manager = std::make_shared<SendPipelineManager>(loop, pool, transport, send_metrics, collect_reports(),
                                                   SharedString("sender:1"), options);
  // Far more than the socket buffers of both ends hold, and incompressible.
  hold("big", fake_value(to_bytes("h:big"), {random_bytes(size_t{64} << 20, 9)}));
  hold("small", sample_value("small", 100));

  send({"big"}, stalled_address);
  ASSERT_TRUE(run_until([&] { return !reports().empty(); }));
  EXPECT_EQ(reports().at(0).keys, std::vector<std::string>{"big"});
  EXPECT_EQ(reports().at(0).reason, "write timed out after 300ms");
  EXPECT_EQ(reports().at(0).to, stalled_address);

  send({"small"}, stalled_address);
  ASSERT_TRUE(run_until([&] { return confirmed().contains("small"); }));
  EXPECT_EQ(accepted->size(), 2u);
  EXPECT_EQ(reports().size(), 1u);
  accepted->clear();
}

// A connection holds at most its receive permits of batches at once: with
// every batch stuck in deserialization, the ninth frame waits unread until
// one ends, and all arrive once they are let go.
TEST_F(TcpReceiveTest, PermitsBoundTheBatchesOfAConnection) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
  };
  auto gate = std::make_shared<Gate>();
  handles.deserialize = [gate, inner = fake_deserialize()](SerializedValue v) {
    std::unique_lock lock(gate->mu);
    ++gate->entered;
    // Bounded: a broken permit count fails the test instead of hanging it.
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    return inner(std::move(v));
  };
  runtime::BlockingPool wide(kReceivePermits + 4);
  handles.pool = &wide;
  // One frame per send.
  options.merge_limit = 0;
  manager = std::make_shared<SendPipelineManager>(loop, pool, transport, send_metrics, collect_reports(),
                                                   SharedString("sender:1"), options);
  constexpr size_t kFrames = kReceivePermits + 1;
  std::vector<std::string> keys;
  for (size_t i = 0; i < kFrames; ++i) {
    keys.push_back("k-" + std::to_string(i));
    hold(keys.back(), sample_value(keys.back(), 64));
    send({keys.back()});
  }
  auto entered = [&] {
    std::lock_guard lock(gate->mu);
    return gate->entered;
  };
  ASSERT_TRUE(run_until([&] { return entered() == static_cast<int>(kReceivePermits); }));
  loop.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(entered(), static_cast<int>(kReceivePermits));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(run_until([&] { return confirmed().size() == kFrames; }));
  EXPECT_EQ(entered(), static_cast<int>(kFrames));
  EXPECT_EQ(comm::incoming_transfer_bytes(), baseline);
  // The handles hold the wide pool: the connections must end first.
  TearDown();
  listener = nullptr;
}

// ---- The reserve of received bodies' pages ------------------------------------

// A worker counts the pages kept for the next received bodies as its own
// process memory: once it is short of memory they go back, before they could
// make it spill or pause; without a limit nothing asks for them.
struct KeptBodiesCase {
  const char* name;
  uint64_t limit;  // 0 for none
  uint64_t managed;
  uint64_t rss;
  bool paused;
  bool to_disk;
  bool give_back;
};

constexpr uint64_t kGiB = uint64_t{1} << 30;

const KeptBodiesCase kKeptBodiesCases[] = {
    {"NoLimitEvenWhenFull", 0, 100 * kGiB, 100 * kGiB, false, false, false},
    {"RoomToSpare", 64 * kGiB, kGiB, 2 * kGiB, false, false, false},
    // Process memory high but managed memory below the spill target: no spill.
    {"HighProcessLowManaged", 64 * kGiB, kGiB, 50 * kGiB, false, false, false},
    {"ManagedOverTheSpillFraction", 64 * kGiB, 40 * kGiB, 40 * kGiB, false, false, true},
    {"ProcessOverItsShareAndManagedOverTarget", 64 * kGiB, 26 * kGiB, 45 * kGiB, false, false, true},
    {"Paused", 64 * kGiB, kGiB, 2 * kGiB, true, false, true},
    {"ReceivingToDisk", 64 * kGiB, kGiB, 2 * kGiB, false, true, true},
};

class KeptBodiesTest : public ::testing::TestWithParam<KeptBodiesCase> {};

TEST_P(KeptBodiesTest, AWorkerShortOfMemoryGivesTheReserveBack) {
  const KeptBodiesCase& c = GetParam();
  WorkerStateData st(Settings{SharedString("w:1")});
  if (c.limit != 0) st.memory_limit = c.limit;
  st.managed_bytes = c.managed;
  st.process_rss_bytes = c.rss;
  st.paused = c.paused;
  EXPECT_EQ(bound_kept_bodies(st, c.to_disk), c.give_back);
}

INSTANTIATE_TEST_SUITE_P(States, KeptBodiesTest, ::testing::ValuesIn(kKeptBodiesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bound is the process's: a small limit keeps a small reserve, however
// many bodies are freed at once.
TEST(KeptBodies, AMemoryLimitBoundsTheReserve) {
  const size_t body = size_t{1} << 20;
  WorkerStateData st(Settings{SharedString("w:1")});
  st.memory_limit = kKeptBodiesLimitShare * 4 * body;
  EXPECT_FALSE(bound_kept_bodies(st, false));
  {
    std::vector<comm::ByteBuffer> freed;
    for (int i = 0; i < 16; ++i) freed.push_back(comm::ByteBuffer::mapped(body, 0));
  }
  EXPECT_LE(comm::detail::kept_mapping_bytes(), 4 * body);
  EXPECT_GT(comm::detail::kept_mapping_bytes(), 0u);
}

// The receive-bandwidth estimate: only batches of 4 MiB and more on the wire
// that took time, and samples no faster than 1e11 bytes a second; the first
// sample is taken whole, later ones move it a quarter of the way.
TEST(ReceiveNumbers, TheBandwidthEstimateTakesOnlyLargeTimedPlausibleSamples) {
  constexpr uint64_t kMiB4 = 4194304;
  struct Case {
    const char* name;
    double before;
    uint64_t wire_bytes, start_ns, recv_ns;
    double after;
  } cases[] = {
      {"one byte short of 4 MiB", 0.0, kMiB4 - 1, 0, 1'000'000'000, 0.0},
      {"4 MiB, the first sample", 0.0, kMiB4, 0, 1'000'000'000, double(kMiB4)},
      {"a later sample moves a quarter", 1e6, kMiB4, 0, 1'000'000'000, 0.25 * double(kMiB4) + 0.75e6},
      {"a negative estimate counts as none", -5.0, kMiB4, 0, 1'000'000'000, double(kMiB4)},
      {"no time taken", 1e6, kMiB4, 5, 5, 1e6},
      {"start after receipt", 1e6, kMiB4, 6, 5, 1e6},
      {"exactly 1e11 bytes a second", 0.0, 100'000'000, 0, 1'000'000, 1e11},
      {"faster than 1e11", 1e6, 100'000'001, 0, 1'000'000, 1e6},
  };
  for (const Case& c : cases) {
    WorkerIoMetrics m;
    m.recv_bandwidth_bps.store(c.before);
    update_recv_bandwidth(m, c.wire_bytes, c.start_ns, c.recv_ns);
    EXPECT_DOUBLE_EQ(m.recv_bandwidth_bps.load(), c.after) << c.name;
  }
}

// Receive-to-disk: with a memory limit and a spill directory, when the larger
// of managed and process memory, plus the inbound bytes in flight, is more
// than three quarters of the limit. Exactly three quarters stays in memory.
TEST(ReceiveNumbers, ABatchGoesToDiskPastThreeQuartersOfTheLimit) {
  struct Case {
    const char* name;
    uint64_t limit;  // 0: none
    bool spill_dir;
    uint64_t managed, rss;
    int64_t inbound;
    bool to_disk;
  } cases[] = {
      {"exactly three quarters", 1000, true, 750, 0, 0, false},
      {"one byte more", 1000, true, 751, 0, 0, true},
      {"process memory counts when larger", 1000, true, 100, 751, 0, true},
      {"inbound bytes count", 1000, true, 700, 0, 51, true},
      {"negative inbound counts as none", 1000, true, 750, 0, -500, false},
      {"a sum past the largest number saturates", 1000, true, UINT64_MAX, 0, 10, true},
      {"no memory limit", 0, true, 1'000'000, 0, 0, false},
      {"no spill directory", 1000, false, 1000, 0, 0, false},
  };
  for (const Case& c : cases) {
    WorkerStateData st(Settings{SharedString("w:1")});
    if (c.limit != 0) st.memory_limit = c.limit;
    if (c.spill_dir) st.spill_directory = "/nowhere";
    st.managed_bytes = c.managed;
    st.process_rss_bytes = c.rss;
    EXPECT_EQ(should_receive_to_disk(st, c.inbound), c.to_disk) << c.name;
  }
  WorkerStateData zero(Settings{SharedString("w:1")});
  zero.memory_limit = 0;  // a limit of 0 is no limit
  zero.spill_directory = "/nowhere";
  zero.managed_bytes = 10;
  EXPECT_FALSE(should_receive_to_disk(zero, 0));
}

}  // namespace
}  // namespace lorvik::worker::testing
