// The merges of the outbound path (compute runs, a client's notices and
// results), the compute-key text of failure logs, the send bound setting and
// the sender-busy clock.
#include <gtest/gtest.h>

#include "scheduler/service/metrics.h"
#include "scheduler/service/outbound.h"
#include "scheduler_service/fakes.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;

// "C a" = ComputeTask a, "F x" = FreeKeys [x], "G a,b" = GetData [a, b] for
// client c1 ("G a/c2" for client c2), "K a" = KeyInMemory a, "KK a,b" =
// KeysInMemory, "E x" = client TaskErred x, "T r" = TaskResult r, "TT r,s" =
// TaskResults.
std::variant<WorkerMessage, ClientMessage> message(const std::string& text) {
  const std::string arg = text.substr(text.find(' ') + 1);
  const std::string kind = text.substr(0, text.find(' '));
  auto keys = [&] { return key_list(arg); };
  if (kind == "C") return compute(arg);
  if (kind == "F") return free_keys({arg});
  if (kind == "G") {
    const size_t slash = arg.find('/');
    const std::string client = slash == std::string::npos ? "c1" : arg.substr(slash + 1);
    return WorkerMessage(WorkerMessage::GetData{key_list(arg.substr(0, slash)), SharedString(client)});
  }
  if (kind == "K") return key_in_memory(arg);
  if (kind == "KK") return ClientMessage(ClientMessage::KeysInMemory{keys()});
  if (kind == "E") return client_erred(arg);
  if (kind == "T") return ClientMessage(ClientMessage::TaskResult{Key(arg), {}});
  std::vector<std::pair<Key, SerializedValue>> results;
  for (Key& k : keys()) results.emplace_back(std::move(k), SerializedValue{});
  return ClientMessage(ClientMessage::TaskResults{std::move(results)});
}

// The items as the queue would hold them: each run of one kind as one list,
// and "|" ends a list (the next handler output's list follows).
std::vector<OutboundList> lists(const std::vector<std::string>& items) {
  std::vector<OutboundList> out;
  bool ended = false;
  for (const std::string& text : items) {
    if (text == "|") {
      ended = true;
      continue;
    }
    auto msg = message(text);
    const bool client = std::holds_alternative<ClientMessage>(msg);
    if (out.empty() || ended || is_client_list(out.back()) != client) {
      ended = false;
      out.push_back(client ? OutboundList(std::in_place_index<1>) : OutboundList(std::in_place_index<0>));
    }
    if (client) {
      std::get<1>(out.back()).push_back(std::get<ClientMessage>(std::move(msg)));
    } else {
      std::get<0>(out.back()).push_back(std::get<WorkerMessage>(std::move(msg)));
    }
  }
  return out;
}

// A run over the whole of each list, as a sender batches lists that fit.
std::vector<OutboundRun> whole_runs(std::vector<OutboundList>& held) {
  std::vector<OutboundRun> runs;
  for (OutboundList& list : held) runs.push_back(OutboundRun{&list, 0, outbound_size(list)});
  return runs;
}

// Whether every compute request in `held` gave its key away (the wire took
// the messages rather than copies).
bool computes_taken(const std::vector<OutboundList>& held) {
  for (const OutboundList& list : held) {
    if (is_client_list(list)) continue;
    for (const WorkerMessage& wm : std::get<0>(list)) {
      const auto* compute = std::get_if<WorkerMessage::ComputeTask>(&wm);
      if (compute && !compute->key.empty()) return false;
    }
  }
  return true;
}

std::vector<std::string> many(const char* kind, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(str_cat(kind, " t", i));
  return out;
}

// "Head[t<from>,...,t<to - 1>]", as describe_all lists a message's keys.
std::string listed(const char* head, size_t from, size_t to) {
  std::string out = str_cat(head, "[");
  for (size_t i = from; i < to; ++i) out += str_cat(i == from ? "" : ",", "t", i);
  return out + "]";
}

std::string compute_tasks(size_t from, size_t to) { return listed("ComputeTasks", from, to); }

// A compute request and another worker message per task, as a map's flush
// holds them (each compute has its data request behind it): "C t<i>", "F t<i>"
// (or `second` t<i>) and, on the wire, "ComputeTasks[t<i>]", "FreeKeys[t<i>]".
std::vector<std::string> alternating(size_t n, const char* second = "F") {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(str_cat("C t", i));
    out.push_back(str_cat(second, " t", i));
  }
  return out;
}
std::vector<std::string> alternating_wire(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(str_cat("ComputeTasks[t", i, "]"));
    out.push_back(str_cat("FreeKeys[t", i, "]"));
  }
  return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct WireCase {
  const char* name;
  std::vector<std::string> batch;
  std::vector<std::string> client;
  std::vector<std::string> worker;
};

