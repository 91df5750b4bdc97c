// The data-transfer frame: its exact bytes, the compressed and decompressed
// receive paths, the incoming-transfer gauge on every failure path, and
// opening a received frame whose containers are corrupt.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "comm/compression.h"
#include "comm/stream.h"
#include "core/tracing/span.h"
#include "core/util/text.h"
#include "comm_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;

SerializedValue value_of(std::string header, std::vector<std::string> buffers) {
  SerializedValue v;
  v.header.assign(header.begin(), header.end());
  for (auto& b : buffers) v.buffers.emplace_back(b.begin(), b.end());
  return v;
}

Message transfer(std::vector<TransferEntry> keys, uint64_t send_start = 11) {
  WorkerMessage::ReceiveData rd;
  rd.keys = std::move(keys);
  rd.from_worker = "tcp://src:1";
  rd.send_start_ns = send_start;
  rd.write_start_ns = 999;  // replaced by the writer's own time
  return Message::ToWorker{"tcp://dst:2", WorkerMessage(std::move(rd))};
}

// The checksum a read took for buffer `b` of `k`, if any: the list runs
// only as far as the last buffer that has one.
std::optional<uint32_t> arrival_crc(const KeyData& k, size_t b) {
  EXPECT_LE(k.data_crcs.size(), k.buffers.size()) << k.key.view();
  return b < k.data_crcs.size() ? k.data_crcs[b] : std::nullopt;
}

const WorkerMessage::ReceiveData& receive_data(const Message& m) {
  return std::get<WorkerMessage::ReceiveData>(std::get<Message::ToWorker>(m).msg);
}

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Builds a frame by hand: one key per entry, each buffer a container.
std::string frame_bytes(const std::vector<std::tuple<std::string, std::string, int64_t, std::vector<std::string>>>& keys,
                        std::string target = "dst", std::string source = "src") {
  std::string f(1, '\1');
  f += be32(static_cast<uint32_t>(target.size())) + target;
  f += be32(static_cast<uint32_t>(source.size())) + source;
  f += be64(1) + be64(2) + be32(static_cast<uint32_t>(keys.size()));
  for (const auto& [key, header, nbytes, containers] : keys) {
    f += be32(static_cast<uint32_t>(key.size())) + key;
    f += be32(static_cast<uint32_t>(header.size())) + header;
    f += be64(static_cast<uint64_t>(nbytes));
    f += be32(static_cast<uint32_t>(containers.size()));
    for (const auto& c : containers) f += be64(c.size()) + c;
  }
  return f;
}

std::string raw_container(std::string_view data) { return std::string(raw(as_bytes(data)).view()); }

class TransferTest : public ::testing::Test {
 protected:
  runtime::EventLoop loop;
  MemoryComm mc{loop};
  const Comm& comm() { return *mc.comm; }
  int64_t gauge0 = incoming_transfer_bytes();
};

TEST_F(TransferTest, FrameLayoutAndRoundTrip) {
  ScopedEnv raw_only("LORVIK_TCP_NO_COMPRESS", "1");
  MemoryPair pair(loop);
  std::vector<TransferEntry> keys;
  keys.emplace_back("k1", value_of("H1", {"abc", ""}), 7);
  keys.emplace_back("k2", value_of("", {}), -1);
  ASSERT_TRUE(run(loop, pair.a.comm->send(transfer(keys))).ok());
  const std::string w = pair.a_to_b->bytes;
  EXPECT_EQ(pair.a_to_b->writes, 1u) << "one gathered write for the whole frame";

  // Walk the frame by hand.
  size_t at = 0;
  auto take = [&](size_t n) {
    std::string s = w.substr(at, n);
    at += n;
    return s;
  };
  auto u32 = [&] {
    std::string s = take(4);
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint8_t(s[3]);
  };
  EXPECT_EQ(take(1), std::string(1, '\1'));
  EXPECT_EQ(take(u32()), "tcp://dst:2");
  EXPECT_EQ(take(u32()), "tcp://src:1");
  EXPECT_EQ(take(8), be64(11));
  take(8);  // write_start_ns: the writer's clock
  EXPECT_EQ(u32(), 2u);
  EXPECT_EQ(take(u32()), "k1");
  EXPECT_EQ(take(u32()), "H1");
  EXPECT_EQ(take(8), be64(7));
  EXPECT_EQ(u32(), 2u);
  std::string len = take(8);
  EXPECT_EQ(take(28 + 3), raw_container("abc"));
  len = take(8);
  EXPECT_EQ(take(28), raw_container(""));
  EXPECT_EQ(take(u32()), "k2");
  EXPECT_EQ(u32(), 0u);
  EXPECT_EQ(take(8), std::string(8, '\xff')) << "nbytes -1 as eight 0xFF bytes";
  EXPECT_EQ(u32(), 0u);
  EXPECT_EQ(at, w.size());

  auto got = run(loop, pair.b.comm->recv());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(std::get<Message::ToWorker>(*got).worker.view(), "tcp://dst:2");
  const auto& rd = receive_data(*got);
  EXPECT_EQ(rd.from_worker.view(), "tcp://src:1");
  EXPECT_EQ(rd.send_start_ns, 11u);
  EXPECT_NE(rd.write_start_ns, 999u);
  ASSERT_EQ(rd.keys.size(), 2u);
  const auto& v1 = std::get<1>(rd.keys[0]);
  EXPECT_EQ(text_of(v1.header), "H1");
  ASSERT_EQ(v1.buffers.size(), 2u);
  EXPECT_EQ(text_of(v1.buffers[0]), "abc");
  EXPECT_TRUE(v1.buffers[1].empty());
  EXPECT_EQ(std::get<2>(rd.keys[1]), -1);
  // The positive nbytes stay in the gauge for the consumer to give back.
  EXPECT_EQ(incoming_transfer_bytes() - gauge0, 7);
  add_incoming_transfer_bytes(-7);
}

TEST_F(TransferTest, EmptyTransferEndsAfterTheKeyCount) {
  MemoryPair pair(loop);
  ASSERT_TRUE(run(loop, pair.a.comm->send(transfer({}))).ok());
  EXPECT_EQ(pair.a_to_b->bytes.size(), 1u + 4 + 11 + 4 + 11 + 8 + 8 + 4);
  auto got = run(loop, pair.b.comm->recv_batch(10));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(receive_data(got->front()).keys.empty());
}

