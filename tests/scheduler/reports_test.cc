// Read-outs for the outside: the adaptive worker target, one task's record
// and the clients' current phases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

// Every test starts with a fresh scheduler on a manual clock. No simulated worker answers here:
// tasks stay where the scheduler first puts them, and the tests write byte counts, durations and
// state counts straight into its records, so each expected target can be worked out by hand.
class Reports : public ::testing::Test {
 protected:
  Reports() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {}
  // Registers through the normal scheduler call, then returns the scheduler's own mutable record,
  // so a test can set nbytes without producing any results. Without a limit, memory_bytes is the
  // capacity used in the target sums.
  SchedWorkerState& add_worker(const char* addr, uint64_t threads, uint64_t memory,
                               std::optional<uint64_t> limit = std::nullopt) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = threads;
    reg.memory_bytes = memory;
    reg.memory_limit = limit;
    EXPECT_TRUE(drive(st).register_worker(reg).ok());
    return *access(st).worker(Address(addr));
  }
  // Submits the keys as independent tasks of equal priority, all wanted by client "c". The
  // resulting messages are dropped, so a task assigned to a worker stays in Processing.
  void ingest(std::vector<const char*> keys) {
    std::vector<TaskSpec> specs;
    std::vector<Key> wanted;
    for (const char* k : keys) {
      TaskSpec s;
      s.key = Key(k);
      s.run_spec = SharedBytes(std::string_view("fn"));
      s.priority = Priority{0, 0};
      specs.push_back(std::move(s));
      wanted.push_back(Key(k));
    }
    (void)drive(st).ingest_graph(std::move(specs), std::move(wanted), ClientId("c"));
  }
  // Creates the prefix if it is not there yet. Counts written through the reference need no
  // matching tasks, because the target is computed from the prefix figures.
  TaskPrefixState& prefix(const char* name) { return access(st).tables().prefixes[access(st).get_or_create_prefix(name)]; }
  // Must stay declared before st: members are initialized in declaration order, and st's
  // constructor takes this pointer.
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
};

TEST_F(Reports, TargetWithoutWorkers) {
  EXPECT_EQ(st.adaptive_target(), 0u);
  ingest({"load-1"});  // no worker: held, with no duration known yet
  const TaskState* ts = st.task(Key("load-1"));
  // Waiting is accepted only with nothing left to wait on, so the task is held for want of a
  // worker and not of an input.
  ASSERT_TRUE(ts->state == S::Queued || ts->state == S::NoWorker ||
              (ts->state == S::Waiting && ts->waiting_on.empty()));
  EXPECT_EQ(st.adaptive_target(), 1u);  // min(1, ceil(0.5 / 5)) = 1
  // 30 queued tasks of 2 s: min(31, ceil(60.5 / 5)) = 13.
  auto& p = prefix("slow");
  p.duration_average = 2.0;
  // Both held states count, giving 30 tasks. load-1 is the 31st and supplies the extra 0.5 s in
  // the 60.5.
  p.state_counts[static_cast<size_t>(S::Queued)] = 20;
  p.state_counts[static_cast<size_t>(S::NoWorker)] = 10;
  EXPECT_EQ(st.adaptive_target(), 13u);
  p.duration_average = std::nan("");  // an unusable average counts as 0.5 s
  EXPECT_EQ(st.adaptive_target(), 4u);  // ceil(15.5 / 5)
}

TEST_F(Reports, TargetScalesCpuWorkToThreads) {
  for (const char* a : {"tcp://a", "tcp://b", "tcp://c", "tcp://d"}) add_worker(a, 2, 1000);
  auto& p = prefix("inc");
  p.duration_average = 2.0;
  // 40 tasks of 2 s are 80 s of work, and 80 / 5 asks for 16 threads. The four workers have 2
  // threads each, so 16 threads mean 8 workers.
  p.state_counts[static_cast<size_t>(S::Queued)] = 40;
  // T = 80, c = min(40, 16) = 16, then ceil(16 / 8 * 4) = 8.
  EXPECT_EQ(st.adaptive_target(), 8u);
}

