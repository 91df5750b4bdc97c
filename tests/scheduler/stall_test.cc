// The stall snapshot: its exact lines for the states an operator meets when
// a run stops moving.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "scheduler/state/state.h"
#include "scheduler/sim.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The line starting with `head`, or "" when there is none.
std::string line_with(const std::string& text, const std::string& head) {
  for (const auto& l : lines_of(text)) {
    if (l.rfind(head, 0) == 0) return l;
  }
  return "";
}

class Stall : public ::testing::Test {
 protected:
  Stall() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {}
  SchedWorkerState& add_worker(const std::string& addr, uint64_t threads = 1) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = threads;
    EXPECT_TRUE(drive(st).register_worker(reg).ok());
    return *access(st).worker(Address(addr));
  }
  void ingest(std::vector<std::string> keys, std::vector<std::string> deps = {}) {
    std::vector<TaskSpec> specs;
    std::vector<Key> wanted;
    for (const auto& k : keys) {
      TaskSpec s;
      s.key = Key(k);
      s.run_spec = SharedBytes(std::string_view("fn"));
      s.priority = Priority{0, 0};
      for (const auto& d : deps) s.dependencies.push_back(Key(d));
      specs.push_back(std::move(s));
      wanted.push_back(Key(k));
    }
    (void)drive(st).ingest_graph(std::move(specs), std::move(wanted), ClientId("c"));
  }
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
};

TEST_F(Stall, EmptyStateIsOneLine) {
  EXPECT_EQ(st.stall_snapshot(),
            "state: tasks=0 workers=0 clients=0 queued=0 pending_transfers=0 pending_bytes=0 "
            "total_pending_bytes=0 pending_incoming_count=0 outbound_queued=0 outbound_bytes=0\n");
}

TEST_F(Stall, WorkerTableInAddressOrder) {
  for (int i = 14; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "tcp://w%02d", i);
    add_worker(name);
  }
  access(st).worker(Address("tcp://w00"))->metrics.paused = true;
  access(st).worker(Address("tcp://w01"))->metrics.ready_count = 3;
  access(st).worker(Address("tcp://w01"))->metrics.active_io = true;
  access(st).worker(Address("tcp://w02"))->incoming_bytes = 4096;
  access(st).worker(Address("tcp://w02"))->incoming_count = 2;
  const std::string snap = st.stall_snapshot();
  auto lines = lines_of(snap);
  ASSERT_EQ(lines.size(), 15u) << snap;  // state, header, 12 rows, the rest
  EXPECT_EQ(lines[0],
            "state: tasks=0 workers=15 clients=0 queued=0 pending_transfers=0 pending_bytes=0 "
            "total_pending_bytes=0 pending_incoming_count=2 outbound_queued=0 outbound_bytes=0");
  EXPECT_EQ(lines[1] + "\n",
            "workers: addr sched_proc worker_ready worker_exec worker_wait worker_disk pending_in pending_count "
            "outbound_q outbound_bytes paused active_io\n");
  EXPECT_EQ(lines[1].size() + 1, 142u);
  EXPECT_EQ(lines[2], "  tcp://w00 0 0 0 0 0 0 0 0 0 true false");
  EXPECT_EQ(lines[3], "  tcp://w01 0 3 0 0 0 0 0 0 0 false true");
  EXPECT_EQ(lines[4], "  tcp://w02 0 0 0 0 0 4096 2 0 0 false false");
  EXPECT_EQ(lines[13], "  tcp://w11 0 0 0 0 0 0 0 0 0 false false");
  EXPECT_EQ(lines[14], "  ... 3 more workers");
}

TEST_F(Stall, SuspectWorkersReportIdleWhileProcessing) {
  add_worker("tcp://a", 4);
  ingest({"x-1"});
  ASSERT_EQ(st.worker(Address("tcp://a"))->processing.size(), 1u);
  add_worker("tcp://b", 4);  // idle on both sides: not a suspect
  access(st).worker(Address("tcp://a"))->metrics.paused = true;  // paused alone clears nothing
  std::string snap = st.stall_snapshot();
  EXPECT_EQ(line_with(snap, "suspect_workers:"),
            "suspect_workers: scheduler_has_processing_but_worker_reports_idle=[\"tcp://a\"]")
      << snap;
  EXPECT_EQ(line_with(snap, "suspect_worker_processing_samples:"),
            "suspect_worker_processing_samples: worker=tcp://a total=1 samples=[\"x-1\"]");
  EXPECT_EQ(line_with(snap, "  tcp://a "), "  tcp://a 1 0 0 0 0 0 0 0 0 true false");
  access(st).worker(Address("tcp://a"))->metrics.waiting_count = 1;  // the worker knows of work
  snap = st.stall_snapshot();
  EXPECT_EQ(line_with(snap, "suspect_worker"), "") << snap;
}

