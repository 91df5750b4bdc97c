/*
 * Checks how an array is turned into a header plus at most one data buffer, and how it is read
 * back. Helpers build headers byte by byte and gather strided views one element at a time, giving
 * the tests models independent of the code under test. Contiguous data must travel borrowed, with
 * its owner kept alive, and other layouts as a C-order copy. The later tests feed the reader
 * damaged or overflowing headers and the writer arrays it cannot describe, and end with seeded
 * random mutations of valid headers.
 */
#include "core/types/array_meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/util/text.h"

namespace lorvik {
namespace {

// Owner of a block of test memory, counting its own destruction.
struct TestOwner : BufferOwner {
  // The bytes count up from 1 and wrap after 255, so neighbouring elements differ and a gather
  // that reads from the wrong offset shows up in the comparison.
  explicit TestOwner(size_t n, int* destroyed = nullptr) : bytes(n), destroyed(destroyed) {
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  }
  ~TestOwner() override {
    // The counter belongs to the test and must outlive the last share of the owner, wherever that
    // is released.
    if (destroyed) ++*destroyed;
  }
  std::vector<uint8_t> bytes;
  int* destroyed;
};

// Layout, little-endian throughout: 8 bytes of magic, 4 of itemsize, 2 of dtype length, the dtype,
// 2 for the number of dimensions, then 8 per extent. The dtype starts at offset 14 and the
// dimension count follows it. "<f8" with shape {2, 3} takes 8+4+2+3+2+16 = 35 bytes, and an empty
// dtype with no dimensions the minimum of 16.
Bytes header_bytes(std::string_view magic, uint32_t itemsize, std::string_view dtype,
                   const std::vector<uint64_t>& shape) {
  Bytes h(magic.begin(), magic.end());
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(itemsize >> (8 * i)));
  h.push_back(static_cast<uint8_t>(dtype.size()));
  h.push_back(static_cast<uint8_t>(dtype.size() >> 8));
  h.insert(h.end(), dtype.begin(), dtype.end());
  h.push_back(static_cast<uint8_t>(shape.size()));
  h.push_back(static_cast<uint8_t>(shape.size() >> 8));
  for (uint64_t e : shape)
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(e >> (8 * i)));
  return h;
}

// Leaves buffer_itemsizes empty. Values built this way are still read as arrays below, so the
// reader takes the itemsize from the header alone.
SerializedValue value_with(Bytes header, std::vector<Bytes> buffers = {}) {
  SerializedValue v;
  v.header = std::move(header);
  v.buffers = std::move(buffers);
  return v;
}

// Strides grow from the last dimension to the first: itemsize 8 with shape {2, 3} gives {24, 8}.
// An extent of zero makes every stride to its left zero as well.
std::vector<int64_t> c_strides(size_t itemsize, const std::vector<uint64_t>& shape) {
  std::vector<int64_t> s(shape.size());
  int64_t stride = static_cast<int64_t>(itemsize);
  for (size_t d = shape.size(); d-- > 0;) {
    s[d] = stride;
    stride *= static_cast<int64_t>(shape[d]);
  }
  return s;
}

// Element-by-element C-order copy of a strided view: the model the gather must match.
Bytes reference_gather(const uint8_t* base, size_t itemsize, const std::vector<uint64_t>& shape,
                       const std::vector<int64_t>& strides) {
  Bytes out;
  // The product starts at 1, so an empty shape yields one element. With a zero extent the loop
  // below does not run, which also keeps the modulo by that extent from being evaluated.
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  for (uint64_t flat = 0; flat < n; ++flat) {
    int64_t offset = 0;
    // Splits the running index into coordinates, last dimension first. For shape {3, 4} with
    // strides {4, 12}, index 5 gives 5 % 4 = 1 and then 1 % 3 = 1, so the element lies at 1*12 +
    // 1*4 = 16.
    uint64_t rest = flat;
    for (size_t d = shape.size(); d-- > 0;) {
      offset += static_cast<int64_t>(rest % shape[d]) * strides[d];
      rest /= shape[d];
    }
    out.insert(out.end(), base + offset, base + offset + itemsize);
  }
  return out;
}

