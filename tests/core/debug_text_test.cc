/*
 * Checks text formatting helpers against literal expected output: string quoting and escaping,
 * three renderings of doubles, fixed-precision rounding, durations and padding. Most groups pair a
 * case struct with a parameterized fixture and a table, so a new case is normally one more row and
 * no new code. Single tests beside the tables cover what a row can't express, such as appending to
 * existing text or a 309-digit result. No state is shared between cases.
 */
#include "core/util/debug_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace lorvik {
namespace {

// Both fields are std::string so that a case can hold NUL and bytes that are not UTF-8. A literal
// with an embedded NUL needs the explicit length, as in the four-byte "\0\t\r\n" row; without it
// the string would end before its first byte.
struct StrCase {
  std::string input;
  std::string expected;
};

class DebugStrTest : public ::testing::TestWithParam<StrCase> {};

TEST_P(DebugStrTest, Escapes) { EXPECT_EQ(debug_str(GetParam().input), GetParam().expected); }

// Two spellings here are needed. The row for ('x', 5) uses the raw-string delimiter q because its
// text contains )" which would end a plain raw string early. "a\xFF" "b" is split because a hex
// escape takes in all hex digits after it, and b is one.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugStrTest,
    ::testing::ValuesIn(std::vector<StrCase>{
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"('x', 5)", R"q("('x', 5)")q"},  // single quotes stay
        {std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
        // No short escapes other than the six: bell, backspace, form feed, vertical tab, DEL.
        {"\a\b\f\v\x7f", R"("\u{7}\u{8}\u{c}\u{b}\u{7f}")"},
        {"\x01", R"("\u{1}")"},
        {"\xC2\xA0", R"("\u{a0}")"},               // no-break space is not printable
        {"\xC2\xAD", R"("\u{ad}")"},               // soft hyphen (Cf)
        {"e\xCC\x81", R"("e\u{301}")"},            // combining acute accent
        {"\xC3\xA9", "\"\xC3\xA9\""},              // precomposed é is copied
        {"\xE2\x80\x8B", R"("\u{200b}")"},         // zero-width space (Cf)
        {"\xE2\x80\x8C", R"("\u{200c}")"},         // ZWNJ: grapheme extender
        {"\xE2\x80\xA8", R"("\u{2028}")"},         // line separator
        {"\xE3\x80\x80", R"("\u{3000}")"},         // ideographic space (Zs)
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},  // CJK copied
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // emoji copied
        {"\xEE\x80\x80", R"("\u{e000}")"},          // private use
        {"\xF3\xA0\x80\xA1", R"("\u{e0021}")"},     // tag character: extender
        {"\xEF\xBE\x9E", R"("\u{ff9e}")"},          // halfwidth voiced mark: extender
        {"\xF1\x80\x80\x80x", R"("\u{40000}x")"},   // unassigned
        // Bytes that are not UTF-8 (as in file paths) appear as upper-case \xNN.
        {"a\xFF" "b", R"("a\xFFb")"},
        {"\xC3", R"("\xC3")"},                       // cut-off tail
        {"\xE2\x82", R"("\xE2\x82")"},
        {"\xE2(x", R"("\xE2(x")"},
        {"\xED\xA0\x80", R"("\xED\xA0\x80")"},       // surrogate: each byte escaped
    }));

// A plain TEST may reuse the fixture's name because the parameterized tests are registered under
// the Table/ prefix, as a separate suite.
TEST(DebugStrTest, AppendsToExistingText) {
  std::string out = "key=";
  append_debug_str(out, "v");
  EXPECT_EQ(out, R"(key="v")");
}

// One value with its three renderings. A null display skips that check, which the two extreme rows
// use because their plain digits run to hundreds of characters; debug and json must be set in each
// row.
struct F64Case {
  double value;
  const char* display;
  const char* debug;
  const char* json;
};

class F64FormsTest : public ::testing::TestWithParam<F64Case> {};

