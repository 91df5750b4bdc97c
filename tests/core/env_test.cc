/*
 * Checks how setting text becomes numbers, durations and flags, and how environment variables are
 * read. Tables of input and expected result drive the integer, float, trim and duration parsers,
 * with separate checks where a table cannot hold the result. The environment tests set a variable
 * through ScopedEnv and read it back, where a missing or unusable value gives nullopt or false
 * rather than an error. The threaded tests cover reads during writes and a setting shared by
 * several readers.
 */
#include "core/util/env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace lorvik::env {
namespace {

// Expected outcome of an integer parse: a value, or an error kind.
struct IntCase {
  std::string text;
  std::optional<int64_t> value;
  // Compared only when value is nullopt; rows that expect a number leave the default.
  IntErrorKind error = IntErrorKind::Empty;
};

// Compares as int64_t so that one table type serves several widths. A failed ASSERT returns from
// this helper alone: the later rows are skipped, but the calling test goes on.
template <class T>
void check_int_cases(const std::vector<IntCase>& cases) {
  for (const auto& c : cases) {
    auto r = parse_int<T>(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << '"' << c.text << "\": " << r.error().message;
      EXPECT_EQ(static_cast<int64_t>(*r), *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << '"' << c.text << '"';
      EXPECT_EQ(r.error().code, static_cast<int>(c.error)) << c.text;
    }
  }
}

using K = IntErrorKind;

// The first problem from the left decides the error. In "70000x" the fifth digit takes 7000 to
// 70000, past 65535, before the x is reached; in "6553x6" the 6553 still fits when the x turns up.
// A lone sign is InvalidDigit, not Empty.
TEST(ParseIntTest, Unsigned16) {
  check_int_cases<uint16_t>({
      {"0", 0},
      {"65535", 65535},
      {"+10", 10},
      {"007", 7},
      {"", std::nullopt, K::Empty},
      {"+", std::nullopt, K::InvalidDigit},
      {"-", std::nullopt, K::InvalidDigit},
      {"-5", std::nullopt, K::InvalidDigit},  // no sign for unsigned types
      {"-0", std::nullopt, K::InvalidDigit},
      {"++5", std::nullopt, K::InvalidDigit},
      {" 5", std::nullopt, K::InvalidDigit},
      {"5 ", std::nullopt, K::InvalidDigit},
      {"1_000", std::nullopt, K::InvalidDigit},
      {"0x10", std::nullopt, K::InvalidDigit},
      {"65536", std::nullopt, K::PosOverflow},
      {"70000x", std::nullopt, K::PosOverflow},   // overflow seen before the bad digit
      {"6553x6", std::nullopt, K::InvalidDigit},  // bad digit seen before the overflow
      {"\xD9\xA3", std::nullopt, K::InvalidDigit},  // Arabic-Indic three is not a digit
  });
}

// The negative limit lies one further from zero, so -128 must parse although 128 does not fit.
// Building the magnitude in the same type and then negating it would break these rows.
TEST(ParseIntTest, Signed8And64) {
  check_int_cases<int8_t>({
      {"-128", -128},
      {"127", 127},
      {"+127", 127},
      {"128", std::nullopt, K::PosOverflow},
      {"-129", std::nullopt, K::NegOverflow},
      {"-", std::nullopt, K::InvalidDigit},
      {"+-1", std::nullopt, K::InvalidDigit},
  });
  check_int_cases<int64_t>({
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt, K::PosOverflow},
      {"-9223372036854775809", std::nullopt, K::NegOverflow},
  });
}

// The largest uint64_t does not fit the int64_t in IntCase, so it is checked outside the tables.
TEST(ParseIntTest, U64BoundsAndErrorTexts) {
  auto max = parse_int<uint64_t>("18446744073709551615");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_int<uint64_t>("18446744073709551616").error().message,
            "number too large to fit in target type");
  EXPECT_EQ(parse_int<uint64_t>("").error().message, "cannot parse integer from empty string");
  EXPECT_EQ(parse_int<uint64_t>("12a").error().message, "invalid digit found in string");
  EXPECT_EQ(parse_int<int32_t>("-3000000000").error().message,
            "number too small to fit in target type");
}