TEST_F(Stall, PendingTransferCountersAndGroups) {
  auto& a = add_worker("tcp://a");
  auto& b = add_worker("tcp://b");
  (void)a;
  // Started and deferred at once.
  access(st).tables().pending_transfers.insert_or_assign({Key("d-1"), Address("tcp://b")}, PendingTransfer{Key("t-1"), Address("tcp://a"), 100, 3});
  access(st).tables().pending_transfer_started[{Key("d-1"), Address("tcp://b")}] = clock->wall - 1'500'000'000;
  b.outbound.entries.push_back(OutboundEntry{Address("tcp://a"), Key("d-1"), Key("t-1"), 100});
  b.outbound.queued_bytes = 100;
  // Neither started nor deferred, towards a worker that left.
  access(st).tables().pending_transfers.insert_or_assign({Key("d-2"), Address("tcp://gone")}, PendingTransfer{Key("t-2"), Address("tcp://a"), 50, 1});
  access(st).tables().pending_transfer_bytes = 350;
  const std::string snap = st.stall_snapshot();
  EXPECT_EQ(line_with(snap, "state:"),
            "state: tasks=0 workers=2 clients=0 queued=0 pending_transfers=2 pending_bytes=350 "
            "total_pending_bytes=350 pending_incoming_count=0 outbound_queued=1 outbound_bytes=100");
  EXPECT_EQ(line_with(snap, "pending_transfer_invariants:"),
            "pending_transfer_invariants: started=1 queued=1 started_and_queued=1 orphaned=1 dead_source=0 "
            "dead_dest=1 source_missing_data=2 dest_already_has_data=0 oldest_started_age=1.500s");
  EXPECT_EQ(line_with(snap, "pending_transfer_orphans:"), "pending_transfer_orphans: [\"d-2 tcp://a->tcp://gone\"]");
  EXPECT_EQ(line_with(snap, "pending_transfer_started_samples:"),
            "pending_transfer_started_samples: [\"d-1 tcp://a->tcp://b age=1.500s\"]");
  EXPECT_EQ(line_with(snap, "pending_transfer_groups:") + "\n",
            "pending_transfer_groups: src -> dest count bytes sample_key\n");
  EXPECT_EQ(line_with(snap, "pending_transfer_groups:").size() + 1, 60u);
  const auto lines = lines_of(snap);
  auto hdr = std::find(lines.begin(), lines.end(), "pending_transfer_groups: src -> dest count bytes sample_key");
  ASSERT_TRUE(hdr != lines.end() && hdr + 2 < lines.end());
  EXPECT_EQ(*(hdr + 1), "  tcp://a -> tcp://b count=3 bytes=300 sample=d-1");
  EXPECT_EQ(*(hdr + 2), "  tcp://a -> tcp://gone count=1 bytes=50 sample=d-2");
}

TEST_F(Stall, ProcessingTaskWithRemoteInputs) {
  add_worker("tcp://a", 16);
  std::vector<std::string> inputs;
  for (int i = 0; i < 15; ++i) inputs.push_back("in-" + std::to_string(i));
  ingest(inputs);
  for (const auto& k : inputs) {
    TaskFinishedSpec f;
    f.key = Key(k);
    f.nbytes = 10;
    (void)drive(st).handle_tasks_finished(st.task(Key(k))->processing_on->address, {f});
    ASSERT_EQ(st.task(Key(k))->state, SchedulerTaskState::Memory);
  }
  ingest({"sum-1"}, inputs);
  TaskState* t = access(st).task(Key("sum-1"));
  ASSERT_EQ(t->state, SchedulerTaskState::Processing);
  add_worker("tcp://z", 1);
  t->processing_on = access(st).worker(Address("tcp://z"));  // as if placed where none of its inputs are
  // The sample is itself quoted in the printed list, so its inner quotes are escaped.
  std::string list = "[";
  for (int i = 0; i < 12; ++i) list += (i ? ", \\\"" : "\\\"") + inputs[i] + "\\\"";
  list += "] (+3 more)";
  const std::string snap = st.stall_snapshot();
  EXPECT_EQ(line_with(snap, "processing_missing_transfers:"),
            "processing_missing_transfers: [\"sum-1 on tcp://z missing_transfer_for=" + list + "\"]")
      << snap;
  EXPECT_EQ(line_with(snap, "processing_with_remote_deps:"),
            "processing_with_remote_deps: [\"sum-1 on tcp://z remote_deps=" + list + "\"]");
  // The planted placement breaks the state's invariants: reported first, and the rest still follows.
  EXPECT_EQ(lines_of(snap).front().rfind("validation_error: ", 0), 0u) << snap;
  // With a transfer under way for one input, only the remote list keeps it.
  access(st).tables().pending_transfers.insert_or_assign({Key("in-0"), Address("tcp://z")}, PendingTransfer{Key("sum-1"), Address("tcp://a"), 10, 1});
  const std::string after = st.stall_snapshot();
  EXPECT_NE(line_with(after, "processing_missing_transfers:").find("(+2 more)"), std::string::npos) << after;
  EXPECT_EQ(line_with(after, "processing_with_remote_deps:"), line_with(snap, "processing_with_remote_deps:"));
}

