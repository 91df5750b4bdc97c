// Seeded runs on a small fake cluster whose workers do what real ones do with
// the inputs a task's message lets them drop: they drop them once the task
// has run and say so in their completion report, and a later send of such a
// key fails with "data not found". Messages are handled in a shuffled order,
// graphs arrive in several submissions and clients release keys mid-run, so
// a dropped copy meets transfers, requests and dependents placed since. The
// state is validated after every call; every wanted key must end in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "scheduler/sim.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler {
namespace {

using S = SchedulerTaskState;

struct Job {
  Key key;
  SharedKeyList deps;
  KeyList release;
};

// Data sent by another worker. It joins the receiver's queue behind the
// scheduler's earlier messages, so a FreeKeys sent before a new copy was
// ordered is applied before that copy lands.
struct Arrival {
  std::vector<Key> keys;
  Address from;
};
using Item = std::variant<WorkerMessage, Arrival>;

struct Node {
  Address address;
  uint64_t threads = 1;
  std::vector<Item> inbox;
  std::vector<Job> jobs;
  boost::unordered_flat_set<Key, KeyHash> data;
};

class DroppingCluster {
 public:
  explicit DroppingCluster(uint32_t seed) : rng_(seed), clock_(std::make_shared<ManualClock>()), st(Settings{}, clock_) {}

  void add_worker(std::string address, uint64_t threads) {
    auto n = std::make_unique<Node>();
    n->address = Address(address);
    n->threads = threads;
    SchedulerMessage::RegisterWorker reg;
    reg.address = n->address;
    reg.nthreads = threads;
    nodes_.push_back(std::move(n));
    auto out = drive(st).register_worker(reg);
    if (!out.ok()) {
      fail(out.error().message);
      return;
    }
    route(std::move(out.value()));
  }

  void route(Outbox out) {
    if (failure.empty()) {
      if (auto e = st.try_validate_state()) failure = e->display();
    }
    for (auto& [addr, list] : out.workers) {
      Node* n = node(addr);
      if (!n) continue;
      for (auto& m : list) n->inbox.push_back(std::move(m));
    }
    for (auto& [client, list] : out.clients) {
      for (auto& m : list) {
        if (auto* k = std::get_if<ClientMessage::KeyInMemory>(&m)) in_memory.insert(k->key);
      }
    }
  }

  // One round in a shuffled worker order; whether anything happened.
  bool step() {
    std::vector<Node*> order;
    for (auto& n : nodes_) order.push_back(n.get());
    std::shuffle(order.begin(), order.end(), rng_);
    // Messages wait a random number of rounds, so reports and sends cross.
    bool any = false;
    for (Node* n : order) {
      // Running before reading the inbox lets a report that drops a copy
      // overtake a send of it that is already waiting there.
      const bool run_first = rng_() % 2;
      if (run_first && rng_() % 2) any |= run(*n);
      if (rng_() % 3 == 0) any |= drain(*n);
      if (!run_first && rng_() % 2) any |= run(*n);
    }
    if (!any) {
      for (Node* n : order) any |= drain(*n);
      for (Node* n : order) any |= run(*n);
    }
    if (!any && !access(st).tables().queued.empty()) {
      const size_t before = access(st).tables().queued.len();
      for (auto& n : nodes_) route(drive(st).handle_heartbeat(n->address, WorkerMetrics{}));
      any = access(st).tables().queued.len() != before;
    }
    clock_->advance(1'000'000);
    return any;
  }

  bool run_until_quiet() {
    for (int r = 0; r < 20000; ++r) {
      if (!step()) return true;
      if (!failure.empty()) return false;
    }
    return false;
  }

  void fail(std::string text) {
    if (failure.empty()) failure = std::move(text);
  }

  std::string failure;
  boost::unordered_flat_set<Key, KeyHash> in_memory;
  uint64_t dropped = 0;      // copies dropped after a task ran
  uint64_t not_found = 0;    // sends refused for want of the data

