// Coalescing of inbound chunks: which messages merge, which flush the others,
// and what keeps its order.
#include <gtest/gtest.h>

#include "core/util/text.h"
#include "scheduler/service/coalesce.h"
#include "scheduler_service/fakes.h"

namespace lorvik::scheduler {
namespace {

using testing::split;

Message to_scheduler(SchedulerMessage m) { return Message::ToScheduler{std::move(m)}; }

// Compact message builders: "F w1 a" = TaskFinished(w1, a), "FF w1 a,b" =
// TasksFinished, "D a" = DataForClient(a), "DD a,b" = DataForClients, "DD0" =
// DataForClients with no results, "R A B x"
// = DataReceived(keys [x], from A, to B), "H w1" = Heartbeat, "Q" = a query,
// "W" = a message for a worker.
Message build(const std::string& text) {
  auto parts = split(text, ' ');
  const std::string& kind = parts[0];
  if (kind == "F") {
    SchedulerMessage::TaskFinished f;
    f.worker = SharedString(parts[1]);
    f.key = Key(parts[2]);
    f.nbytes = 7;
    return to_scheduler(SchedulerMessage(std::move(f)));
  }
  if (kind == "FF") {
    SchedulerMessage::TasksFinished f;
    f.worker = SharedString(parts[1]);
    for (auto& k : split(parts[2], ',')) f.tasks.push_back(TaskFinishedSpec{Key(k), 7, {}, 0, {}, {}});
    return to_scheduler(SchedulerMessage(std::move(f)));
  }
  if (kind == "D") {
    SchedulerMessage::DataForClient d;
    d.key = Key(parts[1]);
    d.client = SharedString("c");
    return to_scheduler(SchedulerMessage(std::move(d)));
  }
  if (kind == "DD0") return to_scheduler(SchedulerMessage(SchedulerMessage::DataForClients{}));
  if (kind == "DD") {
    SchedulerMessage::DataForClients d;
    for (auto& k : split(parts[1], ',')) d.data.push_back(DataForClientSpec{Key(k), {}, SharedString("c"), {5, 6}});
    return to_scheduler(SchedulerMessage(std::move(d)));
  }
  if (kind == "R") {
    SchedulerMessage::DataReceived r;
    r.from_worker = SharedString(parts[1]);
    r.worker = SharedString(parts[2]);
    r.keys = testing::key_list(parts[3]);
    return to_scheduler(SchedulerMessage(std::move(r)));
  }
  if (kind == "H") {
    SchedulerMessage::Heartbeat h;
    h.worker = SharedString(parts[1]);
    return to_scheduler(SchedulerMessage(std::move(h)));
  }
  if (kind == "Q") return to_scheduler(SchedulerMessage(SchedulerMessage::QueryDumpState{1}));
  return Message::ToWorker{SharedString("w"), WorkerMessage(WorkerMessage::ClearState{})};
}

std::string keys_text(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& k : keys) out += (out.empty() ? "" : ",") + k.str();
  return out;
}

// The inverse of build for coalesced output: "FF w1 a,c", "DD a,b", "R A B x,y", "H w1", "Q", "W".
std::string show(const Message& m) {
  const auto* ts = std::get_if<Message::ToScheduler>(&m);
  if (!ts) return "W";
  const SchedulerMessage& sm = ts->msg;
  if (const auto* f = std::get_if<SchedulerMessage::TasksFinished>(&sm)) {
    std::vector<Key> keys;
    for (const auto& t : f->tasks) keys.push_back(t.key);
    return str_cat("FF ", f->worker.view(), " ", keys_text(keys));
  }
  if (const auto* d = std::get_if<SchedulerMessage::DataForClients>(&sm)) {
    std::vector<Key> keys;
    for (const auto& s : d->data) keys.push_back(s.key);
    return str_cat("DD ", keys_text(keys));
  }
  if (const auto* r = std::get_if<SchedulerMessage::DataReceived>(&sm)) {
    return str_cat("R ", r->from_worker.view(), " ", r->worker.view(), " ", keys_text(r->keys));
  }
  if (const auto* h = std::get_if<SchedulerMessage::Heartbeat>(&sm)) return str_cat("H ", h->worker.view());
  if (std::holds_alternative<SchedulerMessage::QueryDumpState>(sm)) return "Q";
  return "?";
}

struct Case {
  const char* name;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

class CoalesceTest : public ::testing::TestWithParam<Case> {};

TEST_P(CoalesceTest, Rewrites) {
  std::vector<Message> chunk;
  for (const auto& t : GetParam().in) chunk.push_back(build(t));
  std::vector<std::string> got;
  for (const auto& m : batch_inbound_scheduler_messages(std::move(chunk))) got.push_back(show(m));
  EXPECT_EQ(got, GetParam().out);
}

const Case kCases[] = {
    {"empty", {}, {}},
    // One report per worker; the workers of a run in first-seen order.
    {"finished_per_worker", {"F w1 a", "F w2 b", "F w1 c"}, {"FF w1 a,c", "FF w2 b"}},
    {"finished_split_by_heartbeat", {"F w1 a", "H w1", "F w1 b"}, {"FF w1 a", "H w1", "FF w1 b"}},
    {"single_and_batched_reports_join", {"FF w1 a,b", "F w1 c", "FF w2 d"}, {"FF w1 a,b,c", "FF w2 d"}},
    {"results_join", {"D a", "D b"}, {"DD a,b"}},
    {"results_keep_batches", {"DD a,b", "D c", "DD d"}, {"DD a,b,c,d"}},
    {"received_same_pair_joins", {"R A B x", "R A B y"}, {"R A B x,y"}},
    {"received_other_pair_starts_anew", {"R A B x", "R A B y", "R A C z"}, {"R A B x,y", "R A C z"}},
    {"received_pair_returns", {"R A B x", "R A C z", "R A B y"}, {"R A B x", "R A C z", "R A B y"}},
    // Each group kind flushes the others, so kinds keep their order.
    {"kinds_alternate", {"F w1 a", "D r", "F w1 b", "R A B x", "D s"}, {"FF w1 a", "DD r", "FF w1 b", "R A B x", "DD s"}},
    {"query_flushes_all", {"D r", "Q", "R A B x", "W", "F w a"}, {"DD r", "Q", "R A B x", "W", "FF w a"}},
    {"tail_flushed", {"H w", "F w a", "F w b"}, {"H w", "FF w a,b"}},
    // A chunk of one message: singles still take their batched form, and an
    // empty batch of results still goes.
    {"alone_batched_report", {"FF w1 a,b"}, {"FF w1 a,b"}},
    {"alone_report", {"F w1 a"}, {"FF w1 a"}},
    {"alone_result", {"D a"}, {"DD a"}},
    {"alone_results", {"DD a,b"}, {"DD a,b"}},
    {"alone_empty_results", {"DD0"}, {}},
    {"empty_results_among_others", {"DD0", "H w"}, {"H w"}},
    {"alone_heartbeat", {"H w1"}, {"H w1"}},
    {"alone_for_worker", {"W"}, {"W"}},
    // Batched forms: a chunk in which nothing merges comes back as it was;
    // one pair of neighbours of a group is enough to merge them.
    {"batched_kinds_alternate", {"FF w1 a", "DD r", "FF w1 b", "DD s"}, {"FF w1 a", "DD r", "FF w1 b", "DD s"}},
    {"batched_kinds_between_others", {"FF w1 a", "H w1", "FF w1 b", "R A B x", "DD r", "W"},
     {"FF w1 a", "H w1", "FF w1 b", "R A B x", "DD r", "W"}},
    {"batched_results_join", {"FF w1 a", "DD r", "DD s", "FF w1 b"}, {"FF w1 a", "DD r,s", "FF w1 b"}},
    {"batched_reports_join", {"DD r", "FF w1 a", "FF w1 b"}, {"DD r", "FF w1 a,b"}},
    {"batched_reports_regroup", {"FF w1 a", "FF w2 b", "FF w1 c", "DD r"}, {"FF w1 a,c", "FF w2 b", "DD r"}},
    {"received_neighbours_of_other_pairs", {"R A B x", "R A C y", "H w"}, {"R A B x", "R A C y", "H w"}},
    {"empty_results_after_batches", {"FF w1 a", "DD r", "DD0"}, {"FF w1 a", "DD r"}},
    {"single_report_after_batches", {"DD r", "FF w1 a", "DD s", "F w1 b"}, {"DD r", "FF w1 a", "DD s", "FF w1 b"}},
};

INSTANTIATE_TEST_SUITE_P(Chunks, CoalesceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Results that arrive singly get fresh trace contexts, each its own; results
// that arrive batched keep theirs.
TEST(CoalesceTraceTest, FreshIdsOnlyForSingleResults) {
  std::vector<Message> chunk;
  chunk.push_back(build("D a"));
  chunk.push_back(build("D b"));
  chunk.push_back(build("DD c"));
  auto out = batch_inbound_scheduler_messages(std::move(chunk));
  ASSERT_EQ(out.size(), 1u);
  const auto& data = std::get<SchedulerMessage::DataForClients>(std::get<Message::ToScheduler>(out[0]).msg).data;
  ASSERT_EQ(data.size(), 3u);
  EXPECT_NE(data[0].trace_ctx.trace_id, 0u);
  EXPECT_NE(data[0].trace_ctx.span_id, 0u);
  EXPECT_NE(data[0].trace_ctx.trace_id, data[1].trace_ctx.trace_id);
  EXPECT_NE(data[0].trace_ctx.span_id, data[1].trace_ctx.span_id);
  EXPECT_EQ(data[2].trace_ctx, (TraceContext{5, 6}));
  EXPECT_EQ(data[0].client.view(), "c");
}

// The finished report keeps every field of the single message.
TEST(CoalesceFieldsTest, FinishedSpecKeepsFields) {
  SchedulerMessage::TaskFinished f;
  f.worker = SharedString("w");
  f.key = Key("k");
  f.nbytes = 42;
  f.trace_ctx = {3, 4};
  f.thread_id = 9;
  f.startstops.push_back(Startstop{StartstopAction::Compute, 1, 2});
  f.released_keys.push_back(Key("dep"));
  std::vector<Message> chunk;
  chunk.push_back(Message::ToScheduler{SchedulerMessage(f)});
  auto out = batch_inbound_scheduler_messages(std::move(chunk));
  const auto& tf = std::get<SchedulerMessage::TasksFinished>(std::get<Message::ToScheduler>(out.at(0)).msg);
  ASSERT_EQ(tf.tasks.size(), 1u);
  const TaskFinishedSpec& s = tf.tasks[0];
  EXPECT_EQ(s.key.view(), "k");
  EXPECT_EQ(s.nbytes, 42);
  EXPECT_EQ(s.trace_ctx, (TraceContext{3, 4}));
  EXPECT_EQ(s.thread_id, 9u);
  EXPECT_EQ(s.startstops.size(), 1u);
  EXPECT_EQ(s.released_keys.size(), 1u);
}

}  // namespace
}  // namespace lorvik::scheduler
