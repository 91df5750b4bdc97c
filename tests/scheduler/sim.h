// A cluster simulator around one SchedulerState: fake workers that run what
// they are told once its inputs are present, push data to each other on
// SendData and confirm it with DataReceived, answer GetData for clients, and
// a client log of what each client heard. Time is a manual clock.
//
// Used by the scheduler tests (with validation after every scheduler call)
// and by the scheduler benchmark (without). Single-threaded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/util/text.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler::sim {

struct FakeWorker {
  Address address;
  uint64_t nthreads = 1;
  std::vector<WorkerMessage> inbox;
  // Tasks told to run, in arrival order, with their inputs.
  std::vector<std::pair<Key, SharedKeyList>> assigned;
  boost::unordered_flat_set<Key, KeyHash> data;
  // Value requests for results not computed yet: answered once they are.
  std::vector<std::pair<Key, ClientId>> pending_gets;
  uint64_t computed = 0;
};

struct ClientLog {
  boost::unordered_flat_set<Key, KeyHash> in_memory;
  boost::unordered_flat_map<Key, std::string, KeyHash> erred;  // key -> exception text
  boost::unordered_flat_set<Key, KeyHash> results;
};

class Simulator {
 public:
  explicit Simulator(Settings settings = {}, bool validate = true)
      : clock_(std::make_shared<ManualClock>()), st(settings, clock_), validate_(validate) {}

