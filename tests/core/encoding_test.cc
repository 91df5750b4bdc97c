// The binary message encoding: exact bytes, exact error texts, round trips of
// every variant, and robustness against cut-off and hostile input.
#include "core/messages/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/message_samples.h"

namespace lorvik {
namespace {

using testing::all_samples;
using testing::Sample;

// Builds expected wire bytes by hand, independently of the encoder.
struct Wire {
  Bytes b;
  // Copies the value's bytes as they lie in memory, so the expectations match the hex cases on a
  // little-endian host: a u32 of 7 gives 07 00 00 00. The width comes from T, which is why callers
  // use the named wrappers; a bare num(7) would write an int whatever the field's width.
  template <class T>
  Wire& num(T v) {
    uint8_t tmp[sizeof(T)];
    std::memcpy(tmp, &v, sizeof(T));
    b.insert(b.end(), tmp, tmp + sizeof(T));
    return *this;
  }
  Wire& u8(uint8_t v) { return num(v); }
  Wire& u32(uint32_t v) { return num(v); }
  Wire& i32(int32_t v) { return num(v); }
  Wire& u64(uint64_t v) { return num(v); }
  Wire& i64(int64_t v) { return num(v); }
  Wire& f64(double v) { return num(v); }
  // A string is its length in eight bytes and then its bytes, with no terminator: "w1" becomes 02,
  // seven zero bytes, 77 31. Byte strings such as a run_spec have the same form, so they are
  // written with this too.
  Wire& str(std::string_view s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Adds bytes with no length in front. The error cases use it after a hand-written length that
  // promises more than follows.
  Wire& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// Characters other than 0-9 and a-f are skipped, so spaces can group the fields freely. Upper-case
// digits are skipped as well, so write the hex in lower case. A byte is pushed on each second
// digit: 7 then 7 gives 7 * 16 + 7 = 0x77. A lone last digit adds nothing.
Bytes hex(std::string_view text) {
  Bytes out;
  unsigned hi = 0;
  int digits = 0;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    hi = hi * 16 + static_cast<unsigned>(v);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(hi));
      hi = 0;
      digits = 0;
    }
  }
  return out;
}

// Several tests pass a temporary buffer and read the message after it is gone, so what the plain
// decoder returns must not point into its input. Decoding that borrows goes through
// decode_message_adopting instead.
Result<Message, DecodeError> decode(const Bytes& b) { return decode_message(std::span<const uint8_t>(b)); }

Message query_all(uint64_t id) { return Message::ToScheduler{SchedulerMessage::QueryAllTaskStates{id}}; }
Message cancel(std::string_view worker, std::string_view key) {
  return Message::ToWorker{worker, WorkerMessage::CancelCompute{key}};
}
Message query_logs() {
  return Message::ToWorker{"w1", WorkerMessage::QueryLogs{5, uint8_t{2}, std::nullopt, uint64_t{1000}, 10, std::optional<std::string>("err")}};
}

// ---------------------------------------------------------------------------
// Exact bytes.

struct GoldenCase {
  // Becomes part of the test's name, so it must be unique in the table and consist of letters,
  // digits and underscores, as GoogleTest requires.
  std::string name;
  Message msg;
  Bytes bytes;
};

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  // Three fields: outer index 0 for ToScheduler, inner index 0x11 = 17 for the variant, and the id
  // 7 in eight bytes. Both indices take four bytes.
  cases.push_back({"QueryAllTaskStates", query_all(7), hex("00000000 11000000 0700000000000000")});
  cases.push_back({"CancelCompute", cancel("w1", "x-1"),
                   hex("01000000 0200000000000000 7731 02000000 0300000000000000 782d31")});
  // After the address and index 9 come the query id 5, then 01 02 for a present one-byte level, 00
  // for an absent target, 01 and 0x3e8 = 1000 for the time, the limit 0x0a = 10, and 01 with the
  // length-prefixed "err". An absent option costs one byte and nothing more.
  cases.push_back({"QueryLogs", query_logs(),
                   hex("01000000 0200000000000000 7731 09000000 0500000000000000 0102 00 01e803000000000000 "
                       "0a00000000000000 01 0300000000000000 657272")});
  // A unit variant is its index alone, also when nested behind an address.
  cases.push_back({"ClearState", Message::ToWorker{"w1", WorkerMessage::ClearState{}},
                   Wire{}.u32(1).str("w1").u32(6).b});
  cases.push_back({"ClusterRestarted", Message::ToClient{"c", ClientMessage::ClusterRestarted{}},
                   Wire{}.u32(2).str("c").u32(7).b});
  cases.push_back({"EmptyGetDataResponse", Message::PeerData{WorkerDataMessage::GetDataResponse{}},
                   Wire{}.u32(4).u32(1).u64(0).b});
  cases.push_back({"EmptyReceiveData",
                   Message::ToWorker{"w1", WorkerMessage::ReceiveData{{}, "w2", 11, 12}},
                   Wire{}.u32(1).str("w1").u32(8).u64(0).str("w2").u64(11).u64(12).b});
  cases.push_back({"EmptyListAndString", Message::ToScheduler{SchedulerMessage::ClientDesires{{}, ""}},
                   Wire{}.u32(0).u32(7).u64(0).u64(0).b});
  // Field order of the larger records, written out by hand.
  {
    // Each field gets a distinct value so that a swap of two neighbours changes the bytes. The
    // priority mixes widths, an eight-byte -2 and then a four-byte 3. The optional restriction
    // list is a tag byte 1, then its count and strings; the absent group is a single 0 byte before
    // the present metadata.
    SchedulerMessage::UpdateGraph g;
    TaskSpec t;
    t.key = "k";
    t.run_spec = SharedBytes(std::string_view("RS"));
    t.dependencies = {"d"};
    t.priority = {-2, 3};
    t.worker_restrictions = std::vector<SharedString>{"w"};
    t.trace_ctx = {9, 10};
    g.tasks = {t};
    g.keys = {"k"};
    g.client = "c";
    g.group = std::nullopt;
    g.group_metadata = SharedString("m");
    cases.push_back({"UpdateGraph", Message::ToScheduler{std::move(g)},
                     Wire{}
                         .u32(0).u32(0)
                         .u64(1).str("k").str("RS").u64(1).str("d").i64(-2).i32(3).u8(1).u64(1).str("w")
                         .u64(9).u64(10)
                         .u64(1).str("k").str("c").u8(0).u8(1).str("m")
                         .b});
  }
  {
    WorkerMessage::ComputeTask t{"k", {4, -5}, SharedBytes(std::string_view("R")), make_shared_key_list({"a"}),
                                 {1, 2}, {"a"}};
    cases.push_back({"ComputeTask", Message::ToWorker{"w", std::move(t)},
                     Wire{}.u32(1).str("w").u32(0).str("k").i64(4).i32(-5).str("R").u64(1).str("a").u64(1).u64(2)
                         .u64(1).str("a").b});
  }
  // The inputs a task lets go of and the keys of a send order: most name one
  // key, some none, a few several; each is a plain list of keys on the wire.
  {
    // Only the release list varies between the next cases. compute_wire() therefore stops right
    // after the trace context (1, 2), and each case appends its own count and keys.
    auto compute = [](std::vector<Key> release) {
      return WorkerMessage::ComputeTask{"k", {4, -5}, SharedBytes(std::string_view("R")), make_shared_key_list({}),
                                        {1, 2}, std::move(release)};
    };
    auto compute_wire = [] {
      return Wire{}.u32(1).str("w").u32(0).str("k").i64(4).i32(-5).str("R").u64(0).u64(1).u64(2);
    };
    cases.push_back({"ComputeTaskNoRelease", Message::ToWorker{"w", compute({})}, compute_wire().u64(0).b});
    // The key "a" appears twice on purpose: order and duplicates must survive, so the list may not
    // be treated as a set.
    cases.push_back({"ComputeTaskThreeRelease", Message::ToWorker{"w", compute({"a", "b", "a"})},
                     compute_wire().u64(3).str("a").str("b").str("a").b});
    ComputeTaskSpec spec{"k",    {4, -5}, SharedBytes(std::string_view("R")), make_shared_key_list({"a"}),
                         {1, 2}, {"a"}};
    // A batched spec has the same fields in the same order as a single ComputeTask; the
    // differences are the variant index 1 and the count of specs in front.
    cases.push_back({"ComputeTasksOneRelease", Message::ToWorker{"w", WorkerMessage::ComputeTasks{{spec}}},
                     Wire{}.u32(1).str("w").u32(1).u64(1).str("k").i64(4).i32(-5).str("R").u64(1).str("a").u64(1)
                         .u64(2).u64(1).str("a").b});
    cases.push_back({"SendDataNoKeys", Message::ToWorker{"w", WorkerMessage::SendData{{}, "p"}},
                     Wire{}.u32(1).str("w").u32(7).u64(0).str("p").b});
    cases.push_back({"SendDataOneKey", Message::ToWorker{"w", WorkerMessage::SendData{{"x"}, "p"}},
                     Wire{}.u32(1).str("w").u32(7).u64(1).str("x").str("p").b});
    cases.push_back({"SendDataThreeKeys", Message::ToWorker{"w", WorkerMessage::SendData{{"x", "y", "x"}, "p"}},
                     Wire{}.u32(1).str("w").u32(7).u64(3).str("x").str("y").str("x").str("p").b});
  }
  // The signed size -7 takes eight bytes, and the action inside the startstop record is written as
  // a four-byte index, 3 for Disk, ahead of its two times.
  cases.push_back({"TaskFinished",
                   Message::ToScheduler{SchedulerMessage::TaskFinished{
                       "k", "w", -7, {1, 2}, 3, {{StartstopAction::Disk, 4, 5}}, {"r"}}},
                   Wire{}.u32(0).u32(5).str("k").str("w").i64(-7).u64(1).u64(2).u64(3).u64(1).u32(3).u64(4).u64(5)
                       .u64(1).str("r").b});
  {
    // A label is chosen by a four-byte index, 1 for present and 0 for absent, unlike the one-byte
    // tag of the other optional fields. The two entries pin both forms, and the empty texts of the
    // second still write their eight-byte lengths.
    LogEntry labelled{1, LogLevel::Error, "t", "m", std::string("L")};
    LogEntry plain{2, LogLevel::Trace, "", "", std::nullopt};
    cases.push_back({"LogsResponse",
                     Message::ToScheduler{SchedulerMessage::LogsResponse{1, "w", {labelled, plain}, 9}},
                     Wire{}.u32(0).u32(21).u64(1).str("w").u64(2)
                         .u64(1).u32(4).str("t").str("m").u32(1).str("L")
                         .u64(2).u32(0).str("").str("").u32(0)
                         .u64(9).b});
  }
  {
    // The header is a length and its bytes; the buffers are a count followed by each buffer's
    // length and bytes. The item sizes are filled in here to show that they leave no trace in the
    // expected bytes.
    SerializedValue v;
    v.header = {0xaa};
    v.buffers = {Bytes{1, 2}};
    v.buffer_itemsizes = {8};  // never on the wire
    cases.push_back({"TaskResult", Message::ToClient{"c", ClientMessage::TaskResult{"k", v}},
                     Wire{}.u32(2).str("c").u32(3).str("k").u64(1).u8(0xaa).u64(1).u64(2).u8(1).u8(2).b});
  }
  {
    // The filter has seven optional fields and so seven tag bytes. Only the third (the key) and
    // the sixth (the limit, eight bytes) are set, and these are the two tags followed by a value.
    SpanFilter f;
    f.task_key = "k";
    f.limit = 3;
    cases.push_back({"QuerySpans", Message::ToWorker{"w", WorkerMessage::QuerySpans{4, f}},
                     Wire{}.u32(1).str("w").u32(10).u64(4).u8(0).u8(0).u8(1).str("k").u8(0).u8(0).u8(1).u64(3).u8(0)
                         .b});
    // The filter lives out of line; one whose storage was moved away
    // writes as the filter with no conditions, never as nothing.
    WorkerMessage::QuerySpans moved_from{5, f};
    // The move empties moved_from's filter, and the case then encodes what is left. The expected
    // bytes keep query id 5 and give seven absent tags, so a receiver can still read all fields.
    WorkerMessage::QuerySpans taker = std::move(moved_from);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
    cases.push_back({"QuerySpansMovedFromFilter", Message::ToWorker{"w", std::move(moved_from)},
                     Wire{}.u32(1).str("w").u32(10).u64(5).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).b});
  }
  {
    // The absent count is one zero byte between end_ns and the keys. Metadata is a count and then
    // each pair as two strings, name before value.
    SpanEventWire s;
    s.trace_id = 1;
    s.span_id = 2;
    s.parent_span_id = 3;
    s.name = "n";
    s.start_ns = 4;
    s.end_ns = 5;
    s.count = std::nullopt;
    s.keys = {"k"};
    s.metadata = {{"a", "b"}};
    cases.push_back({"SpansResponse", Message::ToScheduler{SchedulerMessage::SpansResponse{6, "w", {s}, 7}},
                     Wire{}.u32(0).u32(22).u64(6).str("w").u64(1)
                         .u64(1).u64(2).u64(3).str("n").u64(4).u64(5).u8(0).u64(1).str("k").u64(1).str("a").str("b")
                         .u64(7).b});
  }
  {
    // Zero numbers look alike whether integer or float: this pins the two
    // booleans at fields 40 and 41 and the float counters of a prefix record.
    WorkerMetrics m;
    // The layout runs 39 numbers, the two booleans, 25 more numbers, the two prefix lists and one
    // last number. paused is the first boolean, and error_log_count is the number after the lists,
    // so its 5 also proves that both lists were measured correctly.
    m.paused = true;
    m.error_log_count = 5;
    TransferPrefixMetrics t;
    t.send_msgs = 1.5;
    t.send_keys = 2;
    t.recv_msgs = 3.5;
    t.recv_deserialize_ns = 4;
    // The buckets are 15 numbers, three arrays of five. This value is expected after nine zeros,
    // which makes it the last slot of the second array.
    t.codecs.wire[4] = 6;
    SpillPrefixMetrics sp;
    sp.spill_keys = 7;
    sp.unspill_deserialize_ns = 8;
    // Expected after ten zeros and followed by four, so it is the first slot of the third bucket
    // array. With the wire slot above, it pins the border between the second and third arrays.
    sp.codecs.count[0] = 9;
    m.transfer_prefixes = {{"inc", t}};
    m.spill_prefixes = {{"sum", sp}};
    Wire w;
    w.u32(0).u32(25).str("w");
    for (int i = 0; i < 39; ++i) w.u64(0);
    w.u8(1).u8(0);
    for (int i = 0; i < 25; ++i) w.u64(0);
    // The transfer record's 16 numbers are 1.5, 2, seven zeros, 3.5, five zeros and 4; the 15
    // bucket slots follow. The two message counters are floats, whose bytes differ from those of
    // an integer of equal value.
    w.u64(1).str("inc").f64(1.5).u64(2);
    for (int i = 0; i < 7; ++i) w.u64(0);
    w.f64(3.5);
    for (int i = 0; i < 5; ++i) w.u64(0);
    w.u64(4);
    for (int i = 0; i < 9; ++i) w.u64(0);
    w.u64(6);
    for (int i = 0; i < 5; ++i) w.u64(0);
    // The spill record has 11 numbers before its buckets: 7, nine zeros and 8.
    w.u64(1).str("sum").u64(7);
    for (int i = 0; i < 9; ++i) w.u64(0);
    w.u64(8);
    for (int i = 0; i < 10; ++i) w.u64(0);
    w.u64(9);
    for (int i = 0; i < 4; ++i) w.u64(0);
    w.u64(5);
    cases.push_back({"Heartbeat", Message::ToScheduler{SchedulerMessage::Heartbeat{"w", std::move(m)}}, w.b});
  }
  // Drop orders and their acknowledgements hold one key in place and more
  // in a block; both write as a plain list of keys, and so does a list
  // whose keys were moved away.
  cases.push_back({"FreeKeysOneKey", Message::ToWorker{"w", WorkerMessage::FreeKeys{{"x"}}},
                   Wire{}.u32(1).str("w").u32(3).u64(1).str("x").b});
  cases.push_back({"FreeKeysThreeKeys", Message::ToWorker{"w", WorkerMessage::FreeKeys{{"x", "y", "x"}}},
                   Wire{}.u32(1).str("w").u32(3).u64(3).str("x").str("y").str("x").b});
  cases.push_back({"KeysFreedOneKey", Message::ToScheduler{SchedulerMessage::KeysFreed{{"x"}, "w"}},
                   Wire{}.u32(0).u32(27).u64(1).str("x").str("w").b});
  {
    // taker now owns the key, so moved_from must write a count of 0 and not a leftover key. The
    // variant index is still written in full.
    WorkerMessage::FreeKeys moved_from{{"x"}};
    WorkerMessage::FreeKeys taker = std::move(moved_from);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
    cases.push_back({"FreeKeysMovedFrom", Message::ToWorker{"w", std::move(moved_from)},
                     Wire{}.u32(1).str("w").u32(3).u64(0).b});
  }
  cases.push_back({"SubmissionFailed", Message::ToClient{"c", ClientMessage::SubmissionFailed{1, Bytes{7}, true}},
                   Wire{}.u32(2).str("c").u32(8).u64(1).u64(1).u8(7).u8(1).b});
  cases.push_back({"ClientTelemetryMetrics",
                   Message::ToScheduler{SchedulerMessage::ClientTelemetry{"c", {}, {}, {{1, 2.5, 3}}}},
                   Wire{}.u32(0).u32(26).str("c").u64(0).u64(0).u64(1).u64(1).f64(2.5).u64(3).b});
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its name and not a
// dump of the struct's bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenEncoding : public ::testing::TestWithParam<GoldenCase> {};

