// Compression containers: exact bytes of the raw container and every header,
// round trips of every writer across chunk boundaries, and the reader's
// refusal of damaged or hostile input with its exact texts.
#include "comm/compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "comm/compress_pool.h"
#include "comm/compression_settings.h"
#include "comm/crc32_internal.h"
#include "core/util/env.h"

namespace lorvik::comm {
namespace {

constexpr size_t kChunk = 131072;  // the default chunk size; tests run without the setting

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Floats drifting slowly: compresses, and shuffling helps.
std::vector<uint8_t> smooth_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i % 4 == 3) ? 0x43 : (i / 64) & 0xFF);
  return v;
}

std::vector<uint8_t> to_vec(const ByteBuffer& b) { return {b.data(), b.data() + b.size()}; }

void put_u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// What a container opens to, or the reader's error, through decompress;
// decompress_into, into a vector that held other bytes, must agree on every
// container the tests build, well-formed or not.
std::string open_with_both(Bytes container, size_t max_output, std::vector<uint8_t>* bytes) {
  auto r = decompress(container, max_output);
  std::vector<uint8_t> into(37, 0xEE);
  auto i = decompress_into(container, into, max_output);
  if (!r.ok()) {
    EXPECT_FALSE(i.ok()) << "decompress_into opened what decompress refused: " << r.error().to_string();
    if (!i.ok()) {
      EXPECT_EQ(i.error(), r.error());
    }
    return r.error().to_string();
  }
  EXPECT_TRUE(i.ok()) << i.error().to_string();
  const std::vector<uint8_t> opened(r->bytes().begin(), r->bytes().end());
  if (i.ok()) {
    EXPECT_TRUE(into == opened) << "decompress_into opened other bytes";
  }
  if (bytes != nullptr) *bytes = opened;
  return "ok";
}

std::string decode_error(Bytes container, size_t max_output = kNoOutputLimit) {
  return open_with_both(container, max_output, nullptr);
}

std::vector<uint8_t> decode_ok(Bytes container) {
  std::vector<uint8_t> out;
  EXPECT_EQ(open_with_both(container, kNoOutputLimit, &out), "ok");
  return out;
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(as_bytes("")), 0u);
}

// A table-driven CRC-32, byte at a time: the reference for the pieces the
// pool checksums in parallel and combines.
uint32_t reference_crc32(std::span<const uint8_t> data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The checksum continued over a body after a prefix, against the
// byte-at-a-time reference: lengths around the libraries' fold sizes and
// where short checksums and long ones take different libraries, a tail
// after whole steps, unaligned starts, and a checksum carried in from before
// (as the arrival checksum continues one read after another).
struct CrcCase {
  const char* name;
  size_t prefix;  // bytes checksummed before the body
  size_t body;
  size_t offset;  // where the prefix starts past an aligned allocation
};

class CrcUpdateTest : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcUpdateTest, AgreesWithTheReference) {
  const CrcCase& c = GetParam();
  const std::vector<uint8_t> storage = random_bytes(c.offset + c.prefix + c.body, 7);
  const std::span<const uint8_t> all = std::span<const uint8_t>(storage).subspan(c.offset);
  const std::span<const uint8_t> prefix = all.first(c.prefix);
  const std::span<const uint8_t> body = all.subspan(c.prefix);
  const uint32_t want = reference_crc32(all);
  const uint32_t before = reference_crc32(prefix);
  EXPECT_EQ(crc_detail::crc32_update(before, body), want);
  // The body in two pieces, cut where a raw container's data starts and
  // in its middle.
  for (size_t cut : {std::min<size_t>(28, c.body), c.body / 2}) {
    const uint32_t first = crc_detail::crc32_update(before, body.first(cut));
    EXPECT_EQ(crc_detail::crc32_update(first, body.subspan(cut)), want) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrcUpdateTest,
    ::testing::Values(CrcCase{"Empty", 0, 0, 0},
                      CrcCase{"JustBelowOneKiB", 0, 1023, 0},
                      CrcCase{"OneKiB", 0, 1024, 0},
                      CrcCase{"StepsAndALongTail", 0, 1024 + 255, 0},
                      CrcCase{"WholeSteps", 0, 2048, 0},
                      CrcCase{"StepsAndAShortTail", 0, 4096 + 17, 0},
                      CrcCase{"JustBelowTheLongWay", 0, 65535, 0},
                      CrcCase{"TheLongWay", 0, 65536, 0},
                      CrcCase{"UnalignedStart", 0, 65536 + 5, 1},
                      CrcCase{"ShortThenLong", 700, 70000, 5},
                      CrcCase{"ContinuesAShortChecksum", 100, 3000, 0},
                      CrcCase{"ContinuesAWideChecksum", 1500, 1777, 3},
                      CrcCase{"LargeAndOdd", 0, (size_t{1} << 20) - 3, 63}),
    [](const auto& info) { return info.param.name; });

// Large buffers are checksummed (and copied into raw containers) in pieces
// on the compression pool; the result is the one checksum of the whole,
// also when asked from one of the pool's own threads.
TEST(Crc32, LargeBuffersAreCheckedInPieces) {
  std::vector<uint8_t> big((size_t{9} << 20) + 3);
  uint64_t x = 88172645463325252ull;
  for (auto& b : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  const uint32_t want = reference_crc32(big);
  EXPECT_EQ(crc32(big), want);
  ByteBuffer container = raw(big);
  auto opened = open_raw(container.span());
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), big.begin(), big.end()));
  uint32_t from_pool = 0;
  ASSERT_TRUE(run_on_compress_pool(1, [&](size_t) {
                from_pool = crc32(big);
                return true;
              }).ok());
  EXPECT_EQ(from_pool, want);
}

