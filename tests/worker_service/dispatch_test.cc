// Instruction dispatch: the common instructions, the order of a list's
// phases, spills and unspills through the pipelines (with their back-pressure),
// and what becomes of a value that cannot be serialized.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "worker/service/dispatch.h"
#include "worker/spill/spill_file.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {


// A value only a host could serialize.
class HostOnlyValue final : public DataValueImpl {
 public:
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<HostOnlyValue>(); }
  bool holds_python_object() const override { return true; }
};

// Carries out `list` on the loop without waiting for it; the flag turns
// true once it is done.
std::shared_ptr<bool> start_instructions(runtime::EventLoop& loop, Worker& worker, Instructions list) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(loop.context(),
                 [](Worker& w, Instructions l, std::shared_ptr<bool> finished) -> Task<void> {
                   co_await w.execute_instructions(std::move(l));
                   *finished = true;
                 }(worker, std::move(list), done),
                 asio::detached);
  return done;
}

class Dispatch : public WorkerFixture {
 protected:
  WorkerInstruction report_of(std::string_view key) {
    SchedulerMessage::TaskFinished f;
    f.key = Key(key);
    f.worker = worker_->address();
    f.nbytes = 1;
    return WorkerInstruction::SendToScheduler{std::make_unique<SchedulerMessage>(std::move(f))};
  }

  // A plain report: it ends the stretch of reports and values before it,
  // so all of that has reached the scheduler once it has.
  WorkerInstruction fence() {
    return WorkerInstruction::SendToScheduler{
        std::make_unique<SchedulerMessage>(SchedulerMessage::KeysFreed{{Key("fence")}, worker_->address()})};
  }

  // The finished-task and client-values messages that reach the scheduler,
  // up to `n` of them or up to the fence: "F" and the keys of each
  // finished-task message, "D" and those of each client-values message.
  std::vector<std::string> reports_and_values(size_t n = SIZE_MAX) {
    std::vector<std::string> seen;
    while (seen.size() < n) {
      SchedulerMessage m = next();
      if (std::holds_alternative<SchedulerMessage::KeysFreed>(m)) break;
      if (auto* done = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
        std::string keys;
        for (const auto& t : done->tasks) keys += (keys.empty() ? "" : ",") + t.key.str();
        seen.push_back("F " + keys);
      } else if (auto* d = std::get_if<SchedulerMessage::DataForClients>(&m)) {
        std::string keys;
        for (const auto& item : d->data) keys += (keys.empty() ? "" : ",") + item.key.str();
        seen.push_back("D " + keys);
      }
    }
    return seen;
  }
};

// An instruction list of reports ("r" and a key) and client values ("v"
// and a key held in memory), and what reaches the scheduler for it.
struct PlaceCase {
  const char* name;
  std::vector<std::string> list;
  std::vector<std::string> wire;
};

