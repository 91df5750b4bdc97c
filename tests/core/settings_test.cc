// The settings table, row by row: every row is well formed, parses its unset
// variable to its default, and reads the texts below as its rule says; the
// rules that warn do so with their own text and only for invalid values.
#include "core/settings/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/logs/log.h"
#include "core/util/env.h"

namespace lorvik::settings {
namespace {

// One expectation: this text for this setting must parse to this value. The table feeds the
// parameterized test and is also counted per row further down, so a new setting needs entries
// here. The views point at string literals, so they stay valid for the whole run.
struct Case {
  std::string_view name;
  // Unset and empty differ: an empty text is still a set variable, and LORVIK_SPECULATE_DEPTH
  // warns about it while the unset case stays silent.
  std::optional<std::string_view> text;  // nullopt: unset
  // Holds the result after unit scaling and clamping, not the text as typed.
  // LORVIK_COMPRESS_CHUNK_KB of 64 gives 64 * 1024 = 65536, and 4194304 would give 4294967296 but
  // is held at 1073741824. LORVIK_DISK_BANDWIDTH_GBPS of 0.5 gives 0.5 * 10^9 = 500000000.
  // LORVIK_TRANSFER_TIMEOUT of 500 ms gives 500000000, so that row prints nanoseconds, while
  // LORVIK_PEER_SEND_TIMEOUT prints 1500ms as 1.5s. Text that a rule rejects yields the same value
  // as the unset case.
  std::string_view value;                // the parsed value as text
  // True just for rejected texts of LORVIK_SPECULATE_DEPTH and LORVIK_TRANSFER_CREDIT_COUNT; the
  // other settings fall back silently. Such a case must have a text, because the test dereferences
  // it to build the expected message.
  bool warns = false;
};

// At least an unset, a valid and an invalid text per row.
const Case kCases[] = {
    {"LORVIK_EVENT_LOG_CAPACITY", std::nullopt, "200000"},
    {"LORVIK_EVENT_LOG_CAPACITY", " +1_000 ", "1000"},
    {"LORVIK_EVENT_LOG_CAPACITY", "0", "200000"},
    {"LORVIK_EVENT_LOG_CAPACITY", "12abc", "200000"},
    {"LORVIK_SPECULATE_DEPTH", std::nullopt, "8"},
    {"LORVIK_SPECULATE_DEPTH", "0", "0"},
    {"LORVIK_SPECULATE_DEPTH", " 4", "8", true},
    {"LORVIK_SPECULATE_DEPTH", "", "8", true},
    {"LORVIK_TRANSFER_CREDIT_COUNT", std::nullopt, "0"},
    {"LORVIK_TRANSFER_CREDIT_COUNT", "+3", "3"},
    {"LORVIK_TRANSFER_CREDIT_COUNT", "-1", "0", true},
    {"LORVIK_EXPRESSION_EXPANDER", std::nullopt, "true"},
    {"LORVIK_EXPRESSION_EXPANDER", "0", "false"},
    {"LORVIK_EXPRESSION_EXPANDER", "off", "true"},
    {"LORVIK_EXPRESSION_DECODED_BYTES", std::nullopt, "4294967296"},
    {"LORVIK_EXPRESSION_DECODED_BYTES", "1024", "1024"},
    {"LORVIK_EXPRESSION_DECODED_BYTES", "0", "4294967296"},
    {"LORVIK_DETAILED_METRICS", std::nullopt, "false"},
    {"LORVIK_DETAILED_METRICS", "1", "true"},
    {"LORVIK_DETAILED_METRICS", "true", "false"},
    {"LORVIK_SENDDATA_MAX_KEYS", std::nullopt, "4096"},
    {"LORVIK_SENDDATA_MAX_KEYS", "+12", "12"},
    {"LORVIK_SENDDATA_MAX_KEYS", "0", "4096"},
    {"LORVIK_SENDDATA_MAX_BYTES", std::nullopt, "1048576"},
    {"LORVIK_SENDDATA_MAX_BYTES", "100", "100"},
    {"LORVIK_SENDDATA_MAX_BYTES", "-5", "1048576"},
    {"LORVIK_ROOTISH_GATE_FRACTION", std::nullopt, "0.4"},
    {"LORVIK_ROOTISH_GATE_FRACTION", "0.25", "0.25"},
    {"LORVIK_ROOTISH_GATE_FRACTION", "1", "0.4"},
    {"LORVIK_ROOTISH_TARGET_BACKLOG_SECS", std::nullopt, "none"},
    {"LORVIK_ROOTISH_TARGET_BACKLOG_SECS", "1.5", "1.5"},
    {"LORVIK_ROOTISH_TARGET_BACKLOG_SECS", "0", "none"},
    {"LORVIK_ROOTISH_MIN_MULTIPLIER", std::nullopt, "2"},
    {"LORVIK_ROOTISH_MIN_MULTIPLIER", "3", "3"},
    {"LORVIK_ROOTISH_MIN_MULTIPLIER", "nan", "2"},
    {"LORVIK_ROOTISH_UNKNOWN_MULTIPLIER", std::nullopt, "2"},
    {"LORVIK_ROOTISH_UNKNOWN_MULTIPLIER", "inf", "inf"},
    {"LORVIK_ROOTISH_UNKNOWN_MULTIPLIER", "-1", "2"},
    {"LORVIK_ROOTISH_MULTIPLIER", std::nullopt, "8"},
    {"LORVIK_ROOTISH_MULTIPLIER", "4", "4"},
    {"LORVIK_ROOTISH_MULTIPLIER", " 4", "8"},
    {"LORVIK_SPECULATE_DEPENDENT_LIMIT", std::nullopt, "5"},
    {"LORVIK_SPECULATE_DEPENDENT_LIMIT", "0", "0"},
    {"LORVIK_SPECULATE_DEPENDENT_LIMIT", "four", "5"},
    {"LORVIK_TRANSFER_TIMEOUT", std::nullopt, "120000000000"},
    {"LORVIK_TRANSFER_TIMEOUT", " 500 ms", "500000000"},
    {"LORVIK_TRANSFER_TIMEOUT", "1.5", "120000000000"},
    {"LORVIK_SPILL_FRACTION", std::nullopt, "0.5"},
    {"LORVIK_SPILL_FRACTION", "0.65", "0.65"},
    {"LORVIK_SPILL_FRACTION", "-0.2", "0.5"},
    {"LORVIK_SPILL_TARGET_FRACTION", std::nullopt, "0.4"},
    {"LORVIK_SPILL_TARGET_FRACTION", "3e-1", "0.3"},
    {"LORVIK_SPILL_TARGET_FRACTION", "0", "0.4"},
    {"LORVIK_LOG_BUFFER_CAPACITY", std::nullopt, "50000"},
    {"LORVIK_LOG_BUFFER_CAPACITY", "+10", "10"},
    {"LORVIK_LOG_BUFFER_CAPACITY", "0", "50000"},
    {"LORVIK_SPILL_FSYNC", std::nullopt, "false"},
    {"LORVIK_SPILL_FSYNC", "1", "true"},
    {"LORVIK_SPILL_FSYNC", "1 ", "false"},
    {"LORVIK_SPILL_NO_COMPRESS", std::nullopt, "false"},
    {"LORVIK_SPILL_NO_COMPRESS", "1", "true"},
    {"LORVIK_SPILL_NO_COMPRESS", "true", "false"},
    {"LORVIK_DISK_BANDWIDTH_GBPS", std::nullopt, "none"},
    {"LORVIK_DISK_BANDWIDTH_GBPS", "0.5", "500000000"},
    {"LORVIK_DISK_BANDWIDTH_GBPS", "-1", "none"},
    {"LORVIK_NET_BANDWIDTH_GBPS", std::nullopt, "none"},
    {"LORVIK_NET_BANDWIDTH_GBPS", "2.5", "2500000000"},
    {"LORVIK_NET_BANDWIDTH_GBPS", "0", "none"},
    {"LORVIK_NET_BANDWIDTH_GBPS", "fast", "none"},
    {"LORVIK_PEER_MERGE_BYTES", std::nullopt, "16777216"},
    {"LORVIK_PEER_MERGE_BYTES", "0", "0"},
    {"LORVIK_PEER_MERGE_BYTES", " 1024", "16777216"},
    {"LORVIK_PEER_SEND_TIMEOUT", std::nullopt, "30s"},
    {"LORVIK_PEER_SEND_TIMEOUT", "1500ms", "1.5s"},
    {"LORVIK_PEER_SEND_TIMEOUT", "5", "5s"},
    {"LORVIK_PEER_SEND_TIMEOUT", "1.5s", "30s"},
    {"LORVIK_PEER_WRITE_CONCURRENCY", std::nullopt, "1"},
    {"LORVIK_PEER_WRITE_CONCURRENCY", "+4", "4"},
    {"LORVIK_PEER_WRITE_CONCURRENCY", "0", "1"},
    {"LORVIK_PEER_WRITE_CONCURRENCY", "2305843009213693952", "2305843009213693951"},
    {"LORVIK_COMPRESS_CHUNK_KB", std::nullopt, "131072"},
    {"LORVIK_COMPRESS_CHUNK_KB", "64", "65536"},
    {"LORVIK_COMPRESS_CHUNK_KB", "4194304", "1073741824"},
    {"LORVIK_COMPRESS_CHUNK_KB", "64k", "131072"},
    {"LORVIK_ZSTD_LEVEL", std::nullopt, "3"},
    {"LORVIK_ZSTD_LEVEL", "-5", "-5"},
    {"LORVIK_ZSTD_LEVEL", "2147483648", "3"},
    {"LORVIK_COMPRESS_THREADS", std::nullopt, "4"},
    {"LORVIK_COMPRESS_THREADS", "0", "0"},
    {"LORVIK_COMPRESS_THREADS", "5000", "1024"},
    {"LORVIK_COMPRESS_THREADS", "-2", "4"},
    {"LORVIK_ZSTD", std::nullopt, "true"},
    {"LORVIK_ZSTD", "0", "false"},
    {"LORVIK_ZSTD", "off", "true"},
    {"LORVIK_BYTESHUFFLE", std::nullopt, "true"},
    {"LORVIK_BYTESHUFFLE", "0", "false"},
    {"LORVIK_BYTESHUFFLE", " 0", "true"},
    {"LORVIK_COMPRESS_TEST_BUDGET", std::nullopt, "0.02"},
    {"LORVIK_COMPRESS_TEST_BUDGET", "1", "1"},
    {"LORVIK_COMPRESS_TEST_BUDGET", "NaN", "0.02"},
    {"LORVIK_COLD_RATIO", std::nullopt, "0.5"},
    {"LORVIK_COLD_RATIO", "1.5", "1.5"},
    {"LORVIK_COLD_RATIO", "0", "0.5"},
    {"LORVIK_COMPRESS_BPS", std::nullopt, "none"},
    {"LORVIK_COMPRESS_BPS", "1e9", "1000000000"},
    {"LORVIK_COMPRESS_BPS", "abc", "none"},
    {"LORVIK_COMM_LATENCY_MS", std::nullopt, "none"},
    {"LORVIK_COMM_LATENCY_MS", "1.5 s", "1500000000ns"},
    {"LORVIK_COMM_LATENCY_MS", "0", "none"},
    {"LORVIK_PEER_LATENCY_MS", std::nullopt, "none"},
    {"LORVIK_PEER_LATENCY_MS", "250", "250000000ns"},
    {"LORVIK_PEER_LATENCY_MS", "2m", "none"},
    {"LORVIK_NO_COMPRESS", std::nullopt, "false"},
    {"LORVIK_NO_COMPRESS", "1", "true"},
    {"LORVIK_NO_COMPRESS", "yes", "false"},
    {"LORVIK_WS_WRITE_CHUNK_BYTES", std::nullopt, "8388608"},
    {"LORVIK_WS_WRITE_CHUNK_BYTES", "+1024", "1024"},
    {"LORVIK_WS_WRITE_CHUNK_BYTES", "0", "8388608"},
    {"LORVIK_TCP_NO_COMPRESS", std::nullopt, "false"},
    {"LORVIK_TCP_NO_COMPRESS", "1", "true"},
    {"LORVIK_TCP_NO_COMPRESS", "01", "false"},
    {"LORVIK_MALLOC_TRIM_ON_SPILL", std::nullopt, "false"},
    {"LORVIK_MALLOC_TRIM_ON_SPILL", "1", "true"},
    {"LORVIK_MALLOC_TRIM_ON_SPILL", "true", "false"},
    {"LORVIK_MALLOC_TRIM_AUTO", std::nullopt, "true"},
    {"LORVIK_MALLOC_TRIM_AUTO", "0", "false"},
    {"LORVIK_MALLOC_TRIM_AUTO", "FALSE", "false"},
    {"LORVIK_MALLOC_TRIM_AUTO", "Disable", "false"},
    {"LORVIK_MALLOC_TRIM_AUTO", "OFF", "false"},
    {"LORVIK_MALLOC_TRIM_AUTO", "no", "true"},
    {"LORVIK_MALLOC_TRIM_AUTO", "disabled", "true"},
    {"LORVIK_PYTHON_GC_ON_PRESSURE", std::nullopt, "false"},
    {"LORVIK_PYTHON_GC_ON_PRESSURE", "1", "true"},
    {"LORVIK_PYTHON_GC_ON_PRESSURE", " 1", "false"},
    {"LORVIK_MALLOC_TRIM_INTERVAL_SECS", std::nullopt, "10"},
    {"LORVIK_MALLOC_TRIM_INTERVAL_SECS", "0", "1"},
    {"LORVIK_MALLOC_TRIM_INTERVAL_SECS", "+30", "30"},
    {"LORVIK_MALLOC_TRIM_INTERVAL_SECS", "abc", "10"},
    {"LORVIK_MALLOC_TRIM_INTERVAL_SECS", "-5", "10"},
    {"LORVIK_MALLOC_TRIM_INTERVAL_SECS", "", "10"},
    {"LORVIK_MALLOC_TRIM_IDLE_SECS", std::nullopt, "10"},
    {"LORVIK_MALLOC_TRIM_IDLE_SECS", "1", "1"},
    {"LORVIK_MALLOC_TRIM_IDLE_SECS", "99999999999999999999", "10"},
    {"LORVIK_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", std::nullopt, "268435456"},
    {"LORVIK_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", "0", "0"},
    {"LORVIK_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", "1k", "268435456"},
    {"LORVIK_MALLOC_TRIM_MIN_FREE_BYTES", std::nullopt, "536870912"},
    {"LORVIK_MALLOC_TRIM_MIN_FREE_BYTES", "+1024", "1024"},
    {"LORVIK_MALLOC_TRIM_MIN_FREE_BYTES", "18446744073709551616", "536870912"},
    {"LORVIK_MALLOC_TRIM_THRESHOLD_BYTES", std::nullopt, "none"},
    {"LORVIK_MALLOC_TRIM_THRESHOLD_BYTES", "131072", "131072"},
    {"LORVIK_MALLOC_TRIM_THRESHOLD_BYTES", "lots", "lots"},
    {"LORVIK_SPIN_US", std::nullopt, "100"},
    {"LORVIK_SPIN_US", "0", "0"},
    {"LORVIK_SPIN_US", " 50", "100"},
    {"LORVIK_WORKER_CLOSE_TIMEOUT", std::nullopt, "10000000000"},
    {"LORVIK_WORKER_CLOSE_TIMEOUT", " 500ms ", "500000000"},
    {"LORVIK_WORKER_CLOSE_TIMEOUT", "2", "2000000000"},
    {"LORVIK_WORKER_CLOSE_TIMEOUT", "0", "0"},
    {"LORVIK_WORKER_CLOSE_TIMEOUT", "soon", "10000000000"},
    {"LORVIK_DEATH_DUMP_DIR", std::nullopt, "none"},
    {"LORVIK_DEATH_DUMP_DIR", "/var/dumps", "/var/dumps"},
    {"LORVIK_DEATH_DUMP_DIR", " spaced ", " spaced "},
};

// Finds the row by a linear scan and returns null for an unknown name, which the caller turns into
// a test failure. The pointer refers to an element of what rows() yields, so it relies on that
// storage outliving this call.
const RowInfo* row_named(std::string_view name) {
  for (const RowInfo& r : rows()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Collects warnings as plain strings while installed as a sink of the default subscriber. The list
// has no lock, so it suits events logged on the thread that later reads it.
class Warnings final : public log::Sink {
 public:
  std::optional<LogLevel> min_level() const override { return LogLevel::Warn; }
  bool wants(LogLevel, std::string_view) const override { return true; }
  void record(const log::Event& e) override { lines.push_back(std::string(e.target) + ": " + std::string(e.message)); }
  std::vector<std::string> lines;
};

// The plain tests below use the same suite name without this fixture. They do not clash, since the
// parameterized ones are registered under the prefix, as Rows/SettingsTable.
class SettingsTable : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsTable, ParsesTheTextByTheRowsRule) {
  const Case& c = GetParam();
  const RowInfo* row = row_named(c.name);
  ASSERT_NE(row, nullptr) << c.name << " is not in the table";
  auto warnings = std::make_shared<Warnings>();
  // Has to be in place before parse_text runs, or the warning would go to whatever subscriber was
  // the default and the list would stay empty.
  log::ScopedDefault scope(std::make_shared<const log::Subscriber>(std::vector<std::shared_ptr<log::Sink>>{warnings}));
  // The text is handed over directly rather than through an environment variable, so the cases can
  // run in any order.
  EXPECT_EQ(row->parse_text(c.text), c.value);
  if (c.warns) {
    ASSERT_EQ(warnings->lines.size(), 1u);
    // For LORVIK_SPECULATE_DEPTH and " 4" the line reads: lorvik_core::scheduler::state:
    // LORVIK_SPECULATE_DEPTH=" 4" is not a valid usize; using default 8. The default comes from
    // parsing the unset case, so it is not spelled out twice.
    EXPECT_EQ(warnings->lines[0], std::string("lorvik_core::scheduler::state: ") + std::string(c.name) + "=\"" +
                                      std::string(*c.text) + "\" is not a valid usize; using default " +
                                      row->parse_text(std::nullopt));
  } else {
    // Rejected texts of the other settings land here as well, so a rule that starts to warn fails
    // its cases until warns is set.
    EXPECT_TRUE(warnings->lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  // The prefix is 7 characters long. Test names may hold only letters, digits and underscores,
  // which is why the raw text is left out of the name.
  std::string name(info.param.name.substr(7));  // without "LORVIK_"
  // Several cases share a setting, so the index makes the names unique: the second entry becomes
  // EVENT_LOG_CAPACITY_1. It counts through the whole table, so an entry added in the middle
  // renumbers the later ones.
  name += "_" + std::to_string(info.index);
  return name;
});

// Covers the opposite direction to the parameterized test: that one fails for a case without a
// row, this one for a row without cases.
TEST(SettingsTable, EveryRowIsWellFormedAndHasCases) {
  std::set<std::string_view> names;
  for (const RowInfo& r : rows()) {
    EXPECT_TRUE(r.name.starts_with("LORVIK_")) << r.name;
    EXPECT_TRUE(names.insert(r.name).second) << r.name << " twice";
    EXPECT_FALSE(r.type.empty()) << r.name;
    EXPECT_FALSE(r.rule.empty()) << r.name;
    size_t unset = 0, set = 0;
    for (const Case& c : kCases) {
      if (c.name != r.name) continue;
      // Both counters are lvalues of one type, so the conditional picks which one to increment. It
      // tests whether a text is present, so an empty text counts as set.
      ++(c.text ? set : unset);
    }
    EXPECT_EQ(unset, 1u) << r.name << " needs its default case";
    EXPECT_GE(set, 2u) << r.name << " needs a valid and an invalid case";
  }
}

TEST(SettingsTable, ReadsTheEnvironmentAndKeepsOnceRowsForTheProcess) {
  // A row local to this test is not part of the settings table, so it needs no cases and no
  // documentation.
  constexpr Row<uint64_t> row{"LORVIK_SETTINGS_TEST_COUNT", "u64", 7, ReadAt::EveryBuild, "decimal",
                              u64_or_default};
  env::env_set(row.name, "+42");
  EXPECT_EQ(row.read(), 42u);
  env::env_unset(row.name);
  // The same row object now yields the default, so read() looks at the environment again on each
  // call.
  EXPECT_EQ(row.read(), 7u);
  // Text that is not UTF-8 counts as unset.
  env::env_set(row.name, "\xff");
  // The byte 0xFF cannot occur in UTF-8, so the row falls back to 7.
  EXPECT_EQ(row.read(), 7u);
  env::env_unset(row.name);

  // The first read of a once row is the process's value, whatever comes later.
  const uint64_t first = once<kSendDataMaxKeys>();
  // first + 1 differs from the kept value for certain, so a second look at the environment would
  // show.
  env::env_set(kSendDataMaxKeys.name, std::to_string(first + 1));
  EXPECT_EQ(once<kSendDataMaxKeys>(), first);
  env::env_unset(kSendDataMaxKeys.name);
}

}  // namespace
}  // namespace lorvik::settings