struct FloatCase {
  std::string text;
  std::optional<double> value;  // nullopt: rejected
};

// A number needs a digit before or after the point, and an exponent needs a digit of its own.
// Values beyond double are accepted: 123456789e310 is about 1.2e318, above the limit near 1.8e308,
// and becomes infinity. A zero mantissa stays zero however large the exponent is.
TEST(ParseF64Test, GrammarTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {"1", 1.0},
      {"+1.5", 1.5},
      {"-2", -2.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-3", 0.0025},
      {"1.e2", 100.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"+iNfInItY", inf},
      {"1e400", inf},          // overflow is not an error
      {"-1e400", -inf},
      {"123456789e310", inf},
      {"1e-400", 0.0},         // nor is underflow
      {"0.0000001e-400", 0.0},
      {"0e999999999999999999999", 0.0},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_0", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {".e5", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"in", std::nullopt},
      {"infinit", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_f64(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << '"' << c.text << "\": " << r.error().message;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      // The streamed *r is evaluated only when the expectation fails, which is when r does hold a
      // value.
      EXPECT_FALSE(r.ok()) << '"' << c.text << "\" gave " << *r;
    }
  }
}

// NaN compares unequal even to itself, so these texts need isnan instead of a row in the table.
TEST(ParseF64Test, NanSignsZerosAndErrorTexts) {
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
    auto r = parse_f64(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(std::isnan(*r)) << t;
  }
  auto neg_zero = parse_f64("-1e-999");
  ASSERT_TRUE(neg_zero.ok());
  EXPECT_EQ(*neg_zero, 0.0);
  // 0.0 == -0.0 holds, so the comparison above cannot see a lost minus sign.
  EXPECT_TRUE(std::signbit(*neg_zero));
  EXPECT_EQ(*parse_f64("0.1"), 0.1);  // correctly rounded
  EXPECT_EQ(*parse_f64("2.2250738585072014e-308"), 2.2250738585072014e-308);
  EXPECT_EQ(parse_f64("").error().message, "cannot parse float from empty string");
  EXPECT_EQ(parse_f64("x").error().message, "invalid float literal");
}

// Some literals are split, as in "\xC2\x85" "42", because a hex escape takes in every hex digit
// that follows it.
TEST(TrimTest, UnicodeWhiteSpaceBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  42\t\n", "42"},
      {"\xC2\x85" "42\xC2\xA0", "42"},               // NEL and no-break space
      {"\xE2\x80\x80\xE3\x80\x80x y\xE2\x80\x8A", "x y"},  // en quad, ideographic space, hair space
      {"\xE2\x80\x8B" "1", "\xE2\x80\x8B" "1"},      // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xFF 1 ", "\xFF 1"},                          // stops at bytes that are not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
  EXPECT_EQ(trim_remove_underscores(" 1_000_000 "), "1000000");
  EXPECT_EQ(trim_remove_underscores("_ 1"), " 1");  // trimmed before the "_" go
}

struct DurationCase {
  std::string text;
  std::optional<ParsedDuration> expected;
};

// "250ms" also ends in s, so the longer unit has to win; otherwise the count would be "250m" and
// fail. The unit is case-sensitive, and the count must be a whole number that fits 64 bits:
// 18446744073709551616 is one too many.
TEST(DurationTest, SplitAndParse) {
  using U = DurationUnit;
  const DurationCase cases[] = {
      {"250", ParsedDuration{250, U::Bare}},
      {"250ms", ParsedDuration{250, U::Millis}},
      {" 250 ms ", ParsedDuration{250, U::Millis}},
      {"5s", ParsedDuration{5, U::Seconds}},
      {"\t5 s", ParsedDuration{5, U::Seconds}},
      {"+7s", ParsedDuration{7, U::Seconds}},
      {"0ms", ParsedDuration{0, U::Millis}},
      {"", std::nullopt},
      {"ms", std::nullopt},
      {"s", std::nullopt},
      {"-5s", std::nullopt},
      {"1.5s", std::nullopt},
      {"5S", std::nullopt},
      {"5 m s", std::nullopt},
      {"18446744073709551616ms", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << '"' << c.text << "\": " << r.error().message;
      EXPECT_EQ(r->count, c.expected->count) << c.text;
      EXPECT_EQ(r->unit, c.expected->unit) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  // The float-valued settings share the split.
  const DurationText latency = split_duration(" 1.5 s ");
  // The split returns the count as text, so 1.5 survives here although parse_duration rejects
  // "1.5s".
  EXPECT_EQ(latency.count, "1.5");
  EXPECT_EQ(latency.unit, U::Seconds);
}

using testing::ScopedEnv;

TEST(EnvGetTest, UnsetEmptyAndNonUtf8) {
  const char* name = "LORVIK_TEST_ENV_GET";
  {
    ScopedEnv e(name, std::nullopt);
    EXPECT_EQ(env_get(name), std::nullopt);
    EXPECT_EQ(env_int<uint64_t>(name), std::nullopt);
    EXPECT_FALSE(env_flag(name));
  }
  {
    ScopedEnv e(name, "");
    EXPECT_EQ(env_get(name), std::optional<std::string>(""));
    // env_int gives nullopt for empty and for unset alike; env_get tells the two apart.
    EXPECT_EQ(env_int<uint64_t>(name), std::nullopt);
  }
  {
    ScopedEnv e(name, "\xFF\xFE");
    EXPECT_EQ(env_get(name), std::nullopt);  // not UTF-8 counts as unset
  }
  {
    ScopedEnv e(name, "+10");
    EXPECT_EQ(env_int<uint64_t>(name), std::optional<uint64_t>(10));
  }
  {
    ScopedEnv e(name, " 10");
    EXPECT_EQ(env_int<uint64_t>(name), std::nullopt);  // untrimmed
  }
}

TEST(EnvFlagTest, OnlyOneIsOn) {
  const char* name = "LORVIK_TEST_ENV_FLAG";
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"01", false}, {"", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv e(name, value);
    EXPECT_EQ(env_flag(name), on) << value;
  }
}

TEST(EnvGetTest, ConcurrentReadsAndWritesDoNotRace) {
  const char* name = "LORVIK_TEST_ENV_RACE";
  ScopedEnv e(name, "1");
  std::thread writer([&] {
    // These names differ from the one being read, yet the accesses can still conflict, because the
    // process environment is one shared table. Taking i modulo 50 mixes new variables with
    // overwrites.
    for (int i = 0; i < 2000; ++i) env_set(std::string("LORVIK_TEST_ENV_RACE_") + std::to_string(i % 50), "x");
    for (int i = 0; i < 50; ++i) env_unset(std::string("LORVIK_TEST_ENV_RACE_") + std::to_string(i));
  });
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(env_get(name), std::optional<std::string>("1"));
  writer.join();
}

// A plain int with no lock, so the test relies on Setting running the reader once. A second run
// would return 2 and show up in the values seen.
int g_reads = 0;
int count_read() { return ++g_reads; }

TEST(SettingTest, ReadsOnceAcrossThreads) {
  static Setting<int> setting(&count_read);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and nothing reallocates.
  std::vector<int> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = setting.get(); });
  for (auto& t : threads) t.join();
  for (int v : seen) EXPECT_EQ(v, 1);
  EXPECT_EQ(setting.get(), 1);
  EXPECT_EQ(g_reads, 1);
}

}  // namespace
}  // namespace lorvik::env
