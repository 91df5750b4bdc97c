// The expander's pure half: blob tasks made into pending tasks and specs,
// the group table, the output-key check, the fingerprint and the texts the
// client sees.
#include "scheduler/expand/expansion.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "core/pickle/run_spec.h"
#include "expand/blob_writer.h"

namespace lorvik::expand {
namespace {

using test::BlobWriter;

// Hand-made blobs and pending tasks are driven through the steps of an expansion, and the results
// are compared with fixed values. blob_to_pending decodes a blob into tasks, build_specs orders
// them and makes specs, check_output_keys matches requested keys to those specs, and ingest_pieces
// splits the finished output. Failures come back as values with a message and a fallback flag, and
// the tests look at both. The two bytes here stand in as the function of tasks that name none of
// their own.
const std::vector<uint8_t> kDefault{'I', 'D'};

// Two chunks, groups "g0" and "g1": chunk 0 has functions "F0", "F1" and the
// tasks ('a', 0) (F1, no arguments) and ('a', 1) (the default, depending on
// ('a', 0)); chunk 1 has ('b',) with its own function "G", depending on
// ('a', 1).
std::vector<uint8_t> two_chunks() {
  // A blob opens with protocol version 1 and its chunk count. Each chunk then gives its grammar
  // version, task names, dependency names, functions and tasks, each list led by a u32 count, so a
  // count that disagrees with its list shifts the reading of what follows.
  BlobWriter w;
  w.u8(1).u32(2);
  w.u8(1).u32(1).str("a").u32(1).str("a").u32(2).str("F0").str("F1").u32(2);
  // Name index 0 with coordinate 0 makes ('a', 0). Compute tag 0 is followed by a function index,
  // here 1 for "F1", and the last byte is a slot count of 0.
  w.u32(0).coord({0}).u8(0).u32(1).u8(0);
  // Compute tag 2 selects the default function and carries no index, so the slot count follows at
  // once. The one slot has tag 0, a dependency: name index 0 and coordinate 0 give ('a', 0).
  w.u32(0).coord({1}).u8(2).u8(1).u8(0).u32(0).coord({0});
  w.u8(1).u32(1).str("b").u32(1).str("a").u32(1).str("G").u32(1);
  // Dependency index 0 is looked up in the chunk's dependency names, giving "a", while task index
  // 0 is looked up in its task names, giving "b". Mixing the two tables would make this task
  // depend on ('b', 1).
  w.u32(0).coord({}).u8(0).u32(0).u8(1).u8(0).u32(0).coord({1});
  return w.bytes;
}

std::string text(const SharedBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(Expansion, BlobTasksBecomePendingTasksWithSharedFunctionsAndGroups) {
  const std::vector<std::optional<SharedString>> groups{SharedString("g0"), SharedString("g1")};
  auto pending = blob_to_pending(two_chunks(), groups, kDefault, {});
  ASSERT_TRUE(pending.ok()) << pending.error().message;
  ASSERT_EQ(pending->tasks.size(), 3u);
  const auto& p = pending->tasks;
  EXPECT_EQ(p[0].key.view(), "('a', 0)");
  EXPECT_EQ(text(p[0].function), "F1");
  EXPECT_EQ(p[1].key.view(), "('a', 1)");
  EXPECT_EQ(text(p[1].function), "ID");
  EXPECT_EQ(p[1].deps, std::vector<Key>{Key("('a', 0)")});
  EXPECT_EQ(p[2].key.view(), "('b',)");
  // The default function took its place after chunk 0's two: chunk 1's
  // operand 0 is its own first function.
  EXPECT_EQ(text(p[2].function), "G");
  EXPECT_EQ(p[0].group->view(), "g0");
  EXPECT_EQ(p[2].group->view(), "g1");
  // The result has one entry per task, not per distinct group: three tasks in two groups give 3.
  EXPECT_EQ(task_groups_of(p).size(), 3u);

  // Tasks of one function share its bytes rather than each holding a copy.
  BlobWriter w;
  w.u8(1).u32(1).u8(1).u32(1).str("x").u32(0).u32(1).str("F").u32(2);
  w.u32(0).coord({0}).u8(0).u32(0).u8(0);
  w.u32(0).coord({1}).u8(0).u32(0).u8(0);
  auto shared = blob_to_pending(w.bytes, {}, kDefault, {});
  ASSERT_TRUE(shared.ok());
  // Equal text would also hold for two copies, so the addresses are compared.
  EXPECT_EQ(shared->tasks[0].function.data(), shared->tasks[1].function.data());
  // A group table shorter than the chunks leaves the later ones without.
  auto fewer = blob_to_pending(two_chunks(), std::vector<std::optional<SharedString>>{SharedString("g0")}, kDefault, {});
  ASSERT_TRUE(fewer.ok());
  EXPECT_FALSE(fewer->tasks[2].group);
}

// The arguments are written from the blob when the specs are built, with
// the dependency keys the specs carry, whether the tasks are given up or not.
TEST(Expansion, BlobTasksBecomeSpecsWithTheirArgumentPickles) {
  using V = pickle_emit::PickleValue;
  auto pickle = [](const V& v) {
    auto b = pickle_emit::arguments_pickle(v);
    return std::string(b->begin(), b->end());
  };
  // Listed in blob order, so want[i] belongs to task i; a dependency appears in the arguments as a
  // future key, not as plain text.
  const std::string want[] = {pickle(V::tuple({})), pickle(V::tuple({V::future_key("('a', 0)")})),
                              pickle(V::tuple({V::future_key("('a', 1)")}))};
  for (bool give_up : {false, true}) {
    SCOPED_TRACE(give_up ? "given up" : "kept");
    // Decoded afresh in each round, because the giving-up round moves the tasks away.
    auto pending = blob_to_pending(two_chunks(), {}, kDefault, {});
    ASSERT_TRUE(pending.ok());
    // The rvalue picks the overload that may consume the tasks, and the cast to a const reference
    // picks the one that must leave them alone. Both have to give the same specs.
    auto specs = give_up ? build_specs(std::move(pending->tasks), 1, [](std::string_view) {})
                         : build_specs(static_cast<const std::vector<task_specs::Pending>&>(pending->tasks), 1,
                                       [](std::string_view) {});
    ASSERT_TRUE(specs.ok()) << specs.error().message;
    ASSERT_EQ(specs->size(), 3u);
    const std::string functions[] = {"F1", "ID", "G"};
    for (size_t i = 0; i < 3; ++i) {
      auto parts = serialization::split_run_spec((*specs)[i].run_spec.span());
      ASSERT_TRUE(parts.ok());
      EXPECT_EQ(std::string(parts->args_pickle.begin(), parts->args_pickle.end()), want[i]) << i;
      EXPECT_EQ(std::string(parts->func_pickle.begin(), parts->func_pickle.end()), functions[i]) << i;
    }
    EXPECT_EQ((*specs)[2].dependencies, std::vector<Key>{Key("('a', 1)")});
  }
}

TEST(Expansion, DecodingErrorsAskTheClientToFallBack) {
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    DecodeLimits limits;
    std::string message;
  };
  DecodeLimits tiny;
  // The blob from two_chunks() is well formed but expands past 16 bytes, so only the budget can
  // refuse it.
  tiny.max_decoded_bytes = 16;
  const Case cases[] = {
      {"protocol version 2", BlobWriter().u8(2).bytes, {}, "NotImplementedError: records protocol version 2, expected 1"},
      {"short", BlobWriter().u8(1).u32(3).bytes, {}, "NotImplementedError: unexpected end of records blob"},
      {"over the budget", two_chunks(), tiny,
       "NotImplementedError: records blob expands beyond the decoded-bytes budget of 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = blob_to_pending(c.blob, {}, kDefault, c.limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    // The flag matters as much as the text: a blob that cannot be decoded is marked for fallback,
    // unlike the graph errors from build_specs, which are not.
    EXPECT_TRUE(r.error().fallback);
  }
}

TEST(Expansion, TheGroupTablesFirstEntryOfANameWins) {
  std::vector<GroupEntry> table{
      {SharedString("g"), SharedString("m1"), {SharedString("h")}},
      {SharedString("g"), SharedString("m2"), {SharedString("k")}},
      {std::nullopt, SharedString("ignored"), {SharedString("x")}},
      {SharedString("e"), std::nullopt, {}},
  };
  Groups g = group_data(table);
  // One entry stays for each table row, even the nameless third, so a chunk's index still finds
  // its own group.
  ASSERT_EQ(g.chunk_groups.size(), 4u);
  EXPECT_FALSE(g.chunk_groups[2]);
  // The second "g" loses to the first, the nameless row is skipped, and "e" brings no metadata,
  // which leaves m1 alone. The linked table below ends with one entry for the same reasons, as the
  // list of "e" is empty.
  EXPECT_EQ(g.metadata.size(), 1u);
  EXPECT_EQ(g.metadata.at(SharedString("g")).view(), "m1");
  EXPECT_EQ(g.linked.size(), 1u);
  EXPECT_EQ(g.linked.at(SharedString("g")), std::vector<SharedString>{SharedString("h")});
}

task_specs::Pending pending(std::string key, std::vector<Key> deps) {
  task_specs::Pending p;
  // The arguments stay an empty tuple even when deps are given, so ordering and key checks rest on
  // deps alone.
  p.args = pickle_emit::PickleValue::tuple({});
  p.key = Key(std::move(key));
  p.deps = std::move(deps);
  p.function = SharedBytes(std::string_view("f"));
  return p;
}

TEST(Expansion, SpecsReportTheirStepsAndFailAsTheirPythonErrors) {
  std::vector<std::string> phases;
  PhaseCallback on_phase = [&](std::string_view p) { phases.emplace_back(p); };
  // "b" is listed before the "a" it needs, so input order and dependency order differ and the
  // checks below can tell them apart.
  auto specs = build_specs({pending("b", {Key("a")}), pending("a", {})}, 40, on_phase);
  ASSERT_TRUE(specs.ok()) << specs.error().message;
  EXPECT_EQ(phases, (std::vector<std::string>{"vovo_order", "build_task_specs"}));
  // Trace ids count up from the given 40 in input order, whereas the priority follows the
  // dependencies: "a", second in the list, gets the lower number.
  EXPECT_EQ((*specs)[0].trace_ctx.trace_id, 40u);
  EXPECT_EQ((*specs)[1].trace_ctx.trace_id, 41u);
  EXPECT_LT((*specs)[1].priority.second, (*specs)[0].priority.second);

  struct Case {
    const char* name;
    std::vector<task_specs::Pending> tasks;
    std::string type;
  };
  const Case cases[] = {
      {"a cycle", {pending("x", {Key("y")}), pending("y", {Key("x")})}, "RuntimeError: "},
      {"a key named twice", {pending("x", {}), pending("x", {})}, "ValueError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_specs(c.tasks, 1, on_phase);
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message free.
    EXPECT_EQ(r.error().message.rfind(c.type, 0), 0u) << r.error().message;
    EXPECT_FALSE(r.error().fallback);
  }
}

TEST(Expansion, EveryOutputKeyMustNameASpec) {
  auto specs = build_specs({pending("('x', 4)", {}), pending("y", {})}, 1, [](std::string_view) {});
  ASSERT_TRUE(specs.ok());
  // An empty result means success. A key requested twice is accepted, and so is an empty request.
  EXPECT_FALSE(check_output_keys(*specs, {Key("y"), Key("('x', 4)"), Key("y")}));
  EXPECT_FALSE(check_output_keys(*specs, {}));
  // Two of the three keys are missing, and the message names the first in request order, ('x', 5),
  // with the number of specs searched.
  auto missing = check_output_keys(*specs, {Key("y"), Key("('x', 5)"), Key("a\"b\\c")});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->fallback);
  EXPECT_EQ(missing->message,
            "NotImplementedError: expression output key \"('x', 5)\" is not produced by the expanded graph (2 tasks) "
            "\u2014 output-key/records lowering mismatch; falling back");
  // The key is quoted in the message, so its own quote and backslash each gain a backslash.
  auto escaped = check_output_keys(*specs, {Key("a\"b\\c")});
  ASSERT_TRUE(escaped);
  EXPECT_NE(escaped->message.find("key \"a\\\"b\\\\c\" is not"), std::string::npos) << escaped->message;
}

// The pieces the scheduler ingests one per turn: in an order that meets
// every dependency first, each output key with its task's piece.
TEST(Expansion, PiecesComeDependenciesFirstWithTheirOutputKeys) {
  // A chain listed dependents first: c <- b <- a, plus a lone d.
  auto expansion = [](bool with_checks) {
    ExpansionOutput out;
    bool first = false;
    // The last argument reports whether the specs can be put in dependency-first order; it starts
    // false so that the check below proves it was set.
    auto specs = build_specs({pending("c", {Key("b")}), pending("b", {Key("a")}), pending("a", {}), pending("d", {})}, 1,
                             [](std::string_view) {}, &first);
    EXPECT_TRUE(specs.ok());
    EXPECT_TRUE(first);
    out.tasks = std::move(*specs);
    out.task_groups = {SharedString("gc"), std::nullopt, SharedString("ga"), std::nullopt};
    out.output_keys = {Key("c"), Key("d"), Key("c")};
    out.dependencies_first = with_checks;
    // The third argument collects, for each requested key, the index of its task: "c", "d", "c"
    // become 0, 3, 0. The indexes refer to out.tasks as listed here, so they must be taken from
    // this same order.
    EXPECT_FALSE(check_output_keys(out.tasks, out.output_keys, &out.output_tasks));
    EXPECT_EQ(out.output_tasks, (std::vector<uint32_t>{0, 3, 0}));
    return out;
  };
  // Four tasks at two per piece make exactly two pieces.
  auto pieces = ingest_pieces(expansion(true), 2);
  ASSERT_EQ(pieces.size(), 2u);
  std::vector<std::string> seen;
  size_t outputs = 0;
  for (const IngestPiece& p : pieces) {
    ASSERT_EQ(p.tasks.size(), p.task_groups.size());
    for (size_t i = 0; i < p.tasks.size(); ++i) {
      // The task joins seen only after this loop, so a dependency must have come earlier, in a
      // previous piece or further up in this one.
      for (const Key& d : p.tasks[i].dependencies) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), d.str()), seen.end()) << p.tasks[i].key.str() << " before " << d.str();
      }
      seen.push_back(p.tasks[i].key.str());
      // Groups are matched to tasks by position, so reordering the tasks must move their groups
      // along with them.
      if (p.tasks[i].key.view() == "a") EXPECT_EQ(p.task_groups[i]->view(), "ga");
      if (p.tasks[i].key.view() == "c") EXPECT_EQ(p.task_groups[i]->view(), "gc");
    }
    for (const Key& k : p.output_keys) {
      ++outputs;
      EXPECT_TRUE(std::any_of(p.tasks.begin(), p.tasks.end(), [&](const TaskSpec& t) { return t.key == k; })) << k.str();
    }
  }
  EXPECT_EQ(seen.size(), 4u);
  // The repeated "c" is kept, so three requested keys stay three after the split.
  EXPECT_EQ(outputs, 3u);
  // Without that order, or small enough, it is one piece as it came.
  for (auto [checked, per_piece] : {std::pair{false, size_t{2}}, std::pair{true, size_t{4}}}) {
    // The first round lacks the order flag and the second has a limit of 4 for 4 tasks, so neither
    // is split or reordered and "c" stays in front.
    auto one = ingest_pieces(expansion(checked), per_piece);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].tasks.size(), 4u);
    EXPECT_EQ(one[0].tasks[0].key.view(), "c");
    EXPECT_EQ(one[0].output_keys.size(), 3u);
  }
}