TEST(RawContainer, GoldenBytes) {
  std::vector<uint8_t> want = bytes_of(std::string("LORVIK_RAW_V3\0\0\0", 16));
  for (uint8_t b : {5, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  put_u32(want, 0x3610A686);  // crc32("hello")
  for (char c : std::string("hello")) want.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(to_vec(raw(as_bytes("hello"))), want);

  std::vector<uint8_t> empty = bytes_of(std::string("LORVIK_RAW_V3\0\0\0", 16));
  empty.resize(28, 0);
  EXPECT_EQ(to_vec(raw({})), empty);
}

TEST(RawContainer, OpensAsAViewOfTheContainer) {
  ByteBuffer c = raw(as_bytes("payload"));
  auto r = decompress(c.span());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_view());
  EXPECT_EQ(r->bytes().data(), c.data() + 28);
  EXPECT_EQ(r->view(), "payload");
  ByteBuffer owned = std::move(r).value().into_owned();
  EXPECT_EQ(owned.view(), "payload");

  // The same checks for callers that open raw containers in place.
  auto body = open_raw(c.span());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->data(), c.data() + 28);
  EXPECT_EQ(body->size(), 7u);
  EXPECT_EQ(open_raw(c.span().first(30)).error().to_string(), "invalid compressed data: raw data truncated");
  EXPECT_EQ(open_raw(c.span().first(20)).error().to_string(), "invalid compressed data: raw data too short");
}

// The checksum taken as a container arrives in pieces: the data's CRC-32
// wherever the pieces are cut (inside the tag, inside the header, at the
// data's first byte), for a raw container only.
struct ArrivalCase {
  const char* name;
  std::vector<size_t> cuts;  // piece lengths, repeated until the container is covered
};

class RawCrcArrival : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(RawCrcArrival, IsTheDataCrcOfARawContainerOnly) {
  const std::vector<uint8_t> data = random_bytes(300001, 7);
  const ByteBuffer raw_c = raw(data);
  const ByteBuffer lz4_c = compress_parallel(data);
  auto feed = [&](Bytes container) {
    RawCrcOnArrival crc;
    size_t at = 0;
    for (size_t i = 0; at < container.size(); ++i) {
      const size_t n = std::min(GetParam().cuts[i % GetParam().cuts.size()], container.size() - at);
      crc.arrived(container.subspan(at, n));
      at += n;
    }
    EXPECT_EQ(crc.seen(), container.size());
    return crc.data_crc();
  };
  EXPECT_EQ(feed(raw_c.span()), std::optional<uint32_t>(reference_crc32(data)));
  EXPECT_EQ(feed(lz4_c.span()), std::nullopt);
  // A raw tag with no data behind its header: the CRC of nothing.
  EXPECT_EQ(feed(raw(Bytes()).span()), std::optional<uint32_t>(0));
}

INSTANTIATE_TEST_SUITE_P(Cuts, RawCrcArrival,
                         ::testing::Values(ArrivalCase{"whole", {SIZE_MAX}}, ArrivalCase{"bytes", {1}},
                                           ArrivalCase{"inside_the_tag", {7, SIZE_MAX}},
                                           ArrivalCase{"inside_the_header", {20, 131072}},
                                           ArrivalCase{"at_the_data", {28, 131072}},
                                           ArrivalCase{"odd", {3, 977, 65536}}),
                         [](const auto& info) { return info.param.name; });