// Decoding starts from the hand-written bytes, not from the encoder's output, so an error that
// encoder and decoder share can't hide itself. The decoded message is checked by encoding it
// again, which covers the fields that go on the wire. The ASSERT must come before the dereference.
TEST_P(GoldenEncoding, EncodesExactlyAndDecodesBack) {
  const GoldenCase& c = GetParam();
  Bytes encoded = encode_message(c.msg);
  EXPECT_EQ(encoded, c.bytes);
  EXPECT_EQ(encoded_size(c.msg), c.bytes.size());
  auto decoded = decode(c.bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(encode_message(*decoded), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Messages, GoldenEncoding, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return info.param.name; });

// Worked out by field: 4 + 4 + 8 = 16. The cancel order is 4 + (8 + 2) + 4 + (8 + 3) = 29. The log
// query is 18 bytes up to its id, then 8 + 2 + 1 + 9 + 8 + 1 + 11 = 40 more, 58 in all.
TEST(Encoding, WorkedExampleSizes) {
  EXPECT_EQ(encode_message(query_all(7)).size(), 16u);
  EXPECT_EQ(encode_message(cancel("w1", "x-1")).size(), 29u);
  EXPECT_EQ(encode_message(query_logs()).size(), 58u);
}

// Fixed-size records: a missing or extra field shows up as a size change.
TEST(Encoding, FixedRecordSizes) {
  // Takes off the two four-byte indices and the eight-byte length of the empty worker name, which
  // leaves the size of the metrics record alone: 520 + 2 + 16 = 538 bytes when it is empty.
  auto heartbeat_size = [](WorkerMetrics m) {
    return encoded_size(Message::ToScheduler{SchedulerMessage::Heartbeat{"", std::move(m)}}) - 4 - 4 - 8;
  };
  // 65 eight-byte numbers, 2 booleans, 2 empty lists.
  EXPECT_EQ(heartbeat_size({}), 65u * 8 + 2 + 16);
  // A prefix entry adds its name and the record: 16 or 11 numbers plus 120 bytes of buckets.
  WorkerMetrics one_each;
  one_each.transfer_prefixes = {{"p", TransferPrefixMetrics{}}};
  one_each.spill_prefixes = {{"p", SpillPrefixMetrics{}}};
  // The 9 is the name "p", eight bytes of length and one of text. The transfer entry adds 9 + 128
  // + 120 = 257 bytes and the spill entry 9 + 88 + 120 = 217. A field added to either record
  // changes these sums and the layout in the Heartbeat case.
  EXPECT_EQ(heartbeat_size(one_each), heartbeat_size({}) + (9 + 16 * 8 + 120) + (9 + 11 * 8 + 120));

  // An all-zero CodecBuckets still carries five slots per array.
  WorkerMetrics zero_buckets;
  zero_buckets.spill_prefixes = {{"", SpillPrefixMetrics{}}};
  Bytes b = encode_message(Message::ToScheduler{SchedulerMessage::Heartbeat{"", zero_buckets}});
  // Here the name is empty and costs just its length. The three separate eights are the two list
  // counts and that length; the total is 770 bytes.
  EXPECT_EQ(b.size(), 16 + 65 * 8 + 2 + 8 + 8 + 8 + 11 * 8 + 120u);
}

// Capacity equal to size stands in for a count of allocations: a vector that had to grow while
// encoding would normally end with spare room. It holds as long as encoded_size() is exact for the
// message.
TEST(Encoding, EncodeAllocatesExactlyOnce) {
  for (const Sample& s : all_samples()) {
    Bytes b = encode_message(s.msg);
    EXPECT_EQ(b.capacity(), b.size()) << s.name;
  }
}

// The two messages are laid end to end with nothing between them: the first fills bytes 2 to 17
// and the second starts at 18. Appending must keep the bytes already in the buffer, and a reader
// has to know for itself where each message begins.
TEST(Encoding, AppendWritesAfterExistingBytes) {
  Bytes buf = {0xee, 0xff};
  append_message(buf, query_all(7));
  append_message(buf, cancel("w1", "x-1"));
  ASSERT_EQ(buf.size(), 2u + 16 + 29);
  EXPECT_EQ(buf[0], 0xee);
  EXPECT_EQ(Bytes(buf.begin() + 2, buf.begin() + 18), encode_message(query_all(7)));
  auto second = decode_message(std::span<const uint8_t>(buf).subspan(18));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(encode_message(*second), encode_message(cancel("w1", "x-1")));
}

// Short strings are copied with overlapping fixed-size moves chosen by length:
// every length around those boundaries must come out byte for byte, with the
// field after it intact.
TEST(Encoding, StringsOfEveryShortLengthEncodeExactly) {
  // The key is one byte longer than the worker, so each round tries two neighbouring lengths, up
  // to 81. The cycling letters make a byte copied to the wrong place visible in most cases, and
  // the key written right after the worker shows whether a wide copy ran over its end.
  for (size_t len = 0; len <= 80; ++len) {
    std::string worker(len, '\0');
    for (size_t i = 0; i < len; ++i) worker[i] = static_cast<char>('A' + i % 26);
    const std::string key = "k" + worker;
    Wire expected;
    expected.u32(1).str(worker).u32(2).str(key);
    const Bytes b = encode_message(cancel(worker, key));
    EXPECT_EQ(b, expected.b) << "length " << len;
    auto back = decode(b);
    ASSERT_TRUE(back.ok()) << "length " << len;
    EXPECT_EQ(encode_message(*back), b) << "length " << len;
  }
}

// A task list the input can hold is reserved once: a large graph decodes
// without regrowing (and moving) its task list along the way.
TEST(Encoding, LargeTaskListDecodesIntoOneAllocation) {
  SchedulerMessage::UpdateGraph g;
  for (int i = 0; i < 20'000; ++i) {
    TaskSpec t;
    t.key = "t-" + std::to_string(i);
    g.tasks.push_back(std::move(t));
  }
  auto back = decode(encode_message(Message::ToScheduler{std::move(g)}));
  ASSERT_TRUE(back.ok());
  const auto& tasks = std::get<SchedulerMessage::UpdateGraph>(std::get<Message::ToScheduler>(*back).msg).tasks;
  ASSERT_EQ(tasks.size(), 20'000u);
  // Growth by doubling would pass 16'384 and end at 32'768, so a capacity of exactly 20'000 shows
  // that the room was reserved from the count. The last key then confirms that the list was filled
  // to its end.
  EXPECT_EQ(tasks.capacity(), tasks.size());
  EXPECT_EQ(tasks[19'999].key.view(), "t-19999");
}

// Records of one list that repeat a short text (the client of every result)
// share one decoded copy of it; each field still reads back exactly what was
// written, whatever the neighbouring texts look like.
struct RepeatedTextCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> records;  // (key, client)
  // True adds a check that all clients share storage. False leaves sharing unchecked; it does not
  // demand separate copies.
  bool clients_share;  // every record's client is the first record's storage
};

class RepeatedText : public ::testing::TestWithParam<RepeatedTextCase> {};

// The texts are compared first, then each key's hash with that of a freshly built string, so a
// reused copy can't bring along the hash of another text. Storage is compared with record 0, which
// is enough to show that all the records share one copy.
TEST_P(RepeatedText, DecodesEachFieldExactly) {
  SchedulerMessage::DataForClients d;
  for (const auto& [key, client] : GetParam().records) {
    DataForClientSpec spec;
    spec.key = key;
    spec.client = client;
    spec.value.header = {1, 2};
    d.data.push_back(std::move(spec));
  }
  const Message msg = Message::ToScheduler{SchedulerMessage(std::move(d))};
  auto back = decode(encode_message(msg));
  ASSERT_TRUE(back.ok()) << back.error().message;
  const auto& data =
      std::get<SchedulerMessage::DataForClients>(std::get<Message::ToScheduler>(*back).msg).data;
  ASSERT_EQ(data.size(), GetParam().records.size());
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i].key.view(), GetParam().records[i].first) << "record " << i;
    EXPECT_EQ(data[i].client.view(), GetParam().records[i].second) << "record " << i;
    EXPECT_EQ(data[i].key.hash(), SharedString(GetParam().records[i].first).hash()) << "record " << i;
    if (GetParam().clients_share) {
      EXPECT_TRUE(data[i].client.same_storage(data[0].client)) << "record " << i;
    }
  }
}

