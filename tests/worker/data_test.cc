// Storing and removing values: byte accounting, unknown sizes, deferred frees
// while I/O is in flight, and the dependency bookkeeping of frees and wakes.
#include "worker/state/value_forms.h"
#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

using S = WorkerTaskState;

TEST_F(WorkerTest, StoringAgainReplacesTheSizeInsteadOfAddingIt) {
  store("x", 100);
  store("x", 40);
  EXPECT_EQ(w->managed_bytes, 40u);
  EXPECT_EQ(w->data_size(Key("x")), 40u);
  EXPECT_EQ(value_name(w->data.at(Key("x")).value), "stored:x");
  EXPECT_EQ(tracker->live, 1);  // the first value was dropped
}

TEST_F(WorkerTest, SizeZeroCountsNothingAndRemovalNeverWraps) {
  store("z", 0);
  EXPECT_EQ(w->managed_bytes, 0u);
  store("a", 10);
  w->managed_bytes = 3;  // a record that drifted: removal floors at zero
  EXPECT_FALSE(w->remove_data(Key("a")).has_value());
  EXPECT_EQ(w->managed_bytes, 0u);
}

// A peer may send -1 for a size it does not know. Cast to u64 it would pin
// managed_bytes at the maximum (pausing the worker for good) and, on removal,
// wipe out everyone else's accounting.
TEST_F(WorkerTest, UnknownPeerSizeIsHeldButNeitherCountedNorSpilled) {
  enable_spill(10'000);
  store("other", 3000);
  receive("unknown", -1);
  EXPECT_EQ(w->managed_bytes, 3000u);
  EXPECT_EQ(w->data_size(Key("unknown")), 0u);
  EXPECT_TRUE(w->data.contains(Key("unknown")));
  w->update_pause_state();
  EXPECT_FALSE(w->paused);
  free_keys({"unknown"});
  EXPECT_EQ(w->managed_bytes, 3000u);

  // The same holds for a size that arrives as the unsigned image of -1.
  store("cast", ~uint64_t{0});
  EXPECT_EQ(w->managed_bytes, 3000u);
  EXPECT_FALSE(w->paused);
}

TEST_F(WorkerTest, RemovingASpilledValueReturnsItsFileAndLowersTheSpilledBytes) {
  store("s", 4096);
  spill_now("s", "/spill/s_1.spill");
  EXPECT_EQ(w->current_spilled_bytes, 4096u);
  EXPECT_EQ(w->managed_bytes, 0u);
  auto out = free_keys({"s"});
  auto deletes = all_of<WorkerInstruction::DeleteSpillFile>(out);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]->path, "/spill/s_1.spill");
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  EXPECT_FALSE(w->data_size(Key("s")));
}

struct DeferCase {
  const char* name;
  KeySet WorkerStateData::*flight;
  KeySet WorkerStateData::*freed;
  KeySet WorkerStateData::*restored;  // nullptr: this operation has no restored mark
  const char* text;
};

class DeferredFree : public WorkerTest, public ::testing::WithParamInterface<DeferCase> {};

