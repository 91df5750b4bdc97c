// Settling spill and unspill outcomes, current and stale, and peer files that
// landed while a key carried a freed mark.
#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

using S = WorkerTaskState;

// Plays the end of a spill or unspill into a worker and checks where the value, its file, the byte
// counters and the waiting tasks end up. A test puts a key in memory or on disk, marks it as in
// flight in w->spilling or w->unspilling, perhaps frees or overwrites it, then delivers the
// outcome event and reads the returned instructions. An outcome is current if the key was left
// alone in between and stale if it was freed or stored again. The in-flight mark has to come
// before the free or store, because it is what makes the worker put off the clean-up until the
// outcome arrives.
class Outcomes : public WorkerTest {
 public:
  Outcomes() { w->spill_directory = "/spill"; }
  // Writes no file: the value stays in w->data and in managed_bytes, and only the mark says that a
  // spill is running.
  void start_spill(const std::string& key, uint64_t size) {
    store(key, size);
    w->spilling.insert(Key(key));
  }
  // The file name is built from the key, so key "k" is spilled to "/spill/k_1.spill", the path the
  // tests later expect in a delete instruction.
  void start_unspill(const std::string& key, uint64_t size) {
    store(key, size);
    spill_now(key, "/spill/" + key + "_1.spill");
    w->unspilling.insert(Key(key));
  }
  // Keeps the order of the instructions, so comparing the result with a list also checks which
  // file is deleted first.
  std::vector<std::string> deleted(const Instructions& out) {
    std::vector<std::string> p;
    for (auto* d : all_of<WorkerInstruction::DeleteSpillFile>(out)) p.push_back(d->path);
    return p;
  }
};

TEST_F(Outcomes, CurrentSpillMovesTheBytesAndSendsReadyDependentsToDisk) {
  make(1);
  // Set again because the constructor assigned it before make(1) ran.
  w->spill_directory = "/spill";
  compute("busy");  // takes the only slot
  store("k", 100);
  // r has its only input but no free slot, so it is Ready and not yet executing. The spill must
  // pull it back to WaitingOnDisk, since its input leaves memory before it could start.
  compute("r", {"k"});
  // wt lacks a second input as well, so it must note that k is now on disk without becoming ready.
  compute("wt", {"k", "absent"});
  ASSERT_EQ(state("r"), S::Ready);
  w->spilling.insert(Key("k"));
  spill_ok("k", "/spill/k_1.spill");
  EXPECT_FALSE(w->data.contains(Key("k")));
  EXPECT_EQ(w->spilled.at(Key("k")).path, "/spill/k_1.spill");
  EXPECT_EQ(w->spilled.at(Key("k")).size, 100u);
  // The same 100 bytes move from one counter to the other: managed goes from 100 to 0, spilled
  // from 0 to 100.
  EXPECT_EQ(w->managed_bytes, 0u);
  EXPECT_EQ(w->current_spilled_bytes, 100u);
  EXPECT_EQ(w->data_size(Key("k")), 100u);  // kept through the spill
  EXPECT_EQ(state("r"), S::WaitingOnDisk);
  EXPECT_TRUE(task("r").spilled_deps.contains(Key("k")));
  EXPECT_TRUE(task("wt").spilled_deps.contains(Key("k")));
  EXPECT_EQ(tracker->live, 0);
}

TEST_F(Outcomes, KeyStateBecomesDiskThenMemory) {
  // k is computed here instead of stored, so it has a task whose state can be followed through
  // Memory, Disk and Memory again.
  compute("k");
  finish("k", 4096);
  ASSERT_EQ(state("k"), S::Memory);
  w->spilling.insert(Key("k"));
  spill_ok("k", "/spill/k_1.spill");
  EXPECT_EQ(state("k"), S::Disk);
  w->unspilling.insert(Key("k"));
  auto out = unspill_ok("k");
  EXPECT_EQ(state("k"), S::Memory);
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/k_1.spill"});
  EXPECT_EQ(w->managed_bytes, 4096u);
  EXPECT_EQ(w->current_spilled_bytes, 0u);
}

