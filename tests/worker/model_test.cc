// Seeded random sequences of events against the worker state machine, played
// by a small stand-in for the worker service that carries out every
// instruction the way the service must: executions, spills and unspills each
// come back exactly once, in any order; files exist between their creation
// and their deletion. After every call the record's invariants and the
// service-level ones are checked:
//   - managed and spilled bytes equal the sizes stored, heaps match states,
//     marks name keys in flight (WorkerStateData::validate);
//   - every key in `spilling` / `unspilling` has exactly one operation on its
//     way back, and every executing key has an execution on its way back;
//   - files: every spilled entry names a live file, no file is deleted twice
//     and no file outlives every reference to it;
//   - values: nothing leaks, nothing held is dropped.
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "worker_fixture.h"

namespace lorvik::worker {
namespace {

using S = WorkerTaskState;

class World {
 public:
  explicit World(uint64_t seed) : rng_(seed) {
    hooks = std::make_shared<FakeHooks>();
    Settings s;
    s.address = "tcp://model:1";
    s.nthreads = 1 + seed % 3;
    w = std::make_unique<WorkerStateData>(s, hooks);
    w->spill_directory = "/spill";
    w->memory_limit = 20'000;
  }

  // One random step; returns a failure description, or empty.
  std::string step() {
    int roll = pick(100);
    if (roll < 14) return compute();
    if (roll < 24) return finish_or_err();
    if (roll < 32) return receive();
    if (roll < 38) return receive_to_disk();
    if (roll < 44) return free_some();
    if (roll < 49) return cancel();
    if (roll < 50) return apply("ClearState", WorkerEvent::ClearState{});
    if (roll < 54) return get_data();
    if (roll < 56) return apply("SendData", WorkerEvent::SendData{{key()}, "tcp://peer:2"});
    if (roll < 66) return spill_outcome();
    if (roll < 76) return unspill_outcome();
    if (roll < 86) return io_check();
    return memory();
  }

  // Delivers everything still on its way back, then frees every key.
  std::string drain() {
    for (int guard = 0; guard < 10'000; ++guard) {
      if (!execs_.empty()) {
        if (auto e = finish_or_err(); !e.empty()) return e;
      } else if (!spills_.empty()) {
        if (auto e = spill_outcome(); !e.empty()) return e;
      } else if (!unspills_.empty()) {
        if (auto e = unspill_outcome(); !e.empty()) return e;
      } else if (!receiving_.empty()) {
        if (auto e = receive_to_disk(); !e.empty()) return e;
      } else {
        break;
      }
    }
    std::vector<Key> all;
    for (int i = 0; i < kKeys; ++i) all.push_back(Key("k" + std::to_string(i)));
    if (auto e = apply("FreeKeys(all)", WorkerEvent::FreeKeys{all}); !e.empty()) return e;
    if (auto e = apply("ClearState", WorkerEvent::ClearState{}); !e.empty()) return e;
    if (!w->data.empty() || !w->spilled.empty()) return "values left after freeing everything";
    if (w->managed_bytes != 0 || w->current_spilled_bytes != 0) return "bytes left after freeing everything";
    if (tracker_->live != 0) return "values leaked: " + std::to_string(tracker_->live);
    if (!files_.empty()) return "files left behind: " + *files_.begin();
    return {};
  }

  std::string history() const {
    std::string out;
    size_t from = history_.size() > 25 ? history_.size() - 25 : 0;
    for (size_t i = from; i < history_.size(); ++i) out += "  " + history_[i] + "\n";
    return out;
  }

  std::shared_ptr<FakeHooks> hooks;
  std::unique_ptr<WorkerStateData> w;

 private:
  static constexpr int kKeys = 8;

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  Key key() { return Key("k" + std::to_string(pick(kKeys))); }
  DataValue value(const std::string& name) { return DataValue(std::make_unique<TestValue>(name, tracker_)); }
  uint64_t size() {
    switch (pick(6)) {
      case 0: return 0;
      case 1: return 500;
      case 2: return ~uint64_t{0};  // an unknown (-1) size after a cast
      default: return 1024 + static_cast<uint64_t>(pick(4000));
    }
  }