ArrayMeta shared_array(std::string dtype, size_t itemsize, std::vector<uint64_t> shape) {
  ArrayMeta a;
  a.dtype = std::move(dtype);
  a.itemsize = itemsize;
  a.shape = std::move(shape);
  a.strides = c_strides(itemsize, a.shape);
  // Itemsize times the extents: a shape without dimensions still gets one element, and a zero
  // extent gets no bytes at all.
  uint64_t n = itemsize;
  for (uint64_t e : a.shape) n *= e;
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{7});
  a.data = SharedBytes(bytes);
  return a;
}

TEST(ArrayMeta, HeaderBytesAreExact) {
  ArrayMeta a = shared_array("<f8", 8, {2, 3});
  auto v = a.to_serialized();
  ASSERT_TRUE(v.ok()) << v.error().message;
  // Written out by hand instead of through header_bytes, so a mistake shared by that helper and
  // the writer cannot hide.
  const Bytes want = {'L', 'R', 'V', 'K', 'N', 'P', 'Y', '1',  // magic
                      8, 0, 0, 0,                             // itemsize
                      3, 0, '<', 'f', '8',                    // dtype
                      2, 0,                                   // ndim
                      2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(v->header, want);
  EXPECT_EQ(v->buffer_itemsizes, (std::vector<uint8_t>{8}));
  // Shared bytes are borrowed, not copied: the buffer is the block itself.
  EXPECT_TRUE(v->buffers.empty());
  ASSERT_EQ(v->zero_copy_buffers.size(), 1u);
  EXPECT_EQ(v->zero_copy_buffers[0].len, 48u);
  EXPECT_EQ(v->zero_copy_buffers[0].data, std::get<SharedBytes>(a.data).data());
}

// The array is destroyed at the end of the inner block. The serialized value must then hold the
// bytes by itself, and materialize_buffers is what actually reads them, copying the 48 bytes into
// an owned buffer.
TEST(ArrayMeta, BorrowedSharedBytesOutliveTheArray) {
  SerializedValue v;
  const uint8_t* block = nullptr;
  {
    ArrayMeta a = shared_array("<f8", 8, {2, 3});
    block = std::get<SharedBytes>(a.data).data();
    auto s = a.to_serialized();
    ASSERT_TRUE(s.ok());
    v = std::move(s).value();
  }
  ASSERT_EQ(v.zero_copy_buffers.size(), 1u);
  EXPECT_EQ(v.zero_copy_buffers[0].data, block);
  v.materialize_buffers();
  ASSERT_EQ(v.buffers.size(), 1u);
  EXPECT_EQ(v.buffers[0].size(), 48u);
}

struct RoundTripCase {
  const char* name;
  const char* dtype;
  size_t itemsize;
  std::vector<uint64_t> shape;
  // The itemsize kept beside the buffer is a single byte held within 1 to 255: 0 is stored as 1
  // and 300 as 255. The header carries the exact size, which is why `itemsize` itself must still
  // come back unchanged.
  uint8_t stored_itemsize;
  size_t buffers;  // 0 when the array holds no bytes
};

class ArrayRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ArrayRoundTrip, SharedBytesComeBackUnchanged) {
  const RoundTripCase& c = GetParam();
  ArrayMeta a = shared_array(c.dtype, c.itemsize, c.shape);
  auto v = a.to_serialized();
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->buffer_itemsizes, (std::vector<uint8_t>{c.stored_itemsize}));
  EXPECT_TRUE(v->buffers.empty());
  EXPECT_EQ(v->zero_copy_buffers.size(), c.buffers);

  // `v` still borrows the array's bytes here, so this covers reading from a borrowed buffer as
  // well as writing one.
  auto back = ArrayMeta::from_serialized(*v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dtype, c.dtype);
  EXPECT_EQ(back->itemsize, c.itemsize);
  EXPECT_EQ(back->shape, c.shape);
  EXPECT_EQ(back->strides, c_strides(c.itemsize, c.shape));
  ASSERT_TRUE(std::holds_alternative<SharedBytes>(back->data));
  EXPECT_EQ(std::get<SharedBytes>(back->data), std::get<SharedBytes>(a.data));
}

