// A scheduler state to build reports from: workers registered through the
// state machine, tasks ingested through it, and the odd field set by hand
// where a test needs one exact value.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler::observability::testing {

using S = SchedulerTaskState;

// The keys of a JSON object, in its order.
inline std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

class ReportFixture : public ::testing::Test {
 protected:
  ReportFixture() : clock(std::make_shared<ManualClock>()), st(Settings{}, clock) {}

  SchedWorkerState& add_worker(const std::string& addr, uint64_t threads = 2, uint64_t memory = 1 << 30,
                               std::optional<uint64_t> limit = std::nullopt,
                               std::optional<std::string> instance_type = std::nullopt) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = threads;
    reg.memory_bytes = memory;
    reg.memory_limit = limit;
    reg.instance_type = std::move(instance_type);
    EXPECT_TRUE(drive(st).register_worker(reg).ok());
    return *access(st).worker(Address(addr));
  }

  static TaskSpec spec(const std::string& key, std::vector<std::string> deps = {}) {
    TaskSpec s;
    s.key = Key(key);
    s.run_spec = SharedBytes(std::string_view("run"));
    for (auto& d : deps) s.dependencies.push_back(Key(d));
    return s;
  }

  void ingest(std::vector<TaskSpec> specs) {
    std::vector<Key> wanted;
    for (const TaskSpec& s : specs) wanted.push_back(s.key);
    (void)drive(st).ingest_graph(std::move(specs), std::move(wanted), ClientId("client-1"));
  }

  TaskPrefixState& prefix(const std::string& name) { return access(st).tables().prefixes[access(st).get_or_create_prefix(name)]; }

  // The link a worker's sets hold for `key`: the task's own record, or for a
  // key without a task a record outside the table, which names no task.
  TaskLink task_link(const std::string& key) {
    if (TaskState* ts = access(st).task(Key(key))) return ts;
    TaskState& ghost = ghosts.emplace_back();
    ghost.key = Key(key);
    return &ghost;
  }

  std::deque<TaskState> ghosts;
  std::shared_ptr<ManualClock> clock;
  SchedulerState st;
};

}  // namespace lorvik::scheduler::observability::testing
