// The task stream: bucket arithmetic, bounds, and the records that finished
// and erred tasks leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/state/state.h"
#include "scheduler/state/task_stream.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

// Checks how recorded task events turn into two stores: `events`, a bounded ring of records, and
// `activity`, a bounded map from bucket start to cores used. Most tests feed a bare
// `TaskStreamBuffer` through `record` and read both stores directly. An interval adds its overlap
// with each bucket, divided by the bucket length, so 1.0 means one core busy throughout. The
// `StreamState` tests instead send worker messages through the state machine and look at what it
// chose to record.
constexpr uint64_t B = TaskStreamBuffer::kBucketNs;
// The literals below count on B being 500,000,000 ns; S1 is then 2 * B, a bucket start itself, and
// can serve as a key into `activity`.
constexpr uint64_t S1 = 1'000'000'000;
using A = StartstopAction;

// The worker and the thread id 7 are fixed here and compared again in
// RecordsKeepWhatTheEventCarried; change them together.
TaskStreamEvent ev(const char* key, std::vector<Startstop> ss) {
  return TaskStreamEvent{Key(key), SharedString("tcp://w"), 7, std::move(ss), false, std::nullopt};
}

// Gives -1 when the bucket or the prefix is missing, which no real sum can be, so "no entry" stays
// distinct from an entry of 0.
double prefix_cores(const TaskStreamBuffer& buf, uint64_t bucket, const char* prefix) {
  auto it = buf.activity.find(bucket);
  if (it == buf.activity.end()) return -1.0;
  auto p = it->second.prefixes.find(SharedString(prefix));
  return p == it->second.prefixes.end() ? -1.0 : p->second;
}

// A compute value of -1 means the bucket must hold no prefix entry at all, matching what
// `prefix_cores` returns; transfer and disk are plain sums that start at 0.
struct BucketCase {
  const char* name;
  Startstop ss;
  // bucket start -> (compute, transfer, disk) expected
  std::vector<std::pair<uint64_t, std::array<double, 3>>> buckets;
};