// No buffer is expected where itemsize times the extents is zero, whether an extent or the
// itemsize is at fault. ZeroDim does get one: an empty shape is one element of 4 bytes.
const RoundTripCase kRoundTrips[] = {
    {"ZeroDim", "<i4", 4, {}, 4, 1},
    {"OneDim", "|u1", 1, {17}, 1, 1},
    {"TwoDim", "<f8", 8, {3, 5}, 8, 1},
    {"ThreeDim", "<c16", 16, {2, 3, 4}, 16, 1},
    {"ZeroExtentFirst", "<f8", 8, {0, 5}, 8, 0},
    {"ZeroExtentLast", "<f8", 8, {5, 0}, 8, 0},
    {"ItemsizeZero", "|V0", 0, {4}, 1, 0},
    {"Itemsize255", "|V255", 255, {2}, 255, 1},
    {"Itemsize300", "|V300", 300, {2}, 255, 1},
    {"UnicodeDtype", "\xc3\xa9t\xc3\xa9", 2, {3}, 2, 1},
    {"EmptyDtype", "", 1, {3}, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, ArrayRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArrayMeta, ZeroExtentWritesOnlyHeaderAndItemsize) {
  ArrayMeta a = shared_array("<f8", 8, {3, 0, 2});
  auto v = a.to_serialized();
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->buffers.empty());
  EXPECT_TRUE(v->zero_copy_buffers.empty());
  EXPECT_EQ(v->buffer_itemsizes.size(), 1u);
  auto back = ArrayMeta::from_serialized(*v);
  ASSERT_TRUE(back.has_value());
  // From the right: 8, then 8*2 = 16, then 16*0 = 0. Strides follow the plain C-order rule even
  // though there is no element to address.
  EXPECT_EQ(back->strides, (std::vector<int64_t>{0, 16, 8}));
  EXPECT_EQ(std::get<SharedBytes>(back->data).size(), 0u);
}

// A view over test memory: `offset` is where the first element sits inside the block.
struct ViewCase {
  const char* name;
  size_t itemsize;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  size_t offset;
  size_t block;
  bool zero_copy;
};

class ArrayView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ArrayView, TravelsBorrowedOrGatheredInCOrder) {
  const ViewCase& c = GetParam();
  int destroyed = 0;
  auto owner = std::make_shared<TestOwner>(c.block, &destroyed);
  const uint8_t* first = owner->bytes.data() + c.offset;
  ArrayMeta a;
  a.dtype = "x";
  a.itemsize = c.itemsize;
  a.shape = c.shape;
  a.strides = c.strides;
  a.data = HeldView{owner, first};
  // Worked out from the view itself before anything is serialized, and used for both outcomes: the
  // borrowed bytes and the gathered copy must both equal it.
  const Bytes want = reference_gather(first, c.itemsize, c.shape, c.strides);
  {
    // The block ends the life of `v` and `back` before the owner's destruction is counted.
    auto v = a.to_serialized();
    ASSERT_TRUE(v.ok()) << v.error().message;
    if (c.zero_copy) {
      ASSERT_TRUE(v->buffers.empty());
      ASSERT_EQ(v->zero_copy_buffers.size(), 1u);
      const ZeroCopyBuffer& z = v->zero_copy_buffers[0];
      // Borrowing means the same address and the same owner, not merely equal bytes.
      EXPECT_EQ(z.data, first);
      EXPECT_EQ(z.len, want.size());
      EXPECT_EQ(z.owner.get(), owner.get());
      EXPECT_EQ(Bytes(z.data, z.data + z.len), want);
    } else {
      EXPECT_TRUE(v->zero_copy_buffers.empty());
      ASSERT_EQ(v->buffers.size(), 1u);
      EXPECT_EQ(v->buffers[0], want);
    }
    // Reading back gives a C-order array; for extents other than 1 its strides
    // are the written view's when the view was already C order.
    auto back = ArrayMeta::from_serialized(*v);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->shape, c.shape);
    for (size_t d = 0; d < c.shape.size(); ++d) {
      // A dimension of extent 1 is never stepped along, so its stride may be anything in the
      // written view. Extent1StrideIgnored has 999 and -77 there, and they come back as ordinary
      // C-order strides.
      if (c.zero_copy && c.shape[d] != 1) {
        EXPECT_EQ(back->strides[d], c.strides[d]) << "dim " << d;
      }
    }
    EXPECT_EQ(back->strides, c_strides(c.itemsize, c.shape));
    std::span<const uint8_t> got = std::get<SharedBytes>(back->data).span();
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
  }
  // Drops the array's share, then the test's own. With `v` already gone, any share left behind
  // would keep the count at 0.
  a.data = SharedBytes();
  owner.reset();
  EXPECT_EQ(destroyed, 1);  // the serialized value released its share
}

