// How a batch of queued reports becomes wire messages, and how the sender
// loop cuts the queue into batches.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tracing/span.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

TaskFinishedSpec spec_of(std::string key) {
  TaskFinishedSpec spec;
  spec.key = Key(key);
  return spec;
}

// A lone finished task, queued as a run of one.
OutboundMessage finished(std::string key) {
  OutboundMessage m;
  m.item.emplace<OutboundMessage::FinishedRun>().specs.push_back(spec_of(std::move(key)));
  return m;
}

OutboundMessage for_client(std::string key) {
  DataForClientSpec spec;
  spec.key = Key(key);
  return OutboundMessage{OutboundMessage::DataForClient{std::move(spec)}};
}

OutboundMessage heartbeat() {
  return OutboundMessage{SchedulerMessage(SchedulerMessage::Heartbeat{SharedString("w"), WorkerMetrics{}})};
}

// The batch, written one letter per item (f finished, d client value,
// h heartbeat), and its messages (F3: TasksFinished of 3, D1, H).
struct MergeCase {
  const char* name;
  std::string items;
  std::vector<std::string> messages;
};

std::string describe(const Message& wire) {
  auto* to = std::get_if<Message::ToScheduler>(&wire);
  if (to == nullptr) return "not for the scheduler";
  const SchedulerMessage& m = to->msg;
  if (auto* f = std::get_if<SchedulerMessage::TasksFinished>(&m)) return "F" + std::to_string(f->tasks.size());
  if (auto* d = std::get_if<SchedulerMessage::DataForClients>(&m)) return "D" + std::to_string(d->data.size());
  if (std::holds_alternative<SchedulerMessage::Heartbeat>(m)) return "H";
  return "?";
}

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, EachStretchBetweenPlainMessagesLeavesItsReportsThenItsValues) {
  std::vector<OutboundMessage> batch;
  int n = 0;
  for (char c : GetParam().items) {
    std::string key = "k" + std::to_string(n++);
    batch.push_back(c == 'f' ? finished(key) : c == 'd' ? for_client(key) : heartbeat());
  }
  auto out = merge_outbound(batch, SharedString("tcp://w:1"));
  EXPECT_TRUE(batch.empty());
  std::vector<std::string> got;
  for (const auto& m : out) got.push_back(describe(m));
  EXPECT_EQ(got, GetParam().messages);
  // Each kind keeps queue order (keys are numbered in it), and nothing is
  // lost or doubled.
  std::vector<int> finished_keys;
  std::vector<int> value_keys;
  for (const auto& wire : out) {
    const SchedulerMessage& m = std::get<Message::ToScheduler>(wire).msg;
    if (auto* f = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
      EXPECT_EQ(f->worker, SharedString("tcp://w:1"));
      // Each list is allocated once, at its length.
      EXPECT_EQ(f->tasks.capacity(), f->tasks.size());
      for (const auto& t : f->tasks) finished_keys.push_back(std::stoi(t.key.str().substr(1)));
    }
    if (auto* d = std::get_if<SchedulerMessage::DataForClients>(&m)) {
      EXPECT_EQ(d->data.capacity(), d->data.size());
      for (const auto& v : d->data) value_keys.push_back(std::stoi(v.key.str().substr(1)));
    }
  }
  std::vector<int> queued_finished;
  std::vector<int> queued_values;
  for (size_t i = 0; i < GetParam().items.size(); ++i) {
    if (GetParam().items[i] == 'f') queued_finished.push_back(static_cast<int>(i));
    if (GetParam().items[i] == 'd') queued_values.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(finished_keys, queued_finished);
  EXPECT_EQ(value_keys, queued_values);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, Merge,
    ::testing::Values(MergeCase{"empty", "", {}},
                      // A heartbeat splits a run of finished tasks.
                      MergeCase{"split_by_heartbeat", "fffhff", {"F3", "H", "F2"}},
                      // A busy worker's queue: each task's report, then its
                      // value. The reports go together, ahead of the values.
                      MergeCase{"alternating", "fdfdfd", {"F3", "D3"}},
                      MergeCase{"values_first", "ddff", {"F2", "D2"}},
                      // Neither kind crosses a plain message.
                      MergeCase{"alternating_split_by_heartbeat", "fdfhdfd", {"F2", "D1", "H", "F1", "D2"}},
                      MergeCase{"values_split_by_heartbeat", "dhd", {"D1", "H", "D1"}},
                      MergeCase{"client_values_only", "ddd", {"D3"}},
                      MergeCase{"reports_only", "ffff", {"F4"}},
                      // Lists long enough that growing one a push at a time
                      // would leave spare room.
                      MergeCase{"long_stretches", "fdfdfdfdfdhdddddf", {"F5", "D5", "H", "F1", "D5"}},
                      MergeCase{"heartbeats_alone", "hh", {"H", "H"}},
                      MergeCase{"heartbeats_at_the_ends", "hfdh", {"H", "F1", "D1", "H"}}),
    [](const auto& info) { return info.param.name; });

// Batches written as tokens: "f" a lone finished task (a run of one), "rN"
// a run of N finished tasks queued as one item, "d" a client value, "h" a
// heartbeat. Keys are numbered in queue order across all of them.
std::vector<OutboundMessage> batch_of(const std::vector<std::string>& tokens) {
  std::vector<OutboundMessage> batch;
  int n = 0;
  auto next_key = [&] { return "k" + std::to_string(n++); };
  for (const auto& t : tokens) {
    if (t[0] == 'r') {
      OutboundMessage::FinishedRun run;
      for (int i = std::stoi(t.substr(1)); i > 0; --i) run.specs.push_back(spec_of(next_key()));
      batch.push_back(OutboundMessage{std::move(run)});
    } else {
      batch.push_back(t == "f" ? finished(next_key()) : t == "d" ? for_client(next_key()) : heartbeat());
    }
  }
  return batch;
}

// The batch back in tokens ("r" and its length for a run), and the keys of
// its finished tasks in order.
std::vector<std::string> tokens_of(const std::vector<OutboundMessage>& batch, std::vector<std::string>& keys) {
  std::vector<std::string> tokens;
  for (const auto& m : batch) {
    if (const auto* run = std::get_if<OutboundMessage::FinishedRun>(&m.item)) {
      tokens.push_back(run->specs.size() == 1 ? "f" : "r" + std::to_string(run->specs.size()));
      for (const auto& spec : run->specs) keys.emplace_back(spec.key.view());
    } else {
      tokens.push_back(std::holds_alternative<OutboundMessage::DataForClient>(m.item) ? "d" : "h");
    }
  }
  return tokens;
}

// A run queued as one item merges exactly as that many single finished
// tasks would: with every finished task of its stretch, split only by a
// plain message.
struct RunMergeCase {
  const char* name;
  std::vector<std::string> items;
  std::vector<std::string> messages;
};

class RunMerge : public ::testing::TestWithParam<RunMergeCase> {};

// The wire messages described, the keys of their finished tasks appended
// to `keys` in order.
std::vector<std::string> describe_all(const std::vector<Message>& out, std::vector<std::string>& keys) {
  std::vector<std::string> got;
  for (const auto& m : out) {
    got.push_back(describe(m));
    const SchedulerMessage& msg = std::get<Message::ToScheduler>(m).msg;
    if (auto* f = std::get_if<SchedulerMessage::TasksFinished>(&msg)) {
      EXPECT_EQ(f->worker, SharedString("tcp://w:1"));
      for (const auto& t : f->tasks) keys.emplace_back(t.key.view());
    }
  }
  return got;
}

// The keys of the finished tasks of a batch written as tokens, in queue order.
std::vector<std::string> finished_keys_of(const std::vector<std::string>& items) {
  std::vector<std::string> keys;
  (void)tokens_of(batch_of(items), keys);
  return keys;
}

TEST_P(RunMerge, ARunCountsAsItsTasksInARow) {
  auto batch = batch_of(GetParam().items);
  auto out = merge_outbound(batch, SharedString("tcp://w:1"));
  EXPECT_TRUE(batch.empty());
  std::vector<std::string> keys;
  EXPECT_EQ(describe_all(out, keys), GetParam().messages);
  // No task lost, doubled or reordered.
  EXPECT_EQ(keys, finished_keys_of(GetParam().items));
}

INSTANTIATE_TEST_SUITE_P(
    Batches, RunMerge,
    ::testing::Values(RunMergeCase{"run_alone", {"r3"}, {"F3"}},
                      RunMergeCase{"run_between_singles", {"f", "r2", "f"}, {"F4"}},
                      RunMergeCase{"runs_in_a_row", {"r2", "r3"}, {"F5"}},
                      RunMergeCase{"split_by_heartbeat", {"r2", "h", "r3"}, {"F2", "H", "F3"}},
                      RunMergeCase{"between_client_values", {"d", "r2", "d", "f", "d"}, {"F3", "D3"}},
                      RunMergeCase{"split_by_heartbeat_among_values",
                                   {"r2", "d", "h", "d", "r3"},
                                   {"F2", "D1", "H", "F3", "D1"}}),
    [](const auto& info) { return info.param.name; });

// A batch holds at most twenty places, a run taking one per task: what does
// not fit (a run's tail, and whatever came after it) is carried, in order,
// to the head of the next batch.
struct CutCase {
  const char* name;
  std::vector<std::string> items;
  std::vector<std::string> kept;
  std::vector<std::string> carried;
};

class Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cut, KeepsTwentyPlacesAndCarriesTheRestInOrder) {
  auto batch = batch_of(GetParam().items);
  std::vector<OutboundMessage> carry;
  cut_batch(batch, carry);
  std::vector<std::string> keys;
  EXPECT_EQ(tokens_of(batch, keys), GetParam().kept);
  EXPECT_EQ(tokens_of(carry, keys), GetParam().carried);
  EXPECT_EQ(keys, finished_keys_of(GetParam().items));
}