TEST_F(Reports, TargetDoublesWhenMemoryIsFull) {
  auto& a = add_worker("tcp://a", 1, 1000);
  auto& b = add_worker("tcp://b", 1, 5000, 1000);  // the limit is the figure that counts
  a.nbytes = 700;
  // Retiring b, the emptier one, would leave a capacity of 1000 where twice 1200 = 2400 is needed,
  // so both stay.
  b.nbytes = 500;  // 1200 is not above 0.6 * 2000: no doubling; nobody can retire
  EXPECT_EQ(st.adaptive_target(), 2u);
  // One byte more crosses the strict limit, and the two workers become a target of four.
  a.nbytes = 701;  // 1201 > 1200
  EXPECT_EQ(st.adaptive_target(), 4u);
  a.nbytes = 100;
  b.nbytes = 200;  // 300: b (more data) stays, a retires only if 600 <= 1000
  EXPECT_EQ(st.adaptive_target(), 1u);
}

TEST_F(Reports, TargetRetiresIdleWorkersWhileMemoryAllows) {
  auto& a = add_worker("tcp://a", 1, 1000);
  auto& b = add_worker("tcp://b", 1, 1000);
  auto& c = add_worker("tcp://c", 1, 1000);
  // Twice 0 bytes is 0, which even an empty cluster can hold, so the last worker may go too.
  EXPECT_EQ(st.adaptive_target(), 0u);  // nothing held: all three retire
  // Used 500 of 3000: retiring the emptiest (b, then c) leaves 2000, then
  // 1000 for twice 500 = 1000 -> both go; a would leave 0 < 1000.
  a.nbytes = 300;
  b.nbytes = 100;
  c.nbytes = 100;
  EXPECT_EQ(st.adaptive_target(), 1u);
  // The first retirement leaves 2000 for the 1200 needed and passes; the second would leave 1000
  // and is refused, so two workers remain.
  a.nbytes = 400;  // used 600: 2 * 600 > 1000 after the second retirement
  EXPECT_EQ(st.adaptive_target(), 2u);
}

TEST_F(Reports, TargetKeepsEveryWorkerWhenNoneIsIdle) {
  add_worker("tcp://a", 1, 1000);
  add_worker("tcp://b", 1, 1000);
  ingest({"x-1", "x-2"});
  // The case depends on the two tasks being spread one to each worker. If both landed on one, the
  // other would be idle and the expectation below would test something else.
  ASSERT_FALSE(st.worker(Address("tcp://a"))->processing.empty());
  ASSERT_FALSE(st.worker(Address("tcp://b"))->processing.empty());
  // Two runnable tasks of 0.5 s: c = min(2, 1) = 1, then ceil(1 / 2 * 2) = 1;
  // below 2, but no worker is idle.
  EXPECT_EQ(st.adaptive_target(), 2u);
}

TEST_F(Reports, TaskToInfo) {
  add_worker("tcp://a", 1, 1000);
  ingest({"x-1"});
  TaskState& ts = *access(st).task(Key("x-1"));
  TaskStateInfo info = st.task_to_info(ts);
  EXPECT_EQ(info.key.view(), "x-1");
  EXPECT_EQ(info.state, "Processing");
  ASSERT_EQ(info.who_wants.size(), 1u);
  EXPECT_EQ(info.who_wants[0].view(), "c");
  ASSERT_TRUE(info.processing_on.has_value());
  EXPECT_EQ(info.processing_on->view(), "tcp://a");
  EXPECT_TRUE(info.who_has.empty());

  // This record is never entered in st, which shows that the read-out works from the object it is
  // given and copes with no wanting client and no processing worker.
  TaskState bare;
  bare.key = Key("y-1");
  bare.dependencies = ts.dependencies;
  bare.nbytes = 17;
  TaskStateInfo b = st.task_to_info(bare);
  EXPECT_EQ(b.state, "Released");
  EXPECT_TRUE(b.who_wants.empty());
  EXPECT_FALSE(b.processing_on.has_value());
  EXPECT_EQ(b.nbytes, 17);
}