TEST(Expansion, FingerprintsAndTheirMismatchText) {
  const OutputKeyFingerprint none = task_specs::keys_fingerprint(std::vector<std::string>{});
  // An empty list has count 0 but a fixed digest that is not zero, so comparing against an
  // all-zero fingerprint would fail.
  EXPECT_EQ(none, (OutputKeyFingerprint{0, 0xcbf29ce484222325ull}));
  const OutputKeyFingerprint abc = task_specs::keys_fingerprint(std::vector<std::string>{"abc"});
  EXPECT_EQ(abc, (OutputKeyFingerprint{1, 0xc11ab6d2519bc2b2ull}));
  // The order counts.
  EXPECT_NE(task_specs::keys_fingerprint(std::vector<std::string>{"a", "b"}),
            task_specs::keys_fingerprint(std::vector<std::string>{"b", "a"}));
  // The client's fingerprint is the first argument and the scheduler's the second; swapping them
  // would blame the wrong side in the text.
  EXPECT_EQ(fingerprint_mismatch_text({2, 7}, {1, 9}),
            "expression output-key fingerprint mismatch: client requested OutputKeyFingerprint { count: 2, digest: 7 "
            "}, scheduler derived OutputKeyFingerprint { count: 1, digest: 9 }; falling back");
}

}  // namespace
}  // namespace lorvik::expand
