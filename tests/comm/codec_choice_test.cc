// Codec choice: the cost model at its thresholds, the sampling draw and
// probability, the sample window, and the settings' parsing rules.
#include "comm/codec_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "comm/compression_settings.h"
#include "core/settings/settings.h"
#include "core/util/env.h"

namespace lorvik::comm {
namespace {

// As an LZ4 speed this makes compression time zero, and as a ratio on an empty buffer it gives 0 *
// inf, which is NaN.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Arguments are in the order of `bps`, so index 0 is LZ4; the throughput tests rely on that index.
ThroughputTable table(double lz4, double zstd, double slz4, double szstd) {
  ThroughputTable t;
  t.bps = {lz4, zstd, slz4, szstd};
  return t;
}

// Takes the plain ratios first, but RatioEstimates lists the shuffled pair first, so the
// initializer reorders them. Left-out shuffle ratios stay empty, which is not the same as a poor
// ratio.
RatioEstimates est(double lz4, double zstd, std::optional<double> slz4 = std::nullopt,
                   std::optional<double> szstd = std::nullopt) {
  return RatioEstimates{slz4, szstd, lz4, zstd};
}

TEST(Decide, WithoutBandwidthAlwaysLz4ShuffledOnlyWhenItWinsByThreePercent) {
  const ThroughputTable t = table(1e9, 1e8, 1e9, 1e8);
  struct Case {
    const char* name;
    RatioEstimates e;
    uint8_t itemsize;
    double bandwidth;
    Codec want;
  };
  const double r = 0.6;
  // The shuffle bound is inclusive: with a plain ratio of 0.6, 0.582 (0.97 of it) takes shuffled
  // LZ4 and 0.5826 does not. The much better zstd ratios beside them must not sway the result.
  const Case cases[] = {
      {"cold, item size 1", est(0.5, 0.5, 0.5, 0.5), 1, 0, Codec::lz4()},
      {"no shuffle ratios", est(0.5, 0.01), 1, 0, Codec::lz4()},
      {"shuffle at exactly 0.97", est(r, 0.1, r * 0.97, 0.01), 4, 0, Codec::shuffled_lz4(4)},
      {"shuffle at 0.971", est(r, 0.1, r * 0.971, 0.01), 4, 0, Codec::lz4()},
      {"zstd never chosen", est(0.9, 0.01), 1, 0, Codec::lz4()},
      {"raw never chosen", est(5.0, 5.0), 1, 0, Codec::lz4()},
      {"negative bandwidth", est(5.0, 0.01), 1, -1, Codec::lz4()},
  };
  for (const Case& c : cases) {
    // zstd is allowed here, so the rows that refuse it show the effect of the missing bandwidth
    // and not of the switch.
    EXPECT_EQ(decide(1 << 20, c.e, c.itemsize, c.bandwidth, t, true), c.want) << c.name;
  }
}

// The rows fit a cost of len / bps + len * ratio / bandwidth, set against len / bandwidth for raw.
// Per byte at 1e7, LZ4 costs 1e-9 + 5e-8 = 5.1e-8 and zstd 5e-9 + 2e-8 = 2.5e-8, so zstd wins. At
// 1e8 they cost 6e-9 and 7e-9, so LZ4 does.
TEST(Decide, WithBandwidthWeighsCompressionAgainstTransfer) {
  struct Case {
    const char* name;
    uint64_t len;
    RatioEstimates e;
    ThroughputTable t;
    double bandwidth;
    // Turning this off rules out shuffled zstd too: the "zstd off" row offers it a ratio of 0.01
    // and still gets LZ4.
    bool zstd;
    Codec want;
  };
  // The two 0.98 rows send 1024 bytes at 1024 bytes per second, so raw takes exactly one second.
  // With no compression time, the LZ4 cost is the ratio itself, free of rounding, and the next
  // double above 0.98 already tips the choice to raw.
  const Case cases[] = {
      // Slow link: zstd's better ratio pays for its slower compression.
      {"slow link takes zstd", 1 << 20, est(0.5, 0.2), table(1e9, 2e8, 1e9, 2e8), 1e7, true, Codec::zstd()},
      {"fast link takes lz4", 1 << 20, est(0.5, 0.2), table(1e9, 2e8, 1e9, 2e8), 1e8, true, Codec::lz4()},
      {"zstd off", 1 << 20, est(0.5, 0.2, 0.5, 0.01), table(1e9, 2e8, 1e9, 2e8), 1e7, false, Codec::lz4()},
      {"shuffled zstd", 1 << 20, est(0.5, 0.2, 0.4, 0.05), table(1e9, 2e8, 1e9, 2e8), 1e7, true,
       Codec::shuffled_zstd(4)},
      {"shuffled lz4", 1 << 20, est(0.5, 0.45, 0.1, 0.09), table(1e9, 1e8, 1e9, 1e8), 1e8, true,
       Codec::shuffled_lz4(4)},
      {"equal costs keep the earlier (lz4)", 1 << 20, est(0.5, 0.5), table(1e9, 1e9, 1e9, 1e9), 1e8, true,
       Codec::lz4()},
      {"incompressible goes raw", 1 << 20, est(1.0, 1.0), table(1e9, 1e8, 1e9, 1e8), 1e8, true, Codec::raw()},
      {"very fast link goes raw", 1 << 20, est(0.5, 0.3), table(1e9, 1e8, 1e9, 1e8), 1e11, true, Codec::raw()},
      // Cost of exactly 0.98 of the raw send time: compression still wins.
      {"at 0.98", 1024, est(0.98, 1.0), table(kInf, 1, 1, 1), 1024, false, Codec::lz4()},
      {"just above 0.98", 1024, est(std::nextafter(0.98, 1.0), 1.0), table(kInf, 1, 1, 1), 1024, false,
       Codec::raw()},
      {"empty buffer", 0, est(0.5, 0.5), table(1e9, 1e8, 1e9, 1e8), 1e8, true, Codec::lz4()},
      {"NaN cost only", 0, est(kInf, kInf), table(1e9, 1e8, 1e9, 1e8), 1e8, false, Codec::raw()},
  };
  // With length 0 every cost is 0, which is still within 0.98 of a raw time of 0, so LZ4 is kept.
  // A NaN cost makes every comparison false, so no codec qualifies and raw remains.
  for (const Case& c : cases) {
    EXPECT_EQ(decide(c.len, c.e, 4, c.bandwidth, c.t, c.zstd), c.want) << c.name;
  }
}

TEST(Sampling, DrawSequenceFromTheStartingCounter) {
  // Rounded to four decimals, hence the tolerance below. The fresh-process test depends on the
  // first two values.
  const double want[] = {0.8833, 0.4315, 0.0264};
  // Starts one step in, not at zero; starting at zero would shift the whole sequence by one draw.
  uint64_t z = kSamplingStep;
  for (double w : want) {
    EXPECT_NEAR(sampling_uniform(z), w, 1e-4);
    z += kSamplingStep;
  }
  // Both ends of the counter's range must stay inside [0, 1). A draw below p takes a sample, so a
  // draw of 1.0 would break the certainty that p = 1 promises.
  for (uint64_t v : {uint64_t{0}, ~uint64_t{0}, uint64_t{12345}}) {
    double u = sampling_uniform(v);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

// The values fit p = budget * chunks / 2, halved again when the flag is set and capped at 1. A
// short buffer counts as one chunk, so 100 bytes give 0.5, while an empty one gives 0. For 100
// chunks the formula reaches 50 and is cut to 1.
TEST(Sampling, Probability) {
  const size_t C = 131072;
  EXPECT_EQ(sampling_probability(0, false, 1.0, C), 0.0);
  EXPECT_EQ(sampling_probability(100, false, 1.0, C), 0.5);
  EXPECT_EQ(sampling_probability(C, true, 1.0, C), 0.25);
  EXPECT_EQ(sampling_probability(100 * C, false, 1.0, C), 1.0);
  // 0.02 has no exact binary form, so 0.02 * 10 / 2 is compared within a few units in the last
  // place; the other results are exact.
  EXPECT_DOUBLE_EQ(sampling_probability(10 * C, false, 0.02, C), 0.1);
  EXPECT_EQ(sampling_probability(10 * C, true, 0.0, C), 0.0);
}

// The window's offset is (1048576 - 131072) / 2 = 458752, which leaves equal parts on both sides.
TEST(Sampling, WindowIsTheMiddleChunk) {
  // Random bytes everywhere except the middle 131072 bytes of a 1 MiB buffer,
  // which start at offset 458752: only that window compresses.
  const size_t n = 1 << 20, C = 131072;
  std::vector<uint8_t> data(n);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::fill(data.begin() + 458752, data.begin() + 458752 + C, 0);
  RatioEstimates e = sample_estimates(data, false, 1, C, 3);
  EXPECT_LT(e.lz4, 0.01);
  EXPECT_LT(e.zstd, 0.01);
  EXPECT_FALSE(e.shuffle_lz4.has_value());
  // Shifted by one byte the window would take in a random byte and lose little,
  // so also check a window that would be wrong by a chunk: the start.
  RatioEstimates head = sample_estimates(std::span(data).first(C), false, 1, C, 3);
  // Random bytes do not compress, so a window taken from the start would have failed the checks
  // above.
  EXPECT_GT(head.lz4, 0.99);

  // Shuffling only reorders bytes, so the zero window stays all zeros and compresses just as well.
  RatioEstimates shuffled = sample_estimates(data, true, 4, C, 3);
  ASSERT_TRUE(shuffled.shuffle_lz4 && shuffled.shuffle_zstd);
  EXPECT_LT(*shuffled.shuffle_lz4, 0.01);

  // Nothing can be measured on empty input: the plain ratios are a neutral 1.0, and the shuffle
  // ratios stay empty although shuffling was asked for.
  RatioEstimates empty = sample_estimates({}, true, 4, C, 3);
  EXPECT_EQ(empty, (RatioEstimates{std::nullopt, std::nullopt, 1.0, 1.0}));
}

TEST(CompressBuffer, RawFlagWinsOverEverything) {
  std::vector<uint8_t> data(5000, 7);
  // Constant data, tiny ratios and a slow link all favour compression, so only the flag can lead
  // to raw here.
  CompressResult r = compress_buffer(data, true, 4, est(0.01, 0.01, 0.01, 0.01), 1e3);
  EXPECT_EQ(container_codec(r.container.span()), 0);
  EXPECT_FALSE(r.estimates.has_value());
  auto back = decompress(r.container.span());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), data.size());
}

// Asked to leave raw buffers in place, the result is the raw header alone:
// header and buffer together are exactly the raw container. Buffers the
// choice compresses come back whole as usual.
TEST(CompressBuffer, RawInPlaceIsTheHeaderOfTheSameContainer) {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7919 >> 3);
  CompressResult r = compress_buffer(data, true, 1, cold_estimates(), 1e3, true);
  ASSERT_TRUE(r.in_place);
  ASSERT_EQ(r.container.size(), kRawHeaderSize);
  ByteBuffer whole = raw(data);
  // The header holds the data's length and CRC-32, so equal bytes show that both were worked out
  // although the data was not copied.
  EXPECT_EQ(r.container.view(), whole.view().substr(0, kRawHeaderSize));
  CompressResult compressed =
      compress_buffer(std::vector<uint8_t>(5000, 1), false, 1, cold_estimates(), 0, true);
  // Zero bandwidth selects LZ4, so the request to leave raw buffers in place has no effect.
  EXPECT_FALSE(compressed.in_place);
  EXPECT_EQ(container_codec(compressed.container.span()), 1);
}

TEST(CompressBuffer, NoBandwidthGivesLz4AndRoundTrips) {
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 100);
  // Whether a call samples depends on a counter shared by the process, so the result must hold
  // with and without estimates.
  for (int i = 0; i < 20; ++i) {
    CompressResult r = compress_buffer(data, false, 1, cold_estimates(), 0);
    EXPECT_EQ(container_codec(r.container.span()), 1);
    if (r.estimates) {
      EXPECT_FALSE(r.estimates->shuffle_lz4.has_value());
    }
    auto back = decompress(r.container.span());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->view(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
}

// The caller's shuffle ratios count only when the buffer is whole items.
TEST(CompressBuffer, ShuffleEstimatesNeedWholeItems) {
  const RatioEstimates favour_shuffle = est(0.5, 0.5, 0.01, 0.01);
  // 4001 leaves a remainder of 1 when divided by 4, so those bytes cannot be split into whole
  // items.
  std::vector<uint8_t> whole(4000, 3), partial(4001, 3);
  for (int i = 0; i < 10; ++i) {
    CompressResult p = compress_buffer(partial, false, 4, favour_shuffle, 0);
    EXPECT_EQ(container_codec(p.container.span()), 1);
    CompressResult w = compress_buffer(whole, false, 4, favour_shuffle, 0);
    // A call that samples reports ratios of its own, and the caller's then need not decide the
    // codec. The shuffled container is expected only when no sample was drawn.
    if (!w.estimates) {
      EXPECT_EQ(container_codec(w.container.span()), 2);
    }
  }
}

TEST(CompressBuffer, EveryChosenContainerRoundTrips) {
  std::vector<uint8_t> data(4 * 200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 4 == 0 ? i / 4096 : 0x41);
  // The codec chosen can vary with the speeds in the process's table, so only the round trip is
  // checked. The length, 800000, is a multiple of every item size used.
  for (double bw : {0.0, 1e5, 1e7, 1e9, 1e12}) {
    for (uint8_t s : {1, 2, 4, 8}) {
      CompressResult r = compress_buffer(data, false, s, est(0.3, 0.2, 0.1, 0.05), bw);
      auto back = decompress(r.container.span());
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      EXPECT_EQ(back->size(), data.size());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back->bytes().begin()));
    }
  }
}

