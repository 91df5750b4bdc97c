// WebSocket addresses (parsing, as a table of the cases that matter) and the
// write chunk setting.
#include <gtest/gtest.h>

#include "comm/ws.h"
#include "comm_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;

// `error` decides how a row is read. Null means the parse must succeed and the five fields of
// `expected` are compared; non-null means it must fail with exactly that text. Error rows leave
// `expected` as {} because it is not looked at for them.
struct AddressCase {
  const char* name;
  const char* address;
  // The expected record, or the error's display when `error` is set.
  WsAddress expected;
  const char* error;
};

const AddressCase kAddresses[] = {
    {"host_and_port", "ws://example:8786", {"example", "/", 8786, false, {}}, nullptr},
    {"wss_default_port", "wss://example", {"example", "/", 443, true, {}}, nullptr},
    {"ws_default_port", "ws://example", {"example", "/", 80, false, {}}, nullptr},
    {"no_scheme_reads_as_ws", "example:9000/x", {"example", "/x", 9000, false, {}}, nullptr},
    {"dial_targets_leave_the_query",
     "ws://h:1/p?__lorvik_dial_host=10.0.0.1,10.0.0.2&a=1",
     {"h", "/p?a=1", 1, false, {"10.0.0.1", "10.0.0.2"}},
     nullptr},
    {"several_dial_pairs_and_empty_pieces",
     "ws://h:1/p?__lorvik_dial_host=a&__lorvik_dial_host=,b,",
     {"h", "/p", 1, false, {"a", "b"}},
     nullptr},
    {"empty_pairs_dropped_and_pairs_kept_whole", "ws://h:1/p?x=1&&y=2=3", {"h", "/p?x=1&y=2=3", 1, false, {}}, nullptr},
    {"lone_question_mark", "ws://h:1/p?", {"h", "/p", 1, false, {}}, nullptr},
    {"dial_key_without_value", "ws://h:1/p?__lorvik_dial_host=", {"h", "/p", 1, false, {}}, nullptr},
    {"dial_key_without_equals", "ws://h:1/p?__lorvik_dial_host&k", {"h", "/p?k", 1, false, {}}, nullptr},
    {"bracketed_v6_keeps_brackets", "ws://[::1]:9000", {"[::1]", "/", 9000, false, {}}, nullptr},
    {"user_info_stays_in_host", "ws://me@h:1/", {"me@h", "/", 1, false, {}}, nullptr},
    {"plus_port", "ws://h:+80", {"h", "/", 80, false, {}}, nullptr},
    {"port_zero", "ws://h:0/c", {"h", "/c", 0, false, {}}, nullptr},
    {"query_before_slash_is_port_text", "ws://h:1?__lorvik_dial_host=a", {},
     "io error: invalid port \"1?__lorvik_dial_host=a\": invalid digit found in string"},
    {"bracketed_v6_without_port", "ws://[::1]", {}, "io error: invalid port \"1]\": invalid digit found in string"},
    {"empty_host", "ws://:80/", {}, "io error: address has empty host: ws://:80/"},
    {"empty_port", "ws://h:", {}, "io error: invalid port \"\": cannot parse integer from empty string"},
    {"port_too_large", "ws://h:65536", {}, "io error: invalid port \"65536\": number too large to fit in target type"},
    {"minus_port", "ws://h:-5", {}, "io error: invalid port \"-5\": invalid digit found in string"},
    {"quote_in_port_escaped", "ws://h:1\"", {}, "io error: invalid port \"1\\\"\": invalid digit found in string"},
    {"capital_scheme_not_recognised", "WS://h:1", {}, "io error: invalid port \"\": cannot parse integer from empty string"},
};

class WsAddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WsAddressTable, Parses) {
  const AddressCase& c = GetParam();
  auto parsed = parse_ws_address(c.address);
  // The early return keeps the value checks below from touching a result that holds only an error.
  if (c.error) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().to_string(), c.error);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed->host, c.expected.host);
  EXPECT_EQ(parsed->path, c.expected.path);
  EXPECT_EQ(parsed->port, c.expected.port);
  EXPECT_EQ(parsed->tls, c.expected.tls);
  EXPECT_EQ(parsed->dial_targets, c.expected.dial_targets);
}

INSTANTIATE_TEST_SUITE_P(Ws, WsAddressTable, ::testing::ValuesIn(kAddresses),
                         [](const auto& p) { return std::string(p.param.name); });

// Zero and text that does not parse as a count fall back to the default, while a number that
// parses but is too large is clamped. So 33554432 gives kWsMaxFrame, but the long row of nines,
// which overflows the integer, gives the default.
TEST(WsWriteChunkTest, SettingValues) {
  struct Case {
    std::optional<std::string> value;
    size_t chunk;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultWsWriteChunk},
      {"0", kDefaultWsWriteChunk},
      {"abc", kDefaultWsWriteChunk},
      {"-5", kDefaultWsWriteChunk},
      {"1 000", kDefaultWsWriteChunk},
      {"+1024", 1024},
      {"16777216", kWsMaxFrame},
      // Receivers refuse frames above 16 MiB: larger values are clamped.
      {"33554432", kWsMaxFrame},
      {"99999999999999999999999", kDefaultWsWriteChunk},
  };
  for (const Case& c : cases) {
    ScopedEnv env("LORVIK_WS_WRITE_CHUNK_BYTES", c.value);
    EXPECT_EQ(ws_write_chunk(), c.chunk) << c.value.value_or("(unset)");
  }
}

// 20000000 is a number the table above does not use. That table also clamps a value, and a warning
// given once per value would be missing here if the same number had already been seen in this
// process.
TEST(WsWriteChunkTest, ClampWarnsOncePerValue) {
  LogRecorder logs;
  ScopedEnv env("LORVIK_WS_WRITE_CHUNK_BYTES", "20000000");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ws_write_chunk(), kWsMaxFrame);
  size_t warnings = 0;
  for (const auto& l : logs.lines()) {
    // Filtering by level and target keeps lines logged by other code out of the count.
    if (l.level == LogLevel::Warn && l.target == "lorvik_comm::ws") ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "lorvik_comm::ws",
                            "LORVIK_WS_WRITE_CHUNK_BYTES=20000000 exceeds the 16 MiB frame limit of WebSocket "
                            "receivers; using 16777216"));
}

}  // namespace
}  // namespace lorvik::comm
