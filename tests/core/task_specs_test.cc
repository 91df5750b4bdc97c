// Pending tasks made into specs: priorities from the ordering, run specs,
// trace contexts, phases, the refusals, and the output-key fingerprint.
#include "core/pickle/task_specs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pickle/run_spec.h"

namespace lorvik::task_specs {
namespace {

using pickle_emit::PickleValue;

// Builds small task lists by hand, runs them through finalize_task_specs, and checks the specs or
// the error that comes back. Tasks made by this helper share the function bytes "FUNC" and default
// to an empty argument tuple, so a test spells out only the key, the dependencies and any
// arguments it cares about. The fingerprint test stands apart and calls keys_fingerprint directly
// on string lists.
Pending pending(std::string key, std::vector<Key> deps, PickleValue args = PickleValue::tuple({})) {
  Pending p;
  p.args = std::move(args);
  p.key = Key(key);
  p.deps = std::move(deps);
  p.function = SharedBytes(std::string_view("FUNC"));
  return p;
}

TEST(TaskSpecs, FingerprintVectors) {
  const std::vector<std::string> none;
  // An empty list has count 0 but a nonzero digest, so emptiness shows in the count, not in a zero
  // digest.
  EXPECT_EQ(keys_fingerprint(none), (OutputKeyFingerprint{0, 0xcbf29ce484222325ull}));
  const std::vector<std::string> abc = {"abc"};
  EXPECT_EQ(keys_fingerprint(abc), (OutputKeyFingerprint{1, 0xc11ab6d2519bc2b2ull}));
  // Order and repetition both count.
  const std::vector<std::string> ab = {"a", "b"}, ba = {"b", "a"}, aa = {"a", "a"};
  // Both lists hold two keys, so the counts match and only the digest can tell the orders apart.
  EXPECT_NE(keys_fingerprint(ab).digest, keys_fingerprint(ba).digest);
  EXPECT_EQ(keys_fingerprint(aa).count, 2u);
}

TEST(TaskSpecs, SpecsCarryOrderRunSpecsAndTraces) {
  std::vector<Pending> tasks;
  // Dependents are listed before what they depend on, so priorities that merely followed input
  // order would fail below. "elsewhere" is no task in this list, yet the call must still succeed.
  tasks.push_back(pending("top", {Key("mid"), Key("mid"), Key("top")}));
  tasks.push_back(pending("mid", {Key("leaf"), Key("elsewhere")}, PickleValue::tuple({PickleValue::integer(7)})));
  tasks.push_back(pending("leaf", {}));
  std::vector<std::string> phases;
  PhaseCallback on_phase = [&](std::string_view p) { phases.emplace_back(p); };
  auto specs = finalize_task_specs(tasks, 0, 100, &on_phase);
  ASSERT_TRUE(specs.ok()) << specs.error().what();
  EXPECT_EQ(phases, (std::vector<std::string>{"vovo_order", "build_task_specs"}));
  ASSERT_EQ(specs->size(), 3u);
  const auto& s = *specs;
  // Dependencies first; duplicates and the self reference stay in the task's dependency list.
  EXPECT_LT(s[2].priority.second, s[1].priority.second);
  EXPECT_LT(s[1].priority.second, s[0].priority.second);
  EXPECT_EQ(s[0].dependencies, (std::vector<Key>{Key("mid"), Key("mid"), Key("top")}));
  // With 0 as the second argument, trace ids count up from the third in input order, not priority
  // order: 100, 101, 102.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s[i].trace_ctx.trace_id, 100 + i);
  EXPECT_NE(s[0].trace_ctx.span_id, s[1].trace_ctx.span_id);
  auto parts = serialization::split_run_spec(s[1].run_spec.span());
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(std::string(parts->func_pickle.begin(), parts->func_pickle.end()), "FUNC");
  // PROTO 4, (7,) as BININT1 + TUPLE1, STOP.
  EXPECT_EQ(std::vector<uint8_t>(parts->args_pickle.begin(), parts->args_pickle.end()),
            (std::vector<uint8_t>{0x80, 0x04, 'K', 7, 0x85, '.'}));

  // A nonzero second argument becomes the trace id of all three specs.
  auto same = finalize_task_specs(tasks, 7, 0);
  ASSERT_TRUE(same.ok());
  for (const auto& spec : *same) EXPECT_EQ(spec.trace_ctx.trace_id, 7u);

  std::vector<std::string> empty_phases;
  PhaseCallback record = [&](std::string_view p) { empty_phases.emplace_back(p); };
  auto none = finalize_task_specs({}, 0, 1, &record);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Both phases are reported even when there are no tasks.
  EXPECT_EQ(empty_phases.size(), 2u);
}

TEST(TaskSpecs, Refusals) {
  struct Case {
    const char* name;
    std::vector<Pending> tasks;
    FinalizeErrorCode code;
    std::string text_start;
  };
  std::vector<Case> cases;
  cases.push_back({"cycle", {pending("a", {Key("b")}), pending("b", {Key("a")})}, FinalizeErrorCode::Ordering,
                   "Cycle detected"});
  // The repeated "a" is split by "b", so comparing neighbours alone would miss it.
  cases.push_back({"duplicate key", {pending("a", {}), pending("b", {}), pending("a", {})},
                   FinalizeErrorCode::DuplicateKey, "duplicate task key a"});
  PickleValue deep = PickleValue::integer(0);
  // Each pass wraps the previous value in one more list, ending five levels beyond kMaxDepth
  // before the argument tuple adds its own.
  for (size_t i = 0; i < pickle_emit::kMaxDepth + 5; ++i) deep = PickleValue::list({std::move(deep)});
  cases.push_back({"too deep to pickle", {pending("d", {}, PickleValue::tuple({std::move(deep)}))},
                   FinalizeErrorCode::Pickle, ""});
  for (auto& c : cases) {
    auto r = finalize_task_specs(c.tasks, 0, 1);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    // rfind with position 0 can match only at the start, making this a prefix test. An empty
    // text_start matches any message, so the pickle case is decided by its code alone.
    EXPECT_EQ(r.error().what().rfind(c.text_start, 0), 0u) << c.name << ": " << r.error().what();
  }
}

}  // namespace
}  // namespace lorvik::task_specs
