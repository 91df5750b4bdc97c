// The console reports as text: settings, the formatting helpers, the summary
// block, the stall check and the run-complete block, each on figures and a
// clock the test gives.
#include "scheduler/service/summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lorvik::scheduler::summary {
namespace {

// Checks the console text functions against exact strings, with times passed in as plain
// nanosecond counts. PrinterState and StallState carry what earlier calls saw, so the order of
// calls within a test matters, and interval figures come from the change since the last printed
// block. busy_cluster supplies the starting figures for several tests. The console test works on a
// shared drop counter and therefore compares differences.
constexpr uint64_t kSec = 1'000'000'000;

TEST(SummarySettings, ParseDurationAndTheSummarySwitch) {
  // A duration is a whole number followed by ms, s or nothing, which means seconds. Spaces around
  // the number and the unit are accepted, while a fraction, a sign or a capital unit gives
  // nullopt.
  struct Case {
    const char* text;
    std::optional<uint64_t> ns;
  } cases[] = {
      {"250ms", 250'000'000},
      {"30s", 30 * kSec},
      {"30", 30 * kSec},
      {" 30 s ", 30 * kSec},
      {"1.5s", std::nullopt},
      {"-1s", std::nullopt},
      {"30S", std::nullopt},
      {"", std::nullopt},
      // Any u64 of seconds saturates rather than wrapping to a short period.
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709552s", UINT64_MAX},
      {"18446744073709551615ms", UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration(c.text), c.ns) << c.text;

  // A missing period means the summary is off. A bare 0 switches it off, but 0s and 0ms are read
  // as durations and raised to the minimum. Unrecognised text such as OFF keeps the 5 s default
  // and warns instead of silencing the report.
  struct Switch {
    std::optional<std::string> value;
    std::optional<uint64_t> period;
    bool warns;
  } switches[] = {
      {std::nullopt, 5 * kSec, false},
      {"off", std::nullopt, false},
      {"false", std::nullopt, false},
      {"0", std::nullopt, false},
      {"OFF", 5 * kSec, true},
      {"250ms", 250'000'000, false},
      // A zero or tiny period would spin a core: the minimum, with a warning.
      {"0ms", kMinSummaryPeriodNs, true},
      {"0s", kMinSummaryPeriodNs, true},
      {"1ms", kMinSummaryPeriodNs, true},
  };
  for (const Switch& s : switches) {
    const SummarySetting got = summary_setting(s.value);
    EXPECT_EQ(got.period_ns, s.period) << s.value.value_or("<unset>");
    EXPECT_EQ(got.warning.has_value(), s.warns) << s.value.value_or("<unset>");
  }
  EXPECT_EQ(*summary_setting(std::string("OFF")).warning, "Warning: Invalid LORVIK_SUMMARY value 'OFF', using default 5s\n");
  // The rejected value is echoed in escaped form: the ESC byte comes out as visible characters, so
  // the terminal does not act on it.
  EXPECT_EQ(*stall_setting(std::string("x\x1b[2J")).warning,
            "Warning: Invalid LORVIK_STALL_TIMEOUT value 'x\\x1b[2J', expected e.g. '30s'\n");
  // Unlike the summary period, an unset stall timeout has no default, and it gives no timeout at
  // all.
  EXPECT_FALSE(stall_setting(std::nullopt).timeout_ns);
  EXPECT_EQ(stall_setting(std::string("1s")).timeout_ns, kSec);
}

TEST(SummaryFormat, BytesRatesPairsAndLines) {
  // Units step by 1000; KB and MB print without decimals and GB with one. Exact halves go to the
  // even digit: 1500 is 1.5 KB and prints 2KB, 2,500,000 is 2.5 MB and prints 2MB, and the rate
  // 1.25e9 below prints 1.2GB/s.
  struct Bytes {
    uint64_t n;
    const char* text;
  } bytes[] = {{0, "0B"}, {999, "999B"}, {1500, "2KB"}, {999'499, "999KB"}, {2'500'000, "2MB"},
               {1'500'000'000, "1.5GB"}};
  for (const Bytes& b : bytes) EXPECT_EQ(format_bytes(b.n), b.text) << b.n;
  struct Rate {
    double x;
    const char* text;
  } rates[] = {{0, "0B/s"}, {999, "999B/s"}, {1000, "1KB/s"}, {2.5e6, "2MB/s"}, {1.25e9, "1.2GB/s"}};
  for (const Rate& r : rates) EXPECT_EQ(format_rate(r.x), r.text) << r.x;
  EXPECT_EQ(format_pair("a", "b", " s"), "a\xe2\x86\x93 b\xe2\x86\x91 s");
  EXPECT_EQ(format_pair("a", std::nullopt, ""), "a\xe2\x86\x93");
  EXPECT_EQ(format_pair(std::nullopt, "b", "x"), "b\xe2\x86\x91x");
  // The suffix belongs to the values: with both halves absent it is dropped too.
  EXPECT_EQ(format_pair(std::nullopt, std::nullopt, "x"), "");

  // Without traffic or failures there is no line. A failure total alone brings it back, and the
  // new count is shown separately only when it is neither zero nor the whole total.
  EXPECT_FALSE(format_network_line(0, 0, 0, kSec, 1, 0, 0, 0, 0));
  EXPECT_EQ(*format_network_line(0, 0, 0, kSec, 1, 0, 0, 10, 10), "0B  0B/s  failed=10");
  EXPECT_EQ(*format_network_line(0, 0, 0, kSec, 1, 0, 0, 3, 10), "0B  0B/s  failed=+3 (total 10)");
  EXPECT_EQ(*format_network_line(0, 0, 0, kSec, 1, 0, 0, 0, 10), "0B  0B/s  failed=10");
  // 4000 bytes in 2 messages over 1 s give 4KB/s and 2KB per message. Half a second of transfer
  // time against 1 s gives 50%.
  EXPECT_EQ(*format_network_line(4000, kSec / 2, 2, kSec, 1, 3, 1500, 0, 0),
            "4KB  50%  4KB/s  2KB msgs  in-flight=3 (2KB)");
  // The share's divisor saturates instead of wrapping to a tiny number.
  EXPECT_EQ(*format_network_line(1, 1, 0, UINT64_MAX, 4, 0, 0, 0, 0), "1B  0%  0B/s");

  // Time and chunk counts do not matter when no bytes moved in either direction: the line is left
  // out.
  EXPECT_FALSE(format_disk_line(0, 5, 1, 0, 5, 1, kSec, 1));
  // 2000 bytes in 4 chunks over 2 s give 500B chunks and 1KB/s, and 0.1 s of 2 s is 5%. The idle
  // direction is not printed.
  EXPECT_EQ(*format_disk_line(0, 0, 0, 2000, kSec / 10, 4, 2 * kSec, 1),
            "2KB\xe2\x86\x91  5%\xe2\x86\x91  1KB/s\xe2\x86\x91  500B\xe2\x86\x91 chunks");
  // A zero interval and a zero chunk count must print as 0 rather than be divided by.
  EXPECT_EQ(*format_disk_line(3000, 0, 3, 2000, 0, 0, 0, 1),
            "3KB\xe2\x86\x93 2KB\xe2\x86\x91  0%\xe2\x86\x93 0%\xe2\x86\x91  0B/s\xe2\x86\x93 0B/s\xe2\x86\x91  "
            "1KB\xe2\x86\x93 0B\xe2\x86\x91 chunks");
}

TEST(SummaryFormat, EscapesControlCharacters) {
  EXPECT_EQ(escape_console("a\x1b[31mb\r\n\x7f"), "a\\x1b[31mb\\x0d\\x0a\\x7f");
  // The flag keeps newlines and tabs for multi-line text, while other control characters are still
  // escaped.
  EXPECT_EQ(escape_console("line\n\tx\x07", true), "line\n\tx\\x07");
  // Bytes of a multi-byte UTF-8 character pass through unchanged.
  EXPECT_EQ(escape_console("caf\xc3\xa9"), "caf\xc3\xa9");
}

// memory counts tasks and is separate from mem_used, whose 500 MB of 1 GB gives the 50% in the
// blocks. last_progress_ns is nonzero because zero stands for no progress yet. completed stays at
// its default for each test to set.
Figures busy_cluster() {
  Figures f;
  f.workers = 2;
  f.threads = 4;
  f.mem_used = 500'000'000;
  f.mem_limit = 1'000'000'000;
  f.waiting = 3;
  f.processing = 4;
  f.memory = 5;
  f.last_progress_ns = 77;
  return f;
}

TEST(SummaryBlock, PrintsOnlyAfterProgressAndReportsTheInterval) {
  PrinterState state;
  state.start_mono_ns = state.last_block_mono_ns = 100 * kSec;
  Figures now = busy_cluster();
  // A call that prints nothing leaves the interval open: the block at 102 s still measures from
  // 100 s, so 20 tasks give 10/s.
  EXPECT_FALSE(summary_block(state, now, 101 * kSec, "tcp://h:1"));
  now.completed = 20;
  now.exec_ns = 4 * kSec;  // over 2 s and 4 threads: 50%
  // Over 2 s, half a second in slot 0 gives busy=25.0%. The 3 ms in slot 3 shows as finished=3ms
  // and is not added to busy.
  now.loop_ns[0] = kSec / 2;
  now.loop_ns[3] = 3'000'000;
  auto block = summary_block(state, now, 102 * kSec, "tcp://h:1");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block,
            "=== Lorvik Summary [tcp://h:1] @ 2s ===\n"
            "  cluster: workers=2 memory=500MB/1.0GB (50%)\n"
            "  time:    exec=50% disk-read=0% disk-write=0%\n"
            "  sched:   busy=25.0% sender=0.0% (finished=3ms graph=0ms transitions=0ms place=0ms metrics=0ms "
            "heartbeat=0ms telemetry=0ms release=0ms query=0ms observe=0ms other=0ms queue=0ms dash=0ms)\n"
            "  tasks:   10/s waiting=3 processing=4 memory=5 finished=20\n");
  EXPECT_EQ(state.last_block_mono_ns, 102 * kSec);
  EXPECT_FALSE(summary_block(state, now, 103 * kSec, "x"));
  // Figures that went down (a reset, a worker gone) count as no change.
  now.completed = 21;
  // exec_ns falls from 4 s to 0. Unsigned subtraction would wrap to a huge share; counted as no
  // change, it leaves the whole time line out.
  now.exec_ns = 0;
  now.paused = 1;
  now.erred = 2;
  // With no limit known, the block prints the used memory alone, without a limit or percentage.
  now.mem_limit = 0;
  // The header counts from the start of the run, 104 - 100 = 4 s, not from the previous block.
  block = summary_block(state, now, 104 * kSec, "x");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block,
            "=== Lorvik Summary [x] @ 4s ===\n"
            "  cluster: workers=2 memory=500MB\n"
            "  tasks:   1/s waiting=3 processing=4 memory=5 finished=21\n"
            "  paused:  1/2 workers\n"
            "  errors:  2 tasks failed\n");
}

TEST(StallCheck, OneReportPerTimeoutNoneAfterProgressNoneWithoutWork) {
  StallState state;
  state.timeout_ns = 30 * kSec;
  Figures f = busy_cluster();
  f.last_progress_ns = 0;
  EXPECT_FALSE(stall_check(state, f, 0, std::nullopt, "L"));  // nothing before the first progress
  f.last_progress_ns = 5;
  f.completed = 1;
  const uint64_t t0 = 1000 * kSec;
  // The first sight of a new stamp starts the wait at t0, whatever the stamp's own value.
  EXPECT_FALSE(stall_check(state, f, t0, std::nullopt, "L"));
  // Exactly 30 s is not yet a stall; the timeout must be exceeded. The same edge holds between
  // reports: after the one at t0+40 s, t0+70 s is silent and t0+71 s reports.
  EXPECT_FALSE(stall_check(state, f, t0 + 30 * kSec, std::nullopt, "L"));
  // The fields are the text, the snapshot's age in nanoseconds (printed as 2.500s) and whether
  // work is pending. The report keeps the text's newlines but escapes its ESC byte.
  Diagnostic pending{"waiting on: a\x1b\nsecond line\n", 2'500'000'000, true};
  auto report = stall_check(state, f, t0 + 40 * kSec, pending, "L");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report,
            "\n=== STALL DETECTED [L]: No progress for 40s ===\n"
            "  workers: 2 (0 paused) memory=500MB/1.0GB (50%)\n"
            "  tasks: waiting=3 processing=4 memory=5 completed=1\n"
            "snapshot_age=2.500s\n"
            "waiting on: a\\x1b\nsecond line\n"
            "=== END STALL DUMP ===\n\n");
  EXPECT_FALSE(stall_check(state, f, t0 + 70 * kSec, pending, "L"));  // within T of the last report
  EXPECT_TRUE(stall_check(state, f, t0 + 71 * kSec, pending, "L"));
  // Progress: the stamp moves (whatever the wall clock said), no report.
  f.last_progress_ns = 1;  // a wall clock set back
  // The stamp drops from 5 to 1, so the check has to look for a change, not an increase. The wait
  // restarts here, and t0+100 s is only 20 s into it.
  EXPECT_FALSE(stall_check(state, f, t0 + 80 * kSec, pending, "L"));
  EXPECT_FALSE(stall_check(state, f, t0 + 100 * kSec, pending, "L"));
  // Stalled again, but the diagnostic says there is nothing to do.
  Diagnostic idle{"", 0, false};
  // 40 s have passed since the restart, so only the idle flag holds the report back. It does not
  // restart the wait: one second later, a call without a diagnostic reports.
  EXPECT_FALSE(stall_check(state, f, t0 + 120 * kSec, idle, "L"));
  report = stall_check(state, f, t0 + 121 * kSec, std::nullopt, "L");
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("state: no scheduler snapshot has been published yet\n"), std::string::npos);

  // After progress, a snapshot taken before it (of work since finished)
  // reports nothing; one taken since does.
  StallState after;
  after.timeout_ns = 30 * kSec;
  EXPECT_FALSE(stall_check(after, f, t0, std::nullopt, "L"));
  // At t0+40 s, an age of 45 s puts the snapshot at t0-5 s, before the progress seen at t0. An age
  // of 35 s puts it at t0+5 s, after it.
  Diagnostic before_progress{"waiting on: a\n", 45 * kSec, true};
  EXPECT_FALSE(stall_check(after, f, t0 + 40 * kSec, before_progress, "L"));
  Diagnostic since_progress{"waiting on: a\n", 35 * kSec, true};
  EXPECT_TRUE(stall_check(after, f, t0 + 40 * kSec, since_progress, "L"));
}

TEST(RunComplete, BlockFromWholeRunTotals) {
  Figures f = busy_cluster();
  f.completed = 9;
  f.memory = 2;
  f.first_progress_ns = 10 * kSec;
  f.bytes_sent = 8000;
  f.transfer_failures = 1;
  f.erred = 1;
  // The rate runs from the first progress: 8000 bytes over 12 - 10 = 2 s is 4KB/s.
  EXPECT_EQ(run_complete_block(f, 12 * kSec, "unknown"),
            "=== Lorvik Complete [unknown] ===\n"
            "  cluster: workers=2 memory=500MB/1.0GB (50%)\n"
            "  tasks:   memory=2 finished=9\n"
            "  network: 8KB  4KB/s  failed=1\n"
            "  errors:  1 tasks failed\n");
  Figures empty;
  // Cluster, network and error lines vanish when they have nothing to show, but the tasks line
  // stays.
  EXPECT_EQ(run_complete_block(empty, 5, "x"), "=== Lorvik Complete [x] ===\n  tasks:   memory=0 finished=0\n");
}

TEST(MetricsSpan, KeysInOrder) {
  Figures f = busy_cluster();
  // Slot 14 lands at key 28 as raw nanoseconds, not rounded to milliseconds as in the summary
  // block.
  f.loop_ns[14] = 7;
  const auto keys = metrics_span_keys(f);
  EXPECT_EQ(keys[0], "waiting=3");
  EXPECT_EQ(keys[4], "workers=2");
  EXPECT_EQ(keys[7], "mem_limit=1000000000");
  EXPECT_EQ(keys[13], "disk_read_ns=0");
  EXPECT_EQ(keys[14], "scheduler_busy_ns=0");
  EXPECT_EQ(keys[22], "scheduler_client_telemetry_ns=0");
  EXPECT_EQ(keys[28], "scheduler_dashboard_update_ns=7");
}

TEST(Console, QueueIsBoundedAndCountsDrops) {
  // The console thread drains as we write; writing far more than the queue
  // holds from one thread, some may still fit. What must hold: no write
  // blocks, and every refused text is counted.
  const uint64_t before = console_dropped();
  uint64_t refused = 0;
  for (int i = 0; i < 20'000; ++i) refused += console_write("") ? 0 : 1;
  EXPECT_EQ(console_dropped() - before, refused);
}

}  // namespace
}  // namespace lorvik::scheduler::summary