TEST_P(F64FormsTest, AllForms) {
  const auto& c = GetParam();
  if (c.display != nullptr) {
    EXPECT_EQ(f64_display(c.value), c.display);
  }
  EXPECT_EQ(debug_f64(c.value), c.debug);
  EXPECT_EQ(json_f64(c.value), c.json);
  std::string appended = "x=";
  append_debug_f64(appended, c.value);
  EXPECT_EQ(appended, std::string("x=") + c.debug);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows bracket the switches to exponent form. Debug text changes at 1e16 and below 1e-4, so
// 1e15 keeps its zeros and 0.00001 gives 1e-5. JSON still writes 0.00001 in full and changes at
// 1e-6. Display has no exponent at all. Negative zero keeps its sign, NaN drops it, and JSON turns
// NaN and both infinities into null.
INSTANTIATE_TEST_SUITE_P(
    Table, F64FormsTest,
    ::testing::ValuesIn(std::vector<F64Case>{
        {5.0, "5", "5.0", "5.0"},
        {3.0, "3", "3.0", "3.0"},
        {0.0, "0", "0.0", "0.0"},
        {-0.0, "-0", "-0.0", "-0.0"},
        {0.1, "0.1", "0.1", "0.1"},
        {-2.5, "-2.5", "-2.5", "-2.5"},
        {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333", "0.3333333333333333"},
        {120.0, "120", "120.0", "120.0"},
        {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
        {1e16, "10000000000000000", "1e16", "1e16"},
        {1.5e17, "150000000000000000", "1.5e17", "1.5e17"},
        {1e21, "1000000000000000000000", "1e21", "1e21"},
        {1e23, "100000000000000000000000", "1e23", "1e23"},
        {1e-7, "0.0000001", "1e-7", "1e-7"},
        {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7"},
        {1e-4, "0.0001", "0.0001", "0.0001"},
        {0.00001, "0.00001", "1e-5", "0.00001"},
        {1.5e-5, "0.000015", "1.5e-5", "0.000015"},
        {1e-6, "0.000001", "1e-6", "1e-6"},
        {-1e16, "-10000000000000000", "-1e16", "-1e16"},
        {1.7976931348623157e308, nullptr, "1.7976931348623157e308", "1.7976931348623157e308"},
        {5e-324, nullptr, "5e-324", "5e-324"},
        {std::nan(""), "NaN", "NaN", "null"},
        {-std::nan(""), "NaN", "NaN", "null"},
        {kInf, "inf", "inf", "null"},
        {-kInf, "-inf", "-inf", "null"},
    }));

// The largest double has 17 significant digits followed by 292 zeros, 309 in all; npos from the
// search at 17 proves the rest is zeros. The smallest needs 323 zeros after the point before its
// 5.
TEST(F64DisplayTest, ExtremesHaveNoExponent) {
  const std::string max = f64_display(1.7976931348623157e308);
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
  const std::string tiny = f64_display(5e-324);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

struct FixedCase {
  double value;
  int precision;
  const char* expected;
};

class F64FixedTest : public ::testing::TestWithParam<FixedCase> {};

TEST_P(F64FixedTest, RoundsExactValueHalfToEven) {
  EXPECT_EQ(f64_fixed(GetParam().value, GetParam().precision), GetParam().expected);
}

// 2.5, 3.5, 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit:
// 2, 4, 0.12 and 0.38.
INSTANTIATE_TEST_SUITE_P(Table, F64FixedTest,
                         ::testing::ValuesIn(std::vector<FixedCase>{
                             {2.5, 0, "2"},
                             {0.5, 0, "0"},
                             {1.5, 0, "2"},
                             {3.5, 0, "4"},
                             {-2.5, 0, "-2"},
                             {0.125, 2, "0.12"},
                             {0.375, 2, "0.38"},
                             {0.1, 1, "0.1"},
                             {2.675, 2, "2.67"},  // binary value is just below the tie
                             {120.0, 3, "120.000"},
                             {5.0, 1, "5.0"},
                             {-0.0, 1, "-0.0"},
                             {1e21, 0, "1000000000000000000000"},
                             {std::nan(""), 2, "NaN"},
                             {kInf, 1, "inf"},
                             {-kInf, 1, "-inf"},
                         }));

struct DurationCase {
  std::chrono::nanoseconds value;
  const char* expected;
};

class DurationDebugTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationDebugTest, Form) { EXPECT_EQ(debug_duration(GetParam().value), GetParam().expected); }

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The unit is the largest one that gives at least 1, so 999 stays in ns and 1'000 becomes 1µs, but
// nothing goes above seconds: 61 s is not a minute. Trailing zeros of the fraction are dropped
// (2.01s), and a negative duration reads as 0ns.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationDebugTest,
    ::testing::ValuesIn(std::vector<DurationCase>{
        {seconds(30), "30s"},
        {milliseconds(1500), "1.5s"},
        {milliseconds(500), "500ms"},
        {nanoseconds(0), "0ns"},
        {seconds(61), "61s"},
        {nanoseconds(1'000'001), "1.000001ms"},
        {nanoseconds(1'500), "1.5\xC2\xB5s"},
        {nanoseconds(1'000), "1\xC2\xB5s"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(1'000'000'001), "1.000000001s"},
        {nanoseconds(2'010'000'000), "2.01s"},
        {nanoseconds(-5), "0ns"},
    }));

// The seconds here are the largest uint64_t, far beyond what a 64-bit count of nanoseconds holds,
// so the two parts must be formatted without being combined into one number.
TEST(DurationDebugTest, SecondsAndNanosForm) {
  std::string out;
  append_debug_duration(out, 18'446'744'073'709'551'615ull, 999'999'999);
  EXPECT_EQ(out, "18446744073709551615.999999999s");
}

TEST(PaddingTest, CountsCodePointsAndNeverTruncates) {
  struct Case {
    std::string s;
    size_t width;
    Align align;
    std::string expected;
  };
  // The arrow takes three bytes but counts as one: the first text is 19 bytes and 17 code points,
  // so width 20 adds three spaces. Centering abc in 8 leaves five to share, and the odd one goes
  // to the right.
  const Case cases[] = {
      {"released\xE2\x86\x92waiting:", 20, Align::Left, "released\xE2\x86\x92waiting:   "},
      {"abc", 6, Align::Right, "   abc"},
      {"abc", 8, Align::Center, "  abc   "},
      {"abcdef", 3, Align::Left, "abcdef"},
      {"", 2, Align::Left, "  "},
      {"\xC2\xB5s", 4, Align::Right, "  \xC2\xB5s"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_padded(out, c.s, c.width, c.align);
    EXPECT_EQ(out, c.expected) << c.s;
  }
  std::string dotted;
  append_padded(dotted, "7", 3, Align::Right, '0');
  EXPECT_EQ(dotted, "007");
}

}  // namespace
}  // namespace lorvik