 private:
  Node* node(const Address& a) {
    for (auto& n : nodes_) {
      if (n->address == a) return n.get();
    }
    return nullptr;
  }

  bool drain(Node& n) {
    if (n.inbox.empty()) return false;
    std::vector<Item> inbox;
    inbox.swap(n.inbox);
    for (auto& item : inbox) {
      if (auto* a = std::get_if<Arrival>(&item)) {
        for (const Key& k : a->keys) n.data.insert(k);
        route(drive(st).handle_data_received(a->keys, a->from, n.address));
        continue;
      }
      auto& m = std::get<WorkerMessage>(item);
      if (auto* c = std::get_if<WorkerMessage::ComputeTask>(&m)) {
        n.jobs.push_back(Job{c->key, c->dependencies, c->release_on_complete});
      } else if (auto* sd = std::get_if<WorkerMessage::SendData>(&m)) {
        Node* dest = node(sd->to_worker);
        if (!dest) continue;
        std::vector<Key> sent, missing;
        for (const Key& k : sd->keys) (n.data.contains(k) ? sent : missing).push_back(k);
        if (!sent.empty()) dest->inbox.push_back(Arrival{std::move(sent), n.address});
        if (!missing.empty()) {
          not_found += missing.size();
          route(drive(st).handle_transfer_failed(missing, n.address, dest->address, "data not found on source worker"));
        }
      } else if (auto* fk = std::get_if<WorkerMessage::FreeKeys>(&m)) {
        for (const Key& k : fk->keys) n.data.erase(k);
        (void)drive(st).handle_keys_freed(fk->keys, n.address);
      } else if (auto* cc = std::get_if<WorkerMessage::CancelCompute>(&m)) {
        auto it = std::find_if(n.jobs.begin(), n.jobs.end(), [&](const Job& j) { return j.key == cc->key; });
        if (it != n.jobs.end()) n.jobs.erase(it);
        (void)drive(st).handle_keys_freed({cc->key}, n.address);
      }
    }
    return true;
  }

  bool run(Node& n) {
    std::vector<TaskFinishedSpec> done;
    uint64_t slots = n.threads;
    for (auto it = n.jobs.begin(); it != n.jobs.end() && slots > 0;) {
      bool ready = true;
      if (it->deps) {
        for (const Key& d : *it->deps) ready = ready && n.data.contains(d);
      }
      if (!ready) {
        ++it;
        continue;
      }
      --slots;
      TaskFinishedSpec f;
      f.key = it->key;
      f.nbytes = 100;
      f.startstops.push_back(Startstop{StartstopAction::Compute, clock_->wall, clock_->wall + 1'000'000});
      n.data.insert(it->key);
      for (const Key& r : it->release) {
        if (r != it->key && n.data.erase(r)) {
          f.released_keys.push_back(r);
          ++dropped;
        }
      }
      done.push_back(std::move(f));
      it = n.jobs.erase(it);
    }
    if (done.empty()) return false;
    route(drive(st).handle_tasks_finished(n.address, std::move(done)));
    return true;
  }

  std::mt19937 rng_;
  std::shared_ptr<ManualClock> clock_;