// In the straddle case 400,000,000 to 600,000,000 is cut at 500,000,000, leaving 100,000,000 ns on
// each side, and 100,000,000 / 500,000,000 = 0.2 per bucket. The stop time is exclusive: an
// interval ending on a boundary does not open the next bucket.
TEST(TaskStream, SpreadsIntervalsOverBuckets) {
  const std::vector<BucketCase> cases = {
      {"straddle", {A::Compute, 400'000'000, 600'000'000}, {{0, {0.2, 0, 0}}, {B, {0.2, 0, 0}}}},
      {"exact bucket", {A::Compute, S1, S1 + B}, {{S1, {1.0, 0, 0}}}},
      {"ends on boundary", {A::Transfer, 100'000'000, B}, {{0, {-1, 0.8, 0}}}},
      {"deserialize is transfer", {A::Deserialize, 0, 250'000'000}, {{0, {-1, 0.5, 0}}}},
      {"disk", {A::Disk, B, B + 50'000'000}, {{B, {-1, 0, 0.1}}}},
      {"erred still makes a bucket", {A::Erred, 10, 20}, {{0, {-1, 0, 0}}}},
      {"zero length", {A::Compute, 5 * B, 5 * B}, {}},
      {"backwards", {A::Compute, 5 * B, 4 * B}, {}},
      {"three buckets", {A::Compute, 250'000'000, 1'250'000'000}, {{0, {0.5, 0, 0}}, {B, {1.0, 0, 0}}, {2 * B, {0.5, 0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskStreamBuffer buf;
    buf.record(ev("inc-5f3a", {c.ss}));
    // Comparing sizes first catches surplus buckets, which the loop below would not see; for the
    // zero-length and backwards cases it is the whole check on `activity`, while the event itself
    // must still be kept.
    ASSERT_EQ(buf.activity.size(), c.buckets.size());
    ASSERT_EQ(buf.events.size(), 1u);
    for (const auto& [b, want] : c.buckets) {
      ASSERT_TRUE(buf.activity.contains(b)) << b;
      const auto& acc = buf.activity.at(b);
      EXPECT_DOUBLE_EQ(prefix_cores(buf, b, "inc"), want[0]);
      EXPECT_EQ(acc.prefixes.size(), want[0] < 0 ? 0u : 1u);
      EXPECT_DOUBLE_EQ(acc.transfer_cores, want[1]);
      EXPECT_DOUBLE_EQ(acc.disk_cores, want[2]);
    }
  }
}

// For "inc" the three intervals last 100, 50 and 50 million ns, so 200 / 500 = 0.4, whether they
// come from one event or two; "dec" has 50 / 500 = 0.1.
TEST(TaskStream, SamePrefixAddsIntoOneEntry) {
  TaskStreamBuffer buf;
  buf.record(ev("inc-1", {{A::Compute, 0, 100'000'000}}));
  buf.record(ev("inc-2", {{A::Compute, 100'000'000, 150'000'000}, {A::Compute, 150'000'000, 200'000'000}}));
  buf.record(ev("dec-1", {{A::Compute, 0, 50'000'000}}));
  ASSERT_EQ(buf.activity.size(), 1u);
  EXPECT_EQ(buf.activity.at(0).prefixes.size(), 2u);
  EXPECT_DOUBLE_EQ(prefix_cores(buf, 0, "inc"), 0.4);
  EXPECT_DOUBLE_EQ(prefix_cores(buf, 0, "dec"), 0.1);
}

// The scheduler hands each prefix as one shared text, and runs of one prefix
// add to one sum in a row. Sums must add up while new prefixes grow a
// bucket's table under the sum last added to, and an interval recorded after
// the buckets were taken must start a sum of its own, not add to a taken one.
TEST(TaskStream, SumsAddUpWhilePrefixesComeAndBucketsAreTaken) {
  std::vector<SharedString> prefixes;
  for (int i = 0; i < 40; ++i) prefixes.emplace_back("p" + std::to_string(i));
  TaskStreamBuffer buf;
  std::map<std::pair<uint64_t, std::string>, double> want;
  // Books the whole length under the bucket of `start`, so callers must pass intervals that stay
  // inside one bucket. The loop below does: its largest offset is 499 * 1000 + 700 ns.
  auto add = [&](size_t p, uint64_t start, uint64_t len) {
    const std::string key = prefixes[p].str() + "-x";
    buf.record(ev(key.c_str(), {{A::Compute, start, start + len}}), prefixes[p]);
    want[{start - start % B, prefixes[p].str()}] += static_cast<double>(len) / 500'000'000.0;
  };
  // Each sum found must be expected, and the final count shows that none is missing. The tolerance
  // absorbs rounding but still exposes one lost interval, since 700 ns is 1.4e-6 cores.
  auto check = [&](const std::map<uint64_t, WorkerActivityAccum>& got) {
    size_t sums = 0;
    for (const auto& [bucket, acc] : got) {
      for (const auto& [prefix, cores] : acc.prefixes) {
        auto it = want.find({bucket, prefix.str()});
        ASSERT_NE(it, want.end()) << bucket << " " << prefix.str();
        EXPECT_NEAR(cores, it->second, 1e-9) << bucket << " " << prefix.str();
        ++sums;
      }
    }
    EXPECT_EQ(sums, want.size());
  };
  // Runs of one prefix, a new prefix now and then, over four buckets.
  for (uint64_t step = 0; step < 2000; ++step) {
    // The prefix index runs 0, 1, 0, 2, 1, 2, 2, 3, 2 and so on, mixing switches back with
    // repeats. Each bucket gets 500 steps, enough to reach all 40 prefixes.
    add((step / 3 + step % 2) % prefixes.size(), (step / 500) * B + (step % 500) * 1000, 700);
  }
  check(buf.activity);
  check(buf.take_activity());
  // The bucket and prefix the last interval added to.
  want.clear();
  // Repeats the loop's formula for step 1999: 666 + 1 = 667, and 667 % 40 = 27. Keep the two in
  // step, or the adds below no longer hit the sum last added to.
  const size_t last = (1999 / 3 + 1999 % 2) % prefixes.size();
  add(last, 3 * B + 10, 1000);
  // The second add must join the sum the first one started: 2000 ns, or 4e-6 cores, in a single
  // entry.
  add(last, 3 * B + 20, 1000);
  check(buf.activity);
}

// The buffer does not filter such events; leaving out finished reports without intervals is up to
// the state machine, as the StreamState test below shows.
TEST(TaskStream, EventWithoutIntervalsStillEntersTheRing) {
  TaskStreamBuffer buf;
  buf.record(ev("a-1", {}));
  EXPECT_EQ(buf.events.size(), 1u);
  EXPECT_TRUE(buf.activity.empty());
}

TEST(TaskStream, RingKeepsTheLatestTenThousand) {
  TaskStreamBuffer buf;
  // One more than the ring holds, so t-0 is pushed out and t-1 becomes the oldest.
  for (int i = 0; i < 10001; ++i) buf.record(ev(("t-" + std::to_string(i)).c_str(), {}));
  ASSERT_EQ(buf.events.size(), 10000u);
  EXPECT_EQ(buf.events.front().key.view(), "t-1");
  EXPECT_EQ(buf.events.back().key.view(), "t-10000");
  auto drained = buf.drain_events();
  EXPECT_EQ(drained.size(), 10000u);
  EXPECT_EQ(drained.front().key.view(), "t-1");
  EXPECT_TRUE(buf.events.empty());
  // Draining must leave the ring usable, with counting starting afresh.
  buf.record(ev("again-1", {}));
  EXPECT_EQ(buf.events.size(), 1u);
}

// Records keep every interval in its order, whether held inline or not, and
// the exception text; draining the newest few drops the rest with them.
TEST(TaskStream, RecordsKeepWhatTheEventCarried) {
  const std::vector<std::vector<Startstop>> lists = {
      {},
      {{A::Compute, 1, 2}},
      {{A::Transfer, 1, 2}, {A::Compute, 2, 3}},
      {{A::Deserialize, 1, 2}, {A::Transfer, 2, 3}, {A::Disk, 3, 4}, {A::Compute, 4, 5}},
  };
  TaskStreamBuffer buf;
  for (size_t i = 0; i < lists.size(); ++i) {
    TaskStreamEvent e = ev(("t-" + std::to_string(i)).c_str(), lists[i]);
    if (i == 3) {
      e.erred = true;
      e.exception_text = "ValueError: x";
    }
    buf.record(std::move(e));
  }
  std::vector<TaskStreamEvent> newest;
  // The three newest arrive oldest first, as t-1, t-2, t-3, and t-0 is dropped unseen. Hence
  // `newest[i]` pairs with `lists[i + 1]`, and the erred record is at index 2.
  buf.drain_newest(3, [&](const TaskStreamRecord& r) { newest.push_back(r.to_event()); });
  EXPECT_TRUE(buf.events.empty());
  ASSERT_EQ(newest.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(newest[i].key.view(), "t-" + std::to_string(i + 1));
    EXPECT_EQ(newest[i].worker.view(), "tcp://w");
    EXPECT_EQ(newest[i].thread_id, 7u);
    EXPECT_EQ(newest[i].startstops, lists[i + 1]);
    EXPECT_EQ(newest[i].erred, i == 2);
    EXPECT_EQ(newest[i].exception_text, i == 2 ? std::optional<std::string>("ValueError: x") : std::nullopt);
  }
}

TEST(TaskStream, BucketsKeepTheLatestStartTimes) {
  TaskStreamBuffer buf;
  // 3,600 buckets from 1..3600, then bucket 0 (the earliest) is updated
  // while a 3,601st appears: the earliest goes even though just touched.
  for (uint64_t i = 1; i <= 3600; ++i) buf.record(ev("a-1", {{A::Compute, i * B, i * B + 1}}));
  ASSERT_EQ(buf.activity.size(), 3600u);
  buf.record(ev("a-1", {{A::Compute, 0, 1}}));
  EXPECT_EQ(buf.activity.size(), 3600u);
  EXPECT_FALSE(buf.activity.contains(0));
  EXPECT_TRUE(buf.activity.contains(B));
  // A later bucket does displace the earliest: B goes, leaving 2 * B to 3601 * B, again 3,600
  // buckets.
  buf.record(ev("a-1", {{A::Compute, 3601 * B, 3601 * B + 1}}));
  EXPECT_EQ(buf.activity.size(), 3600u);
  EXPECT_FALSE(buf.activity.contains(B));
  EXPECT_EQ(buf.activity.rbegin()->first, 3601 * B);
  auto taken = buf.take_activity();
  EXPECT_EQ(taken.size(), 3600u);
  EXPECT_TRUE(buf.activity.empty());
}

// Worker-reported times can span from 0 to now: only the buckets that are
// kept are visited, with the same result as walking every one.
TEST(TaskStream, HugeIntervalTouchesOnlyKeptBuckets) {
  // Deliberately off a bucket boundary: `now % B` is 123,456,789, so the last bucket is only
  // partly filled, to about 0.247. Walking from 0 would pass some 3.4 billion buckets.
  const uint64_t now = 1'700'000'000'123'456'789ull;
  TaskStreamBuffer buf;
  buf.record(ev("big-1", {{A::Compute, 0, now}}));
  ASSERT_EQ(buf.activity.size(), 3600u);
  const uint64_t last = now - now % B;
  EXPECT_EQ(buf.activity.rbegin()->first, last);
  EXPECT_EQ(buf.activity.begin()->first, last - 3599 * B);
  EXPECT_DOUBLE_EQ(prefix_cores(buf, last - B, "big"), 1.0);
  EXPECT_DOUBLE_EQ(prefix_cores(buf, last, "big"), static_cast<double>(now - last) / 5e8);

  // Up to the largest time there is, without wrapping.
  TaskStreamBuffer top;
  top.record(ev("big-1", {{A::Transfer, 0, UINT64_MAX}}));
  ASSERT_EQ(top.activity.size(), 3600u);
  // The stop is exclusive, so the last nanosecond covered is UINT64_MAX - 1. Its bucket would end
  // beyond UINT64_MAX, which is where computing start + B would wrap.
  const uint64_t top_last = (UINT64_MAX - 1) - (UINT64_MAX - 1) % B;
  EXPECT_EQ(top.activity.rbegin()->first, top_last);
  EXPECT_DOUBLE_EQ(top.activity.rbegin()->second.transfer_cores,
                   static_cast<double>(UINT64_MAX - top_last) / 5e8);

  // Newer buckets already present still win over the interval's oldest.
  TaskStreamBuffer mixed;
  // This bucket lies ten past the interval's last and takes one of the 3,600 places. The interval
  // keeps 3,599, from `last - 3598 * B` to `last`.
  mixed.record(ev("n-1", {{A::Disk, now + 10 * B, now + 10 * B + 1}}));
  mixed.record(ev("big-1", {{A::Compute, 0, now}}));
  EXPECT_EQ(mixed.activity.size(), 3600u);
  EXPECT_EQ(mixed.activity.begin()->first, last - 3598 * B);
}

// Lines of nothing but whitespace are skipped from the end, and the line break, \r included, is
// cut off. Other spaces in the chosen line stay, leading and trailing; with no such line the
// result is nullopt.
TEST(TaskStream, LastTracebackLine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Traceback\n  File x\nValueError: boom\n", "ValueError: boom"},
      {"Traceback\r\nKeyError: 'k'  \r\n\r\n   \n", "KeyError: 'k'  "},
      {"  indented last", "  indented last"},
      {"", std::nullopt},
      {" \n\t\n\r\n", std::nullopt},
  };
  for (const auto& [tb, want] : cases) {
    SCOPED_TRACE(tb);
    EXPECT_EQ(last_traceback_line(tb), want);
  }
}

// Starts each test with one worker of two threads and two tasks without dependencies, so both can
// be processing at once and each test can report on them separately.
class StreamState : public ::testing::Test {
 protected:
  StreamState() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address("tcp://a");
    reg.nthreads = 2;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(drive(st).register_worker(reg).ok());
    std::vector<TaskSpec> specs;
    for (const char* k : {"x-1", "x-2"}) {
      TaskSpec s;
      s.key = Key(k);
      s.run_spec = SharedBytes(std::string_view("fn"));
      s.priority = Priority{0, 0};
      specs.push_back(std::move(s));
    }
    (void)drive(st).ingest_graph(std::move(specs), {Key("x-1"), Key("x-2")}, ClientId("c"));
  }
  // Must stay declared before `st`: members are initialised in declaration order, and `st` is
  // built from it. Tests also read it for the expected times.
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
};