TEST_F(TransferTest, ZeroCopyBuffersWithoutOwnedOnesArriveAsHeaderOnly) {
  MemoryPair pair(loop);
  static const uint8_t borrowed[] = {1, 2, 3};
  SerializedValue v = value_of("h", {});
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{nullptr, borrowed, 3});
  std::vector<TransferEntry> keys;
  keys.emplace_back("k", std::move(v), 0);
  ASSERT_TRUE(run(loop, pair.a.comm->send(transfer(std::move(keys)))).ok());
  auto got = run(loop, pair.b.comm->recv());
  ASSERT_TRUE(got.ok());
  const auto& value = std::get<1>(receive_data(*got).keys[0]);
  EXPECT_EQ(text_of(value.header), "h");
  EXPECT_TRUE(value.buffers.empty());
}

TEST_F(TransferTest, CompressedBuffersRoundTripThroughBatchReceive) {
  MemoryPair pair(loop);
  std::string big(200000, 'a');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 13);
  std::vector<TransferEntry> keys;
  keys.emplace_back("k", value_of("h", {big}), 200000);
  ASSERT_TRUE(run(loop, pair.a.comm->send(transfer(keys))).ok());
  EXPECT_LT(pair.a_to_b->bytes.size(), big.size()) << "compressible data travels compressed";
  auto got = run(loop, pair.b.comm->recv_batch(10));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text_of(std::get<1>(receive_data(got->front()).keys[0]).buffers[0]), big);
  EXPECT_EQ(incoming_transfer_bytes() - gauge0, 200000);
  add_incoming_transfer_bytes(-200000);
}

TEST_F(TransferTest, RecvRawOpensSmallRawContainersAndHoldsTheGauge) {
  mc.in->feed(frame_bytes({{"a", "h", 5, {raw_container("xy")}}, {"b", "", -3, {}}}));
  auto raw_msg = run(loop, comm().recv_raw());
  ASSERT_TRUE(raw_msg.ok());
  ASSERT_FALSE(raw_msg->is_decoded());
  CompressedReceiveData& data = raw_msg->compressed();
  EXPECT_EQ(data.target.view(), "dst");
  EXPECT_EQ(data.source.view(), "src");
  EXPECT_EQ(data.send_start_ns, 1u);
  EXPECT_EQ(data.write_start_ns, 2u);
  EXPECT_NE(data.received_ns, 0u);
  ASSERT_EQ(data.keys.size(), 2u);
  // Whole in the read buffer, the small raw container came opened.
  EXPECT_TRUE(data.keys[0].buffers.empty());
  ASSERT_EQ(data.keys[0].opened.size(), 1u);
  EXPECT_EQ(text_of(data.keys[0].opened[0]), "xy");
  EXPECT_EQ(container_bytes(data.keys[0]), raw_container("xy").size());
  EXPECT_EQ(incoming_transfer_bytes() - gauge0, 5);
  auto msg = std::move(data).decompress();
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(text_of(std::get<1>(receive_data(*msg).keys[0]).buffers[0]), "xy");
  EXPECT_EQ(incoming_transfer_bytes() - gauge0, 5) << "decompress leaves the gauge alone";
  add_incoming_transfer_bytes(-5);
}

// A frame of three keys with one corrupt container: the error names every key
// of the frame in frame order, also those opened before the corrupt one.
struct CorruptKeyCase {
  const char* name;
  size_t corrupt;  // index of the key whose container is damaged
};

class TransferCorruptKeyTest : public TransferTest, public ::testing::WithParamInterface<CorruptKeyCase> {};

TEST_P(TransferCorruptKeyTest, ErrorNamesEveryKeyInFrameOrderAndTheNbytesSum) {
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<int64_t> nbytes = {10, 20, -1};
  std::vector<std::tuple<std::string, std::string, int64_t, std::vector<std::string>>> keys;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string container = raw_container("value " + names[i]);
    if (i == GetParam().corrupt) container.back() ^= 1;
    keys.emplace_back(names[i], "", nbytes[i], std::vector<std::string>{container});
  }
  mc.in->feed(frame_bytes(keys));
  auto raw_msg = run(loop, comm().recv_raw());
  ASSERT_TRUE(raw_msg.ok());
  auto msg = std::move(raw_msg->compressed()).decompress();
  ASSERT_FALSE(msg.ok());
  const ReceiveDataDecompressError& e = msg.error();
  std::vector<std::string> named;
  for (const SharedString& k : e.keys) named.push_back(k.str());
  EXPECT_EQ(named, names);
  EXPECT_EQ(e.nbytes, 30u);
  EXPECT_EQ(e.what(), "LZ4 decompress: invalid compressed data: raw checksum mismatch");
  EXPECT_EQ(e.to_string(), e.what());
  EXPECT_EQ(e.target.view(), "dst");
  EXPECT_EQ(e.source.view(), "src");
  add_incoming_transfer_bytes(-30);
}

INSTANTIATE_TEST_SUITE_P(Keys, TransferCorruptKeyTest,
                         ::testing::Values(CorruptKeyCase{"first", 0}, CorruptKeyCase{"middle", 1},
                                           CorruptKeyCase{"last", 2}),
                         [](const auto& info) { return info.param.name; });

// A raw container large enough to be checksummed while it is read: damage
// anywhere in its data, or in the checksum it carries, fails the frame as in
// a small one, however the reads cut it and whether its bytes are copied or
// lent; undamaged, it opens to its data.
struct LargeRawCase {
  const char* name;
  size_t flip;      // offset in the container of the damaged byte (SIZE_MAX: none)
  size_t max_read;  // the most one read returns (0: what is there)
  CompressedReceiveData::RawBytes raw_bytes;
};

class TransferLargeRawTest : public TransferTest, public ::testing::WithParamInterface<LargeRawCase> {};

