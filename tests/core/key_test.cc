/*
 * Checks how a task key is cut down to its prefix and that the two task state enums keep fixed
 * numbers and names. The split cases run as a parameterised table, one test per row, through
 * key_split. The state test walks both enums in step and converts in both directions, number to
 * state and state to name.
 */
#include "core/types/key.h"

#include <gtest/gtest.h>

#include <string>

#include "core/types/task_state.h"

namespace lorvik {
namespace {

// One row of the split table: the whole key and the prefix expected from it.
struct SplitCase {
  const char* key;
  const char* prefix;
};

class KeySplit : public ::testing::TestWithParam<SplitCase> {};

// The key is copied into a local string first because the result is a view: it points into that
// string and is valid only while the string lives.
TEST_P(KeySplit, ReturnsPrefixAsSliceOfKey) {
  const std::string key = GetParam().key;
  std::string_view prefix = key_split(key);
  EXPECT_EQ(prefix, GetParam().prefix) << "key: " << key;
  // A slice of the key's own bytes, ending where the prefix ends in the key.
  EXPECT_GE(prefix.data(), key.data());
  EXPECT_LE(prefix.data() + prefix.size(), key.data() + key.size());
}

// Opening quotes and parentheses are skipped, then pieces after a dash are kept while they hold
// nothing but ASCII letters. "x-Ab-cd-1" keeps "Ab" and "cd" and stops at "1", giving "x-Ab-cd";
// "a--b" stops at the empty piece, giving "a".
const SplitCase kSplitCases[] = {
    {"x", "x"},
    {"x-1", "x"},
    {"x-1-2-3", "x"},
    {"hello-world-1", "hello-world"},
    {"x-Ab-cd-1", "x-Ab-cd"},
    {"inc-5f3a9c01", "inc"},
    {"x-abcdef", "x-abcdef"},
    {"('x-2', 1)", "x"},
    {"('x', 1)", "x', 1)"},
    {"a--b", "a"},
    {"a-b-", "a-b"},
    {"-x-1", "-x-1"},
    {"  x-1", "  x"},
    {"x-\xc3\xa9", "x"},          // x-é: only ASCII letters extend the prefix
    {"x-ab\xc3\xa9-c", "x"},      // a piece with a non-ASCII letter stops too
    {"", ""},
    {"('", ""},
    {"\"\"''((", ""},
    {"\"task-name-7\"", "task-name"},
    {"x-ab_cd-e", "x"},           // underscore is not a letter
    {"x-ab cd", "x"},             // nor is a space
    {"\xc3\xa9t\xc3\xa9-1", "\xc3\xa9t\xc3\xa9"},  // the first piece may hold anything
    {"(x", "x"},
    {"x-y-z", "x-y-z"},
    {"x-", "x"},
};

INSTANTIATE_TEST_SUITE_P(Table, KeySplit, ::testing::ValuesIn(kSplitCases));

TEST(TaskStates, ValuesAndNamesAreFixed) {
  const std::pair<SchedulerTaskState, const char*> sched[] = {
      {SchedulerTaskState::Released, "Released"},   {SchedulerTaskState::Waiting, "Waiting"},
      {SchedulerTaskState::Queued, "Queued"},       {SchedulerTaskState::NoWorker, "NoWorker"},
      {SchedulerTaskState::Processing, "Processing"}, {SchedulerTaskState::Memory, "Memory"},
      {SchedulerTaskState::Erred, "Erred"},         {SchedulerTaskState::Forgotten, "Forgotten"},
  };
  const std::pair<WorkerTaskState, const char*> worker[] = {
      {WorkerTaskState::Released, "Released"}, {WorkerTaskState::Waiting, "Waiting"},
      {WorkerTaskState::WaitingOnDisk, "WaitingOnDisk"}, {WorkerTaskState::Ready, "Ready"},
      {WorkerTaskState::Executing, "Executing"}, {WorkerTaskState::Memory, "Memory"},
      {WorkerTaskState::Disk, "Disk"},         {WorkerTaskState::Error, "Error"},
  };
  // The array index doubles as the expected number, so the rows above must stay in numeric order.
  for (uint8_t v = 0; v < 8; ++v) {
    EXPECT_EQ(static_cast<uint8_t>(sched[v].first), v);
    EXPECT_EQ(to_string(sched[v].first), sched[v].second);
    EXPECT_EQ(scheduler_task_state_from(v), sched[v].first);
    EXPECT_EQ(static_cast<uint8_t>(worker[v].first), v);
    EXPECT_EQ(to_string(worker[v].first), worker[v].second);
    EXPECT_EQ(worker_task_state_from(v), worker[v].first);
  }
  // Eight is the first number past the last state and 255 is the largest a byte can hold; both
  // must give no state.
  EXPECT_EQ(scheduler_task_state_from(8), std::nullopt);
  EXPECT_EQ(worker_task_state_from(255), std::nullopt);
  static_assert(sizeof(SchedulerTaskState) == 1 && sizeof(WorkerTaskState) == 1);
}

}  // namespace
}  // namespace lorvik