// The sampling counter, the settings and the table are per process, so this
// runs in a fresh one: with a budget of 1 a one-chunk buffer samples with
// p = 0.5, and the first draws are 0.8833 (no sample) then 0.4315 (sample).
TEST(CompressBufferFreshProcess, FirstDrawsDecideSampling) {
  // This style runs the test binary again for the child, so state left by earlier tests in this
  // process cannot reach it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The environment is set before the first call because the settings are per process. The child
  // reports through its exit code, since a failed expectation inside it would not reach the
  // parent.
  EXPECT_EXIT(
      {
        env::env_set("LORVIK_COMPRESS_TEST_BUDGET", "1");
        env::env_set("LORVIK_COMPRESS_BPS", "1e9");
        std::vector<uint8_t> data(1000, 1);
        CompressResult first = compress_buffer(data, false, 1, cold_estimates(), 0);
        CompressResult second = compress_buffer(data, false, 1, cold_estimates(), 0);
        bool ok = !first.estimates && second.estimates && !second.estimates->shuffle_lz4 &&
                  throughput_table().bps[0] == 1e9;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The data is built in slices on the pool; every element must be the
// single-precision value itself, bit for bit.
TEST(Throughput, TestDataIsTheSineSeries) {
  const std::vector<float> data = throughput_test_data();
  ASSERT_EQ(data.size(), 2'000'000u);
  // Mismatches are counted so that a broken series gives one failure and not up to two million.
  size_t wrong = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // Everything stays in single precision, since double arithmetic would round differently. Each
    // index converts exactly, being below 2^24.
    const float want = std::sin(static_cast<float>(i) * 0.001f) * 5.0f + 280.0f;
    if (std::memcmp(&data[i], &want, sizeof want) != 0) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(data[0], 280.0f);
}

TEST(Throughput, FixedLz4FigureSkipsItsMeasurement) {
  ThroughputTable t = measure_throughput(1e9);
  EXPECT_EQ(t.bps[0], 1e9);
  for (int i = 1; i < 4; ++i) EXPECT_GT(t.bps[i], 0.0);
  EXPECT_GT(throughput_table().bps[0], 0.0);
}

TEST(Settings, ParsingRules) {
  using O = std::optional<std::string_view>;
  struct SizeCase {
    O text;
    size_t want;
  };
  // Text is in KiB and the result in bytes: "64" gives 64 * 1024 = 65536. Bad text, zero and
  // numbers too large to parse fall back to 131072, while a valid but huge size is cut to 1 GiB,
  // as 4194304 KiB is.
  const SizeCase chunk[] = {
      {std::nullopt, 131072}, {"", 131072},      {"+", 131072},     {"-1", 131072},
      {"64", 65536},          {"+64", 65536},    {" 64", 131072},   {"64k", 131072},
      {"0", 131072},          {"99999999999999999999", 131072},    {"4194304", size_t{1} << 30},
      {"1048576", size_t{1} << 30},
  };
  for (const auto& c : chunk) EXPECT_EQ(settings::kCompressChunkKb.parse(c.text), c.want) << (c.text ? *c.text : "unset");

  EXPECT_EQ(settings::kZstdLevel.parse(std::nullopt), 3);
  EXPECT_EQ(settings::kZstdLevel.parse("-5"), -5);
  EXPECT_EQ(settings::kZstdLevel.parse("+7"), 7);
  // One above the largest int32_t falls back to the default instead of wrapping; the smallest
  // int32_t below is still accepted.
  EXPECT_EQ(settings::kZstdLevel.parse("2147483648"), 3);
  EXPECT_EQ(settings::kZstdLevel.parse("-2147483648"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(settings::kZstdLevel.parse("1.5"), 3);

  EXPECT_EQ(settings::kCompressThreads.parse(std::nullopt), 4u);
  EXPECT_EQ(settings::kCompressThreads.parse("+2"), 2u);
  // Zero is a valid thread count and is kept, unlike a zero chunk size.
  EXPECT_EQ(settings::kCompressThreads.parse("0"), 0u);
  EXPECT_EQ(settings::kCompressThreads.parse("-2"), 4u);

  EXPECT_TRUE(settings::kZstd.parse(std::nullopt));
  EXPECT_FALSE(settings::kZstd.parse("0"));
  // Only the exact text "0" turns zstd off; even "false" and "off" leave it on.
  for (const char* on : {"", "1", "00", " 0", "false", "off"}) EXPECT_TRUE(settings::kZstd.parse(on)) << on;

  struct FloatCase {
    O text;
    double budget;
    double cold;
    std::optional<double> bps;
  };
  // Each text goes through three parsers with different ranges: the budget takes 0 to 1 inclusive,
  // while the other two need a value above 0 and accept infinity. So "1.5" is refused only as a
  // budget, and "0" is valid only as one.
  const FloatCase floats[] = {
      {std::nullopt, 0.02, 0.5, std::nullopt},
      {"0", 0.0, 0.5, std::nullopt},
      {"1", 1.0, 1.0, 1.0},
      {"1.5", 0.02, 1.5, 1.5},
      {"-0.1", 0.02, 0.5, std::nullopt},
      {"NaN", 0.02, 0.5, std::nullopt},
      {"inf", 0.02, kInf, kInf},
      {"1e9", 0.02, 1e9, 1e9},
      {".25", 0.25, 0.25, 0.25},
      {" 0.25", 0.02, 0.5, std::nullopt},
      {"abc", 0.02, 0.5, std::nullopt},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text ? *c.text : "unset");
    EXPECT_EQ(settings::kCompressTestBudget.parse(c.text), c.budget);
    EXPECT_EQ(settings::kColdRatio.parse(c.text), c.cold);
    EXPECT_EQ(settings::kCompressBps.parse(c.text), c.bps);
  }
}

}  // namespace
}  // namespace lorvik::comm