TEST_P(TransferLargeRawTest, DamageAnywhereFailsTheFrame) {
  const LargeRawCase& c = GetParam();
  std::string data(300001, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& ch : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  std::string container = raw_container(data);
  if (c.flip != SIZE_MAX) container[c.flip] ^= 0x20;
  mc.in->max_read = c.max_read;
  mc.in->feed(frame_bytes({{"a", "h", 7, {raw_container("small")}}, {"b", "", 9, {container}}}));
  auto raw_msg = run(loop, comm().recv_raw());
  ASSERT_TRUE(raw_msg.ok()) << raw_msg.error().to_string();
  // Taken as the bytes arrived: the large container's, of the bytes as
  // received; none for the small one.
  const std::vector<KeyData>& keys = raw_msg->compressed().keys;
  EXPECT_EQ(arrival_crc(keys[0], 0), std::nullopt);
  EXPECT_EQ(keys[1].data_crcs, (std::vector<std::optional<uint32_t>>{crc32(as_bytes(container).subspan(28))}));
  auto msg = std::move(raw_msg->compressed()).decompress(c.raw_bytes);
  add_incoming_transfer_bytes(-16);
  if (c.flip != SIZE_MAX) {
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().what(), "LZ4 decompress: invalid compressed data: raw checksum mismatch");
    return;
  }
  ASSERT_TRUE(msg.ok()) << msg.error().what();
  const auto& value = std::get<1>(receive_data(*msg).keys[1]);
  std::string got;
  if (c.raw_bytes == CompressedReceiveData::RawBytes::kLend) {
    ASSERT_EQ(value.zero_copy_buffers.size(), 1u);
    got.assign(reinterpret_cast<const char*>(value.zero_copy_buffers[0].data), value.zero_copy_buffers[0].len);
  } else {
    ASSERT_EQ(value.buffers.size(), 1u);
    got = text_of(value.buffers[0]);
  }
  EXPECT_TRUE(got == data);
}

constexpr auto kCopy = CompressedReceiveData::RawBytes::kCopy;
constexpr auto kLend = CompressedReceiveData::RawBytes::kLend;

INSTANTIATE_TEST_SUITE_P(
    Damage, TransferLargeRawTest,
    ::testing::Values(LargeRawCase{"intact_copied", SIZE_MAX, 0, kCopy}, LargeRawCase{"intact_lent", SIZE_MAX, 977, kLend},
                      LargeRawCase{"stored_checksum", 25, 0, kLend}, LargeRawCase{"first_data_byte", 28, 0, kCopy},
                      // The first byte of the second step of a direct read.
                      LargeRawCase{"second_step", 28 + 131072, 0, kLend},
                      LargeRawCase{"last_byte_odd_reads", 28 + 300000, 977, kLend},
                      LargeRawCase{"middle_reads_past_a_step", 150000, 200003, kCopy}),
    [](const auto& info) { return info.param.name; });

// One key with buffers of both sizes: the checksum of its large raw buffer,
// taken as it arrived, belongs to that buffer alone, wherever it sits among
// small ones, and the key opens to every buffer as written.
struct MixedBuffersCase {
  const char* name;
  std::vector<bool> large;  // per buffer, in order
};

class TransferMixedBuffersTest : public TransferTest, public ::testing::WithParamInterface<MixedBuffersCase> {};

TEST_P(TransferMixedBuffersTest, ChecksumBelongsToItsBuffer) {
  const MixedBuffersCase& c = GetParam();
  std::vector<std::string> datas;
  std::vector<std::string> containers;
  for (size_t b = 0; b < c.large.size(); ++b) {
    datas.push_back(c.large[b] ? std::string(200000 + b, static_cast<char>('k' + b)) : str_cat("small ", b));
    containers.push_back(raw_container(datas.back()));
  }
  mc.in->feed(frame_bytes({{"a", "h", 3, containers}}));
  auto raw_msg = run(loop, comm().recv_raw());
  ASSERT_TRUE(raw_msg.ok()) << raw_msg.error().to_string();
  const KeyData& k = raw_msg->compressed().keys.at(0);
  for (size_t b = 0; b < c.large.size(); ++b) {
    const std::optional<uint32_t> want =
        c.large[b] ? std::optional<uint32_t>(crc32(as_bytes(containers[b]).subspan(28))) : std::nullopt;
    EXPECT_EQ(arrival_crc(k, b), want) << "buffer " << b;
  }
  auto msg = std::move(raw_msg->compressed()).decompress(kCopy);
  add_incoming_transfer_bytes(-3);
  ASSERT_TRUE(msg.ok()) << msg.error().what();
  const auto& value = std::get<1>(receive_data(*msg).keys.at(0));
  ASSERT_EQ(value.buffers.size(), datas.size());
  for (size_t b = 0; b < datas.size(); ++b) EXPECT_TRUE(text_of(value.buffers[b]) == datas[b]) << "buffer " << b;
}

INSTANTIATE_TEST_SUITE_P(Orders, TransferMixedBuffersTest,
                         ::testing::Values(MixedBuffersCase{"small_then_large", {false, true}},
                                           MixedBuffersCase{"large_then_small", {true, false}},
                                           MixedBuffersCase{"two_small_then_large", {false, false, true}},
                                           MixedBuffersCase{"large_small_large", {true, false, true}}),
                         [](const auto& info) { return info.param.name; });

// The decompression span names the frame's keys as well.
TEST_F(TransferTest, DecompressSpanNamesEveryKey) {
  enable_tracing(1000);
  (void)take_spans();
  mc.in->feed(frame_bytes({{"a", "", 1, {raw_container("one")}}, {"b", "", 1, {raw_container("two")}}}));
  auto raw_msg = run(loop, comm().recv_raw());
  ASSERT_TRUE(raw_msg.ok());
  auto msg = std::move(raw_msg->compressed()).decompress();
  ASSERT_TRUE(msg.ok());
  std::vector<SpanEvent> spans = take_spans();
  disable_tracing();
  add_incoming_transfer_bytes(-2);
  auto it = std::find_if(spans.begin(), spans.end(),
                         [](const SpanEvent& s) { return std::string_view(s.name) == "tcp.recv.decompress"; });
  ASSERT_NE(it, spans.end());
  EXPECT_EQ(it->keys, (std::vector<std::string>{"a", "b"}));
}

// recv and recv_batch have no consumer to give a failed frame's share back:
// they give it back themselves.
TEST_F(TransferTest, CorruptContainerThroughRecvAndRecvBatchRestoresTheGauge) {
  std::string bad = raw_container("x");
  bad.back() ^= 1;
  const std::string f = frame_bytes({{"a", "", 10, {bad}}});
  mc.in->feed(f + f);
  auto via_recv = run(loop, comm().recv());
  ASSERT_FALSE(via_recv.ok());
  EXPECT_EQ(via_recv.error().to_string(),
            "serialization error: LZ4 decompress: invalid compressed data: raw checksum mismatch");
  EXPECT_EQ(incoming_transfer_bytes(), gauge0);
  auto via_batch = run(loop, comm().recv_batch(10));
  ASSERT_FALSE(via_batch.ok());
  EXPECT_EQ(via_batch.error(), via_recv.error());
  EXPECT_EQ(incoming_transfer_bytes(), gauge0);
}