  std::string compute() {
    Key k = key();
    auto deps = std::make_shared<std::vector<Key>>();
    std::vector<Key> release;
    for (int i = 0, n = pick(3); i < n; ++i) {
      Key d = key();
      if (d == k) continue;
      deps->push_back(d);
      if (pick(2)) release.push_back(d);
    }
    Priority prio{pick(5) - 2, pick(3)};
    return apply("ComputeTask " + k.str(),
                 WorkerEvent::ComputeTask{k, prio, SharedBytes(std::string_view("spec")), deps, release, {}});
  }

  std::string finish_or_err() {
    if (execs_.empty()) return io_check();
    size_t i = static_cast<size_t>(pick(static_cast<int>(execs_.size())));
    auto [k, id] = execs_[i];
    execs_.erase(execs_.begin() + static_cast<long>(i));
    // As the service does: a result of an execution the record no longer
    // waits for (reset or superseded) is dropped unreported.
    if (!w->is_current_execution(k, id)) {
      note("dropped result of " + k.str() + " #" + std::to_string(id));
      return check();
    }
    if (pick(4) == 0) {
      return apply("TaskErred " + k.str(), WorkerEvent::TaskErred{k, Bytes{'x'}, "tb"});
    }
    uint64_t n = size();
    Instructions stored = w->store_data(k, value("result"), n);
    note("store_data " + k.str() + " " + std::to_string(n));
    if (auto e = take(stored); !e.empty()) return e;
    if (auto broken = w->validate()) return *broken;
    return apply("TaskFinished " + k.str(), WorkerEvent::TaskFinished{k, n, 1, {}});
  }

  std::string receive() {
    WorkerEvent::DataReceived e;
    std::string what = "DataReceived";
    for (int i = 0, n = 1 + pick(2); i < n; ++i) {
      Key k = key();
      int64_t sz = pick(5) == 0 ? -1 : static_cast<int64_t>(size() & 0xffff);
      e.items.push_back({k, value("peer"), sz});
      what += " " + k.str() + ":" + std::to_string(sz);
    }
    e.from_worker = "tcp://peer:2";
    return apply(what, std::move(e));
  }

  // The service announces a receive-to-disk, then either lands it or fails.
  std::string receive_to_disk() {
    if (receiving_.empty() || pick(3) == 0) {
      Key k = key();
      if (w->receiving_to_disk.contains(k)) return {};
      w->receiving_to_disk.insert(k);
      receiving_.push_back(k);
      note("receiving_to_disk " + k.str());
      return check();
    }
    size_t i = static_cast<size_t>(pick(static_cast<int>(receiving_.size())));
    Key k = receiving_[i];
    receiving_.erase(receiving_.begin() + static_cast<long>(i));
    if (pick(5) == 0) {
      // A failed write: the service clears its own marks.
      w->receiving_to_disk.erase(k);
      w->freed_while_receiving.erase(k);
      note("receive-to-disk failed " + k.str());
      return check();
    }
    std::string path = "/spill/recv_" + std::to_string(++file_seq_);
    files_.insert(path);
    WorkerEvent::DataReceivedOnDisk e;
    e.items.push_back({k, path, static_cast<uint64_t>(1024 + pick(3000))});
    e.from_worker = "tcp://peer:3";
    return apply("DataReceivedOnDisk " + k.str() + " " + path, std::move(e));
  }

  std::string free_some() {
    std::vector<Key> keys;
    std::string what = "FreeKeys";
    for (int i = 0, n = 1 + pick(3); i < n; ++i) {
      keys.push_back(key());
      what += " " + keys.back().str();
    }
    return apply(what, WorkerEvent::FreeKeys{std::move(keys)});
  }

  std::string cancel() {
    Key k = key();
    return apply("CancelCompute " + k.str(), WorkerEvent::CancelCompute{k});
  }

