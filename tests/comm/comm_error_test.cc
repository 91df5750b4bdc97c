// The connection error's texts and the injected-delay setting's parser.
#include <gtest/gtest.h>

#include "comm/comm.h"
#include "core/settings/settings.h"

namespace lorvik::comm {
namespace {

using namespace std::chrono_literals;

TEST(CommErrorTest, DisplayAndDebugForms) {
  struct Case {
    CommError error;
    const char* display;
    const char* debug;
    const char* pretty;
  };
  // The display form prints the text as it is, while both debug forms quote it and escape quotes
  // and newlines. The pretty form puts the text on an indented line with a trailing comma.
  const Case cases[] = {
      {CommError::channel_closed(), "channel closed", "ChannelClosed", "ChannelClosed"},
      {CommError::io("early eof"), "io error: early eof", "Io(\"early eof\")", "Io(\n    \"early eof\",\n)"},
      {CommError::serialization("bad \"x\"\n"), "serialization error: bad \"x\"\n",
       "Serialization(\"bad \\\"x\\\"\\n\")", "Serialization(\n    \"bad \\\"x\\\"\\n\",\n)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.debug_pretty(), c.pretty);
  }
  // Pins the numeric value, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(CommError::Kind::Io), 2);
}

TEST(ParseLatencyTest, Table) {
  struct Case {
    const char* text;
    // Empty means no delay is set, which differs from a delay of zero.
    std::optional<Delay> delay;
  };
  // A bare number is in milliseconds, and suffixes are case-sensitive. Zero, negative, non-finite
  // and unparsable values give no delay. The zero test comes before rounding: "0.0000001" is above
  // zero, so it survives as 0ns.
  const Case cases[] = {
      {"250", 250ms},
      {"250ms", 250ms},
      {"  250 ms  ", 250ms},
      {"\u00a0250\u3000ms ", 250ms},  // Unicode white space trims too
      {"1.5s", 1500ms},
      {"1.5 s", 1500ms},
      {"1e3", 1s},
      {"0.5", 500us},
      {"0.0000001", 0ns},  // a tenth of a nanosecond: a zero delay, still a delay
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"ms", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"5S", std::nullopt},
      {"2m", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e30s", std::nullopt},  // 2^64 seconds or more
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::kCommLatency.parse(c.text), c.delay) << '"' << c.text << '"';
  }
}

TEST(ParseLatencyTest, RoundsToNearestNanosecond) {
  EXPECT_EQ(settings::kCommLatency.parse("0.0000016"), 2ns);  // 1.6 ns
  EXPECT_EQ(settings::kCommLatency.parse("0.0000014"), 1ns);
  // Nine decimals of a second must survive: 2000000001 needs 31 significant bits, more than single
  // precision holds.
  EXPECT_EQ(settings::kCommLatency.parse("2.000000001s"), 2000000001ns);
}

}  // namespace
}  // namespace lorvik::comm