// Small containers of every kind, found whole in the read buffer: a key
// whose containers are all raw and intact opens to its data bit for bit; a
// damaged raw container fails the frame with the text it always had, also
// when an intact one precedes it in the same key; a compressed one opens
// later, beside raw ones in the same key.
struct SmallContainerCase {
  const char* name;
  std::vector<std::string> datas;
  std::vector<bool> compressed;  // per container
  size_t damage;                 // container whose last byte is flipped (SIZE_MAX: none)
  bool opened_on_arrival;
};

class TransferSmallContainerTest : public TransferTest, public ::testing::WithParamInterface<SmallContainerCase> {};

TEST_P(TransferSmallContainerTest, OpensBitExactOrFailsAsBefore) {
  const SmallContainerCase& c = GetParam();
  std::vector<std::string> containers;
  for (size_t b = 0; b < c.datas.size(); ++b) {
    containers.push_back(c.compressed[b] ? std::string(compress_parallel(as_bytes(c.datas[b])).view())
                                         : raw_container(c.datas[b]));
    if (b == c.damage) containers.back().back() ^= 1;
  }
  for (const auto raw_bytes : {CompressedReceiveData::RawBytes::kCopy, CompressedReceiveData::RawBytes::kLend}) {
    mc.in->feed(frame_bytes({{"k", "h", 3, containers}}));
    auto raw_msg = run(loop, comm().recv_raw());
    ASSERT_TRUE(raw_msg.ok()) << raw_msg.error().to_string();
    const KeyData& k = raw_msg->compressed().keys.at(0);
    EXPECT_EQ(!k.opened.empty(), c.opened_on_arrival);
    auto msg = std::move(raw_msg->compressed()).decompress(raw_bytes);
    add_incoming_transfer_bytes(-3);
    if (c.damage != SIZE_MAX) {
      ASSERT_FALSE(msg.ok());
      EXPECT_EQ(msg.error().what(), "LZ4 decompress: invalid compressed data: raw checksum mismatch");
      continue;
    }
    ASSERT_TRUE(msg.ok()) << msg.error().what();
    const auto& value = std::get<1>(receive_data(*msg).keys.at(0));
    EXPECT_EQ(text_of(value.header), "h");
    ASSERT_EQ(value.buffers.size(), c.datas.size());
    for (size_t b = 0; b < c.datas.size(); ++b) EXPECT_TRUE(text_of(value.buffers[b]) == c.datas[b]) << b;
  }
  EXPECT_EQ(incoming_transfer_bytes(), gauge0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TransferSmallContainerTest,
    ::testing::Values(
        SmallContainerCase{"raw", {std::string(1024, 'r')}, {false}, SIZE_MAX, true},
        SmallContainerCase{"raw_empty_data", {std::string()}, {false}, SIZE_MAX, true},
        SmallContainerCase{"several_raw", {"a", std::string(5000, 'b'), "c"}, {false, false, false}, SIZE_MAX, true},
        SmallContainerCase{"raw_damaged", {std::string(1024, 'r')}, {false}, 0, false},
        SmallContainerCase{"intact_then_damaged", {"first", "second"}, {false, false}, 1, false},
        SmallContainerCase{"compressed", {std::string(4000, 'z')}, {true}, SIZE_MAX, false},
        SmallContainerCase{"raw_beside_compressed", {"raw", std::string(4000, 'z')}, {false, true}, SIZE_MAX, false}),
    [](const auto& info) { return info.param.name; });

struct CutCase {
  const char* name;
  size_t keep;  // bytes of the frame delivered before the stream ends
  std::vector<std::string> lost;  // the keys the connection then names as cut off
};

class TransferCutTest : public TransferTest, public ::testing::WithParamInterface<CutCase> {};

// A truncated frame gives its gauge share back, and the connection names the
// frame's addresses and the keys whose records had begun, once.
TEST_P(TransferCutTest, TruncatedFrameLeavesTheGaugeAsItWasAndNamesItsKeys) {
  const std::string f = frame_bytes({{"a", "h", 100, {raw_container("one")}}, {"b", "h", 50, {raw_container("two")}}});
  const size_t keep = std::min(GetParam().keep, f.size() - 1);
  mc.in->feed(f.substr(0, keep));
  mc.in->finish();
  auto got = run(loop, comm().recv_raw());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), CommError::io("early eof"));
  EXPECT_EQ(incoming_transfer_bytes(), gauge0);
  std::optional<CutTransfer> cut = comm().take_cut_transfer();
  if (GetParam().lost.empty()) {
    EXPECT_FALSE(cut.has_value());
    return;
  }
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->target.view(), "dst");
  EXPECT_EQ(cut->source.view(), "src");
  std::vector<std::string> keys;
  for (const Key& k : cut->keys) keys.push_back(k.str());
  EXPECT_EQ(keys, GetParam().lost);
  EXPECT_FALSE(comm().take_cut_transfer().has_value());
}

// The frame: type, target and source (15 bytes), two times and the key
// count (20), then key "a" from byte 35 (its name complete at 40) and "b"
// after a's 39-byte container.
INSTANTIATE_TEST_SUITE_P(Cuts, TransferCutTest,
                         ::testing::Values(CutCase{"in_header", 10, {}}, CutCase{"in_first_key_name", 38, {}},
                                           CutCase{"after_first_nbytes", 47, {"a"}},
                                           CutCase{"in_first_container", 95, {"a"}},
                                           CutCase{"last_byte", 100000, {"a", "b"}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TransferTest, AWholeFrameLeavesNothingCutOff) {
  mc.in->feed(frame_bytes({{"a", "h", 100, {raw_container("one")}}}));
  ASSERT_TRUE(run(loop, comm().recv_raw()).ok());
  EXPECT_FALSE(comm().take_cut_transfer().has_value());
}

TEST_F(TransferTest, CloseWhileHalfReadRestoresTheGauge) {
  const std::string f = frame_bytes({{"a", "h", 100, {raw_container("one")}}, {"b", "h", 50, {raw_container("two")}}});
  mc.in->feed(f.substr(0, f.size() - 5));
  auto pending = start(loop, comm().recv_raw());
  run_ready(loop);
  ASSERT_FALSE(pending.done());
  EXPECT_EQ(incoming_transfer_bytes() - gauge0, 150);
  comm().close();
  run_until(loop, [&] { return pending.done(); });
  EXPECT_EQ(pending.value().error(), CommError::channel_closed());
  EXPECT_EQ(incoming_transfer_bytes(), gauge0);
}

TEST_F(TransferTest, BadTextAndOversizedLengthsAreRefused) {
  {
    mc.in->feed(frame_bytes({{"ok", "", 10, {}}, {"\xff", "", 10, {}}}));
    auto got = run(loop, comm().recv_raw());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), CommError::serialization("invalid utf-8 sequence of 1 bytes from index 0"));
    EXPECT_EQ(incoming_transfer_bytes(), gauge0);
  }
  {
    MemoryComm other(loop);
    const uint64_t old = max_frame_length();
    set_max_frame_length(1 << 20);
    std::string f = frame_bytes({{"k", "", 10, {}}});
    // Claim one buffer of 2^62 bytes, then send nothing more.
    f.replace(f.size() - 4, 4, be32(1));
    f += be64(uint64_t{1} << 62);
    other.in->feed(f);
    auto got = run(loop, other.comm->recv_raw());
    set_max_frame_length(old);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(),
              "serialization error: ReceiveData buffer length 4611686018427387904 exceeds the frame length limit "
              "of 1048576");
    EXPECT_EQ(incoming_transfer_bytes(), gauge0);
  }
}