  std::string get_data() {
    Key k = key();
    return apply("GetData " + k.str(), WorkerEvent::GetData{{k}, "client"});
  }

  std::string spill_outcome() {
    if (spills_.empty()) return io_check();
    size_t i = static_cast<size_t>(pick(static_cast<int>(spills_.size())));
    auto [k, path] = spills_[i];
    spills_.erase(spills_.begin() + static_cast<long>(i));
    int r = pick(6);
    if (r == 0) return apply("SpillFailed " + k.str(), WorkerEvent::SpillFailed{k, "disk full"});
    if (r == 1) return apply("SpillFailed(not started) " + k.str(), WorkerEvent::SpillFailed{k, "closed", true});
    files_.insert(path);
    return apply("SpillSucceeded " + k.str() + " " + path, WorkerEvent::SpillSucceeded{k, path});
  }

  std::string unspill_outcome() {
    if (unspills_.empty()) return io_check();
    size_t i = static_cast<size_t>(pick(static_cast<int>(unspills_.size())));
    auto [k, path] = unspills_[i];
    unspills_.erase(unspills_.begin() + static_cast<long>(i));
    bool stale = w->freed_while_unspilling.contains(k) || w->restored_while_unspilling.contains(k);
    int r = pick(6);
    if (r == 0) return apply("UnspillFailed(not started) " + k.str(), WorkerEvent::UnspillFailed{k, "closed", true});
    if (r == 1 && stale) return apply("UnspillFailed(stale) " + k.str(), WorkerEvent::UnspillFailed{k, "read"});
    return apply("UnspillSucceeded " + k.str(), WorkerEvent::UnspillSucceeded{k, value("disk")});
  }

  std::string io_check() {
    Instructions out = w->maybe_do_io();
    note("maybe_do_io");
    if (auto e = take(out); !e.empty()) return e;
    return check();
  }