  void add_worker(std::string_view address, uint64_t nthreads, std::optional<uint64_t> memory_limit = std::nullopt) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(address);
    reg.nthreads = nthreads;
    reg.memory_bytes = 1ull << 34;
    reg.memory_limit = memory_limit;
    auto fw = std::make_unique<FakeWorker>();
    fw->address = reg.address;
    fw->nthreads = nthreads;
    index_[reg.address] = workers_.size();
    workers_.push_back(std::move(fw));
    auto out = drive(st).register_worker(reg);
    if (!out.ok()) {
      fail(out.error().message);
      return;
    }
    route(std::move(out.value()));
  }

  void submit(std::vector<TaskSpec> tasks, std::vector<Key> keys, std::string_view client = "c1") {
    route(drive(st).ingest_graph(std::move(tasks), std::move(keys), ClientId(client)));
  }
  void release(std::vector<Key> keys, std::string_view client = "c1") {
    route(drive(st).handle_client_releases_keys(std::move(keys), ClientId(client)));
  }
  void desire(std::vector<Key> keys, std::string_view client = "c1") {
    route(drive(st).handle_client_desires(keys, ClientId(client)));
  }

  // Keys whose execution fails, with the exception text the worker reports.
  std::map<std::string, std::string> fail_keys;
  // Result size of every computed task.
  int64_t result_nbytes = 100;
  // Compute time reported per task.
  uint64_t compute_ns = 1'000'000;
  // Whether idle workers send heartbeats when work is queued.
  bool heartbeats = true;

  // One round: every worker reads its inbox, then runs what it can.
  // Returns whether anything happened.
  bool step() {
    bool any = false;
    for (size_t i = 0; i < workers_.size(); ++i) any |= drain_inbox(*workers_[i]);
    for (size_t i = 0; i < workers_.size(); ++i) any |= run(*workers_[i]);
    // Heartbeats: the service pulls queued work for a reporting worker, which
    // is how a worker left idle with work still queued gets more.
    if (!any && heartbeats && !st.tables().queued.empty()) {
      size_t before = st.tables().queued.len();
      for (size_t i = 0; i < workers_.size(); ++i) route(drive(st).handle_heartbeat(workers_[i]->address, WorkerMetrics{}));
      any = st.tables().queued.len() != before;
    }
    clock_->advance(compute_ns);
    return any;
  }

  // Steps until nothing moves; false when the round limit is hit first.
  bool run_until_quiet(size_t max_rounds = 100000) {
    for (size_t r = 0; r < max_rounds; ++r) {
      if (!step()) return true;
      if (!failure.empty()) return false;
    }
    return false;
  }

  FakeWorker& fake(std::string_view address) { return *workers_[index_.at(Address(address))]; }
  ClientLog& client(std::string_view id) { return clients_[std::string(id)]; }

  void route(Outbox out) {
    if (validate_) check();
    for (auto& [addr, list] : out.workers) {
      auto it = index_.find(addr);
      if (it == index_.end()) continue;  // departed peer: the service drops it
      for (auto& m : list) workers_[it->second]->inbox.push_back(std::move(m));
    }
    for (auto& [cid, list] : out.clients) {
      ClientLog& log = clients_[cid.str()];
      for (auto& m : list) {
        if (auto* k = std::get_if<ClientMessage::KeyInMemory>(&m)) {
          log.in_memory.insert(k->key);
        } else if (auto* e = std::get_if<ClientMessage::TaskErred>(&m)) {
          log.erred[e->key] = std::string(e->exception.begin(), e->exception.end());
        } else if (auto* r = std::get_if<ClientMessage::TaskResult>(&m)) {
          log.results.insert(r->key);
        }
      }
    }
    ++batches;
  }

  // Validation after a scheduler call; the first failure is kept.
  void check() {
    if (!failure.empty()) return;
    if (auto e = st.try_validate_state()) {
      fail(e->display());
    } else if (!cluster_sums_kept(st)) {
      fail("the cluster sums differ from a walk over the workers and transfers");
    }
  }
  void fail(std::string text) {
    if (failure.empty()) failure = std::move(text);
  }

  std::string failure;
  uint64_t batches = 0;

 private:
  bool drain_inbox(FakeWorker& w) {
    if (w.inbox.empty()) return false;
    // Messages routed while draining land in the worker's (now empty) inbox;
    // the two buffers trade places each round so neither is reallocated.
    std::vector<WorkerMessage>& inbox = drain_buf_;
    inbox.swap(w.inbox);
    for (auto& m : inbox) {
      if (auto* c = std::get_if<WorkerMessage::ComputeTask>(&m)) {
        w.assigned.emplace_back(std::move(c->key), std::move(c->dependencies));
      } else if (auto* sd = std::get_if<WorkerMessage::SendData>(&m)) {
        std::vector<Key> sent;
        for (const Key& k : sd->keys) {
          if (w.data.contains(k)) sent.push_back(k);
        }
        auto it = index_.find(sd->to_worker);
        if (it == index_.end() || sent.empty()) continue;
        FakeWorker& dest = *workers_[it->second];
        for (const Key& k : sent) dest.data.insert(k);
        route(drive(st).handle_data_received(std::move(sent), w.address, dest.address));
      } else if (auto* fk = std::get_if<WorkerMessage::FreeKeys>(&m)) {
        for (const Key& k : fk->keys) w.data.erase(k);
        (void)drive(st).handle_keys_freed(fk->keys, w.address);
      } else if (auto* cc = std::get_if<WorkerMessage::CancelCompute>(&m)) {
        for (size_t i = 0; i < w.assigned.size(); ++i) {
          if (w.assigned[i].first == cc->key) {
            w.assigned.erase(w.assigned.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        }
        (void)drive(st).handle_keys_freed({cc->key}, w.address);
      } else if (auto* gd = std::get_if<WorkerMessage::GetData>(&m)) {
        for (const Key& k : gd->keys) w.pending_gets.emplace_back(k, gd->for_client);
        answer_gets(w);
      } else if (auto* rd = std::get_if<WorkerMessage::ReceiveData>(&m)) {
        std::vector<Key> keys;
        for (auto& entry : rd->keys) {
          w.data.insert(std::get<0>(entry));
          keys.push_back(std::get<0>(entry));
        }
        route(drive(st).handle_data_received(std::move(keys), rd->from_worker, w.address));
      }
    }
    inbox.clear();
    return true;
  }

  void answer_gets(FakeWorker& w) {
    std::vector<std::pair<Key, ClientId>> keep;
    for (auto& [k, c] : w.pending_gets) {
      if (!w.data.contains(k)) {
        keep.emplace_back(k, c);
        continue;
      }
      SerializedValue v;
      v.header = {1, 2, 3};
      route(drive(st).handle_data_for_client(k, std::move(v), c));
    }
    w.pending_gets = std::move(keep);
  }

  bool run(FakeWorker& w) {
    if (w.assigned.empty()) return false;
    std::vector<TaskFinishedSpec> done;
    std::vector<std::pair<Key, std::string>> erred;
    size_t slots = w.nthreads;
    done.reserve(std::min(slots, w.assigned.size()));
    // Tasks left waiting: the two lists trade places so neither is reallocated.
    std::vector<std::pair<Key, SharedKeyList>>& keep = keep_buf_;
    keep.clear();
    keep.reserve(w.assigned.size());
    for (auto& [key, deps] : w.assigned) {
      bool ready = slots > 0;
      if (ready && deps) {
        for (const Key& d : *deps) {
          if (!w.data.contains(d)) {
            ready = false;
            break;
          }
        }
      }
      if (!ready) {
        keep.emplace_back(std::move(key), std::move(deps));
        continue;
      }
      --slots;
      auto f = fail_keys.empty() ? fail_keys.end() : fail_keys.find(key.str());
      if (f != fail_keys.end()) {
        erred.emplace_back(key, f->second);
        continue;
      }
      w.data.insert(key);
      ++w.computed;
      TaskFinishedSpec spec;
      spec.key = key;
      spec.nbytes = result_nbytes;
      uint64_t start = clock_->wall;
      spec.startstops.push_back(Startstop{StartstopAction::Compute, start, start + compute_ns});
      done.push_back(std::move(spec));
    }
    bool any = !done.empty() || !erred.empty();
    w.assigned.swap(keep);
    if (!done.empty()) route(drive(st).handle_tasks_finished(w.address, std::move(done)));
    if (!w.pending_gets.empty()) answer_gets(w);
    for (auto& [key, text] : erred) {
      Bytes exc(text.begin(), text.end());
      route(drive(st).handle_task_erred(key, w.address, exc, "Traceback\n  boom\n"));
    }
    return any;
  }

  std::shared_ptr<ManualClock> clock_;

 public:
  SchedulerState st;

 private:
  bool validate_;
  std::vector<std::unique_ptr<FakeWorker>> workers_;
  std::vector<WorkerMessage> drain_buf_;
  std::vector<std::pair<Key, SharedKeyList>> keep_buf_;
  boost::unordered_flat_map<Address, size_t, KeyHash> index_;
  std::map<std::string, ClientLog> clients_;
};

// ---- graph builders ----------------------------------------------------------

inline TaskSpec spec(std::string key, std::vector<std::string> deps = {}, int64_t prio = 0) {
  TaskSpec s;
  s.key = Key(key);
  s.run_spec = SharedBytes(std::string_view("run"));
  for (auto& d : deps) s.dependencies.push_back(Key(d));
  s.priority = Priority{prio, 0};
  return s;
}

// n independent tasks "map-0" .. "map-{n-1}".
inline std::vector<TaskSpec> independent(size_t n, std::string_view prefix = "map") {
  std::vector<TaskSpec> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(spec(str_cat(prefix, "-", i), {}, static_cast<int64_t>(i)));
  return out;
}

// A binary tree reduction over `leaves` leaves; the root key is returned in `root`.
inline std::vector<TaskSpec> tree_reduction(size_t leaves, Key& root) {
  std::vector<TaskSpec> out;
  out.reserve(leaves * 2);
  std::vector<std::string> level;
  int64_t prio = 0;
  for (size_t i = 0; i < leaves; ++i) {
    level.push_back(str_cat("leaf-", i));
    out.push_back(spec(level.back(), {}, prio++));
  }
  size_t depth = 0;
  while (level.size() > 1) {
    std::vector<std::string> next;
    for (size_t i = 0; i < level.size(); i += 2) {
      std::vector<std::string> deps{level[i]};
      if (i + 1 < level.size()) deps.push_back(level[i + 1]);
      next.push_back(str_cat("sum", depth, "-", i / 2));
      out.push_back(spec(next.back(), deps, prio++));
    }
    level = std::move(next);
    ++depth;
  }
  root = Key(level.front());
  return out;
}

inline std::vector<TaskSpec> chain(size_t n, std::string_view prefix = "step") {
  std::vector<TaskSpec> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> deps;
    if (i > 0) deps.push_back(str_cat(prefix, "-", i - 1));
    out.push_back(spec(str_cat(prefix, "-", i), deps, static_cast<int64_t>(i)));
  }
  return out;
}

}  // namespace lorvik::scheduler::sim
