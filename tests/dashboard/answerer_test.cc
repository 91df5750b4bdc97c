// The answerer on the scheduler thread, the update publisher and the
// scheduler's log drain, each run on an event loop of its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/util/text.h"
#include "dashboard/fake_process.h"
#include "dashboard/report_fixture.h"
#include "runtime/event_loop.h"
#include "runtime/interval.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/observability/tasks.h"

namespace lorvik::scheduler::observability {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kTimeout = std::chrono::seconds(10);

template <class Reply>
std::optional<Reply> receive(runtime::EventLoop& loop, runtime::OneshotReceiver<Reply>& rx) {
  auto got = loop.block_on_for(
      [](runtime::OneshotReceiver<Reply>& r) -> asio::awaitable<std::optional<Reply>> {
        auto [ec, v] = co_await r.async_recv(asio::as_tuple(asio::use_awaitable));
        co_return v;
      }(rx),
      kTimeout);
  if (!got) throw std::runtime_error("no reply in time");
  return std::move(*got);
}

class Answerer : public testing::ReportFixture {
 protected:
  runtime::EventLoop loop;
};

TEST_F(Answerer, QueueRefusesTheSeventeenthRequestWithoutWaiting) {
  auto [tx, rx] = request_queue();
  std::vector<runtime::OneshotReceiver<ProgressReport>> replies;
  for (size_t i = 0; i < kRequestQueueCapacity; ++i) {
    auto [reply_tx, reply_rx] = runtime::oneshot<ProgressReport>();
    ASSERT_EQ(tx.try_send(Request<report::Progress>{{}, std::move(reply_tx)}), runtime::TrySendError::kNone);
    replies.push_back(std::move(reply_rx));
  }
  auto [reply_tx, reply_rx] = runtime::oneshot<ProgressReport>();
  EXPECT_EQ(tx.try_send(Request<report::Progress>{{}, std::move(reply_tx)}), runtime::TrySendError::kFull);
  // The refused request's reply sender went with it.
  EXPECT_FALSE(receive(loop, reply_rx).has_value());
}

TEST_F(Answerer, AnswersWhatWasQueuedBeforeTheLastSenderWentAndThenEnds) {
  add_worker("tcp://a:1");
  auto [tx, rx] = request_queue();
  auto [progress_tx, progress_rx] = runtime::oneshot<ProgressReport>();
  auto [workers_tx, workers_rx] = runtime::oneshot<WorkerListReport>();
  auto [detail_tx, detail_rx] = runtime::oneshot<std::optional<WorkerDetailReport>>();
  auto [gone_tx, gone_rx] = runtime::oneshot<WorkerListReport>();
  ASSERT_EQ(tx.try_send(Request<report::Progress>{{}, std::move(progress_tx)}), runtime::TrySendError::kNone);
  ASSERT_EQ(tx.try_send(Request<report::Workers>{{}, std::move(gone_tx)}), runtime::TrySendError::kNone);
  ASSERT_EQ(tx.try_send(Request<report::WorkerDetail>{{"tcp://nobody:1", 50}, std::move(detail_tx)}),
            runtime::TrySendError::kNone);
  ASSERT_EQ(tx.try_send(Request<report::Workers>{{}, std::move(workers_tx)}), runtime::TrySendError::kNone);
  { auto dropped = std::move(gone_rx); }  // this requester went away
  { auto last = std::move(tx); }           // every sender gone

  auto done = loop.block_on_for(run_answerer(std::move(rx), direct_access(st)), kTimeout);
  ASSERT_TRUE(done.has_value());  // the loop ended on its own
  auto progress = receive(loop, progress_rx);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->workers.size(), 1u);
  EXPECT_GT(progress->timestamp_ms, 1'600'000'000'000u);
  auto detail = receive(loop, detail_rx);
  ASSERT_TRUE(detail.has_value());        // a reply came...
  EXPECT_FALSE(detail->has_value());      // ...saying the worker is unknown
  auto workers = receive(loop, workers_rx);
  ASSERT_TRUE(workers.has_value());
  EXPECT_EQ(workers->workers[0].address, "tcp://a:1");
}