// A checksum taken on arrival replaces the one the reader would take: one
// that differs from the stored one fails the container as damaged data
// does, and containers of other kinds ignore it.
TEST(RawContainer, ChecksumTakenOnArrivalIsTheOneChecked) {
  const ByteBuffer c = raw(as_bytes("payload"));
  const uint32_t right = crc32(as_bytes("payload"));
  EXPECT_EQ(decompress(c.span(), kNoOutputLimit, right)->view(), "payload");
  EXPECT_EQ(decompress(c.span(), kNoOutputLimit, right ^ 1).error().to_string(),
            "invalid compressed data: raw checksum mismatch");
  EXPECT_EQ(open_raw(c.span(), right ^ 1).error().to_string(), "invalid compressed data: raw checksum mismatch");
  // Length checks come first, as without one.
  EXPECT_EQ(open_raw(c.span().first(30), right).error().to_string(), "invalid compressed data: raw data truncated");
  const std::vector<uint8_t> data = random_bytes(5000);
  const ByteBuffer lz4_c = compress_parallel(data);
  EXPECT_EQ(decode_ok(lz4_c.span()), data);
  auto ignored = decompress(lz4_c.span(), kNoOutputLimit, uint32_t{12345});
  ASSERT_TRUE(ignored.ok());
  EXPECT_TRUE(std::equal(ignored->bytes().begin(), ignored->bytes().end(), data.begin(), data.end()));
}

TEST(Tags, AreSixteenBytesPaddedWithNul) {
  EXPECT_EQ(std::string(kRawTag, 16), std::string("LORVIK_RAW_V3\0\0\0", 16));
  EXPECT_EQ(std::string(kZstdTag, 16), std::string("LORVIK_ZSTD_V1\0\0", 16));
  EXPECT_EQ(std::string(kShufTag, 16), std::string("LORVIK_SHUF_V1\0\0", 16));
}

