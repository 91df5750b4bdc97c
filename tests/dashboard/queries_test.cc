// Query strings and path segments of the /api routes.
#include <gtest/gtest.h>

#include "scheduler/observability/queries.h"

namespace lorvik::scheduler::observability {
namespace {

// Checks how raw query strings and path segments turn into typed values or refusals. Two
// parameterised suites feed LimitQuery::parse one query per case: the first compares the resolved
// limit, the second the exact error text. Plain tests then cover the other query records, the form
// decoder and the path decoder. The cases share no state, so each can run alone.
struct LimitCase {
  const char* query;
  uint64_t resolved;
};

class LimitResolution : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitResolution, DefaultAndCap) {
  auto q = LimitQuery::parse(GetParam().query);
  ASSERT_TRUE(q.ok()) << q.error().message;
  EXPECT_EQ(q->resolved(), GetParam().resolved);
}

// An explicit 0 stays 0 and does not fall back to the default of 50. The longest number here is
// the largest uint64_t, so it still parses and is then capped to 1000; one more is refused in the
// suite below.
INSTANTIATE_TEST_SUITE_P(Limits, LimitResolution,
                         ::testing::Values(LimitCase{"", 50},                 // absent
                                           LimitCase{"limit=0", 0},
                                           LimitCase{"limit=1000", 1000},
                                           LimitCase{"limit=5000", 1000},     // capped
                                           LimitCase{"limit=%2B7", 7},               // "+" itself is a space
                                           LimitCase{"limit=18446744073709551615", 1000},
                                           LimitCase{"x=1&limit=3&y", 3},     // unknown keys ignored
                                           LimitCase{"&&limit=4&", 4}));      // empty pieces skipped

struct BadCase {
  const char* query;
  const char* reason;
};

class BadLimit : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadLimit, RefusedWithItsReason) {
  auto q = LimitQuery::parse(GetParam().query);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message, GetParam().reason);
}

// Messages are compared whole, so rewording one breaks its case. A bad value is reported after the
// key's name, while a repeated key has a message of its own. The 20-digit number is one past
// uint64_t and fails in parsing, before the cap could bring it down to 1000.
INSTANTIATE_TEST_SUITE_P(
    Refused, BadLimit,
    ::testing::Values(BadCase{"limit=", "limit: cannot parse integer from empty string"},
                      BadCase{"limit=-1", "limit: invalid digit found in string"},
                      BadCase{"limit=abc", "limit: invalid digit found in string"},
                      BadCase{"limit=18446744073709551616", "limit: number too large to fit in target type"},
                      BadCase{"limit=1&limit=2", "duplicate field `limit`"}));

TEST(QueryRecords, EachReadsItsOwnKeys) {
  auto tasks = TasksQuery::parse("state=memory,erred&prefix=inc&worker=tcp%3A%2F%2Fa%3A1&limit=20");
  ASSERT_TRUE(tasks.ok());
  // The state list arrives as one string with its comma still inside; parsing does not split it.
  EXPECT_EQ(tasks->state, "memory,erred");
  EXPECT_EQ(tasks->worker, "tcp://a:1");
  EXPECT_EQ(tasks->limit, 20u);
  auto logs = LogsQuery::parse("level=info&message_contains=a+b&limit=100&since_ns=5");
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(logs->message_contains, "a b");
  // A key missing from the query leaves an empty optional, which differs from a key given with an
  // empty value.
  EXPECT_FALSE(logs->worker.has_value());
  auto spans = SpansQuery::parse("worker=scheduler&name=scheduler.&limit=5000&min_span_id=9");
  ASSERT_TRUE(spans.ok());
  EXPECT_EQ(spans->name, "scheduler.");
  EXPECT_EQ(spans->min_span_id, 9u);
  EXPECT_FALSE(SpansQuery::parse("start_ns=x").ok());
  EXPECT_FALSE(EventsQuery::parse("kind=a&kind=b").ok());
  EXPECT_FALSE(GraphTransitionsQuery::parse("since=-1").ok());
  EXPECT_EQ(GraphTransitionsQuery::parse("since=%2B12")->since, 12u);
}

TEST(FormDecoding, PlusPercentAndBrokenEscapes) {
  // A piece without "=" gives a key with an empty value, and "=v" gives an empty key; both still
  // count, hence five pairs.
  auto pairs = parse_form("a=1+2&b=%41%zz%4&c&=v&d=%ff");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1 2"}));
  EXPECT_EQ(pairs[1].second, "A%zz%4");           // a malformed escape stays as written
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].first, "");
  EXPECT_EQ(pairs[4].second, "\xef\xbf\xbd");     // not UTF-8: replaced
}

// The path decoder is stricter than the form decoder: the byte ff is refused here, where a form
// value gets the replacement character.
TEST(PathSegments, DecodedOrRefused) {
  EXPECT_EQ(*decode_path_segment("inproc%3A%2F%2Fw%2F1"), "inproc://w/1");
  EXPECT_EQ(*decode_path_segment("a+b"), "a+b");  // "+" is literal in a path
  auto bad = decode_path_segment("x%ff");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