 public:
  SchedulerState st;

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

class DroppedCopies : public ::testing::TestWithParam<uint32_t> {};

constexpr size_t kParts = 6;

TEST_P(DroppedCopies, EveryWantedKeyEndsInMemoryAndNothingLeaks) {
  const uint32_t seed = GetParam();
  std::mt19937 rng(seed * 7919u + 1);
  DroppingCluster cl(seed);
  const size_t n_workers = 2 + seed % 4;
  for (size_t i = 0; i < n_workers; ++i) cl.add_worker(str_cat("tcp://w", i), 1 + (seed + i) % 2);

  // Several submissions over one growing graph: later ones add dependents to
  // inputs whose copies earlier messages already let a worker drop.
  const size_t n_tasks = 40 + seed % 40;
  std::vector<TaskSpec> specs;
  for (size_t i = 0; i < n_tasks; ++i) {
    std::vector<std::string> deps;
    if (i > 0) {
      const size_t n = std::uniform_int_distribution<size_t>(0, std::min<size_t>(i, 3))(rng);
      for (size_t k = 0; k < n; ++k) {
        // Mostly the previous few tasks: long chains, where work goes ahead.
        const size_t lo = rng() % 3 == 0 ? 0 : (i > 4 ? i - 4 : 0);
        deps.push_back(specs[std::uniform_int_distribution<size_t>(lo, i - 1)(rng)].key.str());
      }
    }
    specs.push_back(sim::spec(str_cat("t-", i), deps, static_cast<int64_t>(rng() % 20)));
    // Some tasks must run on a given worker, so inputs have to move.
    if (rng() % 3 == 0) {
      specs.back().worker_restrictions.emplace();
      specs.back().worker_restrictions->push_back(SharedString(str_cat("tcp://w", rng() % n_workers)));
    }
  }
  std::vector<std::vector<Key>> wanted(kParts);
  for (size_t part = 0; part < kParts; ++part) {
    const size_t end = n_tasks * (part + 1) / kParts;
    std::vector<TaskSpec> batch(specs.begin(), specs.begin() + static_cast<std::ptrdiff_t>(end));
    // Every sink of the batch is wanted: a task nothing needs would stay
    // Released until its client leaves.
    boost::unordered_flat_set<Key, KeyHash> needed;
    for (size_t i = 0; i < end; ++i) {
      for (const Key& d : specs[i].dependencies) needed.insert(d);
    }
    for (size_t i = 0; i < end; ++i) {
      if (rng() % 5 == 0 || !needed.contains(specs[i].key)) wanted[part].push_back(specs[i].key);
    }
    cl.route(drive(cl.st).ingest_graph(std::move(batch), wanted[part], ClientId(str_cat("c", part))));
    for (int r = 0; r < 2; ++r) cl.step();
  }
  // The first client lets go of half of its keys mid-run.
  std::vector<Key> dropped_keys(wanted[0].begin(), wanted[0].begin() + static_cast<std::ptrdiff_t>(wanted[0].size() / 2));
  cl.route(drive(cl.st).handle_client_releases_keys(dropped_keys, ClientId("c0")));
  wanted[0].erase(wanted[0].begin(), wanted[0].begin() + static_cast<std::ptrdiff_t>(wanted[0].size() / 2));

  ASSERT_TRUE(cl.run_until_quiet()) << cl.failure;
  ASSERT_EQ(cl.failure, "");
  for (const auto& keys : wanted) {
    for (const Key& k : keys) {
      const TaskState* ts = cl.st.task(k);
      ASSERT_NE(ts, nullptr) << k.view();
      EXPECT_EQ(ts->state, S::Memory) << k.view() << " " << to_string(ts->state);
      EXPECT_TRUE(cl.in_memory.contains(k)) << k.view();
    }
  }
  for (size_t part = 0; part < kParts; ++part) cl.route(drive(cl.st).handle_client_releases_keys(wanted[part], ClientId(str_cat("c", part))));
  ASSERT_TRUE(cl.run_until_quiet()) << cl.failure;
  EXPECT_EQ(cl.failure, "");
  EXPECT_EQ(cl.st.task_count(), 0u);
  EXPECT_TRUE(access(cl.st).tables().pending_transfers.empty());
  EXPECT_EQ(access(cl.st).tables().pending_transfer_bytes, 0);
  for (const auto& w : cl.st.workers()) {
    EXPECT_TRUE(w->processing.empty());
    EXPECT_EQ(w->processing_unrunnable, 0u);
    EXPECT_TRUE(w->has_what.empty());
    EXPECT_EQ(w->incoming_count, 0u);
    EXPECT_EQ(w->incoming_bytes, 0);
    EXPECT_TRUE(w->outbound.entries.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DroppedCopies, ::testing::Range(1u, 121u),
                         [](const auto& info) { return str_cat("seed", info.param); });

}  // namespace
}  // namespace lorvik::scheduler