// Holds every thread of the report pool until released, so that a test
// decides when the graph builds run.
class PoolGate {
 public:
  explicit PoolGate(const asio::any_io_executor& ex) {
    for (int i = 0; i < 2; ++i) {
      report_pool().async_run(
          [this] {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, kTimeout, [this] { return open_; });
            --held_;
            changed_.notify_all();
          },
          asio::bind_executor(ex, [](auto, auto) {}));
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kTimeout, [this] { return held_ == 2; });
  }
  // The pool's threads still read the gate as they leave it: it goes only
  // once both have.
  ~PoolGate() {
    open();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kTimeout, [this] { return held_ == 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// The snapshot's columns are collected under one borrow per build; the rest
// runs on the pool. Requests that arrive while a build runs share its text;
// a request whose requester is gone starts nothing.
TEST_F(Answerer, GraphRequestsWhileOneBuildRunsShareItAndAbandonedOnesStartNone) {
  ingest({spec("a-1"), spec("b-1", {"a-1"})});
  int borrows = 0;
  StateAccess counting = [&](const std::function<void(SchedulerState&)>& f) {
    ++borrows;
    f(st);
  };
  auto [tx, rx] = request_queue();
  auto ask = [&tx = tx] {
    auto [reply_tx, reply_rx] = runtime::oneshot<SharedJson>();
    EXPECT_EQ(tx.try_send(Request<report::Graph>{{}, std::move(reply_tx)}), runtime::TrySendError::kNone);
    return std::move(reply_rx);
  };
  std::vector<runtime::OneshotReceiver<SharedJson>> replies;
  {
    PoolGate gate(loop.executor());
    { auto gone = ask(); }  // abandoned before the answerer takes it
    for (int i = 0; i < 3; ++i) replies.push_back(ask());
    runtime::spawn_detached(loop.executor(), run_answerer(std::move(rx), counting), "answerer");
    loop.run_for(50ms);
    loop.restart();
    EXPECT_EQ(borrows, 1);
  }
  std::vector<SharedJson> texts;
  for (auto& r : replies) {
    auto got = receive(loop, r);
    ASSERT_TRUE(got.has_value());
    texts.push_back(*got);
  }
  EXPECT_EQ(texts[0].get(), texts[1].get());
  EXPECT_EQ(texts[0].get(), texts[2].get());
  EXPECT_EQ(*texts[0], *graph_json(collect_graph(st, boost::json::parse(*texts[0]).at("timestamp_ms").to_number<uint64_t>())));
  // Once that build is done, the next request gets a build of its own.
  auto later = ask();
  auto got = receive(loop, later);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->get(), texts[0].get());
  EXPECT_EQ(borrows, 2);
}

TEST(Timestamp, WholeMillisecondsAndZeroBeforeTheEpoch) {
  EXPECT_EQ(timestamp_ms_of(1'700'000'000'123'999'999), 1'700'000'000'123u);
  EXPECT_EQ(timestamp_ms_of(-5), 0u);
  EXPECT_EQ(timestamp_ms_of(0), 0u);
}

class Publisher : public testing::ReportFixture {
 protected:
  void record_task(const std::string& key) {
    TaskStreamEvent e;
    e.key = Key(key);
    e.worker = SharedString("tcp://a:1");
    e.startstops.push_back(Startstop{StartstopAction::Compute, 1, 2});
    st.task_stream_buffer().record(std::move(e));
  }
  runtime::EventLoop loop;
};

TEST_F(Publisher, BuildsOnlyWhileSubscribedAndCarriesWhatAccumulated) {
  auto [updates, first] = update_channel();
  { auto unsubscribe = std::move(first); }
  record_task("inc-1");
  // The publisher's builds are timed in the state's registry.
  const metrics::Timer& builds = st.tables().cells.metrics->block<UpdateMetrics>()->dashboard_update;
  const uint64_t builds_before = builds.count.load();
  runtime::spawn_detached(loop.executor(), run_dashboard_updates(updates, direct_access(st), {}, 2ms), "publisher");
  loop.run_for(30ms);  // several ticks with nobody subscribed
  loop.restart();
  EXPECT_EQ(builds.count.load(), builds_before);
  EXPECT_EQ(st.task_stream_buffer().events.size(), 1u);  // not drained

  auto rx = updates.subscribe();
  std::optional<SharedUpdate> got;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    loop.run_for(1ms);
    loop.restart();
    if (auto r = rx.try_recv(); r && r->is_value()) got = r->value();
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ((*got)->task_stream.size(), 1u);
  EXPECT_EQ((*got)->task_stream[0].key, "inc-1");
  EXPECT_GT(builds.count.load(), builds_before);
}

// An update carries the process reading handed over since the previous
// update, stamped with its own build time; without one (the first update, or
// nobody refreshed since) it reads /proc at the build.
TEST_F(Publisher, CarriesTheReadingHandedOverSinceThePreviousUpdate) {
  lorvik::testing::FakeProcessFiles proc;
  auto process = proc.hand_off();
  auto [updates, first] = update_channel();
  { auto unsubscribe = std::move(first); }
  auto rx = updates.subscribe();
  // Long enough that a handed-over reading stays within the two-period bound
  // on a loaded machine.
  runtime::spawn_detached(loop.executor(), run_dashboard_updates(updates, direct_access(st), {nullptr, process}, 200ms),
                          "publisher");
  // Builds run only while the test runs the loop; a loaded machine may let
  // one run of it build twice, so an update is picked by when it was built.
  const auto time_of = [](const SharedUpdate& u) { return u->scheduler_timeseries.back().timestamp_ns; };
  const auto next_update = [&]() -> SharedUpdate {
    const uint64_t since = now_ns();
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      loop.run_for(1ms);
      loop.restart();
      while (auto r = rx.try_recv()) {
        if (r->is_value() && time_of(r->value()) >= since) return r->value();
      }
    }
    return nullptr;
  };
  const auto rss_of = [](const SharedUpdate& u) { return u->scheduler_timeseries.back().memory_bytes; };

  proc.set_pages(2);
  SharedUpdate u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(rss_of(u), proc.bytes_of(2));  // read at the build
  EXPECT_EQ(u->status.memory_total, 2048u * 1024);

  // The dashboard thread's part: the reading the build asked for.
  // (An update stamped with the reading's time instead of its build's would
  // be passed over as built before the call, and the next one read 4 pages.)
  proc.set_pages(3);
  ASSERT_TRUE(process->refresh_if_asked());
  proc.set_pages(4);
  u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(rss_of(u), proc.bytes_of(3));

  // Nobody refreshed since: read at the build again.
  u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(rss_of(u), proc.bytes_of(4));
}