std::vector<std::string> numbered(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string joined(std::vector<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::vector<std::string> with(std::vector<std::string> list, std::vector<std::string> more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

class ReportsAndValues : public Dispatch,
                         public ::testing::WithParamInterface<std::tuple<PlaceCase, bool>> {};

// The reports of a list are queued in the list's order around the client
// values it sends (another producer of the outbound queue), though the
// reports of a run are queued together; the same whether the list is
// carried out by the coroutine or on the spot. All of it is queued before
// the sender loop runs, so it leaves in batches of twenty places, each
// batch's reports ahead of its values.
TEST_P(ReportsAndValues, KeepTheirQueueOrderAcrossTheBatchCut) {
  const auto& [c, on_the_spot] = GetParam();
  start_worker();
  send(compute_task("v", "size:8"));
  send(compute_task("w", "size:8"));
  await_finished({"v", "w"});
  // A heartbeat would take a place in the batch: the worker sends two as it
  // starts (the first, then its interval's immediate first tick), and the
  // next a second later.
  while (heartbeats.size() < 2) heartbeats.push_back(next_heartbeat());
  Instructions list;
  for (const auto& item : c.list) {
    if (item.starts_with("v ")) {
      list.emplace_back(WorkerInstruction::SendDataForClients{{Key(item.substr(2))}, SharedString("c")});
    } else {
      list.emplace_back(report_of(item.substr(2)));
    }
  }
  if (on_the_spot) {
    ASSERT_TRUE(worker_->hand_over_now(list));
    EXPECT_TRUE(list.empty());
  } else {
    run(worker_->execute_instructions(std::move(list)));
  }
  EXPECT_EQ(reports_and_values(c.wire.size()), c.wire);
}

std::vector<std::string> reports(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back("r " + k);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ReportsAndValues,
    ::testing::Combine(
        ::testing::Values(
            PlaceCase{"around_a_value", {"r r1", "r r2", "v v", "r r3"}, {"F r1,r2,r3", "D v"}},
            // A value asked for while its task ran is queued right after
            // that task's report. Behind nineteen other reports the batch's
            // twenty places end between the two: the value queued first
            // would go in the first send, ahead of its report.
            PlaceCase{"a_value_behind_its_report_at_the_cut",
                      with(reports(numbered("r", 19)), {"r v", "v v"}),
                      {"F " + joined(with(numbered("r", 19), {"v"})), "D v"}},
            // The values queued before the cut leave in its batch, the
            // reports after it in the next.
            PlaceCase{"values_before_the_cut",
                      with(with(reports(numbered("r", 18)), {"v v", "v w"}), {"r r19"}),
                      {"F " + joined(numbered("r", 18)), "D v,w", "F r19"}}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_on_the_spot" : "");
    });

WorkerSetup spilling_setup(const ScratchDir& base, uint64_t limit) {
  WorkerSetup setup;
  setup.memory_limit = limit;
  setup.spill_base = base.path();
  return setup;
}

TEST_F(Dispatch, CommonInstructionsOfTheWrongKindAreDroppedWithAWarning) {
  build_worker();
  auto executor_tx = blocking_queue<ExecuteTask>().first;
  auto outbound_tx = worker_->outbound();
  DispatchTargets targets{&executor_tx, &outbound_tx, &loop_, &pool_, &counters()};
  execute_common_instruction(targets, WorkerInstruction::SendDataForClients{{Key("k")}, SharedString("c")});
  EXPECT_TRUE(log_.has("lorvik_worker::dispatch:Unexpected instruction Discriminant(3) in static instruction "
                       "context (needs &self)"))
      << log_.dump();
}


// Which lists are carried out on the spot and which are left for the
// coroutine: a list left must be untouched, so that the coroutine then
// answers each key once.
struct OnTheSpotCase {
  const char* name;
  std::vector<std::string> keys;  // client values asked for; none: no request
  bool spill = false;             // the list also spills a value
  bool lock_held = false;         // the state lock is held when the list comes
  bool on_the_spot;
  std::vector<std::string> answered;
};

class OnTheSpot : public Dispatch, public ::testing::WithParamInterface<OnTheSpotCase> {};

TEST_P(OnTheSpot, TakesOnlyListsThatNeverWait) {
  const OnTheSpotCase& c = GetParam();
  start_worker();
  send(compute_task("v", "size:8"));
  send(compute_task("w", "size:8"));
  await_finished({"v", "w"});
  {
    auto guard = run(lock_state(*worker_->state()));
    worker_->state()->data.spilled.insert_or_assign(Key("s"), SpillEntry{"/nonexistent/s.spill", 8});
  }
  Instructions list;
  list.emplace_back(report_of("first"));
  if (!c.keys.empty()) {
    std::vector<Key> keys;
    for (const auto& k : c.keys) keys.emplace_back(k);
    list.emplace_back(WorkerInstruction::SendDataForClients{std::move(keys), SharedString("c")});
  }
  if (c.spill) list.emplace_back(WorkerInstruction::SpillToDisk{"/nowhere/x.spill", Key("x")});
  list.emplace_back(report_of("end"));
  list.emplace_back(fence());
  const size_t length = list.size();
  {
    runtime::MutexGuard held;
    if (c.lock_held) held = run(lock_state(*worker_->state()));
    bool taken = worker_->hand_over_now(list);
    // A loop left stopped with the state lock handed to one of its own
    // coroutines (its turn not yet come) refuses the list for that alone:
    // the list is then untouched, and taken once the loop has moved on.
    if (!taken && c.on_the_spot) {
      run_until([&] {
        EXPECT_EQ(list.size(), length);
        return taken = worker_->hand_over_now(list);
      });
    }
    EXPECT_EQ(taken, c.on_the_spot);
  }
  if (c.on_the_spot) {
    EXPECT_TRUE(list.empty());
  } else {
    EXPECT_EQ(list.size(), length);
    run(worker_->execute_instructions(std::move(list)));
  }
  std::vector<std::string> answered;
  for (const std::string& line : reports_and_values()) {
    if (line.starts_with("D ")) answered.push_back(line.substr(2));
  }
  EXPECT_EQ(answered, c.answered);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, OnTheSpot,
    ::testing::Values(OnTheSpotCase{"reports_only", {}, false, false, true, {}},
                      OnTheSpotCase{"values_in_memory", {"v", "w"}, false, false, true, {"v,w"}},
                      // Unknown keys are skipped (and logged) as the coroutine does.
                      OnTheSpotCase{"unknown_key", {"nope", "v"}, false, false, true, {"v"}},
                      // Reading a file back is a wait.
                      OnTheSpotCase{"value_on_disk", {"v", "s"}, false, false, false, {"v"}},
                      OnTheSpotCase{"lock_held", {"v"}, false, true, false, {"v"}},
                      OnTheSpotCase{"lock_held_without_values", {}, false, true, true, {}},
                      OnTheSpotCase{"a_spill", {"v"}, true, false, false, {"v"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Dispatch, NothingIsCarriedOutOnTheSpotBeforeTheRunStarts) {
  // Not running: the unspill pipeline, whose absence every list reports,
  // does not exist yet.
  build_worker();
  Instructions list;
  list.emplace_back(report_of("r"));
  EXPECT_FALSE(worker_->hand_over_now(list));
  EXPECT_EQ(list.size(), 1u);
}

// A request for client values, answered in the instruction list's frame:
// which keys reach the client, and what is logged for the others.
struct ClientValuesCase {
  const char* name;
  std::vector<std::string> keys;
  // The state lock is held by another loop when the list gets there.
  bool lock_held;
  std::vector<std::string> answered;
  std::string log_prefix;  // empty: nothing logged by the dispatcher
};

class ClientValues : public WorkerFixture, public ::testing::WithParamInterface<ClientValuesCase> {};

TEST_P(ClientValues, AreAnsweredFromMemoryOrDiskInTheirPlace) {
  const ClientValuesCase& c = GetParam();
  start_worker();
  send(compute_task("v", "size:8"));
  send(compute_task("w", "size:8"));
  await_finished({"v", "w"});
  {
    auto guard = run(lock_state(*worker_->state()));
    // On disk, by a file that is gone.
    worker_->state()->data.spilled.insert_or_assign(Key("s"), SpillEntry{"/nonexistent/s.spill", 8});
  }
  std::vector<Key> keys;
  for (const auto& k : c.keys) keys.emplace_back(k);
  Instructions list;
  list.emplace_back(WorkerInstruction::SendDataForClients{std::move(keys), SharedString("c")});
  // A plain report behind them: the values are all out once it is.
  list.emplace_back(WorkerInstruction::SendToScheduler{
      std::make_unique<SchedulerMessage>(SchedulerMessage::KeysFreed{{Key("end")}, worker_->address()})});
  runtime::MutexGuard held;
  if (c.lock_held) held = run(lock_state(*worker_->state()));
  auto done = start_instructions(loop_, *worker_, std::move(list));
  if (c.lock_held) {
    loop_.restart();
    loop_.run_for(5ms);
    EXPECT_FALSE(*done);
    held.unlock();
  }
  run_until([&] { return *done; });
  std::vector<std::string> answered;
  for (;;) {
    SchedulerMessage m = next();
    if (auto* d = std::get_if<SchedulerMessage::DataForClients>(&m)) {
      for (const auto& item : d->data) {
        EXPECT_EQ(item.client, SharedString("c"));
        answered.push_back(item.key.str());
      }
    }
    if (std::holds_alternative<SchedulerMessage::KeysFreed>(m)) break;
  }
  EXPECT_EQ(answered, c.answered);
  if (c.log_prefix.empty()) {
    EXPECT_FALSE(log_.has_prefix("lorvik_worker::dispatch:")) << log_.dump();
  } else {
    EXPECT_TRUE(log_.has_prefix(c.log_prefix)) << log_.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ClientValues,
    ::testing::Values(ClientValuesCase{"in_memory", {"v", "w"}, false, {"v", "w"}, ""},
                      ClientValuesCase{"after_a_held_lock", {"w", "v"}, true, {"w", "v"}, ""},
                      // The others are still answered, in their order.
                      ClientValuesCase{"unknown_key",
                                       {"v", "nope", "w"},
                                       false,
                                       {"v", "w"},
                                       "lorvik_worker::dispatch:SendDataForClients: key nope not in data or spilled"},
                      // Read from its file after those in memory; a file that
                      // cannot be read sends nothing for its key.
                      ClientValuesCase{"on_disk", {"s", "v"}, false, {"v"},
                                       "lorvik_worker::dispatch:Failed to stream spill file \"/nonexistent/s.spill\""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Dispatch, DeletingAMissingSpillFileWarns) {
  ScratchDir dir;
  build_worker();
  Instructions list;
  list.emplace_back(WorkerInstruction::DeleteSpillFile{dir.file("gone.spill")});
  run(worker_->execute_instructions(std::move(list)));
  run_until([&] { return log_.has_prefix("lorvik_worker::dispatch:Failed to delete spill file "); });
  EXPECT_TRUE(log_.has(str_cat("spill:Deleting spill file: \"", dir.file("gone.spill"), "\"")));
  EXPECT_TRUE(log_.has(str_cat("lorvik_worker::dispatch:Failed to delete spill file \"", dir.file("gone.spill"),
                               "\": No such file or directory (os error 2)")))
      << log_.dump();
}

TEST_F(Dispatch, UnspillsGoBeforeSpillsAndAMissingPipelineIsReportedOncePerList) {
  build_worker();  // not running: the unspill pipeline does not exist yet
  Instructions list;
  list.emplace_back(WorkerInstruction::SpillToDisk{"/nowhere/a.spill", Key("a")});
  list.emplace_back(WorkerInstruction::UnspillFromDisk{"/nowhere/b.spill", Key("b")});
  run(worker_->execute_instructions(std::move(list)));
  auto lines = log_.lines();
  auto at = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto unspill = at("spill:UnspillPipeline not initialized");
  const auto spill = at("spill:SpillToDisk: key a not in data");
  ASSERT_LT(unspill, static_cast<long>(lines.size())) << log_.dump();
  ASSERT_LT(spill, static_cast<long>(lines.size())) << log_.dump();
  EXPECT_LT(unspill, spill);
  // Any list, even one without unspills, while the pipeline is missing.
  Instructions heartbeat;
  heartbeat.emplace_back(to_scheduler(SchedulerMessage::Heartbeat{worker_->address(), {}}));
  run(worker_->execute_instructions(std::move(heartbeat)));
  EXPECT_EQ(log_.count_prefix("spill:UnspillPipeline not initialized"), 2u);
  // An empty list does nothing at all.
  run(worker_->execute_instructions({}));
  EXPECT_EQ(log_.count_prefix("spill:UnspillPipeline not initialized"), 2u);
}

TEST_F(Dispatch, ValuesOverTheLimitSpillAndComeBackForTheirDependents) {
  ScratchDir base;
  start_worker(spilling_setup(base, 100'000));
  // 80 kB held of a 100 kB limit: past the spill fraction.
  send(compute_task("big", "size:80000"));
  await_finished({"big"});
  run_until([&] {
    auto guard = run(lock_state(*worker_->state()));
    return worker_->state()->data.spilled.contains(Key("big"));
  });
  std::string path;
  {
    auto guard = run(lock_state(*worker_->state()));
    path = worker_->state()->data.spilled.at(Key("big")).path;
    EXPECT_FALSE(worker_->state()->data.data.contains(Key("big")));
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  // A dependent reads it back from disk: 1 + big's number (1).
  send(compute_task("use", "", {"big"}));
  await_finished({"use"});
  EXPECT_EQ(held_number("use"), std::optional<uint64_t>(2));
}

TEST_F(Dispatch, AValueThatCannotBeSerializedFailsItsSpillAndStaysInMemory) {
  ScratchDir base;
  WorkerSetup setup = spilling_setup(base, 100'000);
  setup.callbacks.execute = [](const SharedBytes&, const DependencyValues&, uint64_t, uint64_t,
                               const Key&) -> ExecuteOutcome {
    ExecuteSuccess s;
    s.value = DataValue(std::make_unique<HostOnlyValue>());
    s.nbytes = 80'000;
    return s;
  };
  start_worker(std::move(setup));
  send(compute_task("opaque"));
  await_finished({"opaque"});
  run_until([&] {
    auto guard = run(lock_state(*worker_->state()));
    return worker_->state()->data.spill_failed_at.contains(Key("opaque"));
  });
  auto guard = run(lock_state(*worker_->state()));
  EXPECT_TRUE(worker_->state()->data.data.contains(Key("opaque")));
  EXPECT_FALSE(worker_->state()->data.spilled.contains(Key("opaque")));
  EXPECT_FALSE(worker_->state()->data.spilling.contains(Key("opaque")));
  EXPECT_EQ(worker_->io_metrics()->gauge(Gauge::kSpillSerialized), 0u);
}

TEST_F(Dispatch, AFullSpillPipelineHoldsTheListBackButNotWhatCameBeforeOrOtherLoops) {
  ScratchDir base;
  // A limit so large nothing spills by itself.
  start_worker(spilling_setup(base, uint64_t{1} << 40));
  constexpr int kSpills = 20;
  Instructions list;
  {
    auto guard = run(lock_state(*worker_->state()));
    auto& data = worker_->state()->data;
    for (int i = 0; i < kSpills; ++i) {
      Key key("v-" + std::to_string(i));
      (void)data.store_data(key, RawBytesValue::make(Bytes(4096, static_cast<uint8_t>(i))), 4096);
      // As the planner does for the keys it picks.
      data.spilling.insert(key);
      list.emplace_back(WorkerInstruction::SpillToDisk{str_cat(*data.spill_directory, "/", key.view(), ".spill"), key});
    }
  }
  list.emplace_back(to_scheduler(SchedulerMessage::Heartbeat{worker_->address(), {}}));
  // Compression waits on the process-wide codec lock: the first queue fills.
  std::unique_lock codec(codec_mutex());
  auto pending = start_instructions(loop_, *worker_, std::move(list));
  // The heartbeat, after the spills in the list, was handed over first (the
  // heartbeat loop's own carry a timestamp) ...
  while (next_heartbeat().metrics->timestamp_ns != 0) {
  }
  // ... and other loops go on while the list waits.
  send(compute_task("meanwhile"));
  await_finished({"meanwhile"});
  EXPECT_FALSE(*pending);
  // At most the queue, the dispatcher's one and the one being prepared are
  // held in memory as serialized bytes.
  EXPECT_LE(worker_->io_metrics()->gauge(Gauge::kSpillSerialized), uint64_t{10} * 4096);
  codec.unlock();
  run_until([&] {
    auto guard = run(lock_state(*worker_->state()));
    return *pending && worker_->state()->data.spilled.size() == kSpills;
  });
  EXPECT_EQ(worker_->io_metrics()->gauge(Gauge::kSpillSerialized), 0u);
  EXPECT_EQ(worker_->io_metrics()->gauge(Gauge::kSpillCompressed), 0u);
}


// ---- A spill file that cannot be read back -----------------------------------

struct Damage {
  const char* name;
  void (*apply)(const std::string& path);
};

void truncate_file(const std::string& path) { std::filesystem::resize_file(path, 10); }
// Overwrites bytes inside the last frame (the value's buffer, compressed
// and checksummed).
void scribble(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const auto size = std::filesystem::file_size(path);
  std::fseek(f, static_cast<long>(size - 12), SEEK_SET);
  const std::string junk(8, '\xa5');
  std::fwrite(junk.data(), 1, junk.size(), f);
  std::fclose(f);
}
void remove_file(const std::string& path) { std::filesystem::remove(path); }

const Damage kDamages[] = {{"short", truncate_file}, {"corrupt", scribble}, {"gone", remove_file}};

// Who finds out: a dependent that needs the value back, a client asking
// for it, or a peer the scheduler has it sent to.
enum class Reader { kDependent, kClient, kPeer };

const char* reader_name(Reader r) {
  switch (r) {
    case Reader::kDependent: return "dependent";
    case Reader::kClient: return "client";
    case Reader::kPeer: return "peer";
  }
  return "?";
}

// A peer address nothing listens on: a send that finds its value tries to
// dial it and fails, one that finds nothing never dials.
constexpr std::string_view kAbsentPeer = "inproc://absent-peer";

class SpilledValue : public WorkerFixture {
 protected:
  // Runs "big" (80 kB of a 100 kB limit), waits for it to be spilled, and
  // returns its file.
  std::string spill_big(const ScratchDir& base) {
    WorkerSetup setup = spilling_setup(base, 100'000);
    // The value travels as a buffer, which the file frames and checksums.
    setup.callbacks.serialize = [](const DataValue& v) -> Result<SerializedValue, TaskFailure> {
      SerializedValue out;
      out.header = Bytes{'r', 'a', 'w'};
      out.buffers.push_back(v.as<RawBytesValue>()->bytes());
      return out;
    };
    setup.callbacks.deserialize = [](const SerializedValue& v) -> Result<DataValue> {
      // Read back from its file the buffer comes borrowed.
      if (v.buffers.size() == 1) return RawBytesValue::make(v.buffers[0]);
      if (v.zero_copy_buffers.size() != 1) return Error("not a raw value");
      const auto bytes = v.zero_copy_buffers[0].bytes();
      return RawBytesValue::make(Bytes(bytes.begin(), bytes.end()));
    };
    start_worker(std::move(setup));
    send(compute_task("big", "size:80000"));
    await_finished({"big"});
    std::string path;
    run_until([&] {
      auto guard = run(lock_state(*worker_->state()));
      auto it = worker_->state()->data.spilled.find(Key("big"));
      if (it != worker_->state()->data.spilled.end()) path = it->second.path;
      return !path.empty();
    });
    return path;
  }

  // Asks for "big" the way `reader` does.
  void ask(Reader reader) {
    if (reader == Reader::kDependent) {
      send(compute_task("use", "", {"big"}));
    } else if (reader == Reader::kClient) {
      send(WorkerMessage::GetData{{Key("big")}, SharedString("client-1")});
    } else {
      send(WorkerMessage::SendData{{Key("big")}, SharedString(kAbsentPeer)});
    }
  }

  // The next TransferFailed whose destination is `to`; others are kept.
  SchedulerMessage::TransferFailed await_transfer_failed(std::string_view to) {
    for (;;) {
      SchedulerMessage m = next();
      if (auto* failed = std::get_if<SchedulerMessage::TransferFailed>(&m); failed && failed->to_worker.view() == to) {
        return std::move(*failed);
      }
      others.push_back(std::move(m));
    }
  }

  // The one value of the next data-for-clients message.
  DataForClientSpec await_data_for_client() {
    for (;;) {
      SchedulerMessage m = next();
      auto* d = std::get_if<SchedulerMessage::DataForClients>(&m);
      if (d == nullptr) continue;
      if (d->data.size() != 1) throw std::runtime_error("not one value for the client");
      return std::move(d->data[0]);
    }
  }

  // The report of a holder that no longer has a key: to itself.
  SchedulerMessage::TransferFailed await_lost() { return await_transfer_failed(worker_->address().view()); }

  // Whether a TransferFailed to `to` was set aside in `others`.
  std::optional<SchedulerMessage::TransferFailed> set_aside_failure(std::string_view to) const {
    for (const auto& m : others) {
      if (auto* failed = std::get_if<SchedulerMessage::TransferFailed>(&m); failed && failed->to_worker.view() == to) {
        return *failed;
      }
    }
    return std::nullopt;
  }
};

class LostSpill : public SpilledValue, public ::testing::WithParamInterface<std::tuple<Damage, Reader>> {};

// The key is reported lost the way a holder reports a key it no longer has,
// the file goes, the worker keeps running, and a recomputed value serves
// the dependent that waited for it.
TEST_P(LostSpill, TheKeyIsReportedLostAndTheWorkerRecoversOnceItIsRecomputed) {
  const auto& [damage, reader] = GetParam();
  ScratchDir base;
  const std::string path = spill_big(base);
  damage.apply(path);
  ask(reader);
  auto lost = await_lost();
  EXPECT_EQ(lost.keys, std::vector<Key>{Key("big")});
  EXPECT_EQ(lost.from_worker, worker_->address());
  EXPECT_EQ(lost.to_worker, worker_->address());
  EXPECT_TRUE(lost.reason.starts_with("data not found on source worker: ")) << lost.reason;
  EXPECT_TRUE(log_.has_prefix(str_cat("spill:Lost the spilled value of big (", path, "): "))) << log_.dump();
  run_until([&] { return !std::filesystem::exists(path); });
  {
    auto guard = run(lock_state(*worker_->state()));
    const auto& state = worker_->state()->data;
    EXPECT_FALSE(state.spilled.contains(Key("big")));
    EXPECT_FALSE(state.tasks.contains(Key("big")));
    EXPECT_EQ(state.validate(), std::nullopt);
    if (reader == Reader::kDependent) {
      EXPECT_EQ(state.tasks.at(Key("use")).state, WorkerTaskState::Waiting);
    }
  }
  if (reader == Reader::kPeer) {
    // The peer's transfer fails as one for a key the worker does not hold.
    auto failed = set_aside_failure(kAbsentPeer);
    if (!failed) failed = await_transfer_failed(kAbsentPeer);
    EXPECT_EQ(failed->keys, std::vector<Key>{Key("big")});
    EXPECT_EQ(failed->reason, "data not found on source worker");
  }
  EXPECT_FALSE(run_done());
  // The scheduler has it computed again, here.
  send(compute_task("big", "size:80000"));
  if (reader == Reader::kDependent) {
    await_finished({"big", "use"});
    EXPECT_EQ(held_number("use"), std::optional<uint64_t>(2));
  } else {
    await_finished({"big"});
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, LostSpill,
                         ::testing::Combine(::testing::ValuesIn(kDamages),
                                            ::testing::Values(Reader::kDependent, Reader::kClient, Reader::kPeer)),
                         [](const auto& info) {
                           return str_cat(std::get<0>(info.param).name, "_", reader_name(std::get<1>(info.param)));
                         });

// ---- A read of a spill file that fails -------------------------------------------

// Reads of one file fail as `fail` says while this lives.
class FailingReads {
 public:
  FailingReads(std::string path, std::function<std::optional<Error>()> fail) {
    set_spill_read_fault([path = std::move(path), fail = std::move(fail)](const std::string& p) -> std::optional<Error> {
      if (p != path) return std::nullopt;
      return fail();
    });
  }
  ~FailingReads() { set_spill_read_fault({}); }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
};

// A way a read fails, and whether it shows the file damaged or gone (the
// value is lost) or is the reader's own failure (the file may read fine later).
struct ReadFailure {
  const char* name;
  std::function<std::optional<Error>()> fail;
  bool shows_file_lost;
};
void PrintTo(const ReadFailure& f, std::ostream* os) { *os << f.name; }

const ReadFailure kReadFailures[] = {
    // The reader's own: the value is still on disk.
    {"too_many_open_files", [] { return Error(SpillIoErrc::kOs, "Too many open files (os error 24)"); }, false},
    {"out_of_memory", [] { return Error(SpillIoErrc::kOs, "memory allocation of 80016 bytes failed"); }, false},
    // The job dies in the blocking pool (as when the pool shuts down).
    {"blocking_job_failed",
     []() -> std::optional<Error> { throw std::runtime_error("the blocking pool is shutting down"); }, false},
    // What the file itself says.
    {"length_that_does_not_parse",
     [] { return Error(SpillIoErrc::kInvalidData, "invalid spill file: header length 99999 runs past the end"); },
     true},
    {"short_file", [] { return Error(SpillIoErrc::kShortFile, "failed to fill whole buffer"); }, true},
    {"checksum_mismatch", [] { return Error(SpillIoErrc::kInvalidData, "decompress error: CRC-32 mismatch"); }, true},
    {"missing", [] { return Error(SpillIoErrc::kNotFound, "No such file or directory (os error 2)"); }, true},
};

class FailedSpillRead : public SpilledValue,
                        public ::testing::WithParamInterface<std::tuple<ReadFailure, Reader>> {};

// Only a read that shows the file damaged or gone loses the value; after any
// other failure the key is skipped for this request, and the file and the
// worker's entry stay for the next one, which reads it.
TEST_P(FailedSpillRead, LosesTheValueOnlyWhenTheFileIsShownDamagedOrGone) {
  const ReadFailure& failure = std::get<0>(GetParam());
  const Reader reader = std::get<1>(GetParam());
  ScratchDir base;
  const std::string path = spill_big(base);
  if (reader == Reader::kClient) {
    // A value in memory, asked for after the failed request: its answer
    // comes first when the failed request sends nothing.
    send(compute_task("v", "size:8"));
    await_finished({"v"});
  }
  if (reader == Reader::kDependent) {
    // No memory pressure from here on, so that no spill decision comes to
    // ask for the value again: only the failed unspill itself may.
    auto guard = run(lock_state(*worker_->state()));
    worker_->state()->data.memory_limit = uint64_t{1} << 40;
  }
  {
    FailingReads failing(path, failure.fail);
    ask(reader);
    if (failure.shows_file_lost) {
      auto lost = await_lost();
      EXPECT_EQ(lost.keys, std::vector<Key>{Key("big")});
      EXPECT_TRUE(lost.reason.starts_with("data not found on source worker: ")) << lost.reason;
      run_until([&] { return !std::filesystem::exists(path); });
      auto guard = run(lock_state(*worker_->state()));
      EXPECT_FALSE(worker_->state()->data.spilled.contains(Key("big")));
      EXPECT_EQ(worker_->state()->data.validate(), std::nullopt);
      return;
    }
    if (reader == Reader::kPeer) {
      // Reported so that the scheduler sends it again, not as a key this
      // worker does not hold.
      auto failed = await_transfer_failed(kAbsentPeer);
      EXPECT_EQ(failed.keys, std::vector<Key>{Key("big")});
      EXPECT_EQ(failed.from_worker, worker_->address());
      EXPECT_EQ(failed.reason.find("data not found"), std::string::npos) << failed.reason;
      EXPECT_TRUE(log_.has_prefix("lorvik_worker::transfer:Failed to read spill file for big: ")) << log_.dump();
    } else if (reader == Reader::kClient) {
      send(WorkerMessage::GetData{{Key("v")}, SharedString("client-1")});
      EXPECT_EQ(await_data_for_client().key, Key("v"));
      EXPECT_TRUE(log_.has_prefix(str_cat("lorvik_worker::dispatch:Failed to stream spill file \"", path,
                                          "\" to client: ")))
          << log_.dump();
    } else {
      run_until([&] { return log_.has_prefix("spill:UnspillPipeline read failed for big: "); });
      run_until([&] {
        auto guard = run(lock_state(*worker_->state()));
        return !worker_->state()->data.unspilling.contains(Key("big"));
      });
    }
    for (const auto& m : others) {
      auto* failed = std::get_if<SchedulerMessage::TransferFailed>(&m);
      EXPECT_TRUE(failed == nullptr || failed->to_worker != worker_->address()) << "reported lost: " << failed->reason;
    }
    EXPECT_FALSE(log_.has_prefix("spill:Lost the spilled value of big")) << log_.dump();
    EXPECT_TRUE(std::filesystem::exists(path));
    auto guard = run(lock_state(*worker_->state()));
    const auto& state = worker_->state()->data;
    EXPECT_TRUE(state.spilled.contains(Key("big")));
    EXPECT_EQ(state.validate(), std::nullopt);
  }
  // The reader recovered: the next request reads the file.
  if (reader == Reader::kDependent) {
    await_finished({"use"});
    EXPECT_EQ(held_number("use"), std::optional<uint64_t>(2));
  } else if (reader == Reader::kClient) {
    ask(reader);
    const DataForClientSpec big = await_data_for_client();
    EXPECT_EQ(big.key, Key("big"));
    ASSERT_EQ(big.value.buffers.size(), 1u);
    EXPECT_EQ(big.value.buffers[0].size(), 80000u);
  } else {
    // Read, and on its way to the peer, which is not there.
    ask(reader);
    auto failed = await_transfer_failed(kAbsentPeer);
    EXPECT_TRUE(failed.reason.starts_with("Failed to connect to ")) << failed.reason;
  }
  EXPECT_FALSE(run_done());
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedSpillRead,
                         ::testing::Combine(::testing::ValuesIn(kReadFailures),
                                            ::testing::Values(Reader::kDependent, Reader::kClient, Reader::kPeer)),
                         [](const auto& info) {
                           return str_cat(std::get<0>(info.param).name, "_", reader_name(std::get<1>(info.param)));
                         });

// One peer request for a value in memory, a spilled one whose file fails to
// read for a reason of the reader's and one this worker never held: each is
// reported for what befell it (the unreadable one to be sent again, the
// absent one as not found) and the value in memory still goes its way.
TEST_F(SpilledValue, APeerRequestReportsEachKeyForWhatBefellIt) {
  ScratchDir base;
  const std::string path = spill_big(base);
  send(compute_task("v", "size:8"));
  await_finished({"v"});
  FailingReads failing(path, [] { return Error(SpillIoErrc::kOs, "Too many open files (os error 24)"); });
  send(WorkerMessage::SendData{{Key("v"), Key("big"), Key("none")}, SharedString(kAbsentPeer)});
  std::map<std::string, std::string> reason_of;  // by key
  while (reason_of.size() < 3) {
    auto failed = await_transfer_failed(kAbsentPeer);
    ASSERT_EQ(failed.keys.size(), 1u) << failed.reason;
    EXPECT_TRUE(reason_of.emplace(std::string(failed.keys[0].view()), failed.reason).second) << failed.reason;
  }
  EXPECT_EQ(reason_of.at("big"), "spill file could not be read on source worker");
  EXPECT_EQ(reason_of.at("none"), "data not found on source worker");
  EXPECT_TRUE(reason_of.at("v").starts_with("Failed to connect to ")) << reason_of.at("v");
  EXPECT_TRUE(std::filesystem::exists(path));
  auto guard = run(lock_state(*worker_->state()));
  EXPECT_TRUE(worker_->state()->data.spilled.contains(Key("big")));
  EXPECT_EQ(worker_->state()->data.validate(), std::nullopt);
}

}  // namespace
}  // namespace lorvik::worker::testing