TEST_F(Stall, ReadyWaitingTasks) {
  ingest({"r-1"});  // no worker to run it
  const std::string snap = st.stall_snapshot();
  if (st.task(Key("r-1"))->state == SchedulerTaskState::Waiting) {
    EXPECT_EQ(line_with(snap, "ready_waiting_samples:"), "ready_waiting_samples: [\"r-1\"]") << snap;
  } else {
    EXPECT_EQ(line_with(snap, "ready_waiting_samples:"), "") << snap;
  }
  EXPECT_EQ(line_with(snap, "validation_error"), "") << snap;
}

// The per-task samples ride on validation's walk when the state is sound and
// come from a walk of their own when it breaks part way: the same lines either way.
TEST_F(Stall, SamplesAlikeWhetherOrNotValidationStopsPartWay) {
  ingest({"r-1", "r-2", "r-3"});  // no worker to run them
  const std::string clean = st.stall_snapshot();
  ASSERT_EQ(line_with(clean, "validation_error"), "") << clean;
  // A holder planted on the last task: the walk meets it after sampling the others.
  SchedWorkerState gone;  // a worker record outside the table
  gone.address = Address("tcp://gone");
  access(st).task(Key("r-3"))->who_has.insert(&gone);
  const std::string broken = st.stall_snapshot();
  ASSERT_EQ(lines_of(broken).front().rfind("validation_error: ", 0), 0u) << broken;
  EXPECT_EQ(line_with(broken, "ready_waiting_samples:"), "ready_waiting_samples: [\"r-1\", \"r-2\", \"r-3\"]") << broken;
  // Everything after the error's lines is the clean snapshot, each sample listed once.
  ASSERT_GT(broken.size(), clean.size());
  EXPECT_EQ(broken.substr(broken.size() - clean.size()), clean) << broken;
}

// The per-task samples come from validation's walk, which a large state
// has cut into slices taken by a few threads: each slice keeps its own first
// dozen, and the slices' joined in walk order are the walk's first dozen. The
// snapshot reads the same whatever the number of slices.
class SlicedStall : public Stall {
 protected:
  // The snapshot with the walk cut into 1 to 9 slices: all alike, else the odd one.
  std::string snapshot_alike_in_slices() {
    size_t& slices = access(st).tables().settings.validation_slices;
    slices = 1;
    const std::string whole = st.stall_snapshot();
    for (size_t n = 2; n <= 9; ++n) {
      slices = n;
      const std::string cut = st.stall_snapshot();
      EXPECT_EQ(cut, whole) << n << " slices";
      if (cut != whole) return cut;
    }
    return whole;
  }
};

TEST_F(SlicedStall, ReadyWaitingSamples) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("rw-" + std::to_string(i));
  ingest(keys);  // no worker to run them: each waits on nothing
  std::vector<std::string_view> first;
  st.for_each_task([&](const Key& k, const TaskState& ts) {
    ASSERT_EQ(ts.state, SchedulerTaskState::Waiting);
    if (first.size() < 12) first.push_back(k.view());
  });
  std::string list = "[";
  for (size_t i = 0; i < first.size(); ++i) str_append(list, i ? ", \"" : "\"", first[i], "\"");
  list += "]";
  const std::string snap = snapshot_alike_in_slices();
  EXPECT_EQ(line_with(snap, "validation_error"), "") << snap;
  EXPECT_EQ(line_with(snap, "ready_waiting_samples:"), "ready_waiting_samples: " + list) << snap;
}

TEST_F(SlicedStall, RemoteInputSamples) {
  add_worker("tcp://a", 100);
  add_worker("tcp://b", 100);
  std::vector<TaskSpec> inputs;
  for (int i = 0; i < 40; ++i) inputs.push_back(sim::spec("in-" + std::to_string(i)));
  std::vector<Key> wanted;
  for (const TaskSpec& t : inputs) wanted.push_back(t.key);
  (void)drive(st).ingest_graph(inputs, wanted, ClientId("c"));
  for (const Key& k : wanted) {
    TaskFinishedSpec f;
    f.key = k;
    f.nbytes = 10;
    (void)drive(st).handle_tasks_finished(st.task(k)->processing_on->address, {f});
    ASSERT_EQ(st.task(k)->state, SchedulerTaskState::Memory);
  }
  // Each sum takes two neighbouring inputs, which the two workers share out.
  std::vector<TaskSpec> sums;
  std::vector<Key> sum_keys;
  for (int i = 0; i < 40; ++i) {
    sums.push_back(sim::spec("sum-" + std::to_string(i), {"in-" + std::to_string(i), "in-" + std::to_string((i + 1) % 40)}));
    sum_keys.push_back(sums.back().key);
  }
  (void)drive(st).ingest_graph(sums, sum_keys, ClientId("c"));
  const std::string snap = snapshot_alike_in_slices();
  EXPECT_EQ(line_with(snap, "validation_error"), "") << snap;
  EXPECT_NE(line_with(snap, "processing_with_remote_deps:"), "") << snap;
}

}  // namespace
}  // namespace lorvik::scheduler
