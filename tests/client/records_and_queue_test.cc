// The client's C++ half without Python: how queued messages become written
// batches, how received batches change the shared records, and the
// connection thread against a scheduler stand-in on the in-process channel.
#include "client/connection.h"
#include "client/records.h"
#include "client/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "comm/channel.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"

namespace lorvik::client {
namespace {

using namespace std::chrono_literals;

// Polls `done()` for up to ten seconds.
template <class Pred>
bool wait_until(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `task` on `loop` for up to ten seconds; fails the test on a time-out.
template <class T>
T run(runtime::EventLoop& loop, boost::asio::awaitable<T> task) {
  auto out = loop.block_on_for(std::move(task), 10s);
  if (!out) throw std::runtime_error("timed out");
  return std::move(*out);
}
using scheduler_message::ClientDesires;
using scheduler_message::ClientReleasesKeys;
using scheduler_message::UpdateGraph;

Message graph(size_t n, std::string client = "c", std::optional<std::string> group = std::nullopt) {
  UpdateGraph g;
  for (size_t i = 0; i < n; ++i) {
    TaskSpec t;
    t.key = Key(str_cat("t", i));
    g.tasks.push_back(t);
    g.keys.push_back(t.key);
  }
  g.client = SharedString(client);
  if (group) g.group = SharedString(*group);
  return Message::ToScheduler{SchedulerMessage(std::move(g))};
}

Message releases(size_t n, std::string client = "c") {
  ClientReleasesKeys r;
  for (size_t i = 0; i < n; ++i) r.keys.push_back(Key(str_cat("k", i)));
  r.client = SharedString(client);
  return Message::ToScheduler{SchedulerMessage(std::move(r))};
}

Message desires() { return Message::ToScheduler{SchedulerMessage(ClientDesires{{Key("k")}, SharedString("c")})}; }

// What a batch holds, message by message: "G<n>" a graph update of n items,
// "R<n>" a release of n keys, "D" a desire.
std::string shape(const std::vector<Message>& batch) {
  std::string out;
  for (const auto& m : batch) {
    const auto& sm = std::get<Message::ToScheduler>(m).msg;
    if (auto* g = std::get_if<UpdateGraph>(&sm)) {
      out += str_cat("G", std::max(g->tasks.size(), g->keys.size()), " ");
    } else if (auto* r = std::get_if<ClientReleasesKeys>(&sm)) {
      out += str_cat("R", r->keys.size(), " ");
    } else {
      out += "D ";
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Drains `queued` into batches the way the send loop does.
std::vector<std::string> batches(std::deque<Message> queued) {
  std::vector<std::string> out;
  std::optional<Message> carry;
  auto next = [&]() -> std::optional<Message> {
    if (queued.empty()) return std::nullopt;
    Message m = std::move(queued.front());
    queued.pop_front();
    return m;
  };
  for (;;) {
    std::optional<Message> first = std::move(carry);
    carry.reset();
    if (!first) first = next();
    if (!first) break;
    auto batch = next_send_batch(carry, std::move(*first), next);
    if (!batch.empty()) out.push_back(shape(batch));
  }
  return out;
}

struct BatchCase {
  std::string name;
  std::function<std::deque<Message>()> queue;
  std::vector<std::string> expected;
};

class SendBatching : public ::testing::TestWithParam<BatchCase> {};

TEST_P(SendBatching, SplitsQueuedMessagesIntoWrittenBatches) {
  EXPECT_EQ(batches(GetParam().queue()), GetParam().expected);
}

std::deque<Message> repeat(size_t n, const std::function<Message()>& make) {
  std::deque<Message> q;
  for (size_t i = 0; i < n; ++i) q.push_back(make());
  return q;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendBatching,
    ::testing::Values(
        BatchCase{"ten_single_graphs_merge", [] { return repeat(10, [] { return graph(1); }); }, {"G10"}},
        BatchCase{"two_large_graphs_stay_apart", [] { return repeat(2, [] { return graph(600); }); }, {"G600", "G600"}},
        BatchCase{"graphs_merge_up_to_a_thousand", [] { return repeat(1500, [] { return graph(1); }); },
                  {"G1000", "G500"}},
        BatchCase{"grouped_graph_never_merges",
                  [] {
                    std::deque<Message> q;
                    q.push_back(graph(1));
                    q.push_back(graph(1, "c", "grp"));
                    q.push_back(graph(1));
                    return q;
                  },
                  {"G1", "G1", "G1"}},
        BatchCase{"other_clients_graph_is_not_merged",
                  [] {
                    std::deque<Message> q;
                    q.push_back(graph(1, "a"));
                    q.push_back(graph(1, "b"));
                    return q;
                  },
                  {"G1", "G1"}},
        BatchCase{"empty_graph_goes_alone",
                  [] {
                    std::deque<Message> q;
                    q.push_back(graph(0));
                    q.push_back(graph(1));
                    return q;
                  },
                  {"G0", "G1"}},
        BatchCase{"single_releases_cap_at_a_thousand_keys", [] { return repeat(2500, [] { return releases(1); }); },
                  {"R1000", "R1000", "R500"}},
        BatchCase{"one_large_release_splits", [] { return repeat(1, [] { return releases(2500); }); },
                  {"R1000", "R1000", "R500"}},
        BatchCase{"empty_release_is_dropped", [] { return repeat(1, [] { return releases(0); }); },
                  std::vector<std::string>{}},
        BatchCase{"graph_behind_other_messages_waits_its_turn",
                  [] {
                    std::deque<Message> q;
                    q.push_back(desires());
                    q.push_back(graph(1));
                    return q;
                  },
                  {"D", "G1"}}),
    [](const auto& info) { return info.param.name; });

// The 100-message cap, checked by count (the shape string of 100 desires is long).
TEST(SendBatchingCap, HundredMessagesPerBatch) {
  std::deque<Message> q = repeat(250, desires);
  std::optional<Message> carry;
  std::vector<size_t> sizes;
  auto next = [&]() -> std::optional<Message> {
    if (q.empty()) return std::nullopt;
    Message m = std::move(q.front());
    q.pop_front();
    return m;
  };
  while (auto first = next()) {
    sizes.push_back(next_send_batch(carry, std::move(*first), next).size());
    ASSERT_FALSE(carry);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
}

// Released keys gathered in the client's sending end, against the messages
// queued around them: what the send loop takes, and the batches it writes.
struct SendEnd {
  std::shared_ptr<GatheredReleases> gathered = std::make_shared<GatheredReleases>();
  runtime::Receiver<Message> queue;
  std::optional<ClientBackend> backend;

  SendEnd() {
    auto [tx, rx] = runtime::unbounded_channel<Message>();
    queue = std::move(rx);
    backend.emplace(std::move(tx), gathered);
  }
  void release(std::string_view key, std::string client = "c") { backend->release(Key(key), SharedString(client)); }
  // Everything the send loop would take now, in order.
  std::deque<Message> take_all() {
    runtime::Ring<Message> taken;
    while (gathered->take(queue, taken, 7) > 0) {
    }
    std::deque<Message> out;
    for (; !taken.empty(); taken.pop_front()) out.push_back(std::move(taken.front()));
    return out;
  }
};

// Each taken message with its keys: "R:a,b", "D:k", "G<n>".
std::vector<std::string> listing(const std::deque<Message>& taken) {
  std::vector<std::string> out;
  for (const auto& m : taken) {
    const auto& sm = std::get<Message::ToScheduler>(m).msg;
    auto keys = [](const std::vector<Key>& ks) {
      std::string t;
      for (const Key& k : ks) t += str_cat(t.empty() ? "" : ",", k.view());
      return t;
    };
    if (auto* r = std::get_if<ClientReleasesKeys>(&sm)) {
      out.push_back(str_cat("R", std::string(r->client.view()), ":", keys(r->keys)));
    } else if (auto* d = std::get_if<ClientDesires>(&sm)) {
      out.push_back(str_cat("D:", keys(d->keys)));
    } else {
      out.push_back(shape({m}));
    }
  }
  return out;
}

Message desire(std::string_view key) {
  return Message::ToScheduler{SchedulerMessage(ClientDesires{{Key(key)}, SharedString("c")})};
}

struct GatherCase {
  std::string name;
  std::function<void(SendEnd&)> act;
  // What the loop takes (an empty release is the wake-up the batching drops).
  std::vector<std::string> taken;
};

class ReleaseGathering : public ::testing::TestWithParam<GatherCase> {};

TEST_P(ReleaseGathering, GatheredKeysKeepTheirPlaceAmongQueuedMessages) {
  SendEnd end;
  GetParam().act(end);
  EXPECT_EQ(listing(end.take_all()), GetParam().taken);
  EXPECT_TRUE(end.take_all().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseGathering,
    ::testing::Values(
        GatherCase{"releases_gather_into_one_message",
                   [](SendEnd& e) {
                     e.release("a");
                     e.release("b");
                     e.release("a");
                   },
                   {"Rc:", "Rc:a,b,a"}},
        // A key released and then asked for again: the release must not
        // arrive after the new request.
        GatherCase{"a_later_send_goes_after_the_gathered_keys",
                   [](SendEnd& e) {
                     e.release("a");
                     ASSERT_FALSE(e.backend->send(desire("a")));
                     e.release("b");
                   },
                   {"Rc:", "Rc:a", "D:a", "Rc:", "Rc:b"}},
        GatherCase{"an_earlier_send_goes_before_them",
                   [](SendEnd& e) {
                     ASSERT_FALSE(e.backend->send(desire("a")));
                     e.release("a");
                   },
                   {"D:a", "Rc:", "Rc:a"}},
        GatherCase{"another_client_starts_a_new_message",
                   [](SendEnd& e) {
                     e.release("a", "c");
                     e.release("b", "d");
                   },
                   {"Rc:", "Rc:a", "Rd:", "Rd:b"}}),
    [](const auto& info) { return info.param.name; });

TEST(ReleaseGathering, ManyReleasesLeaveInBatchesOfAThousandKeys) {
  SendEnd end;
  for (size_t i = 0; i < 2500; ++i) end.release(str_cat("k", i));
  auto taken = end.take_all();
  EXPECT_EQ(batches(taken), (std::vector<std::string>{"R1000", "R1000", "R500"}));
  // Every key once, in the order released.
  size_t next = 0;
  for (const auto& m : taken) {
    for (const Key& k : std::get<ClientReleasesKeys>(std::get<Message::ToScheduler>(m).msg).keys) {
      ASSERT_EQ(k.view(), str_cat("k", next++));
    }
  }
  EXPECT_EQ(next, 2500u);
}

TEST(ReleaseGathering, AClosedQueueDropsReleasesAndRefusesSends) {
  SendEnd end;
  end.queue = runtime::Receiver<Message>();
  end.release("a");
  EXPECT_EQ(end.backend->send(desire("a")), "Failed to send: channel closed");
}

// The loop taking while another thread releases each key and then asks for
// it again: releases and requests must leave in the order they were made,
// however the two threads interleave.
TEST(ReleaseGathering, ReleasesRacingTheLoopStayAheadOfLaterSends) {
  SendEnd end;
  constexpr size_t kKeys = 20000;
  std::atomic<bool> finished{false};
  std::thread producer([&] {
    for (size_t i = 0; i < kKeys; ++i) {
      end.release(str_cat("k", i));
      ASSERT_FALSE(end.backend->send(desire(str_cat("k", i))));
    }
    finished = true;
  });
  std::vector<std::string> seen;  // "R<key>" / "D<key>" in the order taken
  auto take_some = [&] {
    runtime::Ring<Message> taken;
    const size_t n = end.gathered->take(end.queue, taken, 3);
    for (; !taken.empty(); taken.pop_front()) {
      const auto& sm = std::get<Message::ToScheduler>(taken.front()).msg;
      if (auto* r = std::get_if<ClientReleasesKeys>(&sm)) {
        for (const Key& k : r->keys) seen.push_back(str_cat("R", k.view()));
      } else {
        seen.push_back(str_cat("D", std::get<ClientDesires>(sm).keys.at(0).view()));
      }
    }
    return n;
  };
  // Taking as fast as it can, so that takes fall between a release and its
  // send; bounded by a deadline should the producer stall.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!finished.load() && std::chrono::steady_clock::now() < deadline) take_some();
  producer.join();
  while (take_some() > 0) {
  }
  // One producer: everything leaves in the order it was made.
  ASSERT_EQ(seen.size(), 2 * kKeys);
  for (size_t i = 0; i < kKeys; ++i) {
    ASSERT_EQ(seen[2 * i], str_cat("Rk", i));
    ASSERT_EQ(seen[2 * i + 1], str_cat("Dk", i));
  }
}

Message to_client(ClientMessage m) { return Message::ToClient{SharedString("c"), std::move(m)}; }

SerializedValue value_of(std::string_view text) {
  SerializedValue v;
  v.header = Bytes(text.begin(), text.end());
  return v;
}

TEST(ReceiveApply, StoresOutcomesWakesSlotsAndKeepsTheFirstError) {
  SharedRecords r;
  auto a = r.register_slot(Key("a"));
  auto b = r.register_slot(Key("b"));
  const uint64_t g0 = r.batch.current();
  std::vector<Message> batch;
  batch.push_back(to_client(client_message::TaskErred{Key("a"), Bytes{1}}));
  batch.push_back(to_client(client_message::TaskErred{Key("x"), Bytes{2}}));
  batch.push_back(to_client(client_message::KeyInMemory{Key("b")}));
  batch.push_back(to_client(client_message::TaskResult{Key("nobody"), value_of("v")}));
  r.apply_batch(std::move(batch));
  EXPECT_TRUE(a->is_done());
  EXPECT_TRUE(b->is_done());
  EXPECT_EQ(r.batch.current(), g0 + 1);
  ASSERT_TRUE(r.first_error);
  EXPECT_EQ(r.first_error->first, Key("a"));
  EXPECT_TRUE(r.results.contains(Key("nobody")));  // stored without a slot
  EXPECT_FALSE(r.results.contains(Key("b")));       // a notice stores nothing

  // A restart in the same batch as a result: the result lands after the clear.
  std::vector<Message> next;
  next.push_back(to_client(client_message::ClusterRestarted{}));
  next.push_back(to_client(client_message::TaskResult{Key("c"), value_of("w")}));
  r.apply_batch(std::move(next));
  EXPECT_EQ(r.restart_epoch.load(), 1u);
  EXPECT_EQ(r.results.size(), 1u);
  EXPECT_TRUE(r.results.contains(Key("c")));
  EXPECT_FALSE(r.first_error);
}

// Each batch delivers only its own keys, whatever the batches before it
// held: a large one (past the room kept between batches), an erred one, or
// one of in-memory notices only.
TEST(ReceiveApply, ABatchDeliversNoKeyOfAnEarlierBatch) {
  SharedRecords r;
  std::vector<Message> first;
  std::vector<std::pair<SharedString, SerializedValue>> many;
  for (int i = 0; i < 5000; ++i) many.emplace_back(Key(str_cat("m", i)), value_of("v"));
  first.push_back(to_client(client_message::TaskResults{std::move(many)}));
  first.push_back(to_client(client_message::KeyInMemory{Key("a")}));
  first.push_back(to_client(client_message::TaskErred{Key("e"), Bytes{1}}));
  r.apply_batch(std::move(first));
  ASSERT_TRUE(r.first_error);
  r.first_error.reset();
  r.results.clear();
  // Fresh slots for the keys already delivered: only a new delivery wakes them.
  auto a = r.register_slot(Key("a"));
  auto m0 = r.register_slot(Key("m0"));
  auto e = r.register_slot(Key("e"));
  auto b = r.register_slot(Key("b"));
  std::vector<Message> second;
  second.push_back(to_client(client_message::KeyInMemory{Key("b")}));
  r.apply_batch(std::move(second));
  EXPECT_TRUE(b->is_done());
  EXPECT_FALSE(a->is_done());
  EXPECT_FALSE(m0->is_done());
  EXPECT_FALSE(e->is_done());
  EXPECT_TRUE(r.results.empty());
  EXPECT_FALSE(r.first_error);
}

TEST(ReceiveApply, RepliesOnlyBatchesWakeNothing) {
  SharedRecords r;
  auto slot = r.restart_waiters.enter(7);
  const uint64_t g0 = r.batch.current();
  std::vector<Message> batch;
  batch.push_back(to_client(client_message::RestartComplete{7}));
  batch.push_back(to_client(client_message::RestartComplete{8}));  // no waiter: dropped
  r.apply_batch(std::move(batch));
  EXPECT_EQ(r.batch.current(), g0);
  EXPECT_TRUE(slot->value);
  EXPECT_EQ(r.restart_waiters.size(), 0u);
}

// What a given-up submission kept goes when its reply comes, whichever of
// the two happens first; a reply a waiter takes leaves it alone.
TEST(ReceiveApply, AGivenUpSubmissionLetsGoWhenItsReplyComes) {
  auto kept = [] { return std::make_shared<int>(1); };
  {
    SharedRecords r;
    auto held = kept();
    std::weak_ptr<int> watch = held;
    r.abandon_submission(3, std::move(held));
    EXPECT_FALSE(watch.expired());
    std::vector<Message> batch;
    batch.push_back(to_client(client_message::SubmissionIngested{3}));
    r.apply_batch(std::move(batch));
    EXPECT_TRUE(watch.expired());
  }
  {
    SharedRecords r;
    std::vector<Message> batch;
    batch.push_back(to_client(client_message::SubmissionFailed{4, Bytes{'x'}, true}));  // before it was given up
    r.apply_batch(std::move(batch));
    auto held = kept();
    std::weak_ptr<int> watch = held;
    r.abandon_submission(4, std::move(held));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(r.abandoned.empty());
  }
  {
    SharedRecords r;
    auto held = kept();
    std::weak_ptr<int> watch = held;
    r.abandon_submission(5, std::move(held));
    r.mark_disconnected();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(FutureRecords, TheLastFutureToGoDropsTheStoredOutcome) {
  SharedRecords r;
  r.register_slot(Key("k"));
  r.future_made(Key("k"));
  r.future_made(Key("k"));
  std::vector<Message> batch;
  batch.push_back(to_client(client_message::TaskResult{Key("k"), value_of("v")}));
  r.apply_batch(std::move(batch));
  r.future_gone(Key("k"));
  EXPECT_TRUE(r.results.contains(Key("k")));
  r.future_gone(Key("k"));
  EXPECT_FALSE(r.results.contains(Key("k")));
  EXPECT_FALSE(r.futures.contains(Key("k")));
}

// Work the records queue for the connection thread, held until `run`.
struct HeldWork {
  std::vector<std::function<void()>> queued;
  size_t posts = 0;

  void hold(SharedRecords& r) {
    r.background.set_post([this](std::function<void()> work) {
      ++posts;
      queued.push_back(std::move(work));
    });
  }
  void run() {
    for (auto& work : std::exchange(queued, {})) work();
  }
};

// Futures dropped by Python in a run are counted out later, by work queued
// for the connection thread; until that runs, the records must still act as
// if each drop had been counted out where it happened. Every drop here is
// in a run (one after a quiet spell is below). Steps: "~k" (a future of k
// goes, counted out later), "+k" (k is registered again), "=k" (a future of
// k is made), "run" (the queued work runs). The background is `held` (work
// queued, not yet run) or absent (no connection thread: counted out at
// once). Key "k" starts with `futures` futures and a stored outcome.
struct LaterDropCase {
  std::string name;
  bool held;
  uint64_t futures;
  std::vector<std::string> steps;
  bool outcome_left;
  uint64_t live_left;  // 0: no record
  size_t posts;        // work queued for the connection thread
};

class LaterDrops : public ::testing::TestWithParam<LaterDropCase> {};

TEST_P(LaterDrops, CountOutAsADropWouldHaveWhereItHappened) {
  const LaterDropCase& c = GetParam();
  SharedRecords r;
  r.drop_run = std::chrono::nanoseconds::max();
  HeldWork held;
  if (c.held) held.hold(r);
  for (uint64_t i = 0; i < c.futures; ++i) r.register_futures({Key("k")});
  std::vector<Message> batch;
  batch.push_back(to_client(client_message::TaskResult{Key("k"), value_of("v")}));
  r.apply_batch(std::move(batch));
  for (const std::string& step : c.steps) {
    if (step == "run") {
      held.run();
    } else if (step[0] == '~') {
      r.future_gone_later(Key(step.substr(1)));
    } else if (step[0] == '+') {
      r.register_futures({Key(step.substr(1))});
    } else if (step[0] == '=') {
      r.future_made(Key(step.substr(1)));
    }
  }
  // Nothing queued may be left behind for good: what a stopping connection
  // thread does.
  r.background.set_post({});
  EXPECT_EQ(r.results.contains(Key("k")), c.outcome_left);
  auto it = r.futures.find(Key("k"));
  EXPECT_EQ(it == r.futures.end() ? 0 : it->second.live, c.live_left);
  EXPECT_EQ(held.posts, c.posts);
  r.settle_gone();
  EXPECT_TRUE(r.gone.empty());
}

INSTANTIATE_TEST_SUITE_P(
    FutureRecords, LaterDrops,
    ::testing::ValuesIn(std::vector<LaterDropCase>{
        {"NoConnectionThreadCountsOutAtOnce", false, 1, {"~k"}, false, 0, 0},
        {"QueuedUntilTheWorkRuns", true, 1, {"~k"}, true, 1, 1},
        {"TheWorkCountsOutTheLastFuture", true, 1, {"~k", "run"}, false, 0, 1},
        {"OneWorkForARunOfDrops", true, 3, {"~k", "~k", "~k", "run"}, false, 0, 1},
        {"AFutureLeftKeepsTheOutcome", true, 2, {"~k", "run"}, true, 1, 1},
        // A key dropped and submitted again starts afresh, not with the
        // outcome of its earlier run.
        {"RegisteredAgainBeforeTheWorkRuns", true, 1, {"~k", "+k"}, false, 1, 1},
        {"MadeAgainBeforeTheWorkRuns", true, 1, {"~k", "=k"}, false, 1, 1},
        {"DropsAfterAWorkRanQueueAnother", true, 2, {"~k", "run", "~k", "run"}, false, 0, 2},
    }),
    [](const auto& info) { return info.param.name; });

TEST(FutureRecords, ADropAfterAQuietSpellIsCountedOutAtOnce) {
  SharedRecords r;
  size_t posts = 0;
  r.background.set_post([&](std::function<void()>) { ++posts; });
  r.register_futures({Key("k")});
  std::vector<Message> batch;
  batch.push_back(to_client(client_message::TaskResult{Key("k"), value_of("v")}));
  r.apply_batch(std::move(batch));
  r.future_gone_later(Key("k"));
  EXPECT_FALSE(r.results.contains(Key("k")));
  EXPECT_FALSE(r.futures.contains(Key("k")));
  EXPECT_EQ(posts, 0u);
}

// Gathers running over the same keys: a gather that collected drops the
// stored outcome and slot of every key of its own that no other running
// gather holds, and one that failed drops nothing. Steps are "+<g> k,k"
// (gather g starts over those keys), "-<g>" (g collected and leaves), "x<g>"
// (g failed and leaves) and "~k" (a future of k goes). Every key starts with
// one future and a stored outcome.
struct GatherStepsCase {
  std::string name;
  std::vector<std::string> steps;
  std::string outcomes_left;  // keys still stored, in order
  std::string slots_left;     // keys whose record still holds a slot
  std::string records_left;   // keys still recorded at all
};

class GatherRecords : public ::testing::TestWithParam<GatherStepsCase> {};

std::vector<Key> keys_of(std::string_view list) {
  std::vector<Key> out;
  for (size_t at = 0; at < list.size();) {
    size_t end = std::min(list.find(',', at), list.size());
    out.emplace_back(std::string(list.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

TEST_P(GatherRecords, CollectedKeysGoUnlessAnotherGatherHoldsThem) {
  const std::vector<Key> all = keys_of("a,b,c");
  SharedRecords r;
  r.register_futures(all);
  std::vector<Message> batch;
  for (const Key& k : all) batch.push_back(to_client(client_message::TaskResult{k, value_of("v")}));
  r.apply_batch(std::move(batch));

  std::map<char, std::vector<Key>> keys;
  std::map<char, std::unique_ptr<GatherInProgress>> running;
  for (const std::string& step : GetParam().steps) {
    const char g = step[1];
    switch (step[0]) {
      case '+':
        keys[g] = keys_of(step.substr(3));
        running[g] = std::make_unique<GatherInProgress>(keys[g]);
        r.enter_gather(*running[g]);
        break;
      case '-':
      case 'x':
        r.leave_gather(*running[g], step[0] == '-');
        running.erase(g);
        break;
      case '~':
        r.future_gone(Key(step.substr(1)));
        break;
    }
  }
  ASSERT_TRUE(running.empty()) << "every gather of a case leaves";
  EXPECT_TRUE(r.gathers.empty());
  std::string outcomes, slots, records;
  for (const Key& k : all) {
    if (r.results.contains(k)) outcomes += k.view();
    auto it = r.futures.find(k);
    if (it != r.futures.end() && it->second.slot) slots += k.view();
    if (it != r.futures.end()) records += k.view();
  }
  EXPECT_EQ(outcomes, GetParam().outcomes_left);
  EXPECT_EQ(slots, GetParam().slots_left);
  EXPECT_EQ(records, GetParam().records_left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GatherRecords,
    ::testing::Values(
        // Alone: what it collected goes; the futures keep their records.
        GatherStepsCase{"alone_collected", {"+1 a,b", "-1"}, "c", "c", "abc"},
        GatherStepsCase{"alone_failed", {"+1 a,b", "x1"}, "abc", "abc", "abc"},
        GatherStepsCase{"a_key_twice_in_one_gather", {"+1 a,a", "-1"}, "bc", "bc", "abc"},
        // Overlapping: the shared key stays until the last gather holding it leaves.
        GatherStepsCase{"overlap_first_leaves", {"+1 a,b", "+2 b,c", "-1", "x2"}, "bc", "bc", "abc"},
        GatherStepsCase{"overlap_both_leave", {"+1 a,b", "+2 b,c", "-1", "-2"}, "", "", "abc"},
        GatherStepsCase{"overlap_other_failed_first", {"+1 a", "+2 a", "x2", "-1"}, "bc", "bc", "abc"},
        GatherStepsCase{"overlap_collected_then_other_failed", {"+1 a", "+2 a", "-1", "x2"}, "abc", "abc", "abc"},
        // The last future of a held key goes: its outcome waits for the gather.
        GatherStepsCase{"last_future_goes_while_gathered", {"+1 a", "~a", "-1"}, "bc", "bc", "bc"},
        GatherStepsCase{"last_future_goes_while_another_gather_holds_it", {"+1 b", "+2 a,b", "~a", "-1", "-2"}, "c",
                        "c", "bc"},
        GatherStepsCase{"last_future_goes_after_the_gather", {"+1 a", "-1", "~a"}, "bc", "bc", "bc"},
        GatherStepsCase{"last_future_of_an_ungathered_key_goes", {"+1 a", "~b", "x1"}, "ac", "ac", "ac"}),
    [](const auto& info) { return info.param.name; });

// A wide gather leaves dropping what it collected to the connection thread.
// Until that work runs the records must act as if the drop happened where
// the gather returned. 5000 keys "w0".."w4999", each with one future and a
// stored outcome "v", are gathered; then one step happens before the queued
// work runs (with the background `held`; without one, at once). Steps: ""
// (nothing), "+" (w0 registered again), "=" (a future of w0 made), "~" (the
// future of w0 goes, which leaves the drop to the work), "d" (w0
// delivered again, as "again"), "g" (another gather of w0 starts, and
// leaves having collected after the work ran), "x" (the same, failing),
// "end" (the connection thread stops first).
struct WideGatherCase {
  std::string name;
  bool held;
  std::string step;
  bool w0_record;         // after the work ran
  bool w0_outcome;        // after the work ran
  bool w0_slot;           // after the work ran
  bool w0_outcome_final;  // after any second gather left
  size_t posts;
};

class WideGatherDrops : public ::testing::TestWithParam<WideGatherCase> {};

TEST_P(WideGatherDrops, ActAsIfDroppedWhereTheGatherReturned) {
  const WideGatherCase& c = GetParam();
  constexpr size_t kKeys = 5000;  // more than the connection thread drops under one lock hold
  SharedRecords r;
  HeldWork held;
  if (c.held) held.hold(r);
  std::vector<Key> keys;
  for (size_t i = 0; i < kKeys; ++i) keys.emplace_back(str_cat("w", i));
  r.register_futures(keys);
  std::vector<Message> batch;
  for (const Key& k : keys) batch.push_back(to_client(client_message::TaskResult{k, value_of("v")}));
  r.apply_batch(std::move(batch));

  GatherInProgress gather(keys);
  r.enter_gather(gather);
  r.leave_gather(gather, true);
  EXPECT_EQ(r.results.size(), c.held ? kKeys : 0u) << "dropped at once only without a connection thread";
  EXPECT_TRUE(r.gathers.empty());

  const Key w0("w0");
  std::unique_ptr<GatherInProgress> second;
  std::shared_ptr<FutureSlot> registered;
  if (c.step == "+") {
    registered = r.register_futures({w0})[0];
  } else if (c.step == "=") {
    r.future_made(w0);
  } else if (c.step == "~") {
    r.future_gone(w0);
  } else if (c.step == "d") {
    std::vector<Message> again;
    again.push_back(to_client(client_message::TaskResult{w0, value_of("again")}));
    r.apply_batch(std::move(again));
  } else if (c.step == "g" || c.step == "x") {
    second = std::make_unique<GatherInProgress>(std::vector<Key>{w0});
    r.enter_gather(*second);
  } else if (c.step == "end") {
    r.background.set_post({});
    r.settle_gone();
  }
  held.run();
  EXPECT_FALSE(r.collected_waiting.load());
  EXPECT_TRUE(r.collected.empty());
  auto it = r.futures.find(w0);
  EXPECT_EQ(it != r.futures.end(), c.w0_record);
  EXPECT_EQ(r.results.contains(w0), c.w0_outcome);
  EXPECT_EQ(it != r.futures.end() && it->second.slot != nullptr, c.w0_slot);
  if (registered && it != r.futures.end()) {
    EXPECT_EQ(it->second.slot, registered) << "the slot registered after the gather stays";
  }
  if (c.step == "d") {
    ASSERT_TRUE(r.results.contains(w0));
    EXPECT_EQ(r.results.at(w0).is_error(), false);
    EXPECT_EQ(std::get<0>(r.results.at(w0).value)->header, value_of("again").header);
  }
  // Every other key went, slot and outcome; its record stays for its future.
  EXPECT_EQ(r.results.size(), c.w0_outcome ? 1u : 0u);
  for (size_t i = 1; i < kKeys; i += 997) {
    auto other = r.futures.find(keys[i]);
    ASSERT_NE(other, r.futures.end());
    EXPECT_EQ(other->second.slot, nullptr);
  }
  if (second) {
    r.leave_gather(*second, c.step == "g");
    EXPECT_EQ(r.results.contains(w0), c.w0_outcome_final);
  }
  EXPECT_EQ(held.posts, c.posts);
}

INSTANTIATE_TEST_SUITE_P(
    GatherRecords, WideGatherDrops,
    ::testing::ValuesIn(std::vector<WideGatherCase>{
        {"NoConnectionThreadDropsAtOnce", false, "", true, false, false, false, 0},
        {"TheQueuedWorkDropsEveryKey", true, "", true, false, false, false, 1},
        // Counted in again: the drop goes first (its values destroyed by
        // work queued for the connection thread), the new slot stays.
        {"RegisteredAgainBeforeTheWorkRuns", true, "+", true, false, true, false, 2},
        {"MadeAgainBeforeTheWorkRuns", true, "=", true, false, false, false, 2},
        // Counted out: the record goes at once, the rest is left to the work.
        {"TheLastFutureGoesBeforeTheWorkRuns", true, "~", false, false, false, false, 1},
        // A value delivered after the gather returned is kept.
        {"DeliveredAgainBeforeTheWorkRuns", true, "d", true, true, false, true, 1},
        // Another gather holding the key keeps it until it leaves.
        {"AnotherGatherHoldsAKeyWhenTheWorkRuns", true, "g", true, true, true, false, 1},
        {"AnotherGatherHoldingAKeyFails", true, "x", true, true, true, true, 1},
        {"TheConnectionThreadStopsFirst", true, "end", true, false, false, false, 1},
    }),
    [](const auto& info) { return info.param.name; });

// A delivery moves the generation (and wakes the waiters) only when it is an
// alert or a key somebody watches: a gather sleeps through the rest.
TEST(ReceiveApply, DeliveriesWakeWaitersOnlyForWatchedKeysAndAlerts) {
  struct Case {
    const char* name;
    std::function<ClientMessage()> message;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"result of another key", [] { return ClientMessage(client_message::TaskResult{Key("other"), value_of("v")}); },
       false},
      {"results of other keys",
       [] {
         return ClientMessage(client_message::TaskResults{{{Key("o1"), value_of("v")}, {Key("o2"), value_of("w")}}});
       },
       false},
      {"notice of another key", [] { return ClientMessage(client_message::KeyInMemory{Key("other")}); }, false},
      {"result of the watched key", [] { return ClientMessage(client_message::TaskResult{Key("w"), value_of("v")}); },
       true},
      {"watched key among results",
       [] {
         return ClientMessage(client_message::TaskResults{{{Key("o1"), value_of("v")}, {Key("w"), value_of("w")}}});
       },
       true},
      {"notice of the watched key", [] { return ClientMessage(client_message::KeysInMemory{{Key("o"), Key("w")}}); },
       true},
      {"error of another key", [] { return ClientMessage(client_message::TaskErred{Key("other"), Bytes{1}}); }, true},
      {"restart", [] { return ClientMessage(client_message::ClusterRestarted{}); }, true},
  };
  for (const auto& c : cases) {
    SharedRecords r;
    KeyWatch watch(r.batch);
    watch.set(Key("w"));
    const uint64_t g0 = r.batch.current();
    std::vector<Message> batch;
    batch.push_back(to_client(c.message()));
    r.apply_batch(std::move(batch));
    EXPECT_EQ(r.batch.current() != g0, c.wakes) << c.name;
  }
}

TEST(ReceiveApply, AWatchMovesAndEndsWithItsOwner) {
  SharedRecords r;
  auto deliver = [&](const char* key) {
    std::vector<Message> batch;
    batch.push_back(to_client(client_message::TaskResult{Key(key), value_of("v")}));
    const uint64_t g0 = r.batch.current();
    r.apply_batch(std::move(batch));
    return r.batch.current() != g0;
  };
  {
    KeyWatch first(r.batch);
    KeyWatch second(r.batch);
    first.set(Key("a"));
    second.set(Key("a"));
    first.set(Key("b"));
    EXPECT_TRUE(deliver("a"));  // still watched by the second
    EXPECT_TRUE(deliver("b"));
  }
  EXPECT_FALSE(deliver("a"));
  EXPECT_FALSE(deliver("b"));
  EXPECT_TRUE(r.batch.watched.empty());
  EXPECT_EQ(r.batch.watchers.load(), 0u);
}

// A waiter that watches its key before it looks for the outcome either sees
// the outcome or is woken by it, however the delivery races the look.
TEST(ReceiveApply, AWatchedDeliveryRacingTheLookIsNeverMissed) {
  for (int round = 0; round < 200; ++round) {
    SharedRecords r;
    const Key key(str_cat("k", round));
    std::thread deliverer([&] {
      std::vector<Message> batch;
      batch.push_back(to_client(client_message::TaskResult{key, value_of("v")}));
      r.apply_batch(std::move(batch));
    });
    KeyWatch watch(r.batch);
    watch.set(key);
    const uint64_t seen = r.batch.current();
    bool found;
    {
      std::lock_guard lock(r.results_mu);
      found = r.results.contains(key);
    }
    if (!found) {
      r.batch.wait_past(seen, 10s);
      EXPECT_NE(r.batch.current(), seen) << "round " << round;
    }
    deliverer.join();
  }
}

// A slot is marked done without its lock when nobody sleeps on it: a waiter
// going to sleep just as the delivery lands must still be woken. Deliveries
// come at once or after a pause, so that waiters are caught both spinning and
// on their way to sleep; a missed wake-up shows as a waiter still asleep
// long after its key landed (it is then woken by hand so the test ends).
TEST(FutureRecords, AWaiterRacingTheDeliveryIsNeverLeftAsleep) {
  for (int round = 0; round < 300; ++round) {
    SharedRecords r;
    const Key key(str_cat("k", round));
    auto slot = r.register_slot(key);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      slot->wait_done_for(std::chrono::hours(1));
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::microseconds((round % 6) * 50));
    std::vector<Message> batch;
    batch.push_back(to_client(client_message::KeyInMemory{key}));
    r.apply_batch(std::move(batch));
    EXPECT_TRUE(wait_until([&] { return returned.load(); })) << "round " << round;
    if (!returned) slot->wake_sleepers();
    waiter.join();
    EXPECT_TRUE(slot->is_done());
  }
}

TEST(FutureRecords, RegisteredFuturesAreCountedPerKeyAndALaterDuplicateTakesThePendingSlot) {
  SharedRecords r;
  auto slots = r.register_futures({Key("a"), Key("b"), Key("a")});
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(r.futures.at(Key("a")).slot, slots[2]);
  EXPECT_EQ(r.futures.at(Key("b")).slot, slots[1]);
  EXPECT_EQ(r.futures.at(Key("a")).live, 2u);
  EXPECT_EQ(r.futures.at(Key("b")).live, 1u);
  std::vector<Message> batch;
  batch.push_back(to_client(client_message::TaskResult{Key("a"), value_of("v")}));
  r.apply_batch(std::move(batch));
  EXPECT_TRUE(slots[2]->is_done());
  r.future_gone(Key("a"));
  EXPECT_TRUE(r.results.contains(Key("a")));
  r.future_gone(Key("a"));
  EXPECT_FALSE(r.results.contains(Key("a")));
  EXPECT_FALSE(r.futures.contains(Key("a")));
  EXPECT_TRUE(r.futures.contains(Key("b")));
}

// A graph's slots are registered after the graph is queued: a delivery that
// comes back before they are there must still wake them, not be lost. The
// stand-in delivers from another thread while the send is still in hand and
// waits until the delivery's values are stored, so that without the lock
// held across send and registration its wakes would run first.
TEST(FutureRecords, ADeliveryRacingTheRegistrationAfterTheSendWakesTheSlots) {
  SharedRecords r;
  std::thread deliverer;
  std::atomic<bool> delivered{false};
  auto slots = r.send_then_register({Key("a"), Key("b")}, [&]() -> std::optional<std::string> {
    deliverer = std::thread([&] {
      std::vector<Message> batch;
      batch.push_back(to_client(client_message::TaskResult{Key("a"), value_of("v")}));
      batch.push_back(to_client(client_message::KeyInMemory{Key("b")}));
      r.apply_batch(std::move(batch));
      delivered = true;
    });
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(r.results_mu);
      return r.results.contains(Key("a"));
    }));
    std::this_thread::sleep_for(20ms);
    return std::nullopt;
  });
  EXPECT_TRUE(wait_until([&] { return delivered.load(); }));
  deliverer.join();
  ASSERT_TRUE(slots.ok());
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_TRUE((*slots)[0]->is_done());
  EXPECT_TRUE((*slots)[1]->is_done());
  EXPECT_EQ(r.futures.at(Key("a")).live, 1u);
  EXPECT_EQ(r.futures.at(Key("b")).slot, (*slots)[1]);
}

TEST(FutureRecords, ASendThatFailsRegistersNothing) {
  SharedRecords r;
  auto slots = r.send_then_register({Key("a")}, [] { return std::optional<std::string>("Failed to send: channel closed"); });
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(slots.error(), "Failed to send: channel closed");
  EXPECT_TRUE(r.futures.empty());
}

// A scheduler stand-in: accepts one client on the in-process channel and
// hands the test every message it receives.
TEST(Connection, RegistersSendsBatchesAndMarksADisconnect) {
  runtime::EventLoop loop;
  auto transport = std::make_shared<comm::ChannelTransport>();
  const std::string address = transport->new_address();
  auto listener = run(loop, transport->listen(address));
  ASSERT_TRUE(listener.ok());
  auto records = std::make_shared<SharedRecords>();
  auto conn = Connection::start(transport, address, SharedString("client-x"), 5s, records);
  auto accepted = run(loop, (*listener)->accept());
  ASSERT_TRUE(accepted.ok());
  std::shared_ptr<comm::Comm> peer(std::move(accepted).value());
  auto first = run(loop, peer->recv());
  ASSERT_TRUE(first.ok());
  auto& reg = std::get<Message::ToScheduler>(*first).msg;
  ASSERT_TRUE(std::holds_alternative<scheduler_message::RegisterClient>(reg));
  EXPECT_EQ(std::get<scheduler_message::RegisterClient>(reg).client, SharedString("client-x"));
  auto ready = conn->wait_ready(5s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "");

  EXPECT_FALSE(conn->backend().send(graph(1, "client-x")));
  auto got = run(loop, peer->recv());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(std::holds_alternative<UpdateGraph>(std::get<Message::ToScheduler>(*got).msg));

  // A result reaches the records; then the scheduler goes away.
  auto slot = records->register_slot(Key("r"));
  auto sent = run(loop, peer->send(to_client(client_message::TaskResult{Key("r"), value_of("v")})));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(wait_until([&] { return slot->is_done(); }));
  // A future dropped later is counted out by the connection thread.
  records->register_futures({Key("s")});
  sent = run(loop, peer->send(to_client(client_message::TaskResult{Key("s"), value_of("v")})));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(records->results_mu);
    return records->results.contains(Key("s"));
  }));
  records->drop_run = std::chrono::nanoseconds::max();
  records->future_gone_later(Key("s"));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(records->pending_mu);
    return !records->futures.contains(Key("s"));
  }));
  peer->close();
  peer.reset();
  ASSERT_TRUE(wait_until([&] { return !records->connected.load(); }));
  auto reason = records->reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("scheduler recv ended: ", 0), 0u) << *reason;
  conn->close();
  EXPECT_EQ(conn->backend().send(desires()), std::optional<std::string>("Failed to send: channel closed"));
}

TEST(Connection, NothingListeningFailsWithTheAddress) {
  auto transport = std::make_shared<comm::ChannelTransport>();
  auto records = std::make_shared<SharedRecords>();
  auto conn = Connection::start(transport, "inproc://9999", SharedString("c"), 5s, records);
  auto ready = conn->wait_ready(10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->rfind("connect to inproc://9999", 0), 0u) << *ready;
  conn->close();
}

}  // namespace
}  // namespace lorvik::client
