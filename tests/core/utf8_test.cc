/*
 * Checks UTF-8 validation, lossy decoding and single code point encoding against byte strings with
 * known outcomes. One table feeds the same input to three functions, so the error text, the
 * validity flag and the replaced text have to agree. A second test sends code points through
 * append_code_point and back through next, then counts them in valid and broken text.
 */
#include "core/util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvik::utf8 {
namespace {

struct Case {
  std::string input;
  // No value means the input is valid; is_valid is expected to be true in exactly those cases.
  std::optional<std::string> error;  // text after "string is not valid utf8: "
  std::string lossy;
};

const std::string kRepl = "\xEF\xBF\xBD";

TEST(Utf8Test, ErrorTextsAndLossyForm) {
  // The reported length is the run of bytes that still fitted a sequence, and that run becomes one
  // replacement: E2 82 followed by "(" gives 2 bytes and one mark. In E0 80 the second byte is
  // already out of range, so the lead fails alone and 80 gets a mark of its own.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"plain", std::nullopt, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + kRepl},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0", kRepl + kRepl},  // overlong lead
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0", kRepl + kRepl},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", kRepl + kRepl + kRepl + kRepl},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0", kRepl},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", kRepl + kRepl + kRepl},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", kRepl + kRepl + kRepl},  // surrogate
      {"\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", kRepl + kRepl + kRepl + kRepl},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", kRepl + kRepl + kRepl + kRepl},
      {"x\xC3(", "invalid utf-8 sequence of 1 bytes from index 1", "x" + kRepl + "("},
      {"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0", kRepl + "("},
      {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0", kRepl + "("},
      {"\xC3", "incomplete utf-8 byte sequence from index 0", kRepl},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ok" + kRepl},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0", kRepl},
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0", kRepl + kRepl},  // bad, not incomplete
      {std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error(c.input), c.error) << c.input;
    EXPECT_EQ(is_valid(c.input), !c.error.has_value()) << c.input;
    EXPECT_EQ(decode_lossy(c.input), c.lossy) << c.input;
  }
}

TEST(Utf8Test, EncodeDecodeRoundTrip) {
  // Both sides of each change in encoded length, plus the two ends of the range.
  for (char32_t c : {U'\0', U'A', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xffff', U'\x10000', U'\x10ffff'}) {
    std::string s;
    append_code_point(s, c);
    Step st = next(s, 0);
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.code_point, c);
    EXPECT_EQ(st.length, s.size());
  }
  EXPECT_EQ(code_point_count("a\xC3\xA9\xE2\x82\xAC"), 3u);
  // Each invalid byte counts as one code point, matching its one replacement in the lossy form.
  EXPECT_EQ(code_point_count("\xFF\xFF"), 2u);
}

}  // namespace
}  // namespace lorvik::utf8
