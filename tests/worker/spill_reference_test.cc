// The spill planner scans the values once per call and applies each pass's
// differences to that scan. This checks it against a plain transcription of
// the rule it implements -- every pass rescans every value, testing each one
// against each rule in turn -- on random worker states.
#include <random>

#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

using S = WorkerTaskState;

// One generated worker together with the hooks that record its logs. The test builds two from each
// seed, one for the planner and one for the reference rule.
struct Built {
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::unique_ptr<WorkerStateData> w;
};

// The same random state every time for one seed.
Built build(uint64_t seed) {
  // The output of this generator is fixed by the C++ standard. Taking a remainder, instead of a
  // standard distribution, keeps the states the same with every library, so a seed in a failure
  // message can be replayed.
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  Built b;
  Settings s;
  s.address = "w";
  s.nthreads = 1 + static_cast<uint64_t>(pick(4));
  b.w = std::make_unique<WorkerStateData>(s, b.hooks);
  WorkerStateData& w = *b.w;
  w.spill_directory = "/spill";
  w.memory_limit = 1'000'000;
  // 0.0001 of 1,000,000 bytes is 100, so one or two stored values are usually enough to call for a
  // spill.
  w.spill_fraction = 0.0001;
  auto key = [&](int i) { return Key("k" + std::to_string(i)); };
  const int n = 10 + pick(30);
  for (int i = 0; i < n; ++i) {
    // About one key in eight is not stored, so tasks may depend on values this worker does not
    // hold.
    if (pick(8) == 0) continue;
    // One size in five lies between 0 and 1099, around the 1024-byte limit; the rest are 1000,
    // 2024, 3048 or 4072. With so few sizes, ties are common.
    uint64_t size = pick(5) == 0 ? static_cast<uint64_t>(pick(1100)) : 1000 + static_cast<uint64_t>(pick(4) * 1024);
    (void)w.store_data(key(i), DataValue(std::make_unique<TestValue>("v", nullptr)), size);
  }
  auto add_task = [&](const std::string& name, S state, int ndeps) {
    WorkerTaskData& t = w.tasks[Key(name)];
    t.key = Key(name);
    // Some tasks have no priority, and the others share eight possible ones, so ranking by missing
    // and by equal priorities is tested too.
    if (pick(5) != 0) t.priority = Priority{pick(4), pick(2)};
    for (int d = 0; d < ndeps; ++d) {
      Key k = key(pick(n));
      t.dependencies.insert(k);
      // The reverse index is kept in step with the dependencies, because the ranking finds a
      // value's tasks through it.
      w.dependents[k].insert(Key(name));
      if (pick(3) == 0) t.release_on_complete.insert(k);
    }
    t.state = state;
    return &t;
  };
  for (int i = 0, m = pick(3); i < m; ++i) {
    // Each state has its own name prefix, so a task cannot end up in two states at once.
    add_task("e" + std::to_string(i), S::Executing, 1 + pick(3));
    w.executing.insert(Key("e" + std::to_string(i)));
  }
  for (int i = 0, m = pick(6); i < m; ++i) {
    auto* t = add_task("r" + std::to_string(i), S::Ready, 1 + pick(3));
    ReadyTask rt = t->ready_task();
    w.ready.push(rt, rt.priority);
  }
  for (int i = 0, m = pick(3); i < m; ++i) {
    auto* t = add_task("d" + std::to_string(i), S::WaitingOnDisk, 1 + pick(3));
    ReadyTask rt = t->ready_task();
    w.waiting_on_disk.push(rt, rt.priority);
  }
  for (int i = 0, m = pick(6); i < m; ++i) {
    add_task("w" + std::to_string(i), S::Waiting, 1 + pick(3));
    w.waiting.insert(Key("w" + std::to_string(i)));
  }
  for (int i = 0, m = pick(3); i < m; ++i) w.pending_sends[key(pick(n))].push_back("c");
  for (int i = 0, m = pick(4); i < m; ++i) {
    Key k = key(pick(n));
    if (w.data.contains(k)) w.spilling.insert(k);
  }
  // The comma puts both inserts under the condition. The reference rule rejects keys in
  // freed_while_receiving but does not look at receiving_to_disk, so the planner must not treat
  // the latter as a reason either.
  if (pick(3) == 0) w.freed_while_receiving.insert(key(pick(n))), w.receiving_to_disk.insert(key(pick(n)));
  return b;
}