// The publisher refills the updates the channel has dropped: never one a
// receiver still holds, whose contents stay as they were sent.
TEST_F(Publisher, RefillsOnlyUpdatesNobodyHolds) {
  auto [updates, first] = update_channel();
  { auto unsubscribe = std::move(first); }
  auto rx = updates.subscribe();
  record_task("inc-1");
  runtime::spawn_detached(loop.executor(), run_dashboard_updates(updates, direct_access(st), {}, 1ms), "publisher");
  SharedUpdate held;
  std::set<const DashboardUpdate*> seen;
  bool refilled = false;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!refilled && std::chrono::steady_clock::now() < deadline) {
    loop.run_for(1ms);
    loop.restart();
    while (auto r = rx.try_recv()) {
      if (!r->is_value()) continue;
      SharedUpdate u = r->value();
      if (!held) {
        held = u;
        continue;
      }
      ASSERT_NE(u.get(), held.get()) << "a held update was refilled";
      if (!seen.insert(u.get()).second) refilled = true;
      EXPECT_TRUE(u->task_stream.empty());
    }
  }
  ASSERT_TRUE(refilled) << "no update came back for a refill";
  ASSERT_EQ(held->task_stream.size(), 1u);
  EXPECT_EQ(held->task_stream[0].key, "inc-1");
}

