// Stream framing over an in-memory stream whose buffered bytes each test
// sets exactly: frame types and the compression threshold, batching, partial
// frames, bad frames inside a batch, length limits, close and write errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "comm/compression.h"
#include "comm/stream.h"
#include "comm_test_util.h"
#include "core/tracing/span.h"

namespace lorvik::comm {
namespace {

using namespace testing;

// Shared fixture: mc.in is what the comm under test reads from and mc.out records what it writes.
// send, recv and recv_batch go through run and hand back a finished result, so they suit
// operations that can complete with what is already fed. A test that needs a receive to stay
// blocked uses start with run_ready instead.
class FramingTest : public ::testing::Test {
 protected:
  // The loop must be declared before mc: mc is built with it, and members are destroyed in reverse
  // order, so the loop also outlives the comm.
  runtime::EventLoop loop;
  MemoryComm mc{loop};
  const Comm& comm() { return *mc.comm; }

  CommStatus send(Message m) { return run(loop, comm().send(std::move(m))); }
  CommResult<std::vector<Message>> recv_batch(size_t max) { return run(loop, comm().recv_batch(max)); }
  CommResult<Message> recv() { return run(loop, comm().recv()); }
  // A copy of the bytes written so far, not just the last send; a test that compares sends one by
  // one has to clear mc.out->bytes in between.
  std::string written() { return mc.out->bytes; }
};

TEST_F(FramingTest, SmallMessageIsTypeZeroWithBigEndianLength) {
  Message m = client_closed("abc");
  ASSERT_TRUE(send(m).ok());
  // The body is 19 bytes for a three-letter name, so the whole frame is 1 + 4 + 19 = 24 bytes. The
  // byte counter and write error tests below rely on the same sizes.
  EXPECT_EQ(written(), std::string(1, '\0') + be32(19) + encoded(m));
  EXPECT_EQ(mc.out->writes, 1u) << "type, length and body leave in one gathered write";
}

struct ThresholdCase {
  // Size of the message's encoding before any compression; this is what is held against the
  // threshold, not the size that ends up on the wire.
  size_t encoding_size;
  std::optional<std::string> no_compress;      // LORVIK_NO_COMPRESS
  std::optional<std::string> tcp_no_compress;  // LORVIK_TCP_NO_COMPRESS
  uint8_t type;
  int codec;  // container codec of a type-2 body, -1 for type 0
};

class ThresholdTest : public FramingTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, TypeAndContainerFollowSizeAndPolicy) {
  const auto& c = GetParam();
  // Both variables are set up for each case, including the unset ones, so a value in the
  // developer's own environment cannot change the outcome. They have to be in place before the
  // send, which is where the policy takes effect.
  ScopedEnv a("LORVIK_NO_COMPRESS", c.no_compress);
  ScopedEnv b("LORVIK_TCP_NO_COMPRESS", c.tcp_no_compress);
  Message m = sized_message(c.encoding_size);
  ASSERT_TRUE(send(m).ok());
  const std::string w = written();
  ASSERT_GE(w.size(), 5u);
  EXPECT_EQ(static_cast<uint8_t>(w[0]), c.type);
  // Rebuilds the length from bytes 1 to 4, most significant first. For the 4095 case they are 00
  // 00 0F FF, and the next check then wants a frame of 5 + 4095 = 4100 bytes.
  const uint32_t len = (uint8_t(w[1]) << 24) | (uint8_t(w[2]) << 16) | (uint8_t(w[3]) << 8) | uint8_t(w[4]);
  ASSERT_EQ(w.size(), 5u + len);
  const std::string body = w.substr(5);
  if (c.type == 0) {
    EXPECT_EQ(body, encoded(m));
  } else {
    // A type-2 body is a container even when compression is turned off: the policy changes the
    // codec inside it from 1 to 0, never the frame type. That is why the reader can open both
    // without knowing the sender's settings.
    EXPECT_EQ(container_codec(as_bytes(body)), c.codec);
    auto opened = decompress(as_bytes(body));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened->view()), encoded(m));
  }
  // And the reader takes it back.
  mc.in->feed(w);
  auto back = recv();
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(encoded(*back), encoded(m));
}

// 4095 and 4096 pin the threshold as inclusive: the first is sent as type 0, the second as type 2.
// The variables count only when they are exactly "1"; "yes" and "1 " with a trailing space leave
// codec 1 in use.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ThresholdTest,
    ::testing::Values(ThresholdCase{4095, std::nullopt, std::nullopt, 0, -1},
                      ThresholdCase{4096, std::nullopt, std::nullopt, 2, 1},
                      ThresholdCase{4096, std::nullopt, "1", 2, 0}, ThresholdCase{4096, "1", std::nullopt, 2, 0},
                      ThresholdCase{4096, "yes", std::nullopt, 2, 1}, ThresholdCase{4096, "1 ", std::nullopt, 2, 1},
                      ThresholdCase{100000, std::nullopt, std::nullopt, 2, 1}));