TEST_P(DeferredFree, MarksTheKeyInsteadOfRemovingIt) {
  const auto& c = GetParam();
  store("k", 2048);
  if (c.flight == &WorkerStateData::unspilling) {
    spill_now("k", "/spill/k_1.spill");
  }
  ((*w).*(c.flight)).insert(Key("k"));
  if (c.restored) ((*w).*(c.restored)).insert(Key("k"));
  uint64_t managed = w->managed_bytes;
  hooks->logs.clear();
  auto out = w->remove_data_honoring_io(Key("k"));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(((*w).*(c.freed)).contains(Key("k")));
  if (c.restored) {
    EXPECT_FALSE(((*w).*(c.restored)).contains(Key("k")));
  }
  EXPECT_EQ(w->managed_bytes, managed);
  EXPECT_TRUE(w->data.contains(Key("k")) || w->spilled.contains(Key("k")));
  EXPECT_EQ(hooks->texts(LogLevel::Debug, "spill"), std::vector<std::string>{c.text});
  check();

  // A fresh value while the spill or unspill runs flips the marks back.
  if (c.restored) {
    store("k", 2048);
    EXPECT_TRUE(((*w).*(c.restored)).contains(Key("k")));
    EXPECT_FALSE(((*w).*(c.freed)).contains(Key("k")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredFree,
    ::testing::ValuesIn(std::vector<DeferCase>{
        {"spill", &WorkerStateData::spilling, &WorkerStateData::freed_while_spilling,
         &WorkerStateData::restored_while_spilling, "Free k deferred - spill in progress"},
        {"unspill", &WorkerStateData::unspilling, &WorkerStateData::freed_while_unspilling,
         &WorkerStateData::restored_while_unspilling, "Free k deferred - unspill in progress"},
        {"receive", &WorkerStateData::receiving_to_disk, &WorkerStateData::freed_while_receiving, nullptr,
         "Free k deferred - receive-to-disk in progress"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, FreeKeepsTheDependentsOfAKeyThatTasksStillWaitFor) {
  compute("t", {"k"});
  ASSERT_EQ(state("t"), S::Waiting);
  // The key had a record of its own (computed here earlier, say).
  w->tasks[Key("k")].key = Key("k");
  w->tasks[Key("k")].state = S::Error;
  free_keys({"k"});
  EXPECT_FALSE(has_task("k"));
  ASSERT_TRUE(w->dependents.contains(Key("k")));
  EXPECT_TRUE(w->dependents.at(Key("k")).contains(Key("t")));
}

TEST_F(WorkerTest, FreePrunesDependentsThatNoLongerWait) {
  receive("k");
  compute("t", {"k"}, {1, 0});
  ASSERT_EQ(executed(compute("u", {"k"}, {2, 0})).size(), 1u);
  free_keys({"k"});
  EXPECT_FALSE(w->dependents.contains(Key("k")));
  EXPECT_FALSE(w->data.contains(Key("k")));
}

TEST_F(WorkerTest, ReceivedFileIsRefusedWhenTheValueIsAlreadyHeld) {
  store("m", 10);
  auto path = w->place_received_on_disk(Key("m"), "/spill/peer_m", 99);
  EXPECT_EQ(path, std::optional<std::string>("/spill/peer_m"));
  EXPECT_FALSE(w->spilled.contains(Key("m")));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  EXPECT_EQ(w->data_size(Key("m")), 10u);
}

TEST_F(WorkerTest, WakingForAValueInMemoryRecommendsByWhatIsStillOnDisk) {
  store("d", 4096);
  spill_now("d", "/spill/d_1.spill");
  compute("t", {"m", "d"});
  ASSERT_EQ(state("t"), S::Waiting);
  EXPECT_EQ(task("t").spilled_deps.size(), 1u);
  Recs recs;
  w->store_data(Key("m"), value("m"), 10);
  w->wake_waiting_tasks(Key("m"), recs);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_NE(recs.find(Key("t")), nullptr);
  EXPECT_EQ(recs.find(Key("t"))->second, S::WaitingOnDisk);
}

TEST_F(WorkerTest, WakingForAFileMovesTheKeyToSpilledDeps) {
  compute("t", {"a", "b"});
  Recs recs;
  ASSERT_FALSE(w->place_received_on_disk(Key("a"), "/spill/a", 10));
  w->wake_waiting_tasks_for_disk(Key("a"), recs);
  EXPECT_TRUE(recs.empty());  // still missing b
  EXPECT_TRUE(task("t").spilled_deps.contains(Key("a")));
  EXPECT_FALSE(task("t").missing_deps.contains(Key("a")));
  ASSERT_FALSE(w->place_received_on_disk(Key("b"), "/spill/b", 10));
  w->wake_waiting_tasks_for_disk(Key("b"), recs);
  ASSERT_NE(recs.find(Key("t")), nullptr);
  EXPECT_EQ(recs.find(Key("t"))->second, S::WaitingOnDisk);
}

// A value that arrives again while an old spill file of it is not being
// settled by anything: the file would be orphaned and its bytes counted twice.
TEST_F(WorkerTest, AFreshValueReplacesAnUnsettledSpillFile) {
  store("k", 4096);
  spill_now("k", "/spill/k_1.spill");
  auto out = receive("k", 4096);
  auto deletes = all_of<WorkerInstruction::DeleteSpillFile>(out);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]->path, "/spill/k_1.spill");
  EXPECT_FALSE(w->spilled.contains(Key("k")));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  EXPECT_EQ(w->managed_bytes, 4096u);
}

}  // namespace
}  // namespace lorvik::worker

namespace lorvik::worker {
namespace {

// A form with a subclass: asking for it must find the subclass too.
class OpenForm : public DataValueImpl {
 public:
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<OpenForm>(); }
};
class ClosedForm final : public OpenForm {
 public:
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<ClosedForm>(); }
};

struct FormCase {
  const char* name;
  DataValue (*make)();
  bool array, raw, open, closed;  // which forms `as` finds
};

class ValueForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(ValueForms, AsFindsAFormOnlyForItsOwnTypeOrABaseOfIt) {
  const FormCase& c = GetParam();
  const DataValue v = c.make();
  EXPECT_EQ(v.as<ArrayValue>() != nullptr, c.array);
  EXPECT_EQ(v.as<RawBytesValue>() != nullptr, c.raw);
  EXPECT_EQ(v.as<OpenForm>() != nullptr, c.open);
  EXPECT_EQ(v.as<ClosedForm>() != nullptr, c.closed);
  if (c.array) {
    EXPECT_EQ(v.as<ArrayValue>(), v.get());
  }
  if (c.raw) {
    EXPECT_EQ(v.as<RawBytesValue>(), v.get());
  }
  // A clone is of the same form.
  const DataValue copy = v.clone();
  EXPECT_EQ(copy.as<ArrayValue>() != nullptr, c.array);
  EXPECT_EQ(copy.as<ClosedForm>() != nullptr, c.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ValueForms,
    ::testing::Values(FormCase{"empty", [] { return DataValue(); }, false, false, false, false},
                      FormCase{"array", [] { return ArrayValue::make(ArrayMeta{}); }, true, false, false, false},
                      FormCase{"raw_bytes", [] { return RawBytesValue::make(Bytes{1, 2}); }, false, true, false, false},
                      FormCase{"base_form", [] { return DataValue(std::make_unique<OpenForm>()); }, false, false, true,
                               false},
                      // Found as itself and as its base.
                      FormCase{"subclass_form", [] { return DataValue(std::make_unique<ClosedForm>()); }, false,
                               false, true, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lorvik::worker