using Meta = std::vector<std::pair<std::string, std::string>>;

TEST_F(Reports, ClientPhases) {
  const ClientId c("client-1");
  // "phase" appears twice on purpose: the first value names the phase, while all four pairs are
  // kept in the metadata.
  access(st).update_active_client_phase(c, "client_phase_start", Key("k-1"),
                                {{"phase", "load"}, {"trace_id", "+42"}, {"start_ns", "1000"}, {"phase", "other"}});
  ASSERT_TRUE(access(st).tables().active_client_phases.contains(c));
  // This reference points into the table, so it must not be used after the end events below, which
  // can erase the entry.
  const auto& p = access(st).tables().active_client_phases.at(c);
  EXPECT_EQ(p.name, "load");
  EXPECT_EQ(p.trace_id, 42u);
  EXPECT_EQ(p.start_ns, 1000u);
  EXPECT_EQ(p.metadata.size(), 4u);
  ASSERT_TRUE(p.key.has_value());
  EXPECT_EQ(p.key->view(), "k-1");

  access(st).update_active_client_phase(c, "client_phase_end", std::nullopt, {{"phase", "other"}});
  EXPECT_TRUE(access(st).tables().active_client_phases.contains(c));  // another phase's end
  // The name matches, but trace 7 is not the stored 42. An end that carries a trace id must match
  // on both.
  access(st).update_active_client_phase(c, "client_phase_end", std::nullopt, {{"phase", "load"}, {"trace_id", "7"}});
  EXPECT_TRUE(access(st).tables().active_client_phases.contains(c));  // another trace
  access(st).update_active_client_phase(c, "client_event", std::nullopt, {{"phase", "load"}});
  EXPECT_TRUE(access(st).tables().active_client_phases.contains(c));  // not a phase kind
  access(st).update_active_client_phase(c, "client_phase_end", std::nullopt, {{"phase", "load"}});
  EXPECT_FALSE(access(st).tables().active_client_phases.contains(c));  // no trace id: ends it

  // The entry was removed just above, so an entry found now could only come from this nameless
  // start.
  access(st).update_active_client_phase(c, "client_phase_start", std::nullopt, {{"trace_id", "1"}});
  EXPECT_FALSE(access(st).tables().active_client_phases.contains(c));  // no phase name
  access(st).update_active_client_phase(c, "client_phase_start", std::nullopt, {{"phase", "a"}});
  // A client has at most one current phase: a second start without an end in between takes the
  // place of the first.
  access(st).update_active_client_phase(c, "client_phase_start", std::nullopt, {{"phase", "b"}});
  EXPECT_EQ(access(st).tables().active_client_phases.at(c).name, "b");  // replaced
  EXPECT_EQ(access(st).tables().active_client_phases.size(), 1u);
}

TEST_F(Reports, TelemetryNumbers) {
  // A number is plain decimal digits with at most one leading plus, and must fit in 64 bits; other
  // text reads as 0. The value 2^64 would give 0 by wrapping as well, so 10^20 is the case that
  // proves overflow is rejected: wrapped, it would be 7766279631452241920.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"+42", 42}, {"42", 42}, {"-1", 0}, {"4x", 0}, {"", 0}, {"+", 0}, {" 1", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {"100000000000000000000", 0},
  };
  const ClientId c("c");
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Each start replaces the client's previous phase, so no end is needed between cases. A bad
    // number still records the phase, otherwise the lookups below would throw.
    access(st).update_active_client_phase(c, "client_phase_start", std::nullopt,
                                  {{"phase", "p"}, {"trace_id", text}, {"start_ns", text}});
    EXPECT_EQ(access(st).tables().active_client_phases.at(c).trace_id, want);
    EXPECT_EQ(access(st).tables().active_client_phases.at(c).start_ns, want);
  }
}

}  // namespace
}  // namespace lorvik::scheduler