TEST(Headers, EmptyInputs) {
  // LZ4 of nothing: size 0, then the block of an empty input (one zero token).
  EXPECT_EQ(to_vec(compress_parallel({})), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  // zstd of nothing: the tag and a chunk count of 0.
  std::vector<uint8_t> z = bytes_of(std::string("LORVIK_ZSTD_V1\0\0", 16));
  put_u32(z, 0);
  EXPECT_EQ(to_vec(compress_zstd({})), z);
  EXPECT_TRUE(decode_ok(compress_parallel({}).span()).empty());
  EXPECT_TRUE(decode_ok(compress_zstd({}).span()).empty());
  EXPECT_TRUE(decode_ok({}).empty());
}

TEST(Headers, ZstdBodyIsAlwaysChunked) {
  ByteBuffer c = compress_zstd(as_bytes("0123456789"));
  ASSERT_GT(c.size(), 28u);
  EXPECT_EQ(std::memcmp(c.data(), kZstdTag, 16), 0);
  EXPECT_EQ(get_u32(c.data() + 16), 1u);              // count
  EXPECT_EQ(get_u32(c.data() + 20), c.size() - 24);  // entry length m
  EXPECT_EQ(get_u32(c.data() + 24), 10u);            // uncompressed length
  EXPECT_EQ(get_u32(c.data() + 28), 0xFD2FB528u);    // a zstd frame follows
}

TEST(Headers, ShuffledContainer) {
  std::vector<uint8_t> data = smooth_bytes(4000);
  for (bool zstd : {false, true}) {
    ByteBuffer c = compress_shuffled(data, 4, zstd);
    ASSERT_GT(c.size(), 18u);
    EXPECT_EQ(std::memcmp(c.data(), kShufTag, 16), 0);
    EXPECT_EQ(c[16], zstd ? 1 : 0);
    EXPECT_EQ(c[17], 4);
    if (!zstd) {
      EXPECT_EQ(get_u32(c.data() + 18), 4000u);  // single LZ4 block of the whole input
    }
    EXPECT_EQ(decode_ok(c.span()), data);
  }
  // An item size the length is not a multiple of is written unshuffled.
  ByteBuffer odd = compress_shuffled(as_bytes("abcdefghij"), 4, false);
  EXPECT_EQ(odd[17], 1);
  EXPECT_EQ(decode_ok(odd.span()), bytes_of("abcdefghij"));
}

TEST(Headers, Lz4SingleFormUpToOneChunkThenChunked) {
  std::vector<uint8_t> data = random_bytes(kChunk + 1);
  ByteBuffer single = compress_parallel(Bytes(data).first(kChunk));
  EXPECT_EQ(get_u32(single.data()), kChunk);

  ByteBuffer chunked = compress_parallel(data);
  ASSERT_EQ(get_u32(chunked.data()), 2u);
  uint32_t m0 = get_u32(chunked.data() + 4);
  EXPECT_EQ(get_u32(chunked.data() + 8), kChunk);  // first block's size prefix
  uint32_t m1 = get_u32(chunked.data() + 8 + m0);
  EXPECT_EQ(get_u32(chunked.data() + 12 + m0), 1u);  // the second chunk is one byte
  EXPECT_EQ(chunked.size(), 4 + 4 + m0 + 4 + m1);
  EXPECT_EQ(decode_ok(chunked.span()), data);
}

// ---- round trips -----------------------------------------------------------

enum class Writer { Raw, Lz4, Zstd, ShufLz4_2, ShufLz4_4, ShufLz4_8, ShufZstd_4, ShufZstd_8 };

ByteBuffer write(Writer w, Bytes d) {
  switch (w) {
    case Writer::Raw: return raw(d);
    case Writer::Lz4: return compress_parallel(d);
    case Writer::Zstd: return compress_zstd(d);
    case Writer::ShufLz4_2: return compress_shuffled(d, 2, false);
    case Writer::ShufLz4_4: return compress_shuffled(d, 4, false);
    case Writer::ShufLz4_8: return compress_shuffled(d, 8, false);
    case Writer::ShufZstd_4: return compress_shuffled(d, 4, true);
    case Writer::ShufZstd_8: return compress_shuffled(d, 8, true);
  }
  return {};
}

uint8_t expected_codec(Writer w) {
  switch (w) {
    case Writer::Raw: return 0;
    case Writer::Lz4: return 1;
    case Writer::Zstd: return 3;
    case Writer::ShufZstd_4:
    case Writer::ShufZstd_8: return 4;
    default: return 2;
  }
}

class RoundTrip : public ::testing::TestWithParam<Writer> {};

TEST_P(RoundTrip, EverySizeAndKindOfData) {
  const size_t sizes[] = {0, 1, 7, 8, 4096, kChunk - 8, kChunk, kChunk + 8,
                          2 * kChunk, 3 * kChunk + 8, 5 * kChunk + 16};
  for (size_t n : sizes) {
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<uint8_t> data = kind == 0 ? random_bytes(n, static_cast<uint32_t>(n)) : smooth_bytes(n);
      ByteBuffer c = write(GetParam(), data);
      SCOPED_TRACE(::testing::Message() << "size " << n << " kind " << kind);
      EXPECT_EQ(decode_ok(c.span()), data);
      if (n > 0) {
        EXPECT_EQ(container_codec(c.span()), expected_codec(GetParam()));
      }
    }
  }
}

TEST_P(RoundTrip, LargeBuffer) {
  std::vector<uint8_t> data = smooth_bytes(24 * 1024 * 1024 + 12);
  std::memcpy(data.data() + 1000, random_bytes(300000).data(), 300000);
  ByteBuffer c = write(GetParam(), data);
  EXPECT_EQ(decode_ok(c.span()), data);
}

// A large output is decoded into a kept mapping: once it is freed, the next
// output of that size is written into the same pages, already faulted in.
TEST_P(RoundTrip, LargeOutputsReuseTheirPages) {
  if (GetParam() == Writer::Raw) GTEST_SKIP() << "a raw container opens as a view of itself";
  if (GetParam() != Writer::Lz4 && GetParam() != Writer::Zstd) {
    GTEST_SKIP() << "a shuffled container is unshuffled into a buffer of its own";
  }
  const std::vector<uint8_t> data = smooth_bytes(6 * 1024 * 1024 + 12);
  const ByteBuffer c = write(GetParam(), data);
  detail::drop_kept_mappings();
  {
    auto d = decompress(c.span());
    ASSERT_TRUE(d.ok()) << d.error().to_string();
  }
  // The next output takes a mapping the first one gave back.
  const size_t kept = detail::kept_mapping_bytes();
  EXPECT_GE(kept, data.size());
  auto again = decompress(c.span());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_GE(kept - detail::kept_mapping_bytes(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), again->bytes().begin(), again->bytes().end()));
}