class SenderWireTest : public ::testing::TestWithParam<WireCase> {};

// Each case into a fresh wire, and into one a sender already used for a
// batch of every kind (nothing of that batch may be left in the new wire).
TEST_P(SenderWireTest, Merges) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused wire" : "fresh wire");
    SenderWire wire;
    std::vector<OutboundList> held;
    if (reused) {
      held = lists({"C z", "K y", "F w", "C v", "E u", "T s"});
      build_sender_wire(SharedString("peer"), whole_runs(held), wire);
    }
    held = lists(GetParam().batch);
    build_sender_wire(SharedString("peer"), whole_runs(held), wire);
    EXPECT_TRUE(computes_taken(held));
    EXPECT_EQ(describe_all(wire.client), GetParam().client);
    EXPECT_EQ(describe_all(wire.worker), GetParam().worker);
    for (const auto& m : wire.worker) EXPECT_EQ(std::get<Message::ToWorker>(m).worker.view(), "peer");
    for (const auto& m : wire.client) EXPECT_EQ(std::get<Message::ToClient>(m).client.view(), "peer");
    size_t computes = 0;
    for (const auto& t : GetParam().batch) computes += t.rfind("C ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(wire.compute_keys.size(), computes);
    // A sender hands its worker part to the write, so each batch builds it
    // from nothing: at its final size at once.
    if (!reused) {
      EXPECT_EQ(wire.worker.capacity(), wire.worker.size());
    }
    // The merged client lists are built at their final size.
    for (const auto& m : wire.client) {
      const ClientMessage& cm = std::get<Message::ToClient>(m).msg;
      if (const auto* keys = std::get_if<ClientMessage::KeysInMemory>(&cm)) {
        EXPECT_EQ(keys->keys.capacity(), keys->keys.size());
      }
      if (const auto* results = std::get_if<ClientMessage::TaskResults>(&cm)) {
        EXPECT_EQ(results->results.capacity(), results->results.size());
      }
    }
  }
}

