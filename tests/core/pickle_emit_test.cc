// The pickle opcode writer's exact bytes (what pickle.loads reads back is
// checked from Python), the run specification's layout and the thread-id hash.
#include "core/pickle/pickle_emit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/pickle/run_spec.h"
#include "core/util/siphash.h"

namespace lorvik {
namespace {

using pickle_emit::PickleValue;

// EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. A failed
// emit is recorded here and the caller still goes on to compare whatever bytes were written.
Bytes emitted(const PickleValue& v) {
  Bytes out;
  EXPECT_TRUE(pickle_emit::emit_value(out, v).ok());
  return out;
}

// `bytes` is the whole expected output, opcode included, so a wider but equally valid encoding of
// the same number fails too.
struct IntCase {
  const char* name;
  int64_t value;
  Bytes bytes;
};

class EmitInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(EmitInt, PicksTheShortestForm) {
  Bytes out;
  pickle_emit::emit_int(out, GetParam().value);
  EXPECT_EQ(out, GetParam().bytes);
}

// Each row sits on one side of a boundary between forms. K and M hold unsigned operands, so even
// -1 needs the signed four-byte J. Operands are little-endian: 65536 is 0x00010000, written 00 00
// 01 00. In LONG1 the byte after 0x8a is the count, and the top bit of the last byte is the sign:
// 2^31 fits four bytes as 00 00 00 80 but would read back negative, hence a fifth zero byte. 2^39
// needs a sixth for the same reason.
const IntCase kInts[] = {
    {"Zero", 0, {'K', 0x00}},
    {"Max1Byte", 255, {'K', 0xff}},
    {"Min2Byte", 256, {'M', 0x00, 0x01}},
    {"Max2Byte", 65535, {'M', 0xff, 0xff}},
    {"Min4Byte", 65536, {'J', 0x00, 0x00, 0x01, 0x00}},
    {"MinusOne", -1, {'J', 0xff, 0xff, 0xff, 0xff}},
    {"MaxI32", 2147483647, {'J', 0xff, 0xff, 0xff, 0x7f}},
    {"MinI32", -2147483648LL, {'J', 0x00, 0x00, 0x00, 0x80}},
    // Outside 32 bits: LONG1 with the fewest two's-complement bytes.
    {"TwoTo31", 2147483648LL, {0x8a, 0x05, 0x00, 0x00, 0x00, 0x80, 0x00}},
    {"BelowMinI32", -2147483649LL, {0x8a, 0x05, 0xff, 0xff, 0xff, 0x7f, 0xff}},
    {"TwoTo39", 1LL << 39, {0x8a, 0x06, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}},
    {"MaxI64", std::numeric_limits<int64_t>::max(), {0x8a, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    {"MinI64", std::numeric_limits<int64_t>::min(), {0x8a, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
};
// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EmitInt, ::testing::ValuesIn(kInts),
                         [](const auto& p) { return std::string(p.param.name); });

// The one-byte length of 0x8c ends at 255. From 256 on the opcode is X with a four-byte
// little-endian length, so 256 reads 00 01 00 00.
TEST(PickleEmit, StringLengthFormsMeasureUtf8Bytes) {
  Bytes out;
  pickle_emit::emit_str(out, std::string(255, 'a'));
  EXPECT_EQ(out[0], 0x8c);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out.size(), 2u + 255u);

  out.clear();
  pickle_emit::emit_str(out, std::string(256, 'a'));
  EXPECT_EQ((Bytes{out.begin(), out.begin() + 5}), (Bytes{'X', 0x00, 0x01, 0x00, 0x00}));

  out.clear();
  pickle_emit::emit_str(out, "\xc3\xa9");  // one character, two bytes
  EXPECT_EQ(out, (Bytes{0x8c, 0x02, 0xc3, 0xa9}));
}

// Tuples of one to three items push the items and close with a single opcode, needing no mark;
// from four on, '(' marks the start and 't' collects back to it. A list is created empty first and
// then filled, so ']' comes before the mark: 'a' appends one item, 'e' all those above the mark.
TEST(PickleEmit, ContainersUseTheirDedicatedOpcodes) {
  auto i = [](int64_t v) { return PickleValue::integer(v); };
  EXPECT_EQ(emitted(PickleValue::tuple({})), (Bytes{')'}));
  EXPECT_EQ(emitted(PickleValue::tuple({i(1)})), (Bytes{'K', 1, 0x85}));
  EXPECT_EQ(emitted(PickleValue::tuple({i(1), i(2), i(3)})), (Bytes{'K', 1, 'K', 2, 'K', 3, 0x87}));
  EXPECT_EQ(emitted(PickleValue::tuple({i(1), i(2), i(3), i(4)})),
            (Bytes{'(', 'K', 1, 'K', 2, 'K', 3, 'K', 4, 't'}));
  EXPECT_EQ(emitted(PickleValue::list({})), (Bytes{']'}));
  EXPECT_EQ(emitted(PickleValue::list({i(7)})), (Bytes{']', 'K', 7, 'a'}));
  EXPECT_EQ(emitted(PickleValue::list({i(7), i(8)})), (Bytes{']', '(', 'K', 7, 'K', 8, 'e'}));
}

TEST(PickleEmit, ScalarsAndFloatBitsBigEndian) {
  EXPECT_EQ(emitted(PickleValue::none()), (Bytes{'N'}));
  EXPECT_EQ(emitted(PickleValue::boolean(true)), (Bytes{0x88}));
  EXPECT_EQ(emitted(PickleValue::boolean(false)), (Bytes{0x89}));
  // Float operands are big-endian, unlike the integer ones: 1.0 is 0x3ff0000000000000, sign and
  // exponent first.
  EXPECT_EQ(emitted(PickleValue::real(1.0)), (Bytes{'G', 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
  // A NaN with a payload keeps every bit.
  const double nan = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  EXPECT_EQ(emitted(PickleValue::real(nan)), (Bytes{'G', 0x7f, 0xf8, 0, 0, 0, 0, 0x01, 0x23}));
}

// The placeholder is built in steps: 0x93 takes module and name off the stack and pushes the
// class, ')' and 'R' call it with no arguments, '}' to 's' make a dict of one entry, marker to
// key, and 'b' applies that dict as the object's state.
TEST(PickleEmit, PlaceholderAndSliceSequences) {
  Bytes want{0x8c, 5};
  for (char c : std::string("types")) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), {0x8c, 15});
  for (char c : std::string("SimpleNamespace")) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), {0x93, ')', 'R', '}', 0x8c, 21});
  for (char c : std::string("__lorvik_future_key__")) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), {0x8c, 1, 'k', 's', 'b'});
  EXPECT_EQ(emitted(PickleValue::future_key("k")), want);

