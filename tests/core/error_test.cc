// The one error shape and the result type: the text of a code, message and
// optional detail, typed errors passed on as a plain Error, and reading the
// wrong side of a result, which is a bug and aborts with the error's text.
#include <gtest/gtest.h>

#include <string>

#include "core/util/result.h"

namespace lorvik {
namespace {

enum class Why : uint8_t { First = 1, Second = 2 };

TEST(ErrorTest, TextIsTheMessageThenTheDetail) {
  struct Case {
    const char* name;
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {"message_only", Error("channel closed"), "channel closed"},
      {"with_detail", Error(Why::First, "io error", "early eof"), "io error: early eof"},
      {"empty_detail_keeps_the_separator", Error(Why::First, "io error", ""), "io error: "},
      {"empty", Error(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.what(), c.text) << c.name;
}

TEST(ErrorTest, TypedErrorPassesOnAsAPlainError) {
  const BasicError<Why> typed(Why::Second, "serialization error", "bad tag");
  const Error plain = Error::from(typed);
  EXPECT_EQ(plain.code, 2);
  EXPECT_EQ(plain.message, "serialization error");
  EXPECT_EQ(plain.detail, "bad tag");
  EXPECT_EQ(plain.what(), typed.what());
  EXPECT_EQ(plain, Error(Why::Second, "serialization error", "bad tag"));
  EXPECT_NE(plain, Error(Why::Second, "serialization error"));
}

TEST(ResultTest, ValueAndErrorSides) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("no value");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what(), "no value");
  Status done;
  EXPECT_TRUE(done.ok());
}

using ResultDeathTest = ::testing::Test;

TEST_F(ResultDeathTest, ReadingTheWrongSideAbortsWithTheText) {
  Result<int, BasicError<Why>> bad = BasicError<Why>(Why::First, "io error", "early eof");
  EXPECT_DEATH((void)bad.value(), "Result::value\\(\\) on an error: io error: early eof");
  EXPECT_DEATH((void)std::move(bad).value(), "Result::value\\(\\) on an error: io error: early eof");
  Result<int> good = 1;
  EXPECT_DEATH((void)good.error(), "Result::error\\(\\) on a value");
  Status fine;
  EXPECT_DEATH((void)fine.error(), "Result::error\\(\\) on a value");
}

}  // namespace
}  // namespace lorvik