TEST_F(Outcomes, SpillFinishingAfterAFreeDeletesItsFileAndTheValue) {
  start_spill("k", 2048);
  free_keys({"k"});
  // The free does not drop the value while the spill is in flight; the outcome event below does
  // that.
  ASSERT_TRUE(w->data.contains(Key("k")));
  auto out = spill_ok("k", "/spill/k_1.spill");
  EXPECT_TRUE(hooks->logged("Deleting stale spill file for k (freed=true, restored=false)"));
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/k_1.spill"});
  EXPECT_FALSE(w->data.contains(Key("k")));
  EXPECT_FALSE(w->spilled.contains(Key("k")));
  EXPECT_EQ(w->managed_bytes, 0u);
  EXPECT_EQ(tracker->live, 0);
}

TEST_F(Outcomes, SpillFinishingAfterARestoreKeepsTheNewValue) {
  start_spill("k", 2048);
  // Storing again during the spill makes the file outdated, as it holds the earlier value.
  w->store_data(Key("k"), value("fresh"), 3000);
  auto out = spill_ok("k", "/spill/k_1.spill");
  EXPECT_TRUE(hooks->logged("Deleting stale spill file for k (freed=false, restored=true)"));
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/k_1.spill"});
  EXPECT_EQ(value_name(w->data.at(Key("k")).value), "fresh");
  // The new size replaces the old one: 3000, not 2048 + 3000, and the discarded spill subtracts
  // nothing.
  EXPECT_EQ(w->managed_bytes, 3000u);
  EXPECT_FALSE(w->spilled.contains(Key("k")));
}

TEST_F(Outcomes, CurrentUnspillWakesTasksAndDeletesTheFile) {
  start_unspill("d", 4096);
  // While t arrives, d is plainly spilled with no unspill marked and no spill directory set. Both
  // are put back afterwards, so the unspill that wakes t is the one marked by this test.
  w->unspilling.erase(Key("d"));
  auto dir = std::exchange(w->spill_directory, std::nullopt);
  compute("t", {"d"});
  w->spill_directory = dir;
  ASSERT_EQ(state("t"), S::WaitingOnDisk);
  w->unspilling.insert(Key("d"));
  auto out = unspill_ok("d");
  EXPECT_EQ(executed(out), std::vector<std::string>{"t"});
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/d_1.spill"});
  EXPECT_EQ(w->managed_bytes, 4096u);
  // The name shows that the value came with the unspill event.
  EXPECT_EQ(value_name(w->data.at(Key("d")).value), "disk:d");
}

TEST_F(Outcomes, StaleUnspillAfterAFreeDropsEverything) {
  start_unspill("k", 2048);
  free_keys({"k"});
  auto out = unspill_ok("k");
  EXPECT_TRUE(hooks->logged("Discarding stale unspill of k (freed=true, restored=false)"));
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/k_1.spill"});
  EXPECT_FALSE(w->spilled.contains(Key("k")));
  // The size goes too, unlike after a current spill, where data_size still answers for a key on
  // disk.
  EXPECT_FALSE(w->data_size(Key("k")));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  EXPECT_EQ(tracker->live, 0);
}

TEST_F(Outcomes, StaleUnspillAfterARestoreKeepsTheValueInMemory) {
  start_unspill("k", 2048);
  w->store_data(Key("k"), value("fresh"), 2048);
  auto out = unspill_ok("k");
  EXPECT_TRUE(hooks->logged("Discarding stale unspill of k (freed=false, restored=true)"));
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/k_1.spill"});
  EXPECT_EQ(value_name(w->data.at(Key("k")).value), "fresh");
  EXPECT_EQ(w->data_size(Key("k")), 2048u);
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  // Of the value read back from disk and the one stored meanwhile, only the stored one is still
  // alive.
  EXPECT_EQ(tracker->live, 1);
}

// The value never left memory, so its bytes stay counted and no spilled entry appears. The log
// line is the short form; a stale failure also names the key and the freed and restored flags.
TEST_F(Outcomes, CurrentSpillFailureOnlyEndsTheSpill) {
  start_spill("k", 2048);
  auto out = spill_failed("k");
  EXPECT_FALSE(w->spilling.contains(Key("k")));
  EXPECT_TRUE(w->data.contains(Key("k")));
  EXPECT_EQ(w->managed_bytes, 2048u);
  EXPECT_TRUE(w->spilled.empty());
  EXPECT_EQ(hooks->texts(LogLevel::Error, "spill"), std::vector<std::string>{"Spill failed: disk full"});
}