  Bytes slice{0x8c, 8};
  for (char c : std::string("builtins")) slice.push_back(static_cast<uint8_t>(c));
  slice.insert(slice.end(), {0x8c, 5});
  for (char c : std::string("slice")) slice.push_back(static_cast<uint8_t>(c));
  // The three bounds are always present, an absent one as N, and 0x87 packs them for the call by
  // 'R'. The step -2 goes out as J with 0xfffffffe, low byte first.
  slice.insert(slice.end(), {0x93, 'K', 1, 'N', 'J', 0xfe, 0xff, 0xff, 0xff, 0x87, 'R'});
  EXPECT_EQ(emitted(PickleValue::slice(1, std::nullopt, -2)), slice);
}

// Protocol header 80 04 in front, STOP behind, and no 0x95 frame opcode between them; protocol 4
// lets a pickle go without one.
TEST(PickleEmit, ArgumentsPickleFramesTheValue) {
  auto p = pickle_emit::arguments_pickle(PickleValue::tuple({}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (Bytes{0x80, 0x04, ')', '.'}));
}

TEST(PickleEmit, TooDeepNestingIsAnErrorNotACrash) {
  PickleValue v = PickleValue::none();
  // `<=` wraps the None in kMaxDepth + 1 lists, the first depth refused; the loop with `<` below
  // stops at the last one accepted.
  for (size_t i = 0; i <= pickle_emit::kMaxDepth; ++i) v = PickleValue::list({std::move(v)});
  Bytes out;
  Status s = pickle_emit::emit_value(out, v);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "pickle value nested deeper than 1000 levels");

  // One level less is fine.
  PickleValue ok = PickleValue::none();
  for (size_t i = 0; i < pickle_emit::kMaxDepth; ++i) ok = PickleValue::list({std::move(ok)});
  out.clear();
  EXPECT_TRUE(pickle_emit::emit_value(out, ok).ok());
}

// The block is a four-byte little-endian length of the function pickle, that pickle, then the
// arguments. The arguments carry no length of their own: they are whatever is left, so empty ones
// add no bytes and the block is 4 + 3 = 7 long.
TEST(RunSpec, RoundTripsAndEmptyArguments) {
  const Bytes func{1, 2, 3}, args{9};
  auto spec = serialization::encode_run_spec(func, args);
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(Bytes(spec->data(), spec->data() + spec->size()), (Bytes{3, 0, 0, 0, 1, 2, 3, 9}));
  auto parts = serialization::split_run_spec(spec->span());
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(Bytes(parts->func_pickle.begin(), parts->func_pickle.end()), func);
  EXPECT_EQ(Bytes(parts->args_pickle.begin(), parts->args_pickle.end()), args);

  auto no_args = serialization::encode_run_spec(func, {});
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(no_args->size(), 4u + func.size());
  EXPECT_TRUE(serialization::split_run_spec(no_args->span())->args_pickle.empty());
}

// The arguments pickle in pieces (empty ones among them) joins into the block
// the whole pickle gives.
TEST(RunSpec, PiecesJoinIntoTheSameBlock) {
  // The pieces are {9}, {}, {8, 7, 6} and {5}: views into `args`, in order and without overlap.
  const Bytes func{1, 2, 3}, args{9, 8, 7, 6, 5};
  const std::vector<std::span<const uint8_t>> pieces{std::span(args).first(1), {}, std::span(args).subspan(1, 3),
                                                     std::span(args).last(1)};
  auto whole = serialization::encode_run_spec(func, args);
  auto joined = serialization::encode_run_spec_pieces(func, pieces);
  ASSERT_TRUE(whole.ok() && joined.ok());
  EXPECT_EQ(joined->view(), whole->view());
  auto none = serialization::encode_run_spec_pieces(func, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->view(), serialization::encode_run_spec(func, {})->view());
}

TEST(RunSpec, ShortAndTruncatedBlocksNameTheirFault) {
  struct Case {
    Bytes block;
    const char* error;  // nullptr: splits
  };
  // Blocks under four bytes lack the length itself; "truncated" means the length asks for more
  // than follows, as 2 with one byte left. In the last row the length is 4294967295: adding 4 to
  // it in 32 bits would wrap to 3 and seem to fit the five-byte block, so the row catches a bounds
  // check done that way.
  const Case cases[] = {
      {{}, "run_spec too short"},
      {{1, 0, 0}, "run_spec too short"},
      {{0, 0, 0, 0}, nullptr},          // empty function pickle: fails later, when unpickled
      {{2, 0, 0, 0, 7}, "run_spec truncated"},
      {{2, 0, 0, 0, 7, 8}, nullptr},   // n = length - 4: empty arguments
      {{0xff, 0xff, 0xff, 0xff, 1}, "run_spec truncated"},
  };
  for (const Case& c : cases) {
    auto r = serialization::split_run_spec(c.block);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.block.size();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// SipHash takes input in eight-byte words plus a tail. The three lengths cover one full word with
// an empty tail (8), a tail alone (3), and two words with one byte over (17).
TEST(SipHash13, MatchesReferenceDigests) {
  // Digests of the reference implementation with zero keys (CPython's
  // bytes hash under PYTHONHASHSEED=0 is this function).
  EXPECT_EQ(siphash13(0, 0, Bytes{1, 0, 0, 0, 0, 0, 0, 0}), 0x1e9f734161d62dd9ULL);
  EXPECT_EQ(siphash13(0, 0, Bytes{'a', 'b', 'c'}), 0xc03bc3a0042630f2ULL);
  Bytes seventeen(17);
  for (size_t i = 0; i < seventeen.size(); ++i) seventeen[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(siphash13(0, 0, seventeen), 0x4883c49a2c009c1dULL);
}

}  // namespace
}  // namespace lorvik