// The rule as written: each pass from scratch.
Instructions reference_spills(WorkerStateData& w, std::vector<std::string>& logs) {
  Instructions out;
  // Returning on full slots also keeps the unsigned subtraction below from wrapping.
  if (!w.memory_test() || w.spilling.size() >= kMaxSpilling) return out;
  const size_t slots = kMaxSpilling - w.spilling.size();
  for (size_t pass = 0; pass < slots; ++pass) {
    // Falls to 0 instead of wrapping when more tasks execute than there are threads.
    size_t free_slots = w.nthreads > w.executing.size() ? w.nthreads - w.executing.size() : 0;
    std::vector<ReadyTask> next;
    for (size_t i = 0; i < free_slots; ++i) {
      auto p = w.ready.pop();
      if (!p) break;
      next.push_back(p->first);
    }
    // Putting the tasks back may change the order among equal priorities, so the next pass can see
    // others as next. The planner has to show the same effect.
    for (auto& t : next) w.ready.push(t, t.priority);
    KeySet release, waiting_unspill;
    for (const Key& k : w.executing)
      if (auto t = w.tasks.find(k); t != w.tasks.end())
        release.insert(t->second.release_on_complete.begin(), t->second.release_on_complete.end());
    for (const ReadyTask& rt : w.waiting_on_disk)
      if (auto t = w.tasks.find(rt.key); t != w.tasks.end())
        for (const Key& d : t->second.dependencies)
          if (w.data.contains(d)) waiting_unspill.insert(d);
    auto depends = [&](const Key& task, const Key& k) {
      auto t = w.tasks.find(task);
      return t != w.tasks.end() && t->second.dependencies.contains(k);
    };
    uint32_t small = 0, exec = 0, ready = 0, pending = 0, rel = 0, active = 0, wu = 0;
    struct C {
      Key key;
      int64_t size;
      std::optional<Priority> prio;
    };
    std::optional<C> best;
    for (const auto& [k, slot] : w.data) {
      auto sz = w.data_size(k);
      // A value without a known size counts as small. Each value is counted at the first rule it
      // meets, so the order of these tests decides the numbers in the log line.
      if (!sz || static_cast<int64_t>(*sz) < 1024) { ++small; continue; }
      if (w.spilling.contains(k) || w.unspilling.contains(k) || w.freed_while_spilling.contains(k) ||
          w.freed_while_unspilling.contains(k) || w.freed_while_receiving.contains(k)) { ++active; continue; }
      bool e = false;
      for (const Key& x : w.executing) e |= depends(x, k);
      if (e) { ++exec; continue; }
      bool r = false;
      for (auto& t : next) r |= depends(t.key, k);
      if (r) { ++ready; continue; }
      if (w.pending_sends.contains(k)) { ++pending; continue; }
      if (release.contains(k)) { ++rel; continue; }
      if (waiting_unspill.contains(k)) { ++wu; continue; }
      // The earliest priority among the tasks that use the value. Tasks without a record or a
      // priority are passed over, and with none left the value ranks as unneeded.
      std::optional<Priority> prio;
      if (auto d = w.dependents.find(k); d != w.dependents.end())
        for (const Key& m : d->second)
          if (auto t = w.tasks.find(m); t != w.tasks.end() && t->second.priority)
            if (!prio || *t->second.priority < *prio) prio = *t->second.priority;
      C c{k, static_cast<int64_t>(*sz), prio};
      // Values without a priority go first, then the smaller priority, then the larger size.
      auto before = [](const C& a, const C& b) {
        if (a.prio.has_value() != b.prio.has_value()) return !a.prio.has_value();
        if (a.prio && *a.prio != *b.prio) return *a.prio < *b.prio;
        return a.size > b.size;
      };
      // A full tie keeps the value met first, so the result depends on the order of iteration,
      // which must be the same in both states.
      if (!best || before(c, *best)) best = c;
    }
    if (!best) {
      logs.push_back(str_cat("spill_candidate rejections: small=", small, ", exec=", exec, ", ready=", ready,
                             ", pending=", pending, ", release=", rel, ", active=", active, ", waiting_unspill=", wu));
      return out;
    }
    // Raised before the name is made, so the first file carries the old sequence number plus one.
    ++w.spill_seq;
    // Marks the value as in flight, which makes the next pass count it as active and choose
    // another.
    w.spilling.insert(best->key);
    out.emplace_back(WorkerInstruction::SpillToDisk{"/spill/" + spill_file_name(best->key.view(), w.spill_seq),
                                                    best->key});
  }
  return out;
}

TEST(SpillPlanner, MatchesThePassByPassRule) {
  int compared = 0;
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    // Both planners change the state they work on, so each gets its own copy from the same seed.
    Built ours = build(seed), ref = build(seed);
    ASSERT_EQ(ours.w->data.size(), ref.w->data.size());
    if (!ours.w->memory_test() || ours.w->spilling.size() >= kMaxSpilling) continue;
    ours.hooks->logs.clear();
    Instructions got = ours.w->maybe_do_io();
    std::vector<std::string> ref_logs;
    Instructions want = reference_spills(*ref.w, ref_logs);
    // The path is part of the comparison, so a wrong sequence number or file name shows up as well
    // as a wrong key.
    auto keys = [](const Instructions& l) {
      std::vector<std::string> out;
      for (auto* s : all_of<WorkerInstruction::SpillToDisk>(l)) out.push_back(s->key.str() + "@" + s->path);
      return out;
    };
    ASSERT_EQ(keys(got), keys(want)) << "seed " << seed;
    if (!want.empty() || !ref_logs.empty()) {
      auto info = ours.hooks->texts(LogLevel::Info, "spill");
      std::vector<std::string> rejections;
      // Only the rejection lines are compared, since the reference writes no others. When every
      // slot is filled it writes none, and the planner must not either.
      for (auto& t : info)
        if (t.rfind("spill_candidate", 0) == 0) rejections.push_back(t);
      ASSERT_EQ(rejections, ref_logs) << "seed " << seed;
    }
    ++compared;
  }
  // Many states could be skipped by the check above; this makes sure that enough of them were
  // really compared.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace lorvik::worker