TEST_F(Outcomes, StaleSpillFailureAfterAFreeDropsTheValue) {
  start_spill("k", 2048);
  free_keys({"k"});
  spill_failed("k");
  EXPECT_TRUE(hooks->logged("Spill failed for k (freed=true, restored=false): disk full"));
  // The free was put off until the spill settled, so a failure has to carry it out just as a
  // success does.
  EXPECT_FALSE(w->data.contains(Key("k")));
  EXPECT_EQ(w->managed_bytes, 0u);
}

// The entry is dropped; its file would otherwise stay in the spill directory
// with nothing left that refers to it.
TEST_F(Outcomes, StaleUnspillFailureDropsTheEntryAndItsFile) {
  start_unspill("k", 2048);
  free_keys({"k"});
  auto out = handle(WorkerEvent::UnspillFailed{Key("k"), "read error"});
  EXPECT_TRUE(hooks->logged("Unspill failed for k (freed=true, restored=false): read error"));
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/k_1.spill"});
  EXPECT_FALSE(w->spilled.contains(Key("k")));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
}

// A value whose file cannot be read back is lost, not fatal: its entry and
// file go, the tasks that waited for it from disk wait for it as a missing
// input, and the scheduler hears this worker no longer holds it. A fresh
// copy (here, recomputed on this worker) wakes them.
TEST_F(Outcomes, ACurrentUnspillFailureLosesTheValueAndReportsIt) {
  enable_spill();
  compute("k");
  finish("k", 2048);
  spill_now("k", "/spill/k_1.spill");
  compute("use", {"k"});
  // "both" has an input that is nowhere on this worker, so it is Waiting and not WaitingOnDisk,
  // although k is on disk.
  compute("both", {"k", "absent"});
  ASSERT_EQ(state("use"), S::WaitingOnDisk);
  ASSERT_EQ(state("both"), S::Waiting);
  w->unspilling.insert(Key("k"));

  auto out = handle(WorkerEvent::UnspillFailed{Key("k"), "invalid spill file \"/spill/k_1.spill\": checksum mismatch"});
  EXPECT_TRUE(hooks->logged("Lost the spilled value of k (/spill/k_1.spill): invalid spill file "
                            "\"/spill/k_1.spill\": checksum mismatch; reporting it lost so the scheduler "
                            "recomputes it"));
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/k_1.spill"});
  auto reports = all_of<WorkerInstruction::SendToScheduler>(out);
  ASSERT_EQ(reports.size(), 1u);
  // The loss is reported as a failed transfer in which this worker is both source and destination.
  // The reason is a fixed prefix followed by the error text of the event.
  auto* lost = std::get_if<SchedulerMessage::TransferFailed>(&*reports[0]->msg);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->keys, std::vector<Key>{Key("k")});
  EXPECT_EQ(lost->from_worker, w->address);
  EXPECT_EQ(lost->to_worker, w->address);
  EXPECT_EQ(lost->reason, "data not found on source worker: invalid spill file \"/spill/k_1.spill\": checksum mismatch");
  EXPECT_FALSE(w->spilled.contains(Key("k")));
  EXPECT_FALSE(has_task("k"));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  // k moves from spilled_deps to missing_deps, which turns WaitingOnDisk into Waiting. Left among
  // the spilled inputs, it would have the task wait for a file that is being deleted.
  EXPECT_EQ(state("use"), S::Waiting);
  EXPECT_TRUE(task("use").missing_deps.contains(Key("k")));
  EXPECT_TRUE(task("both").missing_deps.contains(Key("k")));
  EXPECT_FALSE(task("both").spilled_deps.contains(Key("k")));

  compute("k");
  // The fresh copy satisfies "use" completely, while "both" still lacks "absent" and stays put.
  auto again = finish("k", 2048);
  EXPECT_EQ(executed(again), std::vector<std::string>{"use"});
  EXPECT_EQ(state("both"), S::Waiting);
}