TEST_F(FramingTest, BatchIsOneWriteOfConsecutiveFrames) {
  std::vector<Message> batch;
  batch.push_back(client_closed("a"));
  batch.push_back(sized_message(5000));
  batch.push_back(client_closed("c"));
  ASSERT_TRUE(run(loop, comm().send_batch(std::move(batch))).ok());
  EXPECT_EQ(mc.out->writes, 1u);
  const std::string w = written();
  // A one-letter client gives a 17-byte body, so its frame is 22 bytes and the second frame's type
  // sits at offset 22. The middle frame is compressed and its length is not fixed here, so the
  // third one is located from the end.
  EXPECT_EQ(w.substr(0, 22), frame(client_closed("a")));
  EXPECT_EQ(uint8_t(w[22]), 2);
  EXPECT_EQ(w.substr(w.size() - 22), frame(client_closed("c")));
  // The peer reads three messages back in order.
  mc.in->feed(w);
  auto got = recv_batch(100);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(encoded((*got)[1]), encoded(sized_message(5000)));
}

// A result whose value lends its 1 MiB buffer from memory the message does not own.
struct LentValue {
  std::string bytes = std::string(size_t{1} << 20, 'v');
  Message message() const {
    SerializedValue v;
    v.header = {9, 9};
    // The null owner means nothing keeps the memory alive on the message's behalf. The frame must
    // still equal the one built from owned(), where the same bytes sit in buffers instead.
    v.zero_copy_buffers.push_back(ZeroCopyBuffer{nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return Message::ToClient{"c", ClientMessage::TaskResult{"k", std::move(v)}};
  }
  // The same value owning a copy of its bytes.
  Message owned() const {
    SerializedValue v;
    v.header = {9, 9};
    v.buffers.emplace_back(bytes.begin(), bytes.end());
    return Message::ToClient{"c", ClientMessage::TaskResult{"k", std::move(v)}};
  }
};

// Large byte strings are compressed from where they lie, into the container
// the whole encoding gives; alone or in a batch, and the reader's value
// borrows its large buffer from the frame it came in.
TEST_F(FramingTest, LargeValuesFrameAsTheirEncodingAndComeBackBorrowed) {
  LentValue lent;
  std::string big(300'000, 's');
  // Overwrites every seventh byte with the low byte of its index, so the data is not one long run
  // of a single letter and misplaced pieces show up in the comparison.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  SchedulerMessage::UpdateGraph g;
  g.tasks.resize(1);
  g.tasks[0].key = "t";
  g.tasks[0].run_spec = SharedBytes(std::string_view(big));
  const Message graph = Message::ToScheduler{SchedulerMessage(std::move(g))};
  // The four rounds are send and batch with compression, then send and batch stored raw: round 1
  // is a compressed batch, round 2 a raw send. They share one comm, so the policy has to be looked
  // up for each send and not remembered from the first.
  for (int round = 0; round < 4; ++round) {
    const bool batch = round % 2 == 1;
    const bool stored_raw = round >= 2;
    SCOPED_TRACE(::testing::Message() << (batch ? "batch" : "send") << (stored_raw ? ", stored raw" : ""));
    ScopedEnv policy("LORVIK_TCP_NO_COMPRESS", stored_raw ? std::optional<std::string>("1") : std::nullopt);
    // Drops the previous round's frames, since expected is rebuilt from nothing each round.
    mc.out->bytes.clear();
    if (batch) {
      std::vector<Message> msgs;
      msgs.push_back(lent.message());
      msgs.push_back(graph);
      ASSERT_TRUE(run(loop, comm().send_batch(std::move(msgs))).ok());
    } else {
      ASSERT_TRUE(send(lent.message()).ok());
      ASSERT_TRUE(send(graph).ok());
    }
    // The expected frames are built independently of the comm: encode the whole message into one
    // block, put it in a container, and prefix type and length. Compressing pieces where they lie
    // must give exactly these bytes, not merely something that decompresses to the same message.
    std::string expected;
    for (const Message& m : {lent.owned(), graph}) {
      // The encoding itself, not a view of it: it must outlive the statement.
      const std::vector<uint8_t> e = encode_message(m);
      const ByteBuffer c = stored_raw ? raw(e) : compress_parallel(e);
      expected += std::string(1, '\2') + be32(static_cast<uint32_t>(c.size())) + std::string(c.view());
    }
    const std::string w = written();
    // Offset of the first differing byte, or the shorter length if one string is a prefix of the
    // other. It is reported in place of the strings, which EXPECT_EQ would print in full.
    const size_t differ = static_cast<size_t>(std::mismatch(w.begin(), w.end(), expected.begin(), expected.end()).first - w.begin());
    EXPECT_TRUE(w == expected) << "frames of " << w.size() << " and " << expected.size() << " bytes differ from byte " << differ;
    mc.in->feed(w);
    auto got = recv();
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const SerializedValue& v = std::get<ClientMessage::TaskResult>(std::get<Message::ToClient>(*got).msg).value;
    // The 1 MiB buffer must come back in zero_copy_buffers with a non-null owner, which keeps the
    // received memory alive for as long as the value does. An entry in buffers would mean that the
    // reader had copied it.
    EXPECT_TRUE(v.buffers.empty());
    ASSERT_EQ(v.zero_copy_buffers.size(), 1u);
    EXPECT_NE(v.zero_copy_buffers[0].owner, nullptr);
    EXPECT_EQ(encoded(*got), encoded(lent.owned()));
    auto second = recv();
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(encoded(*second), encoded(graph));
  }
}

// A run_spec of bytes no compressor shrinks, lent from an owner the test
// watches: its frame's container is too large to copy into the batch's buffer.
struct WatchedSpec {
  // Expires when the last holder of the bytes lets go, which lets a test ask whether the message
  // is still alive without keeping it alive. Until message() is called it is empty and counts as
  // expired.
  std::weak_ptr<const void> owner;
  // Call it once per object, as a second call replaces the watched owner. The local shared pointer
  // ends with the function, so afterwards only the returned message and its copies hold the bytes.
  Message message(size_t size, uint64_t seed) {
    auto bytes = std::make_shared<std::string>(size, '\0');
    uint64_t state = seed;
    for (char& c : *bytes) {
      // One xorshift step per byte, repeatable for a given seed. The seed must not be zero: zero
      // shifted and xored with itself stays zero, and the bytes would then compress to almost
      // nothing.
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>(state);
    }
    owner = bytes;
    SchedulerMessage::UpdateGraph g;
    g.tasks.resize(1);
    g.tasks[0].key = "t";
    g.tasks[0].run_spec = SharedBytes::lend(bytes->data(), bytes->size(), bytes);
    return Message::ToScheduler{SchedulerMessage(std::move(g))};
  }
};

struct BatchLayoutCase {
  // Becomes the suffix of the test's name, so gtest needs it to be unique within the suite and
  // made of letters, digits or underscores.
  const char* name;
  // per message: s small (type 0), m compressible (type 2), L incompressible
  // (type 2, large), b the largest type-0 body, c the smallest type-2 one
  std::string layout;
  // gtest finds this by argument lookup and shows the layout string when a case fails, instead of
  // a dump of the struct's bytes.
  friend void PrintTo(const BatchLayoutCase& c, std::ostream* os) { *os << c.layout; }
};

class BatchLayoutTest : public FramingTest, public ::testing::WithParamInterface<BatchLayoutCase> {};

// Whatever the mix of small frames and large containers, a batch is the
// frames one after another as send writes them, in one gathered write; and
// the messages' buffers are let go before that write begins.
TEST_P(BatchLayoutTest, FramesMatchSendsAndBuffersGoBeforeTheWrite) {
  std::vector<Message> msgs;
  std::vector<WatchedSpec> specs(GetParam().layout.size());
  std::string expected;
  for (size_t i = 0; i < GetParam().layout.size(); ++i) {
    const char kind = GetParam().layout[i];
    // The index goes into names, sizes and seeds so that most messages of a kind differ and
    // swapped frames are noticed. The letters b and c sit on either side of the threshold: one
    // byte below it stays type 0, the threshold itself becomes type 2.
    Message m = kind == 's'   ? client_closed("small" + std::to_string(i))
                : kind == 'm' ? sized_message(200'000 + i)
                : kind == 'b' ? sized_message(kCompressThreshold - 1)
                : kind == 'c' ? sized_message(kCompressThreshold)
                              : specs[i].message(300'000 + i, 88172645463325252ull + i);
    // The frame send writes for it alone.
    MemoryComm alone(loop);
    // Sends a copy, because m is still needed for the batch. The copy shares the watched owner,
    // and running the send to its end releases that share before the batch is checked.
    ASSERT_TRUE(run(loop, alone.comm->send(m)).ok());
    expected += alone.out->bytes;
    msgs.push_back(std::move(m));
  }
  std::vector<bool> held_at_write;
  // Runs as the write is about to start and notes for each position whether its bytes are still
  // held. Positions other than L have an empty weak pointer and so record false, which leaves only
  // the large messages able to fail the count below.
  mc.out->before_write = [&] {
    for (const WatchedSpec& w : specs) held_at_write.push_back(!w.owner.expired());
  };
  ASSERT_TRUE(run(loop, comm().send_batch(std::move(msgs))).ok());
  EXPECT_EQ(mc.out->writes, 1u);
  const std::string w = written();
  EXPECT_TRUE(w == expected) << "a batch of " << w.size() << " bytes against frames of " << expected.size();
  EXPECT_EQ(std::count(held_at_write.begin(), held_at_write.end(), true), 0);
  mc.in->feed(w);
  auto got = recv_batch(100);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->size(), GetParam().layout.size());
}

// The layouts place large containers alone, at both ends, between small frames and side by side,
// so the switch between copied and separately written pieces is crossed in each direction. "smms"
// is the case with no such piece.
INSTANTIATE_TEST_SUITE_P(Layouts, BatchLayoutTest,
                         ::testing::Values(BatchLayoutCase{"LargeAlone", "L"},
                                           BatchLayoutCase{"LargeBetweenSmall", "sLs"},
                                           BatchLayoutCase{"LargeFirstAndLast", "LsmL"},
                                           BatchLayoutCase{"LargeBackToBack", "LL"},
                                           BatchLayoutCase{"NoLargeContainer", "smms"},
                                           BatchLayoutCase{"EdgesOfTheCompressionThreshold", "bcsbLc"}),
                         [](const auto& info) { return info.param.name; });

// send too lets the message go once its frame is built, before writing it.
TEST_F(FramingTest, SendLetsTheMessageGoBeforeTheWrite) {
  WatchedSpec spec;
  Message m = spec.message(300'000, 7);
  // Starts as true so that the test fails if the hook is never called.
  bool held = true;
  mc.out->before_write = [&] { held = !spec.owner.expired(); };
  ASSERT_TRUE(send(std::move(m)).ok());
  EXPECT_EQ(mc.out->writes, 1u);
  EXPECT_FALSE(held);
}

// A batch is one buffer for the written-bytes counter: a write that fails
// inside it, even past whole frames, counts none of it.
TEST_F(FramingTest, FailedBatchCountsNoneOfItsBytes) {
  WatchedSpec spec;
  std::vector<Message> msgs;
  msgs.push_back(client_closed("a"));
  msgs.push_back(spec.message(300'000, 11));
  msgs.push_back(client_closed("c"));
  mc.out->write_error = error_code(ECONNRESET, boost::system::system_category());
  // The first frame is 22 bytes and the second over 300,000, so the write stops inside the second
  // with the first already out. The counter must still not move, unlike a single send, which
  // counts its finished parts.
  mc.out->fail_after = 100'000;
  const uint64_t before = stream_bytes_written();
  auto sent = run(loop, comm().send_batch(std::move(msgs)));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().detail,
            "writing message batch: Connection reset by peer (os error " + std::to_string(ECONNRESET) + ")");
  EXPECT_EQ(stream_bytes_written(), before);
}

TEST_F(FramingTest, EmptyBatchWritesNothing) {
  ASSERT_TRUE(run(loop, comm().send_batch({})).ok());
  EXPECT_EQ(mc.out->writes, 0u);
  comm().close();
  // An empty batch is not a shortcut past the closed check: it succeeds without a write on an open
  // comm and fails on a closed one.
  auto closed = run(loop, comm().send_batch({}));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), CommError::channel_closed());
}

TEST_F(FramingTest, BatchStopsWhenFewerThanFourBytesOfTheNextFrameAreBuffered) {
  const std::string third = frame(client_closed("three"));
  // Three bytes are the type and half of the length. The batch returns the two whole messages at
  // once, and the three bytes must stay buffered so that the next receive can join them to the
  // rest.
  mc.in->feed(frame(client_closed("one")) + frame(client_closed("two")) + third.substr(0, 3));
  auto got = recv_batch(100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);
  mc.in->feed(third.substr(3));
  auto rest = recv_batch(100);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(encoded(rest->front()), encoded(client_closed("three")));
}

TEST_F(FramingTest, BatchWaitsForAFrameWhoseFirstFourBytesAreBuffered) {
  const std::string third = frame(client_closed("three"));
  // One byte more than in the test above: the type and three of the four length bytes. That is
  // enough to commit the batch to the third frame, so the two finished messages are held back
  // until it is complete.
  mc.in->feed(frame(client_closed("one")) + frame(client_closed("two")) + third.substr(0, 4));
  auto pending = start(loop, comm().recv_batch(100));
  run_ready(loop);
  EXPECT_FALSE(pending.done());
  mc.in->feed(third.substr(4));
  run_until(loop, [&] { return pending.done(); });
  ASSERT_TRUE(pending.value().ok());
  EXPECT_EQ(pending.value()->size(), 3u);
}

TEST_F(FramingTest, BatchRespectsMaxAndReturnsOneForZero) {
  std::string frames;
  for (int i = 0; i < 5; ++i) frames += frame(client_closed(std::to_string(i)));
  mc.in->feed(frames);
  // A limit of 0 is treated as 1, so a successful batch is never empty. The three rounds take 1 +
  // 1 + 2 = 4 of the five frames and leave one for the last receive.
  for (size_t max : {size_t{0}, size_t{1}, size_t{2}}) {
    auto got = recv_batch(max);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), std::max<size_t>(max, 1));
  }
  auto last = recv_batch(100);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->size(), 1u);
}

TEST_F(FramingTest, FrameArrivingOneByteAtATimeIsReassembled) {
  const Message m = client_closed("drip");
  const std::string f = frame(m);
  auto pending = start(loop, comm().recv());
  // The check comes before each byte is fed, so the receive is seen to be still waiting when only
  // the final byte is missing.
  for (char c : f) {
    run_ready(loop);
    EXPECT_FALSE(pending.done());
    mc.in->feed(std::string(1, c));
  }
  run_until(loop, [&] { return pending.done(); });
  ASSERT_TRUE(pending.value().ok());
  EXPECT_EQ(encoded(*pending.value()), encoded(m));
}

// A bad frame after good ones: the good ones are delivered, the error comes
// with the next receive.
TEST_F(FramingTest, BadFrameInsideABatchKeepsTheMessagesBeforeIt) {
  mc.in->feed(frame(client_closed("1")) + frame(client_closed("2")) + frame(client_closed("3")) + "\x07" +
              std::string(20, '\0'));
  auto got = recv_batch(5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 3u);
  auto err = recv_batch(5);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().to_string(), "serialization error: unknown message type: 7");
}