// The three ways a consumer takes a frame off a stream. Each gives what the
// consumer would hand back to the gauge: every ReceiveData's positive nbytes.
enum class Receive { kRecv, kRecvRaw, kRecvBatch };

int64_t positive_sum(const Message& m) {
  const auto* tw = std::get_if<Message::ToWorker>(&m);
  const auto* rd = tw ? std::get_if<WorkerMessage::ReceiveData>(&tw->msg) : nullptr;
  int64_t sum = 0;
  if (rd) {
    for (const auto& entry : rd->keys) sum += std::max<int64_t>(std::get<2>(entry), 0);
  }
  return sum;
}

CommResult<int64_t> receive_one(runtime::EventLoop& loop, const Comm& c, Receive how) {
  switch (how) {
    case Receive::kRecv: {
      auto got = run(loop, c.recv());
      if (!got.ok()) return std::move(got).error();
      return positive_sum(*got);
    }
    case Receive::kRecvRaw: {
      auto got = run(loop, c.recv_raw());
      if (!got.ok()) return std::move(got).error();
      if (got->is_decoded()) return positive_sum(got->decoded());
      int64_t sum = 0;
      for (const KeyData& k : got->compressed().keys) sum += std::max<int64_t>(k.nbytes, 0);
      return sum;
    }
    case Receive::kRecvBatch: {
      auto got = run(loop, c.recv_batch(1));
      if (!got.ok()) return std::move(got).error();
      return positive_sum(got->front());
    }
  }
  return 0;
}

class TransferGaugeTest : public TransferTest, public ::testing::WithParamInterface<Receive> {};

// send_batch writes a ReceiveData as a message frame. Its consumer gives its
// nbytes back like any other, so reading it must have charged the gauge.
TEST_P(TransferGaugeTest, ReceiveDataInAMessageFrameHoldsItsShareLikeATransferFrame) {
  MemoryPair pair(loop);
  std::vector<TransferEntry> keys;
  keys.emplace_back("k1", value_of("h", {"abc"}), 7);
  keys.emplace_back("k2", value_of("", {}), -1);
  ASSERT_TRUE(run(loop, pair.a.comm->send_batch({transfer(keys)})).ok());
  ASSERT_EQ(pair.a_to_b->bytes[0], '\0') << "a message frame, not a data-transfer frame";
  auto released = receive_one(loop, *pair.b.comm, GetParam());
  ASSERT_TRUE(released.ok()) << released.error().to_string();
  EXPECT_EQ(*released, 7);
  EXPECT_EQ(incoming_transfer_bytes() - gauge0, 7);
  add_incoming_transfer_bytes(-*released);
}

// A peer declares each nbytes up to 2^63 - 1; two of them must not wrap the
// frame's sum, whichever frame carries them.
TEST_P(TransferGaugeTest, NbytesAddingUpPastInt64AreRefusedAndTheGaugeRestored) {
  const int64_t a = 4611686138686472192, b = 4611686018429222912;
  std::vector<TransferEntry> keys;
  keys.emplace_back("a", value_of("", {}), 5);
  keys.emplace_back("b", value_of("", {}), a);
  keys.emplace_back("c", value_of("", {}), b);
  const std::string frames[] = {frame_bytes({{"a", "", 5, {}}, {"b", "", a, {}}, {"c", "", b, {}}}),
                                frame(transfer(keys))};
  for (const std::string& f : frames) {
    MemoryComm c(loop);
    c.in->feed(f);
    auto got = receive_one(loop, *c.comm, GetParam());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(),
              "serialization error: ReceiveData nbytes add up past 9223372036854775807: 4611686138686472197 + "
              "4611686018429222912");
    EXPECT_EQ(incoming_transfer_bytes(), gauge0);
  }
}

