// How a batch of queued reports becomes wire messages, and how the sender
// loop cuts the queue into batches.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

OutboundMessage finished(std::string key) {
  TaskFinishedSpec spec;
  spec.key = Key(key);
  return OutboundMessage{OutboundMessage::TaskFinished{std::move(spec)}};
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

TEST_P(Merge, RunsOfOneKindBecomeOneMessageInTheirPlace) {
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
  for (const auto& wire : out) {
    const SchedulerMessage& m = std::get<Message::ToScheduler>(wire).msg;
    if (auto* f = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
      EXPECT_EQ(f->worker, SharedString("tcp://w:1"));
      // Each run's list is allocated once, at its length.
      EXPECT_EQ(f->tasks.capacity(), f->tasks.size());
    }
    if (auto* d = std::get_if<SchedulerMessage::DataForClients>(&m)) {
      EXPECT_EQ(d->data.capacity(), d->data.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, Merge,
    ::testing::Values(MergeCase{"empty", "", {}},
                      // A heartbeat splits a run of finished tasks.
                      MergeCase{"split_by_heartbeat", "fffhff", {"F3", "H", "F2"}},
                      // Alternating kinds never merge.
                      MergeCase{"alternating", "fdfd", {"F1", "D1", "F1", "D1"}},
                      MergeCase{"client_run", "ddd", {"D3"}},
                      // Runs long enough that growing a list a push at a
                      // time would leave spare room.
                      MergeCase{"long_runs", "fffffhdddddf", {"F5", "H", "D5", "F1"}},
                      MergeCase{"heartbeats_alone", "hh", {"H", "H"}}),
    [](const auto& info) { return info.param.name; });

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
                                                std::nullopt, std::nullopt, false, counting_callbacks(), {}, {}, {}});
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