// Frames already buffered when a batch is read. Each receive's outcome is
// the number of messages it returned or its error text; what a case leaves
// cut short is completed after the first receive.
struct BufferedBatchCase {
  const char* name;
  // s a small frame, c a compressed one, x a type-0 frame whose body does not
  // decode, L a type-0 frame of 200 bytes, t a small frame short of its last byte
  std::string layout;
  // One entry per receive, in order; the length of this list also decides how many receives the
  // test makes.
  std::vector<std::string> outcomes;
  uint64_t limit = 0;  // the frame length limit for the case; 0 keeps the default
};

class BufferedBatchTest : public FramingTest, public ::testing::WithParamInterface<BufferedBatchCase> {};

TEST_P(BufferedBatchTest, EachReceiveTakesWhatIsWhole) {
  const BufferedBatchCase& c = GetParam();
  std::string fed;
  std::string tail;
  for (size_t i = 0; i < c.layout.size(); ++i) {
    const std::string small = frame(client_closed("m" + std::to_string(i)));
    switch (c.layout[i]) {
      case 's': fed += small; break;
      // A well-formed header with a four-byte body holding index 9. Its length is honest, so the
      // reader can step over the frame and carry on with the next.
      case 'x': fed += std::string(1, '\0') + be32(4) + std::string("\x09\0\0\0", 4); break;
      case 'L': fed += frame(sized_message(200)); break;
      case 't':
        // Holds back the last byte and keeps it in tail. The first receive sees the length and
        // must wait, and gets the byte only after it was seen waiting.
        fed += small.substr(0, small.size() - 1);
        tail = small.substr(small.size() - 1);
        break;
      case 'c': {
        MemoryComm alone(loop);
        ASSERT_TRUE(run(loop, alone.comm->send(sized_message(5000))).ok());
        // Guards the case itself: if this message were no longer sent compressed, the layout would
        // quietly test small frames only.
        ASSERT_EQ(alone.out->bytes[0], '\2');
        fed += alone.out->bytes;
        break;
      }
    }
  }
  const uint64_t old_limit = max_frame_length();
  // The limit is not tied to one comm, so it is put back after the receives and before the
  // outcomes are compared. Avoid ASSERT between here and the restore, since it returns from the
  // test and would leave the limit in force for later tests.
  if (c.limit != 0) set_max_frame_length(c.limit);
  const uint64_t read_before = stream_bytes_read();
  mc.in->feed(fed);
  std::vector<std::string> outcomes;
  for (size_t i = 0; i < c.outcomes.size(); ++i) {
    auto pending = start(loop, comm().recv_batch(100));
    if (i == 0 && !tail.empty()) {
      run_ready(loop);
      EXPECT_FALSE(pending.done()) << "a frame whose length is buffered is waited for";
      mc.in->feed(tail);
    }
    run_until(loop, [&] { return pending.done(); });
    const auto& got = pending.value();
    outcomes.push_back(got.ok() ? std::to_string(got->size()) : got.error().to_string());
  }
  set_max_frame_length(old_limit);
  EXPECT_EQ(outcomes, c.outcomes);
  // Undecodable frames count as read too: "sxs" is 23 + 9 + 23 = 55 bytes. The case with its own
  // limit is left out because the body of the refused frame is not taken.
  if (c.limit == 0) {
    EXPECT_EQ(stream_bytes_read() - read_before, fed.size() + tail.size());
  }
}