INSTANTIATE_TEST_SUITE_P(
    Batches, Cut,
    ::testing::Values(CutCase{"fits", {"r5", "h", "f"}, {"r5", "h", "f"}, {}},
                      CutCase{"exactly_twenty", {"r19", "f"}, {"r19", "f"}, {}},
                      // The run crossing the limit is split there; the
                      // heartbeat behind it stays behind its tail.
                      CutCase{"run_crosses_the_limit", {"r15", "r10", "h"}, {"r15", "r5"}, {"r5", "h"}},
                      CutCase{"run_longer_than_a_batch", {"r45"}, {"r20"}, {"r25"}},
                      CutCase{"full_before_the_next_item", {"r20", "h", "d"}, {"r20"}, {"h", "d"}},
                      CutCase{"singles_past_the_limit",
                              std::vector<std::string>(21, "f"),
                              std::vector<std::string>(20, "f"),
                              {"f"}}),
    [](const auto& info) { return info.param.name; });

// A queue found all at once, cut into batches as the sender loop cuts it
// and each batch merged: the grouping of a stretch never reaches across a
// batch's end.
struct SendsCase {
  const char* name;
  std::vector<std::string> items;
  std::vector<std::vector<std::string>> sends;
};

std::vector<std::string> repeat(const std::vector<std::string>& pattern, size_t times) {
  std::vector<std::string> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

class Sends : public ::testing::TestWithParam<SendsCase> {};

TEST_P(Sends, EachBatchOfTwentyPlacesIsGroupedOnItsOwn) {
  auto batch = batch_of(GetParam().items);
  std::vector<std::vector<std::string>> sends;
  std::vector<std::string> keys;
  std::vector<OutboundMessage> carry;
  while (!batch.empty()) {
    cut_batch(batch, carry);
    sends.push_back(describe_all(merge_outbound(batch, SharedString("tcp://w:1")), keys));
    batch.swap(carry);
  }
  EXPECT_EQ(sends, GetParam().sends);
  EXPECT_EQ(keys, finished_keys_of(GetParam().items));
}

INSTANTIATE_TEST_SUITE_P(
    Batches, Sends,
    ::testing::Values(
        // Fifteen tasks, each report followed by its value: ten of each fill
        // the first batch.
        SendsCase{"alternating", repeat({"f", "d"}, 15), {{"F10", "D10"}, {"F5", "D5"}}},
        // A run's tail carried to the next batch joins that batch's reports.
        SendsCase{"run_cut_at_twenty", {"r12", "d", "r12", "d"}, {{"F19", "D1"}, {"F5", "D1"}}},
        SendsCase{"only_values", repeat({"d"}, 25), {{"D20"}, {"D5"}}},
        SendsCase{"only_reports", {"r30", "f"}, {{"F20"}, {"F11"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(WorkerFixture, ALongRunLeavesInSendsOfTwentyTasksAheadOfWhatFollows) {
  build_worker();
  auto out = worker_->outbound();
  OutboundMessage::FinishedRun long_run;
  for (int i = 0; i < 45; ++i) long_run.specs.push_back(spec_of("t" + std::to_string(i)));
  ASSERT_TRUE(out.send(OutboundMessage{std::move(long_run)}));
  ASSERT_TRUE(out.send(OutboundMessage{SchedulerMessage(SchedulerMessage::Heartbeat{worker_->address(), {}})}));
  run(worker_->setup_spill_directory());
  launch();
  ASSERT_TRUE(std::holds_alternative<SchedulerMessage::RegisterWorker>(next()));
  std::vector<std::string> got;
  std::vector<std::string> keys;
  while (got.size() < 4) {
    auto batch = run(scheduler_->recv_batch(100));
    ASSERT_TRUE(batch.ok());
    for (const auto& m : *batch) {
      got.push_back(describe(m));
      const SchedulerMessage& msg = std::get<Message::ToScheduler>(m).msg;
      if (auto* f = std::get_if<SchedulerMessage::TasksFinished>(&msg)) {
        for (const auto& t : f->tasks) keys.emplace_back(t.key.view());
      }
    }
  }
  // The worker's own first heartbeat, queued once the run started, may join
  // the last send.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"F20", "F20", "F5", "H"}));
  ASSERT_EQ(keys.size(), 45u);
  for (int i = 0; i < 45; ++i) EXPECT_EQ(keys[static_cast<size_t>(i)], "t" + std::to_string(i));
  EXPECT_EQ(counters().wire_sends_to_scheduler.load(), 3u);
}

// Only a send carrying values for clients is traced, though the reports of
// its stretch now go in the same send, ahead of the values.
TEST_F(WorkerFixture, OnlyASendCarryingClientValuesIsTraced) {
  // A fresh ring, and recording off again for whatever runs next here.
  disable_tracing();
  enable_tracing(10'000);
  struct Off {
    ~Off() { disable_tracing(); }
  } off;
  auto traced_sends = [] {
    SpanFilter filter;
    filter.name_prefix = "worker.send_data_to_scheduler";
    return query_spans(filter).events.size();
  };
  start_worker();
  ASSERT_FALSE(HasFatalFailure());
  auto out = worker_->outbound();
  ASSERT_TRUE(out.send(finished("a")));
  ASSERT_TRUE(out.send(heartbeat()));
  await_finished({"a"});
  ASSERT_TRUE(out.send(finished("b")));
  ASSERT_TRUE(out.send(for_client("v")));
  std::vector<std::string> got;
  while (got.empty() || got.back() != "D1") {
    const SchedulerMessage m = next();
    if (auto* f = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
      got.push_back("F" + f->tasks[0].key.str());
    }
    if (std::holds_alternative<SchedulerMessage::DataForClients>(m)) got.push_back("D1");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Fb", "D1"}));
  // The span closes once the send is done, which may be after the scheduler
  // end has its messages. The first send's span, had it one, closed before
  // the second send began.
  run_until([&] { return traced_sends() >= 1; });
  EXPECT_EQ(traced_sends(), 1u);
}

TEST_F(WorkerFixture, QueuedReportsLeaveInSendsOfAtMostTwenty) {
  build_worker();
  // Queued before the run starts, so the sender loop finds all 45 at once.
  auto out = worker_->outbound();
  for (int i = 0; i < 45; ++i) {
    ASSERT_TRUE(out.send(OutboundMessage{SchedulerMessage(SchedulerMessage::Heartbeat{worker_->address(), {}})}));
  }
  run(worker_->setup_spill_directory());
  launch();
  ASSERT_TRUE(std::holds_alternative<SchedulerMessage::RegisterWorker>(next()));
  // The registration went alone, with send; the reports in batches.
  size_t seen = 0;
  while (seen < 45) {
    auto batch = run(scheduler_->recv_batch(100));
    ASSERT_TRUE(batch.ok());
    seen += batch->size();
  }
  EXPECT_EQ(counters().wire_sends_to_scheduler.load(), 3u);
}

// Reports queued by work the loop already had ready when the first one came
// leave with it in one send: each send wakes the scheduler's thread.
TEST_F(WorkerFixture, ReportsOfWorkAlreadyReadyJoinTheFirstInOneSend) {
  start_worker();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t sends_before = counters().wire_sends_to_scheduler.load();
  auto out = worker_->outbound();
  auto report = [this] {
    return OutboundMessage{SchedulerMessage(SchedulerMessage::Heartbeat{worker_->address(), {}})};
  };
  // The second report is queued by a handler that runs after the sender
  // loop was woken for the first.
  asio::post(loop_.context(), [&] {
    EXPECT_TRUE(out.send(report()));
    asio::post(loop_.context(), [&] { EXPECT_TRUE(out.send(report())); });
  });
  size_t seen = 0;
  while (seen < 2) {
    auto batch = run(scheduler_->recv_batch(100));
    ASSERT_TRUE(batch.ok());
    seen += batch->size();
  }
  EXPECT_EQ(counters().wire_sends_to_scheduler.load() - sends_before, 1u);
}

// A scheduler connection whose batch sends fail; receiving waits for good.
class BrokenSends final : public comm::Comm {
 public:
  comm::Task<comm::CommStatus> send(Message) const override { co_return comm::CommStatus(); }
  comm::Task<comm::CommResult<Message>> recv() const override {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return comm::CommError::channel_closed();
  }
  comm::Task<comm::CommStatus> send_batch(std::vector<Message>) const override {
    ++batch_sends;
    co_return comm::CommError::io("broken pipe");
  }
  comm::Task<comm::CommResult<std::vector<Message>>> recv_batch(size_t) const override {
    auto one = co_await recv();
    if (!one.ok()) co_return std::move(one).error();
    std::vector<Message> out;
    out.push_back(std::move(one).value());
    co_return out;
  }
  void close() const override { closed = true; }

  mutable int batch_sends = 0;
  mutable bool closed = false;
};

TEST_F(WorkerFixture, AFailedBatchSendClosesTheConnectionAndEndsTheRun) {
  auto broken = std::make_shared<BrokenSends>();
  worker_ = std::make_unique<Worker>(WorkerInit{loop_, pool_, transport_, broken, transport_->new_address(), 1,
                                                std::nullopt, std::nullopt, false, counting_callbacks(), {}, {}, {}, {}, {}});
  auto out = worker_->outbound();
  ASSERT_TRUE(out.send(OutboundMessage{SchedulerMessage(SchedulerMessage::Heartbeat{worker_->address(), {}})}));
  launch();
  run_until([&] { return run_done(); });
  EXPECT_EQ(ended_by(), std::optional(LoopId::kSender));
  EXPECT_TRUE(broken->closed);
  EXPECT_EQ(broken->batch_sends, 1);
  // Queued after the failure: never attempted.
  EXPECT_FALSE(out.send(OutboundMessage{SchedulerMessage(SchedulerMessage::Heartbeat{worker_->address(), {}})}));
  EXPECT_EQ(broken->batch_sends, 1);
  EXPECT_TRUE(log_.has(str_cat("lifecycle:worker ", worker_->address().view(),
                               " failed to send scheduler messages; closing scheduler connection: Io(\"broken pipe\")")))
      << log_.dump();
}

}  // namespace
}  // namespace lorvik::worker::testing