const WireCase kWireCases[] = {
    {"forty_five_computes", many("C", 45), {}, {compute_tasks(0, 20), compute_tasks(20, 40), compute_tasks(40, 45)}},
    {"twenty_is_one_message", many("C", 20), {}, {compute_tasks(0, 20)}},
    {"lone_compute", {"C a"}, {}, {"ComputeTasks[a]"}},
    {"run_split_by_free", {"C a", "F x", "C b"}, {}, {"ComputeTasks[a]", "FreeKeys[x]", "ComputeTasks[b]"}},
    {"free_first", {"F x", "C a", "C b", "F y"}, {}, {"FreeKeys[x]", "ComputeTasks[a,b]", "FreeKeys[y]"}},
    {"computes_between_other_messages", alternating(30), {}, alternating_wire(30)},
    {"client_notices_and_results",
     {"K a", "E x", "T r", "KK b,c"},
     {"KeysInMemory[a,b,c]", "TaskResults[r]", "TaskErred(x)"},
     {}},
    {"results_as_queued_stay_apart", {"TT r,s", "T q"}, {"TaskResults[q]", "TaskResults[r,s]"}, {}},
    {"only_other", {"E x", "E y"}, {"TaskErred(x)", "TaskErred(y)"}, {}},
    {"both_kinds", {"C a", "K k"}, {"KeysInMemory[k]"}, {"ComputeTasks[a]"}},
    // Lists of several handler outputs merge as one run of messages would.
    {"compute_run_across_lists", {"C a", "|", "C b", "|", "F x"}, {}, {"ComputeTasks[a,b]", "FreeKeys[x]"}},
    {"groups_of_twenty_across_lists",
     joined(joined(many("C", 15), {"|"}), {"C t15", "C t16", "C t17", "C t18", "C t19", "C t20", "C t21"}),
     {},
     {compute_tasks(0, 20), compute_tasks(20, 22)}},
    {"notices_across_lists",
     {"K a", "|", "E x", "|", "KK b,c", "|", "T r", "|", "T s"},
     {"KeysInMemory[a,b,c]", "TaskResults[r,s]", "TaskErred(x)"},
     {}},
    {"kinds_interleaved_by_list",
     {"C a", "|", "K k", "|", "C b", "|", "K l"},
     {"KeysInMemory[k,l]"},
     {"ComputeTasks[a,b]"}},
    // Data requests wait behind the compute requests of their stretch, one
    // GetData per client in a row; any other message ends the stretch.
    {"gets_behind_computes", {"C a", "G a", "C b", "G b"}, {}, {"ComputeTasks[a,b]", "GetData[a,b](c1)"}},
    {"gets_of_two_clients",
     {"C a", "G a", "C b", "G b/c2"},
     {},
     {"ComputeTasks[a,b]", "GetData[a](c1)", "GetData[b](c2)"}},
    {"gets_merge_only_in_a_row",
     {"C a", "G a", "C b", "G b/c2", "C c", "G c"},
     {},
     {"ComputeTasks[a,b,c]", "GetData[a](c1)", "GetData[b](c2)", "GetData[c](c1)"}},
    {"free_keeps_stretches_apart",
     {"C a", "G a", "F x", "C b", "G b"},
     {},
     {"ComputeTasks[a]", "GetData[a](c1)", "FreeKeys[x]", "ComputeTasks[b]", "GetData[b](c1)"}},
    {"free_right_after_gets", {"G x", "G y", "F x", "G z"}, {}, {"GetData[x,y](c1)", "FreeKeys[x]", "GetData[z](c1)"}},
    {"forty_five_computes_with_gets",
     alternating(45, "G"),
     {},
     {compute_tasks(0, 20), compute_tasks(20, 40), compute_tasks(40, 45), listed("GetData", 0, 45) + "(c1)"}},
    {"gets_of_several_keys_keep_order", {"G a,b", "C c", "G c", "G d,e"}, {}, {"ComputeTasks[c]", "GetData[a,b,c,d,e](c1)"}},
    {"lone_get", {"G a"}, {}, {"GetData[a](c1)"}},
    {"gets_across_lists",
     {"C a", "G a", "|", "C b", "G b", "|", "F x"},
     {},
     {"ComputeTasks[a,b]", "GetData[a,b](c1)", "FreeKeys[x]"}},
    {"a_hundred_notices_and_results",
     joined(many("K", 50), many("T", 50)),
     {listed("KeysInMemory", 0, 50), listed("TaskResults", 0, 50)},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Batches, SenderWireTest, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs that start and end inside their lists, as a long list is cut where a
// batch fills: each build takes exactly its runs' messages.
TEST(SenderWireTest, RunsWithinLists) {
  std::vector<OutboundList> held = lists(many("C", 30));
  held.push_back(lists({"K a", "K b", "E x", "K c"}).front());
  OutboundList& computes = held[0];
  OutboundList& notices = held[1];
  SenderWire wire;
  build_sender_wire(SharedString("p"), {OutboundRun{&computes, 5, 10}, OutboundRun{&notices, 1, 2}}, wire);
  EXPECT_EQ(describe_all(wire.worker), std::vector<std::string>{compute_tasks(5, 15)});
  EXPECT_EQ(describe_all(wire.client), (std::vector<std::string>{"KeysInMemory[b]", "TaskErred(x)"}));
  EXPECT_EQ(wire.compute_keys.size(), 10u);
  build_sender_wire(SharedString("p"), {OutboundRun{&computes, 15, 15}}, wire);
  EXPECT_EQ(describe_all(wire.worker), (std::vector<std::string>{compute_tasks(15, 30)}));
  EXPECT_TRUE(wire.client.empty());
  // Outside the runs nothing was taken.
  EXPECT_EQ(std::get<WorkerMessage::ComputeTask>(std::get<0>(computes)[4]).key.view(), "t4");
  EXPECT_EQ(std::get<ClientMessage::KeyInMemory>(std::get<1>(notices)[3]).key.view(), "c");
}

// A batch cut inside a stretch: each write holds its own data requests back
// only until its own end, so none waits for the next batch.
TEST(SenderWireTest, GetsOfARunCutByTheBatch) {
  std::vector<OutboundList> held = lists(alternating(4, "G"));
  SenderWire wire;
  build_sender_wire(SharedString("w"), {OutboundRun{&held[0], 0, 3}}, wire);
  EXPECT_EQ(describe_all(wire.worker), (std::vector<std::string>{"ComputeTasks[t0,t1]", "GetData[t0](c1)"}));
  EXPECT_TRUE(wire.held_gets.empty());
  build_sender_wire(SharedString("w"), {OutboundRun{&held[0], 3, 5}}, wire);
  EXPECT_EQ(describe_all(wire.worker), (std::vector<std::string>{"ComputeTasks[t2,t3]", "GetData[t1,t2,t3](c1)"}));
  EXPECT_EQ(wire.worker.capacity(), wire.worker.size());
}

TEST(SenderWireTest, ComputeKeysInOrder) {
  std::vector<OutboundList> held = lists({"C a", "F x", "C b"});
  SenderWire wire;
  build_sender_wire(SharedString("w"), whole_runs(held), wire);
  ASSERT_EQ(wire.compute_keys.size(), 2u);
  EXPECT_EQ(wire.compute_keys[1].view(), "b");
}

TEST(ClientQueueOrderTest, InMemoryNoticesGoLastAsOne) {
  std::vector<ClientMessage> list;
  list.push_back(key_in_memory("a"));
  list.push_back(client_erred("x"));
  list.push_back(key_in_memory("b"));
  auto queued = client_queue_order(std::move(list));
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ClientMessage::TaskErred>(queued[0]));
  const auto& keys = std::get<ClientMessage::KeysInMemory>(queued[1]).keys;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].view(), "a");
  EXPECT_EQ(keys[1].view(), "b");
}