const std::string kUndecodable = "serialization error: invalid value: integer `9`, expected variant index 0 <= i < 5";

// An error never swallows its neighbours: "sxs" gives the message before it, then the error alone,
// then the message after it. With a limit of 100 the small frame passes with its 18-byte body and
// the 200-byte one is refused.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BufferedBatchTest,
    ::testing::Values(BufferedBatchCase{"SmallFramesInOneBuffer", "sss", {"3"}},
                      BufferedBatchCase{"UndecodableBodyBetweenGoodFrames", "sxs", {"1", kUndecodable, "1"}},
                      BufferedBatchCase{"UndecodableBodyFirst", "xs", {kUndecodable, "1"}},
                      BufferedBatchCase{"CompressedFrameBetweenSmallOnes", "scs", {"3"}},
                      BufferedBatchCase{"LastFrameCutShort", "sst", {"3"}},
                      BufferedBatchCase{"LengthPastTheLimit",
                                        "sL",
                                        {"1", "serialization error: message body length 200 exceeds the frame length "
                                              "limit of 100"},
                                        100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramingTest, UnknownTypeAloneFails) {
  // The type byte is judged on its own. No length follows and the stream is not ended, so a reader
  // that waited for a full header would hang here.
  mc.in->feed(std::string(1, '\xff'));
  auto err = recv();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), CommError::serialization("unknown message type: 255"));
}