// The rows aim at ways of mistaking one text for its neighbour: equal lengths with a different
// last byte, a key equal to the client, texts that move between the two fields, empty texts, and
// lengths 64 and 65 side by side. In KeyEqualToTheClient the third key is "d", and the client must
// still share storage after that change.
INSTANTIATE_TEST_SUITE_P(
    Encoding, RepeatedText,
    ::testing::Values(
        RepeatedTextCase{"OneClientForEveryRecord", {{"k-1", "client-0"}, {"k-2", "client-0"}, {"k-3", "client-0"}}, true},
        // Keys as long as the client, differing from it and from each other only at the end.
        RepeatedTextCase{"NeighboursDifferInTheLastByte", {{"client-1", "client-0"}, {"client-2", "client-0"},
                                                            {"client-0", "client-1"}, {"client-0", "client-0"}}, false},
        RepeatedTextCase{"KeyEqualToTheClient", {{"c", "c"}, {"c", "c"}, {"d", "c"}}, true},
        RepeatedTextCase{"TwoClientsTakingTurns", {{"a", "c1"}, {"b", "c2"}, {"c", "c1"}, {"d", "c2"}, {"e", "c1"}}, false},
        RepeatedTextCase{"ThreeTextsInTurn", {{"x", "y"}, {"z", "x"}, {"y", "z"}, {"x", "y"}}, false},
        RepeatedTextCase{"EmptyTexts", {{"", ""}, {"", "c"}, {"k", ""}}, false},
        RepeatedTextCase{"TextsLongerThanTheRemembered", {{std::string(65, 'k'), std::string(65, 'c')},
                                                           {std::string(64, 'k'), std::string(65, 'c')},
                                                           {std::string(65, 'k'), std::string(64, 'c')}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Round trips over every variant.

class EveryVariant : public ::testing::TestWithParam<Sample> {};

// Equal bytes prove that the wire fields survived, and equal debug text proves that they read the
// same through a second path. The map response is compared by content because a rebuilt map may
// list its entries in another order, which would change both bytes and text.
TEST_P(EveryVariant, RoundTripsByteForByte) {
  const Sample& s = GetParam();
  Bytes first = encode_message(s.msg);
  ASSERT_EQ(first.size(), encoded_size(s.msg));
  auto decoded = decode(first);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->index(), s.msg.index());
  if (s.name == "GetDataResponse") {
    // Map entries have no defined order: compare the contents.
    auto& got = std::get<Message::PeerData>(*decoded).msg;
    auto& want = std::get<Message::PeerData>(s.msg).msg;
    EXPECT_EQ(std::get<WorkerDataMessage::GetDataResponse>(got).data,
              std::get<WorkerDataMessage::GetDataResponse>(want).data);
  } else {
    EXPECT_EQ(encode_message(*decoded), first);
    EXPECT_EQ(debug_text(*decoded), debug_text(s.msg));
  }
}

// Decoding ends with the message's last field and leaves the rest unread, so the four extra bytes
// must neither fail nor alter the result. n is taken before they are added, because the comparison
// needs the original end.
TEST_P(EveryVariant, IgnoresTrailingBytes) {
  const Sample& s = GetParam();
  Bytes b = encode_message(s.msg);
  const size_t n = b.size();
  b.insert(b.end(), {0x05, 0xff, 0x00, 0x01});
  auto decoded = decode(b);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  if (s.name != "GetDataResponse") {
    EXPECT_EQ(encode_message(*decoded), Bytes(b.begin(), b.begin() + n));
  }
}

// Every cut-off prefix must fail cleanly with an input error, never crash
// or read past the end (the sanitizer build checks the latter).
TEST_P(EveryVariant, EveryTruncationFails) {
  const Sample& s = GetParam();
  Bytes full = encode_message(s.msg);
  for (size_t len = 0; len < full.size(); ++len) {
    Bytes cut(full.begin(), full.begin() + len);
    auto decoded = decode(cut);
    ASSERT_FALSE(decoded.ok()) << s.name << " decoded from " << len << " of " << full.size() << " bytes";
    EXPECT_EQ(decoded.error().code, DecodeErrorKind::Io);
    // Which of the two texts appears depends on where the cut falls. A missing part of a number or
    // list gives "unexpected end of file"; a string whose declared length exceeds what is left
    // gives the empty text.
    EXPECT_TRUE(decoded.error().message == "io error: unexpected end of file" ||
                decoded.error().message == "io error: ")
        << decoded.error().message;
  }
}

// Joined, the pieces are the encoding, whatever is left in place (every
// sample has byte strings of 1 to 3 bytes, and some longer ones).
TEST_P(EveryVariant, PiecesJoinToTheEncoding) {
  const Sample& s = GetParam();
  const Bytes whole = encode_message(s.msg);
  // 1, 3 and 4 lie around the samples' short byte strings, so different strings are left in place
  // each time. The last threshold, about a million bytes, is meant to leave the small ones copied.
  for (size_t min_piece : {size_t{1}, size_t{3}, size_t{4}, size_t{1} << 20}) {
    EncodedPieces e = encode_message_pieces(s.msg, min_piece);
    EXPECT_EQ(e.size, whole.size());
    Bytes joined;
    // An empty piece list means that the whole encoding is in written; otherwise the pieces alone,
    // in order, are the message. Joining written as well would repeat its bytes.
    if (e.pieces.empty()) joined = e.written;
    for (auto p : e.pieces) {
      EXPECT_FALSE(p.empty()) << "no empty pieces";
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(joined, whole) << s.name << " with pieces from " << min_piece << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, EveryVariant, ::testing::ValuesIn(all_samples()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Large byte strings: left in place by the encoder, borrowed by the decoder.

Message result_of(SerializedValue v) { return Message::ToClient{"c", ClientMessage::TaskResult{"k", std::move(v)}}; }
// Returns a reference into the message, so the message must outlive its use. std::get throws if
// the message is not a TaskResult for a client.
const SerializedValue& value_in(const Message& m) {
  return std::get<ClientMessage::TaskResult>(std::get<Message::ToClient>(m).msg).value;
}

// Owner of test bytes lent to a value.
struct TextOwner : BufferOwner {
  explicit TextOwner(std::string t) : text(std::move(t)) {}
  // The owner is left null, and the buffer points into text. The caller must either set the owner
  // or keep this object alive for as long as the buffer is read.
  ZeroCopyBuffer lend() const {
    return ZeroCopyBuffer{nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }
  std::string text;
};

TEST(Encoding, BorrowedBuffersEncodeAsTheirMaterializedCopy) {
  auto owner = std::make_shared<TextOwner>("borrowed bytes");
  SerializedValue v;
  v.header = {7, 8};
  // Covers three kinds of borrowed buffer: one with an owner (set on the next line), an empty one
  // with a null data pointer, which must still be written as a zero length, and one without an
  // owner, valid because the local owner lives to the end of the test.
  v.zero_copy_buffers = {owner->lend(), ZeroCopyBuffer{owner, nullptr, 0}, owner->lend()};
  v.zero_copy_buffers[0].owner = owner;
  SerializedValue copy = v.clone();
  copy.materialize_buffers();
  ASSERT_FALSE(copy.buffers.empty());
  EXPECT_EQ(encode_message(result_of(v)), encode_message(result_of(copy)));
  EXPECT_EQ(encoded_size(result_of(v)), encode_message(result_of(copy)).size());
  // Owned buffers win over borrowed ones, as they do for materialize_buffers.
  copy.zero_copy_buffers = v.zero_copy_buffers;
  // copy now has both kinds of buffer while owned_only has just the one byte. Equal encodings show
  // that the borrowed three are ignored and not appended.
  copy.buffers = {Bytes{1}};
  SerializedValue owned_only = copy.clone();
  owned_only.zero_copy_buffers.clear();
  EXPECT_EQ(encode_message(result_of(copy)), encode_message(result_of(owned_only)));
}

TEST(Encoding, LargeByteStringsAreLeftInPlace) {
  std::string big(100'000, 'r');
  SerializedValue v;
  v.header = Bytes(70'000, 'h');
  auto owner = std::make_shared<TextOwner>(std::string(80'000, 'z'));
  v.zero_copy_buffers = {owner->lend(), owner->lend()};
  SchedulerMessage::UpdateGraph g;
  g.tasks.push_back(testing::sample_task_spec("t"));
  g.tasks[0].run_spec = SharedBytes(std::string_view(big));
  g.client = "c";
  // The first message has 100'000 large bytes, its run_spec; the second has 70'000 + 2 * 80'000 =
  // 230'000. All of these strings pass the 65'536 threshold, so both messages meet the shared
  // minimum of 100'000 bytes outside the written buffer.
  const Message msgs[] = {Message::ToScheduler{SchedulerMessage(std::move(g))}, result_of(v)};
  for (const Message& m : msgs) {
    EncodedPieces e = encode_message_pieces(m, 65'536);
    ASSERT_FALSE(e.pieces.empty());
    size_t outside = 0;
    Bytes joined;
    for (auto p : e.pieces) {
      // Tells the pieces apart by address: one that starts inside written was copied there, and
      // any other still lies in the message. The message must therefore stay alive as long as the
      // pieces are used.
      const bool in_written = p.data() >= e.written.data() && p.data() < e.written.data() + e.written.size();
      if (!in_written) outside += p.size();
      joined.insert(joined.end(), p.begin(), p.end());
    }
    // Copied and in-place bytes add up to the whole, so nothing is both copied and pointed to, and
    // written holds no unused bytes.
    EXPECT_EQ(e.written.size() + outside, e.size);
    EXPECT_GE(outside, 100'000u) << "the large strings are not copied";
    EXPECT_LT(e.written.size(), 1'000u);
    EXPECT_EQ(joined, encode_message(m));
  }
}

struct AdoptCase {
  const char* name;
  std::vector<size_t> buffer_sizes;
  // Compared with the sum of the value's buffer sizes, not with each one. {0, 90, 10} reaches 100
  // and is borrowed whole, although no single buffer does.
  size_t min_value_bytes;
  bool borrowed;  // all the value's buffers borrowed from the body, else all owned
};

class Adoption : public ::testing::TestWithParam<AdoptCase> {};

TEST_P(Adoption, ALargeValueBorrowsAllItsBuffersFromTheBody) {
  const AdoptCase& c = GetParam();
  SerializedValue v;
  v.header = {1, 2, 3};
  for (size_t i = 0; i < c.buffer_sizes.size(); ++i) v.buffers.emplace_back(c.buffer_sizes[i], uint8_t('a' + i));
  // The body is a local that outlives the decoded message. The owner made below holds none of its
  // bytes; it is a token whose use count shows how many buffers claim to keep the body.
  const Bytes body = encode_message(result_of(v));
  auto owner = std::make_shared<TextOwner>("");
  auto decoded = decode_message_adopting(body, owner, c.min_value_bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const SerializedValue& got = value_in(*decoded);
  EXPECT_EQ(got.header, v.header);
  if (c.borrowed) {
    EXPECT_TRUE(got.buffers.empty());
    ASSERT_EQ(got.zero_copy_buffers.size(), v.buffers.size());
    for (const ZeroCopyBuffer& b : got.zero_copy_buffers) {
      EXPECT_EQ(b.owner, owner);
      EXPECT_TRUE(b.len == 0 || (b.data >= body.data() && b.data + b.len <= body.data() + body.size()));
    }
    // One count belongs to the test and one to each borrowed buffer, the empty one included: for
    // {0, 90, 10} that makes 4. A buffer without its own reference could outlast the body it
    // points into.
    EXPECT_EQ(owner.use_count(), 1 + static_cast<long>(v.buffers.size()));
  } else {
    EXPECT_TRUE(got.zero_copy_buffers.empty());
    EXPECT_EQ(got.buffers, v.buffers);
    EXPECT_EQ(owner.use_count(), 1) << "nothing keeps the body";
  }
  EXPECT_EQ(encode_message(*decoded), body);
}

INSTANTIATE_TEST_SUITE_P(
    Encoding, Adoption,
    ::testing::Values(AdoptCase{"OneLargeBuffer", {100}, 100, true},
                      AdoptCase{"JustUnderTheThreshold", {99}, 100, false},
                      // The sum counts: small buffers go with the large one.
                      AdoptCase{"SmallBesideLarge", {0, 90, 10}, 100, true},
                      AdoptCase{"NoBuffers", {}, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encoding, AdoptingDecoderRefusesWhatThePlainOneRefuses) {
  SerializedValue v;
  v.buffers = {Bytes(200, 'x')};
  const Bytes body = encode_message(result_of(v));
  auto owner = std::make_shared<TextOwner>("");
  // The full body is 250 bytes, so steps of seven give 36 cuts, the last at 245. A threshold of 1
  // makes the value qualify for borrowing at nearly no size, so the cuts exercise the adopting
  // path; its error must still read exactly like the plain decoder's.
  for (size_t len = 0; len < body.size(); len += 7) {
    auto plain = decode(Bytes(body.begin(), body.begin() + len));
    auto adopting = decode_message_adopting(std::span<const uint8_t>(body.data(), len), owner, 1);
    ASSERT_FALSE(adopting.ok());
    EXPECT_EQ(adopting.error().message, plain.error().message);
  }
  // A failed decode must give back any reference it took on the way, or the body would stay in
  // memory for a message that was refused.
  EXPECT_EQ(owner.use_count(), 1);
}

// A run specification at the threshold stays in the body, kept by its owner;
// one byte under it is copied and keeps nothing.
TEST(Encoding, ALargeRunSpecIsLentByTheBody) {
  for (size_t n : {size_t{99}, size_t{100}}) {
    SchedulerMessage::UpdateGraph g;
    g.tasks.push_back(testing::sample_task_spec("t"));
    g.tasks[0].run_spec = SharedBytes(std::string(n, 's'));
    g.client = "c";
    const Message m = Message::ToScheduler{SchedulerMessage(std::move(g))};
    const Bytes body = encode_message(m);
    auto owner = std::make_shared<TextOwner>("");
    {
      auto decoded = decode_message_adopting(body, owner, 100);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message;
      // This is a second handle beside the one in the message, yet the owner's count below is 2
      // and not 3: copies of a run_spec share one reference to the body. Both handles end with the
      // inner block, which the final count of 1 depends on.
      const SharedBytes spec =
          std::get<SchedulerMessage::UpdateGraph>(std::get<Message::ToScheduler>(*decoded).msg).tasks[0].run_spec;
      const bool inside = spec.data() >= body.data() && spec.data() < body.data() + body.size();
      EXPECT_EQ(inside, n == 100) << n;
      EXPECT_EQ(spec.view(), std::string(n, 's'));
      EXPECT_EQ(owner.use_count(), n == 100 ? 2 : 1) << n;
      EXPECT_EQ(encode_message(*decoded), body);
    }
    EXPECT_EQ(owner.use_count(), 1) << "the last copy of the run_spec lets the body go";
  }
}

// Every message in a queue, batch or list takes its enum's size, which is
// that of the largest alternative: each enum must stay the size of one that
// is common on the hot path, with the bulk of the rare ones boxed.
TEST(Encoding, EnumsAreSizedByCommonAlternatives) {
  struct Case {
    const char* name;
    size_t enum_size;
    size_t common_size;
  };
  const Case cases[] = {
      // A task's completion report.
      {"SchedulerMessage", sizeof(SchedulerMessage), sizeof(SchedulerMessage::TaskFinished)},
      // A compute order.
      {"WorkerMessage", sizeof(WorkerMessage), sizeof(WorkerMessage::ComputeTask)},
      // A task's value for a client.
      {"ClientMessage", sizeof(ClientMessage), sizeof(ClientMessage::TaskResult)},
      // A report to the scheduler, an order to a worker or a value for a client.
      {"Message", sizeof(Message),
       std::max({sizeof(Message::ToScheduler), sizeof(Message::ToWorker), sizeof(Message::ToClient)})},
  };
  // The variant's index, padded to the alternatives' alignment.
  constexpr size_t kIndex = sizeof(uint64_t);
  // One index of eight bytes is all an enum may add to its common alternative. If a new
  // alternative breaks this, move its bulk out of line rather than raise the limit, or each queued
  // message grows with it.
  for (const Case& c : cases) EXPECT_LE(c.enum_size, c.common_size + kIndex) << c.name;
}

// The samples must cover every variant of every enum; their leading indices
// also pin the declaration order to the wire order.
TEST(Encoding, SamplesCoverEveryVariantInWireOrder) {
  std::map<uint32_t, std::set<uint32_t>> seen;
  std::map<uint32_t, std::vector<std::string>> names_by_outer;
  for (const Sample& s : all_samples()) {
    Bytes b = encode_message(s.msg);
    uint32_t outer = 0, inner = 0;
    std::memcpy(&outer, b.data(), 4);
    size_t at = 4;
    // ToWorker and ToClient put an address between the outer and inner index. For "w1" the inner
    // index is at 4 + 8 + 2 = 14; for the other outer kinds it is at 4.
    if (outer == 1 || outer == 2) {
      uint64_t len = 0;
      std::memcpy(&len, b.data() + 4, 8);
      at += 8 + len;
    }
    std::memcpy(&inner, b.data() + at, 4);
    // A failed insert means that two samples share a variant, so the samples hold exactly one
    // message for each.
    EXPECT_TRUE(seen[outer].insert(inner).second) << s.name;
    names_by_outer[outer].push_back(s.name);
  }
  // Number of variants behind each outer index. Adding a variant means raising its count here,
  // adding a sample, and updating the error cases that quote the same limits.
  const std::map<uint32_t, uint32_t> counts = {{0, 28}, {1, 11}, {2, 9}, {3, 4}, {4, 2}};
  ASSERT_EQ(seen.size(), counts.size());
  for (auto [outer, n] : counts) {
    ASSERT_EQ(seen[outer].size(), n) << "outer " << outer;
    // n distinct indices with a largest of n - 1 can only be 0 to n - 1, so the numbering has no
    // gaps.
    EXPECT_EQ(*seen[outer].rbegin(), n - 1);
  }
  const std::vector<std::string> worker_order = {"ComputeTask", "ComputeTasks", "CancelCompute", "FreeKeys",
                                                 "GetData",     "Close",        "ClearState",    "SendData",
                                                 "ReceiveData", "QueryLogs",    "QuerySpans"};
  std::vector<std::string> worker_seen;
  for (const Sample& s : all_samples()) {
    if (s.msg.index() == 1) {
      // std::visit is given the underlying variant through a cast to the base, and each
      // alternative supplies its own wire_name. The comparison below also relies on all_samples()
      // listing the worker messages in index order.
      worker_seen.push_back(
          std::string(std::visit([](const auto& m) { return m.wire_name; },
                                 static_cast<const WorkerMessageVariant&>(std::get<Message::ToWorker>(s.msg).msg))));
    }
  }
  EXPECT_EQ(worker_seen, worker_order);
}

// ---------------------------------------------------------------------------
// Error texts.

struct ErrorCase {
  std::string name;
  Bytes input;
  DecodeErrorKind kind;
  std::string text;
};

// Takes a copy, so the example messages can be reused by several cases. at() throws when the
// offset is out of range, so a layout change that shortens the message can't go unnoticed here.
Bytes with_byte(Bytes b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

std::vector<ErrorCase> error_cases() {
  using K = DecodeErrorKind;
  const std::string eof = "io error: unexpected end of file";
  const Bytes ex1 = encode_message(query_all(7));
  const Bytes ex2 = encode_message(cancel("w1", "x-1"));
  const Bytes ex3 = encode_message(query_logs());
  // n is the number of variants, so the first index refused is n itself. The cases use exactly
  // that value, which catches a limit that is off by one.
  auto variant_text = [](uint32_t i, int n) {
    return "invalid value: integer `" + std::to_string(i) + "`, expected variant index 0 <= i < " + std::to_string(n);
  };
  // The length in front is correct for the bytes given, so nothing but the UTF-8 check can fail.
  auto key_msg = [](std::string_view key_bytes) {  // ToWorker CancelCompute with raw key bytes
    return Wire{}.u32(1).str("w").u32(2).str(key_bytes).b;
  };
  auto utf8 = [](std::string tail) { return "string is not valid utf8: " + tail; };

  std::vector<ErrorCase> c;
  c.push_back({"Empty", {}, K::Io, eof});
  c.push_back({"ShortFixedWidth", prefix(ex1, 15), K::Io, eof});
  c.push_back({"ShortIndex", hex("000000"), K::Io, eof});
  c.push_back({"MessageIndex", hex("05000000"), K::InvalidValue, variant_text(5, 5)});
  c.push_back({"MessageIndexHuge", hex("ffffffff"), K::InvalidValue, variant_text(4294967295u, 5)});
  c.push_back({"SchedulerIndex", Wire{}.u32(0).u32(28).b, K::InvalidValue, variant_text(28, 28)});
  c.push_back({"WorkerIndex", Wire{}.u32(1).str("w").u32(11).b, K::InvalidValue, variant_text(11, 11)});
  c.push_back({"ClientIndex", Wire{}.u32(2).str("c").u32(9).b, K::InvalidValue, variant_text(9, 9)});
  c.push_back({"QueryResponseIndex", Wire{}.u32(3).u32(4).b, K::InvalidValue, variant_text(4, 4)});
  c.push_back({"PeerDataIndex", Wire{}.u32(4).u32(2).b, K::InvalidValue, variant_text(2, 2)});
  c.push_back({"StartstopAction",
               Wire{}.u32(0).u32(5).str("k").str("w").i64(0).u64(0).u64(0).u64(0).u64(1).u32(5).b, K::InvalidValue,
               variant_text(5, 5)});
  c.push_back({"LogLevel", Wire{}.u32(0).u32(21).u64(1).str("w").u64(1).u64(0).u32(5).b, K::InvalidValue,
               variant_text(5, 5)});
  c.push_back({"LogLabelChoice",
               Wire{}.u32(0).u32(21).u64(1).str("w").u64(1).u64(0).u32(0).str("t").str("m").u32(2).b,
               K::InvalidValue, variant_text(2, 2)});
  // The option byte 01 and the length of "x" (01 and seven zeros) run together when four bytes are
  // read as one index: 01 01 00 00 is 1 + 256 = 257. This pins the label's four-byte index against
  // being read as a one-byte tag.
  c.push_back({"LogLabelIsNotAnOptionByte",
               Wire{}.u32(0).u32(21).u64(1).str("w").u64(1).u64(0).u32(0).str("t").str("m").u8(1).str("x").b,
               K::InvalidValue, variant_text(1 + (1u << 8), 2)});
  // Byte 4 is the low byte of the worker's length. Changing it from 2 to 100 asks for 100 bytes
  // when 17 are left.
  c.push_back({"StringLongerThanInput", with_byte(ex2, 4, 100), K::Io, "io error: "});
  // Offset 26 follows the 18 bytes of indices and address and the eight of the query id, so it is
  // the tag of min_level. Offset 29 in the next case is the tag of since_ns, after that tag, its
  // value and the absent target.
  c.push_back({"OptionTag", with_byte(ex3, 26, 2), K::InvalidTagEncoding, "tag for enum is not valid, found 2"});
  c.push_back({"OptionTagHigh", with_byte(ex3, 29, 0xff), K::InvalidTagEncoding,
               "tag for enum is not valid, found 255"});
  c.push_back({"Bool", Wire{}.u32(0).u32(19).u64(1).u64(0).u8(7).u8(0).b, K::InvalidBoolEncoding,
               "invalid u8 while decoding bool, expected 0 or 1, found 7"});
  c.push_back({"BoolSecond", Wire{}.u32(0).u32(19).u64(1).u64(0).u8(1).u8(2).b, K::InvalidBoolEncoding,
               "invalid u8 while decoding bool, expected 0 or 1, found 2"});
  // Byte strings declared as lists of bytes run out of input element by element.
  c.push_back({"ExceptionBytesLongerThanInput", Wire{}.u32(2).str("c").u32(2).str("k").u64(5).raw("ab").b, K::Io,
               eof});
  // The declared length is 2^63 with nothing behind it. The failure must come from running out of
  // input, so the decoder can't reserve memory by the declared number alone.
  c.push_back({"RunSpecHugeLength",
               Wire{}.u32(1).str("w").u32(0).str("k").i64(0).i32(0).u64(uint64_t{1} << 63).b, K::Io, eof});
  c.push_back({"PeerValueLongerThanInput", Wire{}.u32(4).u32(1).u64(1).str("k").u64(3).raw("a").b, K::Io, eof});
  // ... while the bulk byte strings of a serialized value fail like strings.
  c.push_back({"ValueHeaderLongerThanInput", Wire{}.u32(2).str("c").u32(3).str("k").u64(9).raw("ab").b, K::Io,
               "io error: "});
  c.push_back({"ValueBufferLongerThanInput",
               Wire{}.u32(2).str("c").u32(3).str("k").u64(0).u64(1).u64(uint64_t{1} << 62).b, K::Io, "io error: "});
  // Counts far beyond the input fail when the input runs out.
  c.push_back({"HugeTaskCount", Wire{}.u32(0).u32(0).u64(uint64_t{1} << 62).str("k").b, K::Io, eof});
  c.push_back({"HugeBufferCount", Wire{}.u32(2).str("c").u32(3).str("k").u64(0).u64(~uint64_t{0}).b, K::Io, eof});
  c.push_back({"HugeMapCount", Wire{}.u32(4).u32(1).u64(~uint64_t{0}).b, K::Io, eof});
  c.push_back({"HugeComputeCount", Wire{}.u32(1).str("w").u32(1).u64(uint64_t{1} << 40).b, K::Io, eof});
  // A hostile element inside a huge list reports that element's error.
  c.push_back({"BadElementInHugeList", Wire{}.u32(0).u32(7).u64(uint64_t{1} << 60).str("a").u64(100).raw("b").b, K::Io,
               "io error: "});
  // UTF-8 checks on keys, shared strings and texts.
  c.push_back({"Utf8BadLead", key_msg("a\xff"), K::InvalidUtf8Encoding,
               utf8("invalid utf-8 sequence of 1 bytes from index 1")});
  c.push_back({"Utf8Continuation", key_msg("\x80"), K::InvalidUtf8Encoding,
               utf8("invalid utf-8 sequence of 1 bytes from index 0")});
  c.push_back({"Utf8Overlong", key_msg("ab\xc0\xaf"), K::InvalidUtf8Encoding,
               utf8("invalid utf-8 sequence of 1 bytes from index 2")});
  c.push_back({"Utf8Surrogate", key_msg("\xed\xa0\x80"), K::InvalidUtf8Encoding,
               utf8("invalid utf-8 sequence of 1 bytes from index 0")});
  // e2 82 begins a three-byte sequence properly and 0x41 can't continue it, so two bytes are
  // reported. The next case gets three of four bytes right after eight ASCII ones, hence 3 bytes
  // from index 8.
  c.push_back({"Utf8BadThird", key_msg("\xe2\x82\x41"), K::InvalidUtf8Encoding,
               utf8("invalid utf-8 sequence of 2 bytes from index 0")});
  c.push_back({"Utf8BadFourth", key_msg("xyz12345\xf0\x9f\x98\x41"), K::InvalidUtf8Encoding,
               utf8("invalid utf-8 sequence of 3 bytes from index 8")});
  // Same two bytes as above, but the string ends there. Running out is reported as incomplete and
  // without a length.
  c.push_back({"Utf8Incomplete", key_msg("\xe2\x82"), K::InvalidUtf8Encoding,
               utf8("incomplete utf-8 byte sequence from index 0")});
  // The fault is in the address, ahead of the inner index, so the decoder must check addresses as
  // well as keys.
  c.push_back({"Utf8InAddress", Wire{}.u32(1).str("w\xfe").u32(6).b, K::InvalidUtf8Encoding,
               utf8("invalid utf-8 sequence of 1 bytes from index 1")});
  c.push_back({"Utf8InText", Wire{}.u32(1).str("w").u32(5).str("\xc3").b, K::InvalidUtf8Encoding,
               utf8("incomplete utf-8 byte sequence from index 0")});
  return c;
}

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, ReportExactText) {
  const ErrorCase& c = GetParam();
  auto decoded = decode(c.input);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message, c.text);
  EXPECT_EQ(decoded.error().code, c.kind);
}

INSTANTIATE_TEST_SUITE_P(Encoding, DecodeErrors, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Encoding, ValidMultiByteUtf8Decodes) {
  // Holds sequences of two, three and four bytes, so the check must accept each multi-byte length
  // and not just ASCII.
  const std::string key = "caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80";
  auto decoded = decode(Wire{}.u32(1).str("w").u32(2).str(key).b);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  auto& cancel_msg = std::get<WorkerMessage::CancelCompute>(std::get<Message::ToWorker>(*decoded).msg);
  EXPECT_EQ(cancel_msg.key.view(), key);
}

// ---------------------------------------------------------------------------
// Decoded values.

TEST(Encoding, RepeatedMapKeyKeepsTheLastValue) {
  // The map claims two entries, both for "k", with values {1} and {2, 3}. The later one replaces
  // the earlier, so one entry with two bytes remains, and a count on the wire may exceed the size
  // of the decoded map.
  auto decoded = decode(Wire{}.u32(4).u32(1).u64(2).str("k").u64(1).u8(1).str("k").u64(2).u8(2).u8(3).b);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  auto& resp = std::get<WorkerDataMessage::GetDataResponse>(std::get<Message::PeerData>(*decoded).msg);
  ASSERT_EQ(resp.data.size(), 1u);
  EXPECT_EQ(resp.data.at("k"), (Bytes{2, 3}));
}

TEST(Encoding, DecodedValuesHaveNoBorrowedBuffers) {
  SerializedValue v;
  v.header = {1};
  v.buffers = {Bytes{2}};
  // Item sizes and a borrowed empty buffer are set beside the owned one. Neither may come back:
  // the sizes are not sent, and the owned buffer is the one that is written.
  v.buffer_itemsizes = {4, 8};
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{nullptr, nullptr, 0});
  auto decoded = decode(encode_message(Message::ToClient{"c", ClientMessage::TaskResult{"k", v}}));
  ASSERT_TRUE(decoded.ok());
  auto& got = std::get<ClientMessage::TaskResult>(std::get<Message::ToClient>(*decoded).msg).value;
  EXPECT_EQ(got.header, v.header);
  EXPECT_EQ(got.buffers, v.buffers);
  EXPECT_TRUE(got.zero_copy_buffers.empty());
  EXPECT_TRUE(got.buffer_itemsizes.empty());
}

TEST(Encoding, DependencyListsAreSharedNotCopied) {
  ComputeTaskSpec spec = testing::sample_compute_spec("x");
  ComputeTaskSpec copy = spec;
  EXPECT_EQ(copy.dependencies.get(), spec.dependencies.get());
  EXPECT_TRUE(copy.run_spec.same_storage(spec.run_spec));

  // A null list encodes as an empty one and decodes to a real (empty) list.
  spec.dependencies = nullptr;
  auto decoded = decode(encode_message(Message::ToWorker{"w", WorkerMessage::ComputeTasks{{spec}}}));
  ASSERT_TRUE(decoded.ok());
  auto& tasks = std::get<WorkerMessage::ComputeTasks>(std::get<Message::ToWorker>(*decoded).msg).tasks;
  ASSERT_EQ(tasks.size(), 1u);
  // The pointer has to be real even when the list is empty, because code that reads a decoded task
  // may dereference it without a null check, as the next line does.
  ASSERT_NE(tasks[0].dependencies, nullptr);
  EXPECT_TRUE(tasks[0].dependencies->empty());
}

// ---------------------------------------------------------------------------
// Debug text.

struct DebugCase {
  std::string name;
  Message msg;
  std::string text;
};

std::vector<DebugCase> debug_cases() {
  std::vector<DebugCase> c;
  // A variant with a single unnamed field prints in parentheses, while the named fields of
  // ToWorker in the next case print in braces.
  c.push_back({"TupleVariant", query_all(7), "ToScheduler(QueryAllTaskStates { query_id: 7 })"});
  c.push_back({"NamedFields", cancel("w1", "x-1"), "ToWorker { worker: \"w1\", msg: CancelCompute { key: \"x-1\" } }"});
  c.push_back({"UnitVariant", Message::ToWorker{"w1", WorkerMessage::ClearState{}},
               "ToWorker { worker: \"w1\", msg: ClearState }"});
  c.push_back({"Options", query_logs(),
               "ToWorker { worker: \"w1\", msg: QueryLogs { query_id: 5, min_level: Some(2), target_contains: None, "
               "since_ns: Some(1000), limit: 10, message_contains: Some(\"err\") } }"});
  // Read the expected text after removing one level of C++ escaping: the key a"b prints as "a\"b",
  // and the client c\1 as "c\\1". Single quotes stay as they are.
  c.push_back({"EscapedKeyAndList",
               Message::ToScheduler{SchedulerMessage::ClientReleasesKeys{{"a\"b", "('x', 5)"}, "c\\1"}},
               "ToScheduler(ClientReleasesKeys { keys: [\"a\\\"b\", \"('x', 5)\"], client: \"c\\\\1\" })"});
  c.push_back({"EnumsAndRecords",
               Message::ToScheduler{SchedulerMessage::TaskFinished{
                   "k", "w", -1, {1, 2}, 3, {{StartstopAction::Transfer, 4, 5}}, {}}},
               "ToScheduler(TaskFinished { key: \"k\", worker: \"w\", nbytes: -1, trace_ctx: TraceContext { "
               "trace_id: 1, span_id: 2 }, thread_id: 3, startstops: [Startstop { action: Transfer, start_ns: 4, "
               "stop_ns: 5 }], released_keys: [] })"});
  // A float keeps its decimal point even when it is whole, so 0.0 is not shortened to 0, while the
  // integer beside it prints without one.
  c.push_back({"FloatsAndBytes",
               Message::ToScheduler{SchedulerMessage::ClientTelemetry{"c", {}, {}, {{1, 12.5, 2}, {3, 0.0, 4}}}},
               "ToScheduler(ClientTelemetry { client: \"c\", spans: [], events: [], metrics: [ClientMetricsPoint { "
               "timestamp_ns: 1, cpu_percent: 12.5, memory_bytes: 2 }, ClientMetricsPoint { timestamp_ns: 3, "
               "cpu_percent: 0.0, memory_bytes: 4 }] })"});
  // Bytes print as unsigned decimal numbers in a list. 128 is chosen because a signed byte would
  // print as -128.
  c.push_back({"ByteListsAndBool", Message::ToClient{"c", ClientMessage::SubmissionFailed{1, Bytes{128, 4}, true}},
               "ToClient { client: \"c\", msg: SubmissionFailed { submission_id: 1, exception: [128, 4], "
               "fallback: true } }"});
  // The map holds a single entry because several would print in no defined order.
  c.push_back({"Map", Message::PeerData{WorkerDataMessage::GetDataResponse{{{"x-1", Bytes{1, 2}}}}},
               "PeerData(GetDataResponse { data: {\"x-1\": [1, 2]} })"});
  c.push_back({"DropOrderOfOneKey", Message::ToWorker{"w", WorkerMessage::FreeKeys{{"x"}}},
               "ToWorker { worker: \"w\", msg: FreeKeys { keys: [\"x\"] } }"});
  c.push_back({"DropOrderOfTwoKeys", Message::ToScheduler{SchedulerMessage::KeysFreed{{"x", "y"}, "w"}},
               "ToScheduler(KeysFreed { keys: [\"x\", \"y\"], worker: \"w\" })"});
  // A null dependency list prints as [], the same as an empty one, so the printer must not follow
  // the pointer unchecked. The priority prints as a tuple, without field names.
  c.push_back({"PairsAndPriority",
               Message::ToWorker{"w", WorkerMessage::ComputeTask{"k", {1, -2}, SharedBytes(), nullptr, {}, {}}},
               "ToWorker { worker: \"w\", msg: ComputeTask { key: \"k\", priority: (1, -2), run_spec: [], "
               "dependencies: [], trace_ctx: TraceContext { trace_id: 0, span_id: 0 }, release_on_complete: [] } }"});
  c.push_back({"QueryResponse",
               Message::QueryResponse{SchedulerQueryResponse::AllTaskStates{2, {{"k", "memory"}}}},
               "QueryResponse(AllTaskStates { query_id: 2, states: [(\"k\", \"memory\")] })"});
  {
    LogEntry e{1, LogLevel::Info, "t", "m", std::string("L")};
    // The label prints as Some("L") like any other option, although on the wire it is chosen by a
    // four-byte index.
    c.push_back({"LogEntry", Message::ToScheduler{SchedulerMessage::LogsResponse{1, "w", {e}, 1}},
                 "ToScheduler(LogsResponse { query_id: 1, worker: \"w\", logs: [LogEntry { timestamp_ns: 1, level: "
                 "Info, target: \"t\", message: \"m\", label: Some(\"L\") }], total_in_buffer: 1 })"});
  }
  return c;
}

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class DebugText : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugText, MatchesDerivedForm) { EXPECT_EQ(debug_text(GetParam().msg), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Encoding, DebugText, ::testing::ValuesIn(debug_cases()),
                         [](const auto& info) { return info.param.name; });

// Printed on their own, the inner messages lack the outer wrapper and address, and a variant
// without fields is its bare name with no braces.
TEST(Encoding, InnerEnumsHaveTheirOwnDebugText) {
  EXPECT_EQ(debug_text(WorkerMessage{WorkerMessage::Close{"bye"}}), "Close { reason: \"bye\" }");
  EXPECT_EQ(debug_text(ClientMessage{ClientMessage::ClusterRestarted{}}), "ClusterRestarted");
  EXPECT_EQ(debug_text(SchedulerMessage{SchedulerMessage::QueryDumpState{3}}), "QueryDumpState { query_id: 3 }");
  EXPECT_EQ(debug_text(SchedulerQueryResponse{SchedulerQueryResponse::DumpState{1, "d"}}),
            "DumpState { query_id: 1, dump: \"d\" }");
  EXPECT_EQ(debug_text(WorkerDataMessage{WorkerDataMessage::GetData{{"a"}}}), "GetData { keys: [\"a\"] }");
}

}  // namespace
}  // namespace lorvik