TEST_F(StreamState, FinishedAndErredTasksAreRecorded) {
  ASSERT_EQ(st.task(Key("x-1"))->state, SchedulerTaskState::Processing);
  TaskFinishedSpec quiet;  // no intervals: not recorded
  quiet.key = Key("x-1");
  quiet.nbytes = 8;
  (void)drive(st).handle_tasks_finished(Address("tcp://a"), {quiet});
  EXPECT_EQ(access(st).tables().task_stream.events.size(), 0u);

  ASSERT_EQ(st.task(Key("x-2"))->state, SchedulerTaskState::Processing);
  (void)drive(st).handle_task_erred(Key("x-2"), Address("tcp://a"), Bytes{'E'}, "Traceback\nZeroDivisionError: x\n\n");
  ASSERT_EQ(access(st).tables().task_stream.events.size(), 1u);
  const TaskStreamEvent e = access(st).tables().task_stream.events.back().to_event();
  EXPECT_EQ(e.key.view(), "x-2");
  EXPECT_EQ(e.worker.view(), "tcp://a");
  // An erred report carries no thread id, so the record holds 0.
  EXPECT_EQ(e.thread_id, 0u);
  EXPECT_TRUE(e.erred);
  // The text comes from the last non-blank line of the traceback, not from the exception bytes.
  EXPECT_EQ(e.exception_text, std::optional<std::string>("ZeroDivisionError: x"));
  ASSERT_EQ(e.startstops.size(), 1u);
  EXPECT_EQ(e.startstops[0].action, StartstopAction::Erred);
  // The state machine supplies the interval itself, starting and stopping at the current wall
  // time. Having no length, it opens no bucket, unlike the 10 to 20 Erred case above.
  EXPECT_EQ(e.startstops[0].start_ns, clock->wall);
  EXPECT_EQ(e.startstops[0].stop_ns, clock->wall);
  EXPECT_TRUE(access(st).tables().task_stream.activity.empty());
}