// An unspill whose key has no spilled entry any more still ends in a report,
// never in a refusal of the event.
TEST_F(Outcomes, AnUnspillFailureWithoutAnEntryStillReportsTheKeyLost) {
  // Only the mark exists, so there is no path to log or to delete.
  w->unspilling.insert(Key("nowhere"));
  auto out = handle(WorkerEvent::UnspillFailed{Key("nowhere"), "gone"});
  EXPECT_TRUE(hooks->logged("Lost the spilled value of nowhere (not in the spilled map): gone; reporting it lost so "
                            "the scheduler recomputes it"));
  EXPECT_TRUE(deleted(out).empty());
  EXPECT_EQ(all_of<WorkerInstruction::SendToScheduler>(out).size(), 1u);
}

// An unspill the service could not even start has not lost its file: the key
// goes back to plain spilled and a later I/O check reads it.
TEST_F(Outcomes, AnUnspillThatNeverStartedIsNotFatal) {
  start_unspill("k", 2048);
  // The third field says the unspill never started. With it set, the same event yields no delete
  // and no loss report, and the entry keeps its path.
  auto out = handle(WorkerEvent::UnspillFailed{Key("k"), "pipeline closed", true});
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(w->unspilling.contains(Key("k")));
  EXPECT_EQ(w->spilled.at(Key("k")).path, "/spill/k_1.spill");
  EXPECT_TRUE(hooks->logged("Unspill of k could not start: pipeline closed"));
}

TEST_F(Outcomes, ASpillThatNeverStartedFreesItsSlot) {
  start_spill("k", 2048);
  handle(WorkerEvent::SpillFailed{Key("k"), "pipeline closed", true});
  EXPECT_TRUE(w->spilling.empty());
  EXPECT_TRUE(w->data.contains(Key("k")));
}

TEST_F(Outcomes, AFileThatLandedDuringAFreedSpillIsAppliedAfterwards) {
  start_spill("k", 2048);
  free_keys({"k"});
  // The peer's file arrives while k is still marked freed by the unfinished spill, so it is parked
  // in landed_while_freed.
  w->receiving_to_disk.insert(Key("k"));
  auto landed = receive_on_disk("k", "/spill/peer_k", 2048, "tcp://peer:9");
  EXPECT_TRUE(landed.empty());  // not reported yet
  ASSERT_TRUE(w->landed_while_freed.contains(Key("k")));
  // Settling the spill first deletes the worker's own outdated file, then makes the parked one the
  // spilled entry and sends the DataReceived that was held back.
  auto out = spill_ok("k", "/spill/k_1.spill");
  EXPECT_EQ(deleted(out), std::vector<std::string>{"/spill/k_1.spill"});
  EXPECT_EQ(w->spilled.at(Key("k")).path, "/spill/peer_k");
  auto msgs = messages<SchedulerMessage::DataReceived>(out);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(names(msgs[0]->keys), std::vector<std::string>{"k"});
  EXPECT_EQ(msgs[0]->from_worker.view(), "tcp://peer:9");
  EXPECT_EQ(msgs[0]->worker.view(), "tcp://w1:1");
  EXPECT_FALSE(w->landed_while_freed.contains(Key("k")));
}

TEST_F(Outcomes, ALandedFileMadeRedundantByARestoreIsDeletedButReported) {
  start_spill("k", 2048);
  free_keys({"k"});
  w->receiving_to_disk.insert(Key("k"));
  receive_on_disk("k", "/spill/peer_k");
  w->store_data(Key("k"), value("fresh"), 2048);
  auto out = spill_ok("k", "/spill/k_1.spill");
  // With the value in memory again neither file is needed: the worker's own goes first, then the
  // peer's. The arrival is still reported once.
  EXPECT_EQ(deleted(out), (std::vector<std::string>{"/spill/k_1.spill", "/spill/peer_k"}));
  EXPECT_EQ(messages<SchedulerMessage::DataReceived>(out).size(), 1u);
  EXPECT_EQ(value_name(w->data.at(Key("k")).value), "fresh");
}

}  // namespace
}  // namespace lorvik::worker