// The queue order of a client's list: the other messages keep their order,
// and every notice's key joins one KeysInMemory at the end.
TEST(ClientQueueOrderTest, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> list;
    std::vector<std::string> queued;
  };
  const Row rows[] = {
      {"no_notices", {"E x", "T r", "E y"}, {"TaskErred(x)", "TaskResults[r]", "TaskErred(y)"}},
      {"only_notices", {"K a", "K b", "K c"}, {"KeysInMemory[a,b,c]"}},
      {"notices_between_others",
       {"K a", "E x", "K b", "T r", "K c", "E y"},
       {"TaskErred(x)", "TaskResults[r]", "TaskErred(y)", "KeysInMemory[a,b,c]"}},
      {"many_notices_stay_whole", {"KK a,b", "K c"}, {"KeysInMemory[a,b]", "KeysInMemory[c]"}},
      {"empty", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ClientMessage> list;
    for (const std::string& text : row.list) list.push_back(std::get<ClientMessage>(message(text)));
    std::vector<std::string> queued;
    for (ClientMessage& cm : client_queue_order(std::move(list))) {
      // TaskResult reads as a one-key TaskResults, as the wire would carry it.
      if (auto* one = std::get_if<ClientMessage::TaskResult>(&cm)) {
        std::vector<std::pair<Key, SerializedValue>> results;
        results.emplace_back(std::move(one->key), std::move(one->value));
        cm = ClientMessage(ClientMessage::TaskResults{std::move(results)});
      }
      queued.push_back(describe(Message(Message::ToClient{SharedString("c"), std::move(cm)})));
    }
    EXPECT_EQ(queued, row.queued);
  }
}

TEST(ComputeKeyTextTest, CutAfterTwenty) {
  std::vector<Key> keys;
  EXPECT_EQ(compute_key_text(keys), "[]");
  keys.push_back(Key("a\"b"));
  EXPECT_EQ(compute_key_text(keys), "[\"a\\\"b\"]");
  keys.clear();
  for (int i = 0; i < 21; ++i) keys.push_back(Key(str_cat("k", i)));
  const std::string text = compute_key_text(keys);
  EXPECT_EQ(text.substr(0, 12), "[\"k0\", \"k1\",");
  EXPECT_NE(text.find("\"k19\"] (+1 more)"), std::string::npos) << text;
  EXPECT_EQ(text.find("k20"), std::string::npos);
}

TEST(WorkerSendTimeoutTest, Table) {
  struct Row {
    std::optional<std::string> text;
    uint64_t ns;
  };
  const Row rows[] = {
      {std::nullopt, 10'000'000'000},  // unset: 10 s
      {"500ms", 500'000'000},
      {"5s", 5'000'000'000},
      {" 5 ", 5'000'000'000},
      {"5", 5'000'000'000},
      {"+5 s", 5'000'000'000},
      {"0", 0},                        // a zero bound is valid
      {"-1", 10'000'000'000},          // invalid: the default
      {"1.5", 10'000'000'000},
      {"abc", 10'000'000'000},
      {"", 10'000'000'000},
      {"ms", 10'000'000'000},
      {"99999999999999999999", 10'000'000'000},  // beyond 64 bits
      {"18446744073709551615", UINT64_MAX},       // seconds beyond 2^64 ns saturate
  };
  for (const Row& r : rows) EXPECT_EQ(parse_worker_send_timeout(r.text), r.ns) << r.text.value_or("<unset>");
}

// Overlapping sends count as one busy period.
TEST(SenderFlushClockTest, OverlapCountsOnce) {
  SenderFlushClock clock;
  const metrics::Timer& pair = clock.busy();
  {
    auto a = clock.start();
    EXPECT_NE(clock.busy_since_ns(), 0u);
    {
      auto b = clock.start();
    }
    EXPECT_EQ(pair.count.load(), 0u);
  }
  EXPECT_EQ(pair.count.load(), 1u);
  EXPECT_EQ(clock.busy_since_ns(), 0u);
}

}  // namespace
}  // namespace lorvik::scheduler