// Offsets put the first element where negative strides need it. ReversedBoth2d starts at 2*16 +
// 3*4 = 44 and walks down to 0. BroadcastZeroStride reads the same 24 bytes four times, so its
// gathered copy of 96 bytes is larger than the block. EveryOtherRow has unbroken rows but gaps
// between them, which is enough to rule out borrowing.
const ViewCase kViews[] = {
    {"COrder2d", 4, {3, 4}, {16, 4}, 0, 48, true},
    {"COrder1d", 8, {5}, {8}, 0, 40, true},
    {"ZeroDim", 4, {}, {}, 4, 8, true},
    {"Extent1StrideIgnored", 4, {1, 3, 1}, {999, 4, -77}, 0, 12, true},
    {"FortranOrder2d", 4, {3, 4}, {4, 12}, 0, 48, false},
    {"FortranOrder3d", 2, {2, 3, 4}, {2, 4, 12}, 0, 48, false},
    {"Reversed1d", 4, {5}, {-4}, 16, 20, false},
    {"ReversedRows2d", 4, {3, 4}, {-16, 4}, 32, 48, false},
    {"ReversedBoth2d", 4, {3, 4}, {-16, -4}, 44, 48, false},
    {"EveryOtherColumn", 4, {3, 2}, {16, 8}, 0, 48, false},
    {"EveryOtherRow", 4, {2, 4}, {32, 4}, 0, 64, false},
    {"BroadcastZeroStride", 8, {4, 3}, {0, 8}, 0, 24, false},
    {"ItemsizeOddSliced", 3, {4}, {6}, 0, 24, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, ArrayView, ::testing::ValuesIn(kViews),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArrayMeta, ZeroDimHeaderReadsAsOneElement) {
  // This is the shortest header there is, 16 bytes. The empty product of extents is 1, so it asks
  // for one element of 8 bytes.
  auto back = ArrayMeta::from_serialized(value_with(header_bytes("LRVKNPY1", 8, "", {}), {Bytes(8, 1)}));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->shape.empty());
  EXPECT_TRUE(back->strides.empty());
  EXPECT_EQ(back->byte_count(), 8u);
  EXPECT_EQ(back->dtype, "");
}

// Headers that must read as "not an array payload".
TEST(ArrayMeta, MalformedHeadersAreNotArrays) {
  const Bytes good = header_bytes("LRVKNPY1", 4, "<i4", {2});
  const std::vector<Bytes> good_buffers{Bytes(8, 0)};
  // The control case: the unchanged header with these buffers is accepted, so the refusals below
  // that start from `good` are due to the change made to it.
  ASSERT_TRUE(ArrayMeta::from_serialized(value_with(good, good_buffers)).has_value());

  std::vector<std::pair<std::string, Bytes>> bad;
  bad.emplace_back("empty", Bytes{});
  bad.emplace_back("13 bytes", Bytes(good.begin(), good.begin() + 13));
  for (size_t i = 0; i < 8; ++i) {
    Bytes h = good;
    // Flipping one bit in each magic byte in turn shows that all eight are compared.
    h[i] ^= 0x20;
    bad.emplace_back(str_cat("magic byte ", i), h);
  }
  Bytes d0 = header_bytes("LRVKNPY1", 4, "", {});
  // One byte short of the 16-byte minimum: the dimension count is cut in half.
  bad.emplace_back("D=0 but 15 bytes", Bytes(d0.begin(), d0.begin() + 15));
  Bytes long_d = header_bytes("LRVKNPY1", 4, "<i4", {});
  // Offset 12 is the low byte of the dtype length. The whole header is 19 bytes, so 200 points far
  // past its end.
  long_d[12] = 200;  // dtype length runs past the end
  bad.emplace_back("dtype past end", long_d);
  bad.emplace_back("dtype not UTF-8", header_bytes("LRVKNPY1", 4, "\xff\xfe", {2}));
  bad.emplace_back("dtype cut UTF-8", header_bytes("LRVKNPY1", 4, "a\xc3", {2}));
  Bytes short_shape = header_bytes("LRVKNPY1", 4, "<i4", {2, 3});
  short_shape.resize(short_shape.size() - 1);
  bad.emplace_back("last extent cut", short_shape);
  Bytes more_dims = header_bytes("LRVKNPY1", 4, "<i4", {2});
  // The dtype takes 3 bytes from offset 14, so this is the low byte of the dimension count. Two
  // extents would need 16 bytes where only 8 follow.
  more_dims[14 + 3] = 2;  // says two dimensions, carries one
  bad.emplace_back("ndim past end", more_dims);
  // Each proper prefix of the 27-byte header is tried, so a cut inside any field must be noticed.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    bad.emplace_back(str_cat("truncated at ", cut), Bytes(good.begin(), good.begin() + cut));
  }
  for (const auto& [name, header] : bad) {
    EXPECT_FALSE(ArrayMeta::from_serialized(value_with(header, good_buffers)).has_value()) << name;
    EXPECT_FALSE(ArrayMeta::view_serialized(value_with(header, good_buffers), nullptr).has_value()) << name;
  }
}