std::string receive_name(const ::testing::TestParamInfo<Receive>& info) {
  switch (info.param) {
    case Receive::kRecv: return "recv";
    case Receive::kRecvRaw: return "recv_raw";
    case Receive::kRecvBatch: return "recv_batch";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Paths, TransferGaugeTest,
                         ::testing::Values(Receive::kRecv, Receive::kRecvRaw, Receive::kRecvBatch), receive_name);

// Frames that each fit may still add up past what the gauge holds: the frame
// that would wrap it is refused, and what it charged before is given back.
TEST_F(TransferTest, AFrameThatWouldWrapTheGaugeIsRefused) {
  const int64_t headroom = 5;
  add_incoming_transfer_bytes(INT64_MAX - headroom - gauge0);
  mc.in->feed(frame_bytes({{"a", "", 3, {}}, {"b", "", 10, {}}}));
  auto got = run(loop, comm().recv_raw());
  const int64_t after = incoming_transfer_bytes();
  add_incoming_transfer_bytes(-(INT64_MAX - headroom - gauge0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(),
            "serialization error: ReceiveData nbytes 10 would take incoming_transfer_bytes past 9223372036854775807");
  EXPECT_EQ(after, INT64_MAX - headroom);
  EXPECT_EQ(incoming_transfer_bytes(), gauge0);
}

TEST_F(TransferTest, SendPrecompressedWritesTheGivenContainersAndTakesTheWriteTime) {
  MemoryPair pair(loop);
  PreCompressedReceiveData payload;
  payload.buffers.resize(1);
  payload.buffers[0].push_back(raw(as_bytes("pre")));
  std::vector<TransferEntry> keys;
  keys.emplace_back("k", value_of("hdr", {"ignored"}), 3);
  auto times = run(loop, pair.a.comm->send_precompressed("dst", keys, "src", 42, std::move(payload)));
  ASSERT_TRUE(times.ok());
  auto got = run(loop, pair.b.comm->recv());
  ASSERT_TRUE(got.ok());
  const auto& rd = receive_data(*got);
  EXPECT_EQ(rd.send_start_ns, 42u);
  EXPECT_EQ(rd.write_start_ns, times->first);
  EXPECT_EQ(text_of(std::get<1>(rd.keys[0]).buffers[0]), "pre");
  add_incoming_transfer_bytes(-3);

  PreCompressedReceiveData none;
  auto mismatch = run(loop, pair.a.comm->send_precompressed("dst", keys, "src", 42, std::move(none)));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().detail, "precompressed key count mismatch: keys=1 compressed=0");
}

// A raw container written in place (its header built, the value's bytes
// sent from where they are) puts the same bytes on the wire as the whole
// container; a receiver that keeps values in process is lent large raw
// bytes in place, 16-byte aligned, and gets small ones copied.
TEST_F(TransferTest, InPlaceRawContainersWriteTheSameBytesAndAreLentAligned) {
  std::string big(kLendRawMin + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "whole container");
    MemoryPair pair(loop);
    PreCompressedReceiveData payload;
    payload.buffers.resize(2);
    if (in_place) {
      payload.buffers[0].push_back(raw_header(as_bytes(big)));
      payload.in_place = {{as_bytes(big)}, {}};
    } else {
      payload.buffers[0].push_back(raw(as_bytes(big)));
    }
    payload.buffers[1].push_back(raw(as_bytes("xy")));
    std::vector<TransferEntry> keys;
    keys.emplace_back("big", value_of("h", {}), 7);
    keys.emplace_back("small", value_of("", {}), 0);
    auto sent = run(loop, pair.a.comm->send_precompressed("dst", keys, "src", 42, std::move(payload)));
    ASSERT_TRUE(sent.ok());
    auto raw_msg = run(loop, pair.b.comm->recv_raw());
    ASSERT_TRUE(raw_msg.ok());
    ASSERT_FALSE(raw_msg->is_decoded());
    CompressedReceiveData& data = raw_msg->compressed();
    ASSERT_EQ(data.keys.size(), 2u);
    EXPECT_TRUE(data.keys[0].buffers[0].view() == raw(as_bytes(big)).view());
    auto msg = std::move(data).decompress(CompressedReceiveData::RawBytes::kLend);
    ASSERT_TRUE(msg.ok());
    const auto& rd = receive_data(*msg);
    const SerializedValue& lent = std::get<1>(rd.keys[0]);
    EXPECT_EQ(text_of(lent.header), "h");
    EXPECT_TRUE(lent.buffers.empty());
    ASSERT_EQ(lent.zero_copy_buffers.size(), 1u);
    const auto bytes = lent.zero_copy_buffers[0].bytes();
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == big);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 16, 0u);
    const SerializedValue& copied = std::get<1>(rd.keys[1]);
    EXPECT_TRUE(copied.zero_copy_buffers.empty());
    ASSERT_EQ(copied.buffers.size(), 1u);
    EXPECT_EQ(text_of(copied.buffers[0]), "xy");
    add_incoming_transfer_bytes(-7);
  }
}

// A frame of many small values (more pieces than one gathered system call
// takes) is written with its small pieces joined: the bytes on the wire are
// the frame as built, large and in-place pieces included, and a failed
// write still names the field it stopped in and counts only whole fields.
class ManyPiecesTest : public TransferTest {
 protected:
  static constexpr size_t kKeys = 150;
  std::string big = "big-start" + std::string(20 * 1024, 'B');  // above the joining limit
  std::string tail = "tail-start" + std::string(3000, 'T');     // written in place
  std::vector<TransferEntry> keys;
  PreCompressedReceiveData payload;
  std::string expected;

  void SetUp() override {
    std::vector<std::tuple<std::string, std::string, int64_t, std::vector<std::string>>> spec;
    for (size_t i = 0; i < kKeys; ++i) {
      const std::string key = "key-" + std::to_string(i);
      const std::string header(i % 3, 'h');
      std::string data(i * 13 % 1500, static_cast<char>('a' + i % 26));
      if (i == 70) data = "marker-data";
      std::vector<std::string> containers;
      std::vector<ByteBuffer> built;
      std::vector<std::span<const uint8_t>> tails;
      if (i == 40) {
        containers.push_back(raw_container(big));
        built.push_back(raw(as_bytes(big)));
      } else if (i == 90) {
        containers.push_back(raw_container(tail));
        built.push_back(raw_header(as_bytes(tail)));
        tails.push_back(as_bytes(tail));
      } else {
        containers.push_back(raw_container(data));
        built.push_back(raw(as_bytes(data)));
      }
      if (i % 5 == 0) {
        containers.emplace_back();
        built.emplace_back();
      }
      spec.emplace_back(key, header, static_cast<int64_t>(i), containers);
      keys.emplace_back(SharedString(key), value_of(header, {}), static_cast<int64_t>(i));
      payload.buffers.push_back(std::move(built));
      payload.in_place.push_back(std::move(tails));
    }
    expected = frame_bytes(spec);
  }
  // The frame bytes with the two times the writer puts in replaced by
  // those of the hand-built frame.
  std::string written_with_builder_times() {
    std::string out = mc.out->bytes;
    const size_t times_at = 1 + 4 + 3 + 4 + 3;
    if (out.size() >= times_at + 16) out.replace(times_at, 16, be64(1) + be64(2));
    return out;
  }
};

TEST_F(ManyPiecesTest, TheFrameGoesOutAsBuilt) {
  auto sent = run(loop, comm().send_precompressed("dst", keys, "src", 1, std::move(payload)));
  ASSERT_TRUE(sent.ok()) << sent.error().what();
  EXPECT_TRUE(written_with_builder_times() == expected);
}

struct FailPoint {
  const char* name;
  std::string marker;  // unique text in the frame
  int64_t into;        // where the write stops, from the marker's start
  int64_t whole;       // where the last whole field ends, from the marker's start
  std::string label;
};