TEST_F(FramingTest, UndecodableBodyIsConsumedSoTheNextFrameReads) {
  // Variant index 9 of Message does not exist.
  std::string bad_body = std::string("\x09\0\0\0", 4);
  mc.in->feed(std::string(1, '\0') + be32(4) + bad_body + frame(client_closed("next")));
  auto err = recv();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().code, CommError::Kind::Serialization);
  EXPECT_EQ(err.error().detail, "invalid value: integer `9`, expected variant index 0 <= i < 5");
  auto next = recv();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(encoded(*next), encoded(client_closed("next")));
}

TEST_F(FramingTest, TrailingBytesAfterTheMessageAreIgnored) {
  // The declared length covers the extra four bytes, 17 + 4 = 21. They belong to the frame and are
  // dropped with it, not read as the start of the next one.
  std::string body = encoded(client_closed("t")) + "junk";
  mc.in->feed(std::string(1, '\0') + be32(static_cast<uint32_t>(body.size())) + body);
  auto got = recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(encoded(*got), encoded(client_closed("t")));
}

TEST_F(FramingTest, CorruptCompressedBodyNamesTheContainerError) {
  std::string container(kRawTag, kTagSize);
  container += be64(0).substr(0, 8);  // wrong endianness is fine: it is garbage anyway
  container += "xxxx";
  container += "payload";
  mc.in->feed(std::string(1, '\2') + be32(static_cast<uint32_t>(container.size())) + container);
  auto err = recv();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().code, CommError::Kind::Serialization);
  // Only the prefix is compared; what follows it is the decompressor's own wording.
  EXPECT_TRUE(err.error().what().starts_with("serialization error: LZ4 decompress: invalid compressed data: ")) << err.error().what();
}