// Every proper prefix of a container is refused: nothing decodes from a cut stream.
TEST_P(RoundTrip, EveryTruncationFails) {
  std::vector<uint8_t> data = smooth_bytes(kChunk + 400);
  ByteBuffer c = write(GetParam(), data);
  for (size_t len = 1; len < c.size(); ++len) {
    auto r = decompress(c.span().first(len));
    ASSERT_FALSE(r.ok()) << "prefix of " << len << " of " << c.size() << " bytes decoded";
  }
}

// The same for a value small enough for one block, through both readers:
// a cut block never decodes into the caller's buffer either.
TEST_P(RoundTrip, EveryTruncationOfASmallValueFails) {
  std::vector<uint8_t> data = smooth_bytes(1024);
  ByteBuffer c = write(GetParam(), data);
  EXPECT_EQ(decode_ok(c.span()), data);
  for (size_t len = 1; len < c.size(); ++len) {
    ASSERT_NE(decode_error(c.span().first(len)), "ok") << "prefix of " << len << " of " << c.size() << " bytes decoded";
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, RoundTrip,
                         ::testing::Values(Writer::Raw, Writer::Lz4, Writer::Zstd, Writer::ShufLz4_2,
                                           Writer::ShufLz4_4, Writer::ShufLz4_8, Writer::ShufZstd_4,
                                           Writer::ShufZstd_8));

// ---- compressing pieces -----------------------------------------------------

struct PiecesCase {
  const char* name;
  std::vector<size_t> cuts;  // piece lengths; the last piece takes the rest
  size_t total;
};

class Pieces : public ::testing::TestWithParam<PiecesCase> {};

// The container is the one the joined bytes give, whether a chunk lies in one
// piece, spans several, or the whole fits in one block.
TEST_P(Pieces, SameContainerAsTheJoinedBytes) {
  const PiecesCase& c = GetParam();
  std::vector<uint8_t> data = smooth_bytes(c.total);
  const std::vector<uint8_t> noise = random_bytes(c.total / 3, 7);
  std::copy(noise.begin(), noise.end(), data.begin() + static_cast<ptrdiff_t>(c.total / 3));
  std::vector<Bytes> pieces;
  size_t at = 0;
  for (size_t n : c.cuts) {
    pieces.push_back(Bytes(data).subspan(at, n));
    at += n;
  }
  pieces.push_back(Bytes(data).subspan(at));
  EXPECT_EQ(to_vec(compress_parallel_pieces(pieces)), to_vec(compress_parallel(data)));
}

INSTANTIATE_TEST_SUITE_P(
    Splits, Pieces,
    ::testing::Values(PiecesCase{"Whole", {}, 5 * kChunk + 17},
                      PiecesCase{"OnChunkBoundaries", {kChunk, 2 * kChunk}, 5 * kChunk + 17},
                      PiecesCase{"AcrossChunkBoundaries", {kChunk - 5, 10, 3 * kChunk}, 5 * kChunk + 17},
                      PiecesCase{"EmptyPieces", {0, 100, 0, 0, kChunk, 0}, 3 * kChunk},
                      PiecesCase{"ManyTinyPiecesInOneChunk", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, kChunk + 40},
                      PiecesCase{"OneBlock", {10, 4000}, kChunk},
                      PiecesCase{"Nothing", {0, 0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Shuffle, PlanesAndInverse) {
  std::vector<uint8_t> in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(to_vec(shuffle(in, 4)), (std::vector<uint8_t>{1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}));
  EXPECT_EQ(to_vec(shuffle(in, 2)), (std::vector<uint8_t>{1, 3, 5, 7, 9, 11, 2, 4, 6, 8, 10, 12}));
  for (uint8_t s : {1, 2, 3, 4, 8, 16}) {
    std::vector<uint8_t> d = random_bytes(size_t{s} * 1001, s);
    EXPECT_EQ(to_vec(unshuffle(shuffle(d, s).span(), s)), d) << "item size " << int(s);
  }
}

// ---- refusals --------------------------------------------------------------

std::vector<uint8_t> tagged(const char (&tag)[16], std::vector<uint8_t> rest) {
  std::vector<uint8_t> v(tag, tag + 16);
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

std::vector<uint8_t> lz4_chunks(uint32_t count, std::vector<std::vector<uint8_t>> entries) {
  std::vector<uint8_t> v;
  put_u32(v, count);
  for (auto& e : entries) {
    put_u32(v, static_cast<uint32_t>(e.size()));
    v.insert(v.end(), e.begin(), e.end());
  }
  return v;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Refusal {
  const char* name;
  std::vector<uint8_t> input;
  std::string error;
};

std::vector<Refusal> refusals() {
  ByteBuffer good_raw = raw(as_bytes("some data"));
  std::vector<uint8_t> raw_plus = cat(to_vec(good_raw), {0});
  std::vector<uint8_t> raw_flipped = to_vec(good_raw);
  raw_flipped[30] ^= 0x04;
  std::vector<uint8_t> raw_short = to_vec(good_raw);
  raw_short.resize(27);

  std::vector<uint8_t> block_hello = to_vec(compress_parallel(as_bytes("hello")));
  std::vector<uint8_t> block_ten = to_vec(compress_parallel(as_bytes("0123456789")));
  std::vector<uint8_t> zstd_ten = to_vec(compress_zstd(as_bytes("0123456789")));
  std::vector<uint8_t> zbody(zstd_ten.begin() + 16, zstd_ten.end());
  std::vector<uint8_t> frame(zbody.begin() + 12, zbody.end());

  // A zstd entry whose expected length is wrong either way.
  auto zentry = [&](uint32_t expected) {
    std::vector<uint8_t> v;
    put_u32(v, 1);
    put_u32(v, static_cast<uint32_t>(frame.size() + 4));
    put_u32(v, expected);
    return cat(v, frame);
  };
  // An LZ4 entry whose size prefix is wrong.
  auto lz4_entry_declaring = [&](uint32_t declared) {
    std::vector<uint8_t> e = block_ten;
    e[0] = static_cast<uint8_t>(declared);
    e[1] = static_cast<uint8_t>(declared >> 8);
    e[2] = static_cast<uint8_t>(declared >> 16);
    e[3] = static_cast<uint8_t>(declared >> 24);
    return lz4_chunks(2, {block_hello, e});
  };

  const std::string inv = "invalid compressed data: ";
  return {
      {"raw short", raw_short, inv + "raw data too short"},
      {"raw surplus byte", raw_plus, inv + "raw data truncated"},
      {"raw flipped bit", raw_flipped, inv + "raw checksum mismatch"},
      {"raw cut", std::vector<uint8_t>(good_raw.data(), good_raw.data() + 30), inv + "raw data truncated"},
      {"shuffle tag alone", tagged(kShufTag, {}), inv + "shuffled data too short"},
      {"shuffle tag and inner byte", tagged(kShufTag, {0}), inv + "shuffled data too short"},
      {"shuffled, not whole items", tagged(kShufTag, cat({0, 4}, block_ten)),
       inv + "shuffled payload not a multiple of itemsize"},
      {"shuffled zstd empty body", tagged(kShufTag, {1, 4, 0, 0}), inv + "zstd data too short"},
      {"lz4 under four bytes", {1, 2, 3}, inv + "data too short"},
      {"lz4 count 0", lz4_chunks(0, {}), inv + "invalid chunk count: 0"},
      {"lz4 count 10001", lz4_chunks(10001, {}), inv + "invalid chunk count: 10001"},
      {"lz4 missing entry", lz4_chunks(2, {block_hello}), inv + "unexpected end of data"},
      {"lz4 entry past end", cat(lz4_chunks(1, {}), {200, 0, 0, 0, 1, 2}), inv + "chunk extends past end"},
      {"lz4 entry without size", lz4_chunks(2, {block_hello, {1, 2, 3}}), inv + "chunk missing size header"},
      {"lz4 chunk shorter than declared", lz4_entry_declaring(11), inv + "lz4 chunk length mismatch"},
      {"lz4 chunk longer than declared", lz4_entry_declaring(9), "LZ4 decompression failed: malformed block"},
      {"lz4 chunk declaring 4 GiB", lz4_entry_declaring(0xFFFFFFFF),
       "LZ4 decompression failed: declared size 4294967295 exceeds what a block of 11 bytes can hold"},
      {"zstd under four bytes", tagged(kZstdTag, {1, 0, 0}), inv + "zstd data too short"},
      {"zstd count 100001", tagged(kZstdTag, {0xA1, 0x86, 0x01, 0x00}), inv + "invalid zstd chunk count: 100001"},
      {"zstd missing entry", tagged(kZstdTag, {2, 0, 0, 0}), inv + "unexpected end of zstd data"},
      {"zstd entry under four", tagged(kZstdTag, {1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}), inv + "zstd chunk extends past end"},
      {"zstd entry past end", tagged(kZstdTag, {1, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4}), inv + "zstd chunk extends past end"},
      {"zstd expects more", tagged(kZstdTag, zentry(11)), inv + "zstd chunk length mismatch"},
      {"zstd expects 4 GiB", tagged(kZstdTag, zentry(0xFFFFFFFF)), inv + "zstd chunk length mismatch"},
      {"zstd expects less", tagged(kZstdTag, zentry(9)), inv + "zstd: Destination buffer is too small"},
      {"zstd frame garbage", tagged(kZstdTag, {1, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       inv + "zstd: Unknown frame descriptor"},
  };
}

TEST(Refusals, ExactErrors) {
  for (const Refusal& r : refusals()) {
    EXPECT_EQ(decode_error(r.input), r.error) << r.name;
  }
}

// A container with more than one bad chunk is opened on the pool's threads,
// which reach its chunks in any order: the error is still that of the first
// bad chunk, on every try.
TEST(Refusals, SeveralBadChunksGiveTheFirstOnesError) {
  const std::vector<uint8_t> block_ten = to_vec(compress_parallel(as_bytes("0123456789")));
  auto lz4_declaring = [&](uint32_t declared) {
    std::vector<uint8_t> e = block_ten;
    for (int i = 0; i < 4; ++i) e[static_cast<size_t>(i)] = static_cast<uint8_t>(declared >> (8 * i));
    return e;
  };
  // The first chunk bad one way, then many bad the other way: the pool's
  // threads take the later ones while the first is still being decoded.
  auto first_then_many = [&](uint32_t first, uint32_t rest) {
    std::vector<std::vector<uint8_t>> entries{lz4_declaring(first)};
    for (int i = 0; i < 63; ++i) entries.push_back(lz4_declaring(rest));
    return lz4_chunks(static_cast<uint32_t>(entries.size()), entries);
  };
  const std::string malformed = "LZ4 decompression failed: malformed block";
  const std::string lz4_short = "invalid compressed data: lz4 chunk length mismatch";
  const std::vector<Refusal> cases{
      {"short then malformed", lz4_chunks(2, {lz4_declaring(11), lz4_declaring(9)}), lz4_short},
      {"malformed then short", lz4_chunks(2, {lz4_declaring(9), lz4_declaring(11)}), malformed},
      {"good then malformed then short", lz4_chunks(3, {block_ten, lz4_declaring(9), lz4_declaring(11)}), malformed},
      {"short then many malformed", first_then_many(11, 9), lz4_short},
      {"malformed then many short", first_then_many(9, 11), malformed},
  };
  for (const Refusal& c : cases) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      ASSERT_EQ(decode_error(c.input), c.error) << c.name << ", attempt " << attempt;
    }
  }
}

TEST(Refusals, DeclaredLengthsBeyondTheCallersLimit) {
  std::vector<uint8_t> data = smooth_bytes(3 * kChunk);
  const std::string over = "invalid compressed data: declared length 393216 exceeds the limit of 1000 bytes";
  EXPECT_EQ(decode_error(compress_parallel(data).span(), 1000), over);
  EXPECT_EQ(decode_error(compress_zstd(data).span(), 1000), over);
  EXPECT_EQ(decode_error(raw(data).span(), 1000), over);
  EXPECT_EQ(decode_error(raw(data).span(), data.size()), "ok");
  // A single block too large for the caller is neither decoded nor read as chunks.
  EXPECT_EQ(decode_error(compress_parallel(Bytes(data).first(kChunk)).span(), 1000),
            "invalid compressed data: declared length 131072 exceeds the limit of 1000 bytes");
}

TEST(Reader, ToleratesBytesAfterTheLastEntry) {
  std::vector<uint8_t> data = random_bytes(2 * kChunk + 5);
  EXPECT_EQ(decode_ok(cat(to_vec(compress_parallel(data)), {9, 9, 9})), data);
  EXPECT_EQ(decode_ok(cat(to_vec(compress_zstd(data)), {9, 9, 9})), data);
  // A zstd body of count 0 is empty whatever follows.
  EXPECT_TRUE(decode_ok(tagged(kZstdTag, {0, 0, 0, 0, 0xFF, 0xEE})).empty());
}

TEST(Reader, LimitsOnChunkCountsAreInclusive) {
  // 10000 one-byte chunks are accepted.
  std::vector<uint8_t> block = to_vec(compress_parallel(as_bytes("x")));
  std::vector<std::vector<uint8_t>> entries(10000, block);
  std::vector<uint8_t> c = lz4_chunks(10000, entries);
  EXPECT_EQ(decode_ok(c), std::vector<uint8_t>(10000, 'x'));
}

TEST(Reader, FifteenBytesNeverReadAsATag) {
  std::vector<uint8_t> almost(kRawTag, kRawTag + 15);
  EXPECT_EQ(decode_error(almost), "invalid compressed data: invalid chunk count: 1448234828");
  EXPECT_EQ(container_codec(almost), 1);
}

TEST(Reader, LegacyFormOnlyWhenToldNotToCompress) {
  std::vector<uint8_t> legacy = cat({5, 0, 0, 0}, bytes_of("hello"));
  env::env_unset("LORVIK_NO_COMPRESS");
  std::string lz4_error = decode_error(legacy);
  EXPECT_NE(lz4_error, "ok");
  env::env_set("LORVIK_NO_COMPRESS", "1");
  EXPECT_EQ(decode_ok(legacy), bytes_of("hello"));
  // Surplus or missing bytes are not a legacy frame: the LZ4 error stands.
  EXPECT_NE(decode_error(cat(legacy, {'!'})), "ok");
  EXPECT_NE(decode_error(cat({6, 0, 0, 0}, bytes_of("hello"))), "ok");
  env::env_set("LORVIK_NO_COMPRESS", "true");
  EXPECT_EQ(decode_error(legacy), lz4_error);
  env::env_unset("LORVIK_NO_COMPRESS");
}

TEST(ContainerCodec, FromTheFirstBytes) {
  struct Case {
    std::vector<uint8_t> input;
    uint8_t codec;
  };
  const Case cases[] = {
      {{}, 1},
      {std::vector<uint8_t>(kShufTag, kShufTag + 15), 1},
      {tagged(kShufTag, {}), 2},
      {tagged(kShufTag, {1}), 4},
      {tagged(kShufTag, {0}), 2},
      {tagged(kShufTag, {7, 2}), 2},
      {tagged(kZstdTag, {}), 3},
      {tagged(kRawTag, {}), 0},
      {std::vector<uint8_t>(40, 'z'), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(container_codec(c.input), c.codec);
}

TEST(DecompressError, DisplayForms) {
  EXPECT_EQ(DecompressError::invalid("raw checksum mismatch").to_string(),
            "invalid compressed data: raw checksum mismatch");
  EXPECT_EQ(DecompressError::lz4("x").to_string(), "LZ4 decompression failed: x");
}

}  // namespace
}  // namespace lorvik::comm

namespace lorvik::comm {
namespace {

// Chunk counts are per process settings, so this runs in a fresh process with
// 1 KiB chunks: inputs that would need more chunks than a reader accepts are
// written with larger chunks instead, and read back.
TEST(WriterLimits, NeverMoreChunksThanTheReaderAccepts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        env::env_set("LORVIK_COMPRESS_CHUNK_KB", "1");
        bool ok = compression_settings().chunk_size == 1024;
        std::vector<uint8_t> lz_in = smooth_bytes(10000 * 1024 + 1);
        ByteBuffer lz = compress_parallel(lz_in);
        ok = ok && get_u32(lz.data()) <= kMaxLz4Chunks && decode_ok(lz.span()) == lz_in;
        std::vector<uint8_t> z_in(100000 * 1024 + 1, 0);
        ByteBuffer z = compress_zstd(z_in);
        ok = ok && get_u32(z.data() + 16) <= kMaxZstdChunks && decode_ok(z.span()) == z_in;
        // Below the limit the setting is used as it is.
        ok = ok && get_u32(compress_parallel(Bytes(lz_in).first(5000)).data()) == 5;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CompressPool, ThreadsAreNamedAndSharedByConcurrentCallers) {
  std::vector<uint8_t> data = smooth_bytes(8 * kChunk + 3);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        ByteBuffer c = (t + i) % 2 ? compress_parallel(data) : compress_zstd(data);
        if (decode_ok(c.span()) != data) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("compress-", 0) == 0) names.insert(name);
  }
  std::set<std::string> want;
  for (size_t i = 0; i < get_compress_threads(); ++i) want.insert("compress-" + std::to_string(i));
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace lorvik::comm