// The publisher's updates have their spans walked for when first read. Most
// are never read here: the channel drops them unread and they come back for
// a refill. Each span must still be in exactly the update built after it,
// so the updates read see runs of spans, in order, never one twice.
TEST_F(Publisher, UpdatesDroppedUnreadLeaveTheSpansOfTheReadOnesInOrder) {
  disable_tracing();
  enable_tracing(100'000);
  auto [updates, first] = update_channel();
  { auto unsubscribe = std::move(first); }
  auto rx = updates.subscribe();
  runtime::spawn_detached(loop.executor(), run_dashboard_updates(updates, direct_access(st), {}, 1ms), "publisher");
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(str_cat("scheduler.s", 1'000'000 + i));
  size_t recorded = 0;
  size_t received = 0;
  std::vector<std::vector<std::string>> read;  // the spans of each update read, in order
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while ((recorded < names.size() || received < 500) && std::chrono::steady_clock::now() < deadline) {
    if (recorded < names.size()) record_timing_span(intern_span_name(names[recorded++]), 1, 2, {}, std::nullopt, {});
    loop.run_for(1ms);
    loop.restart();
    while (auto r = rx.try_recv()) {
      if (!r->is_value()) continue;
      // Runs of 80 unread, more than the channel holds, then one in five
      // of the next 20 read.
      if (++received % 100 < 80 || received % 5 != 0) continue;
      const auto json = boost::json::parse(update_json(*r->value())).as_object();
      std::vector<std::string> spans;
      for (const auto& span : json.at("scheduler_stream").as_array()) {
        spans.emplace_back(span.as_object().at("name").as_string());
      }
      read.push_back(std::move(spans));
    }
  }
  disable_tracing();
  ASSERT_GE(received, 500u) << "too few updates for the channel to drop any";
  std::string last;
  size_t seen = 0;
  for (const auto& spans : read) {
    for (size_t i = 0; i < spans.size(); ++i) {
      // Names of one width: text order is recording order.
      EXPECT_GT(spans[i], last) << "a span out of order or twice";
      if (i > 0) {
        EXPECT_EQ(std::stoul(spans[i].substr(1)), std::stoul(spans[i - 1].substr(1)) + 1)
            << "an update missing a span between two of its own";
      }
      last = spans[i];
      ++seen;
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST_F(Publisher, LogDrainKeepsTheNewestEntriesAndCountsErrors) {
  Settings settings;
  settings.log_buffer_capacity = 3;
  SchedulerState small(settings, clock);
  auto [layer, receiver] = LogCaptureLayer::create(std::nullopt);
  const LogLevel levels[] = {LogLevel::Info, LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Error};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(layer->offer(LogEntry{uint64_t(i), levels[i], "lorvik", std::to_string(i), {}}));
  runtime::spawn_detached(loop.executor(), run_scheduler_log_drain(std::move(receiver), direct_access(small)),
                          "log drain");
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (small.log_buffer().total() < 5 && std::chrono::steady_clock::now() < deadline) {
    loop.run_for(1ms);
    loop.restart();
  }
  ASSERT_EQ(small.log_buffer().total(), 5u);
  EXPECT_EQ(small.log_buffer().size(), 3u);
  EXPECT_EQ(small.log_buffer().errors(), 2u);
  LogQuery all;
  all.limit = 10;
  auto kept = small.log_buffer().query(all);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().message, "2");
  EXPECT_EQ(kept.back().message, "4");
  // With the capture layer gone the drain keeps ticking over an empty queue.
  layer.reset();
  loop.run_for(20ms);
  loop.restart();
  EXPECT_EQ(small.log_buffer().total(), 5u);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