TEST_F(FramingTest, DeclaredLengthBeyondTheLimitIsRefusedBeforeReading) {
  const uint64_t old = max_frame_length();
  set_max_frame_length(1000);
  // Only the header is fed, so an answer at all shows that the length is checked before waiting
  // for the body.
  mc.in->feed(std::string(1, '\0') + be32(0xFFFFFFFF));
  auto err = recv();
  set_max_frame_length(old);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().to_string(),
            "serialization error: message body length 4294967295 exceeds the frame length limit of 1000");
}

struct EofCase {
  const char* name;
  std::string bytes;
};

class EofTest : public FramingTest, public ::testing::WithParamInterface<EofCase> {};

TEST_P(EofTest, StreamEndingGivesEarlyEof) {
  mc.in->feed(GetParam().bytes);
  // Ends the stream after the fed bytes. Even an end exactly between two frames is reported as
  // early eof, so callers get no separate result for an orderly end.
  mc.in->finish();
  auto err = recv();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), CommError::io("early eof"));
  EXPECT_EQ(err.error().debug(), "Io(\"early eof\")");
}

INSTANTIATE_TEST_SUITE_P(Cuts, EofTest,
                         ::testing::Values(EofCase{"between_frames", ""}, EofCase{"after_type", std::string(1, '\0')},
                                           EofCase{"inside_length", std::string("\0\0\0", 3)},
                                           EofCase{"inside_body", std::string(1, '\0') + be32(10) + "abc"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FramingTest, CloseWakesABlockedReaderAndRefusesLaterOperations) {
  auto pending = start(loop, comm().recv());
  run_ready(loop);
  EXPECT_FALSE(pending.done());
  comm().close();
  comm().close();  // idempotent
  run_until(loop, [&] { return pending.done(); });
  ASSERT_FALSE(pending.value().ok());
  EXPECT_EQ(pending.value().error(), CommError::channel_closed());
  auto sent = send(client_closed("late"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "channel closed");
  auto batch = recv_batch(10);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error(), CommError::channel_closed());
  // close returns before the stream is released; the loop has to keep running for that to happen,
  // and the test waits for it.
  run_until(loop, [&] { return mc.out->finished; });  // the close task releases the stream
}

TEST_F(FramingTest, CloseInTheMiddleOfAFrame) {
  // Seven of the 100 promised body bytes are there. Closing locally must give channel closed, not
  // the early eof that the same cut gives when the peer ends the stream.
  mc.in->feed(std::string(1, '\0') + be32(100) + "partial");
  auto pending = start(loop, comm().recv());
  run_ready(loop);
  EXPECT_FALSE(pending.done());
  comm().close();
  run_until(loop, [&] { return pending.done(); });
  ASSERT_FALSE(pending.value().ok());
  EXPECT_EQ(pending.value().error(), CommError::channel_closed());
}

struct WriteFailCase {
  const char* name;
  size_t fail_after;
  std::string label;
};

class WriteFailTest : public FramingTest, public ::testing::WithParamInterface<WriteFailCase> {};

TEST_P(WriteFailTest, ErrorNamesThePartThatFailed) {
  mc.out->write_error = error_code(ECONNRESET, boost::system::system_category());
  // The frame is 1 + 4 + 19 bytes in a single gathered write, and the label follows from where it
  // stopped: 0 is in the type, 3 in the length, 10 in the body.
  mc.out->fail_after = GetParam().fail_after;
  const uint64_t before = stream_bytes_written();
  auto sent = send(client_closed("abc"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code, CommError::Kind::Io);
  EXPECT_EQ(sent.error().detail,
            "writing " + GetParam().label + ": Connection reset by peer (os error " + std::to_string(ECONNRESET) + ")");
  // Only whole parts count as written.
  const uint64_t whole = GetParam().fail_after >= 5 ? 5 : GetParam().fail_after >= 1 ? 1 : 0;
  EXPECT_EQ(stream_bytes_written() - before, whole);
}

INSTANTIATE_TEST_SUITE_P(Parts, WriteFailTest,
                         ::testing::Values(WriteFailCase{"type", 0, "message type"},
                                           WriteFailCase{"length", 3, "message length"},
                                           WriteFailCase{"body", 10, "message body"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FramingTest, NoBufferSpaceIsLoggedBeforeTheError) {
  LogRecorder logs;
  mc.out->write_error = error_code(ENOBUFS, boost::system::system_category());
  // Seven bytes is two into the body, so the body is the part named in both the error and the log
  // line.
  mc.out->fail_after = 7;
  auto sent = send(client_closed("abc"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().detail, "writing message body: No buffer space available (os error 105)");
  EXPECT_TRUE(logs.contains(
      LogLevel::Warn, "transfers",
      "ENOBUFS while writing message body; tearing the connection down (the transfer is re-issued, never resumed "
      "mid-stream)"));
}

TEST_F(FramingTest, FlushFollowsEachSendOnStreamsThatHoldWritesBack) {
  LogRecorder logs;
  mc.out->buffers_writes = true;
  ASSERT_TRUE(send(client_closed("a")).ok());
  ASSERT_TRUE(run(loop, comm().send_batch({client_closed("b"), client_closed("c")})).ok());
  // One flush for the send and one for the batch of two: a batch is flushed once, not per message.
  EXPECT_EQ(mc.out->flushes, 2u);
  mc.out->flush_error = error_code(ENOBUFS, boost::system::system_category());
  auto failed = send(client_closed("d"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().detail, "flushing message: No buffer space available (os error 105)");
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "transfers", "ENOBUFS while flushing message; tearing the connection down"));
  auto batch = run(loop, comm().send_batch({client_closed("e")}));
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(batch.error().what().starts_with("io error: flushing message batch: ")) << batch.error().what();
}

TEST_F(FramingTest, BatchReadRecordsOneSpanWithItsCount) {
  enable_tracing(64);
  (void)take_spans();
  // Two frames in one receive must give one span with a count of 2, not a span each. Spans left
  // from earlier work were taken out above so that the total is exact.
  mc.in->feed(frame(client_closed("1")) + frame(client_closed("2")));
  ASSERT_TRUE(recv_batch(10).ok());
  auto spans = take_spans();
  disable_tracing();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_STREQ(spans[0].name, "comm.recv");
  EXPECT_EQ(spans[0].trace_id, 0u);
  EXPECT_EQ(spans[0].parent_span_id, 0u);
  EXPECT_EQ(spans[0].count, 2u);
}

TEST(NoBufferSpace, ByCodeOrText) {
  // The text "x" leaves the decision to the code and code 0 leaves it to the text; either is
  // enough. 105 is ENOBUFS on Linux and 55 on macOS and the BSDs. The text is matched without
  // regard to case.
  EXPECT_TRUE(is_no_buffer_space(105, "x"));
  EXPECT_TRUE(is_no_buffer_space(55, "x"));
  EXPECT_TRUE(is_no_buffer_space(0, "No Buffer Space Available (os error 999)"));
  EXPECT_TRUE(is_no_buffer_space(0, "got ENOBUFS"));
  EXPECT_FALSE(is_no_buffer_space(104, "Connection reset by peer"));
}

TEST_F(FramingTest, ByteCountersCountWholeFrames) {
  const uint64_t w0 = stream_bytes_written();
  const uint64_t r0 = stream_bytes_read();
  ASSERT_TRUE(send(client_closed("abc")).ok());
  // The five header bytes are counted with the body in both directions, 24 in all.
  EXPECT_EQ(stream_bytes_written() - w0, 5u + 19u);
  mc.in->feed(frame(client_closed("abc")));
  ASSERT_TRUE(recv().ok());
  EXPECT_EQ(stream_bytes_read() - r0, 5u + 19u);
}

}  // namespace
}  // namespace lorvik::comm

namespace lorvik::comm {
namespace {

// A body larger than the reader allocates up front arrives through the
// growing buffer intact; a header claiming gigabytes that never come ends in
// early eof without the reader having reserved them.
TEST_F(FramingTest, LargeBodiesGrowWithTheBytesThatArrive) {
  // 65 MiB, just over the 64 MiB that is allocated up front. The filler is overwritten below with
  // pseudo-random letters, because a run of one letter would compress to far less than that.
  std::string text(65u << 20, 'x');
  uint64_t state = 88172645463325252ull;  // letters no compressor shrinks below the eager size
  for (auto& c : text) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>('a' + state % 26);
  }
  ASSERT_TRUE(send(client_closed(text)).ok());
  const std::string frame = written();
  ASSERT_GT(frame.size(), size_t{64} << 20);
  const auto body_len = (uint32_t(uint8_t(frame[1])) << 24) | (uint32_t(uint8_t(frame[2])) << 16) |
                        (uint32_t(uint8_t(frame[3])) << 8) | uint32_t(uint8_t(frame[4]));
  // Checked on the length in the frame and not on the text, since the frame carries the compressed
  // container and its size decides which path the reader takes.
  ASSERT_GT(body_len, uint32_t{64} << 20) << "the body must be larger than what is allocated up front";
  mc.in->feed(frame);
  auto got = recv();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(encode_message(got.value()), encode_message(client_closed(text)));

  // Claims 3 GiB and delivers 16 bytes. The default length limit lets the claim through, so it is
  // the end of the stream that stops the receive.
  mc.in->feed(std::string(1, '\0') + be32(0xC0000000) + "only a few bytes");
  mc.in->finish();
  auto err = recv();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), CommError::io("early eof"));
}

}  // namespace
}  // namespace lorvik::comm