class ManyPiecesFailTest : public ManyPiecesTest, public ::testing::WithParamInterface<FailPoint> {};

TEST_P(ManyPiecesFailTest, AFailedWriteNamesTheFieldItStoppedIn) {
  const FailPoint& p = GetParam();
  const size_t at = expected.find(p.marker);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(expected.find(p.marker, at + 1), std::string::npos);
  mc.out->write_error = error_code(EPIPE, boost::system::system_category());
  mc.out->fail_after = static_cast<size_t>(static_cast<int64_t>(at) + p.into);
  const uint64_t before = stream_bytes_written();
  auto failed = run(loop, comm().send_precompressed("dst", keys, "src", 1, std::move(payload)));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().what().starts_with("io error: writing " + p.label + ": Broken pipe"))
      << failed.error().what();
  EXPECT_EQ(stream_bytes_written() - before, static_cast<uint64_t>(static_cast<int64_t>(at) + p.whole));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ManyPiecesFailTest,
    ::testing::Values(FailPoint{"key", "key-120", 3, 0, "ReceiveData key"},
                      FailPoint{"key_length", "key-121", -2, -4, "ReceiveData key length"},
                      FailPoint{"joined_buffer", "marker-data", 4, -static_cast<int64_t>(kRawHeaderSize), "ReceiveData buffer"},
                      FailPoint{"large_buffer", "big-start", 100, -static_cast<int64_t>(kRawHeaderSize), "ReceiveData buffer"},
                      FailPoint{"in_place_tail", "tail-start", 10, 0, "ReceiveData buffer"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TransferTest, WriteFailureNamesTheField) {
  mc.out->write_error = error_code(EPIPE, boost::system::system_category());
  mc.out->fail_after = 1 + 4 + 3 + 4;  // type, target length, target, source length
  PreCompressedReceiveData payload;
  auto failed = run(loop, comm().send_precompressed("dst", {}, "src", 1, std::move(payload)));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().what().starts_with("io error: writing ReceiveData source: Broken pipe")) << failed.error().what();
}

// ---- Records of small values ---------------------------------------------

using Record = std::tuple<std::string, std::string, int64_t, std::vector<std::string>>;

// Records of every shape a frame of small values holds: no buffer, several,
// an empty container, a negative or zero declared size, a key of several
// bytes per character, a header and a container just under the size taken
// in place.
std::vector<Record> small_records() {
  std::vector<Record> keys;
  keys.emplace_back("plain", "hdr", 7, std::vector<std::string>{raw_container("abc")});
  keys.emplace_back("none", "", -4, std::vector<std::string>{});
  keys.emplace_back("k\xc3\xa9y-\xe2\x82\xac", std::string(300, 'h'), 0,
                    std::vector<std::string>{raw_container("one"), std::string(), raw_container(std::string(999, 'z'))});
  keys.emplace_back("edge", "", 11, std::vector<std::string>{std::string(kLendRawMin - 1, 'q')});
  for (int i = 0; i < 40; ++i) {
    keys.emplace_back(str_cat("many-", i), str_cat("h", i), i, std::vector<std::string>{raw_container(str_cat("v", i))});
  }
  return keys;
}

// How the frame reaches the reader: whole, in short reads, or trickling in
// while the reader waits, so that records are found whole in the read buffer,
// cut at every field, or both.
struct RecordFeed {
  const char* name;
  size_t max_read;
  size_t feed_chunk;
};

class TransferRecordTest : public TransferTest, public ::testing::WithParamInterface<RecordFeed> {
 protected:
  void deliver(const std::string& bytes) {
    const RecordFeed& c = GetParam();
    mc.in->max_read = c.max_read;
    if (c.feed_chunk == 0) {
      mc.in->feed(bytes);
      return;
    }
    asio::co_spawn(
        loop.executor(),
        [this, bytes, chunk = c.feed_chunk]() -> Task<void> {
          for (size_t at = 0; at < bytes.size(); at += chunk) {
            mc.in->feed(std::string_view(bytes).substr(at, chunk));
            co_await asio::post(loop.executor(), asio::use_awaitable);
          }
        },
        asio::detached);
  }
};

// Every record arrives as written, field for field, the gauge holds the
// positive declared sizes, and each byte is counted as read once.
TEST_P(TransferRecordTest, EveryRecordArrivesAsWritten) {
  const std::vector<Record> keys = small_records();
  const std::string bytes = frame_bytes(keys) + frame(client_closed("after"));
  const uint64_t read0 = stream_bytes_read();
  deliver(bytes);
  auto got = run(loop, comm().recv_raw());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_FALSE(got->is_decoded());
  const CompressedReceiveData& data = got->compressed();
  ASSERT_EQ(data.keys.size(), keys.size());
  int64_t declared = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& [key, header, nbytes, containers] = keys[i];
    const KeyData& k = data.keys[i];
    EXPECT_EQ(k.key.view(), key) << i;
    EXPECT_EQ(text_of(k.header), header) << key;
    EXPECT_EQ(k.nbytes, nbytes) << key;
    // A record found whole comes opened when its containers are all small
    // and raw; otherwise it keeps its containers as they came.
    uint64_t wire = 0;
    for (const std::string& c : containers) wire += c.size();
    EXPECT_EQ(container_bytes(k), wire) << key;
    if (k.buffers.empty() && !containers.empty()) {
      ASSERT_EQ(k.opened.size(), containers.size()) << key;
      for (size_t b = 0; b < containers.size(); ++b) {
        const std::string data = containers[b].empty() ? std::string() : containers[b].substr(kRawHeaderSize);
        EXPECT_TRUE(text_of(k.opened[b]) == data) << key << " buffer " << b;
      }
    } else {
      EXPECT_TRUE(k.opened.empty()) << key;
      ASSERT_EQ(k.buffers.size(), containers.size()) << key;
      for (size_t b = 0; b < containers.size(); ++b) {
        EXPECT_TRUE(std::string(k.buffers[b].view()) == containers[b]) << key << " buffer " << b;
      }
    }
    for (size_t b = 0; b < containers.size(); ++b) EXPECT_EQ(arrival_crc(k, b), std::nullopt) << key << " " << b;
    declared += std::max<int64_t>(nbytes, 0);
  }
  EXPECT_EQ(incoming_transfer_bytes() - gauge0, declared);
  auto last = run(loop, comm().recv());
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  EXPECT_EQ(encoded(*last), encoded(client_closed("after")));
  EXPECT_EQ(stream_bytes_read() - read0, bytes.size());
  add_incoming_transfer_bytes(-declared);
}

