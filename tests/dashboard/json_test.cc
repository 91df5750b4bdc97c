// The JSON the reports and updates are written in: float forms, escaping,
// compact layout, null and left-out values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>

#include "scheduler/observability/json.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {
namespace {

// Checks the text produced by the JSON writer, from single values up to nested records. Floats go
// through a table of values and expected spellings, and strings are compared directly or after
// being parsed back. Two small record types with their own write_json overloads then show how a
// list of fields becomes an object, with absent values written as null or left out.
struct FloatCase {
  double value;
  const char* json;
};

class JsonFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(JsonFloat, ShortestRoundTripWithItsLayout) {
  std::string out;
  JsonWriter w(out);
  w.f64(GetParam().value);
  // Compared as text, because as numbers -0.0 equals 0.0 and NaN does not equal itself.
  EXPECT_EQ(out, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, JsonFloat,
    ::testing::Values(FloatCase{1.0, "1.0"},             // a whole number keeps ".0"
                      FloatCase{0.25, "0.25"},
                      FloatCase{-1.0, "-1.0"},           // the "no average yet" value
                      FloatCase{20.0, "20.0"},
                      FloatCase{0.1, "0.1"},             // shortest digits, not 0.1000000000000000055
                      FloatCase{1e15, "1000000000000000.0"},
                      FloatCase{1e16, "1e16"},           // exponent from 1e16 up
                      FloatCase{1.5e17, "1.5e17"},
                      FloatCase{0.00001, "0.00001"},     // still plain at 1e-5
                      FloatCase{1e-7, "1e-7"},           // exponent below 1e-5
                      FloatCase{-0.0, "-0.0"},
                      FloatCase{0.0, "0.0"},
                      FloatCase{std::nan(""), "null"},   // not finite: null
                      FloatCase{std::numeric_limits<double>::infinity(), "null"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "null"}));

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsUtf8) {
  std::string out;
  append_json_string(out, "plain-key");
  EXPECT_EQ(out, "\"plain-key\"");
  // The function appends, so the buffer is emptied between cases.
  out.clear();
  append_json_string(out, "a\"b\\c\n\t\x01");
  // Parsed back instead of compared, since JSON allows more than one spelling for an escaped
  // control character.
  EXPECT_EQ(boost::json::parse(out).as_string(), "a\"b\\c\n\t\x01");
  EXPECT_EQ(out.find('\n'), std::string::npos);  // escaped, never raw
  out.clear();
  append_json_string(out, "caf\xc3\xa9 \xe2\x9c\x93");  // written as UTF-8, not \u escapes
  EXPECT_EQ(out, "\"caf\xc3\xa9 \xe2\x9c\x93\"");
}

TEST(JsonString, InvalidUtf8BecomesReplacementCharacters) {
  std::string out;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape. One bad byte gives one U+FFFD and its neighbours stay.
  append_json_string(out, "a\xff" "b");
  EXPECT_EQ(boost::json::parse(out).as_string(), "a\xef\xbf\xbd" "b");
}

struct Inner {
  uint64_t n = 0;
  std::optional<std::string> note;
};
struct Outer {
  std::string name;
  int64_t delta = 0;
  std::vector<Inner> items;
  std::optional<uint64_t> limit;
};
void write_json(JsonWriter& w, const Inner& v) {
  // The field name and value both disappear when note is absent; a plain json_field on an
  // optional, as for Outer's limit, writes null instead.
  write_fields(w, v, std::tuple{json_field("n", &Inner::n), json_field_omitted_when_absent("note", &Inner::note)});
}
void write_json(JsonWriter& w, const Outer& v) {
  // The tuple's order is the order in the output, and the names are the strings given here, not
  // taken from the members.
  write_fields(w, v,
               std::tuple{json_field("name", &Outer::name), json_field("delta", &Outer::delta),
                          json_field("items", &Outer::items), json_field("limit", &Outer::limit)});
}

TEST(JsonRecord, CompactKeysInWriterOrderNullOrLeftOut) {
  // Covers both kinds of absence at once: the first item shrinks to {"n":1}, while limit stays as
  // null.
  Outer v{"x", -3, {Inner{1, std::nullopt}, Inner{2, "hi"}}, std::nullopt};
  EXPECT_EQ(to_json(v), R"({"name":"x","delta":-3,"items":[{"n":1},{"n":2,"note":"hi"}],"limit":null})");
  // An empty list is still written, as [], unlike an absent note.
  v.items.clear();
  v.limit = 7;
  EXPECT_EQ(to_json(v), R"({"name":"x","delta":-3,"items":[],"limit":7})");
}

}  // namespace
}  // namespace lorvik::scheduler::observability