  std::string memory() {
    w->process_rss_bytes = static_cast<uint64_t>(pick(25'000));
    hooks->wall += static_cast<uint64_t>(pick(3)) * 600'000'000;
    bool changed = w->update_pause_state();
    note("memory rss=" + std::to_string(w->process_rss_bytes) + " paused=" + std::to_string(w->paused));
    if (changed && !w->paused) {
      Instructions out = w->maybe_start_executing();
      if (auto e = take(out); !e.empty()) return e;
    }
    return check();
  }

  std::string apply(const std::string& what, WorkerEvent e) {
    note(what);
    auto r = w->handle_event(std::move(e));
    if (!r.ok()) return "handle_event failed: " + r.error().message;
    if (!r->recs.empty()) return "recs not empty";
    if (auto err = take(r->instructions); !err.empty()) return err;
    return check();
  }

  // Carries out a list of instructions as the service would.
  std::string take(Instructions& list) {
    for (auto& ins : list) {
      if (auto* x = ins.get_if<WorkerInstruction::Execute>()) {
        execs_.emplace_back(x->key, x->execution_id);
        for (auto& [d, v] : x->dependencies)
          if (!v.has_value()) return "Execute without a value for " + d.str();
      } else if (auto* s = ins.get_if<WorkerInstruction::SpillToDisk>()) {
        if (!w->spilling.contains(s->key)) return "SpillToDisk for a key not spilling";
        if (files_.contains(s->path)) return "spill path reused: " + s->path;
        spills_.emplace_back(s->key, s->path);
      } else if (auto* u = ins.get_if<WorkerInstruction::UnspillFromDisk>()) {
        if (!files_.contains(u->path)) return "unspill of a file that does not exist: " + u->path;
        unspills_.emplace_back(u->key, u->path);
      } else if (auto* d = ins.get_if<WorkerInstruction::DeleteSpillFile>()) {
        if (files_.erase(d->path) == 0) return "deleting a file that does not exist: " + d->path;
      } else if (auto* c = ins.get_if<WorkerInstruction::SendSpilledForClient>()) {
        if (!files_.contains(c->path)) return "sending a spill file that does not exist: " + c->path;
      }
    }
    list.clear();
    return {};
  }

  std::string check() {
    if (auto broken = w->validate()) return *broken;
    std::multiset<Key> spilling, unspilling;
    for (auto& [k, p] : spills_) spilling.insert(k);
    for (auto& [k, p] : unspills_) unspilling.insert(k);
    for (const Key& k : w->spilling)
      if (spilling.count(k) != 1) return "spilling key without exactly one spill on its way: " + k.str();
    for (auto& [k, p] : spills_)
      if (!w->spilling.contains(k)) return "spill on its way for a key not spilling: " + k.str();
    for (const Key& k : w->unspilling)
      if (unspilling.count(k) != 1) return "unspilling key without exactly one unspill on its way: " + k.str();
    for (auto& [k, p] : unspills_)
      if (!w->unspilling.contains(k)) return "unspill on its way for a key not unspilling: " + k.str();
    for (const Key& k : w->executing) {
      bool found = false;
      for (auto& [k2, id] : execs_) found |= k2 == k;
      if (!found) return "executing key with no execution on its way: " + k.str();
    }
    std::set<std::string> referenced;
    for (auto& [k, e] : w->spilled) {
      if (!files_.contains(e.path)) return "spilled entry without its file: " + k.str() + " " + e.path;
      referenced.insert(e.path);
    }
    for (auto& [k, l] : w->landed_while_freed) {
      if (!files_.contains(l.path)) return "landed entry without its file: " + k.str();
      referenced.insert(l.path);
    }
    for (auto& [k, p] : unspills_) referenced.insert(p);
    for (const auto& f : files_)
      if (!referenced.contains(f)) return "orphaned file: " + f;
    if (tracker_->live != static_cast<int>(w->data.size())) {
      return "live values " + std::to_string(tracker_->live) + " but data holds " + std::to_string(w->data.size());
    }
    return {};
  }

  void note(std::string what) { history_.push_back(std::move(what)); }

  std::mt19937_64 rng_;
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  std::vector<std::pair<Key, uint64_t>> execs_;
  std::vector<std::pair<Key, std::string>> spills_, unspills_;
  std::vector<Key> receiving_;
  std::set<std::string> files_;
  uint64_t file_seq_ = 0;
  std::vector<std::string> history_;
};

std::string run_seed(uint64_t seed, int steps) {
  World world(seed);
  for (int i = 0; i < steps; ++i) {
    if (auto e = world.step(); !e.empty()) {
      return "seed " + std::to_string(seed) + " step " + std::to_string(i) + ": " + e + "\n" + world.history();
    }
  }
  if (auto e = world.drain(); !e.empty()) {
    return "seed " + std::to_string(seed) + " drain: " + e + "\n" + world.history();
  }
  return {};
}

// Seeds that once broke an invariant, each kept with what it found:
//   1  a freed task left behind in `waiting`; a spill outcome overwrote the
//      state of a task queued under the spilled key; a task freed while it
//      ran was started a second time beside the first
//   11 a result from before a full reset was taken for a fresh record's
//   14 a file received for a key freed by a reset pulled the value from
//      under that key's running spill
//   46 a dropped spill entry left its file behind
TEST(WorkerModel, SeedsThatFoundFaults) {
  for (uint64_t seed : {1, 11, 14, 46}) {
    std::string failure = run_seed(seed, 1000);
    ASSERT_TRUE(failure.empty()) << failure;
  }
}

// LORVIK_WORKER_MODEL_SEEDS=N runs N seeds instead of 400 (for long local runs).
uint64_t model_seed_count() {
  const char* text = std::getenv("LORVIK_WORKER_MODEL_SEEDS");
  if (!text) return 400;
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  return end != text && *end == '\0' && n > 0 ? n : 400;
}

TEST(WorkerModel, RandomSequencesKeepEveryInvariant) {
  const uint64_t seeds = model_seed_count();
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    std::string failure = run_seed(seed, 400);
    ASSERT_TRUE(failure.empty()) << failure;
  }
}

}  // namespace
}  // namespace lorvik::worker