// The view reads the layout the copy reads, over the value's own first buffer
// (owned or borrowed), and holds the owner it is given instead of a copy.
TEST(ArrayMeta, ViewLiesOverTheValuesOwnBytes) {
  const Bytes h = header_bytes("LRVKNPY1", 4, "<i4", {2, 3});
  int destroyed = 0;
  // 24 bytes is exactly what itemsize 4 and shape {2, 3} ask for.
  auto owner = std::make_shared<TestOwner>(24, &destroyed);
  SerializedValue owned = value_with(h, {owner->bytes});
  SerializedValue borrowed = value_with(h);
  borrowed.zero_copy_buffers.push_back(ZeroCopyBuffer{owner, owner->bytes.data(), 24});
  for (const SerializedValue* v : {&owned, &borrowed}) {
    auto copy = ArrayMeta::from_serialized(*v);
    // The owner is passed for the owned value too, although that value's bytes are a copy outside
    // it. The view stores whatever owner it is given, so it is up to the caller that this owner,
    // or the value itself, keeps the viewed bytes alive.
    auto view = ArrayMeta::view_serialized(*v, owner);
    ASSERT_TRUE(copy && view);
    EXPECT_EQ(view->dtype, copy->dtype);
    EXPECT_EQ(view->shape, copy->shape);
    EXPECT_EQ(view->strides, copy->strides);
    EXPECT_EQ(view->itemsize, copy->itemsize);
    const auto* held = std::get_if<HeldView>(&view->data);
    ASSERT_NE(held, nullptr);
    const uint8_t* own = v->zero_copy_buffers.empty() ? v->buffers.front().data() : owner->bytes.data();
    EXPECT_EQ(held->address, own);
    EXPECT_EQ(held->owner, owner);
    EXPECT_EQ(std::memcmp(held->address, std::get<SharedBytes>(copy->data).data(), 24), 0);
  }
  // Fewer bytes than the header describes: no view either.
  EXPECT_FALSE(ArrayMeta::view_serialized(value_with(h, {Bytes(23, 0)}), owner).has_value());
  // The copies and views ended with each pass of the loop. What remains is the share in `borrowed`
  // and the test's own, and the count shows that both are let go.
  owned = {};
  borrowed = {};
  owner.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(ArrayMeta, TrailingHeaderBytesAreIgnored) {
  Bytes h = header_bytes("LRVKNPY1", 4, "<i4", {2});
  h.push_back(0xAB);
  auto back = ArrayMeta::from_serialized(value_with(h, {Bytes(8, 3)}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->shape, (std::vector<uint64_t>{2}));
}

// The header's byte count is checked against the bytes before they are used.
TEST(ArrayMeta, ByteCountMustFitAndBeCarried) {
  // Ten elements of 8 bytes: each case below is measured against 80.
  const Bytes h = header_bytes("LRVKNPY1", 8, "<f8", {10});
  // Only one buffer is considered, and a borrowed one comes before an owned one. So 8 and 80 owned
  // bytes are refused though the second would do, and a borrowed buffer of 79 is refused although
  // an owned one of 80 stands beside it.
  struct Case {
    const char* name;
    std::vector<Bytes> buffers;
    std::vector<size_t> zero_copy;  // lengths of borrowed buffers (SIZE_MAX: null address)
    bool array;
    size_t data_len;
  } cases[] = {
      {"exact", {Bytes(80)}, {}, true, 80},
      {"longer kept whole", {Bytes(81)}, {}, true, 81},
      {"one byte short", {Bytes(79)}, {}, false, 0},
      {"no bytes", {}, {}, false, 0},
      {"only first buffer counts", {Bytes(8), Bytes(80)}, {}, false, 0},
      {"borrowed first", {Bytes(8)}, {80}, true, 80},
      {"borrowed short", {Bytes(80)}, {79}, false, 0},
      {"null address is no bytes", {Bytes(80)}, {SIZE_MAX}, false, 0},
  };
  auto owner = std::make_shared<TestOwner>(100);
  for (const Case& c : cases) {
    SerializedValue v = value_with(h, c.buffers);
    for (size_t len : c.zero_copy) {
      // The length given with the null address is 80, which would be enough, so the refusal can
      // come only from the address.
      if (len == SIZE_MAX) v.zero_copy_buffers.push_back({owner, nullptr, 80});
      else v.zero_copy_buffers.push_back({owner, owner->bytes.data(), len});
    }
    auto back = ArrayMeta::from_serialized(v);
    ASSERT_EQ(back.has_value(), c.array) << c.name;
    if (back) {
      EXPECT_EQ(std::get<SharedBytes>(back->data).size(), c.data_len) << c.name;
    }
  }

  // Counts that overflow are not arrays, whatever the buffers hold.
  const std::vector<std::pair<uint32_t, std::vector<uint64_t>>> overflowing = {
      {8, {1ull << 61, 4}},
      {1, {1ull << 32, 1ull << 32}},
      {1, {UINT64_MAX}},
      {2, {1ull << 62}},
      {8, {0, 1ull << 40, 1ull << 40}},  // zero bytes, but strides left of the zero are unrepresentable
  };
  // Unchecked products would mislead here: 2^32 * 2^32 wraps to 0 in 64 bits and would seem to
  // need no data. In the last row the strides from the right are 8, then 2^43, then 2^83, which no
  // signed 64-bit stride can hold.
  for (const auto& [itemsize, shape] : overflowing) {
    EXPECT_FALSE(ArrayMeta::from_serialized(value_with(header_bytes("LRVKNPY1", itemsize, "x", shape),
                                                       {Bytes(64)}))
                     .has_value())
        << "itemsize " << itemsize << " extents " << shape.size();
  }
  // A zero extent beside a large one is fine when the strides stay representable.
  auto ok = ArrayMeta::from_serialized(value_with(header_bytes("LRVKNPY1", 8, "x", {1ull << 50, 0})));
  ASSERT_TRUE(ok.has_value());
  // The stride of the first dimension is 8*0 = 0, so the large extent 2^50 is never multiplied
  // into anything that could overflow.
  EXPECT_EQ(ok->strides, (std::vector<int64_t>{0, 8}));
}

TEST(ArrayMeta, WriterRefusesWhatTheHeaderCannotDescribe) {
  auto owner = std::make_shared<TestOwner>(64);
  struct Case {
    const char* name;
    ArrayMeta a;
  };
  std::vector<Case> cases;
  {
    ArrayMeta a = shared_array("x", 1, {4});
    // One more than the 16-bit length field can hold; the dimension count in the next case meets
    // the same limit.
    a.dtype.assign(65536, 'a');
    cases.push_back({"dtype too long", a});
  }
  {
    ArrayMeta a = shared_array("x", 1, {});
    a.shape.assign(65536, 1);
    a.strides.assign(65536, 1);
    cases.push_back({"too many dims", a});
  }
  {
    ArrayMeta a = shared_array("x", 1, {0});
    // The zero extent means no data is needed, so the width of the itemsize field is the only
    // thing that can be refused.
    a.itemsize = size_t{1} << 32;
    cases.push_back({"itemsize over 32 bits", a});
  }
  {
    ArrayMeta a = shared_array("x", 8, {0});
    // 2^61 * 8 elements of 8 bytes is 2^67, beyond 64 bits.
    a.shape = {1ull << 61, 8};
    cases.push_back({"byte count overflows", a});
  }
  {
    ArrayMeta a = shared_array("x", 8, {4});
    // Five elements need 40 bytes, but the block was made for four and holds 32.
    a.shape = {5};
    cases.push_back({"shared bytes too short", a});
  }
  {
    ArrayMeta a = shared_array("x", 4, {4});
    a.data = HeldView{owner, owner->bytes.data()};
    a.strides = {};
    cases.push_back({"strides missing", a});
  }
  {
    ArrayMeta a = shared_array("x", 4, {4});
    a.data = HeldView{owner, nullptr};
    cases.push_back({"null view", a});
  }
  {
    ArrayMeta a = shared_array("x", 4, {4, 4});
    a.data = HeldView{owner, owner->bytes.data() + 32};
    // The last row lies three strides from the first, and 3 * (INT64_MAX / 2) does not fit in 64
    // bits. The offsets must be checked before any address is formed from them.
    a.strides = {INT64_MAX / 2, -4};
    cases.push_back({"strides overflow offsets", a});
  }
  for (const Case& c : cases) {
    auto v = c.a.to_serialized();
    EXPECT_FALSE(v.ok()) << c.name;
  }
  // The limits themselves are fine.
  ArrayMeta edge = shared_array("x", 1, {0});
  // The largest values the 16-bit and 32-bit fields can hold. The zero extent lets the huge
  // itemsize stand without any memory behind it.
  edge.dtype.assign(65535, 'a');
  edge.itemsize = 0xFFFFFFFF;
  auto v = edge.to_serialized();
  ASSERT_TRUE(v.ok());
  auto back = ArrayMeta::from_serialized(*v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dtype.size(), 65535u);
  EXPECT_EQ(back->itemsize, 0xFFFFFFFFu);
}

// Seeded mutations of valid headers: whatever is accepted must describe no
// more bytes than it carries, with one stride per dimension. Run under the
// address sanitizer this also shows that no header makes the reader overread.
TEST(ArrayMeta, MutatedHeadersNeverPromiseMoreThanTheyCarry) {
  // The fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937 rng(7);
  // Returns 0 to n - 1. `n` must not be 0, since n - 1 would wrap to the largest 32-bit value.
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const std::vector<Bytes> seeds = {
      header_bytes("LRVKNPY1", 8, "<f8", {3, 4}),
      header_bytes("LRVKNPY1", 1, "|u1", {}),
      header_bytes("LRVKNPY1", 2, "\xc3\xa9", {0, 7, 2}),
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes h = seeds[pick(seeds.size())];
    for (uint32_t edits = 1 + pick(4); edits > 0; --edits) {
      switch (pick(4)) {
        case 0: h[pick(h.size())] = static_cast<uint8_t>(pick(256)); break;
        case 1: h.resize(pick(h.size() + 1)); break;
        case 2: h.push_back(static_cast<uint8_t>(pick(256))); break;
        case 3:
          // Rewrites one of bytes 8 to 15 with 0 to 3, covering the itemsize, the dtype length and
          // the two bytes after it. Small values there keep many headers plausible, where random
          // ones would mostly be refused at once. The size check keeps index 15 in range.
          if (h.size() > 15) h[8 + pick(8)] = static_cast<uint8_t>(pick(4));  // small counts
          break;
      }
      // Cutting can leave nothing, and the next edit would then call pick(0).
      if (h.empty()) h.push_back(0);
    }
    SerializedValue v = value_with(h, {Bytes(pick(200))});
    auto back = ArrayMeta::from_serialized(v);
    if (!back) continue;
    ++accepted;
    ASSERT_EQ(back->strides.size(), back->shape.size());
    auto count = back->byte_count();
    ASSERT_TRUE(count.has_value());
    // Carrying more than is described is allowed, as the buffer is kept whole; carrying less is
    // not.
    ASSERT_GE(std::get<SharedBytes>(back->data).size(), *count);
    // What was accepted writes back to the same header prefix.
    auto again = back->to_serialized();
    ASSERT_TRUE(again.ok()) << again.error().message;
    // Only the rewritten length is compared, because trailing bytes that the reader ignored are
    // not written again. An accepted header is at least that long, so the comparison stays inside
    // `h`.
    ASSERT_TRUE(std::equal(again->header.begin(), again->header.end(), h.begin()));
  }
  // Without this floor the test would still pass if every mutation were refused and none of the
  // checks above ever ran.
  EXPECT_GT(accepted, 100);  // the mutations still reach the accepting paths
}

}  // namespace
}  // namespace lorvik