// A bad record behind good ones fails the frame with the same text however
// the bytes arrive, and the gauge gets back what the good ones charged.
TEST_P(TransferRecordTest, ABadRecordBehindGoodOnesFailsAsAlone) {
  const uint64_t old = max_frame_length();
  set_max_frame_length(1 << 20);
  struct Bad {
    std::string bytes;  // appended after three good records
    std::string error;
  };
  const std::string limit = "exceeds the frame length limit of 1048576";
  const std::vector<Bad> bads{
      {be32(2) + "\xc3(", "serialization error: invalid utf-8 sequence of 1 bytes from index 0"},
      {be32((1 << 20) + 1), str_cat("serialization error: ReceiveData key length 1048577 ", limit)},
      {be32(1) + "k" + be32((1 << 20) + 1), str_cat("serialization error: ReceiveData header length 1048577 ", limit)},
      {be32(1) + "k" + be32(0) + be64(uint64_t{INT64_MAX}),
       "serialization error: ReceiveData nbytes add up past 9223372036854775807: 30 + 9223372036854775807"},
      {be32(1) + "k" + be32(0) + be64(1) + be32(2) + be64(3) + "abc" + be64((1 << 20) + 1),
       str_cat("serialization error: ReceiveData buffer length 1048577 ", limit)},
  };
  for (const Bad& bad : bads) {
    MemoryComm c(loop);
    std::vector<Record> good{{"a", "h", 10, {raw_container("x")}}, {"b", "", 20, {}}, {"c", "", -5, {}}};
    std::string f = frame_bytes(good);
    f.replace(f.find(be32(3) + be32(1) + "a"), 4, be32(4));  // one key more than the good ones
    f += bad.bytes;
    c.in->max_read = GetParam().max_read;
    c.in->feed(f);
    auto got = run(loop, c.comm->recv_raw());
    ASSERT_FALSE(got.ok()) << bad.error;
    EXPECT_EQ(got.error().to_string(), bad.error);
    EXPECT_EQ(incoming_transfer_bytes(), gauge0) << bad.error;
  }
  set_max_frame_length(old);
}

INSTANTIATE_TEST_SUITE_P(Feeds, TransferRecordTest,
                         ::testing::Values(RecordFeed{"whole", 0, 0}, RecordFeed{"reads_of_one_byte", 1, 0},
                                           RecordFeed{"odd_reads", 37, 0}, RecordFeed{"trickling_in", 0, 29}),
                         [](const auto& info) { return info.param.name; });

// ---- Reads cut anywhere --------------------------------------------------

// How the stream hands out two transfer frames and a message frame behind
// them: all at once, in reads of a bounded size, or arriving in chunks while
// the reader waits.
struct ReadCutCase {
  const char* name;
  size_t max_read;    // the most one read returns (0: what is there)
  size_t feed_chunk;  // bytes arriving per turn of the loop (0: all at once)
};

class TransferReadCutTest : public TransferTest, public ::testing::WithParamInterface<ReadCutCase> {};

// Containers of every size around the point where a body is read straight
// into its own buffer (64 KiB) and the read-ahead behind such a read (4 KiB),
// and of several read buffers: the bytes a read takes past one body must be
// the next key's or the next frame's, in order, and counted once.
TEST_P(TransferReadCutTest, EveryValueAndTheFrameBehindArriveIntact) {
  const ReadCutCase& c = GetParam();
  const std::vector<size_t> sizes{kRawHeaderSize, kRawHeaderSize + 1, 4095,   4096,   4097,    65535, 65536,
                                  65537,          196608,             196609, 300001, 1 << 20, 70000, 100};
  uint64_t state = 88172645463325252ull;
  auto data_of = [&](size_t n) {
    std::string d(n, '\0');
    for (auto& ch : d) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      ch = static_cast<char>(state);
    }
    return d;
  };
  std::vector<std::vector<std::string>> values(2);
  std::string all;
  for (int f = 0; f < 2; ++f) {
    std::vector<std::tuple<std::string, std::string, int64_t, std::vector<std::string>>> keys;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const size_t container = f == 0 ? sizes[i] : sizes[sizes.size() - 1 - i];
      values[f].push_back(data_of(container >= kRawHeaderSize ? container - kRawHeaderSize : 0));
      keys.emplace_back(str_cat("k", f, "-", i), "h", 0, std::vector<std::string>{raw_container(values[f].back())});
    }
    all += frame_bytes(keys);
  }
  all += frame(client_closed("after"));

  mc.in->max_read = c.max_read;
  const uint64_t read0 = stream_bytes_read();
  if (c.feed_chunk == 0) {
    mc.in->feed(all);
  } else {
    asio::co_spawn(
        loop.executor(),
        [&]() -> Task<void> {
          for (size_t at = 0; at < all.size(); at += c.feed_chunk) {
            mc.in->feed(std::string_view(all).substr(at, c.feed_chunk));
            co_await asio::post(loop.executor(), asio::use_awaitable);
          }
        },
        asio::detached);
  }
  for (int f = 0; f < 2; ++f) {
    auto got = run(loop, comm().recv());
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const auto& rd = receive_data(*got);
    ASSERT_EQ(rd.keys.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(std::get<0>(rd.keys[i]).view(), str_cat("k", f, "-", i));
      const auto& buffers = std::get<1>(rd.keys[i]).buffers;
      ASSERT_EQ(buffers.size(), 1u);
      EXPECT_TRUE(text_of(buffers[0]) == values[f][i]) << "frame " << f << " key " << i;
    }
  }
  auto last = run(loop, comm().recv());
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  EXPECT_EQ(encoded(*last), encoded(client_closed("after")));
  EXPECT_EQ(stream_bytes_read() - read0, all.size());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, TransferReadCutTest,
    ::testing::Values(ReadCutCase{"all_at_once", 0, 0}, ReadCutCase{"odd_reads", 977, 0},
                      ReadCutCase{"reads_of_the_read_ahead", 4096, 0}, ReadCutCase{"reads_past_a_direct_body", 65537, 0},
                      ReadCutCase{"reads_longer_than_a_step", 200003, 0},
                      ReadCutCase{"arriving_in_odd_chunks", 0, 7919}, ReadCutCase{"arriving_in_large_chunks", 0, 300007},
                      ReadCutCase{"odd_reads_of_odd_chunks", 5003, 65521}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lorvik::comm