TEST_F(StreamState, FinishedReportWithIntervalsIsRecorded) {
  TaskFinishedSpec f;
  f.key = Key("x-1");
  f.thread_id = 42;
  // Both intervals start at S1 and overlap, yet count separately: the transfer gives 100,000,000 /
  // 500,000,000 = 0.2, and the compute fills the bucket for 1.0 under prefix "x".
  f.startstops = {{StartstopAction::Transfer, S1, S1 + 100'000'000}, {StartstopAction::Compute, S1, S1 + B}};
  (void)drive(st).handle_tasks_finished(Address("tcp://a"), {f});
  ASSERT_EQ(access(st).tables().task_stream.events.size(), 1u);
  const TaskStreamEvent e = access(st).tables().task_stream.events.back().to_event();
  EXPECT_EQ(e.thread_id, 42u);
  EXPECT_FALSE(e.erred);
  EXPECT_FALSE(e.exception_text.has_value());
  EXPECT_EQ(e.startstops.size(), 2u);
  ASSERT_TRUE(access(st).tables().task_stream.activity.contains(S1));
  EXPECT_DOUBLE_EQ(access(st).tables().task_stream.activity.at(S1).transfer_cores, 0.2);
  EXPECT_DOUBLE_EQ(prefix_cores(access(st).tables().task_stream, S1, "x"), 1.0);
  // The duration still came from the Compute interval.
  EXPECT_GT(access(st).tables().prefixes[st.task(Key("x-1"))->prefix_id].duration_average, 0.49);
}

}  // namespace
}  // namespace lorvik::scheduler
